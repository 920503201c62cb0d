// The program's Node worker: one request line in (compact JSON and "\n"), one reply line out, one request at
// a time. "stop" ends the worker without a reply; so does the end of its input. A reply line is never longer
// than MAX_REPLY_BYTES including its "\n". Every failure, a handler's exception included, becomes
// {"ok": false, "error": "<French sentence>"} and the worker goes on with the next line.

import { realpathSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { modules as actionModules } from './actions.mjs';
import { userMessage } from './lib/errors.mjs';

export const MAX_REPLY_BYTES = 128000;
// A request line longer than this is read to its end and dropped (the program never sends one).
export const MAX_REQUEST_BYTES = 8 * 1024 * 1024;

const TOO_LARGE_REPLY = { ok: false, error: 'Réponse trop volumineuse' };

// Action name → handler, from the action modules. "stop" belongs to the worker itself.
export function buildRegistry(modules) {
  const registry = new Map();
  for (const mod of modules) {
    for (const [name, handler] of Object.entries(mod.actions ?? {})) {
      if (name === 'stop' || registry.has(name) || typeof handler !== 'function') {
        console.error(`worker: action « ${name} » ignorée (doublon ou invalide)`);
        continue;
      }
      registry.set(name, handler);
    }
  }
  return registry;
}

function failure(error) {
  return { ok: false, error };
}

// The reply line for value, "\n" included, bounded to MAX_REPLY_BYTES.
export function encodeReply(value) {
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
  const handler = registry.get(req.action);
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
    for (const mod of modules) {
      if (typeof mod.shutdown !== 'function') continue;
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

// Serves the line protocol on input and output until "stop" or the end of input, then shuts the modules
// down. Lines are handled strictly one after the other.
export async function serve({ modules = actionModules, input, output }) {
  const registry = buildRegistry(modules);
  let parts = [];
  let size = 0;
  let oversized = false;
  try {
    reading: for await (const chunk of input) {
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
          let line = Buffer.concat(parts).toString('utf8');
          if (line.endsWith('\r')) line = line.slice(0, -1);
          const outcome = await handleLine(registry, line);
          if (outcome.stop) break reading;
          reply = outcome.reply;
        }
        parts = [];
        size = 0;
        oversized = false;
        await writeLine(output, reply);
      }
    }
  } finally {
    await shutdownModules(modules);
  }
}

function isMain() {
  if (!process.argv[1]) return false;
  try {
    return realpathSync(process.argv[1]) === realpathSync(fileURLToPath(import.meta.url));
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
  process.stdout.on('error', () => process.exit(0));
  serve({ input: process.stdin, output: process.stdout })
    .then(() => process.exit(0), (err) => {
      console.error('worker:', err);
      process.exit(1);
    });
}
