// Writes replace a file in one step: a worker killed at any moment leaves the old bytes or the new ones, a
// replaced file keeps its permission bits, a second name of an outside file is replaced rather than written
// through, and a kept copy is never found half-written under its final name.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import fsSync from 'node:fs';
import fs from 'node:fs/promises';
import path from 'node:path';
import { afterEach, beforeEach, describe, test } from 'node:test';
import { setBeforeInstallForTests } from '../lib/journal.mjs';
import { call, makeFixture, snapshot } from './helpers.mjs';
import { startWorker } from './worker-process.mjs';

const KILL_DELAYS_MS = [0, 1, 3, 6, 10, 20, 40];

let fx;
beforeEach(async () => {
  fx = await makeFixture();
});
afterEach(() => fx.cleanup());

function sha(bytes) {
  return createHash('sha256').update(bytes).digest('hex');
}

// Starts a worker and waits until it answers, so that a delay afterwards counts from its serving.
async function readyWorker() {
  const w = startWorker();
  assert.equal((await w.request(fx.req('files.list', {}))).ok, true);
  return w;
}

async function killAfter(w, ms) {
  if (ms > 0) await new Promise((resolve) => setTimeout(resolve, ms));
  w.child.kill('SIGKILL');
  await w.exited;
}

// Waits until check() is true (looked at in a tight loop), or limitMs.
async function waitFor(check, limitMs = 5000) {
  const end = Date.now() + limitMs;
  while (Date.now() < end && !(await check())) { /* look again */ }
}

describe('a worker killed during a write', () => {
  test('leaves the old bytes or the new ones, never a part of either', async () => {
    const older = Buffer.alloc(4 * 1024 * 1024, 'a');
    const newer = Buffer.alloc(5 * 1024 * 1024, 'b');
    const request = fx.req('files.write', { path: 'gros.bin', contenu: newer.toString('base64'), encodage: 'base64' });
    const line = `${JSON.stringify(request)}\n`;
    const outcomes = new Set();
    const kills = [...KILL_DELAYS_MS.map((ms) => (w) => killAfter(w, ms)),
      // As soon as anything at the path changes.
      async (w) => {
        await waitFor(async () => {
          const st = await fs.stat(fx.at('gros.bin')).catch(() => null);
          return st === null || st.size !== older.length;
        });
        await killAfter(w, 0);
      }];
    for (const kill of kills) {
      await fs.writeFile(fx.at('gros.bin'), older);
      const w = await readyWorker();
      w.child.stdin.write(line);
      await kill(w);
      const now = await fs.readFile(fx.at('gros.bin'));
      const which = now.equals(older) ? 'ancien' : now.equals(newer) ? 'nouveau' : null;
      assert.ok(which !== null, `a file of ${now.length} bytes is neither the old nor the new one`);
      outcomes.add(which);
    }
    assert.ok(outcomes.size > 0);
  });

  test('leaves no kept copy that looks whole but is not; what an interrupted copy left goes at the next change', async () => {
    const big = Buffer.alloc(40 * 1024 * 1024);
    for (let i = 0; i < big.length; i += 4096) big.writeUInt32LE(i, i);
    const bigSha = sha(big);
    await fs.writeFile(fx.at('grand.bin'), big);
    // A second name: the kept copy must then be a copy of the bytes.
    await fs.link(fx.at('grand.bin'), fx.at('grand-bis.bin'));
    const copies = path.join(fx.backups, 'copies');
    const names = async () => fs.readdir(copies).catch(() => []);
    for (const delay of [0, 5, 20]) {
      const w = await readyWorker();
      w.child.stdin.write(`${JSON.stringify(fx.req('files.write', { path: 'grand.bin', contenu: 'petit' }))}\n`);
      // Killed while the copy is being written.
      await waitFor(async () => (await names()).length > 0);
      await killAfter(w, delay);
      for (const name of await names()) {
        if (!/^[0-9a-f-]{36}$/.test(name)) continue; // not a kept copy's name
        const kept = await fs.readFile(path.join(copies, name));
        assert.equal(kept.length, big.length, `kept copy ${name} holds ${kept.length} bytes`);
        assert.equal(sha(kept), bigSha);
      }
      // The next change of the mission removes what the interrupted one left.
      const next = await readyWorker();
      assert.equal((await next.request(fx.req('files.write', { path: `autre-${delay}.txt`, contenu: 'x' }))).ok, true);
      assert.deepEqual((await names()).filter((n) => !/^[0-9a-f-]{36}$/.test(n)), []);
      await next.stop();
      await fs.writeFile(fx.at('grand.bin'), big);
    }
  });
});

describe('the temporary file of a worker killed before its rename', () => {
  const temporaries = async () => (await fs.readdir(fx.root)).filter((n) => /^\.talvo-.*\.tmp$/.test(n));

  // Kills a worker once the temporary file beside gros.bin is there, until one is left behind.
  async function killedWithTemporary() {
    const newer = Buffer.alloc(5 * 1024 * 1024, 'b');
    const line = `${JSON.stringify(fx.req('files.write', { path: 'gros.bin', contenu: newer.toString('base64'), encodage: 'base64' }))}\n`;
    for (let attempt = 0; attempt < 5 && (await temporaries()).length === 0; attempt += 1) {
      await fs.writeFile(fx.at('gros.bin'), Buffer.alloc(4 * 1024 * 1024, 'a'));
      const w = await readyWorker();
      w.child.stdin.write(line);
      await waitFor(async () => (await temporaries()).length > 0);
      await killAfter(w, 0);
    }
  }

  test('is removed by the next change, by a restore and at the mission\'s end', async () => {
    const ends = [
      ['the next change', (w) => w.request(fx.req('files.write', { path: 'autre.txt', contenu: 'x' }))],
      ['journal.annuler', (w) => w.request(fx.req('journal.annuler'))],
      ['journal.garder', (w) => w.request(fx.req('journal.garder'))],
    ];
    for (const [what, end] of ends) {
      await killedWithTemporary();
      assert.notDeepEqual(await temporaries(), [], `${what}: every worker was killed after its rename`);
      const next = await readyWorker();
      const reply = await end(next);
      assert.equal(reply.ok, true, `${what}: ${reply.error}`);
      await next.stop();
      assert.deepEqual(await temporaries(), [], `${what} left the killed worker's temporary file`);
      const marks = await fs.readdir(path.join(fx.backups, 'temporaires')).catch(() => []);
      assert.deepEqual(marks, [], `${what} left marks`);
    }
  });
});

describe('the marks of temporary files', () => {
  test('are outside input: a mark never removes anything outside the granted folder or through a link', async () => {
    const outside = path.join(fx.base, 'dehors');
    await fs.mkdir(outside);
    await fs.symlink(outside, fx.at('lien'));
    await fs.mkdir(path.join(fx.backups, 'temporaires'));
    const marks = ['../dehors', 'lien', outside, '', '.'];
    const ids = marks.map((_, i) => `0b7c2e34-8a7b-4c1d-9e2f-${String(i).padStart(12, '0')}`);
    for (const [i, folder] of marks.entries()) {
      await fs.writeFile(path.join(outside, `.talvo-${ids[i]}.tmp`), 'dehors');
      await fs.writeFile(path.join(fx.backups, 'temporaires', `999999999.${ids[i]}`), folder);
    }
    // The worker's own temporary file in the granted folder itself goes.
    await fs.writeFile(fx.at(`.talvo-${ids[3]}.tmp`), 'reste');
    assert.equal((await call(fx, 'files.write', { path: 'a.txt', contenu: 'x' })).ok, true);
    for (const id of ids) assert.equal(await fs.readFile(path.join(outside, `.talvo-${id}.tmp`), 'utf8'), 'dehors');
    assert.deepEqual((await fs.readdir(fx.root)).sort(), ['a.txt', 'lien']);
  });
});

describe('a replaced file', () => {
  test('keeps its permission bits, whatever action writes it', async () => {
    const run = async (action, args) => {
      const reply = await call(fx, action, args);
      assert.equal(reply.ok, true, `${action}: ${reply.error}`);
    };
    await run('document.excel', { path: 'source.xlsx', sheets: [{ rows: [[1, 2]] }] });
    const cases = [
      ['files.write', 'a.txt', { path: 'a.txt', contenu: 'nouveau' }],
      ['document.word', 'rapport.docx', { path: 'rapport.docx', content: 'Nouveau texte' }],
      ['document.excel', 'classeur.xlsx', { path: 'classeur.xlsx', sheets: [{ rows: [[3, 4]] }] }],
      ['document.powerpoint', 'diapos.pptx', { path: 'diapos.pptx', slides: [{ title: 'Titre' }] }],
      ['document.excel_patch', 'copie.xlsx', { path: 'source.xlsx', output: 'copie.xlsx', cells: { A1: 5 } }],
    ];
    for (const [action, rel, args] of cases) {
      await fs.writeFile(fx.at(rel), 'ancien contenu');
      await fs.chmod(fx.at(rel), 0o600);
      await run(action, args);
      const st = await fs.stat(fx.at(rel));
      assert.equal(st.mode & 0o777, 0o600, `${action}: mode ${(st.mode & 0o777).toString(8)}`);
      assert.notEqual(await fs.readFile(fx.at(rel), 'utf8'), 'ancien contenu', action);
    }
  });

  test('keeps its setuid, setgid and sticky bits as it keeps its permission bits', async () => {
    for (const mode of [0o4755, 0o2755, 0o1644, 0o6750]) {
      for (const [action, rel, args] of [
        ['files.write', 'a.sh', { path: 'a.sh', contenu: 'nouveau' }],
        ['document.word', 'b.docx', { path: 'b.docx', content: 'Nouveau texte' }],
      ]) {
        await fs.writeFile(fx.at(rel), 'ancien contenu');
        await fs.chmod(fx.at(rel), mode);
        const reply = await call(fx, action, args);
        assert.equal(reply.ok, true, `${action}: ${reply.error}`);
        const now = (await fs.stat(fx.at(rel))).mode & 0o7777;
        assert.equal(now.toString(8), mode.toString(8), action);
      }
    }
  });

  test('saved by another program between its kept copy and the new bytes: that save stays, nothing is replaced', async (t) => {
    t.after(() => setBeforeInstallForTests(null));
    const saved = 'la sauvegarde de l’éditeur';
    const saves = [
      // An editor that writes its save beside the file and renames it over the file.
      ['by a rename', () => {
        fsSync.writeFileSync(fx.at('.sauvegarde'), saved);
        fsSync.renameSync(fx.at('.sauvegarde'), fx.at('notes.txt'));
      }],
      // One that writes the file where it is.
      ['in place', () => fsSync.writeFileSync(fx.at('notes.txt'), saved)],
    ];
    for (const [how, save] of saves) {
      await fs.writeFile(fx.at('notes.txt'), 'version 1');
      setBeforeInstallForTests(save);
      const reply = await call(fx, 'files.write', { path: 'notes.txt', contenu: 'version agent' });
      setBeforeInstallForTests(null);
      assert.equal(reply.ok, false, how);
      assert.match(reply.error, /^« notes\.txt » a été changé par un autre programme pendant l’écriture/, how);
      assert.equal(await fx.read('notes.txt'), saved, how);
      assert.deepEqual((await fx.journal()).entrees.filter((e) => e.path === 'notes.txt'), [], how);
      assert.deepEqual(await fs.readdir(path.join(fx.backups, 'copies')), [], how);
      assert.deepEqual((await fs.readdir(fx.root)).sort(), ['notes.txt'], how);
    }
  });

  test('that is a second name of a file outside: the name inside changes, the outside file does not', async () => {
    const outside = path.join(fx.base, 'dehors');
    await fs.mkdir(outside);
    const cases = [
      ['files.write', 'lien.txt', { path: 'lien.txt', contenu: 'nouveau' }],
      ['document.excel', 'lien.xlsx', { path: 'lien.xlsx', sheets: [{ rows: [[1]] }] }],
    ];
    for (const [action, rel, args] of cases) {
      await fs.writeFile(path.join(outside, rel), 'original');
      await fs.link(path.join(outside, rel), fx.at(rel));
      const reply = await call(fx, action, args);
      assert.equal(reply.ok, true, `${action}: ${reply.error}`);
      assert.equal(await fs.readFile(path.join(outside, rel), 'utf8'), 'original', action);
      assert.notEqual(await fs.readFile(fx.at(rel), 'utf8'), 'original', action);
    }
    // The restore brings the old bytes back inside; the outside file is left as it is.
    const reply = await call(fx, 'journal.annuler');
    assert.equal(reply.ok, true, reply.error);
    for (const [, rel] of cases) {
      assert.equal(await fs.readFile(fx.at(rel), 'utf8'), 'original');
      assert.equal(await fs.readFile(path.join(outside, rel), 'utf8'), 'original');
    }
  });
});
