// Child processes started by the worker: always by argument vector (never a shell), in the worker's own
// process group so that the program's end of the worker's job ends them too, and ended as whole trees.
// A program that lives on between requests (an MCP server) starts in a job of its own (startInJob), which
// nothing it starts can leave.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { UserError } from './errors.mjs';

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

// Process ids of every descendant of pid, from the kernel's lists of each thread's children: only the tree
// itself is read, where descendants() reads every process of the system. Falls back to descendants() where
// the kernel keeps no such lists.
export function treeOf(pid) {
  const out = [];
  const queue = [pid];
  while (queue.length) {
    const p = queue.shift();
    let tasks;
    try {
      tasks = fs.readdirSync(`/proc/${p}/task`);
    } catch {
      continue; // ended meanwhile
    }
    for (const task of tasks) {
      let text;
      try {
        text = fs.readFileSync(`/proc/${p}/task/${task}/children`, 'latin1');
      } catch (err) {
        if (err.code === 'ENOENT' && p === pid && fs.existsSync(`/proc/${p}/task/${task}`)) return descendants(pid);
        continue;
      }
      for (const word of text.split(' ')) {
        if (!/^\d+$/.test(word)) continue;
        out.push(Number(word));
        queue.push(Number(word));
      }
    }
  }
  return out;
}

// The memory the processes hold, resident or swapped out, in bytes (a process that has ended counts for nothing).
export function memoryOf(pids) {
  let kib = 0;
  for (const p of pids) {
    let status;
    try {
      status = fs.readFileSync(`/proc/${p}/status`, 'latin1');
    } catch {
      continue;
    }
    for (const m of status.matchAll(/^Vm(?:RSS|Swap):\s+(\d+) kB$/gm)) kib += Number(m[1]);
  }
  return kib * 1024;
}

// The mount namespace of a process ("mnt:[4026531841]"), or null when it has ended or cannot be examined.
function mountNamespaceOf(pid) {
  try {
    return fs.readlinkSync(`/proc/${pid}/ns/mnt`);
  } catch {
    return null;
  }
}

// The memory file systems (tmpfs) a process's mount namespace shows: [{device ("0:52"), at (mount point)}].
function memoryMountsOf(pid) {
  let text;
  try {
    text = fs.readFileSync(`/proc/${pid}/mountinfo`, 'latin1');
  } catch {
    return [];
  }
  const out = [];
  for (const line of text.split('\n')) {
    // id parent major:minor root mount-point options [optional fields] - type source super-options
    const fields = line.split(' ');
    const dash = fields.indexOf('-');
    if (dash < 0 || fields[dash + 1] !== 'tmpfs') continue;
    const at = fields[4].replace(/\\([0-7]{3})/g, (_, octal) => String.fromCharCode(parseInt(octal, 8)));
    out.push({ device: fields[2], at });
  }
  return out;
}

// The bytes held by the memory file systems that only the processes' own mount namespaces show (a job's
// private /tmp, for one): pages no process maps count in no process's resident or swapped memory.
export function privateMemoryMountsOf(pids) {
  const own = mountNamespaceOf('self');
  const seen = new Set([own]);
  const shared = new Set(memoryMountsOf('self').map((m) => m.device));
  let bytes = 0;
  for (const p of pids) {
    const ns = mountNamespaceOf(p);
    if (ns === null || seen.has(ns)) continue;
    seen.add(ns);
    for (const { device, at } of memoryMountsOf(p)) {
      if (shared.has(device)) continue;
      try {
        const st = fs.statfsSync(`/proc/${p}/root${at}`);
        bytes += (st.blocks - st.bfree) * st.bsize;
        shared.add(device);
      } catch {
        // Ended meanwhile.
      }
    }
  }
  return bytes;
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

// When pid started (clock ticks since the machine's start, as /proc says it), or null when pid does not run
// (a zombie counts as ended). With its pid it names one process for good: a pid used again by another process
// comes with another start time.
export function startTimeOf(pid) {
  let stat;
  try {
    stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  } catch {
    return null;
  }
  // After the command name: the state (field 3) first, the start time (field 22) twentieth.
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  if (fields[0] === 'Z' || fields[0] === 'X') return null;
  return /^\d+$/.test(fields[19] ?? '') ? fields[19] : null;
}

// ---- What a worker leaves in shared folders ----
//
// A worker names what it makes in a shared folder (the temporary folder) after itself: "<pid>-<start time>",
// which no other process ever has. What a killed worker left is then told from what a running one holds.

let ownMark; // this worker's mark, read once
// This worker's mark, or null without /proc.
export function workerMark() {
  if (ownMark === undefined) {
    const start = startTimeOf(process.pid);
    ownMark = start === null ? null : `${process.pid}-${start}`;
  }
  return ownMark;
}

// Whether the worker of that pid and start time (texts, as in a mark) no longer runs. Without /proc, no
// worker can be told apart, and none is taken for ended.
export function workerEnded(pid, start) {
  return workerMark() !== null && startTimeOf(Number(pid)) !== start;
}

// Removes, of dir, the folders named "<prefix><pid>-<start time>-XXXXXX" (six letters or digits) whose worker
// no longer runs, and with own, this worker's own too; removed(folder) is called after each. Only folders of
// this user are touched: a running worker's, anything else of that name and anything else in dir stay.
export async function removeEndedWorkersFolders(dir, prefix, { own = false, removed = null } = {}) {
  if (workerMark() === null) return;
  const named = new RegExp(`^${prefix.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}(\\d+)-(\\d+)-[A-Za-z0-9]{6}$`);
  let names;
  try {
    names = await fs.promises.readdir(dir);
  } catch {
    return;
  }
  for (const name of names) {
    const m = named.exec(name);
    if (!m) continue;
    const mine = `${m[1]}-${m[2]}` === workerMark();
    if (!(own && mine) && !workerEnded(m[1], m[2])) continue; // Its worker runs.
    const folder = path.join(dir, name);
    try {
      const st = await fs.promises.lstat(folder);
      if (!st.isDirectory() || st.uid !== process.getuid()) continue;
      await fs.promises.rm(folder, { recursive: true, force: true });
    } catch {
      continue; // Removed meanwhile by another worker.
    }
    await removed?.(folder);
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

// Waits for promise, at most ms milliseconds.
export async function within(promise, ms) {
  let timer;
  try {
    await Promise.race([promise, new Promise((resolve) => {
      timer = setTimeout(resolve, ms);
    })]);
  } finally {
    clearTimeout(timer);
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
// is ended and timedOut is true. fds: open descriptors the program gets as its descriptors 3, 4, …
export function run(argv, { cwd, env, deadline, input, fds = [] } = {}) {
  return new Promise((resolve, reject) => {
    let child;
    try {
      child = spawn(argv[0], argv.slice(1), {
        cwd, env, shell: false, stdio: [input === undefined ? 'ignore' : 'pipe', 'pipe', 'pipe', ...fds],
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

// ---- Jobs: a program and everything it starts, under a job keeper ----

export const KEEPER_NAME = 'talvo-job-keeper';

// Test seam (never a request member): the keeper to use, whatever the worker's own layout.
let keeperOverride = null;
export function setKeeperForTests(file) {
  keeperOverride = file;
}

// The job keeper laid out beside the program. The worker runs as <resource folder>/sidecar/worker.mjs (as
// started, links not followed: the build's "sidecar" is a link to the sources), the keeper is
// <resource folder>/talvo-job-keeper. null when the worker was not started from such a layout.
export function keeperProgram() {
  if (keeperOverride) return keeperOverride;
  if (!process.argv[1]) return null;
  const worker = path.resolve(process.argv[1]);
  if (path.basename(worker) !== 'worker.mjs' || path.basename(path.dirname(worker)) !== 'sidecar') return null;
  return path.join(path.dirname(path.dirname(worker)), KEEPER_NAME);
}

// The refusal when the keeper is missing: what would be started could outlive its stop.
export function keeperMissingText(what) {
  return `Impossible de lancer ${what} : le gardien de processus « ${KEEPER_NAME} » manque dans le dossier de `
    + 'Talvo Desktop (sans lui, ce qui serait lancé pourrait survivre à son arrêt). Réinstallez Talvo Desktop.';
}

const ERRNO_NAMES = new Map(Object.entries(os.constants.errno).map(([name, value]) => [value, name]));

function errnoError(errno, file) {
  const code = ERRNO_NAMES.get(errno) ?? `E${errno}`;
  const err = new Error(`${code}: ${file}`);
  err.code = code;
  err.errno = -errno;
  return err;
}

// A program started under a job keeper of its own. The keeper is the child subreaper of everything the
// program starts (a process that moves to a session of its own, or whose parent ends, is re-parented to
// it), and ends all of it with SIGKILL when end() is called and when the worker ends in any way (the
// worker's end of the control channel closes; SIGKILL included). `child` is the keeper's process: its
// standard streams are the program's; it exits once the program and everything it started have ended.
export class KeptProcess {
  constructor(child, file) {
    this.child = child;
    this.file = file;
    this.pid = null; // the program's own pid, once started
    this.exitCode = null; // the program's exit code, once it ended (what it started may still run)
    this.keeperEnded = false;
    child.once('exit', () => {
      this.keeperEnded = true;
    });
    // Resolves once the keeper has ended, the program and all it started with it, and its streams closed
    // (or could not start at all).
    this.keeperClosed = new Promise((resolve) => child.once('close', () => {
      this.keeperEnded = true;
      resolve();
    }));
    this.control = child.stdio[3];
    let settle;
    this.started = new Promise((resolve, reject) => {
      settle = { resolve, reject };
    });
    this.started.catch(() => {});
    // Resolves once the program itself has ended (or could not start): what it started may still run.
    this.programEnded = new Promise((resolve) => {
      settle.ended = resolve;
      child.once('exit', resolve);
      this.keeperClosed.then(resolve);
    });
    // The keeper's reports: a letter and a decimal number, each on a line.
    let reports = '';
    this.control.setEncoding('latin1');
    this.control.on('data', (text) => {
      reports += text;
      for (let nl = reports.indexOf('\n'); nl !== -1; nl = reports.indexOf('\n')) {
        const m = /^([SEX])(\d+)$/.exec(reports.slice(0, nl));
        reports = reports.slice(nl + 1);
        if (m) this.report(m[1], Number(m[2]), settle);
      }
      if (reports.length > 64) reports = '';
    });
    this.control.on('error', () => {});
    child.once('error', (err) => settle.reject(err));
    child.once('close', () => settle.reject(errnoError(os.constants.errno.ECHILD, file)));
  }

  report(letter, value, settle) {
    if (letter === 'S') {
      if (this.pid === null) {
        this.pid = value;
        settle.resolve(value);
      }
    } else if (letter === 'E') {
      settle.reject(errnoError(value, this.file));
      settle.ended(null);
    } else if (letter === 'X' && this.exitCode === null) {
      this.exitCode = value;
      settle.ended(value);
    }
  }

  // true until the keeper has ended (the program and everything it started included).
  get running() {
    return !this.keeperEnded;
  }

  // Every process of the job still there: the program and all it started.
  members() {
    return this.child.pid && this.running ? descendants(this.child.pid) : [];
  }

  // The memory the program and all it started hold (resident or swapped out, in bytes), with what memory file
  // systems mounted only in their own mount namespaces hold.
  memoryBytes() {
    if (!this.child.pid || !this.running) return 0;
    const pids = treeOf(this.child.pid);
    return memoryOf(pids) + privateMemoryMountsOf(pids);
  }

  // Ends the whole tree at once (SIGKILL); the keeper then ends.
  end() {
    if (!this.control.destroyed) this.control.destroy();
  }

  // Ends the tree gently: SIGTERM to every process of the job, graceMs to end, then end(); resolves once
  // the keeper has ended (at most waitMs after end()).
  async stop(graceMs = 1000, waitMs = 5000) {
    if (this.running) {
      signalAll(this.members(), 'SIGTERM');
      await within(this.keeperClosed, graceMs);
    }
    this.end();
    await within(this.keeperClosed, waitMs);
  }
}

// Starts file (an absolute path) with args in a job of its own (see KeptProcess), in cwd, with env as its
// whole environment and stdio (three entries) as its standard streams. Throws UserError(keeperMissingText(what))
// when the keeper is not there; await `.started` for the program's own start (it rejects with err.code
// ENOENT, EACCES… when the program cannot be started).
export function startInJob(file, args, { cwd, env, stdio = ['pipe', 'pipe', 'pipe'], what }) {
  const keeper = keeperProgram();
  if (!keeper || !isExecutable(keeper)) throw new UserError(keeperMissingText(what));
  const child = spawn(keeper, [String(process.pid), '--run', file, ...args], {
    cwd, env, shell: false, stdio: [...stdio, 'pipe'],
  });
  return new KeptProcess(child, file);
}
