// One MCP server started by the worker and spoken to over its standard input and output with the SDK's
// client. The server is a child of the worker (its own process group is the worker's, so the program's end
// of the worker ends it too); close() ends its whole process tree.

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport, getDefaultEnvironment } from '@modelcontextprotocol/sdk/client/stdio.js';
import { ErrorCode, McpError } from '@modelcontextprotocol/sdk/types.js';
import { UserError } from './errors.mjs';
import { descendants, isAlive } from './procs.mjs';
import { tail } from './bound.mjs';

const MAX_MESSAGE_BYTES = 8 * 1024 * 1024;
const STDERR_KEEP = 4000;
const CLIENT_INFO = { name: 'talvo-desktop', version: '0.7.1' };

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The environment of a server: the SDK's short safe list, plus language, XDG folders and proxies.
export function serverEnvironment(extra = {}) {
  const env = getDefaultEnvironment();
  for (const [key, value] of Object.entries(process.env)) {
    if (/^(LANG|LC_[A-Z]+|XDG_[A-Z_]+|https?_proxy|HTTPS?_PROXY|no_proxy|NO_PROXY|TMPDIR)$/.test(key)) env[key] = value;
  }
  return { ...env, ...extra };
}

export class McpConnection {
  constructor(label) {
    this.label = label;
    this.stderr = '';
    this.closed = false;
    this.failure = null;
    this.pid = null;
    // Called with each line the server writes on its error output, when set.
    this.onStderrLine = null;
  }

  // Starts command with args and completes the MCP handshake. Throws UserError (French) on failure, with
  // nothing left running.
  async start({ command, args, env, cwd }, { timeoutMs, notFound }) {
    this.transport = new StdioClientTransport({
      command, args, env, cwd, stderr: 'pipe', maxBufferSize: MAX_MESSAGE_BYTES,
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
      this.pid = this.transport.pid;
    } catch (err) {
      this.pid = this.transport.pid;
      await this.close();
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

  // Ends the server: its standard input is closed, then its whole process tree gets SIGTERM after a
  // second and SIGKILL after another.
  async close() {
    const pids = this.pid ? [this.pid, ...descendants(this.pid)] : [];
    const closing = this.client ? this.client.close().catch(() => {}) : Promise.resolve();
    await Promise.race([closing, delay(1000)]);
    const signal = (sig) => {
      for (const p of [...pids, ...(this.pid ? descendants(this.pid) : [])]) {
        try {
          process.kill(p, sig);
        } catch {
          // Gone already.
        }
      }
    };
    if (pids.some(isAlive)) {
      signal('SIGTERM');
      for (let i = 0; i < 40 && pids.some(isAlive); i++) await delay(25);
      if (pids.some(isAlive)) signal('SIGKILL');
    }
    await Promise.race([closing, delay(3000)]);
    this.closed = true;
  }
}
