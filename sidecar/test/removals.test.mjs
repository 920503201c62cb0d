// Removals by name after a check, and the clean-up of a copy that fails, while another program saves files
// (an editor writing beside and renaming over, a sync tool writing into a new folder): only the very entry
// that was moved or copied goes, and a worker ended half-way leaves nothing that the next change cannot
// settle. Each race is made to happen at its exact step through the tree walks' seams.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import fsSync from 'node:fs';
import fs from 'node:fs/promises';
import path from 'node:path';
import { afterEach, beforeEach, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { writeJournal } from '../lib/journal.mjs';
import { startTimeOf } from '../lib/procs.mjs';
import { removalHooks } from '../lib/removals.mjs';
import { moveHooks } from '../lib/tree.mjs';
import { call, exists, makeFixture, snapshot } from './helpers.mjs';

const REMOVAL_CHILD = path.join(path.dirname(fileURLToPath(import.meta.url)), 'fixtures', 'removal-child.mjs');

let fx;
beforeEach(async () => {
  fx = await makeFixture();
});
afterEach(async () => {
  for (const k of Object.keys(moveHooks)) moveHooks[k] = null;
  for (const k of Object.keys(removalHooks)) removalHooks[k] = null;
  await fx.cleanup();
});

// An editor's save of p: the new bytes written beside, then renamed over the old name.
function editorSave(p, content) {
  fsSync.writeFileSync(`${p}.enregistrement`, content);
  fsSync.renameSync(`${p}.enregistrement`, p);
}

// Calls save() the first time an entry named name is about to be taken away by name.
function saveWhenRemoving(name, save) {
  removalHooks.beforeRemove = (dir, n) => {
    if (n.toString('utf8') !== name) return;
    removalHooks.beforeRemove = null;
    save();
  };
}

// The worker's private names and leftovers anywhere under the granted folder of cx, and the marks of its
// mission.
async function traces(cx) {
  const found = (await snapshot(cx.root)).map(([p]) => p).filter((p) => /\.talvo-/.test(path.basename(p)));
  const marks = await fs.readdir(path.join(cx.backups, 'temporaires')).catch(() => []);
  return { found, marks };
}

// Runs request in a process of its own (see the fixture for the other members of the plan): {signal, reply}
// (reply: null when it was killed). A worker settles what an ended one left once per mission folder; a
// process of its own always does. With files, the process may hold at most that many descriptors.
function inChild(cx, request, plan = {}, { files = null } = {}) {
  const argv = [REMOVAL_CHILD, JSON.stringify({ ...plan, request: cx.req(...request) })];
  const child = files === null
    ? spawn(process.execPath, argv, { stdio: ['ignore', 'pipe', 'inherit'] })
    : spawn('prlimit', [`--nofile=${files}:${files}`, process.execPath, ...argv], { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  return new Promise((resolve) => child.on('close', (code, signal) => resolve({
    signal, reply: out.startsWith('fini ') ? JSON.parse(out.slice(5)) : null,
  })));
}

async function mustSucceed(f, action, args = {}) {
  const reply = await call(f, action, args);
  assert.equal(reply.ok, true, `${action} ${JSON.stringify(args)}: ${reply.error}`);
  return reply;
}

// "restes" with its paths in order (a folder lists its names in no set order).
function sortedLeft(left) {
  return left && { ...left, chemins: [...left.chemins].sort() };
}

const ONE_LEFT = /^1 élément apparu ou modifié pendant l’opération a été laissé en place : « (.*) »$/;

// A fixture whose mission folder is on a second file system (/dev/shm) when other is set, or null when there
// is none (the case is then skipped).
async function caseFixture(t, other) {
  const cx = await makeFixture();
  t.after(() => cx.cleanup());
  if (!other) return cx;
  const shm = await fs.stat('/dev/shm').catch(() => null);
  if (!shm || shm.dev === (await fs.stat(cx.base)).dev) return null;
  const dir = await fs.mkdtemp('/dev/shm/talvo-mission-');
  t.after(() => fs.rm(dir, { recursive: true, force: true }));
  const backups = path.join(dir, 'mission');
  const { req } = cx;
  return { ...cx, backups, req: (action, args) => ({ ...req(action, args), backups }) };
}

describe('an entry removed by name after a check', () => {
  // Each case: whether the mission folder lies on another file system, what stands first, the request
  // during which an editor saves the file "name" at "saved" just before it is taken away, and what is found
  // afterwards (null: nothing).
  const cases = [
    {
      what: 'a move on one file system (linked to its new name, then its old name removed)',
      setup: (cx) => cx.write('rapport.txt', 'original'),
      request: ['files.move', { from: 'rapport.txt', to: 'archive/rapport.txt' }],
      name: 'rapport.txt',
      after: { 'rapport.txt': 'sauvé', 'archive/rapport.txt': 'original' },
    },
    {
      what: 'a folder deleted across file systems (each entry copied, then removed)',
      other: true,
      setup: async (cx) => {
        await cx.write('dossier/a.txt', 'a');
        await cx.write('dossier/sous/b.txt', 'original');
      },
      request: ['files.delete', { path: 'dossier' }],
      name: 'b.txt',
      saved: 'dossier/sous/b.txt',
      after: { 'dossier/sous/b.txt': 'sauvé', 'dossier/a.txt': null },
    },
    {
      what: 'a file deleted across file systems',
      other: true,
      setup: (cx) => cx.write('note.txt', 'original'),
      request: ['files.delete', { path: 'note.txt' }],
      name: 'note.txt',
      after: { 'note.txt': 'sauvé' },
    },
    {
      what: 'a restore setting aside what the mission created',
      setup: (cx) => mustSucceed(cx, 'files.write', { path: 'cree.txt', contenu: 'original' }),
      request: ['journal.annuler', {}],
      name: 'cree.txt',
      after: { 'cree.txt': 'sauvé' },
    },
    {
      what: 'a restore setting aside what the mission created, across file systems',
      other: true,
      setup: (cx) => mustSucceed(cx, 'files.write', { path: 'cree.txt', contenu: 'original' }),
      request: ['journal.annuler', {}],
      name: 'cree.txt',
      after: { 'cree.txt': 'sauvé' },
    },
    {
      what: 'a restore moving a moved file back',
      setup: async (cx) => {
        await cx.write('a.txt', 'original');
        await mustSucceed(cx, 'files.move', { from: 'a.txt', to: 'b.txt' });
      },
      request: ['journal.annuler', {}],
      name: 'b.txt',
      after: { 'b.txt': 'sauvé', 'a.txt': 'original' },
    },
  ];

  test('a save that lands between the check and the removal stays where it was saved, reported as left', async (t) => {
    for (const c of cases) {
      const cx = await caseFixture(t, c.other);
      if (cx === null) {
        t.diagnostic(`skipped, no second file system: ${c.what}`);
        continue;
      }
      await c.setup(cx);
      const saved = c.saved ?? c.name;
      saveWhenRemoving(c.name, () => editorSave(cx.at(saved), 'sauvé'));
      const [action, args] = c.request;
      const reply = await mustSucceed(cx, action, args);
      assert.equal(removalHooks.beforeRemove, null, `${c.what}: the save never happened`);
      for (const [rel, content] of Object.entries(c.after)) {
        if (content === null) assert.equal(await exists(cx.at(rel)), false, `${c.what}: ${rel}`);
        else assert.equal(await cx.read(rel), content, `${c.what}: ${rel}`);
      }
      const restore = action === 'journal.annuler';
      assert.deepEqual(restore ? reply.result.restes : reply.restes, { nombre: 1, chemins: [saved] }, c.what);
      if (restore) {
        assert.match(reply.result.message, /1 élément apparu ou modifié pendant le déplacement a été laissé en place : « /);
      } else assert.deepEqual(ONE_LEFT.exec(reply.message)?.[1], saved, c.what);
      assert.deepEqual(await traces(cx), { found: [], marks: [] }, c.what);
    }
  });

  test('a restore afterwards sets that save aside and brings the moved file back', async () => {
    await fx.write('rapport.txt', 'original');
    saveWhenRemoving('rapport.txt', () => editorSave(fx.at('rapport.txt'), 'sauvé'));
    await mustSucceed(fx, 'files.move', { from: 'rapport.txt', to: 'archive/rapport.txt' });
    const restore = await mustSucceed(fx, 'journal.annuler');
    assert.equal(await fx.read('rapport.txt'), 'original');
    const aside = restore.result.conserves.find((c) => c.path === 'rapport.txt');
    assert.equal(await fs.readFile(aside.copie, 'utf8'), 'sauvé');
  });
});

describe('a copy that fails half-way', () => {
  // The copy's last file (sous/s.txt) meets a full disk, just after another program saved "nouveau.txt"
  // into the new destination dest and "sous/autre.txt" into a folder the copy made there.
  function diskFullWhileOthersSave(cx, dest) {
    moveHooks.beforeFileBytes = (dir, name) => {
      if (name.toString() !== 's.txt') return;
      moveHooks.beforeFileBytes = null;
      fsSync.writeFileSync(cx.at(`${dest}/nouveau.txt`), 'nouveau');
      fsSync.writeFileSync(cx.at(`${dest}/sous/autre.txt`), 'autre');
      throw Object.assign(new Error('ENOSPC: no space left on device, write'), { code: 'ENOSPC' });
    };
  }

  async function sourceTree(cx) {
    for (let i = 0; i < 4; i += 1) await cx.write(`source/f-${i}.txt`, `fichier ${i}`);
    await cx.write('source/sous/s.txt', 's');
  }

  const acrossFileSystems = () => {
    moveHooks.beforeRename = () => {
      throw Object.assign(new Error('EXDEV: cross-device link not permitted, rename'), { code: 'EXDEV' });
    };
  };

  const cases = [
    ['files.copy of a folder', { from: 'source', to: 'dest' }, 'files.copy', () => {}],
    ['files.move of a folder to another file system', { from: 'source', to: 'dest' }, 'files.move', acrossFileSystems],
  ];

  test('removes only what the copy made: what another program saved into the new destination stays', async (t) => {
    for (const [what, args, action, arrange] of cases) {
      const cx = await caseFixture(t, false);
      await sourceTree(cx);
      const start = await snapshot(cx.root);
      arrange();
      diskFullWhileOthersSave(cx, 'dest');
      const reply = await call(cx, action, args);
      moveHooks.beforeRename = null;
      assert.equal(reply.ok, false, what);
      const head = 'Le disque est plein (ENOSPC). 2 éléments apparus ou modifiés pendant l’opération ont été laissés '
        + 'en place : ';
      assert.ok(reply.error.startsWith(head), reply.error);
      assert.deepEqual(reply.error.slice(head.length).split(', ').sort(), ['« dest/nouveau.txt »', '« dest/sous/autre.txt »']);
      assert.deepEqual(sortedLeft(reply.restes), { nombre: 2, chemins: ['dest/nouveau.txt', 'dest/sous/autre.txt'] }, what);
      // The other program's files, with the folders holding them, and nothing else of the copy.
      assert.deepEqual(await snapshot(cx.at('dest')), [
        ['nouveau.txt', `fichier:${Buffer.from('nouveau').toString('base64')}`], ['sous', 'dossier'],
        ['sous/autre.txt', `fichier:${Buffer.from('autre').toString('base64')}`]], what);
      assert.deepEqual((await snapshot(cx.root)).filter(([p]) => !p.startsWith('dest')), start, what);
      // Nothing the mission did is left to undo: what stands at "dest" is the other program's.
      assert.deepEqual((await cx.journal()).entrees, [], what);
      assert.deepEqual(await traces(cx), { found: [], marks: [] }, what);
    }
  });

  test('over a destination it replaced: that destination comes back with the next restore, the source never moves', async () => {
    await sourceTree(fx);
    await fx.write('dest/ancien.txt', 'ancien');
    await fs.mkdir(fx.at('dest/sous'));
    const start = await snapshot(fx.root);
    acrossFileSystems();
    diskFullWhileOthersSave(fx, 'dest');
    const reply = await call(fx, 'files.move', { from: 'source', to: 'dest' });
    moveHooks.beforeRename = null;
    assert.equal(reply.ok, false);
    assert.equal(reply.restes.nombre, 2);
    assert.equal(await fx.read('dest/nouveau.txt'), 'nouveau');
    const restore = await mustSucceed(fx, 'journal.annuler');
    assert.deepEqual(await snapshot(fx.root), start);
    const aside = restore.result.conserves.find((c) => c.path === 'dest');
    assert.equal(await fs.readFile(path.join(aside.copie, 'nouveau.txt'), 'utf8'), 'nouveau');
    assert.equal(await fs.readFile(path.join(aside.copie, 'sous', 'autre.txt'), 'utf8'), 'autre');
  });

  test('a restore copying a folder back across file systems leaves what another program saved into it', async (t) => {
    const cx = await caseFixture(t, true);
    if (cx === null) {
      t.skip('no second file system at hand');
      return;
    }
    await sourceTree(cx);
    const start = await snapshot(cx.root);
    await mustSucceed(cx, 'files.delete', { path: 'source' });
    diskFullWhileOthersSave(cx, 'source');
    const reply = await call(cx, 'journal.annuler');
    assert.equal(reply.ok, false);
    assert.match(reply.error, /suppression de « source » \(Le disque est plein \(ENOSPC\)\)/);
    assert.deepEqual(sortedLeft(reply.result.restes), { nombre: 2, chemins: ['source/nouveau.txt', 'source/sous/autre.txt'] });
    assert.equal(await cx.read('source/nouveau.txt'), 'nouveau');
    assert.equal(await exists(cx.at('source/f-0.txt')), false);
    // The entry stays: the next restore sets the other program's files aside and brings the folder back.
    const again = await mustSucceed(cx, 'journal.annuler');
    assert.deepEqual(await snapshot(cx.root), start);
    const aside = again.result.conserves.find((c) => c.path === 'source');
    assert.equal(await fs.readFile(path.join(aside.copie, 'nouveau.txt'), 'utf8'), 'nouveau');
  });
});

describe('a worker ended while an entry lies under its private name', () => {
  const privateNames = async (cx) => (await traces(cx)).found.filter((p) => /\.talvo-[0-9a-f-]{36}\.retrait$/.test(p));

  const cases = [
    {
      what: 'a move on one file system, settled by the next change: the moved file is only at its new name',
      setup: (cx) => cx.write('rapport.txt', 'original'),
      request: ['files.move', { from: 'rapport.txt', to: 'archive/rapport.txt' }],
      killUnder: 'rapport.txt',
      end: ['files.write', { path: 'autre.txt', contenu: 'x' }],
      check: async (cx) => {
        assert.equal(await exists(cx.at('rapport.txt')), false);
        assert.equal(await cx.read('archive/rapport.txt'), 'original');
        assert.equal((await fs.stat(cx.at('archive/rapport.txt'))).nlink, 1);
      },
    },
    {
      what: 'a deletion across file systems that had taken a save, settled by a restore: the save is kept',
      other: true,
      setup: async (cx) => {
        await cx.write('dossier/a.txt', 'a');
        await cx.write('dossier/sous/b.txt', 'original');
      },
      request: ['files.delete', { path: 'dossier' }],
      killUnder: 'b.txt',
      save: 'dossier/sous/b.txt',
      end: ['journal.annuler', {}],
      check: async (cx, reply) => {
        assert.equal(await cx.read('dossier/a.txt'), 'a');
        assert.equal(await cx.read('dossier/sous/b.txt'), 'original');
        const aside = reply.result.conserves.find((c) => c.path === 'dossier');
        assert.equal(await fs.readFile(path.join(aside.copie, 'sous', 'b.txt'), 'utf8'), 'sauvé');
      },
    },
    {
      what: 'the same, its name saved again meanwhile, settled at the mission\'s end: both saves are kept',
      other: true,
      setup: async (cx) => {
        await cx.write('dossier/a.txt', 'a');
        await cx.write('dossier/sous/b.txt', 'original');
      },
      request: ['files.delete', { path: 'dossier' }],
      killUnder: 'b.txt',
      save: 'dossier/sous/b.txt',
      again: 'dossier/sous/b.txt',
      end: ['journal.garder', {}],
      leftover: true,
      check: async (cx, reply) => {
        assert.equal(await cx.read('dossier/sous/b.txt'), 'encore');
        const names = (await fs.readdir(cx.at('dossier/sous'))).filter((n) => n !== 'b.txt');
        assert.equal(names.length, 1);
        assert.match(names[0], /^b\.txt\.talvo-reste-[0-9a-f]{8}$/);
        assert.equal(await cx.read(`dossier/sous/${names[0]}`), 'sauvé');
        // The reply names what went back beside its name.
        assert.deepEqual(reply.result?.restes, { nombre: 1, chemins: [`dossier/sous/${names[0]}`] });
      },
    },
  ];

  test('leaves a mark by which the next change, a restore or the mission\'s end settles it', async (t) => {
    for (const c of cases) {
      const cx = await caseFixture(t, c.other);
      if (cx === null) {
        t.diagnostic(`skipped, no second file system: ${c.what}`);
        continue;
      }
      await c.setup(cx);
      const saveBefore = c.save ? { name: c.killUnder, path: cx.at(c.save), content: 'sauvé' } : null;
      const killed = await inChild(cx, c.request, { killUnder: c.killUnder, saveBefore });
      assert.equal(killed.signal, 'SIGKILL', `${c.what}: ${JSON.stringify(killed.reply)}`);
      assert.equal((await privateNames(cx)).length, 1, c.what);
      assert.equal((await traces(cx)).marks.length, 1, c.what);
      if (c.again) editorSave(cx.at(c.again), 'encore');
      const { reply } = await inChild(cx, c.end);
      assert.equal(reply?.ok, true, `${c.what}: ${JSON.stringify(reply)}`);
      await c.check(cx, reply);
      const left = await traces(cx);
      assert.deepEqual(left.marks, [], c.what);
      assert.equal(left.found.length, c.leftover ? 1 : 0, `${c.what}: ${left.found}`);
    }
  });
});

describe('the clean-up of a killed worker\'s temporary file', () => {
  // A temporary file ".talvo-<id>.tmp" that a killed worker (pid 999999999) left in cx, with its mark.
  async function leftTemporary(cx) {
    const id = randomUUID();
    await fs.writeFile(cx.at(`.talvo-${id}.tmp`), 'reste');
    await fs.mkdir(path.join(cx.backups, 'temporaires'), { recursive: true });
    await fs.writeFile(path.join(cx.backups, 'temporaires', `999999999.${id}`), '.');
    return `.talvo-${id}.tmp`;
  }

  test('removes only the file it checked: one renamed over that name meanwhile stays', async (t) => {
    const ends = [
      ['the next change', ['files.write', { path: 'a.txt', contenu: 'x' }]],
      ['journal.annuler', ['journal.annuler', {}]],
      ['journal.garder', ['journal.garder', {}]],
    ];
    for (const [what, end] of ends) {
      const cx = await caseFixture(t, false);
      const name = await leftTemporary(cx);
      const saveBefore = { name, path: cx.at(name), content: 'autre programme' };
      const { reply } = await inChild(cx, end, { saveBefore });
      assert.equal(reply?.ok, true, `${what}: ${JSON.stringify(reply)}`);
      assert.equal(await cx.read(name), 'autre programme', what);
      assert.deepEqual(await fs.readdir(path.join(cx.backups, 'temporaires')).catch(() => []), [], what);
      assert.deepEqual((await fs.readdir(cx.root)).filter((n) => n.endsWith('.retrait')), [], what);
    }
  });
});

// ---- A file system that hands an inode out again ----

// Waits a millisecond.
function pause() {
  Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 1);
}

const STATS = ['lstatSync', 'fstatSync', 'statSync'];
const realStats = Object.fromEntries(STATS.map((name) => [name, fsSync[name]]));

// Makes every stat that the worker (and the test) read go through dress(st) until the test t ends.
function dressStats(t, dress) {
  for (const name of STATS) {
    const inner = fsSync[name];
    fsSync[name] = (...args) => {
      const st = inner(...args);
      return st === undefined || st === null ? st : dress(st);
    };
  }
  t.after(() => Object.assign(fsSync, realStats));
}

// Makes every stat of the file now at p report the inode ino (a bigint) instead of its own, as a file system
// that gave it the inode freed by the file that stood there before would, until the test t ends.
function handInodeBack(t, p, ino) {
  const now = fsSync.lstatSync(p, { bigint: true });
  dressStats(t, (st) => (BigInt(st.dev) !== now.dev || BigInt(st.ino) !== now.ino ? st
    : Object.create(st, { ino: { value: typeof st.ino === 'bigint' ? ino : Number(ino), enumerable: true } })));
}

// Makes every stat report no birth time, as a file system that keeps none, until the test t ends.
function withoutBirthTimes(t) {
  dressStats(t, (st) => {
    const zero = typeof st.ino === 'bigint' ? 0n : 0;
    return Object.create(st, { birthtimeMs: { value: zero }, birthtimeNs: { value: zero } });
  });
}

// An editor's save of p whose file is born after the file of stat before (its change time later, by, where
// the file system keeps no birth time): the system hands out an inode only once the file that had it is gone.
function laterSave(p, content, before, by = 'birthtimeNs') {
  for (;;) {
    editorSave(p, content);
    if (fsSync.lstatSync(p, { bigint: true })[by] > before[by]) return;
    pause();
  }
}

describe('what a copy made, taken for its own only when it can be told apart', () => {
  // A folder of more files than a copy holds open at once, a link, and "sous/s.txt" copied last.
  async function manyFiles(cx) {
    for (let i = 0; i < 100; i += 1) await cx.write(`source/f-${String(i).padStart(3, '0')}.txt`, `fichier ${i}`);
    await fs.symlink('f-000.txt', cx.at('source/lien'));
    await cx.write('source/sous/s.txt', 's');
  }

  // When the copy reaches its last file, an editor saves twice over "f-000.txt" that the copy made in dest:
  // the second save gets the inode the first one freed (made so here; ext4 does it at once). Then the disk
  // fills up.
  function savedTwiceThenDiskFull(t, cx, dest, by) {
    moveHooks.beforeFileBytes = (dir, name) => {
      if (name.toString() !== 's.txt') return;
      moveHooks.beforeFileBytes = null;
      const p = cx.at(`${dest}/f-000.txt`);
      const made = fsSync.lstatSync(p, { bigint: true });
      editorSave(p, 'première');
      laterSave(p, 'seconde', made, by);
      handInodeBack(t, p, made.ino);
      throw Object.assign(new Error('ENOSPC: no space left on device, write'), { code: 'ENOSPC' });
    };
  }

  const cases = [
    { what: 'files.copy of a folder', request: ['files.copy', { from: 'source', to: 'dest' }], dest: 'dest' },
    {
      what: 'files.move of a folder to another file system',
      request: ['files.move', { from: 'source', to: 'dest' }],
      dest: 'dest',
      arrange: () => {
        moveHooks.beforeRename = () => {
          throw Object.assign(new Error('EXDEV: cross-device link not permitted, rename'), { code: 'EXDEV' });
        };
      },
    },
    {
      what: 'a restore copying a deleted folder back across file systems',
      other: true,
      arrange: (cx) => mustSucceed(cx, 'files.delete', { path: 'source' }),
      request: ['journal.annuler', {}],
      dest: 'source',
    },
  ];

  test('a failed copy leaves a save on an inode it had made, and names it', async (t) => {
    for (const c of cases) {
      for (const births of [true, false]) {
        const what = `${c.what}${births ? '' : ', where the file system keeps no birth time'}`;
        const cx = await caseFixture(t, c.other);
        if (cx === null) {
          t.diagnostic(`skipped, no second file system: ${what}`);
          continue;
        }
        await manyFiles(cx);
        await c.arrange?.(cx);
        await t.test(what, async (tt) => {
          if (!births) withoutBirthTimes(tt);
          savedTwiceThenDiskFull(tt, cx, c.dest, births ? 'birthtimeNs' : 'ctimeNs');
          const reply = await call(cx, ...c.request);
          moveHooks.beforeRename = null;
          assert.equal(moveHooks.beforeFileBytes, null, 'the copy never reached its last file');
          assert.equal(reply.ok, false);
          const restes = c.request[0] === 'journal.annuler' ? reply.result.restes : reply.restes;
          assert.deepEqual(restes, { nombre: 1, chemins: [`${c.dest}/f-000.txt`] });
          assert.match(reply.error,
            /1 élément apparu ou modifié pendant (l’opération|le déplacement) a été laissé en place : « [a-z]+\/f-000\.txt »/);
          // The save, and nothing else of what the copy made.
          assert.deepEqual(await snapshot(cx.at(c.dest)), [['f-000.txt', `fichier:${Buffer.from('seconde').toString('base64')}`]]);
        });
      }
    }
  });
});

describe('a failed copy of many links made in a moment', () => {
  // Time stamps as a file system whose clock moves in steps of step nanoseconds gives them (0n: never).
  function clockInSteps(t, step) {
    const cut = (ns) => (step === 0n ? 1600000000000000000n : ns - (ns % step));
    dressStats(t, (st) => (typeof st.ino !== 'bigint' ? st : Object.create(st, {
      birthtimeNs: { value: cut(st.birthtimeNs) }, ctimeNs: { value: cut(st.ctimeNs) },
    })));
  }

  const cases = [
    ['a clock in steps of 10 ms', 10000000n, false],
    ['a clock that never moves', 0n, true],
  ];

  test('removes every link it can tell apart from a later one, and names those it cannot', async (t) => {
    for (const [what, step, some] of cases) {
      const cx = await caseFixture(t, false);
      await fs.mkdir(cx.at('source'));
      for (let i = 0; i < 200; i += 1) await fs.symlink('cible', cx.at(`source/lien-${String(i).padStart(3, '0')}`));
      await cx.write('source/z.txt', 'z');
      await t.test(what, async (tt) => {
        clockInSteps(tt, step);
        moveHooks.beforeFileBytes = (dir, name) => {
          if (name.toString() !== 'z.txt') return;
          throw Object.assign(new Error('ENOSPC: no space left on device, write'), { code: 'ENOSPC' });
        };
        const reply = await call(cx, 'files.copy', { from: 'source', to: 'dest' });
        assert.equal(reply.ok, false);
        const left = (await fs.readdir(cx.at('dest')).catch(() => [])).sort();
        assert.equal(left.length > 0, some, `${left.length} left`);
        if (!some) assert.deepEqual([reply.error, reply.restes], ['Le disque est plein (ENOSPC)', undefined]);
        else {
          assert.ok(left.every((n) => n.startsWith('lien-')), `${left}`);
          assert.equal(reply.restes.nombre, left.length);
          assert.ok(reply.restes.chemins.every((p) => left.includes(p.slice('dest/'.length))), `${reply.restes.chemins}`);
        }
      });
    }
  });
});

describe('a removal meeting a file written on the inode it freed', () => {
  test('takes it for another program\'s, even with the size and modification time of the one checked', async (t) => {
    const cx = await caseFixture(t, true);
    if (cx === null) {
      t.skip('no second file system at hand');
      return;
    }
    const when = new Date(1600000000000);
    await cx.write('note.txt', 'original');
    await fs.utimes(cx.at('note.txt'), when, when);
    // A sync tool writes the file again, its size and modification time kept, just before it is removed.
    saveWhenRemoving('note.txt', () => {
      const p = cx.at('note.txt');
      const before = fsSync.lstatSync(p, { bigint: true });
      for (;;) {
        fsSync.writeFileSync(`${p}.sync`, 'ORIGINAL');
        fsSync.utimesSync(`${p}.sync`, when, when);
        if (fsSync.lstatSync(`${p}.sync`, { bigint: true }).birthtimeNs > before.birthtimeNs) break;
        pause();
      }
      fsSync.renameSync(`${p}.sync`, p);
      handInodeBack(t, p, before.ino);
    });
    const reply = await mustSucceed(cx, 'files.delete', { path: 'note.txt' });
    assert.equal(removalHooks.beforeRemove, null, 'the sync tool never wrote');
    assert.deepEqual(reply.restes, { nombre: 1, chemins: ['note.txt'] });
    assert.equal(await cx.read('note.txt'), 'ORIGINAL');
  });
});

describe('a save left under a private name by a killed worker', () => {
  // A deletion across file systems of "dossier" that takes an editor's save of "dossier/sous/b.txt" under its
  // private name, and is killed there.
  async function killedWithSave(t) {
    const cx = await caseFixture(t, true);
    if (cx === null) return null;
    await cx.write('dossier/a.txt', 'a');
    await cx.write('dossier/sous/b.txt', 'original');
    const saveBefore = { name: 'b.txt', path: cx.at('dossier/sous/b.txt'), content: 'sauvé' };
    const killed = await inChild(cx, ['files.delete', { path: 'dossier' }], { killUnder: 'b.txt', saveBefore });
    assert.equal(killed.signal, 'SIGKILL', JSON.stringify(killed.reply));
    assert.equal((await traces(cx)).marks.length, 1);
    return cx;
  }

  const ends = [
    ['the next change', ['files.write', { path: 'autre.txt', contenu: 'x' }], (reply) => reply],
    ['journal.annuler', ['journal.annuler', {}], (reply) => reply.result],
    ['journal.garder', ['journal.garder', {}], (reply) => reply.result],
  ];

  test('is found through the granted folder once its folder was renamed, put back and named in the reply', async (t) => {
    for (const [what, end, told] of ends) {
      const cx = await killedWithSave(t);
      if (cx === null) {
        t.skip('no second file system at hand');
        return;
      }
      await fs.rename(cx.at('dossier'), cx.at('renomme'));
      const { reply } = await inChild(cx, end);
      assert.equal(reply?.ok, true, `${what}: ${JSON.stringify(reply)}`);
      assert.equal(await cx.read('renomme/sous/b.txt'), 'sauvé', what);
      assert.deepEqual(told(reply).restes, { nombre: 1, chemins: ['renomme/sous/b.txt'] }, what);
      assert.match(told(reply).message,
        /1 élément apparu ou modifié pendant une opération interrompue a été remis en place : « renomme\/sous\/b\.txt »/, what);
      assert.deepEqual((await traces(cx)).marks, [], what);
      assert.deepEqual((await traces(cx)).found.filter((p) => p.endsWith('.retrait')), [], what);
    }
  });

  test('while the granted folder cannot be reached, the mission\'s end says where it lies and keeps looking', async (t) => {
    const cx = await killedWithSave(t);
    if (cx === null) {
      t.skip('no second file system at hand');
      return;
    }
    const hidden = (await traces(cx)).found.find((p) => p.endsWith('.retrait'));
    assert.match(hidden, /^dossier\/sous\/\.talvo-[0-9a-f-]{36}\.retrait$/);
    await fs.rename(cx.root, `${cx.root}-ailleurs`);
    const { reply } = await inChild(cx, ['journal.garder', {}]);
    await fs.rename(`${cx.root}-ailleurs`, cx.root);
    assert.equal(reply?.ok, false, JSON.stringify(reply));
    assert.equal(reply.error, 'Les changements de la mission sont gardés. 1 élément n’a pas pu être remis en place et '
      + `reste sous un nom caché : « ${hidden} ».`);
    assert.deepEqual(reply.result.restes, { nombre: 1, chemins: [hidden] });
    assert.equal((await traces(cx)).marks.length, 1);
    // Once the folder is back, the next request finds it.
    const again = await inChild(cx, ['journal.garder', {}]);
    assert.equal(again.reply?.ok, true, JSON.stringify(again.reply));
    assert.deepEqual(again.reply.result.restes, { nombre: 1, chemins: ['dossier/sous/b.txt'] });
    assert.equal(await cx.read('dossier/sous/b.txt'), 'sauvé');
    assert.deepEqual(await traces(cx), { found: [], marks: [] });
  });
});

describe('the removal of a temporary file ended half-way', () => {
  test('compares what lies under its private name as every removal does', async (t) => {
    const cx = await caseFixture(t, false);
    await cx.write('a.txt', 'ancien');
    // A write fails (a full disk) before its bytes are in place; while its temporary file is taken away,
    // another program's file is renamed over that name, and the worker is killed once it lies under the
    // private name.
    const temporary = '/^\\.talvo-.*\\.tmp$/';
    const killed = await inChild(cx, ['files.write', { path: 'a.txt', contenu: 'nouveau' }], {
      failInstall: true, killUnder: temporary, saveBefore: { name: temporary, content: 'autre programme' },
    });
    assert.equal(killed.signal, 'SIGKILL', JSON.stringify(killed.reply));
    const { reply } = await inChild(cx, ['files.write', { path: 'b.txt', contenu: 'x' }]);
    assert.equal(reply?.ok, true, JSON.stringify(reply));
    assert.equal(await cx.read('a.txt'), 'ancien');
    const kept = (await snapshot(cx.root)).filter(([, d]) => d === `fichier:${Buffer.from('autre programme').toString('base64')}`);
    assert.equal(kept.length, 1, 'the other program\'s file is lost');
    assert.deepEqual(reply.restes, { nombre: 1, chemins: [kept[0][0]] });
    assert.deepEqual((await traces(cx)).marks, []);
  });
});

describe('a restore of a long mission', () => {
  test('undoes 801 moves under the usual limit of 1 024 open files, and counts them', async (t) => {
    if (spawnSync('prlimit', ['--version']).status !== 0) {
      t.skip('prlimit is missing');
      return;
    }
    const cx = await caseFixture(t, false);
    const n = 801;
    await fs.mkdir(cx.at('a'));
    await fs.mkdir(cx.at('b'));
    const names = Array.from({ length: n }, (_, i) => `f-${String(i).padStart(3, '0')}.txt`);
    // The files moved from "a" to "b", one move at a time, and the journal the worker wrote for them.
    const entrees = [];
    for (const name of names) {
      await fs.writeFile(cx.at(`b/${name}`), name);
      entrees.push({
        op: 'move', from: `a/${name}`, to: `b/${name}`, id: randomUUID(), date: new Date().toISOString(), avant: null,
        apres: { type: 'fichier' },
      });
    }
    await writeJournal(cx.backups, { entrees });
    const { reply } = await inChild(cx, ['journal.annuler', {}], { fast: true }, { files: 1024 });
    assert.equal(reply?.ok, true, JSON.stringify(reply)?.slice(0, 600));
    assert.equal(reply.result.restaures, n);
    assert.deepEqual((await fs.readdir(cx.at('a'))).sort(), names);
    assert.deepEqual(await fs.readdir(cx.at('b')), []);
    assert.deepEqual((await cx.journal()).entrees, []);
    assert.deepEqual((await traces(cx)).marks, []);
  });
});

describe('the mark of a removal whose worker was killed', () => {
  // The mark of a move on one file system killed while the moved file's old name lay under its private name,
  // renamed as if its pid now named another process: this one, whose start time is another, or its own.
  const cases = [
    ['its pid taken since by another process', (start) => start, true],
    ['a worker still running', () => startTimeOf(process.pid), false],
  ];

  test('is settled once its pid names another process than the worker, never while the worker runs', async (t) => {
    for (const [what, startOf, settled] of cases) {
      const cx = await caseFixture(t, false);
      await cx.write('rapport.txt', 'original');
      const move = ['files.move', { from: 'rapport.txt', to: 'archive/rapport.txt' }];
      const killed = await inChild(cx, move, { killUnder: 'rapport.txt' });
      assert.equal(killed.signal, 'SIGKILL', what);
      const [mark] = (await traces(cx)).marks;
      const m = /^[0-9]+(?:-([0-9]+))?(\..*)$/.exec(mark);
      const renamed = m[1] === undefined ? `${process.pid}${m[2]}` : `${process.pid}-${startOf(m[1])}${m[2]}`;
      await fs.rename(path.join(cx.backups, 'temporaires', mark), path.join(cx.backups, 'temporaires', renamed));
      const { reply } = await inChild(cx, ['files.write', { path: 'autre.txt', contenu: 'x' }]);
      assert.equal(reply?.ok, true, what);
      const left = await traces(cx);
      assert.deepEqual(left.marks, settled ? [] : [renamed], what);
      assert.equal(left.found.length, settled ? 0 : 1, what);
      assert.equal(await cx.read('archive/rapport.txt'), 'original', what);
    }
  });
});
