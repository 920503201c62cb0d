// Test fixture: a granted folder and a mission folder in a fresh temporary folder.
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';

// under: the folder to make it in (default: the system's temporary folder).
export async function makeFixture({ under = os.tmpdir() } = {}) {
  const base = await fs.realpath(await fs.mkdtemp(path.join(under, 'talvo-worker-')));
  const root = path.join(base, 'racine');
  const backups = path.join(base, 'sauvegardes', '6f1c2e34-8a7b-4c1d-9e2f-0a1b2c3d4e5f');
  await fs.mkdir(root);
  await fs.mkdir(backups, { recursive: true });
  const req = (action, args = {}) => ({
    action, args, backups, browserMcp: false, deploiement: null, officeHelper: null, origins: [], root,
  });
  return {
    base,
    root,
    backups,
    req,
    at: (rel) => path.join(root, rel),
    async write(rel, content) {
      const p = path.join(root, rel);
      await fs.mkdir(path.dirname(p), { recursive: true });
      await fs.writeFile(p, content);
    },
    read: (rel) => fs.readFile(path.join(root, rel), 'utf8'),
    async journal() {
      return JSON.parse(await fs.readFile(path.join(backups, 'journal.json'), 'utf8'));
    },
    cleanup: () => fs.rm(base, { recursive: true, force: true }),
  };
}

export async function exists(p) {
  try {
    await fs.lstat(p);
    return true;
  } catch {
    return false;
  }
}

// Every file, folder and link under dir as a sorted list of [relative path, description]: file contents
// byte for byte, link targets, folders by name, special files by their kind.
export async function snapshot(dir) {
  const out = [];
  async function walk(abs, rel) {
    const names = (await fs.readdir(abs)).sort();
    for (const name of names) {
      const p = path.join(abs, name);
      const r = rel ? `${rel}/${name}` : name;
      const st = await fs.lstat(p);
      if (st.isSymbolicLink()) out.push([r, `lien:${await fs.readlink(p)}`]);
      else if (st.isDirectory()) {
        out.push([r, 'dossier']);
        await walk(p, r);
      } else if (st.isFile()) out.push([r, `fichier:${(await fs.readFile(p)).toString('base64')}`]);
      else out.push([r, 'autre']); // a pipe, socket or device: never opened
    }
  }
  await walk(dir, '');
  return out;
}

// Runs one request through the worker's own dispatch (exceptions become {"ok": false} replies, replies are
// bounded) and returns the parsed reply with the raw line's length.
import { modules } from '../actions.mjs';
import { buildRegistry, handleLine } from '../worker.mjs';

const registry = buildRegistry(modules);

export async function call(fx, action, args = {}) {
  const { reply } = await handleLine(registry, JSON.stringify(fx.req(action, args)));
  const value = JSON.parse(reply);
  Object.defineProperty(value, 'lineBytes', { value: Buffer.byteLength(reply, 'utf8') });
  return value;
}
