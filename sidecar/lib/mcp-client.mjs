// One MCP server started by the worker and spoken to over its standard input and output with the SDK's
// client. The server runs in a job of its own (see startInJob in procs.mjs): it and everything it starts,
// daemons included, end with close(), with the server's own end, and with the worker whatever ends it.

import { PassThrough } from 'node:stream';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { getDefaultEnvironment } from '@modelcontextprotocol/sdk/client/stdio.js';
import { ReadBuffer, serializeMessage } from '@modelcontextprotocol/sdk/shared/stdio.js';
import { ErrorCode, McpError } from '@modelcontextprotocol/sdk/types.js';
import { UserError } from './errors.mjs';
import { startInJob, within } from './procs.mjs';
import { tail } from './bound.mjs';

const MAX_MESSAGE_BYTES = 8 * 1024 * 1024;
const STDERR_KEEP = 4000;
const CLIENT_INFO = { name: 'talvo-desktop', version: '0.7.1' };

// The environment of a server: the SDK's short safe list, plus language, XDG folders and proxies.
export function serverEnvironment(extra = {}) {
  const env = getDefaultEnvironment();
  for (const [key, value] of Object.entries(process.env)) {
    if (/^(LANG|LC_[A-Z]+|XDG_[A-Z_]+|https?_proxy|HTTPS?_PROXY|no_proxy|NO_PROXY|TMPDIR)$/.test(key)) env[key] = value;
  }
  return { ...env, ...extra };
}

// The SDK's transport over a server's standard input and output, with the server started in a job of its
// own. The transport ends when the keeper ends: when the server has ended, and with it all it started.
export class JobStdioTransport {
  constructor({ command, args, env, cwd, maxBufferSize, what }) {
    this.params = { command, args, env, cwd, what };
    this.readBuffer = new ReadBuffer({ maxBufferSize });
    // Given at once, so that the first lines the server writes are not missed.
    this.stderr = new PassThrough();
    this.kept = null;
    this.ending = null;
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
    stdout.on('data', (chunk) => {
      try {
        this.readBuffer.append(chunk);
        this.readMessages();
      } catch (err) {
        this.onerror?.(err);
        this.close().catch(() => {});
      }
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

  readMessages() {
    for (;;) {
      let message;
      try {
        message = this.readBuffer.readMessage();
      } catch (err) {
        this.onerror?.(err);
        continue;
      }
      if (message === null) break;
      this.onmessage?.(message);
    }
  }

  send(message) {
    return new Promise((resolve, reject) => {
      const stdin = this.kept?.child.stdin;
      if (!stdin || !stdin.writable || this.ending) {
        reject(new Error('Not connected'));
        return;
      }
      if (stdin.write(serializeMessage(message))) resolve();
      else stdin.once('drain', resolve);
    });
  }

  // Ends the server: its input is closed, then (a second later at most) every process of its job gets
  // SIGTERM, and a second after that what is left is killed. Resolves once all of it has ended.
  async close() {
    const { kept } = this;
    if (!kept) return;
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
    this.readBuffer.clear();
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
      if (/ReadBuffer exceeded/.test(String(err?.message))) {
        this.failure = `Réponse du serveur MCP trop volumineuse (plus de ${MAX_MESSAGE_BYTES / 1024 / 1024} Mo) : serveur arrêté`;
      }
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

  // Every tool the server offers (pages followed).
  async listTools(timeoutMs) {
    this.assertOpen();
    const tools = [];
    let cursor;
    try {
      for (let page = 0; page < 50; page++) {
        const res = await this.client.listTools(cursor ? { cursor } : undefined, { timeout: timeoutMs });
        tools.push(...(res.tools ?? []));
        cursor = res.nextCursor;
        if (!cursor) break;
      }
    } catch (err) {
      throw new UserError(this.describe(err));
    }
    return tools;
  }

  // signal, when given, cancels the call (the server is told so).
  async callTool(name, args, timeoutMs, signal = undefined) {
    this.assertOpen();
    try {
      return await this.client.callTool({ name, arguments: args }, undefined, { timeout: timeoutMs, signal });
    } catch (err) {
      throw new UserError(this.describe(err, `pendant « ${name} »`));
    }
  }

  // Ends the server and everything it started: its standard input is closed, then its whole job gets
  // SIGTERM after a second and SIGKILL after another (see JobStdioTransport.close).
  async close() {
    const closing = this.client ? this.client.close().catch(() => {}) : Promise.resolve();
    await within(closing, 8000);
    // Whatever happened above, nothing of the server is left.
    this.transport?.kill();
    this.closed = true;
  }
}
