// One MCP server started by the worker and spoken to over its standard input and output with the SDK's
// client. The server runs in a job of its own (see startInJob in procs.mjs): it and everything it starts,
// daemons included, end with close(), with the server's own end, and with the worker whatever ends it.

import { PassThrough } from 'node:stream';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { getDefaultEnvironment } from '@modelcontextprotocol/sdk/client/stdio.js';
import { deserializeMessage, serializeMessage } from '@modelcontextprotocol/sdk/shared/stdio.js';
import {
  CallToolResultSchema, ErrorCode, ListToolsResultSchema, McpError,
} from '@modelcontextprotocol/sdk/types.js';
import { UserError } from './errors.mjs';
import { startInJob, within } from './procs.mjs';
import { jsonBytes, jsonHeapBytes, tail } from './bound.mjs';
import { checkOutput } from './mcp-output-check.mjs';

const MAX_MESSAGE_BYTES = 8 * 1024 * 1024;
// Arrays and objects of a server's message nest at most this deep: what is sent on to the program stays
// well within the nesting its own reader takes (512), and no library meets a value deep enough to exhaust
// its stack.
const MAX_MESSAGE_DEPTH = 256;
// What reading one message may build in the worker's heap (128 MiB in all), reckoned on its text before it is
// read (jsonHeapBytes), as for the program's request lines: 8 MiB of "{}" would take about 180 MB, 2 MiB of
// them about 45 MB. A tool list within its own bounds scores less (about 12 bytes per byte of text for
// schemas made only of small properties). Below MEASURED_FROM_BYTES no message comes near the bound (at most
// 42 bytes per byte of text).
const MAX_MESSAGE_HEAP_BYTES = 64 * 1024 * 1024;
const MEASURED_FROM_BYTES = 1024 * 1024;
// What may wait, written to a server but not yet read by it, besides one message of any size.
const MAX_PENDING_BYTES = MAX_MESSAGE_BYTES + 1024 * 1024;
const MAX_PENDING_WRITES = 10_000;
// What a server's tool list may hold, all its pages together.
const listBounds = { tools: 5000, bytes: 4 * 1024 * 1024 };
// Time a tool's structured result may take to be checked against the output schema the tool declared.
const OUTPUT_CHECK_MS = 10_000;
const STDERR_KEEP = 4000;
const CLIENT_INFO = { name: 'talvo-desktop', version: '0.7.1' };

// Test seam (never a request member): smaller bounds for a tool list.
export function setListBoundsForTests(values) {
  Object.assign(listBounds, values ?? { tools: 5000, bytes: 4 * 1024 * 1024 });
}

// true when the JSON text in bytes nests arrays and objects deeper than max (brackets inside strings do not
// count). Looked at before the text is parsed: nothing then has to walk a value of any depth.
export function nestsDeeperThan(bytes, max) {
  let depth = 0;
  let inString = false;
  for (let i = 0; i < bytes.length; i++) {
    const c = bytes[i];
    if (inString) {
      if (c === 0x5c) i++;
      else if (c === 0x22) inString = false;
    } else if (c === 0x22) {
      inString = true;
    } else if (c === 0x5b || c === 0x7b) {
      if (++depth > max) return true;
    } else if ((c === 0x5d || c === 0x7d) && depth > 0) {
      depth--;
    }
  }
  return false;
}

// What ended a connection from the transport's side, as the connection says it (see McpConnection.failure).
class TransportFailure extends Error {
  constructor(kind) {
    super(`MCP transport failure: ${kind}`);
    this.kind = kind;
  }
}

// The environment of a server: the SDK's short safe list, plus language, XDG folders and proxies.
export function serverEnvironment(extra = {}) {
  const env = getDefaultEnvironment();
  for (const [key, value] of Object.entries(process.env)) {
    if (/^(LANG|LC_[A-Z]+|XDG_[A-Z_]+|https?_proxy|HTTPS?_PROXY|no_proxy|NO_PROXY|TMPDIR)$/.test(key)) env[key] = value;
  }
  return { ...env, ...extra };
}

// The SDK's transport over a server's standard input and output, with the server started in a job of its
// own. The transport ends when the keeper ends: when the server has ended, and with it all it started. A
// server that breaks the bounds (a message over maxBufferSize bytes, nested too deep or too costly to read,
// its input no longer read, its output closed while it lives on) is stopped, and onerror gets a
// TransportFailure saying which.
export class JobStdioTransport {
  constructor({ command, args, env, cwd, maxBufferSize, what }) {
    this.params = { command, args, env, cwd, what };
    this.maxBufferSize = maxBufferSize;
    this.pending = [];
    this.pendingBytes = 0;
    this.writesInFlight = 0;
    // Given at once, so that the first lines the server writes are not missed.
    this.stderr = new PassThrough();
    this.kept = null;
    this.ending = null;
    this.closing = false;
    this.failed = null;
  }

  // The server's own pid, once it runs.
  get pid() {
    return this.kept?.pid ?? null;
  }

  async start() {
    if (this.kept) throw new Error('JobStdioTransport already started');
    const { command, args, env, cwd, what } = this.params;
    const kept = startInJob(command, args, { cwd, env, what });
    this.kept = kept;
    const { stdin, stdout, stderr } = kept.child;
    let programEnded = false;
    kept.programEnded.then(() => {
      programEnded = true;
    });
    stdout.on('data', (chunk) => this.received(chunk));
    // A server that closes its output can answer nothing more: unless it ended (its end is then said as
    // such), it is stopped at once.
    stdout.on('end', async () => {
      await within(kept.programEnded, 500);
      if (!programEnded) this.fail('output-closed');
    });
    stdout.on('error', (err) => this.onerror?.(err));
    stdin.on('error', (err) => this.onerror?.(err));
    stderr.pipe(this.stderr);
    // What a server that ended on its own left running ends with it.
    kept.programEnded.then(() => {
      this.ending ??= kept.stop();
    });
    kept.keeperClosed.then(() => this.onclose?.());
    await kept.started;
  }

  // Lines of the server's output, each one message; the part of a line not yet whole is kept, at most
  // maxBufferSize bytes.
  received(chunk) {
    if (this.failed) return;
    let start = 0;
    for (let nl = chunk.indexOf(10); nl !== -1; nl = chunk.indexOf(10, start)) {
      const part = chunk.subarray(start, nl);
      start = nl + 1;
      if (this.pendingBytes + part.length > this.maxBufferSize) {
        this.fail('too-large');
        return;
      }
      const line = this.pending.length ? Buffer.concat([...this.pending, part]) : part;
      this.pending = [];
      this.pendingBytes = 0;
      this.deliver(line);
      if (this.failed) return;
    }
    const rest = chunk.subarray(start);
    if (rest.length === 0) return;
    if (this.pendingBytes + rest.length > this.maxBufferSize) {
      this.fail('too-large');
      return;
    }
    this.pending.push(rest);
    this.pendingBytes += rest.length;
  }

  deliver(line) {
    if (nestsDeeperThan(line, MAX_MESSAGE_DEPTH)) {
      this.fail('too-deep');
      return;
    }
    if (line.length > MEASURED_FROM_BYTES && jsonHeapBytes(line) > MAX_MESSAGE_HEAP_BYTES) {
      this.fail('too-costly');
      return;
    }
    let message;
    try {
      message = deserializeMessage(line.toString('utf8').replace(/\r$/, ''));
    } catch (err) {
      // Not a message: left aside, as the SDK's own transport does.
      this.onerror?.(err);
      return;
    }
    try {
      this.onmessage?.(message);
    } catch (err) {
      this.onerror?.(err);
    }
  }

  // Stops the server for what it did (kind, see TransportFailure): nothing more is read from it or written
  // to it, what waited to be written is dropped, and its job ends at once (SIGTERM, then SIGKILL a second
  // later).
  fail(kind) {
    if (this.failed || this.closing || !this.kept) return;
    this.failed = kind;
    this.pending = [];
    this.pendingBytes = 0;
    this.onerror?.(new TransportFailure(kind));
    this.kept.child.stdin.destroy();
    this.kept.child.stdout.destroy();
    this.ending ??= this.kept.stop();
  }

  send(message) {
    return new Promise((resolve, reject) => {
      const stdin = this.kept?.child.stdin;
      if (!stdin || !stdin.writable || this.ending || this.failed) {
        reject(new Error('Not connected'));
        return;
      }
      const text = serializeMessage(message);
      // A server that does not read its input while it keeps writing (requests the SDK answers, say) would
      // have the answers pile up here.
      if (this.writesInFlight > 0
        && (this.writesInFlight >= MAX_PENDING_WRITES || stdin.writableLength + text.length > MAX_PENDING_BYTES)) {
        this.fail('not-reading');
        reject(new Error('Not connected'));
        return;
      }
      this.writesInFlight++;
      stdin.write(text, (err) => {
        this.writesInFlight--;
        if (err) reject(err);
        else resolve();
      });
    });
  }

  // Ends the server: its input is closed, then (a second later at most) every process of its job gets
  // SIGTERM, and a second after that what is left is killed. Resolves once all of it has ended.
  async close() {
    const { kept } = this;
    if (!kept) return;
    this.closing = true;
    if (!this.ending) {
      try {
        kept.child.stdin.end();
      } catch {
        // Already closed.
      }
      await within(kept.programEnded, 1000);
      this.ending ??= kept.stop();
    }
    await this.ending;
    this.pending = [];
    this.pendingBytes = 0;
  }

  // Ends the server's whole job at once.
  kill() {
    this.kept?.end();
  }
}

export class McpConnection {
  constructor(label) {
    this.label = label;
    this.stderr = '';
    this.closed = false;
    this.failure = null;
    // The output schema each tool of the last list declared, by name, as its JSON text (a text costs the heap
    // about its length; the same schema parsed can cost twenty times more).
    this.outputSchemas = new Map();
    // Called with each line the server writes on its error output, when set.
    this.onStderrLine = null;
  }

  // Starts command with args and completes the MCP handshake. Throws UserError (French) on failure, with
  // nothing left running.
  async start({ command, args, env, cwd }, { timeoutMs, notFound }) {
    this.transport = new JobStdioTransport({
      command, args, env, cwd, maxBufferSize: MAX_MESSAGE_BYTES, what: `le serveur MCP ${this.label}`,
    });
    let partial = '';
    this.transport.stderr?.on('data', (chunk) => {
      const text = chunk.toString('utf8');
      this.stderr = (this.stderr + text).slice(-STDERR_KEEP);
      if (!this.onStderrLine) return;
      const lines = (partial + text).split('\n');
      partial = lines.pop().slice(-STDERR_KEEP);
      for (const line of lines) this.onStderrLine(line);
    });
    this.client = new Client(CLIENT_INFO, { capabilities: {} });
    this.client.onclose = () => {
      this.closed = true;
    };
    this.client.onerror = (err) => {
      if (err instanceof TransportFailure) this.failure ??= this.failureText(err.kind);
    };
    try {
      await this.client.connect(this.transport, { timeout: timeoutMs });
    } catch (err) {
      await this.close();
      if (err instanceof UserError) throw err;
      if (err?.code === 'ENOENT' || err?.code === 'EACCES') throw new UserError(notFound);
      throw new UserError(this.describe(err, 'au démarrage'));
    }
  }

  failureText(kind) {
    const mb = (bytes) => `${bytes / 1024 / 1024} Mo`;
    switch (kind) {
      case 'too-large': return `Réponse du serveur MCP trop volumineuse (plus de ${mb(MAX_MESSAGE_BYTES)}) : serveur arrêté`;
      case 'too-deep': return `Réponse du serveur MCP ${this.label} trop imbriquée (plus de ${MAX_MESSAGE_DEPTH} niveaux) : serveur arrêté`;
      case 'too-costly':
        return `Réponse du serveur MCP ${this.label} trop lourde pour la mémoire du pilote (elle compte trop d’objets `
          + 'et de valeurs) : serveur arrêté';
      case 'not-reading':
        return `Le serveur MCP ${this.label} ne lit plus ce qui lui est envoyé (plus de ${mb(MAX_PENDING_BYTES)} ou `
          + `${MAX_PENDING_WRITES} messages en attente) : serveur arrêté`;
      case 'output-closed': return `Le serveur MCP ${this.label} a fermé sa sortie sans s’arrêter : serveur arrêté`;
      default: return `Le serveur MCP ${this.label} a été arrêté`;
    }
  }

  // The French sentence for an error of the SDK or of the server.
  describe(err, when = '') {
    const where = when ? ` ${when}` : '';
    if (this.failure) return this.failure;
    if (err instanceof McpError && err.code === ErrorCode.RequestTimeout) {
      return `Le serveur MCP ${this.label} n’a pas répondu à temps${where}`;
    }
    if (this.closed || (err instanceof McpError && err.code === ErrorCode.ConnectionClosed)) {
      const said = tail(this.stderr, 1500);
      return `Le serveur MCP ${this.label} s’est arrêté${where}${said ? ` : ${said}` : ''}`;
    }
    const message = err instanceof McpError ? err.message.replace(/^MCP error -?\d+: /, '') : String(err?.message ?? err);
    return `Erreur du serveur MCP ${this.label}${where} : ${tail(message, 1500)}`;
  }

  assertOpen() {
    if (this.closed) throw new UserError(this.describe(null));
  }

  // Stops the server for what it did, with text as the answer to this and every later request.
  async stopFor(text) {
    this.failure ??= text;
    await this.close();
    return new UserError(this.failure);
  }

  // Every tool the server offers (pages followed), within the list's bounds: a server past them is stopped.
  // The tools are asked with the SDK's plain request: its own listTools compiles every output schema at
  // each list, into a cache that grows with each. Each tool is kept as { name, description, inputSchema,
  // outputSchema } with both schemas as their JSON text (outputSchema undefined when none is declared): a
  // page's parsed tools are dropped before the next page is read.
  async listTools(timeoutMs) {
    this.assertOpen();
    const tools = [];
    let bytes = 0;
    let cursor;
    for (let page = 0; page < 50; page++) {
      let res;
      try {
        res = await this.client.request(
          { method: 'tools/list', params: cursor ? { cursor } : undefined }, ListToolsResultSchema, { timeout: timeoutMs },
        );
      } catch (err) {
        throw new UserError(this.describe(err));
      }
      const got = res.tools ?? [];
      if (tools.length + got.length <= listBounds.tools) bytes += jsonBytes(got);
      if (tools.length + got.length > listBounds.tools || bytes > listBounds.bytes) {
        throw await this.stopFor(`Liste d’outils du serveur MCP ${this.label} trop longue (plus de ${listBounds.tools} `
          + `outils ou ${listBounds.bytes / 1024 / 1024} Mo) : serveur arrêté`);
      }
      for (const tool of got) {
        tools.push({
          name: tool.name,
          description: tool.description ?? '',
          inputSchema: JSON.stringify(tool.inputSchema ?? {}),
          outputSchema: tool.outputSchema && typeof tool.outputSchema === 'object' ? JSON.stringify(tool.outputSchema) : undefined,
        });
      }
      cursor = res.nextCursor;
      if (!cursor) break;
    }
    this.outputSchemas = new Map();
    for (const tool of tools) {
      if (tool.outputSchema !== undefined) this.outputSchemas.set(tool.name, tool.outputSchema);
    }
    return tools;
  }

  // signal, when given, cancels the call (the server is told so). A structured result is checked against
  // the output schema the tool declared in the last list, away from this thread, within checkMs (see
  // checkOutput).
  async callTool(name, args, timeoutMs, signal = undefined, checkMs = OUTPUT_CHECK_MS) {
    this.assertOpen();
    const schema = this.outputSchemas.get(name);
    let result;
    try {
      result = await this.client.request(
        { method: 'tools/call', params: { name, arguments: args } }, CallToolResultSchema, { timeout: timeoutMs, signal },
      );
    } catch (err) {
      throw new UserError(this.describe(err, `pendant « ${name} »`));
    }
    if (schema && !result.isError) {
      if (result.structuredContent === undefined) {
        throw new UserError(`L’outil « ${name} » déclare un schéma de sortie mais n’a pas renvoyé de contenu structuré`);
      }
      const check = await checkOutput(schema, result.structuredContent, checkMs);
      if (!check.ok) throw new UserError(`Réponse de l’outil « ${name} » refusée : ${check.reason}`);
    }
    return result;
  }

  // Ends the server and everything it started: its standard input is closed, then its whole job gets
  // SIGTERM after a second and SIGKILL after another (see JobStdioTransport.close).
  async close() {
    // A closed connection calls nothing more: what it kept for its calls goes.
    this.outputSchemas = new Map();
    const closing = this.client ? this.client.close().catch(() => {}) : Promise.resolve();
    await within(closing, 8000);
    // Whatever happened above, nothing of the server is left.
    this.transport?.kill();
    this.closed = true;
  }
}
