import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { afterEach, beforeEach, describe, test } from 'node:test';
import { UserError } from '../lib/errors.mjs';
import { makeParents, readJournal, withChange, writeJournal } from '../lib/journal.mjs';
import { fingerprint } from '../lib/tree.mjs';
import { exists, makeFixture, snapshot } from './helpers.mjs';

describe('withChange', () => {
  let fx;
  beforeEach(async () => {
    fx = await makeFixture();
  });
  afterEach(() => fx.cleanup());

  test('keeps what was there before the change and records the entry after it', async () => {
    await fx.write('a.txt', 'ancien');
    const result = await withChange(fx.req('files.write'), { op: 'modification', path: 'a.txt' },
      async () => {
        // While the change runs, the entry is already in the journal.
        const during = await fx.journal();
        assert.equal(during.entrees.length, 1);
        assert.equal(during.entrees[0].etat, 'en_cours');
        await fs.writeFile(fx.at('a.txt'), 'nouveau');
        return 'fait';
      });
    assert.equal(result, 'fait');
    const { entrees } = await fx.journal();
    assert.equal(entrees.length, 1);
    const [e] = entrees;
    assert.equal(e.op, 'modification');
    assert.equal(e.path, 'a.txt');
    assert.equal(e.etat, undefined);
    assert.match(e.copie, /^copies\/[0-9a-f-]{36}$/);
    assert.equal(await fs.readFile(path.join(fx.backups, e.copie), 'utf8'), 'ancien');
    assert.deepEqual(e.apres, await fingerprint(fx.at('a.txt')));
    assert.equal(e.avant.type, 'fichier');
    assert.equal(e.avant.taille, 6);
    assert.ok(!Number.isNaN(Date.parse(e.date)));
  });

  test('a created path has no kept copy; entries accumulate in order', async () => {
    await withChange(fx.req('x'), { op: 'creation', path: 'n.txt' }, () => fs.writeFile(fx.at('n.txt'), '1'));
    await withChange(fx.req('x'), { op: 'move', from: 'n.txt', to: 'm.txt' },
      () => fs.rename(fx.at('n.txt'), fx.at('m.txt')));
    const { entrees } = await fx.journal();
    assert.deepEqual(entrees.map((e) => e.op), ['creation', 'move']);
    assert.equal(entrees[0].copie, undefined);
    assert.equal(entrees[0].avant, null);
    assert.deepEqual([entrees[1].from, entrees[1].to], ['n.txt', 'm.txt']);
    assert.deepEqual(entrees[1].apres, { type: 'fichier' });
  });

  test('a folder is kept whole, its links kept as links and never followed', async () => {
    await fx.write('d/sous/f.txt', 'contenu');
    await fs.mkdir(path.join(fx.base, 'dehors'));
    await fs.writeFile(path.join(fx.base, 'dehors', 'grand.bin'), 'x');
    await fs.symlink(path.join(fx.base, 'dehors'), fx.at('d/lien-dehors'));
    await fs.symlink('sous/f.txt', fx.at('d/lien-relatif'));
    const before = await snapshot(fx.at('d'));
    await withChange(fx.req('x'), { op: 'delete', path: 'd' }, () => fs.rm(fx.at('d'), { recursive: true }));
    assert.equal(await exists(fx.at('d')), false);
    assert.equal(await exists(path.join(fx.base, 'dehors', 'grand.bin')), true);
    const [e] = (await fx.journal()).entrees;
    assert.deepEqual(await snapshot(path.join(fx.backups, e.copie)), before);
    assert.equal(e.apres, null);
  });

  test('a change that fails without touching anything leaves no entry and no copy', async () => {
    await fx.write('a.txt', 'ancien');
    await assert.rejects(withChange(fx.req('x'), { op: 'modification', path: 'a.txt' }, async () => {
      throw new UserError('refusé');
    }), /refusé/);
    assert.deepEqual((await fx.journal()).entrees, []);
    assert.deepEqual(await fs.readdir(path.join(fx.backups, 'copies')), []);
  });

  test('a change that fails half-way stays recorded with its kept copy', async () => {
    await fx.write('a.txt', 'ancien contenu');
    await assert.rejects(withChange(fx.req('x'), { op: 'modification', path: 'a.txt' }, async () => {
      await fs.writeFile(fx.at('a.txt'), 'à moit');
      throw Object.assign(new Error('disque plein'), { code: 'ENOSPC' });
    }), { code: 'ENOSPC' });
    const [e] = (await fx.journal()).entrees;
    assert.equal(e.etat, 'echec');
    assert.equal(await fs.readFile(path.join(fx.backups, e.copie), 'utf8'), 'ancien contenu');
  });

  test('an unreadable journal stops the change before it runs', async () => {
    await fs.writeFile(path.join(fx.backups, 'journal.json'), '{"entrees": [');
    let ran = false;
    await assert.rejects(withChange(fx.req('x'), { op: 'creation', path: 'n.txt' }, async () => {
      ran = true;
    }), /journal des changements est illisible/);
    assert.equal(ran, false);
    assert.equal(await fs.readFile(path.join(fx.backups, 'journal.json'), 'utf8'), '{"entrees": [');
  });

  test('paths are checked again: a link on the way is refused before anything is kept', async () => {
    await fs.mkdir(path.join(fx.base, 'dehors'));
    await fs.symlink(path.join(fx.base, 'dehors'), fx.at('lien'));
    await assert.rejects(withChange(fx.req('x'), { op: 'creation', path: 'lien/x.txt' }, async () => {}),
      /Jonction ou lien refusé/);
    assert.equal(await exists(path.join(fx.backups, 'journal.json')), false);
  });

  test('makeParents journals each folder it creates on the way', async () => {
    await fx.write('a/existant.txt', '');
    await makeParents(fx.req('x'), 'a/b/c/f.txt');
    assert.ok((await fs.stat(fx.at('a/b/c'))).isDirectory());
    const { entrees } = await fx.journal();
    assert.deepEqual(entrees.map((e) => [e.op, e.path]), [['mkdir', 'a/b'], ['mkdir', 'a/b/c']]);
    await fx.write('fichier', '');
    await assert.rejects(makeParents(fx.req('x'), 'fichier/x.txt'), /« fichier » n’est pas un dossier/);
  });
});

describe('journal file', () => {
  let fx;
  beforeEach(async () => {
    fx = await makeFixture();
  });
  afterEach(() => fx.cleanup());

  test('is replaced whole: no temporary file is left and other members are kept', async () => {
    await writeJournal(fx.backups, { entrees: [{ op: 'creation', path: 'x' }], version: 2 });
    await withChange(fx.req('x'), { op: 'creation', path: 'n.txt' }, () => fs.writeFile(fx.at('n.txt'), '1'));
    const j = await readJournal(fx.backups);
    assert.equal(j.version, 2);
    assert.equal(j.entrees.length, 2);
    assert.deepEqual((await fs.readdir(fx.backups)).filter((n) => n.endsWith('.tmp')), []);
  });

  test('anything but a journal object is refused', async () => {
    for (const text of ['[]', '{"entrees": {}}', 'null', '']) {
      await fs.writeFile(path.join(fx.backups, 'journal.json'), text);
      await assert.rejects(readJournal(fx.backups), UserError, text);
    }
    await fs.rm(path.join(fx.backups, 'journal.json'));
    await fs.writeFile(path.join(fx.base, 'autre.json'), '{"entrees": []}');
    await fs.symlink(path.join(fx.base, 'autre.json'), path.join(fx.backups, 'journal.json'));
    await assert.rejects(readJournal(fx.backups), /pas un fichier ordinaire/);
  });
});
