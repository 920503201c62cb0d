// Child processes started by the worker: always by argument vector (never a shell), in the worker's own
// process group so that the program's end of the worker's job ends them too, and ended as whole trees.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

const MAX_CAPTURE = 256 * 1024;

// The absolute path of a program found on PATH, or null.
export function findOnPath(name, env = process.env) {
  if (name.includes('/')) return isExecutable(name) ? name : null;
  for (const dir of (env.PATH || '').split(':')) {
    if (!dir) continue;
    const candidate = path.join(dir, name);
    if (isExecutable(candidate)) return candidate;
  }
  return null;
}

function isExecutable(p) {
  try {
    const st = fs.statSync(p);
    if (!st.isFile()) return false;
    fs.accessSync(p, fs.constants.X_OK);
    return true;
  } catch {
    return false;
  }
}

// Process ids of every descendant of pid, read from /proc (children before their own children).
export function descendants(pid) {
  const parents = new Map();
  let entries = [];
  try {
    entries = fs.readdirSync('/proc');
  } catch {
    return [];
  }
  for (const name of entries) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      // The command name in parentheses may hold spaces and parentheses: read after the last ')'.
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const ppid = Number(fields[1]);
      if (!parents.has(ppid)) parents.set(ppid, []);
      parents.get(ppid).push(Number(name));
    } catch {
      // The process ended while we looked.
    }
  }
  const out = [];
  const queue = [pid];
  while (queue.length) {
    const p = queue.shift();
    for (const child of parents.get(p) ?? []) {
      out.push(child);
      queue.push(child);
    }
  }
  return out;
}

// true while pid runs (a zombie, ended but not yet reaped by its parent, does not count).
export function isAlive(pid) {
  try {
    process.kill(pid, 0);
  } catch (err) {
    return err.code === 'EPERM';
  }
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) !== 'Z';
  } catch {
    return false;
  }
}

function signalAll(pids, signal) {
  for (const p of pids) {
    try {
      process.kill(p, signal);
    } catch {
      // Already gone.
    }
  }
}

// Ends pid and all its descendants: SIGTERM, then SIGKILL for what is still there after graceMs.
export async function killTree(pid, graceMs = 1000) {
  if (!pid) return;
  const pids = [pid, ...descendants(pid)];
  signalAll(pids, 'SIGTERM');
  const until = Date.now() + graceMs;
  while (Date.now() < until && pids.some(isAlive)) {
    await new Promise((r) => setTimeout(r, 25));
  }
  signalAll([...pids, ...descendants(pid)].filter(isAlive), 'SIGKILL');
}

// Runs argv[0] with the rest as its arguments and waits for it. Resolves
// { code, signal, stdout, stderr, timedOut } (outputs kept to their last 256 KiB); rejects only when the
// program cannot be started (err.code ENOENT, EACCES…). At deadline (a Date.now() instant) the process tree
// is ended and timedOut is true.
export function run(argv, { cwd, env, deadline, input } = {}) {
  return new Promise((resolve, reject) => {
    let child;
    try {
      child = spawn(argv[0], argv.slice(1), {
        cwd, env, shell: false, stdio: [input === undefined ? 'ignore' : 'pipe', 'pipe', 'pipe'],
      });
    } catch (err) {
      reject(err);
      return;
    }
    const out = { stdout: '', stderr: '' };
    const keep = (key) => (chunk) => {
      out[key] += chunk.toString('utf8');
      if (out[key].length > MAX_CAPTURE) out[key] = out[key].slice(out[key].length - MAX_CAPTURE);
    };
    child.stdout.on('data', keep('stdout'));
    child.stderr.on('data', keep('stderr'));
    if (input !== undefined) child.stdin.end(input);
    let timedOut = false;
    let timer = null;
    if (deadline !== undefined) {
      timer = setTimeout(() => {
        timedOut = true;
        killTree(child.pid, 500);
      }, Math.max(0, deadline - Date.now()));
    }
    child.on('error', (err) => {
      if (timer) clearTimeout(timer);
      reject(err);
    });
    child.on('close', (code, signal) => {
      if (timer) clearTimeout(timer);
      resolve({ code, signal, stdout: out.stdout, stderr: out.stderr, timedOut });
    });
  });
}
