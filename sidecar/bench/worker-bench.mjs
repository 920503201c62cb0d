// The worker's speed against the bare system calls, measured side by side in one run (never a test):
//
//   node sidecar/bench/worker-bench.mjs [folder] [--quick] [--only=start,write,trees,list,read,memory]
//     [--missions=other]
//
// folder (default: the system's temporary folder) receives about 1.5 GB of trees and files, removed at the
// end; --quick makes smaller trees and fewer rounds; --only runs some of the measures; with --missions, the
// mission folder lies in the folder other (another file system, such as /dev/shm: deletes and restores then
// copy, and remove what they copied). Every figure is a median; each ratio is the worker's figure over the
// bare one measured in the same run, the two alternated.
//
// The worker runs as the program runs it (node --max-old-space-size=128 --no-concurrent-array-buffer-sweeping
// worker.mjs) and is driven as the program drives it, for every measure: its standard input and output are
// real pipes (two named pipes here, each end a separate open file description, so the worker's non-blocking
// mode never reaches this side), each request line is built before the clock starts and written with
// blocking writes, and the reply is read with blocking reads of 8 KiB up to its "\n", without parsing more
// of it than the next page's offset. The "of which the protocol" rows send the same requests through the
// same client to a bare line server (a node process started the same way, that parses each request line and
// answers a line of the reply's size): what the pipe and one JSON parse cost by themselves.

import { spawn, spawnSync } from 'node:child_process';
import { randomFillSync } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const WORKER = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'worker.mjs');
const args = process.argv.slice(2);
const QUICK = args.includes('--quick');
const ONLY = args.find((a) => a.startsWith('--only='))?.slice('--only='.length).split(',') ?? null;
const under = args.find((a) => !a.startsWith('--')) ?? os.tmpdir();
const missions = args.find((a) => a.startsWith('--missions='))?.slice('--missions='.length) ?? null;
const runs = (name) => ONLY === null || ONLY.includes(name);

const now = () => Number(process.hrtime.bigint()) / 1e6;
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// --- the worker, driven as the program drives it ------------------------------------------------------------

const { O_RDONLY, O_WRONLY, O_NONBLOCK } = fs.constants;
// The program reads replies through a buffer of this size.
const READ_CHUNK = 8192;
let pipeCount = 0;

// A child process whose standard input and output are pipes held by this process with blocking calls.
// Each named pipe's reading end is first opened without waiting (nobody writes yet), which lets the
// writing end open at once; the blocking reading end is then opened and the first one closed. The pipes
// are made by the constructor and the child started by start(): the program makes its pipes with one
// system call, so the named pipes' making stays out of a timed start.
class PipeChild {
  constructor() {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'talvo-banc-tubes-'));
    const inPath = path.join(dir, `in${pipeCount}`);
    const outPath = path.join(dir, `out${pipeCount}`);
    pipeCount += 1;
    const made = spawnSync('mkfifo', ['-m', '600', inPath, outPath]);
    if (made.status !== 0) throw new Error('mkfifo impossible');
    const inWaitless = fs.openSync(inPath, O_RDONLY | O_NONBLOCK);
    this.to = fs.openSync(inPath, O_WRONLY);
    const childIn = fs.openSync(inPath, O_RDONLY);
    fs.closeSync(inWaitless);
    const outWaitless = fs.openSync(outPath, O_RDONLY | O_NONBLOCK);
    const childOut = fs.openSync(outPath, O_WRONLY);
    this.from = fs.openSync(outPath, O_RDONLY);
    fs.closeSync(outWaitless);
    fs.rmSync(dir, { recursive: true });
    this.childEnds = [childIn, childOut];
    this.reply = Buffer.allocUnsafe(256 * 1024);
  }

  start(argv) {
    const [childIn, childOut] = this.childEnds;
    this.child = spawn(process.execPath, argv, { stdio: [childIn, childOut, 'inherit'] });
    this.exited = new Promise((resolve) => this.child.on('exit', resolve));
    fs.closeSync(childIn);
    fs.closeSync(childOut);
    return this;
  }

  // Writes a whole request line (a Buffer ending in "\n") and returns the reply line, "\n" included (a view
  // of a buffer that the next call reuses).
  send(line) {
    for (let off = 0; off < line.length;) off += fs.writeSync(this.to, line, off, line.length - off);
    let n = 0;
    for (;;) {
      if (n + READ_CHUNK > this.reply.length) {
        const bigger = Buffer.allocUnsafe(this.reply.length * 2);
        this.reply.copy(bigger, 0, 0, n);
        this.reply = bigger;
      }
      const got = fs.readSync(this.from, this.reply, n, READ_CHUNK, null);
      if (got === 0) throw new Error('le pilote a fermé sa sortie');
      n += got;
      if (this.reply[n - 1] === 10) return this.reply.subarray(0, n);
    }
  }

  // Ends the child: with "stop" (the worker), or with a signal (the line server, which answers every line).
  async stop({ kill = false } = {}) {
    if (kill) this.child.kill();
    else fs.writeSync(this.to, '{"action":"stop"}\n');
    fs.closeSync(this.to);
    await this.exited;
    fs.closeSync(this.from);
  }
}

// The options the program starts the worker with.
const NODE_OPTIONS = ['--max-old-space-size=128', '--no-concurrent-array-buffer-sweeping'];

function startWorker(pipes = new PipeChild()) {
  return pipes.start([...NODE_OPTIONS, WORKER]);
}

// A request line, built once before it is timed.
function lineOf(req) {
  return Buffer.from(`${JSON.stringify(req)}\n`, 'utf8');
}

// "suivant" of a reply line (the last members of a page: …,"suivant":N,"tronque":…}).
function nextOf(line) {
  const m = /"suivant":(null|\d+),"tronque":(?:true|false)\}\s*$/.exec(line.subarray(-80).toString('latin1'));
  if (!m) throw new Error(`réponse inattendue : ${line.subarray(0, 300).toString('utf8')}`);
  return m[1] === 'null' ? null : Number(m[1]);
}

function ok(line) {
  const reply = JSON.parse(line.toString('utf8'));
  if (reply.ok !== true) throw new Error(JSON.stringify(reply).slice(0, 500));
  return reply;
}

// The protocol's own cost, for comparison: a bare line server in a node process of its own, started the
// same way, that parses each request line and answers a line of the given size.
const LINE_SERVER = `
const reply = Buffer.alloc(Number(process.argv[1]), 'x');
reply[0] = 0x7b; reply[reply.length - 2] = 0x7d; reply[reply.length - 1] = 10;
let parts = [];
process.stdin.on('data', (d) => {
  let start = 0;
  for (let nl = d.indexOf(10); nl !== -1; nl = d.indexOf(10, start)) {
    parts.push(d.subarray(start, nl));
    JSON.parse(Buffer.concat(parts).toString('utf8'));
    parts = [];
    start = nl + 1;
    process.stdout.write(reply);
  }
  if (start < d.length) parts.push(d.subarray(start));
});`;

function startLineServer(replyBytes) {
  return new PipeChild().start([...NODE_OPTIONS, '-e', LINE_SERVER, String(replyBytes)]);
}

// --- fixtures ----------------------------------------------------------------------------------------------

function fill(n) {
  return randomFillSync(Buffer.allocUnsafe(n));
}

// 12 888 entries, 183 MB: 8 × 10 × 10 folders (888), 15 files in each of the 800 innermost, every hundredth
// file large.
function bigTree(dir) {
  let bytes = 0;
  let entries = 0;
  let n = 0;
  const top = QUICK ? 2 : 8;
  for (let a = 0; a < top; a += 1) {
    for (let b = 0; b < 10; b += 1) {
      for (let c = 0; c < 10; c += 1) {
        const d = path.join(dir, `a${a}`, `b${b}`, `c${c}`);
        fs.mkdirSync(d, { recursive: true });
        for (let f = 0; f < 15; f += 1, n += 1) {
          const size = n % 100 === 0 ? 600 * 1024 + ((n * 7919) % (160 * 1024)) : 512 + ((n * 7919) % 16384);
          fs.writeFileSync(path.join(d, `f${f}.dat`), fill(size));
          bytes += size;
          entries += 1;
        }
      }
    }
  }
  entries += top + top * 10 + top * 100;
  return { entries, bytes };
}

function smallFiles(dir, folders, perFolder) {
  for (let a = 0; a < folders; a += 1) {
    const d = path.join(dir, `d${a}`);
    fs.mkdirSync(d, { recursive: true });
    for (let f = 0; f < perFolder; f += 1) fs.writeFileSync(path.join(d, `f${f}.txt`), fill(100 + ((a * perFolder + f) * 37) % 1900));
  }
  return { entries: folders * (perFolder + 1) };
}

function timeCommand(cmd, argv) {
  const t = now();
  const r = spawnSync(cmd, argv, { stdio: 'inherit' });
  if (r.status !== 0) throw new Error(`${cmd} ${argv.join(' ')} : code ${r.status}`);
  return now() - t;
}

function rssOf(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = (key) => Number(new RegExp(`^${key}:\\s+(\\d+)`, 'm').exec(status)[1]);
  return { rss: kb('VmRSS') / 1024, hwm: kb('VmHWM') / 1024 };
}

// --- the measures ------------------------------------------------------------------------------------------

const rows = [];
// A row of medians; workers and bares are the figures of each round (for the spread, printed as it goes).
function row(measured, workers, bares, goal = null, unit = 'ms') {
  const worker = median(workers);
  const bare = median(bares);
  rows.push({ measured, worker, bare, ratio: worker / bare, goal, unit });
  const span = (xs) => `${Math.min(...xs).toFixed(1)}–${Math.max(...xs).toFixed(1)}`;
  console.error(`  ${measured}: ${worker.toFixed(1)} ${unit} (${span(workers)}) / ${bare.toFixed(1)} ${unit} (${span(bares)})`
    + ` = ${(worker / bare).toFixed(2)}`);
}

// The request line of each page of a paged action: the line with the offset in place, from a head and a
// tail built beforehand.
function pagedLine(fx, action, args) {
  const MARK = 987654321;
  const parts = JSON.stringify(fx.req(action, { ...args, debut: MARK })).split(String(MARK));
  if (parts.length !== 2) throw new Error('requête paginée impossible à préparer');
  const [head, tail] = parts.map((t) => Buffer.from(t));
  return (debut) => Buffer.concat([head, Buffer.from(String(debut)), tail, NEWLINE]);
}
const NEWLINE = Buffer.from('\n');

// Runs the worker's turn and the bare one in turn, rounds times; returns how long each took, in ms.
function alternated(rounds, workerTurn, bareTurn) {
  const worker = [];
  const bare = [];
  for (let i = 0; i < rounds; i += 1) {
    let t = now();
    workerTurn();
    worker.push(now() - t);
    t = now();
    bareTurn();
    bare.push(now() - t);
  }
  return { worker, bare };
}

// Asks the worker for every page, each request naming the offset the last reply gave. Returns the count.
function allPages(w, page) {
  let pages = 0;
  for (let debut = 0; debut !== null; pages += 1) debut = nextOf(w.send(page(debut)));
  return pages;
}

async function start(fx) {
  const rounds = QUICK ? 7 : 21;
  const line = lineOf(fx.req('files.list', {}));
  const worker = [];
  const bare = [];
  for (let i = 0; i < rounds; i += 1) {
    const pipes = new PipeChild();
    const t = now();
    const w = startWorker(pipes);
    ok(w.send(line));
    worker.push(now() - t);
    await w.stop();
    bare.push(timeCommand(process.execPath, ['-e', '0']));
  }
  row('spawn → first files.list reply (bare: node -e 0)', worker, bare, 1.5);
}

async function rss(fx, w) {
  const bareChild = spawn(process.execPath, ['-e', 'setTimeout(() => {}, 60000)'], { stdio: 'ignore' });
  await new Promise((resolve) => setTimeout(resolve, 500));
  const bare = rssOf(bareChild.pid);
  bareChild.kill();
  if (!fs.existsSync(fx.at('ecrit.txt'))) fs.writeFileSync(fx.at('ecrit.txt'), Buffer.alloc(1024 * 1024, 'x'));
  const fresh = startWorker();
  for (const action of ['files.list', 'files.read']) ok(fresh.send(lineOf(fx.req(action, { path: action === 'files.list' ? '.' : 'ecrit.txt' }))));
  const light = rssOf(fresh.child.pid);
  await fresh.stop();
  row('resident memory of a worker that listed and read a file (bare: an idle node)', [light.rss], [bare.rss], 1.5, 'MiB');
  const worker = rssOf(w.child.pid);
  row('resident memory after the file work above (bare: an idle node)', [worker.rss], [bare.rss], null, 'MiB');
  console.error(`  (peak of the worker: ${worker.hwm.toFixed(1)} MiB)`);
}

async function write(fx, w) {
  const rounds = QUICK ? 9 : 41;
  const bytes = Buffer.alloc(1024 * 1024, 'x');
  const line = lineOf(fx.req('files.write', { path: 'ecrit.txt', contenu: bytes.toString('latin1') }));
  fs.writeFileSync(fx.at('ecrit.txt'), bytes);
  const bareDir = path.join(fx.base, 'nu');
  fs.mkdirSync(path.join(bareDir, 'copies'), { recursive: true });
  fs.writeFileSync(path.join(bareDir, 'ecrit.txt'), bytes);
  const worker = [];
  const bare = [];
  for (let i = 0; i < rounds; i += 1) {
    let t = now();
    const reply = w.send(line);
    worker.push(now() - t);
    ok(reply);
    t = now();
    // The same durable work, bare: the old file copied aside, the new bytes to a temporary file, flushed,
    // renamed over it, a journal line appended and flushed.
    fs.copyFileSync(path.join(bareDir, 'ecrit.txt'), path.join(bareDir, 'copies', String(i)));
    const fd = fs.openSync(path.join(bareDir, 'ecrit.tmp'), 'w');
    fs.writeSync(fd, bytes);
    fs.fsyncSync(fd);
    fs.closeSync(fd);
    fs.renameSync(path.join(bareDir, 'ecrit.tmp'), path.join(bareDir, 'ecrit.txt'));
    const j = fs.openSync(path.join(bareDir, 'journal.log'), 'a');
    fs.writeSync(j, `${JSON.stringify({ op: 'modification', path: 'ecrit.txt', i })}\n`);
    fs.fsyncSync(j);
    fs.closeSync(j);
    bare.push(now() - t);
  }
  row('files.write of 1 MiB over a file (bare: copy aside, temporary file, fsync, rename, journal line, fsync)',
    worker, bare, 2);
  const server = startLineServer(20);
  const floor = [];
  for (let i = 0; i < rounds; i += 1) {
    const t = now();
    server.send(line);
    floor.push(now() - t);
  }
  await server.stop({ kill: true });
  row('  of which the protocol: the same request to a line server that only parses it (bare: as above)', floor, bare);
  ok(w.send(lineOf(fx.req('journal.garder', {}))));
}

async function trees(fx, w, name, make) {
  const src = fx.at(name);
  const info = make(src);
  console.error(`  ${name}: ${info.entries} entrées${info.bytes ? `, ${(info.bytes / 1e6).toFixed(0)} Mo` : ''}`);
  const rounds = QUICK ? 1 : 3;
  const copyLine = lineOf(fx.req('files.copy', { from: name, to: `${name}-copie` }));
  const deleteLine = lineOf(fx.req('files.delete', { path: name }));
  const undoLine = lineOf(fx.req('journal.annuler', {}));
  const cp = [];
  const rm = [];
  const copy = [];
  const del = [];
  const undo = [];
  for (let i = 0; i < rounds; i += 1) {
    spawnSync('sync');
    cp.push(timeCommand('cp', ['-a', src, `${src}-cp`]));
    spawnSync('sync');
    rm.push(timeCommand('rm', ['-rf', `${src}-cp`]));
    spawnSync('sync');
    let t = now();
    let reply = w.send(copyLine);
    copy.push(now() - t);
    ok(reply);
    spawnSync('sync');
    t = now();
    reply = w.send(deleteLine);
    del.push(now() - t);
    ok(reply);
    spawnSync('sync');
    t = now();
    reply = w.send(undoLine);
    undo.push(now() - t);
    const r = ok(reply);
    if (r.result.restaures !== 2) throw new Error(JSON.stringify(r));
    // What the restore set aside (the copy) goes, out of the measures.
    fs.rmSync(path.join(fx.backups, 'conserves'), { recursive: true, force: true });
  }
  row(`files.copy, ${name} (bare: cp -a)`, copy, cp, 2);
  row(`files.delete, ${name} (bare: rm -rf)`, del, rm, 2);
  row(`journal.annuler of that copy and that delete, ${name} (bare: cp -a)`, undo, cp, 2);
}

async function list(fx, w) {
  const n = QUICK ? 20000 : 100000;
  const dir = fx.at('liste');
  fs.mkdirSync(dir);
  for (let i = 0; i < n; i += 1) fs.writeFileSync(path.join(dir, `fichier-${String(i).padStart(6, '0')}.txt`), 'x'.repeat(i % 50));
  await new Promise((resolve) => setTimeout(resolve, 200));
  const rounds = QUICK ? 3 : 7;
  const page = pagedLine(fx, 'files.list', { path: 'liste' });
  let pages = 0;
  const { worker, bare } = alternated(rounds, () => {
    pages = allPages(w, page);
  }, () => {
    const names = fs.readdirSync(dir);
    const entries = names.map((name) => [name, fs.lstatSync(path.join(dir, name))]);
    entries.sort((x, y) => (x[0] < y[0] ? -1 : x[0] > y[0] ? 1 : 0));
  });
  row(`files.list, every page of ${n} entries (${pages} pages; bare: readdir, lstat of each, sort)`, worker, bare, 2);
}

async function read(fx, w) {
  const size = (QUICK ? 10 : 50) * 1024 * 1024;
  fs.writeFileSync(fx.at('gros.bin'), fill(size));
  fs.writeFileSync(fx.at('gros.txt'), Buffer.alloc(size, 'texte ordinaire, ligne après ligne.\n'));
  const rounds = QUICK ? 3 : 11;
  for (const [rel, encoding] of [['gros.bin', 'base64'], ['gros.txt', 'utf8']]) {
    const page = pagedLine(fx, 'files.read', { path: rel });
    let pages = 0;
    const { worker, bare } = alternated(rounds, () => {
      pages = allPages(w, page);
    }, () => {
      const all = fs.readFileSync(fx.at(rel));
      if (all.toString(encoding).length === 0) throw new Error('vide');
    });
    row(`files.read of ${size / 1048576} MiB, every page (${pages} pages, ${encoding}; bare: readFileSync and ${encoding})`,
      worker, bare, 2);
    const server = startLineServer(128000);
    const floor = [];
    for (let i = 0; i < rounds; i += 1) {
      const t = now();
      for (let p = 0; p < pages; p += 1) server.send(page(p));
      floor.push(now() - t);
    }
    await server.stop({ kill: true });
    row(`  of which the protocol: ${pages} requests answered with 128 000-byte lines by a line server (bare: as above)`,
      floor, bare);
  }
}

async function main() {
  const base = fs.mkdtempSync(path.join(under, 'talvo-banc-'));
  const root = path.join(base, 'racine');
  const elsewhere = missions === null ? null : fs.mkdtempSync(path.join(missions, 'talvo-banc-'));
  const backups = path.join(elsewhere ?? base, 'sauvegardes', 'mission');
  fs.mkdirSync(root);
  fs.mkdirSync(backups, { recursive: true });
  const fx = {
    base,
    backups,
    at: (rel) => path.join(root, rel),
    req: (action, a) => ({ action, args: a, backups, browserMcp: false, deploiement: null, officeHelper: null, origins: [], root }),
  };
  console.error(`Dossier : ${base} ; ${os.cpus().length} processeurs ; node ${process.version}`);
  try {
    if (runs('start')) await start(fx);
    const w = startWorker();
    const mem = (label) => { if (process.env.BANC_MEM) console.error('   rss', label, rssOf(w.child.pid)); };
    mem('start');
    if (runs('write')) await write(fx, w);
    mem('write');
    if (runs('trees')) {
      await trees(fx, w, 'arbre', bigTree);
      mem('arbre');
      await trees(fx, w, 'petits', (dir) => smallFiles(dir, QUICK ? 20 : 100, 1000));
      mem('petits');
    }
    if (runs('list')) await list(fx, w);
    mem('list');
    if (runs('read')) await read(fx, w);
    mem('read');
    if (runs('memory')) {
      await new Promise((resolve) => setTimeout(resolve, 3000));
      mem('idle 3 s');
      await rss(fx, w);
    }
    await w.stop();
  } finally {
    fs.rmSync(base, { recursive: true, force: true });
    if (elsewhere !== null) fs.rmSync(elsewhere, { recursive: true, force: true });
  }
  console.log('| measured | worker | bare | ratio | goal |');
  console.log('|---|---|---|---|---|');
  for (const r of rows) {
    console.log(`| ${r.measured} | ${r.worker.toFixed(1)} ${r.unit} | ${r.bare.toFixed(1)} ${r.unit} | ${r.ratio.toFixed(2)} | ${r.goal === null ? '—' : `≤ ${r.goal}`} |`);
  }
}

await main();
