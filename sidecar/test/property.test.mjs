// Random sequences of file actions on random trees: a restore gives back the starting tree byte for byte;
// keeping leaves the changed tree and an empty journal. TALVO_PROPERTY_SEED picks other sequences.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';
import { OPS, setDurableWrites } from '../lib/journal.mjs';
import { call, exists, makeFixture, snapshot } from './helpers.mjs';

const RUNS = 20;
// Throw-away folders: no need to wait for the disk on every journal write.
setDurableWrites(false);
const BASE_SEED = Number(process.env.TALVO_PROPERTY_SEED ?? 20240611);

function rng(seed) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const int = (n) => Math.floor(next() * n);
  return { int, pick: (list) => list[int(list.length)], chance: (p) => next() < p };
}

const NAMES = ['a', 'b', 'c.txt', 'd.md', 'é t é', 'f'];

function content(r) {
  const n = r.int(5) === 0 ? 0 : r.int(3000);
  if (r.chance(0.5)) return Buffer.from(Array.from({ length: n }, () => r.int(256)));
  return Buffer.from(Array.from({ length: n }, () => r.pick(['x', 'é', '\n', '😀', ' '])).join(''));
}

async function buildTree(r, dir, depth) {
  const count = 1 + r.int(4);
  for (let i = 0; i < count; i += 1) {
    const p = path.join(dir, r.pick(NAMES));
    if (await exists(p)) continue;
    const kind = r.int(10);
    if (kind < 5) await fs.writeFile(p, content(r));
    else if (kind < 9 && depth < 3) {
      await fs.mkdir(p);
      await buildTree(r, p, depth + 1);
    } else await fs.symlink(r.pick(['a', '../b', 'nulle-part']), p);
  }
}

// Every path in the tree, relative to root, links apart (they are refused: only whole folders carry them).
async function allPaths(root) {
  const out = { paths: [], dirs: [], links: [] };
  async function walk(abs, rel) {
    for (const name of (await fs.readdir(abs)).sort()) {
      const r = rel ? `${rel}/${name}` : name;
      const st = await fs.lstat(path.join(abs, name));
      if (st.isSymbolicLink()) out.links.push(r);
      else out.paths.push(r);
      if (st.isDirectory()) {
        out.dirs.push(r);
        await walk(path.join(abs, name), r);
      }
    }
  }
  await walk(root, '');
  return out;
}

async function randomPath(r, fx, fresh) {
  const { paths, dirs, links } = await allPaths(fx.root);
  if (links.length && r.chance(0.03)) return r.pick(links);
  if (!fresh && paths.length && r.chance(0.8)) return r.pick(paths);
  const base = r.pick(['.', ...dirs]);
  const name = r.chance(0.2) ? `${r.pick(NAMES)}/${r.pick(NAMES)}` : r.pick(NAMES);
  return base === '.' ? name : `${base}/${name}`;
}

async function randomActions(r, fx) {
  const steps = 1 + r.int(16);
  const done = [];
  for (let i = 0; i < steps; i += 1) {
    const kind = r.pick(['files.write', 'files.write', 'files.mkdir', 'files.copy', 'files.move', 'files.delete']);
    let args;
    if (kind === 'files.write') {
      const bytes = content(r);
      args = r.chance(0.5)
        ? { path: await randomPath(r, fx, false), contenu: bytes.toString('base64'), encodage: 'base64' }
        : { path: await randomPath(r, fx, false), contenu: bytes.toString('utf8') };
    } else if (kind === 'files.mkdir') args = { path: await randomPath(r, fx, true) };
    else if (kind === 'files.delete') args = { path: await randomPath(r, fx, false) };
    else args = { from: await randomPath(r, fx, false), to: await randomPath(r, fx, r.chance(0.7)) };
    const reply = await call(fx, kind, args);
    done.push([kind, args, reply.ok ? 'ok' : reply.error]);
    if (process.env.TALVO_PROPERTY_TRACE) console.error(kind, JSON.stringify(args).slice(0, 80), reply.ok ? 'ok' : reply.error);
  }
  return done;
}

async function journalIsListable(fx) {
  const { entrees } = await fx.journal();
  for (const e of entrees) {
    assert.ok(OPS.includes(e.op));
    if (e.op === 'copy' || e.op === 'move') assert.ok(typeof e.from === 'string' && typeof e.to === 'string');
    else assert.equal(typeof e.path, 'string');
  }
  return entrees.length;
}

async function scenario(seed) {
  const fx = await makeFixture();
  const r = rng(seed);
  await buildTree(r, fx.root, 0);
  const start = await snapshot(fx.root);
  const done = await randomActions(r, fx);
  return { fx, start, done };
}

test('journal.annuler gives back the starting tree byte for byte', async () => {
  let changes = 0;
  for (let run = 0; run < RUNS; run += 1) {
    const seed = BASE_SEED + run;
    const { fx, start, done } = await scenario(seed);
    try {
      changes += await journalIsListable(fx).catch(() => 0);
      const reply = await call(fx, 'journal.annuler');
      const why = `seed ${seed}: ${JSON.stringify(done)}`;
      assert.equal(reply.ok, true, `${reply.error} — ${why}`);
      assert.deepEqual(reply.result.conserves, [], why);
      assert.deepEqual(await snapshot(fx.root), start, why);
      assert.equal(await exists(path.join(fx.backups, 'copies')), false, why);
      if (await exists(path.join(fx.backups, 'journal.json'))) assert.deepEqual(await fx.journal(), { entrees: [] }, why);
    } finally {
      await fx.cleanup();
    }
  }
  assert.ok(changes > RUNS, `the sequences made too few changes (${changes})`);
});

test('journal.garder leaves the changed tree and an empty journal', async () => {
  for (let run = 0; run < RUNS; run += 1) {
    const seed = BASE_SEED + run;
    const { fx, done } = await scenario(seed);
    try {
      const changed = await snapshot(fx.root);
      const why = `seed ${seed}: ${JSON.stringify(done)}`;
      assert.deepEqual(await call(fx, 'journal.garder'), { ok: true }, why);
      assert.deepEqual(await snapshot(fx.root), changed, why);
      assert.deepEqual(await fx.journal(), { entrees: [] }, why);
      assert.equal(await exists(path.join(fx.backups, 'copies')), false, why);
    } finally {
      await fx.cleanup();
    }
  }
});
