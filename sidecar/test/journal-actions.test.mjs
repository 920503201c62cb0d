import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs/promises';
import path from 'node:path';
import { afterEach, beforeEach, describe, test } from 'node:test';
import { withChange, writeJournal } from '../lib/journal.mjs';
import { fingerprint } from '../lib/tree.mjs';
import { call, exists, makeFixture, snapshot } from './helpers.mjs';
import { startWorker } from './worker-process.mjs';

let fx;
beforeEach(async () => {
  fx = await makeFixture();
});
afterEach(() => fx.cleanup());

async function mustSucceed(action, args) {
  const reply = await call(fx, action, args);
  assert.equal(reply.ok, true, `${action} ${JSON.stringify(args)}: ${reply.error}`);
  return reply;
}

async function startTree() {
  await fx.write('docs/rapport.txt', 'version 1');
  await fx.write('docs/notes.md', '# notes');
  await fx.write('photos/a.jpg', Buffer.from([0, 1, 2, 255]));
  await fs.symlink('../docs/notes.md', fx.at('photos/lien-notes'));
  await fx.write('vide/.garde', '');
}

describe('journal.annuler', () => {
  test('brings back every kind of change, newest first, and empties the journal', async () => {
    await startTree();
    const start = await snapshot(fx.root);
    await mustSucceed('files.write', { path: 'docs/rapport.txt', contenu: 'version 2' });
    await mustSucceed('files.write', { path: 'neuf/dossier/n.txt', contenu: 'nouveau' });
    await mustSucceed('files.copy', { from: 'docs', to: 'photos' });
    await mustSucceed('files.move', { from: 'docs/notes.md', to: 'vide/notes.md' });
    await mustSucceed('files.delete', { path: 'photos' });
    await mustSucceed('files.mkdir', { path: 'a/b' });
    await mustSucceed('files.move', { from: 'neuf', to: 'a/b/neuf' });
    await mustSucceed('files.write', { path: 'a/b/neuf/dossier/n.txt', contenu: 'modifié' });
    assert.equal((await fx.journal()).entrees.length, 11);

    const reply = await call(fx, 'journal.annuler');
    assert.equal(reply.ok, true);
    assert.equal(reply.result.restaures, 11);
    assert.deepEqual(reply.result.conserves, []);
    // What the mission had written, the folders it created included, is set aside in the mission folder,
    // never deleted, and the reply says where.
    const retires = Object.fromEntries(reply.result.retires.map((c) => [c.path, c.copie]));
    assert.deepEqual(Object.keys(retires).sort(), ['a', 'a/b', 'a/b/neuf/dossier/n.txt', 'docs/rapport.txt', 'neuf',
      'neuf/dossier', 'neuf/dossier/n.txt', 'photos']);
    assert.equal(await fs.readFile(retires['docs/rapport.txt'], 'utf8'), 'version 2');
    assert.equal(await fs.readFile(retires['a/b/neuf/dossier/n.txt'], 'utf8'), 'modifié');
    assert.equal(await fs.readFile(retires['neuf/dossier/n.txt'], 'utf8'), 'nouveau');
    assert.equal(await fs.readFile(path.join(retires.photos, 'rapport.txt'), 'utf8'), 'version 2');
    const batch = path.dirname(retires.photos);
    assert.ok(batch.startsWith(path.join(fx.backups, 'conserves')));
    // One folder receives it all: a created folder that held what was set aside is that same folder.
    for (const [rel, copie] of Object.entries(retires)) assert.equal(copie, path.join(batch, rel));
    assert.deepEqual(await fs.readdir(retires['a/b']), ['neuf']);
    assert.equal(reply.result.message, `11 changements restaurés. Ce que la mission avait créé ou modifié a été mis de côté dans « ${batch} ».`);
    assert.deepEqual(await snapshot(fx.root), start);
    assert.deepEqual(await fx.journal(), { entrees: [] });
    assert.equal(await exists(path.join(fx.backups, 'copies')), false);
    // An empty journal: the mission no longer shows in the program's listing; a second restore does nothing.
    assert.deepEqual((await call(fx, 'journal.annuler')).result.restaures, 0);
  });

  test('whatever changed after the mission is put aside before being replaced or removed', async () => {
    await fx.write('modifie.txt', 'original');
    await fx.write('supprime.txt', 'à garder');
    await mustSucceed('files.write', { path: 'modifie.txt', contenu: 'par l’agent' });
    await mustSucceed('files.write', { path: 'cree.txt', contenu: 'par l’agent' });
    await mustSucceed('files.delete', { path: 'supprime.txt' });
    await mustSucceed('files.mkdir', { path: 'dossier' });
    // The user works on after the mission.
    await fx.write('modifie.txt', 'retouché par l’utilisateur');
    await fx.write('cree.txt', 'complété par l’utilisateur');
    await fx.write('supprime.txt', 'recréé par l’utilisateur');
    await fx.write('dossier/travail.txt', 'travail');

    const reply = await call(fx, 'journal.annuler');
    assert.equal(reply.ok, true);
    assert.equal(await fx.read('modifie.txt'), 'original');
    assert.equal(await fx.read('supprime.txt'), 'à garder');
    assert.equal(await exists(fx.at('cree.txt')), false);
    assert.equal(await exists(fx.at('dossier')), false);
    const kept = Object.fromEntries(reply.result.conserves.map((c) => [c.path, c.copie]));
    assert.deepEqual(Object.keys(kept).sort(), ['cree.txt', 'dossier', 'modifie.txt', 'supprime.txt']);
    assert.equal(await fs.readFile(kept['modifie.txt'], 'utf8'), 'retouché par l’utilisateur');
    assert.equal(await fs.readFile(kept['cree.txt'], 'utf8'), 'complété par l’utilisateur');
    assert.equal(await fs.readFile(kept['supprime.txt'], 'utf8'), 'recréé par l’utilisateur');
    assert.equal(await fs.readFile(path.join(kept.dossier, 'travail.txt'), 'utf8'), 'travail');
    for (const copie of Object.values(kept)) assert.ok(copie.startsWith(path.join(fx.backups, 'conserves')));
    assert.match(reply.result.message, /mis de côté dans « .*conserves/);
    // Keeping afterwards removes the kept copies, not what was put aside.
    assert.equal((await call(fx, 'journal.garder')).ok, true);
    assert.equal(await fs.readFile(kept['modifie.txt'], 'utf8'), 'retouché par l’utilisateur');
  });

  test('a moved item comes back, and what took its old place is put aside', async () => {
    await fx.write('a.txt', 'A');
    await mustSucceed('files.move', { from: 'a.txt', to: 'b.txt' });
    await fx.write('a.txt', 'nouvel A');
    const reply = await call(fx, 'journal.annuler');
    assert.equal(reply.ok, true);
    assert.equal(await fx.read('a.txt'), 'A');
    assert.equal(await exists(fx.at('b.txt')), false);
    assert.equal(await fs.readFile(reply.result.conserves[0].copie, 'utf8'), 'nouvel A');
  });

  test('a move over a destination holding the same bytes is still moved back', async () => {
    await fx.write('x.txt', 'pareil');
    await fx.write('y.txt', 'pareil');
    await mustSucceed('files.move', { from: 'x.txt', to: 'y.txt' });
    const reply = await call(fx, 'journal.annuler');
    assert.equal(reply.ok, true, reply.error);
    assert.equal(await fx.read('x.txt'), 'pareil');
    assert.equal(await fx.read('y.txt'), 'pareil');
  });

  test('a folder holding a pipe is restored with its files; the pipe itself is never touched', async () => {
    await fx.write('d/f.txt', 'F');
    assert.equal(spawnSync('mkfifo', [fx.at('d/tube')]).status, 0);
    assert.match((await call(fx, 'files.delete', { path: 'd/tube' })).error, /n’est ni un fichier ni un dossier/);
    await mustSucceed('files.delete', { path: 'd' });
    const reply = await call(fx, 'journal.annuler');
    assert.equal(reply.ok, true, reply.error);
    // The folder went into the kept copy and came back whole (on one file system, by renames): the pipe
    // with it, never opened.
    assert.deepEqual(await snapshot(fx.root),
      [['d', 'dossier'], ['d/f.txt', `fichier:${Buffer.from('F').toString('base64')}`], ['d/tube', 'autre']]);
  });

  test('a change interrupted half-way is undone from its kept copy', async () => {
    await fx.write('a.txt', 'contenu complet');
    await assert.rejects(withChange(fx.req('files.write'), { op: 'modification', path: 'a.txt' }, async () => {
      await fs.writeFile(fx.at('a.txt'), 'cont');
      throw new Error('interrompu');
    }));
    // A worker ended during a change leaves its entry "en_cours": handled the same way.
    await withChange(fx.req('files.write'), { op: 'creation', path: 'b.txt' }, () => fs.writeFile(fx.at('b.txt'), 'b'));
    const j = await fx.journal();
    j.entrees[1].etat = 'en_cours';
    delete j.entrees[1].apres;
    await writeJournal(fx.backups, j);
    const reply = await call(fx, 'journal.annuler');
    assert.equal(reply.ok, true);
    assert.equal(await fx.read('a.txt'), 'contenu complet');
    assert.equal(await exists(fx.at('b.txt')), false);
    // Without a record of what the change left, what stands there is put aside rather than deleted.
    assert.deepEqual(reply.result.conserves.map((c) => c.path), ['b.txt', 'a.txt']);
    assert.equal(await fs.readFile(reply.result.conserves[1].copie, 'utf8'), 'cont');
  });

  test('entries that fail their checks are reported, left in the journal and never obeyed', async () => {
    const outside = path.join(fx.base, 'dehors');
    await fs.mkdir(outside);
    await fs.writeFile(path.join(outside, 'cible.txt'), 'à protéger');
    await fs.symlink(outside, fx.at('lien'));
    await fx.write('sain.txt', 'original');
    await mustSucceed('files.write', { path: 'sain.txt', contenu: 'changé' });
    const good = (await fx.journal()).entrees[0];
    await fs.mkdir(path.join(fx.base, 'copies-pirates'));
    await fs.writeFile(path.join(fx.base, 'copies-pirates', 'x'), 'pirate');
    // Listed newest first in the reply, ten at most.
    const forged = [
      { op: 'effacer', path: 'x' },
      'pas un objet',
      { op: 'creation' },
      { op: 'creation', path: '.' },
      { op: 'move', from: '../dehors/cible.txt', to: 'pris.txt' },
      { op: 'delete', path: 'vol2.txt', copie: path.join(fx.base, 'copies-pirates', 'x') },
      { op: 'delete', path: 'vol3.txt', copie: 'copies/inexistante' },
      { op: 'modification', path: 'sans-copie.txt' },
      { op: 'creation', path: path.join(outside, 'cible.txt') },
      { op: 'delete', path: 'vol.txt', copie: '../../copies-pirates/x' },
      { op: 'creation', path: 'lien/cible.txt' },
      { op: 'creation', path: '../dehors/cible.txt' },
    ];
    await writeJournal(fx.backups, { entrees: [good, ...forged] });
    const reply = await call(fx, 'journal.annuler');
    assert.equal(reply.ok, false);
    assert.match(reply.error, /^Restauration incomplète : 12 changements n’ont pas pu être restaurés et restent dans le journal : /);
    assert.match(reply.error, /création de « \.\.\/dehors\/cible\.txt » \(Chemin interdit\)/);
    assert.match(reply.error, /création de « lien\/cible\.txt » \(Jonction ou lien refusé\)/);
    assert.match(reply.error, /suppression de « vol\.txt » \(copie conservée hors du dossier des copies\)/);
    assert.match(reply.error, /création de « \/.*\/dehors\/cible\.txt » \(Chemin relatif requis/);
    assert.match(reply.error, /modification de « sans-copie\.txt » \(aucune copie conservée/);
    assert.match(reply.error, /suppression de « vol3\.txt » \(copie conservée introuvable\)/);
    assert.match(reply.error, /déplacement de « \.\.\/dehors\/cible\.txt » vers « pris\.txt » \(Chemin interdit\)/);
    assert.match(reply.error, /et 2 autres\. Ce que la mission avait créé ou modifié a été mis de côté dans « [^»]*conserves[^»]* »\.$/);
    assert.deepEqual(reply.result.retires.map((c) => c.path), ['sain.txt']);
    assert.equal(await fs.readFile(reply.result.retires[0].copie, 'utf8'), 'changé');
    // The sound entry was restored; the forged ones stay, in their order; nothing outside was touched.
    assert.equal(await fx.read('sain.txt'), 'original');
    assert.deepEqual((await fx.journal()).entrees, forged);
    assert.equal(await fs.readFile(path.join(outside, 'cible.txt'), 'utf8'), 'à protéger');
    assert.deepEqual(await fs.readdir(fx.root), ['lien', 'sain.txt']);
  });

  test('when a newer change on a path cannot be restored, older ones on that path wait too', async () => {
    await fx.write('a/f.txt', 'v1');
    await mustSucceed('files.write', { path: 'a/f.txt', contenu: 'v2' });
    await mustSucceed('files.write', { path: 'a/f.txt', contenu: 'v3' });
    await mustSucceed('files.write', { path: 'b.txt', contenu: 'b' });
    const j = await fx.journal();
    await fs.rm(path.join(fx.backups, j.entrees[1].copie));
    const reply = await call(fx, 'journal.annuler');
    assert.equal(reply.ok, false);
    assert.match(reply.error, /modification de « a\/f\.txt » \(copie conservée introuvable\)/);
    assert.match(reply.error, /modification de « a\/f\.txt » \(un changement plus récent sur le même chemin/);
    assert.equal(await fx.read('a/f.txt'), 'v3');
    assert.equal(await exists(fx.at('b.txt')), false);
    assert.deepEqual((await fx.journal()).entrees.map((e) => e.id), [j.entrees[0].id, j.entrees[1].id]);
    // The remaining entry's kept copy is still there.
    assert.equal(await fs.readFile(path.join(fx.backups, j.entrees[0].copie), 'utf8'), 'v1');
  });

  test('a journal that names the user\'s own files as the mission\'s work never makes a restore delete them', async () => {
    // Any process of the user can write the journal: an entry that claims a file or folder of the user as
    // what the mission created, copied or wrote, with its exact fingerprint.
    await fx.write('lettre.txt', 'écrite par l’utilisateur');
    await fx.write('dossier/plan.txt', 'plan');
    await fx.write('compte.txt', 'chiffres de l’utilisateur');
    await fs.mkdir(path.join(fx.backups, 'copies'));
    await fs.writeFile(path.join(fx.backups, 'copies', 'k1'), 'version forgée');
    const date = new Date().toISOString();
    const cases = [
      ['lettre.txt', { op: 'creation', path: 'lettre.txt', id: 'e1', date, avant: null }],
      ['dossier', { op: 'copy', from: 'lettre.txt', to: 'dossier', id: 'e2', date, avant: null }],
      ['compte.txt', { op: 'modification', path: 'compte.txt', id: 'k1', date, copie: 'copies/k1', avant: await fingerprint(path.join(fx.backups, 'copies', 'k1')) }],
    ];
    const before = {};
    for (const [rel, entry] of cases) {
      entry.apres = await fingerprint(fx.at(rel));
      before[rel] = await snapshot(path.dirname(fx.at(rel))).then((all) => all.filter(([r]) => r === rel || r.startsWith(`${rel}/`)));
    }
    await writeJournal(fx.backups, { entrees: cases.map(([, e]) => e) });
    const reply = await call(fx, 'journal.annuler');
    assert.equal(reply.ok, true, reply.error);
    // Nothing of the user's is gone: every content is still somewhere, in the granted folder or beside it.
    const everything = (await snapshot(fx.base)).map(([, d]) => d);
    for (const text of ['écrite par l’utilisateur', 'plan', 'chiffres de l’utilisateur']) {
      assert.ok(everything.includes(`fichier:${Buffer.from(text).toString('base64')}`), `« ${text} » was lost`);
    }
    const aside = Object.fromEntries(reply.result.retires.map((c) => [c.path, c.copie]));
    assert.deepEqual(Object.keys(aside).sort(), ['compte.txt', 'dossier', 'lettre.txt']);
    for (const [rel] of cases) {
      // Set aside in the mission folder, whole, and the reply says where.
      assert.ok(aside[rel].startsWith(path.join(fx.backups, 'conserves')), aside[rel]);
      const kept = (await snapshot(path.dirname(aside[rel]))).filter(([r]) => r === rel.split('/').pop() || r.startsWith(`${rel.split('/').pop()}/`));
      assert.deepEqual(kept, before[rel], rel);
    }
    assert.equal(await fx.read('compte.txt'), 'version forgée');
    assert.match(reply.result.message, /Ce que la mission avait créé ou modifié a été mis de côté dans « .*conserves/);
  });

  test('an entry of a change that never happened is dropped, and the path is left alone', async () => {
    await fx.write('a.txt', 'A');
    await fx.write('b.txt', 'B');
    const date = new Date().toISOString();
    await writeJournal(fx.backups, {
      entrees: [
        // The worker ended after recording the deletion, before setting a.txt aside into its kept copy.
        { op: 'delete', path: 'a.txt', id: 'k1', date, copie: 'copies/k1', etat: 'en_cours' },
        // A restore ended after it had put b.txt's kept copy back, before the journal said so.
        { op: 'modification', path: 'b.txt', id: 'k2', date, copie: 'copies/k2', avant: await fingerprint(fx.at('b.txt')), apres: null },
      ],
    });
    const reply = await call(fx, 'journal.annuler');
    assert.equal(reply.ok, true, reply.error);
    assert.equal(reply.result.restaures, 2);
    assert.deepEqual([reply.result.conserves, reply.result.retires], [[], []]);
    assert.deepEqual(await snapshot(fx.root), [['a.txt', `fichier:${Buffer.from('A').toString('base64')}`],
      ['b.txt', `fichier:${Buffer.from('B').toString('base64')}`]]);
    assert.deepEqual(await fx.journal(), { entrees: [] });
  });

  test('an unreadable journal changes nothing', async () => {
    await fx.write('a.txt', 'A');
    await fs.writeFile(path.join(fx.backups, 'journal.json'), '{"entrees":[{"op":"delete"');
    const reply = await call(fx, 'journal.annuler');
    assert.deepEqual(reply, { ok: false, error: 'Le journal des changements est illisible (JSON invalide)' });
    assert.equal(await fx.read('a.txt'), 'A');
  });

  test('a mission without journal or folder has nothing to restore', async () => {
    assert.deepEqual((await call(fx, 'journal.annuler')).result.restaures, 0);
    await fs.rm(fx.backups, { recursive: true });
    assert.equal((await call(fx, 'journal.annuler')).ok, true);
    assert.equal((await call(fx, 'journal.garder')).ok, true);
    assert.equal(await exists(fx.backups), false);
  });
});

describe('journal.garder', () => {
  test('keeps the changes: empty journal, kept copies removed, files as the mission left them', async () => {
    await startTree();
    await mustSucceed('files.write', { path: 'docs/rapport.txt', contenu: 'version 2' });
    await mustSucceed('files.delete', { path: 'photos' });
    const after = await snapshot(fx.root);
    assert.deepEqual(await call(fx, 'journal.garder'), { ok: true });
    assert.deepEqual(await snapshot(fx.root), after);
    assert.deepEqual(await fx.journal(), { entrees: [] });
    assert.equal(await exists(path.join(fx.backups, 'copies')), false);
  });

  test('an unreadable journal is set aside with every kept copy, never deleted, and the mission ends empty', async () => {
    await fs.mkdir(path.join(fx.backups, 'copies'));
    await fs.writeFile(path.join(fx.backups, 'copies', '0b7c2e34-8a7b-4c1d-9e2f-0a1b2c3d4e5f'), 'le seul exemplaire');
    await fs.writeFile(path.join(fx.backups, 'journal.json'), 'n’importe quoi');
    await fs.writeFile(path.join(fx.backups, 'journal.json.123.abc.tmp'), '{"entrees"');
    await fs.writeFile(path.join(fx.backups, 'meta.json'), '{}');
    const reply = await call(fx, 'journal.garder');
    assert.equal(reply.ok, true, reply.error);
    const aside = reply.result.misDeCote;
    assert.equal(path.dirname(aside), path.join(fx.backups, 'conserves'));
    assert.equal(reply.result.message, 'Le journal des changements est illisible (JSON invalide). Il a été mis de côté, '
      + `avec les copies conservées de la mission, dans « ${aside} » : rien n’a été effacé.`);
    assert.deepEqual(await snapshot(aside), [
      ['copies', 'dossier'],
      ['copies/0b7c2e34-8a7b-4c1d-9e2f-0a1b2c3d4e5f', `fichier:${Buffer.from('le seul exemplaire').toString('base64')}`],
      ['journal.json', `fichier:${Buffer.from('n’importe quoi').toString('base64')}`],
    ]);
    assert.deepEqual(await fx.journal(), { entrees: [] });
    assert.deepEqual((await fs.readdir(fx.backups)).sort(), ['conserves', 'journal.json', 'meta.json']);
    // The mission goes on from an empty journal.
    assert.equal((await call(fx, 'files.write', { path: 'a.txt', contenu: 'A' })).ok, true);
  });
});

describe('a journal that holds more than the worker can read', () => {
  const KEPT = '0b7c2e34-8a7b-4c1d-9e2f-0a1b2c3d4e5f';
  const repeated = (item, count) => Array(count).fill(item).join(',');
  // An entry as the worker writes it.
  const entry = (i) => JSON.stringify({
    op: 'creation', path: `dossier/fichier-${i}.txt`, id: `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`,
    date: '2026-12-18T02:00:00.000Z', avant: null, apres: { type: 'fichier', taille: 1, sha256: 'ab'.repeat(32) },
  });
  const journalOf = (entries) => `{"entrees":[${entries}]}`;

  test('is refused with a French error by every request, the worker lives on, and garder sets it aside', async (t) => {
    const w = startWorker();
    t.after(() => w.child.kill('SIGKILL'));
    const ended = w.exited.then(({ code, signal }) => assert.fail(`the worker ended (${signal ?? code})`));
    const request = async (action, args = {}) => Promise.race([w.request(fx.req(action, args)), ended]);
    const tooLarge = 'Le journal des changements est trop volumineux pour être lu (plus de 100 000 entrées)';
    const unexpected = 'Le journal des changements est illisible (structure inattendue)';
    const cases = [
      ['2 000 000 empty entries', journalOf(repeated('{}', 2000000)), tooLarge],
      ['100 001 entries', journalOf(repeated('{"op":"mkdir","path":"d"}', 100001)), tooLarge],
      ['8 million numbers', journalOf(repeated('0', 8000000)), tooLarge],
      ['entries nested deep', journalOf(repeated('{"op":"mkdir","path":[[[[["d"]]]]]}', 50000)), unexpected],
      ['member names of every kind', journalOf(Array.from({ length: 150000 }, (_, i) => `{"k${i}":0}`).join(',')), unexpected],
    ];
    for (const [what, text, error] of cases) {
      await fs.writeFile(path.join(fx.backups, 'journal.json'), text);
      await fs.mkdir(path.join(fx.backups, 'copies'), { recursive: true });
      await fs.writeFile(path.join(fx.backups, 'copies', KEPT), what);
      await fx.write('a.txt', 'avant');
      for (const [action, args] of [['files.write', { path: 'a.txt', contenu: 'après' }], ['files.delete', { path: 'a.txt' }], ['journal.annuler', {}]]) {
        const reply = await request(action, args);
        assert.equal(reply.ok, false, `${what}: ${action}`);
        assert.equal(reply.error, error, `${what}: ${action}`);
      }
      assert.equal(await fx.read('a.txt'), 'avant', what);
      const kept = await request('journal.garder');
      assert.equal(kept.ok, true, `${what}: ${kept.error}`);
      assert.equal(await fs.readFile(path.join(kept.result.misDeCote, 'journal.json'), 'utf8'), text, what);
      assert.equal(await fs.readFile(path.join(kept.result.misDeCote, 'copies', KEPT), 'utf8'), what);
      assert.deepEqual(await fx.journal(), { entrees: [] }, what);
      const written = await request('files.write', { path: 'a.txt', contenu: 'après' });
      assert.equal(written.ok, true, `${what}: ${written.error}`);
      await fs.rm(path.join(fx.backups, 'journal.json'));
    }
  });

  test('one of the worker\'s own, several megabytes long, is read as before; one that would pass 16 MiB refuses the change', async () => {
    const entries = Array.from({ length: 8000 }, (_, i) => entry(i));
    await fs.writeFile(path.join(fx.backups, 'journal.json'), journalOf(entries.join(',')));
    await fx.write('a.txt', 'avant');
    assert.equal((await call(fx, 'files.write', { path: 'a.txt', contenu: 'après' })).ok, true);
    assert.equal((await fx.journal()).entrees.length, 8001);
    // Just under 16 MiB: the next entry would make a journal no worker reads.
    const most = [];
    for (let i = 0, size = 0; size < 16 * 1024 * 1024 - 400; i += 1) {
      most.push(entry(i));
      size += most[i].length + 1;
    }
    const full = journalOf(most.join(','));
    await fs.writeFile(path.join(fx.backups, 'journal.json'), full);
    for (const [action, args] of [['files.write', { path: 'a.txt', contenu: 'encore' }], ['files.delete', { path: 'a.txt' }],
      ['files.mkdir', { path: 'nouveau' }]]) {
      assert.deepEqual(await call(fx, action, args), {
        ok: false,
        error: 'Le journal des changements de la mission est plein : gardez ou annulez ses changements avant d’en faire d’autres',
      }, action);
    }
    assert.equal(await fx.read('a.txt'), 'après');
    assert.equal(await fs.readFile(path.join(fx.backups, 'journal.json'), 'utf8'), full);
    assert.deepEqual((await fs.readdir(fx.root)).sort(), ['a.txt']);
  });
});

describe('a mission folder on another file system than the granted folder', () => {
  test('deletions, replacements and restores copy what they cannot move, and lose nothing', async (t) => {
    const shm = await fs.stat('/dev/shm').catch(() => null);
    if (!shm || shm.dev === (await fs.stat(fx.base)).dev) {
      t.skip('no second file system at hand');
      return;
    }
    const other = await fs.mkdtemp('/dev/shm/talvo-mission-');
    t.after(() => fs.rm(other, { recursive: true, force: true }));
    const backups = path.join(other, 'mission');
    const req = (action, args) => ({ ...fx.req(action, args), backups });
    const run = async (action, args = {}) => {
      const reply = await call({ req }, action, args);
      assert.equal(reply.ok, true, `${action} ${JSON.stringify(args)}: ${reply.error}`);
      return reply;
    };
    await startTree();
    await fx.write('gros.bin', Buffer.alloc(3 * 1024 * 1024 + 7, 'g'));
    const start = await snapshot(fx.root);
    await run('files.write', { path: 'docs/rapport.txt', contenu: 'version 2' });
    await run('files.delete', { path: 'photos' });
    await run('files.move', { from: 'docs/notes.md', to: 'gros.bin' });
    await run('files.copy', { from: 'docs', to: 'vide' });
    await run('files.delete', { path: 'docs' });
    assert.deepEqual(await fs.readdir(path.join(backups, 'copies')).then((n) => n.filter((x) => !/^[0-9a-f-]{36}$/.test(x))), []);
    const reply = await run('journal.annuler');
    assert.equal(reply.result.restaures, 5);
    assert.deepEqual(await snapshot(fx.root), start);
    assert.deepEqual(reply.result.conserves, []);
    assert.equal(await exists(path.join(backups, 'copies')), false);
  });
});
