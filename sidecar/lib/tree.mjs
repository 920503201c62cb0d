// Copies, fingerprints, moves and removals of files and folder trees, through descriptors: each folder of a
// tree is opened from the folder above it without following links, and what it holds is reached from that
// descriptor (fsat.mjs), so a folder swapped for a link during a walk is never followed. Symbolic links are
// copied as links and never followed; other special files (pipes, sockets, devices) are never opened,
// copied or counted inside a folder. Contents go through one reused buffer (never a whole file in memory).
//
// A guard, when given, is called with the stat of every folder the walk enters and throws to refuse it
// (the mission folder is never walked as part of the user's tree).

import { fs, path } from './builtin.mjs';
import {
  CREATE_FLAGS, DIR_FLAGS, READ_FLAGS, WALK_FLAGS, at, closeQuiet, crypto, entriesOf, lstatAt, openAt, writeAll,
} from './fsat.mjs';

function createHash(algorithm) {
  return crypto().createHash(algorithm);
}

// Contents go through in pieces that stay in the processor's cache: reading 1 MiB at once costs several
// times what eight reads of 128 KiB cost, and the hash then reads bytes the cache still holds.
const BUFFER_BYTES = 128 * 1024;
let shared = null;

function buffer() {
  if (shared === null) shared = Buffer.allocUnsafe(BUFFER_BYTES);
  return shared;
}

export function typeOf(st) {
  if (st.isSymbolicLink()) return 'lien';
  if (st.isDirectory()) return 'dossier';
  if (st.isFile()) return 'fichier';
  return 'autre';
}

function direntType(d) {
  if (d.isFile()) return 'fichier';
  if (d.isDirectory()) return 'dossier';
  if (d.isSymbolicLink()) return 'lien';
  return 'autre';
}

function byName(a, b) {
  return a.name < b.name ? -1 : a.name > b.name ? 1 : 0;
}

// Opens name in dir as what it is now: {type: "fichier", fd, st} for a regular file (open for reading),
// {type: "dossier", fd, st} for a folder (open for walking), {type: "lien"} or {type: "autre"}; null when
// nothing is there. expected is the type the folder listing gave, tried first.
function openEntry(dir, name, expected) {
  for (let attempt = 0; attempt < 3; attempt += 1) {
    let type = expected;
    if (type === null || attempt > 0) {
      const st = lstatAt(dir, name);
      if (st === null) return null;
      type = typeOf(st);
    }
    if (type === 'lien' || type === 'autre') return { type };
    let fd;
    try {
      fd = openAt(dir, name, type === 'dossier' ? WALK_FLAGS : READ_FLAGS);
    } catch (err) {
      if (err.code === 'ENOENT') return null;
      // It became a link or something else meanwhile: look again.
      if (err.code === 'ELOOP' || err.code === 'ENOTDIR' || err.code === 'ENXIO') continue;
      throw err;
    }
    const st = fs.fstatSync(fd);
    const now = typeOf(st);
    if (now === type) return { type, fd, st };
    closeQuiet(fd);
  }
  throw Object.assign(new Error(`« ${name} » change sans cesse pendant la lecture`), { code: 'EBUSY' });
}

// Streams the open regular file fd (of stat st) through hash, and into out when out is not null. Returns
// the number of bytes.
function pump(fd, st, hash, out) {
  const buf = buffer();
  let size = 0;
  for (;;) {
    const n = fs.readSync(fd, buf, 0, buf.length, null);
    if (n === 0) break;
    const chunk = n === buf.length ? buf : buf.subarray(0, n);
    hash.update(chunk);
    if (out !== null) writeAll(out, chunk);
    size += n;
    // A short read that reaches the size the file had when it was opened is its end.
    if (n < buf.length && size === st.size) break;
  }
  return size;
}

function copyFileBody(src, dstDir, dstName, made = null) {
  const hash = createHash('sha256');
  let out = null;
  if (dstDir !== null) {
    out = openAt(dstDir, dstName, CREATE_FLAGS, 0o600);
    if (made) made.top = true;
  }
  try {
    // The final mode is set while the file is open: a read-only mode does not stop this writer.
    if (out !== null) fs.fchmodSync(out, src.st.mode & 0o7777);
    const taille = pump(src.fd, src.st, hash, out);
    if (out !== null) fs.futimesSync(out, src.st.atimeMs / 1000, src.st.mtimeMs / 1000);
    return { taille, sha256: hash.digest('hex') };
  } finally {
    closeQuiet(out);
  }
}

function openCopyDir(dstDir, dstName) {
  fs.mkdirSync(at(dstDir, dstName), { mode: 0o700 });
  return openAt(dstDir, dstName, DIR_FLAGS);
}

function finishCopyDir(out, st) {
  fs.fchmodSync(out, st.mode & 0o7777);
  fs.futimesSync(out, st.atimeMs / 1000, st.mtimeMs / 1000);
}

// Walks name in dir, copying it to dstName in dstDir when dstDir is not null, and returns its fingerprint:
// null when nothing is there; {type:"fichier", taille, sha256}; {type:"lien", cible}; {type:"dossier",
// sha256} (a hash over every name, type, size, content hash and link target inside); {type:"autre"} for a
// special file (nothing is copied).
// made.top is set once the destination itself has been created.
function walk(dir, name, dstDir, dstName, guard, made = { top: false }) {
  const e = openEntry(dir, name, null);
  if (e === null) return null;
  const { type } = e;
  if (type === 'fichier') {
    try {
      return { type, ...copyFileBody(e, dstDir, dstName, made) };
    } finally {
      closeQuiet(e.fd);
    }
  }
  if (type === 'lien') {
    const cible = fs.readlinkSync(at(dir, name));
    if (dstDir !== null) {
      fs.symlinkSync(cible, at(dstDir, dstName));
      made.top = true;
    }
    return { type, cible };
  }
  if (type === 'autre') return { type };
  let out = null;
  try {
    if (guard) guard(e.st);
    const hash = createHash('sha256');
    if (dstDir !== null) {
      out = openCopyDir(dstDir, dstName);
      made.top = true;
    }
    walkDir(e.fd, out, '', hash, guard);
    if (out !== null) finishCopyDir(out, e.st);
    return { type, sha256: hash.digest('hex') };
  } finally {
    closeQuiet(out);
    closeQuiet(e.fd);
  }
}

function walkDir(src, dst, rel, hash, guard) {
  for (const d of entriesOf(src).sort(byName)) {
    const { name } = d;
    const r = rel === '' ? name : `${rel}/${name}`;
    const e = openEntry(src, name, direntType(d));
    if (e === null) continue; // removed meanwhile
    if (e.type === 'fichier') {
      let h;
      try {
        h = copyFileBody(e, dst, name);
      } finally {
        closeQuiet(e.fd);
      }
      hash.update(`${r}\0f\0${h.taille}\0${h.sha256}\n`);
    } else if (e.type === 'lien') {
      const cible = fs.readlinkSync(at(src, name));
      if (dst !== null) fs.symlinkSync(cible, at(dst, name));
      hash.update(`${r}\0l\0${cible}\n`);
    } else if (e.type === 'dossier') {
      let out = null;
      try {
        if (guard) guard(e.st);
        hash.update(`${r}\0d\n`);
        if (dst !== null) out = openCopyDir(dst, name);
        walkDir(e.fd, out, r, hash, guard);
        if (out !== null) finishCopyDir(out, e.st);
      } finally {
        closeQuiet(out);
        closeQuiet(e.fd);
      }
    }
    // Pipes, sockets and devices hold no content: neither copied nor counted, so that a copy and its
    // original have the same fingerprint.
  }
}

// The fingerprint of name in dir (see walk).
export function fingerprintAt(dir, name, guard = null) {
  return walk(dir, name, null, null, guard);
}

// Copies name of srcDir to dstName of dstDir (which must not exist) and returns the source's fingerprint,
// taken from the bytes copied. A copy that fails half-way is removed (never what stood there before).
export function copyAt(srcDir, srcName, dstDir, dstName, guard = null) {
  const made = { top: false };
  try {
    return walk(srcDir, srcName, dstDir, dstName, guard, made);
  } catch (err) {
    if (made.top) {
      try {
        removeAt(dstDir, dstName);
      } catch {
        // what could not be removed stays; the error below says what failed
      }
    }
    throw err;
  }
}

function removeDir(dir, name, guard) {
  let fd;
  try {
    fd = openAt(dir, name, WALK_FLAGS);
  } catch (err) {
    if (err.code === 'ENOENT') return;
    if (err.code === 'ENOTDIR' || err.code === 'ELOOP') {
      // No longer a folder: the entry itself goes (a link is removed, never followed).
      fs.unlinkSync(at(dir, name));
      return;
    }
    throw err;
  }
  try {
    if (guard) guard(fs.fstatSync(fd));
    for (const d of entriesOf(fd)) {
      if (d.isDirectory()) removeDir(fd, d.name, guard);
      else unlinkEntry(fd, d.name, guard);
    }
  } finally {
    closeQuiet(fd);
  }
  fs.rmdirSync(at(dir, name));
}

function unlinkEntry(dir, name, guard) {
  try {
    fs.unlinkSync(at(dir, name));
  } catch (err) {
    if (err.code === 'ENOENT') return;
    if (err.code === 'EISDIR') {
      removeDir(dir, name, guard);
      return;
    }
    throw err;
  }
}

// Removes a file, link or whole folder (links are removed, never followed). Nothing there is not an error.
export function removeAt(dir, name, guard = null) {
  const st = lstatAt(dir, name);
  if (st === null) return;
  if (st.isDirectory()) removeDir(dir, name, guard);
  else unlinkEntry(dir, name, guard);
}

// Moves name of srcDir to dstName of dstDir, which must not exist: a rename, or across file systems a copy
// then a removal. With noReplace, something that appeared at the destination meanwhile is never replaced
// (a file or link is linked then unlinked, which fails rather than replace).
export function moveAt(srcDir, srcName, dstDir, dstName, { guard = null, noReplace = false } = {}) {
  const from = at(srcDir, srcName);
  const to = at(dstDir, dstName);
  try {
    if (noReplace) {
      const st = lstatAt(srcDir, srcName);
      if (st && !st.isDirectory()) {
        try {
          fs.linkSync(from, to);
          fs.unlinkSync(from);
          return;
        } catch (err) {
          if (err.code === 'EEXIST' || err.code === 'EXDEV' || err.code === 'ENOENT') throw err;
          // No hard links on this file system: a rename, after checking below.
        }
      }
      if (lstatAt(dstDir, dstName) !== null) {
        throw Object.assign(new Error('destination occupée'), { code: 'EEXIST' });
      }
    }
    fs.renameSync(from, to);
  } catch (err) {
    if (err.code !== 'EXDEV') throw err;
    copyAt(srcDir, srcName, dstDir, dstName, guard);
    removeAt(srcDir, srcName, guard);
  }
}

// The fingerprint of an absolute path (its parent folder is opened as given).
export async function fingerprint(abs) {
  const dir = fs.openSync(path.dirname(abs), WALK_FLAGS);
  try {
    return fingerprintAt(dir, path.basename(abs));
  } finally {
    closeQuiet(dir);
  }
}

export function sameFingerprint(a, b) {
  if (a === null || a === undefined || b === null || b === undefined) return (a ?? null) === (b ?? null);
  if (typeof a !== 'object' || typeof b !== 'object') return false;
  return a.type === b.type && a.sha256 === b.sha256 && a.taille === b.taille && a.cible === b.cible;
}

// The fingerprint of bytes written as one file.
export function bytesFingerprint(bytes) {
  return { type: 'fichier', taille: bytes.length, sha256: createHash('sha256').update(bytes).digest('hex') };
}

// The fingerprint of an empty folder (the hash of nothing).
export const EMPTY_FOLDER = Object.freeze({
  type: 'dossier', sha256: 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855',
});
