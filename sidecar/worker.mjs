// The program's Node worker: one request line in (compact JSON and "\n"), one reply line out, one request at
// a time. "stop" ends the worker without a reply; so does the end of its input. A reply line is never longer
// than MAX_REPLY_BYTES including its "\n". Every failure, a handler's exception included, becomes
// {"ok": false, "error": "<French sentence>"} and the worker goes on with the next line.

import { modules as actionModules } from './actions.mjs';
import { builtin, fs } from './lib/builtin.mjs';
import { JsonLine, jsonHeapBytes } from './lib/bound.mjs';
import { REQUEST_REPORT, userMessage } from './lib/errors.mjs';

export const MAX_REPLY_BYTES = 128000;
// A request line longer than this is read to its end and dropped (the program never sends one).
export const MAX_REQUEST_BYTES = 8 * 1024 * 1024;

const TOO_LARGE_REPLY = { ok: false, error: 'Réponse trop volumineuse' };

// What reading a request line may build in the worker's heap (128 MiB in all). The cost is reckoned from the
// line's text before it is read (jsonHeapBytes in bound.mjs), above what the heap really spends. No line of
// up to 1 MiB can reach the bound (at most 32 bytes per byte of text), so only longer ones are measured; the
// program's requests (arguments of at most 500 000 bytes) never reach it.
export const MAX_REQUEST_HEAP_BYTES = 32 * 1024 * 1024;
const MEASURED_FROM_BYTES = 1024 * 1024;
const TOO_MANY_VALUES = 'Requête trop volumineuse : elle compte trop d’objets et de valeurs pour la mémoire du pilote';

export function requestHeapBytes(bytes) {
  return jsonHeapBytes(bytes);
}

// Action name → handler, from the action modules. "stop" belongs to the worker itself. A module is either
// loaded ({actions, shutdown}) or loaded on demand ({prefix, load}): the first action whose name begins with
// its prefix, and with no longer prefix of another module, loads it (load() resolves to the module; the
// module is then kept as mod.loaded).
class Registry extends Map {
  constructor() {
    super();
    this.pending = [];
  }

  add(mod) {
    for (const [name, handler] of Object.entries(mod.actions ?? {})) {
      if (name === 'stop' || this.has(name) || typeof handler !== 'function') {
        console.error(`worker: action « ${name} » ignorée (doublon ou invalide)`);
        continue;
      }
      this.set(name, handler);
    }
  }

  // The handler of name, loading the module it belongs to when needed; undefined for an unknown action.
  async find(name) {
    if (this.has(name)) return this.get(name);
    const mod = moduleFor(this.pending, name);
    if (mod === undefined) return undefined;
    mod.loaded ??= await mod.load();
    this.pending.splice(this.pending.indexOf(mod), 1);
    this.add(mod.loaded);
    return this.get(name);
  }
}

// The module of modules whose prefix is the longest that name begins with (undefined: none).
export function moduleFor(modules, name) {
  let best;
  for (const mod of modules) {
    if (name.startsWith(mod.prefix) && (best === undefined || mod.prefix.length > best.prefix.length)) best = mod;
  }
  return best;
}

export function buildRegistry(modules) {
  const registry = new Registry();
  for (const mod of modules) {
    if (typeof mod.load === 'function' && typeof mod.prefix === 'string') registry.pending.push(mod);
    else registry.add(mod);
  }
  return registry;
}

function failure(error) {
  return { ok: false, error };
}

// The reply line for value, "\n" included, bounded to MAX_REPLY_BYTES (a JsonLine is sent as it is).
export function encodeReply(value) {
  if (value instanceof JsonLine) {
    return value.bytes.length > MAX_REPLY_BYTES ? `${JSON.stringify(TOO_LARGE_REPLY)}\n` : value.bytes;
  }
  let text;
  try {
    text = JSON.stringify(value === undefined ? { ok: true } : value);
  } catch (err) {
    text = JSON.stringify(failure(`Réponse impossible à écrire : ${userMessage(err)}`));
  }
  if (text === undefined) text = JSON.stringify(failure('Réponse impossible à écrire'));
  if (Buffer.byteLength(text, 'utf8') + 1 > MAX_REPLY_BYTES) text = JSON.stringify(TOO_LARGE_REPLY);
  return `${text}\n`;
}

function shorten(text, max = 80) {
  return text.length > max ? `${text.slice(0, max)}…` : text;
}

// Handles one request line (without its "\n"). Returns {stop: true} for "stop", else {reply: line}.
export async function handleLine(registry, line) {
  let req;
  try {
    req = JSON.parse(line);
  } catch {
    return { reply: encodeReply(failure('Requête illisible : une ligne JSON est attendue')) };
  }
  if (req === null || typeof req !== 'object' || Array.isArray(req)) {
    return { reply: encodeReply(failure('Requête invalide : un objet JSON est attendu')) };
  }
  if (typeof req.action !== 'string') {
    return { reply: encodeReply(failure('Requête invalide : « action » manquante')) };
  }
  if (req.action === 'stop') return { stop: true };
  let handler;
  try {
    handler = registry.find ? await registry.find(req.action) : registry.get(req.action);
  } catch (err) {
    console.error(`worker: chargement pour ${req.action}:`, err);
    const detail = err && typeof err.message === 'string' ? err.message : String(err);
    return { reply: encodeReply(failure(`Module du pilote impossible à charger : ${detail.slice(0, 300)}`)) };
  }
  if (!handler) return { reply: encodeReply(failure(`Action inconnue : « ${shorten(req.action)} »`)) };
  if (req.args === undefined || req.args === null) req.args = {};
  if (typeof req.args !== 'object' || Array.isArray(req.args)) {
    return { reply: encodeReply(failure('Arguments objet requis')) };
  }
  let value;
  try {
    value = await handler(req);
  } catch (err) {
    if (!(err && err.name === 'UserError')) console.error(`worker: ${req.action}:`, err);
    value = failure(userMessage(err));
  }
  // What the request noted for the user on the way (entries it left in place, put back or could not put back)
  // joins its reply, success or failure.
  if (req[REQUEST_REPORT] !== undefined) value = req[REQUEST_REPORT].applyTo(value === undefined ? { ok: true } : value);
  return { reply: encodeReply(value) };
}

function writeLine(output, text) {
  return new Promise((resolve, reject) => {
    output.write(text, (err) => (err ? reject(err) : resolve()));
  });
}

// How long the modules' shutdown() may take in all before the worker ends anyway.
let shutdownLimitMs = 5000;
export function setShutdownLimit(ms) {
  shutdownLimitMs = ms;
}

// Calls every module's shutdown(), whatever each one does, within the shutdown limit.
export async function shutdownModules(modules) {
  const all = (async () => {
    for (const entry of modules) {
      // A module loaded on demand shuts down only when it was loaded.
      const mod = typeof entry.load === 'function' ? entry.loaded : entry;
      if (typeof mod?.shutdown !== 'function') continue;
      try {
        await mod.shutdown();
      } catch (err) {
        console.error('worker: arrêt :', err);
      }
    }
  })();
  let timer;
  const limit = new Promise((resolve) => {
    timer = setTimeout(() => {
      console.error('worker: arrêt des modules trop long, fin du pilote');
      resolve();
    }, shutdownLimitMs);
  });
  await Promise.race([all, limit]);
  clearTimeout(timer);
}

// The chunks of input, one at a time: next() resolves to the next chunk, or null at the end of input. (The
// chunks are taken from 'data' events: a stream's async iterator costs more per chunk, which a request
// pays at every page of a large file.) An input that is already a source of chunks is used as it is.
function chunksOf(input) {
  if (typeof input.next === 'function') return input;
  const queue = [];
  let wake = null;
  let ended = false;
  let failed = null;
  const signal = () => {
    if (wake !== null) {
      const w = wake;
      wake = null;
      w();
    }
  };
  const onData = (chunk) => {
    queue.push(chunk);
    signal();
  };
  const onEnd = () => {
    ended = true;
    signal();
  };
  const onError = (err) => {
    failed = err;
    onEnd();
  };
  input.on('data', onData);
  input.on('end', onEnd);
  input.on('close', onEnd);
  input.on('error', onError);
  return {
    async next() {
      while (queue.length === 0 && !ended) await new Promise((resolve) => { wake = resolve; });
      if (queue.length > 0) return queue.shift();
      if (failed) throw failed;
      return null;
    },
    close() {
      input.off('data', onData);
      input.off('end', onEnd);
      input.off('close', onEnd);
      input.off('error', onError);
      input.pause();
    },
  };
}

// The bytes of a request line received in several chunks are gathered here, reused from one line to the
// next (up to a few megabytes): a fresh megabyte costs more than copying into one already in use.
const KEPT_LINE_BYTES = 2 * 1024 * 1024;
let lineBytes = null;

function gather(parts, size) {
  if (parts.length === 1) return parts[0];
  if (size > KEPT_LINE_BYTES) return Buffer.concat(parts, size);
  if (lineBytes === null || lineBytes.length < size) lineBytes = Buffer.allocUnsafe(KEPT_LINE_BYTES);
  let at = 0;
  for (const part of parts) at += part.copy(lineBytes, at);
  return lineBytes.subarray(0, at);
}

const { isAscii } = builtin('buffer');

// The text of a request line. A line of ASCII bytes (the usual case: JSON escapes control characters, and
// most texts are plain) reads as Latin-1, which is the same text at a fraction of a UTF-8 decoding's cost.
function lineText(bytes) {
  return isAscii(bytes) ? bytes.latin1Slice(0, bytes.length) : bytes.utf8Slice(0, bytes.length);
}

// Serves the line protocol on input and output until "stop" or the end of input, then shuts the modules
// down. Lines are handled strictly one after the other.
export async function serve({
  modules = actionModules, input, output, afterFirstReply = null,
}) {
  const registry = buildRegistry(modules);
  const chunks = chunksOf(input);
  let settled = false;
  let parts = [];
  let size = 0;
  let oversized = false;
  try {
    reading: for (let chunk = await chunks.next(); chunk !== null; chunk = await chunks.next()) {
      const buf = typeof chunk === 'string' ? Buffer.from(chunk, 'utf8') : chunk;
      let start = 0;
      while (start <= buf.length) {
        const nl = buf.indexOf(10, start);
        const end = nl === -1 ? buf.length : nl;
        if (!oversized) {
          size += end - start;
          if (size > MAX_REQUEST_BYTES) {
            oversized = true;
            parts = [];
          } else if (end > start) {
            parts.push(buf.subarray(start, end));
          }
        }
        if (nl === -1) break;
        start = nl + 1;
        let reply;
        if (oversized) {
          reply = encodeReply(failure('Requête trop volumineuse'));
        } else {
          const bytes = parts.length === 0 ? null : gather(parts, size);
          if (size > MEASURED_FROM_BYTES && requestHeapBytes(bytes) > MAX_REQUEST_HEAP_BYTES) {
            reply = encodeReply(failure(TOO_MANY_VALUES));
          } else {
            let line = bytes === null ? '' : lineText(bytes);
            if (line.endsWith('\r')) line = line.slice(0, -1);
            const outcome = await handleLine(registry, line);
            if (outcome.stop) break reading;
            reply = outcome.reply;
          }
        }
        parts = [];
        size = 0;
        oversized = false;
        await writeLine(output, reply);
        if (!settled) {
          settled = true;
          // Once the first reply is out (the start does not wait for it): the young generation of the
          // heap keeps its first size, where a worker moving large files and folders would otherwise grow
          // it to tens of megabytes that it keeps resident.
          builtin('v8').setFlagsFromString('--semi-space-growth-factor=1');
          afterFirstReply?.();
        }
      }
    }
  } finally {
    chunks.close();
    await shutdownModules(modules);
  }
}

// Standard input as the program gives it, a pipe. Its first chunk is read through the descriptor: Node's
// stream for a pipe costs milliseconds to load (more under a heap option such as the program's), which
// would all go into the worker's start, before its first reply. The stream takes over at the next chunk: it
// waits for the next line without holding a thread of the pool. It takes over at once from a descriptor
// that something else in the process made non-blocking (Node does so when process.stdin is first used),
// which answers EAGAIN.
export function descriptorInput(fd, stream = () => process.stdin) {
  let chunks = null;
  let begun = false;
  return {
    async next() {
      if (chunks === null && begun) chunks = chunksOf(stream());
      if (chunks !== null) return chunks.next();
      begun = true;
      const buf = Buffer.allocUnsafe(64 * 1024);
      let n;
      try {
        n = await new Promise((resolve, reject) => {
          fs.read(fd, buf, 0, buf.length, null, (err, got) => (err ? reject(err) : resolve(got)));
        });
      } catch (err) {
        if (err?.code !== 'EAGAIN') throw err;
        chunks = chunksOf(stream());
        return chunks.next();
      }
      return n === 0 ? null : buf.subarray(0, n);
    },
    close() {
      chunks?.close();
    },
  };
}

// Standard output as the program gives it, a pipe, written through its descriptor: each reply is written
// whole before the next request is read, from a buffer kept for replies (they fit in MAX_REPLY_BYTES). A
// descriptor that something made non-blocking answers EAGAIN when the pipe is full: the stream then carries
// the rest of that reply and the following ones.
let replyBytes = null;

export function descriptorOutput(fd, fallback) {
  let stream = null;
  return {
    write(reply, done) {
      if (stream !== null) return stream.write(reply, done);
      let bytes = reply;
      if (typeof reply === 'string') {
        replyBytes ??= Buffer.allocUnsafe(MAX_REPLY_BYTES);
        const size = Buffer.byteLength(reply, 'utf8');
        bytes = size <= replyBytes.length ? replyBytes.subarray(0, replyBytes.utf8Write(reply, 0)) : Buffer.from(reply, 'utf8');
      }
      let off = 0;
      try {
        while (off < bytes.length) off += fs.writeSync(fd, bytes, off, bytes.length - off);
      } catch (err) {
        if (err?.code !== 'EAGAIN') {
          done(err);
          return false;
        }
        stream = fallback();
        return stream.write(Buffer.from(bytes.subarray(off)), done);
      }
      done();
      return true;
    },
  };
}

function isMain() {
  if (!process.argv[1]) return false;
  try {
    return fs.realpathSync(process.argv[1]) === fs.realpathSync(builtin('url').fileURLToPath(import.meta.url));
  } catch {
    return false;
  }
}

if (isMain()) {
  // Standard output carries the protocol only: anything a library prints goes to standard error.
  const toStderr = (...args) => console.error(...args);
  console.log = toStderr;
  console.info = toStderr;
  console.debug = toStderr;
  process.on('uncaughtException', (err) => console.error('worker: exception non rattrapée :', err));
  process.on('unhandledRejection', (err) => console.error('worker: promesse rejetée non rattrapée :', err));
  // The program gone, its pipe broken: nothing is left to answer.
  const output = descriptorOutput(1, () => process.stdout.on('error', () => process.exit(0)));
  // What killed workers left in the temporary folder goes once this one has answered, while it waits for
  // the next request: the start does not wait for it.
  const removeLeftovers = () => {
    setTimeout(() => {
      import('./lib/leftovers.mjs').then((m) => m.removeKilledWorkersLeftovers()).catch(() => {});
    }, 0);
  };
  serve({ input: descriptorInput(0), output, afterFirstReply: removeLeftovers })
    .then(() => process.exit(0), (err) => {
      if (err?.code === 'EPIPE') process.exit(0);
      console.error('worker:', err);
      process.exit(1);
    });
}
