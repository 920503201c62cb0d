// Copies, fingerprints, moves and removals of files and folder trees, through descriptors: each folder of a
// tree is opened from the folder above it without following links, and what it holds is reached from that
// descriptor (fsat.mjs), so a folder swapped for a link during a walk is never followed. Symbolic links are
// copied as links and never followed; other special files (pipes, sockets, devices) are never opened,
// copied or counted inside a folder. Contents go through one reused buffer (never a whole file in memory).
//
// A guard, when given, is called with the stat of every folder the walk enters and throws to refuse it
// (the mission folder is never walked as part of the user's tree).

import { fs, path } from './builtin.mjs';
import { UserError } from './errors.mjs';
import {
  CREATE_FLAGS, DIR_FLAGS, READ_FLAGS, T_DIR, T_FILE, T_LINK, T_OTHER, T_UNKNOWN, WALK_FLAGS, at, closeQuiet, crypto,
  displayName, isUtf8Name, lstatAt, openAt, readNames, writeAll,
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

// Bounds of tree work. Folders are walked with a stack of their own (never the call stack), each one open on
// the way down; a tree deeper than maxDepth folders is refused before a change, and never copied. The names of every folder on the way down are
// held (sorted, for a fingerprint that does not depend on the order the system lists them in): past heldBytes
// in all, the tree is refused.
const DEFAULT_BOUNDS = Object.freeze({ maxDepth: 1024, heldBytes: 256 * 1024 * 1024 });
let bounds = DEFAULT_BOUNDS;

// Test seam (never a request member): other bounds (null restores the defaults).
export function setTreeBounds(value) {
  bounds = value === null ? DEFAULT_BOUNDS : { ...DEFAULT_BOUNDS, ...value };
}

// Test seams (never request members). beforeRename() is called by moveAt just before the rename that puts an
// item in place; beforeRemove(dir, name) just before an entry that was checked, moved or copied is taken away
// by name; underPrivateName(dir, privateName) while it lies under its private name, before it is compared;
// beforeFileBytes(dir, name) once a copy has created a file, before its bytes are written (it may throw, as a
// full disk would).
export const moveHooks = {
  beforeRename: null, beforeRemove: null, underPrivateName: null, beforeFileBytes: null,
};

export class TreeTooLargeError extends UserError {}

function tooDeep(top) {
  return new TreeTooLargeError(`« ${top} » a plus de ${bounds.maxDepth} niveaux de dossiers : il n’est pas traité`
    + ' (rien n’a été modifié)');
}

function tooMany(top) {
  return new TreeTooLargeError(`« ${top} » contient trop d’éléments pour être traité en une fois : il n’est pas`
    + ` traité (rien n’a été modifié)`);
}

// The path of an entry below the top of a walk, as bytes ("a/b/c"), grown and cut back as the walk goes.
class RelPath {
  constructor() {
    this.buf = Buffer.allocUnsafe(1024);
    this.length = 0;
  }

  // Appends name and returns the length to cut back to.
  push(name) {
    const before = this.length;
    const need = before + (before > 0 ? 1 : 0) + name.length;
    if (need > this.buf.length) {
      const bigger = Buffer.allocUnsafe(Math.max(need, this.buf.length * 2));
      this.buf.copy(bigger, 0, 0, before);
      this.buf = bigger;
    }
    if (before > 0) this.buf[this.length++] = 0x2f;
    name.copy(this.buf, this.length);
    this.length += name.length;
    return before;
  }

  cut(length) {
    this.length = length;
  }

  bytes() {
    return this.buf.subarray(0, this.length);
  }
}

const NUL = Buffer.from([0]);

// What was copied, by identity (the same file: device, inode, and for files and links size and times): the
// removal that follows a copy removes only these. Each entry is an 8-byte digest of its path and identity,
// held outside the JavaScript heap.
export class Copied {
  constructor() {
    this.keys = new BigUint64Array(1024);
    this.length = 0;
    this.sorted = true;
  }

  key(rel, type, st) {
    const h = createHash('sha256').update(rel).update(NUL).update(`${type}\0${st.dev}\0${st.ino}`);
    if (type !== 'dossier') h.update(`\0${st.size}\0${st.mtimeNs}\0${st.ctimeNs}`);
    return h.digest().readBigUInt64LE(0);
  }

  add(rel, type, st) {
    if (this.length === this.keys.length) {
      const bigger = new BigUint64Array(this.keys.length * 2);
      bigger.set(this.keys);
      this.keys = bigger;
    }
    this.keys[this.length++] = this.key(rel, type, st);
    this.sorted = false;
  }

  has(rel, type, st) {
    if (!this.sorted) {
      this.keys = this.keys.slice(0, this.length).sort();
      this.sorted = true;
    }
    const key = this.key(rel, type, st);
    let lo = 0;
    let hi = this.length;
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      if (this.keys[mid] < key) lo = mid + 1;
      else hi = mid;
    }
    return lo < this.length && this.keys[lo] === key;
  }
}

// What a copy created, by device and inode alone: an entry it made is its own wherever it is in the copy and
// whatever was written into it since; anything else was put there by another program. (The same calls as
// Copied, which a removal takes either of.)
class Made extends Copied {
  key(rel, type, st) {
    return BigInt.asUintN(64, st.ino ^ (st.dev * 0x9e3779b97f4a7c15n));
  }
}

function asBytes(name) {
  return typeof name === 'string' ? Buffer.from(name, 'utf8') : name;
}

function linkTarget(dir, name) {
  return fs.readlinkSync(at(dir, name), { encoding: 'buffer' });
}

// A link's target in a fingerprint: its text, and its bytes in base64 when they are not UTF-8.
function targetPrint(cible) {
  if (isUtf8Name(cible)) return { cible: cible.toString('utf8') };
  return { cible: displayName(cible), cibleOctets: cible.toString('base64') };
}

// Opens name in dir as what it is now: {type: "fichier", fd, st} for a regular file (open for reading),
// {type: "dossier", fd, st} for a folder (open for walking), {type: "lien"} or {type: "autre"}; null when
// nothing is there. name is bytes; expected is the type the folder listing gave, tried first.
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
  throw Object.assign(new Error(`« ${displayName(name)} » change sans cesse pendant la lecture`), { code: 'EBUSY' });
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

function copyFileBody(src, dstDir, dstName, made = null, rel = null) {
  const hash = createHash('sha256');
  let out = null;
  if (dstDir !== null) {
    out = openAt(dstDir, asBytes(dstName), CREATE_FLAGS, 0o600);
    if (made) made.top = true;
  }
  try {
    if (out !== null) {
      made?.entries?.add(rel.bytes(), 'fichier', fs.fstatSync(out, { bigint: true }));
      moveHooks.beforeFileBytes?.(dstDir, dstName);
    }
    // The final mode is set while the file is open: a read-only mode does not stop this writer.
    if (out !== null) fs.fchmodSync(out, src.st.mode & 0o7777);
    const taille = pump(src.fd, src.st, hash, out);
    if (out !== null) fs.futimesSync(out, src.st.atimeMs / 1000, src.st.mtimeMs / 1000);
    return { taille, sha256: hash.digest('hex') };
  } finally {
    closeQuiet(out);
  }
}

function openCopyDir(dstDir, dstName, made = null, rel = null) {
  fs.mkdirSync(at(dstDir, dstName), { mode: 0o700 });
  const fd = openAt(dstDir, dstName, DIR_FLAGS);
  try {
    made?.entries?.add(rel.bytes(), 'dossier', fs.fstatSync(fd, { bigint: true }));
  } catch (err) {
    closeQuiet(fd);
    throw err;
  }
  return fd;
}

// Makes the link name in dir; made.entries, when given, receives it (only when it is still the link made).
function copyLink(cible, dir, name, made, rel) {
  fs.symlinkSync(cible, at(dir, name));
  if (made?.entries) {
    const st = fs.lstatSync(at(dir, name), { bigint: true, throwIfNoEntry: false });
    if (st?.isSymbolicLink()) made.entries.add(rel.bytes(), 'lien', st);
  }
}

function finishCopyDir(out, st) {
  fs.fchmodSync(out, st.mode & 0o7777);
  fs.futimesSync(out, st.atimeMs / 1000, st.mtimeMs / 1000);
}

const T_TYPES = { [T_FILE]: 'fichier', [T_DIR]: 'dossier', [T_LINK]: 'lien', [T_OTHER]: 'autre' };

// Walks name in dir (a text or bytes), copying it to dstName in dstDir when dstDir is not null, and returns
// its fingerprint: null when nothing is there; {type:"fichier", taille, sha256}; {type:"lien", cible};
// {type:"dossier", sha256} (a hash over every name, type, size, content hash and link target inside);
// {type:"autre"} for a special file (nothing is copied). made.top is set once the destination itself has
// been created, and made.entries (a Made), when given, receives everything the copy created;
// copied, when given, receives the identity of everything copied. With measure, nothing is read or copied:
// the tree is only checked against the bounds.
function walk(dir, name, {
  dstDir = null, dstName = null, guard = null, made = { top: false }, copied = null, measure = false, top = name,
} = {}) {
  const src = asBytes(name);
  const e = openEntry(dir, src, null);
  if (e === null) return null;
  const { type } = e;
  const rel = new RelPath();
  if (type === 'fichier') {
    try {
      if (measure) return { type };
      if (copied) copied.add(rel.bytes(), type, fs.fstatSync(e.fd, { bigint: true }));
      return { type, ...copyFileBody(e, dstDir, dstName, made, rel) };
    } finally {
      closeQuiet(e.fd);
    }
  }
  if (type === 'lien') {
    if (measure) return { type };
    const st = copied ? fs.lstatSync(at(dir, src), { bigint: true }) : null;
    const cible = linkTarget(dir, src);
    if (dstDir !== null) {
      copyLink(cible, dstDir, asBytes(dstName), made, rel);
      made.top = true;
    }
    if (copied) copied.add(rel.bytes(), type, st);
    return { type, ...targetPrint(cible) };
  }
  if (type === 'autre') return { type };

  const hash = measure ? null : createHash('sha256');
  const stack = [];
  let held = 0;
  const enter = (fd, out, st) => {
    // A fingerprint alone goes as deep as the tree (a kept copy is always checked, whatever happened to it);
    // what is checked before a change, or copied, stays within the bound.
    if ((measure || dstDir !== null) && stack.length >= bounds.maxDepth) throw tooDeep(top);
    let names;
    try {
      names = readNames(fd, { budget: bounds.heldBytes - held });
    } catch (err) {
      if (err.code === 'ETOOBIG') throw tooMany(top);
      throw err;
    }
    if (!measure) names.sort();
    held += names.cost;
    stack.push({
      fd, out, st, names, i: 0, relLen: rel.length,
    });
  };
  let out = null;
  try {
    if (guard) guard(e.st);
    if (copied) copied.add(rel.bytes(), type, fs.fstatSync(e.fd, { bigint: true }));
    if (dstDir !== null) {
      out = openCopyDir(dstDir, asBytes(dstName), made, rel);
      made.top = true;
    }
    const fd = e.fd;
    e.fd = null;
    const o = out;
    out = null;
    try {
      enter(fd, o, e.st);
    } catch (err) {
      closeQuiet(fd);
      closeQuiet(o);
      throw err;
    }
    while (stack.length > 0) {
      const f = stack[stack.length - 1];
      if (f.i >= f.names.length) {
        stack.pop();
        held -= f.names.cost;
        try {
          if (f.out !== null) finishCopyDir(f.out, f.st);
        } finally {
          closeQuiet(f.out);
          closeQuiet(f.fd);
        }
        continue;
      }
      const child = f.names.name(f.i);
      const known = T_TYPES[f.names.type(f.i)] ?? null;
      f.i += 1;
      rel.cut(f.relLen);
      rel.push(child);
      if (measure && known !== 'dossier' && known !== null) continue;
      const c = openEntry(f.fd, child, known);
      if (c === null) continue; // removed meanwhile
      if (c.type === 'fichier') {
        let h;
        try {
          if (measure) continue;
          if (copied) copied.add(rel.bytes(), c.type, fs.fstatSync(c.fd, { bigint: true }));
          h = copyFileBody(c, f.out, child, made, rel);
        } finally {
          closeQuiet(c.fd);
        }
        hash.update(rel.bytes());
        hash.update(`\0f\0${h.taille}\0${h.sha256}\n`);
      } else if (c.type === 'lien') {
        if (measure) continue;
        const st = copied ? fs.lstatSync(at(f.fd, child), { bigint: true }) : null;
        const cible = linkTarget(f.fd, child);
        if (f.out !== null) copyLink(cible, f.out, child, made, rel);
        if (copied) copied.add(rel.bytes(), c.type, st);
        hash.update(rel.bytes());
        hash.update('\0l\0');
        hash.update(cible);
        hash.update('\n');
      } else if (c.type === 'dossier') {
        let o2 = null;
        try {
          if (guard) guard(c.st);
          if (!measure) {
            if (copied) copied.add(rel.bytes(), c.type, fs.fstatSync(c.fd, { bigint: true }));
            hash.update(rel.bytes());
            hash.update('\0d\n');
            if (f.out !== null) o2 = openCopyDir(f.out, child, made, rel);
          }
          enter(c.fd, o2, c.st);
        } catch (err) {
          closeQuiet(o2);
          closeQuiet(c.fd);
          throw err;
        }
      }
      // Pipes, sockets and devices hold no content: neither copied nor counted, so that a copy and its
      // original have the same fingerprint. A move leaves them behind with the rest.
      else if (copied) {
        const st = fs.lstatSync(at(f.fd, child), { bigint: true, throwIfNoEntry: false });
        if (st !== undefined) copied.add(rel.bytes(), typeOf(st), st);
      }
    }
    return measure ? { type } : { type, sha256: hash.digest('hex') };
  } finally {
    for (const f of stack) {
      closeQuiet(f.out);
      closeQuiet(f.fd);
    }
    closeQuiet(out);
    closeQuiet(e.fd);
  }
}

// The fingerprint of name in dir (see walk).
export function fingerprintAt(dir, name, guard = null) {
  return walk(dir, name, { guard });
}

// Refuses (TreeTooLargeError, French) a tree that a walk could not handle whole (see the bounds above), before
// anything changes; top names it in the message. Reads only folders.
export function checkTreeAt(dir, name, guard = null, top = name) {
  walk(dir, name, { guard, measure: true, top });
}

// Copies name of srcDir to dstName of dstDir (which must not exist) and returns the source's fingerprint,
// taken from the bytes copied. copied, when given, receives what was copied (see Copied). A copy that fails
// half-way is removed, never what stood there before. With removal (a Removal, see below: the destination
// is in the user's folders), only what the copy itself created is removed: anything another program saved
// into the new destination meanwhile stays, with the folders holding it, and the error thrown then carries
// "restes" ({nombre, chemins}, as removeCopiedAt answers).
export function copyAt(srcDir, srcName, dstDir, dstName, { guard = null, copied = null, removal = null } = {}) {
  const made = { top: false, entries: removal === null ? null : new Made() };
  try {
    return walk(srcDir, srcName, {
      dstDir, dstName, guard, made, copied,
    });
  } catch (err) {
    if (made.top) {
      try {
        if (removal === null) removeAt(dstDir, dstName);
        else {
          const left = removeCopiedAt(dstDir, dstName, made.entries, { guard, removal });
          if (left !== null && err !== null && typeof err === 'object') err.restes = left;
        }
      } catch {
        // what could not be removed stays; the error below says what failed
      }
    }
    throw err;
  }
}

// Names a batch of a removal reads at once: the folder is read again after each batch (removals can make
// the system reorder what it lists).
const REMOVE_BATCH = 256;

function openDirForRemoval(dir, name, guard) {
  let fd;
  try {
    fd = openAt(dir, name, WALK_FLAGS);
  } catch (err) {
    if (err.code === 'ENOENT') return null;
    if (err.code === 'ENOTDIR' || err.code === 'ELOOP') return 'entry';
    throw err;
  }
  try {
    if (guard) guard(fs.fstatSync(fd));
  } catch (err) {
    closeQuiet(fd);
    throw err;
  }
  return fd;
}

function unlinkQuiet(dir, name) {
  try {
    fs.unlinkSync(at(dir, name));
    return true;
  } catch (err) {
    if (err.code === 'ENOENT') return true;
    if (err.code === 'EISDIR' || err.code === 'EPERM') return false;
    throw err;
  }
}

// Removes a file, link or whole folder (links are removed, never followed). Nothing there is not an error.
export function removeAt(dir, name, guard = null) {
  const top = asBytes(name);
  const st = lstatAt(dir, top);
  if (st === null) return;
  if (!st.isDirectory() && unlinkQuiet(dir, top)) return;
  const first = openDirForRemoval(dir, top, guard);
  if (first === null) return;
  if (first === 'entry') {
    fs.unlinkSync(at(dir, top));
    return;
  }
  const stack = [{
    parent: dir, name: top, fd: first, names: null, i: 0,
  }];
  try {
    while (stack.length > 0) {
      const f = stack[stack.length - 1];
      if (f.names !== null && f.i >= f.names.length && f.names.length < REMOVE_BATCH) {
        // The last batch was short: the folder is empty unless something appeared meanwhile.
        try {
          fs.rmdirSync(at(f.parent, f.name));
          stack.pop();
          closeQuiet(f.fd);
          continue;
        } catch (err) {
          if (err.code !== 'ENOTEMPTY' && err.code !== 'EEXIST') throw err;
        }
      }
      if (f.names === null || f.i >= f.names.length) {
        f.names = readNames(f.fd, { limit: REMOVE_BATCH });
        f.i = 0;
        if (f.names.length === 0) {
          stack.pop();
          closeQuiet(f.fd);
          fs.rmdirSync(at(f.parent, f.name));
          continue;
        }
      }
      const child = f.names.name(f.i);
      const type = f.names.type(f.i);
      f.i += 1;
      if (type !== T_DIR && unlinkQuiet(f.fd, child)) continue;
      const fd = openDirForRemoval(f.fd, child, guard);
      if (fd === null) continue;
      if (fd === 'entry') {
        fs.unlinkSync(at(f.fd, child));
        continue;
      }
      stack.push({
        parent: f.fd, name: Buffer.from(child), fd, names: null, i: 0,
      });
    }
  } finally {
    for (const f of stack) closeQuiet(f.fd);
  }
}

// How many paths a report of what was left names.
const LEFT_LISTED = 10;

// ---- Removals by name ----
//
// An entry that was checked (or moved, or copied) is removed by name in three steps: it is renamed to a
// private name in its own folder (one step, which takes exactly one entry: whatever stands under the name at
// that moment), its identity is compared there with the one checked, and only then is it removed. Anything
// else (a file an editor saved under that name in the meantime, by writing it beside and renaming it over
// the old one) is put back under its name, or under a leftover name beside it when its name was taken again
// meanwhile, and reported as left. A Removal hears, before each entry takes the private name, which entry
// that is (note), so that a worker ended in between leaves something the next change finds and settles
// (journal.mjs); its privateName is read after note (a rename would replace what lies under it: a removal
// whose private name is still taken by an entry it could not put back takes a fresh one), and settled() is
// called once nothing lies under it. rel is the agent path of the top of the removal, for the reports.

export function privateName(id) {
  return `.talvo-${id}.retrait`;
}

// A removal that nothing needs to find again (entries of the mission folder, the worker's own).
function localRemoval(rel = '') {
  return {
    rel,
    privateName: privateName(crypto().randomUUID()),
    pending: false,
    note() {
      if (this.pending) this.privateName = privateName(crypto().randomUUID());
      this.pending = true;
    },
    settled() {
      this.pending = false;
    },
  };
}

function bigType(st) {
  if (st.isSymbolicLink()) return 'lien';
  if (st.isDirectory()) return 'dossier';
  if (st.isFile()) return 'fichier';
  return 'autre';
}

// The identity a removal compares (st: a stat with bigint values): type, device and inode, and for what is
// not a folder its size and modification time (a rename changes the change time, not these).
export function identityOf(st) {
  const type = bigType(st);
  const id = { type, dev: st.dev, ino: st.ino };
  if (type !== 'dossier') Object.assign(id, { size: st.size, mtimeNs: st.mtimeNs });
  return id;
}

function sameIdentity(st, id) {
  return bigType(st) === id.type && st.dev === id.dev && st.ino === id.ino
    && (id.size === undefined || (st.size === id.size && st.mtimeNs === id.mtimeNs));
}

// Removes the entry name of dir only when it is the one expected (an identity, see identityOf; without size
// the same file whatever its content), through the removal's private name. Returns null when it was removed
// or nothing was there, else the name (bytes) it was left under: its own, or a leftover name.
export function removeChecked(dir, name, expected, removal) {
  const own = asBytes(name);
  moveHooks.beforeRemove?.(dir, own);
  removal.note(own, expected);
  const priv = removal.privateName;
  try {
    fs.renameSync(at(dir, own), at(dir, priv));
  } catch (err) {
    removal.settled();
    if (err.code === 'ENOENT') return null;
    throw err;
  }
  let st = null;
  try {
    moveHooks.underPrivateName?.(dir, priv);
    st = fs.lstatSync(at(dir, priv), { bigint: true });
    if (sameIdentity(st, expected)) {
      if (!st.isDirectory()) {
        fs.unlinkSync(at(dir, priv));
        removal.settled();
        return null;
      }
      try {
        fs.rmdirSync(at(dir, priv));
        removal.settled();
        return null;
      } catch (err) {
        // Something was saved into the folder meanwhile: it goes back with it.
        if (err.code !== 'ENOTEMPTY' && err.code !== 'EEXIST') throw err;
      }
    }
  } catch (err) {
    try {
      putBackAt(dir, priv, own, (st ?? fs.lstatSync(at(dir, priv))).isDirectory());
      removal.settled();
    } catch {
      // It stays under its private name, which the next change finds (see Removal in journal.mjs).
    }
    throw err;
  }
  const kept = putBackAt(dir, priv, own, st.isDirectory());
  removal.settled();
  return kept;
}

// A name beside name for what could not go back under it: name.talvo-reste-<8 hex digits> (its end cut, at a
// character's start, when the whole would pass 255 bytes).
function leftoverName(name) {
  const suffix = Buffer.from(`.talvo-reste-${crypto().randomBytes(4).toString('hex')}`);
  let keep = Math.min(name.length, 255 - suffix.length);
  while (keep > 0 && keep < name.length && (name[keep] & 0xc0) === 0x80) keep -= 1;
  return Buffer.concat([name.subarray(0, keep), suffix]);
}

function removeQuiet(target, isDir) {
  try {
    if (isDir) fs.rmdirSync(target);
    else fs.unlinkSync(target);
  } catch {
    // what another program put there meanwhile stays
  }
}

// Gives the entry priv of dir the name name when nothing stands there, without ever replacing what appeared
// there meanwhile: a second name then the private one removed (a folder, or where the file system has no
// hard links: a rename over an empty placeholder made for it). false when name is taken.
function placeUnder(dir, priv, name, isDir) {
  const from = at(dir, priv);
  const to = at(dir, name);
  if (!isDir) {
    try {
      fs.linkSync(from, to);
      fs.unlinkSync(from);
      return true;
    } catch (err) {
      if (err.code === 'EEXIST') {
        // Already under that name too (a put-back ended half-way): the private name goes.
        const there = fs.lstatSync(to, { bigint: true, throwIfNoEntry: false });
        const mine = fs.lstatSync(from, { bigint: true });
        if (there === undefined || there.dev !== mine.dev || there.ino !== mine.ino) return false;
        fs.unlinkSync(from);
        return true;
      }
      if (err.code === 'ENOENT' || err.code === 'EXDEV') throw err;
      // no hard links on this file system
    }
  }
  try {
    if (isDir) fs.mkdirSync(to, { mode: 0o700 });
    else fs.closeSync(fs.openSync(to, CREATE_FLAGS, 0o600));
  } catch (err) {
    if (err.code === 'EEXIST') return false;
    throw err;
  }
  try {
    fs.renameSync(from, to);
    return true;
  } catch (err) {
    // The placeholder was filled meanwhile (a folder that is not empty any more): it stays as it is now.
    if (err.code === 'ENOTEMPTY' || err.code === 'EEXIST' || err.code === 'ENOTDIR' || err.code === 'EISDIR') {
      if (!isDir) removeQuiet(to, false);
      return false;
    }
    removeQuiet(to, isDir);
    throw err;
  }
}

// Puts the entry priv of dir back under name, or when name is taken under a leftover name beside it.
// Returns the name it now has (bytes).
function putBackAt(dir, priv, name, isDir) {
  if (placeUnder(dir, priv, name, isDir)) return name;
  for (let attempt = 0; attempt < 8; attempt += 1) {
    const other = leftoverName(name);
    if (placeUnder(dir, priv, other, isDir)) return other;
  }
  throw Object.assign(new Error(`« ${displayName(name)} » n’a pas pu être remis en place`), { code: 'EEXIST' });
}

// What a removal left: {nombre, chemins} with the first paths (agent paths, from base, the top's own).
class LeftReport {
  constructor(base) {
    this.base = base;
    this.nombre = 0;
    this.chemins = [];
  }

  // The entry at rel (bytes, below the top; empty: the top).
  add(rel) {
    this.nombre += 1;
    if (this.chemins.length >= LEFT_LISTED) return;
    if (rel.length === 0) this.chemins.push(this.base);
    else this.chemins.push(this.base === '' ? displayName(rel) : `${this.base}/${displayName(rel)}`);
  }

  // The top (whose name is own), left under kept: its own name, or another one beside it.
  addTop(kept, own) {
    if (kept.equals(own)) {
      this.add(kept.subarray(0, 0));
      return;
    }
    this.nombre += 1;
    if (this.chemins.length >= LEFT_LISTED) return;
    const base = this.base.replace(/\/+$/, '');
    const cut = base.lastIndexOf('/');
    this.chemins.push(cut < 0 ? displayName(kept) : `${base.slice(0, cut)}/${displayName(kept)}`);
  }

  result() {
    return this.nombre === 0 ? null : { nombre: this.nombre, chemins: this.chemins };
  }
}

// What a removal by name of the top rel (an agent path) left when the entry went back under kept rather than
// go (removeChecked): {nombre: 1, chemins: [its path]}.
export function leftTop(rel, kept, own) {
  const left = new LeftReport(rel);
  left.addTop(asBytes(kept), asBytes(own));
  return left.result();
}

// Removes, of name in dir, only what copied holds (the same files, links and folders as when they were
// copied, and the pipes, sockets and devices the copy met and left out), each through removeChecked, and
// leaves everything else in place: what appeared or changed meanwhile, and the folders holding it. Returns
// null when nothing was left, else {nombre, chemins}: how many entries were left and the first paths among
// them (agent paths below removal.rel; a leftover name where an entry could not go back under its own).
export function removeCopiedAt(dir, name, copied, { guard = null, removal = null } = {}) {
  const rm = removal ?? localRemoval();
  const top = rm.rel === '' ? displayName(asBytes(name)) : rm.rel;
  const left = new LeftReport(rm.rel);
  const rel = new RelPath();
  const src = asBytes(name);
  const st = fs.lstatSync(at(dir, src), { bigint: true, throwIfNoEntry: false });
  if (st === undefined) return null;
  const topType = bigType(st);
  if (!copied.has(rel.bytes(), topType, st)) {
    left.add(rel.bytes());
    return left.result();
  }
  if (topType !== 'dossier') {
    const kept = removeChecked(dir, src, identityOf(st), rm);
    if (kept !== null) left.addTop(kept, src);
    return left.result();
  }
  // A child of the folder at the top of the stack, left under kept (its own name or a leftover one).
  const leaveKept = (parentLen, kept, isTop) => {
    if (isTop) {
      left.addTop(kept, src);
      return;
    }
    rel.cut(parentLen);
    rel.push(kept);
    left.add(rel.bytes());
  };
  const stack = [];
  let held = 0;
  const enter = (parent, child, fd, identity, parentLen) => {
    let names;
    try {
      names = readNames(fd, { budget: bounds.heldBytes - held });
    } catch (err) {
      closeQuiet(fd);
      if (err.code === 'ETOOBIG') throw tooMany(top);
      throw err;
    }
    held += names.cost;
    stack.push({
      parent, name: Buffer.from(child), fd, names, i: 0, relLen: rel.length, parentLen, leftBefore: left.nombre, identity,
    });
  };
  const opened = (parent, child, expect) => {
    const fd = openAt(parent, child, WALK_FLAGS);
    try {
      const now = fs.fstatSync(fd, { bigint: true });
      if (now.dev !== expect.dev || now.ino !== expect.ino) {
        closeQuiet(fd);
        return null;
      }
      if (guard) guard(fs.fstatSync(fd));
    } catch (err) {
      closeQuiet(fd);
      throw err;
    }
    return fd;
  };
  try {
    const fd = opened(dir, src, st);
    if (fd === null) {
      left.add(rel.bytes());
      return left.result();
    }
    enter(dir, src, fd, identityOf(st), 0);
    while (stack.length > 0) {
      const f = stack[stack.length - 1];
      if (f.i >= f.names.length) {
        stack.pop();
        held -= f.names.cost;
        closeQuiet(f.fd);
        rel.cut(f.relLen);
        // What was left below keeps the folder holding it.
        if (left.nombre > f.leftBefore) continue;
        const kept = removeChecked(f.parent, f.name, f.identity, rm);
        if (kept !== null) leaveKept(f.parentLen, kept, stack.length === 0);
        continue;
      }
      const child = f.names.name(f.i);
      f.i += 1;
      rel.cut(f.relLen);
      rel.push(child);
      const cst = fs.lstatSync(at(f.fd, child), { bigint: true, throwIfNoEntry: false });
      if (cst === undefined) continue; // removed meanwhile
      const type = bigType(cst);
      if (!copied.has(rel.bytes(), type, cst)) {
        left.add(rel.bytes());
        continue;
      }
      if (type !== 'dossier') {
        const kept = removeChecked(f.fd, child, identityOf(cst), rm);
        if (kept !== null) leaveKept(f.relLen, kept, false);
        continue;
      }
      const cfd = opened(f.fd, child, cst);
      if (cfd === null) {
        left.add(rel.bytes());
        continue;
      }
      enter(f.fd, child, cfd, identityOf(cst), f.relLen);
    }
  } finally {
    for (const f of stack) closeQuiet(f.fd);
  }
  return left.result();
}

// Settles what a removal ended half-way left under the private name priv, below the entry top of dir (or
// beside it): removed when it is the entry noted (name, expected), else put back under name. Folders are
// looked through without following links; guard refuses the mission folder. Returns false when the private
// name was not found (nothing to settle), true once settled.
export function settlePrivate(dir, top, priv, name, expected, guard = null) {
  const found = findPrivate(dir, asBytes(top), priv, guard);
  if (found === null) return false;
  try {
    const st = fs.lstatSync(at(found, priv), { bigint: true });
    if (sameIdentity(st, expected)) {
      try {
        if (st.isDirectory()) fs.rmdirSync(at(found, priv));
        else fs.unlinkSync(at(found, priv));
        return true;
      } catch (err) {
        if (err.code !== 'ENOTEMPTY' && err.code !== 'EEXIST') throw err;
      }
    }
    putBackAt(found, priv, asBytes(name), st.isDirectory());
    return true;
  } finally {
    if (found !== dir) closeQuiet(found);
  }
}

// The folder holding priv: dir itself, or a folder below top (opened, for walking); null when none does.
function findPrivate(dir, top, priv, guard) {
  if (lstatAt(dir, priv) !== null) return dir;
  const first = openDirForRemoval(dir, top, guard);
  if (first === null || first === 'entry') return null;
  const stack = [{ fd: first, names: null, i: 0 }];
  let held = 0;
  try {
    while (stack.length > 0) {
      const f = stack[stack.length - 1];
      if (f.names === null) {
        if (lstatAt(f.fd, priv) !== null) {
          stack.pop();
          return f.fd;
        }
        f.names = readNames(f.fd, { budget: bounds.heldBytes - held });
        held += f.names.cost;
      }
      if (f.i >= f.names.length) {
        stack.pop();
        held -= f.names.cost;
        closeQuiet(f.fd);
        continue;
      }
      const child = f.names.name(f.i);
      const type = f.names.type(f.i);
      f.i += 1;
      if ((type !== T_DIR && type !== T_UNKNOWN) || stack.length > bounds.maxDepth * 8) continue;
      const fd = openDirForRemoval(f.fd, child, guard);
      if (fd !== null && fd !== 'entry') stack.push({ fd, names: null, i: 0 });
    }
    return null;
  } finally {
    for (const f of stack) closeQuiet(f.fd);
  }
}

// Puts a placeholder at name of dir that the rename of an item of type st then replaces: an empty folder
// for a folder, an empty file otherwise, made only if nothing is there (a rename would silently replace an
// empty folder, or a file, that appeared after a check). Returns its identity.
function placeholder(dir, name, st) {
  if (st.isDirectory()) fs.mkdirSync(at(dir, name), { mode: 0o700 });
  else fs.closeSync(fs.openSync(at(dir, name), CREATE_FLAGS, 0o600));
  const made = identityOf(fs.lstatSync(at(dir, name), { bigint: true }));
  return made;
}

// Moves name of srcDir to dstName of dstDir, which must not exist: a rename, or across file systems a copy
// then the removal of what was copied (what appeared or changed in the source meanwhile stays there). With
// noReplace, something that appeared at the destination meanwhile is never replaced (a file or link is
// linked, then its old name removed through removeChecked; a folder is renamed over a placeholder made
// first). from and to are the Removals of the two ends (see above; by default ones nothing finds again),
// their rel the agent paths. Returns null, or what was left in the source ({nombre, chemins}, see
// removeCopiedAt). A copy that fails leaves the source as it was (its error may carry "restes", see copyAt).
export function moveAt(srcDir, srcName, dstDir, dstName, {
  guard = null, noReplace = false, from = null, to = null,
} = {}) {
  const src = asBytes(srcName);
  const dst = asBytes(dstName);
  const fromRemoval = from ?? localRemoval();
  let mine = null;
  try {
    if (noReplace) {
      const st = fs.lstatSync(at(srcDir, src));
      if (!st.isDirectory()) {
        let linked = false;
        try {
          fs.linkSync(at(srcDir, src), at(dstDir, dst));
          linked = true;
        } catch (err) {
          if (err.code === 'EEXIST' || err.code === 'EXDEV' || err.code === 'ENOENT') throw err;
          // No hard links on this file system: a rename over a placeholder below.
        }
        if (linked) {
          // The old name goes only while it is still the file now at the destination.
          const moved = fs.lstatSync(at(dstDir, dst), { bigint: true });
          const kept = removeChecked(srcDir, src, { type: bigType(moved), dev: moved.dev, ino: moved.ino }, fromRemoval);
          return kept === null ? null : leftTop(fromRemoval.rel, kept, src);
        }
      }
      mine = placeholder(dstDir, dst, st);
    }
    moveHooks.beforeRename?.();
    fs.renameSync(at(srcDir, src), at(dstDir, dst));
    return null;
  } catch (err) {
    // The placeholder goes when it is still the one made, untouched (a file: still empty).
    if (mine !== null) {
      try {
        removeChecked(dstDir, dst, mine, to ?? localRemoval());
      } catch {
        // it stays
      }
    }
    if (err.code !== 'EXDEV') throw err;
  }
  const copied = new Copied();
  copyAt(srcDir, src, dstDir, dst, { guard, copied, removal: to ?? localRemoval() });
  return removeCopiedAt(srcDir, src, copied, { guard, removal: fromRemoval });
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
  return a.type === b.type && a.sha256 === b.sha256 && a.taille === b.taille && a.cible === b.cible
    && a.cibleOctets === b.cibleOctets;
}

// The fingerprint of bytes written as one file.
export function bytesFingerprint(bytes) {
  return { type: 'fichier', taille: bytes.length, sha256: createHash('sha256').update(bytes).digest('hex') };
}

// The fingerprint of an empty folder (the hash of nothing).
export const EMPTY_FOLDER = Object.freeze({
  type: 'dossier', sha256: 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855',
});
