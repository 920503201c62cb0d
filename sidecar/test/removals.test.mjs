// Removals by name after a check, and the clean-up of a copy that fails, while another program saves files
// (an editor writing beside and renaming over, a sync tool writing into a new folder): only the very entry
// that was moved or copied goes, and a worker ended half-way leaves nothing that the next change cannot
// settle. Each race is made to happen at its exact step through the tree walks' seams.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import fsSync from 'node:fs';
import fs from 'node:fs/promises';
import path from 'node:path';
import { afterEach, beforeEach, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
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

// Runs request in a process of its own (see the fixture): {signal, reply} (reply: null when it was killed).
// A worker settles what an ended one left once per mission folder; a process of its own always does.
function inChild(cx, request, { killUnder = null, saveBefore = null } = {}) {
  const plan = { request: cx.req(...request), killUnder, saveBefore };
  const child = spawn(process.execPath, [REMOVAL_CHILD, JSON.stringify(plan)], { stdio: ['ignore', 'pipe', 'inherit'] });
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
      check: async (cx) => {
        assert.equal(await cx.read('dossier/sous/b.txt'), 'encore');
        const names = (await fs.readdir(cx.at('dossier/sous'))).filter((n) => n !== 'b.txt');
        assert.equal(names.length, 1);
        assert.match(names[0], /^b\.txt\.talvo-reste-[0-9a-f]{8}$/);
        assert.equal(await cx.read(`dossier/sous/${names[0]}`), 'sauvé');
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
