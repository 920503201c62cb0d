import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createHash, randomBytes, randomUUID } from 'node:crypto';
import fs from 'node:fs/promises';
import path from 'node:path';
import { afterEach, beforeEach, describe, test } from 'node:test';
import { call, exists, makeFixture, snapshot } from './helpers.mjs';
import { startWorker } from './worker-process.mjs';

let fx;
beforeEach(async () => {
  fx = await makeFixture();
});
afterEach(() => fx.cleanup());

async function ops() {
  return (await fx.journal()).entrees.map((e) => [e.op, e.path ?? `${e.from}→${e.to}`]);
}

describe('files.write', () => {
  test('creates a file and the folders on the way, each journaled; an overwrite keeps the old content', async () => {
    await fx.write('a/garde.txt', '');
    assert.deepEqual(await call(fx, 'files.write', { path: 'a/b/c/note.txt', contenu: 'première' }),
      { ok: true, path: 'a/b/c/note.txt', op: 'creation', taille: 9 });
    const again = await call(fx, 'files.write', { path: 'a/b/c/note.txt', contenu: 'seconde' });
    assert.equal(again.op, 'modification');
    assert.equal(await fx.read('a/b/c/note.txt'), 'seconde');
    assert.deepEqual(await ops(), [['mkdir', 'a/b'], ['mkdir', 'a/b/c'], ['creation', 'a/b/c/note.txt'],
      ['modification', 'a/b/c/note.txt']]);
    const last = (await fx.journal()).entrees[3];
    assert.equal(await fs.readFile(path.join(fx.backups, last.copie), 'utf8'), 'première');
  });

  test('writes base64 bytes exactly and refuses what it cannot write', async () => {
    const bytes = randomBytes(3000);
    assert.equal((await call(fx, 'files.write', { path: 'bin.dat', contenu: bytes.toString('base64'), encodage: 'base64' })).ok, true);
    assert.deepEqual(await fs.readFile(fx.at('bin.dat')), bytes);
    await fs.mkdir(fx.at('dossier'));
    const cases = [
      [{ path: 'x.bin', contenu: 'pas du base64 !', encodage: 'base64' }, /Contenu base64 invalide/],
      [{ path: 'x.txt', contenu: 'x', encodage: 'latin1' }, /Encodage inconnu/],
      [{ path: 'x.txt' }, /Argument « contenu » requis/],
      [{ contenu: 'x' }, /Argument « path » requis/],
      [{ path: 'dossier', contenu: 'x' }, /« dossier » n’est pas un fichier ordinaire/],
      [{ path: '.', contenu: 'x' }, /n’est pas un fichier ordinaire/],
      [{ path: 'bin.dat/x', contenu: 'x' }, /n’est pas un dossier/],
    ];
    for (const [args, error] of cases) {
      const reply = await call(fx, 'files.write', args);
      assert.equal(reply.ok, false, JSON.stringify(args));
      assert.match(reply.error, error, JSON.stringify(args));
    }
    assert.deepEqual(await ops(), [['creation', 'bin.dat']]);
  });

  test('text contents are written as their UTF-8 bytes, whatever characters and escapes they hold', async () => {
    // 'Ł' (U+0141) and '\u4e00' have a low byte that is ASCII: a text taken one byte per character would
    // write 'A' and NUL for them.
    const cases = [
      ['ascii.txt', 'x'.repeat(200000)],
      ['lignes.txt', 'une ligne\n\tavec "guillemets" et \\ barres\r\n'.repeat(5000)],
      ['controle.txt', '\u0000\u0001\u001f\u007f fin'],
      ['accents.txt', 'déjà écrit, à côté'.repeat(1000)],
      ['ascii-bas.txt', `${'x'.repeat(1000)}Ł\u4e00${'y'.repeat(1000)}`],
      ['emoji.txt', 'texte 😀 fin'],
      ['seul.txt', 'demi \ud800 paire'],
      ['vide.txt', ''],
    ];
    for (const [rel, contenu] of cases) {
      const expected = Buffer.from(contenu, 'utf8');
      const reply = await call(fx, 'files.write', { path: rel, contenu });
      assert.deepEqual(reply, { ok: true, path: rel, op: 'creation', taille: expected.length }, rel);
      assert.deepEqual(await fs.readFile(fx.at(rel)), expected, rel);
    }
  });
});

describe('files.read', () => {
  test('pages through a large text file without cutting a character; every reply fits the bound', async () => {
    // Mixed one- to four-byte characters, and control characters that JSON escapes to six bytes each.
    const unit = 'ligne é — 漢字 😀 fin\n\u0001\u0002\t';
    const text = unit.repeat(Math.ceil(400000 / Buffer.byteLength(unit)));
    await fx.write('grand.txt', text);
    let got = '';
    let start = 0;
    let pages = 0;
    for (;;) {
      const reply = await call(fx, 'files.read', { path: 'grand.txt', debut: start });
      assert.equal(reply.ok, true);
      assert.ok(reply.lineBytes <= 128000, `line of ${reply.lineBytes} bytes`);
      assert.equal(reply.encodage, 'utf8');
      assert.equal(reply.taille, Buffer.byteLength(text));
      got += reply.contenu;
      pages += 1;
      if (reply.suivant === null) {
        assert.equal(reply.tronque, false);
        break;
      }
      assert.equal(reply.tronque, true);
      assert.equal(reply.suivant, start + reply.lu);
      start = reply.suivant;
    }
    assert.equal(got, text);
    assert.ok(pages > 4);
  });

  test('binary content comes as base64; a short "longueur" reads a part', async () => {
    const bytes = Buffer.concat([Buffer.from([0, 255, 254]), randomBytes(200000)]);
    // A NUL in the part read below makes it binary whatever the random bytes around it: five random bytes
    // can be UTF-8 text, which the worker rightly answers as text.
    bytes[12] = 0;
    await fs.writeFile(fx.at('image.png'), bytes);
    const first = await call(fx, 'files.read', { path: 'image.png' });
    assert.equal(first.encodage, 'base64');
    assert.ok(first.lineBytes <= 128000);
    assert.deepEqual(Buffer.from(first.contenu, 'base64'), bytes.subarray(0, first.lu));
    const part = await call(fx, 'files.read', { path: 'image.png', debut: 10, longueur: 5 });
    assert.deepEqual(Buffer.from(part.contenu, 'base64'), bytes.subarray(10, 15));
    assert.equal(part.suivant, 15);
    const end = await call(fx, 'files.read', { path: 'image.png', debut: bytes.length + 5 });
    assert.deepEqual([end.ok, end.lu, end.contenu, end.suivant], [true, 0, '', null]);
  });

  test('a page holds as many bytes as the reply line allows', async () => {
    const binary = Buffer.alloc(400000, 0);
    await fs.writeFile(fx.at('zeros.bin'), binary);
    await fs.writeFile(fx.at('texte.txt'), 'a'.repeat(400000));
    const cases = [
      // base64: four characters for three bytes.
      ['zeros.bin', 'base64', 95000],
      ['texte.txt', 'utf8', 127000],
    ];
    for (const [rel, encodage, atLeast] of cases) {
      const reply = await call(fx, 'files.read', { path: rel });
      assert.equal(reply.encodage, encodage, rel);
      assert.ok(reply.lineBytes <= 128000, `${rel}: line of ${reply.lineBytes} bytes`);
      assert.ok(reply.lu >= atLeast, `${rel}: a page of ${reply.lu} bytes`);
      assert.equal(reply.suivant, reply.lu);
    }
    // A shorter page when asked.
    assert.equal((await call(fx, 'files.read', { path: 'texte.txt', longueur: 1000 })).lu, 1000);
  });

  test('refuses folders, pipes and bad offsets without blocking', async () => {
    await fs.mkdir(fx.at('d'));
    assert.equal(spawnSync('mkfifo', [fx.at('tube')]).status, 0);
    await fx.write('f.txt', 'x');
    const cases = [
      [{ path: 'd' }, /« d » n’est pas un fichier/],
      [{ path: 'tube' }, /« tube » n’est pas un fichier/],
      [{ path: 'absent.txt' }, /Introuvable : « absent.txt »/],
      [{ path: 'f.txt', debut: -1 }, /« debut » invalide/],
      [{ path: 'f.txt', debut: 1.5 }, /« debut » invalide/],
      [{ path: 'f.txt', longueur: '10' }, /« longueur » invalide/],
    ];
    for (const [args, error] of cases) {
      const reply = await call(fx, 'files.read', args);
      assert.equal(reply.ok, false, JSON.stringify(args));
      assert.match(reply.error, error, JSON.stringify(args));
    }
  });

  test('through the real worker, a large file never gives an over-long reply', async (t) => {
    const w = startWorker();
    t.after(() => w.child.kill());
    await fs.writeFile(fx.at('gros.log'), 'x'.repeat(3 * 1024 * 1024));
    const raw = await w.sendRaw(`${JSON.stringify(fx.req('files.read', { path: 'gros.log' }))}\n`);
    assert.ok(Buffer.byteLength(raw) <= 128000);
    const reply = JSON.parse(raw);
    assert.equal(reply.ok, true);
    assert.equal(reply.tronque, true);
    assert.equal(reply.contenu, 'x'.repeat(reply.lu));
    assert.equal((await w.stop()).code, 0);
  });
});

describe('files.list', () => {
  test('lists names, types and sizes in name order, links shown and not followed', async () => {
    await fx.write('b.txt', '12345');
    await fs.mkdir(fx.at('a'));
    await fs.symlink('/etc', fx.at('c'));
    const reply = await call(fx, 'files.list', {});
    assert.equal(reply.ok, true);
    assert.deepEqual(reply.entrees.map((e) => [e.nom, e.type, e.taille]),
      [['a', 'dossier', undefined], ['b.txt', 'fichier', 5], ['c', 'lien', undefined]]);
    assert.ok(reply.entrees.every((e) => !Number.isNaN(Date.parse(e.modifie))));
    assert.equal((await call(fx, 'files.list', { path: 'b.txt' })).error, '« b.txt » n’est pas un dossier');
    assert.equal((await call(fx, 'files.list', { path: 'c' })).error, 'Jonction ou lien refusé');
  });

  test('a large folder comes in pages that together hold every name once', async () => {
    const names = Array.from({ length: 2500 }, (_, i) => `fichier-${String(i).padStart(5, '0')}-${'n'.repeat(40)}.txt`);
    await Promise.all(names.map((n) => fs.writeFile(fx.at(n), '')));
    const seen = [];
    let debut = 0;
    for (;;) {
      const reply = await call(fx, 'files.list', { path: '.', debut });
      assert.ok(reply.lineBytes <= 128000);
      assert.equal(reply.total, names.length);
      seen.push(...reply.entrees.map((e) => e.nom));
      if (reply.suivant === null) break;
      assert.equal(reply.tronque, true);
      debut = reply.suivant;
    }
    assert.deepEqual(seen, names);
  });

  test('pages of a folder that changes between them show the change', async () => {
    const names = Array.from({ length: 3000 }, (_, i) => `f-${String(i).padStart(5, '0')}-${'n'.repeat(40)}.txt`);
    await Promise.all(names.map((n) => fs.writeFile(fx.at(n), '')));
    // Long enough after the last change for the listing to be kept between pages.
    await new Promise((resolve) => setTimeout(resolve, 150));
    const first = await call(fx, 'files.list', { path: '.' });
    assert.equal(first.total, names.length);
    assert.ok(first.suivant > 0);
    await fs.writeFile(fx.at('zz-nouveau.txt'), 'x');
    await fs.rm(fx.at(names.at(-1)));
    await fs.writeFile(fx.at(names.at(-2)), 'contenu');
    const seen = [];
    for (let debut = first.suivant; debut !== null;) {
      const reply = await call(fx, 'files.list', { path: '.', debut });
      assert.equal(reply.total, names.length);
      seen.push(...reply.entrees);
      debut = reply.suivant;
    }
    assert.deepEqual(seen.slice(-2).map((e) => [e.nom, e.taille]), [[names.at(-2), 7], ['zz-nouveau.txt', 1]]);
  });

  test('the mission folder does not show when it lies inside the granted folder', async () => {
    const backups = fx.at('sauvegardes/m1');
    await fs.mkdir(backups, { recursive: true });
    await fx.write('sauvegardes/autre.txt', '');
    const req = (action, args) => ({ ...fx.req(action, args), backups });
    const reply = await call({ req }, 'files.list', { path: 'sauvegardes' });
    assert.deepEqual(reply.entrees.map((e) => e.nom), ['autre.txt']);
    for (const [action, args] of [
      ['files.list', { path: 'sauvegardes/m1' }],
      ['files.write', { path: 'sauvegardes/m1/journal.json', contenu: '{}' }],
      ['files.delete', { path: 'sauvegardes' }],
      ['files.move', { from: 'sauvegardes', to: 'ailleurs' }],
      ['files.copy', { from: 'sauvegardes', to: 'ailleurs' }],
      ['files.copy', { from: 'sauvegardes/autre.txt', to: 'sauvegardes/m1/x' }],
    ]) {
      const r = await call({ req }, action, args);
      assert.equal(r.ok, false, `${action} ${JSON.stringify(args)}`);
      assert.match(r.error, /copies de la mission n’est pas accessible/);
    }
  });
});

describe('files.mkdir, files.copy, files.move, files.delete', () => {
  test('mkdir creates each missing folder once, journaled; an existing folder is left as it is', async () => {
    assert.deepEqual(await call(fx, 'files.mkdir', { path: 'x/y/z' }), { ok: true, path: 'x/y/z', cree: true });
    assert.deepEqual(await call(fx, 'files.mkdir', { path: 'x/y' }), { ok: true, path: 'x/y', cree: false });
    await fx.write('f', '');
    assert.match((await call(fx, 'files.mkdir', { path: 'f' })).error, /existe déjà et n’est pas un dossier/);
    assert.deepEqual(await ops(), [['mkdir', 'x'], ['mkdir', 'x/y'], ['mkdir', 'x/y/z']]);
  });

  test('copy duplicates files and folders, links kept as links; a copy over keeps the old destination', async () => {
    await fx.write('src/a.txt', 'A');
    await fx.write('src/sous/b.txt', 'B');
    await fs.symlink('a.txt', fx.at('src/lien'));
    await fx.write('dest/vieux.txt', 'V');
    assert.deepEqual(await call(fx, 'files.copy', { from: 'src', to: 'copie/src2' }),
      { ok: true, from: 'src', to: 'copie/src2', remplace: false });
    assert.deepEqual(await snapshot(fx.at('copie/src2')), await snapshot(fx.at('src')));
    const over = await call(fx, 'files.copy', { from: 'src', to: 'dest' });
    assert.equal(over.remplace, true);
    assert.deepEqual(await snapshot(fx.at('dest')), await snapshot(fx.at('src')));
    const last = (await fx.journal()).entrees.at(-1);
    assert.deepEqual([last.op, last.from, last.to], ['copy', 'src', 'dest']);
    assert.deepEqual(await snapshot(path.join(fx.backups, last.copie)), [['vieux.txt', `fichier:${Buffer.from('V').toString('base64')}`]]);
  });

  test('move renames, over an existing destination too', async () => {
    await fx.write('a.txt', 'A');
    await fx.write('b.txt', 'B');
    assert.deepEqual(await call(fx, 'files.move', { from: 'a.txt', to: 'rangé/b.txt' }),
      { ok: true, from: 'a.txt', to: 'rangé/b.txt', remplace: false });
    assert.equal((await call(fx, 'files.move', { from: 'b.txt', to: 'rangé/b.txt' })).remplace, true);
    assert.equal(await fx.read('rangé/b.txt'), 'B');
    assert.equal(await exists(fx.at('a.txt')), false);
    assert.deepEqual(await ops(), [['mkdir', 'rangé'], ['move', 'a.txt→rangé/b.txt'], ['move', 'b.txt→rangé/b.txt']]);
  });

  test('delete removes files and whole folders, never the granted folder itself', async () => {
    await fx.write('d/e/f.txt', 'F');
    await fx.write('g.txt', 'G');
    assert.deepEqual(await call(fx, 'files.delete', { path: 'd' }), { ok: true, path: 'd' });
    assert.equal((await call(fx, 'files.delete', { path: 'g.txt' })).ok, true);
    assert.deepEqual(await snapshot(fx.root), []);
    for (const p of ['.', './', 'a/..']) {
      const reply = await call(fx, 'files.delete', { path: p });
      assert.equal(reply.ok, false);
    }
    assert.equal((await call(fx, 'files.delete', { path: '.' })).error, 'Le dossier autorisé lui-même ne se supprime pas');
    assert.match((await call(fx, 'files.delete', { path: 'absent' })).error, /Introuvable/);
  });

  test('copies and moves that would lose their own source are refused', async () => {
    await fx.write('d/sous/f.txt', 'F');
    const cases = [
      ['files.copy', { from: 'd', to: 'd/sous/copie' }, 'Un dossier ne se copie pas dans lui-même'],
      ['files.move', { from: 'd', to: 'd/sous/ici' }, 'Un dossier ne se déplace pas dans lui-même'],
      ['files.copy', { from: 'd/sous/f.txt', to: 'd' }, 'La destination contient la source'],
      ['files.move', { from: 'd/sous', to: 'd' }, 'La destination contient la source'],
      ['files.move', { from: 'd', to: 'd/' }, 'La source et la destination sont le même chemin'],
      ['files.copy', { from: '.', to: 'x' }, 'Le dossier autorisé lui-même ne se déplace pas'],
      ['files.move', { from: 'd/sous/f.txt', to: '.' }, 'Le dossier autorisé lui-même ne se déplace pas'],
      ['files.copy', { from: 'd' }, 'Argument « to » requis (texte)'],
      ['files.move', { from: 'absent', to: 'x' }, 'Introuvable : « absent »'],
    ];
    const before = await snapshot(fx.root);
    for (const [action, args, error] of cases) {
      assert.deepEqual(await call(fx, action, args), { ok: false, error }, `${action} ${JSON.stringify(args)}`);
    }
    assert.deepEqual(await snapshot(fx.root), before);
    assert.equal(await exists(path.join(fx.backups, 'journal.json')), false);
  });
});

describe('escapes', () => {
  test('".." and links are refused by every action and nothing outside changes', async (t) => {
    const outside = path.join(fx.base, 'dehors');
    await fs.mkdir(outside);
    await fs.writeFile(path.join(outside, 'secret.txt'), 'secret');
    await fs.symlink(outside, fx.at('lien'));
    await fs.symlink(path.join(outside, 'secret.txt'), fx.at('lien-fichier.txt'));
    await fx.write('ici.txt', 'ici');
    const w = startWorker();
    t.after(() => w.child.kill());
    const cases = [
      ['files.read', { path: '../dehors/secret.txt' }],
      ['files.read', { path: 'lien/secret.txt' }],
      ['files.read', { path: 'lien-fichier.txt' }],
      ['files.list', { path: 'lien' }],
      ['files.write', { path: 'lien/secret.txt', contenu: 'x' }],
      ['files.write', { path: 'lien-fichier.txt', contenu: 'x' }],
      ['files.write', { path: '../dehors/nouveau.txt', contenu: 'x' }],
      ['files.write', { path: `${outside}/abs.txt`, contenu: 'x' }],
      ['files.mkdir', { path: 'lien/sous' }],
      ['files.delete', { path: 'lien' }],
      ['files.delete', { path: 'lien/secret.txt' }],
      ['files.copy', { from: 'lien/secret.txt', to: 'vol.txt' }],
      ['files.copy', { from: 'ici.txt', to: 'lien/ici.txt' }],
      ['files.move', { from: 'ici.txt', to: '../dehors/ici.txt' }],
      ['files.move', { from: 'lien', to: 'autre' }],
    ];
    const before = [await snapshot(fx.root), await snapshot(outside)];
    for (const [action, args] of cases) {
      const reply = await w.request(fx.req(action, args));
      assert.equal(reply.ok, false, `${action} ${JSON.stringify(args)}`);
      assert.match(reply.error, /^(Chemin interdit|Jonction ou lien refusé|Chemin relatif requis \(séparateurs \/\))$/,
        `${action} ${JSON.stringify(args)}`);
    }
    assert.deepEqual([await snapshot(fx.root), await snapshot(outside)], before);
    assert.equal((await w.stop()).code, 0);
  });
});

describe('paths holding a lone surrogate', () => {
  const REFUSAL = 'Chemin invalide : il contient un caractère incomplet (une moitié de paire UTF-16 isolée), qui ne '
    + 'peut nommer aucun fichier';

  test('are refused by every action, nothing created, moved or journaled; U+FFFD itself names its file', async () => {
    await fx.write('nom-\ufffd.txt', 'unique');
    await fs.mkdir(fx.at('dossier'));
    const cases = [
      ['files.write', { path: 'x\ud800', contenu: 'a' }],
      ['files.write', { path: 'sous-\udc00/x.txt', contenu: 'a' }],
      ['files.read', { path: 'nom-\ud800.txt' }],
      ['files.list', { path: 'dossier/\udbff' }],
      ['files.mkdir', { path: 'y\udfff' }],
      ['files.copy', { from: 'nom-\ud800.txt', to: 'nom-\ufffd.txt' }],
      ['files.copy', { from: 'nom-\ufffd.txt', to: 'nom-\udc00.txt' }],
      ['files.move', { from: 'nom-\ud800.txt', to: 'nom-\ufffd.txt' }],
      ['files.move', { from: 'nom-\ufffd.txt', to: 'dossier/z\ud800' }],
      ['files.delete', { path: 'nom-\ud800.txt' }],
      ['document.word', { path: 'w\ud800.docx', content: 'texte' }],
      ['document.inspect', { path: 'nom-\ud800.txt' }],
    ];
    const before = await snapshot(fx.root);
    for (const [action, args] of cases) {
      assert.deepEqual(await call(fx, action, args), { ok: false, error: REFUSAL }, `${action} ${JSON.stringify(args)}`);
    }
    assert.deepEqual(await snapshot(fx.root), before);
    assert.equal(await exists(path.join(fx.backups, 'journal.json')), false);
    // The reply and the journal name the file created.
    assert.deepEqual(await call(fx, 'files.write', { path: 'x\ufffd', contenu: 'a' }),
      { ok: true, path: 'x\ufffd', op: 'creation', taille: 1 });
    assert.deepEqual(await ops(), [['creation', 'x\ufffd']]);
    assert.equal(await fx.read('x\ufffd'), 'a');
  });

  test('a journal entry of an earlier version that holds one still restores the file that version created', async () => {
    await fx.write('ancien-\ufffd.txt', 'écrit');
    const fp = { type: 'fichier', taille: 6, sha256: createHash('sha256').update('écrit').digest('hex') };
    await fs.writeFile(path.join(fx.backups, 'journal.json'), JSON.stringify({ entrees: [{
      op: 'creation', path: 'ancien-\ud800.txt', id: randomUUID(), date: new Date().toISOString(), avant: null, apres: fp,
    }] }));
    const reply = await call(fx, 'journal.annuler');
    assert.equal(reply.ok, true, reply.error);
    assert.deepEqual(reply.result.retires.map((r) => r.path), ['ancien-\ud800.txt']);
    assert.deepEqual(await fs.readdir(fx.root), []);
  });
});
