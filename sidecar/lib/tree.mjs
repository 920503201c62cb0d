// Copies and fingerprints of files and folder trees, streamed (never a whole file in memory). Symbolic
// links are copied as links and never followed; other special files (pipes, sockets, devices) are never
// opened, copied or counted inside a folder.

import { createHash } from 'node:crypto';
import fs from 'node:fs/promises';
import { constants as C } from 'node:fs';
import path from 'node:path';
import { pipeline } from 'node:stream/promises';

const READ_FLAGS = C.O_RDONLY | C.O_NOFOLLOW;
const CREATE_FLAGS = C.O_WRONLY | C.O_CREAT | C.O_EXCL | C.O_NOFOLLOW;

export function typeOf(st) {
  if (st.isSymbolicLink()) return 'lien';
  if (st.isDirectory()) return 'dossier';
  if (st.isFile()) return 'fichier';
  return 'autre';
}

// Names of a folder in a fixed order (by their UTF-16 code units), so that fingerprints do not depend on
// the order in which the system lists them.
async function sortedNames(dir) {
  const names = await fs.readdir(dir);
  return names.sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
}

// Streams one regular file through a hash, and into dst when given (dst must not exist).
async function streamFile(src, dst, mode) {
  const hash = createHash('sha256');
  let size = 0;
  const input = await fs.open(src, READ_FLAGS);
  let output = null;
  try {
    if (dst !== null) output = await fs.open(dst, CREATE_FLAGS, 0o600);
    const reader = input.createReadStream({ highWaterMark: 64 * 1024 });
    if (output) {
      // The final mode is set while the file is open: a read-only mode does not stop this writer.
      await output.chmod(mode & 0o7777);
      const writer = output.createWriteStream();
      await pipeline(reader, async function* (source) {
        for await (const chunk of source) {
          hash.update(chunk);
          size += chunk.length;
          yield chunk;
        }
      }, writer);
    } else {
      for await (const chunk of reader) {
        hash.update(chunk);
        size += chunk.length;
      }
    }
  } finally {
    await input.close().catch(() => {});
    if (output) await output.close().catch(() => {});
  }
  return { taille: size, sha256: hash.digest('hex') };
}

// Walks the tree at src (lstat, links not followed), copying it to dst when dst is not null, and returns
// its fingerprint: null when nothing is there; {type:"fichier", taille, sha256}; {type:"lien", cible};
// {type:"dossier", sha256} (a hash over every name, type, size, content hash and link target inside);
// {type:"autre"} for a special file (nothing is copied).
async function walk(src, dst) {
  let st;
  try {
    st = await fs.lstat(src);
  } catch (err) {
    if (err.code === 'ENOENT') return null;
    throw err;
  }
  const type = typeOf(st);
  if (type === 'fichier') {
    const h = await streamFile(src, dst, st.mode);
    if (dst !== null) await fs.utimes(dst, st.atime, st.mtime);
    return { type, ...h };
  }
  if (type === 'lien') {
    const cible = await fs.readlink(src);
    if (dst !== null) await fs.symlink(cible, dst);
    return { type, cible };
  }
  if (type === 'autre') return { type };
  const hash = createHash('sha256');
  if (dst !== null) await fs.mkdir(dst, { mode: 0o700 });
  await walkDir(src, dst, '', hash);
  if (dst !== null) {
    await fs.chmod(dst, st.mode & 0o7777);
    await fs.utimes(dst, st.atime, st.mtime);
  }
  return { type, sha256: hash.digest('hex') };
}

async function walkDir(src, dst, rel, hash) {
  for (const name of await sortedNames(src)) {
    const s = path.join(src, name);
    const d = dst === null ? null : path.join(dst, name);
    const r = rel === '' ? name : `${rel}/${name}`;
    const st = await fs.lstat(s);
    const type = typeOf(st);
    if (type === 'fichier') {
      const h = await streamFile(s, d, st.mode);
      if (d !== null) await fs.utimes(d, st.atime, st.mtime);
      hash.update(`${r}\0f\0${h.taille}\0${h.sha256}\n`);
    } else if (type === 'lien') {
      const cible = await fs.readlink(s);
      if (d !== null) await fs.symlink(cible, d);
      hash.update(`${r}\0l\0${cible}\n`);
    } else if (type === 'dossier') {
      hash.update(`${r}\0d\n`);
      if (d !== null) await fs.mkdir(d, { mode: 0o700 });
      await walkDir(s, d, r, hash);
      if (d !== null) {
        await fs.chmod(d, st.mode & 0o7777);
        await fs.utimes(d, st.atime, st.mtime);
      }
    }
    // Pipes, sockets and devices hold no content: neither copied nor counted, so that a copy and its
    // original have the same fingerprint.
  }
}

export function fingerprint(abs) {
  return walk(abs, null);
}

// Copies the tree at src to dst (which must not exist; its parent must) and returns src's fingerprint.
// A copy that fails half-way is removed.
export async function copyTree(src, dst) {
  try {
    return await walk(src, dst);
  } catch (err) {
    await fs.rm(dst, { recursive: true, force: true }).catch(() => {});
    throw err;
  }
}

export function sameFingerprint(a, b) {
  if (a === null || a === undefined || b === null || b === undefined) return (a ?? null) === (b ?? null);
  if (typeof a !== 'object' || typeof b !== 'object') return false;
  return a.type === b.type && a.sha256 === b.sha256 && a.taille === b.taille && a.cible === b.cible;
}

// Moves src to dst (dst must not exist); across file systems, copies then removes.
export async function moveTree(src, dst) {
  try {
    await fs.rename(src, dst);
  } catch (err) {
    if (err.code !== 'EXDEV') throw err;
    await copyTree(src, dst);
    await fs.rm(src, { recursive: true, force: true });
  }
}

// Removes a file, link or whole folder (links are removed, never followed).
export async function removeTree(abs) {
  await fs.rm(abs, { recursive: true, force: true });
}
