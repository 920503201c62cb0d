// Tree walks under hostile conditions: names that are not UTF-8, very deep trees, large folders, folders
// that another program keeps writing into while they are moved across file systems, forged journal entries.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import fsSync from 'node:fs';
import fs from 'node:fs/promises';
import path from 'node:path';
import { afterEach, beforeEach, describe, test } from 'node:test';
import { writeJournal } from '../lib/journal.mjs';
import { EMPTY_FOLDER, moveHooks, setTreeBounds } from '../lib/tree.mjs';
import { call, exists, makeFixture } from './helpers.mjs';

let fx;
beforeEach(async () => {
  fx = await makeFixture();
});
afterEach(() => {
  setTreeBounds(null);
  moveHooks.beforeRename = null;
  // rm walks trees deeper than a path can name.
  spawnSync('rm', ['-rf', fx.base]);
});

async function mustSucceed(action, args, f = fx) {
  const reply = await call(f, action, args);
  assert.equal(reply.ok, true, `${action} ${JSON.stringify(args)}: ${reply.error}`);
  return reply;
}

// Every entry under dir as [path bytes in hex, description], names read as bytes (a name that is not UTF-8
// is seen as it is).
function byteSnapshot(dir) {
  const out = [];
  const walk = (abs, rel) => {
    for (const name of fsSync.readdirSync(abs, { encoding: 'buffer' }).sort(Buffer.compare)) {
      const p = Buffer.concat([abs, Buffer.from('/'), name]);
      const r = rel.length ? Buffer.concat([rel, Buffer.from('/'), name]) : name;
      const st = fsSync.lstatSync(p);
      if (st.isSymbolicLink()) out.push([r.toString('hex'), `lien:${fsSync.readlinkSync(p, { encoding: 'buffer' }).toString('hex')}`]);
      else if (st.isDirectory()) {
        out.push([r.toString('hex'), 'dossier']);
        walk(p, r);
      } else out.push([r.toString('hex'), `fichier:${fsSync.readFileSync(p).toString('base64')}`]);
    }
  };
  walk(Buffer.from(dir), Buffer.alloc(0));
  return out;
}

const b = (...parts) => Buffer.concat(parts.map((p) => (typeof p === 'string' ? Buffer.from(p) : Buffer.from(p))));

// A folder "archive" with names that are not UTF-8 (Latin-1 bytes, as archives made elsewhere hold them).
function latin1Archive(root) {
  const dir = b(root, '/archive');
  fsSync.mkdirSync(dir);
  fsSync.writeFileSync(b(dir, '/facture-', [0xe9], '.pdf'), 'facture');
  fsSync.writeFileSync(b(dir, '/normal.txt'), 'normal');
  fsSync.mkdirSync(b(dir, '/r', [0xe9], 'sum', [0xe9]));
  fsSync.writeFileSync(b(dir, '/r', [0xe9], 'sum', [0xe9], '/', [0xff, 0xfe]), 'octets');
  fsSync.symlinkSync(b('cible-', [0xe0]), b(dir, '/lien-', [0xe0]));
}

// A second file system for the mission folder, or null (the test is then skipped).
async function otherFileSystem(t) {
  const shm = await fs.stat('/dev/shm').catch(() => null);
  if (!shm || shm.dev === (await fs.stat(fx.base)).dev) {
    t.skip('no second file system at hand');
    return null;
  }
  const other = await fs.mkdtemp('/dev/shm/talvo-mission-');
  t.after(() => fs.rm(other, { recursive: true, force: true }));
  const backups = path.join(other, 'mission');
  return { req: (action, args) => ({ ...fx.req(action, args), backups }), backups };
}

describe('names that are not UTF-8', () => {
  test('files.list shows them in a readable form, flagged; copy, delete, restore and keep carry them exactly', async () => {
    latin1Archive(fx.root);
    const start = byteSnapshot(fx.root);
    const listed = await mustSucceed('files.list', { path: 'archive' });
    assert.equal(listed.total, 4);
    assert.deepEqual(listed.entrees.map((e) => [e.nom, e.type, e.nonUtf8 ?? false]), [
      ['facture-\\xE9.pdf', 'fichier', true], ['lien-\\xE0', 'lien', true], ['normal.txt', 'fichier', false],
      ['r\\xE9sum\\xE9', 'dossier', true]]);

    await mustSucceed('files.copy', { from: 'archive', to: 'copie' });
    const copied = byteSnapshot(fx.root).filter(([p]) => Buffer.from(p, 'hex').toString('latin1').startsWith('copie'));
    const original = start.map(([p, d]) => [Buffer.from(Buffer.from(p, 'hex').toString('latin1').replace(/^archive/, 'copie'), 'latin1').toString('hex'), d]);
    assert.deepEqual(copied, original);

    await mustSucceed('files.delete', { path: 'archive' });
    await mustSucceed('files.delete', { path: 'copie' });
    assert.deepEqual(byteSnapshot(fx.root), []);
    await mustSucceed('journal.annuler');
    assert.deepEqual(byteSnapshot(fx.root), start);

    await mustSucceed('files.delete', { path: 'archive' });
    await mustSucceed('journal.garder');
    assert.equal(await exists(path.join(fx.backups, 'copies')), false);
    assert.deepEqual(byteSnapshot(fx.root), []);
  });

  test('a deletion with the mission folder on another file system moves them whole and a restore brings them back', async (t) => {
    const other = await otherFileSystem(t);
    if (other === null) return;
    latin1Archive(fx.root);
    const start = byteSnapshot(fx.root);
    const f = { req: other.req };
    const reply = await mustSucceed('files.delete', { path: 'archive' }, f);
    assert.equal(reply.restes, undefined);
    assert.deepEqual(byteSnapshot(fx.root), []);
    await mustSucceed('journal.annuler', {}, f);
    assert.deepEqual(byteSnapshot(fx.root), start);
  });
});

describe('deep trees', () => {
  // A chain of depth nested folders "d" under root/rel, with a file at the bottom (made through descriptors:
  // the path is longer than the system takes at once).
  function chain(rel, depth) {
    let fd = fsSync.openSync(path.join(fx.root, rel), 'r');
    for (let i = 0; i < depth; i += 1) {
      fsSync.mkdirSync(`/proc/self/fd/${fd}/d`);
      const next = fsSync.openSync(`/proc/self/fd/${fd}/d`, 'r');
      fsSync.closeSync(fd);
      fd = next;
    }
    fsSync.writeFileSync(`/proc/self/fd/${fd}/fond.txt`, 'fond');
    fsSync.closeSync(fd);
  }

  function depthOf(rel) {
    let fd = fsSync.openSync(path.join(fx.root, rel), 'r');
    let depth = 0;
    for (;;) {
      let next;
      try {
        next = fsSync.openSync(`/proc/self/fd/${fd}/d`, 'r');
      } catch {
        const bottom = fsSync.readFileSync(`/proc/self/fd/${fd}/fond.txt`, 'utf8');
        fsSync.closeSync(fd);
        return { depth, bottom };
      }
      fsSync.closeSync(fd);
      fd = next;
      depth += 1;
    }
  }

  test('a tree far deeper than the call stack allows is deleted, restored and kept', async () => {
    setTreeBounds({ maxDepth: 6000 });
    await fs.mkdir(fx.at('profond'));
    chain('profond', 4500);
    await mustSucceed('files.delete', { path: 'profond' });
    assert.equal(await exists(fx.at('profond')), false);
    await mustSucceed('journal.annuler');
    assert.deepEqual(depthOf('profond'), { depth: 4500, bottom: 'fond' });
    await mustSucceed('files.copy', { from: 'profond', to: 'double' });
    assert.deepEqual(depthOf('double'), { depth: 4500, bottom: 'fond' });
    await mustSucceed('files.delete', { path: 'profond' });
    await mustSucceed('journal.garder');
    assert.equal(await exists(path.join(fx.backups, 'copies')), false);
    assert.deepEqual(await fs.readdir(fx.root), ['double']);
  });

  // (A move on one file system is a rename: it walks nothing and is not refused.)
  test('a tree deeper than the bound is refused before anything moves', async () => {
    setTreeBounds({ maxDepth: 40 });
    await fs.mkdir(fx.at('profond'));
    chain('profond', 60);
    await fx.write('ailleurs.txt', 'x');
    const cases = [
      ['files.delete', { path: 'profond' }],
      ['files.copy', { from: 'profond', to: 'copie' }],
      ['files.copy', { from: 'ailleurs.txt', to: 'profond' }],
    ];
    for (const [action, args] of cases) {
      const reply = await call(fx, action, args);
      assert.equal(reply.ok, false, action);
      assert.equal(reply.error, '« profond » a plus de 40 niveaux de dossiers : il n’est pas traité (rien n’a été modifié)');
      assert.deepEqual(depthOf('profond'), { depth: 60, bottom: 'fond' });
      assert.deepEqual((await fs.readdir(fx.root)).sort(), ['ailleurs.txt', 'profond']);
    }
    assert.deepEqual((await fx.journal().catch(() => ({ entrees: [] }))).entrees, []);
    setTreeBounds(null);
    await mustSucceed('files.delete', { path: 'profond' });
  });
});

describe('large folders', () => {
  // The real worker with a heap of heapMB (the program gives it 128 MB; a smaller heap stands for a larger
  // folder): sends each request, returns the replies and how the worker ended.
  function runWorker(heapMB, requests) {
    const worker = path.join(path.dirname(new URL(import.meta.url).pathname), '..', 'worker.mjs');
    const child = spawn(process.execPath, [`--max-old-space-size=${heapMB}`, worker], { stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.resume();
    child.stdin.end(requests.map((r) => `${JSON.stringify(r)}\n`).join(''));
    return new Promise((resolve) => child.on('close', (code, signal) => resolve({
      replies: out.split('\n').filter((l) => l !== '').map((l) => JSON.parse(l)), code, signal,
    })));
  }

  test('a folder of many long names is listed and copied without the whole tree in the heap', async () => {
    // 50 000 names of 250 bytes: 12.5 MB of names, more than a 16 MB heap holds as strings with their objects.
    await fs.mkdir(fx.at('grand'));
    const fd = fsSync.openSync(fx.at('grand'), 'r');
    try {
      for (let i = 0; i < 50000; i += 1) fsSync.closeSync(fsSync.openSync(`/proc/self/fd/${fd}/${String(i).padStart(7, '0')}${'x'.repeat(243)}`, 'wx'));
    } finally {
      fsSync.closeSync(fd);
    }
    const { replies, code, signal } = await runWorker(16, [
      fx.req('files.list', { path: 'grand' }), fx.req('files.copy', { from: 'grand', to: 'copie' }),
      fx.req('files.list', { path: '.' })]);
    assert.deepEqual([code, signal], [0, null]);
    assert.equal(replies.length, 3);
    assert.equal(replies[0].total, 50000);
    assert.equal(replies[0].entrees[0].nom, `0000000${'x'.repeat(243)}`);
    assert.deepEqual(replies[1], { ok: true, from: 'grand', to: 'copie', remplace: false });
    assert.deepEqual(replies[2].entrees.map((e) => e.nom), ['copie', 'grand']);
    assert.equal((await fs.readdir(fx.at('copie'))).length, 50000);
  });

  test('a folder whose names pass the bound is refused before anything changes', async () => {
    await fs.mkdir(fx.at('grand'));
    for (let i = 0; i < 300; i += 1) await fs.writeFile(fx.at(`grand/${'n'.repeat(200)}-${i}`), '');
    setTreeBounds({ heldBytes: 40000 });
    for (const [action, args] of [['files.copy', { from: 'grand', to: 'copie' }], ['files.delete', { path: 'grand' }]]) {
      const reply = await call(fx, action, args);
      assert.equal(reply.ok, false);
      assert.equal(reply.error, '« grand » contient trop d’éléments pour être traité en une fois : il n’est pas traité (rien n’a été modifié)');
      assert.equal((await fs.readdir(fx.at('grand'))).length, 300);
      assert.deepEqual((await fs.readdir(fx.root)).sort(), ['grand']);
    }
  });
});

describe('a folder written into while it is deleted across file systems', () => {
  // Another program that creates files in dir and appends to dir/suivi.log until stopped, then prints what
  // it created and how many bytes suivi.log got.
  function writer(dir) {
    const script = `
      const fs = require('fs');
      const created = []; let logged = 0; let stop = false;
      process.stdin.on('data', () => { stop = true; });
      const tick = () => {
        if (stop) { process.stdout.write(JSON.stringify({ created, logged }) + '\\n', () => process.exit(0)); return; }
        const name = 'nouveau-' + created.length + '.txt';
        try { fs.writeFileSync(${JSON.stringify(dir)} + '/' + name, name, { flag: 'wx' }); created.push(name); } catch {}
        try { fs.appendFileSync(${JSON.stringify(dir)} + '/suivi.log', 'ligne\\n', { flag: 'a' }); logged += 6; } catch {}
        setImmediate(tick);
      };
      process.stdout.write('pret\\n');
      tick();`;
    const child = spawn(process.execPath, ['-e', script], { stdio: ['pipe', 'pipe', 'inherit'] });
    let out = '';
    const ready = new Promise((resolve) => {
      child.stdout.on('data', (d) => {
        out += d;
        if (out.includes('pret\n')) resolve();
      });
    });
    const done = new Promise((resolve) => child.on('close', () => resolve(JSON.parse(out.slice(out.indexOf('\n') + 1)))));
    return { ready, stop: () => { child.stdin.end('stop'); return done; } };
  }

  test('only what was copied is removed: what appeared or changed meanwhile stays, and the reply says so', async (t) => {
    const other = await otherFileSystem(t);
    if (other === null) return;
    const f = { req: other.req };
    await fs.mkdir(fx.at('dossier'));
    for (let i = 0; i < 800; i += 1) await fs.writeFile(fx.at(`dossier/f-${i}.txt`), `contenu ${i}`);
    await fs.writeFile(fx.at('dossier/suivi.log'), '');
    const w = writer(fx.at('dossier'));
    await w.ready;
    const reply = await mustSucceed('files.delete', { path: 'dossier' }, f);
    const { created, logged } = await w.stop();
    const entry = JSON.parse(await fs.readFile(path.join(other.backups, 'journal.json'), 'utf8')).entrees[0];
    const kept = path.join(other.backups, entry.copie);
    // Every file the other program made is somewhere: left in place, or in the kept copy.
    const here = new Set(await fs.readdir(fx.at('dossier')).catch(() => []));
    const inKept = new Set(await fs.readdir(kept));
    assert.deepEqual(created.filter((name) => !here.has(name) && !inKept.has(name)), []);
    // suivi.log, appended to all along, is left whole, or was kept whole and made anew after the deletion.
    const [log, logKept] = await Promise.all([fx.at('dossier/suivi.log'), path.join(kept, 'suivi.log')]
      .map((p) => fs.stat(p).then((st) => st.size, () => 0)));
    assert.ok(log === logged || log + logKept === logged, `${log} + ${logKept} / ${logged}`);
    // The original files are all in the kept copy, and gone from the folder.
    assert.equal((await fs.readdir(kept)).filter((n) => n.startsWith('f-')).length, 800);
    const remaining = await fs.readdir(fx.at('dossier')).catch(() => []);
    assert.equal(remaining.filter((n) => n.startsWith('f-')).length, 0);
    // The reply names what was left at its time (the other program went on writing after it).
    assert.ok(remaining.length > 0 && reply.restes.nombre > 0, 'nothing appeared meanwhile: the writer is too slow');
    {
      assert.ok(reply.restes.nombre <= remaining.length);
      assert.equal(reply.restes.chemins.length, Math.min(10, remaining.length));
      for (const p of reply.restes.chemins) assert.ok(remaining.includes(path.basename(p)) && p.startsWith('dossier/'), p);
      assert.match(reply.message, /apparus? ou modifiés? pendant l’opération (a|ont) été laissés? en place : « dossier\//);
    }
    // A restore puts the folder back and sets aside what was left, nothing lost.
    const restore = await mustSucceed('journal.annuler', {}, f);
    for (let i = 0; i < 800; i += 1) assert.equal(await fx.read(`dossier/f-${i}.txt`), `contenu ${i}`);
    const aside = restore.result.conserves.find((c) => c.path === 'dossier');
    const back = new Set(await fs.readdir(fx.at('dossier')));
    const setAside = new Set(aside ? await fs.readdir(aside.copie) : []);
    assert.deepEqual(created.filter((name) => !back.has(name) && !setAside.has(name)), []);
  });
});

describe('special files in a folder deleted across file systems', () => {
  test('a pipe the copy left out goes with the folder, and a restore brings the rest back', async (t) => {
    const other = await otherFileSystem(t);
    if (other === null) return;
    const f = { req: other.req };
    await fx.write('dossier/a.txt', 'a');
    await fx.write('dossier/sous/b.txt', 'b');
    spawnSync('mkfifo', [fx.at('dossier/sous/tube')]);
    const reply = await mustSucceed('files.delete', { path: 'dossier' }, f);
    assert.equal(reply.restes, undefined);
    assert.equal(await exists(fx.at('dossier')), false);
    await mustSucceed('journal.annuler', {}, f);
    assert.equal(await fx.read('dossier/a.txt'), 'a');
    assert.equal(await fx.read('dossier/sous/b.txt'), 'b');
  });
});

describe('journal entries that name the user\'s own folders', () => {
  test('a forged "mkdir" entry sets the folder aside, empty or not, with its permissions and dates', async () => {
    await fs.mkdir(fx.at('vide'), { mode: 0o750 });
    await fs.chmod(fx.at('vide'), 0o750);
    await fs.utimes(fx.at('vide'), 1000, 1000);
    await fx.write('plein/garde.txt', 'garde');
    const entry = (rel) => ({
      op: 'mkdir', path: rel, id: randomUUID(), date: new Date().toISOString(), avant: null, apres: EMPTY_FOLDER,
    });
    await writeJournal(fx.backups, { entrees: [entry('vide'), entry('plein')] });
    const reply = await mustSucceed('journal.annuler');
    assert.deepEqual(await fs.readdir(fx.root), []);
    const aside = Object.fromEntries([...reply.result.retires, ...reply.result.conserves].map((c) => [c.path, c.copie]));
    const st = await fs.stat(aside.vide);
    assert.equal(st.isDirectory(), true);
    assert.equal(st.mode & 0o777, 0o750);
    assert.equal(st.mtimeMs, 1000000);
    assert.equal(await fs.readFile(path.join(aside.plein, 'garde.txt'), 'utf8'), 'garde');
  });
});

describe('moves and copies that could replace what they should not', () => {
  test('a folder made at the destination just before the rename is never replaced', async () => {
    await fx.write('source/a.txt', 'a');
    let made = null;
    moveHooks.beforeRename = () => {
      try {
        fsSync.mkdirSync(fx.at('cible'));
        made = fsSync.statSync(fx.at('cible')).ino;
      } catch (err) {
        assert.equal(err.code, 'EEXIST');
      }
    };
    const reply = await call(fx, 'files.move', { from: 'source', to: 'cible' });
    if (made !== null) {
      // The folder made meanwhile is still the one there, and the move did not happen.
      assert.equal(reply.ok, false);
      assert.equal((await fs.stat(fx.at('cible'))).ino, made);
      assert.equal(await fx.read('source/a.txt'), 'a');
    } else {
      assert.equal(reply.ok, true, reply.error);
      assert.equal(await fx.read('cible/a.txt'), 'a');
    }
  });
});
