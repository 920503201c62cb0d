// Runs the real worker as the program does (node --max-old-space-size=128
// --no-concurrent-array-buffer-sweeping worker.mjs, three pipes) and exchanges lines with it. `worker` picks
// another path of the worker (a laid-out resource folder's), `env` its environment.
import { spawn } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const WORKER = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'worker.mjs');

export function startWorker({ worker = WORKER, env = process.env } = {}) {
  const child = spawn(process.execPath, ['--max-old-space-size=128', '--no-concurrent-array-buffer-sweeping', worker],
    { stdio: ['pipe', 'pipe', 'pipe'], env });
  let pending = Buffer.alloc(0);
  const lines = [];
  const waiters = [];
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  // A worker killed while a request is still being written to it: the test looks at what it left.
  child.stdin.on('error', () => {});
  child.stdout.on('data', (d) => {
    pending = Buffer.concat([pending, d]);
    for (let nl = pending.indexOf(10); nl !== -1; nl = pending.indexOf(10)) {
      lines.push(pending.subarray(0, nl + 1).toString('utf8'));
      pending = pending.subarray(nl + 1);
    }
    while (lines.length && waiters.length) waiters.shift()(lines.shift());
  });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return {
    child,
    exited,
    stderr: () => stderr,
    // Output bytes received that are not a whole line.
    leftover: () => pending.length,
    // Sends raw text (the caller adds "\n") and waits for the next reply line, "\n" included.
    sendRaw(text) {
      child.stdin.write(text);
      return new Promise((resolve) => {
        if (lines.length) resolve(lines.shift());
        else waiters.push(resolve);
      });
    },
    async request(obj) {
      return JSON.parse(await this.sendRaw(`${JSON.stringify(obj)}\n`));
    },
    async stop() {
      child.stdin.write('{"action":"stop"}\n');
      child.stdin.end();
      return exited;
    },
    receivedCount: () => lines.length,
  };
}
