// A process beside the worker swaps a folder of the granted folder with a link to the outside, over and
// over, while the real worker serves requests on paths through that folder: nothing outside the granted
// folder is ever read, written, moved or deleted.
import assert from 'node:assert/strict';
import { createHash, randomUUID } from 'node:crypto';
import fs from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { startSwapper } from './fixtures/swapper.mjs';
import { makeFixture, snapshot } from './helpers.mjs';
import { startWorker } from './worker-process.mjs';

const ROUNDS = 120;
const OUTSIDE = 'DEHORS';

function fingerprintOf(text) {
  const bytes = Buffer.from(text);
  return { type: 'fichier', taille: bytes.length, sha256: createHash('sha256').update(bytes).digest('hex') };
}

// Every file content under dir (links not followed).
async function contents(dir) {
  const out = [];
  for (const [, desc] of await snapshot(dir)) {
    if (desc.startsWith('fichier:')) out.push(Buffer.from(desc.slice(8), 'base64').toString('utf8'));
  }
  return out;
}

let fx;
let outside;
let swapper;
let worker;

before(async () => {
  // On a memory file system when there is one: flushing to disk would only slow the requests down.
  fx = await makeFixture({ under: (await fs.stat('/dev/shm').catch(() => null)) ? '/dev/shm' : undefined });
  outside = path.join(fx.base, 'dehors');
  await fs.mkdir(outside);
  await fs.mkdir(fx.at('arbre/d'), { recursive: true });
  for (const [name, text] of [['secret.txt', 'secret'], ['doc.txt', 'document'], ['modif.txt', 'modif'],
    ['cree.txt', 'cree']]) {
    await fs.writeFile(path.join(outside, name), `${OUTSIDE}-${text}`);
    await fs.writeFile(fx.at(`arbre/d/${name}`), `dedans-${text}`);
  }
  await fs.writeFile(path.join(outside, 'seulement-dehors.txt'), OUTSIDE);
  for (let i = 0; i < ROUNDS; i += 1) {
    await fs.writeFile(path.join(outside, `jetable-${i}.txt`), `${OUTSIDE}-${i}`);
    await fs.writeFile(fx.at(`arbre/d/jetable-${i}.txt`), `dedans-${i}`);
    await fs.writeFile(fx.at(`ici-${i}.txt`), `ici-${i}`);
  }
  await fs.writeFile(fx.at('ici.txt'), 'ici');
  await fs.symlink('../../dehors', fx.at('arbre/l'));
  worker = startWorker();
});

after(async () => {
  if (swapper && swapper.exitCode === null && swapper.signalCode === null) {
    const gone = new Promise((resolve) => swapper.on('exit', resolve));
    swapper.kill('SIGKILL');
    await gone;
  }
  worker?.child.kill('SIGKILL');
  await fx?.cleanup();
});

test('a folder swapped for a link to the outside while requests go through it: nothing outside is touched', { timeout: 120000 }, async () => {
  const before = await snapshot(outside);
  swapper = await startSwapper(fx.at('arbre'), 'd', 'l');
  const request = (action, args, backups = fx.backups) => worker.request({ ...fx.req(action, args), backups });
  const succeeded = {};
  const count = (kind, reply) => {
    succeeded[kind] = (succeeded[kind] ?? 0) + (reply.ok ? 1 : 0);
    return reply;
  };

  for (let i = 0; i < ROUNDS; i += 1) {
    const read = count('read', await request('files.read', { path: 'arbre/d/secret.txt' }));
    assert.ok(!(read.ok && read.contenu.includes(OUTSIDE)), `files.read returned outside content: ${read.contenu}`);
    const list = count('list', await request('files.list', { path: 'arbre/d' }));
    assert.ok(!(list.ok && list.entrees.some((e) => e.nom === 'seulement-dehors.txt')), 'files.list listed the outside');
    const inspect = count('inspect', await request('document.inspect', { path: 'arbre/d/doc.txt' }));
    assert.ok(!(inspect.ok && JSON.stringify(inspect).includes(OUTSIDE)), 'document.inspect read the outside');
    count('write', await request('files.write', { path: `arbre/d/nouveau-${i}.txt`, contenu: 'nouveau' }));
    count('delete', await request('files.delete', { path: `arbre/d/jetable-${i}.txt` }));
    // A whole tree walked while a folder inside it is swapped (every fifth round: the tree grows).
    if (i % 5 === 0) count('copy', await request('files.copy', { from: 'arbre', to: `copies/c-${i}` }));
    count('copy-into', await request('files.copy', { from: 'ici.txt', to: `arbre/d/copie-${i}.txt` }));
    count('move', await request('files.move', { from: `ici-${i}.txt`, to: `arbre/d/ici-${i}.txt` }));
    if (i % 10 === 0) await request('journal.garder', {});

    // A restore of a journal whose entries name paths through the swapped folder, in a mission folder
    // of its own: a creation whose "apres" is the outside file, a modification and a deletion.
    const backups = path.join(fx.base, 'sauvegardes', `m-${i}`);
    await fs.mkdir(path.join(backups, 'copies'), { recursive: true });
    const [k1, k2] = [randomUUID(), randomUUID()];
    await fs.writeFile(path.join(backups, 'copies', k1), 'copie');
    await fs.writeFile(path.join(backups, 'copies', k2), 'copie');
    const date = new Date().toISOString();
    await fs.writeFile(path.join(backups, 'journal.json'), JSON.stringify({
      entrees: [
        { op: 'creation', path: 'arbre/d/cree.txt', id: randomUUID(), date, avant: null, apres: fingerprintOf(`${OUTSIDE}-cree`) },
        { op: 'modification', path: 'arbre/d/modif.txt', id: k1, date, copie: `copies/${k1}`, avant: fingerprintOf('copie'), apres: fingerprintOf(`${OUTSIDE}-modif`) },
        { op: 'delete', path: 'arbre/d/supprime.txt', id: k2, date, copie: `copies/${k2}`, avant: fingerprintOf('copie'), apres: null },
      ],
    }));
    count('annuler', await request('journal.annuler', {}, backups));
  }
  const stopped = new Promise((resolve) => swapper.on('exit', resolve));
  swapper.kill('SIGKILL');
  await stopped;

  assert.deepEqual(await snapshot(outside), before, 'the outside folder changed');
  const inside = await contents(fx.root);
  assert.ok(!inside.some((text) => text.includes(OUTSIDE)), 'outside content was copied into the granted folder');
  // The race did not keep every request away from the folder: each kind went through it many times.
  for (const kind of ['read', 'list', 'inspect', 'write', 'delete', 'copy', 'copy-into', 'move', 'annuler']) {
    assert.ok((succeeded[kind] ?? 0) > ROUNDS / 50, `${kind}: only ${succeeded[kind] ?? 0} requests succeeded`);
  }
  assert.equal((await worker.stop()).code, 0);
});
