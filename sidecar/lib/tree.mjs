// Copies, fingerprints, moves and removals of files and folder trees, through descriptors: each folder of a
// tree is opened from the folder above it without following links, and what it holds is reached from that
// descriptor (fsat.mjs), so a folder swapped for a link during a walk is never followed. Symbolic links are
// copied as links and never followed; other special files (pipes, sockets, devices) are never opened,
// copied or counted inside a folder. Contents go through one reused buffer (never a whole file in memory).
//
// A guard, when given, is called with the stat of every folder the walk enters and throws to refuse it
// (the mission folder is never walked as part of the user's tree).
//
// What is taken away by name after a check (a moved item's old name, what a move across file systems or a
// failed copy leaves behind) goes through removals.mjs.

import { fs, path } from './builtin.mjs';
import { UserError } from './errors.mjs';
import {
  CREATE_FLAGS, DIR_FLAGS, PIN_FLAGS, READ_FLAGS, T_DIR, T_FILE, T_LINK, T_OTHER, WALK_FLAGS, at, closeQuiet, crypto,
  displayName, isUtf8Name, lstatAt, openAt, readNames, typeOf, writeAll,
} from './fsat.mjs';
import {
  LeftReport, identityOf, inodeOf, leftTop, localRemoval, pinAt, removeChecked,
} from './removals.mjs';

export { typeOf };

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

// Test seams (never request members; those of removals by name are in removals.mjs). beforeRename() is called
// by moveAt just before the rename that puts an item in place; beforeFileBytes(dir, name) once a copy has
// created a file, before its bytes are written (it may throw, as a full disk would).
export const moveHooks = { beforeRename: null, beforeFileBytes: null };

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

// Sorted 8-byte keys, held outside the JavaScript heap.
class Keys {
  constructor() {
    this.keys = new BigUint64Array(256);
    this.length = 0;
    this.sorted = true;
  }

  add(key) {
    if (this.length === this.keys.length) {
      const bigger = new BigUint64Array(this.keys.length * 2);
      bigger.set(this.keys);
      this.keys = bigger;
    }
    this.keys[this.length++] = key;
    this.sorted = false;
  }

  has(key) {
    if (!this.sorted) {
      this.keys = this.keys.slice(0, this.length).sort();
      this.sorted = true;
    }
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

// What was copied, by identity (the same file: device, inode, birth time, and for files and links size and
// times): the removal that follows a copy removes only these. Each entry is an 8-byte digest of its path and
// identity.
export class Copied {
  constructor() {
    this.keys = new Keys();
  }

  key(rel, type, st) {
    const h = createHash('sha256').update(rel).update(NUL).update(`${type}\0${st.dev}\0${st.ino}\0${st.birthtimeNs}`);
    if (type !== 'dossier') h.update(`\0${st.size}\0${st.mtimeNs}\0${st.ctimeNs}`);
    return h.digest().readBigUInt64LE(0);
  }

  add(rel, type, st) {
    this.keys.add(this.key(rel, type, st));
  }

  has(rel, type, st) {
    return this.keys.has(this.key(rel, type, st));
  }
}

// What a copy created: a copy that fails removes that and nothing else. An entry it made is its own wherever
// it is in the copy and whatever was written into it since; anything else is another program's, even on the
// same inode (the system hands a freed inode out again, ext4 at once). Each entry the copy makes stays open
// (pinned: its inode cannot go to another file) from its creation until a time stamp of its file system later
// than its birth has been read while it was held (where the file system keeps no birth time: later than the
// copy's last change to it, which is then what tells it apart): whatever is created on its inode after that is
// born later. Pinned entries are known by device and inode (and birth time); released ones by a digest of
// device, inode and that time. The stamps are the change times of what the copy writes next; at most HELD
// entries wait for one, past which the copy waits for the file system's clock (at most CLOCK_WAIT_MS) and
// changes the dates of an entry of its own again for a fresh stamp; an entry still not told apart is
// forgotten: a failed copy leaves it in place, and says so.
const HELD = 64;
const CLOCK_WAIT_MS = 20;
let sleeper = null;

function sleepMs(ms) {
  if (sleeper === null) sleeper = new Int32Array(new SharedArrayBuffer(4));
  Atomics.wait(sleeper, 0, 0, ms);
}

class Made {
  constructor() {
    this.released = new Keys();
    // "dev:ino" → {fd, dev, ino, birth, time, touch}, every entry still open.
    this.pinned = new Map();
    // The pinned entries whose last change is done, waiting for a later stamp.
    this.waiting = [];
    this.stuck = false;
  }

  static key(dev, ino, time) {
    return BigInt.asUintN(64, (ino * 0x9e3779b97f4a7c15n) ^ (dev * 0xc2b2ae3d27d4eb4fn) ^ (time * 0x165667b19e3779f9n));
  }

  // The time that tells the entry of st from a later one on its inode: its birth, else its last change.
  static timeOf(st) {
    return st.birthtimeNs > 0n ? st.birthtimeNs : st.ctimeNs;
  }

  // The entry just created, open as fd (closed here if this fails). Returns its stat.
  pin(fd) {
    let st;
    try {
      st = fs.fstatSync(fd, { bigint: true });
    } catch (err) {
      closeQuiet(fd);
      throw err;
    }
    this.pinned.set(`${st.dev}:${st.ino}`, {
      fd, dev: st.dev, ino: st.ino, birth: st.birthtimeNs, time: 0n, touch: null, done: false, link: st.isSymbolicLink(),
    });
    return st;
  }

  // The copy's last change to the entry open as fd is done (st: its stat now, when already read). touch(),
  // when given, makes that change again (its dates set again), for a fresh stamp.
  done(fd, touch = null, st = fs.fstatSync(fd, { bigint: true })) {
    const e = this.pinned.get(`${st.dev}:${st.ino}`);
    e.time = Made.timeOf(st);
    e.touch = touch;
    e.done = true;
    this.waiting.push(e);
    this.release(st.dev, st.ctimeNs);
    if (this.waiting.length > HELD) this.waitForClock();
  }

  // Releases the waiting entries of device dev told apart by the stamp now (read while they were held).
  release(dev, now) {
    let kept = 0;
    for (const e of this.waiting) {
      if (e.dev === dev && e.time < now) {
        this.released.add(Made.key(e.dev, e.ino, e.time));
        this.unpin(e);
      } else this.waiting[kept++] = e;
    }
    this.waiting.length = kept;
  }

  unpin(e) {
    this.pinned.delete(`${e.dev}:${e.ino}`);
    closeQuiet(e.fd);
  }

  // The entry whose dates the copy can change again for a fresh stamp: the newest one done that is not a link
  // (its dates set again as they were), else the newest one still being written, a folder being filled
  // (its dates are set when it is done).
  clock() {
    const done = this.waiting.findLast((e) => e.touch !== null);
    if (done !== undefined) return done;
    const busy = [...this.pinned.values()].findLast((e) => !e.done && !e.link);
    if (busy === undefined) return undefined;
    busy.touch = () => {
      const now = Date.now() / 1000;
      fs.futimesSync(busy.fd, now, now);
    };
    return busy;
  }

  // Waits for a later stamp (one last try once CLOCK_WAIT_MS have passed, however long the waits took). A
  // clock that did not move is not waited for again during this copy.
  waitForClock() {
    const source = this.stuck ? undefined : this.clock();
    const until = Date.now() + CLOCK_WAIT_MS;
    for (let last = false; source !== undefined && this.waiting.length > HELD && !last;) {
      last = Date.now() >= until;
      sleepMs(1);
      source.touch();
      const st = fs.fstatSync(source.fd, { bigint: true });
      if (source.done && source.birth === 0n) source.time = st.ctimeNs;
      this.release(source.dev, st.ctimeNs);
    }
    if (this.waiting.length > HELD) this.stuck = true;
    while (this.waiting.length > HELD) this.unpin(this.waiting.shift());
  }

  has(rel, type, st) {
    const e = this.pinned.get(`${st.dev}:${st.ino}`);
    if (e !== undefined) return e.birth === 0n || st.birthtimeNs === e.birth;
    return this.released.has(Made.key(st.dev, st.ino, Made.timeOf(st)));
  }

  close() {
    for (const e of this.pinned.values()) closeQuiet(e.fd);
    this.pinned.clear();
    this.waiting = [];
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

// What the copy creates is made.entries's to close once it holds it (a Made; see there); without one, the
// copy closes it itself.
function copyFileBody(src, dstDir, dstName, made = null) {
  const hash = createHash('sha256');
  const mine = made?.entries ?? null;
  let out = null;
  let held = false;
  if (dstDir !== null) {
    out = openAt(dstDir, asBytes(dstName), CREATE_FLAGS, 0o600);
    if (made) made.top = true;
  }
  try {
    if (out !== null) {
      if (mine !== null) {
        held = true;
        mine.pin(out);
      }
      moveHooks.beforeFileBytes?.(dstDir, dstName);
    }
    // The final mode is set while the file is open: a read-only mode does not stop this writer.
    if (out !== null) fs.fchmodSync(out, src.st.mode & 0o7777);
    const taille = pump(src.fd, src.st, hash, out);
    if (out !== null) {
      const atime = src.st.atimeMs / 1000;
      const mtime = src.st.mtimeMs / 1000;
      fs.futimesSync(out, atime, mtime);
      if (mine !== null) mine.done(out, () => fs.futimesSync(out, atime, mtime));
    }
    return { taille, sha256: hash.digest('hex') };
  } finally {
    if (!held) closeQuiet(out);
  }
}

function openCopyDir(dstDir, dstName, made = null) {
  fs.mkdirSync(at(dstDir, dstName), { mode: 0o700 });
  const fd = openAt(dstDir, dstName, DIR_FLAGS);
  if (made?.entries) made.entries.pin(fd);
  return fd;
}

// Makes the link name in dir; made.entries, when given, receives it (only when it is still the link made).
function copyLink(cible, dir, name, made) {
  fs.symlinkSync(cible, at(dir, name));
  if (made?.entries) {
    let fd;
    try {
      fd = openAt(dir, name, PIN_FLAGS);
    } catch {
      return; // gone meanwhile
    }
    const st = made.entries.pin(fd);
    if (st.isSymbolicLink()) made.entries.done(fd, null, st);
  }
}

// Gives the folder copied (open as out) its mode and dates, its last change.
function finishCopyDir(out, st, made) {
  const atime = st.atimeMs / 1000;
  const mtime = st.mtimeMs / 1000;
  fs.fchmodSync(out, st.mode & 0o7777);
  fs.futimesSync(out, atime, mtime);
  made?.entries?.done(out, () => fs.futimesSync(out, atime, mtime));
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
      return { type, ...copyFileBody(e, dstDir, dstName, made) };
    } finally {
      closeQuiet(e.fd);
    }
  }
  if (type === 'lien') {
    if (measure) return { type };
    const st = copied ? fs.lstatSync(at(dir, src), { bigint: true }) : null;
    const cible = linkTarget(dir, src);
    if (dstDir !== null) {
      copyLink(cible, dstDir, asBytes(dstName), made);
      made.top = true;
    }
    if (copied) copied.add(rel.bytes(), type, st);
    return { type, ...targetPrint(cible) };
  }
  if (type === 'autre') return { type };

  const hash = measure ? null : createHash('sha256');
  // The folders copied are made.entries's to close once it holds them.
  const release = made.entries ? () => {} : closeQuiet;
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
      out = openCopyDir(dstDir, asBytes(dstName), made);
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
      release(o);
      throw err;
    }
    while (stack.length > 0) {
      const f = stack[stack.length - 1];
      if (f.i >= f.names.length) {
        stack.pop();
        held -= f.names.cost;
        try {
          if (f.out !== null) finishCopyDir(f.out, f.st, made);
        } finally {
          release(f.out);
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
          h = copyFileBody(c, f.out, child, made);
        } finally {
          closeQuiet(c.fd);
        }
        hash.update(rel.bytes());
        hash.update(`\0f\0${h.taille}\0${h.sha256}\n`);
      } else if (c.type === 'lien') {
        if (measure) continue;
        const st = copied ? fs.lstatSync(at(f.fd, child), { bigint: true }) : null;
        const cible = linkTarget(f.fd, child);
        if (f.out !== null) copyLink(cible, f.out, child, made);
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
            if (f.out !== null) o2 = openCopyDir(f.out, child, made);
          }
          enter(c.fd, o2, c.st);
        } catch (err) {
          release(o2);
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
      release(f.out);
      closeQuiet(f.fd);
    }
    release(out);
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
// half-way is removed, never what stood there before. With removal (a Removal of removals.mjs: the
// destination is in the user's folders), only what the copy itself created is removed (see Made): anything
// another program saved into the new destination meanwhile stays, with the folders holding it, and so does
// what the copy made but can no longer tell apart from it; the error thrown then carries "restes" ({nombre,
// chemins}, as removeCopiedAt answers).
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
  } finally {
    made.entries?.close();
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

// Removes, of name in dir, only what copied holds (the same files, links and folders as when they were
// copied, and the pipes, sockets and devices the copy met and left out; or, copied being a Made, what a copy
// made), each through removeChecked, and leaves everything else in place: what appeared or changed
// meanwhile, and the folders holding it. Each entry is held (pinned) from its comparison with copied to its
// removal. Returns null when nothing was left, else {nombre, chemins}: how many entries were left and the
// first paths among them (agent paths below removal.rel; a leftover name where an entry could not go back
// under its own).
export function removeCopiedAt(dir, name, copied, { guard = null, removal = null } = {}) {
  const rm = removal ?? localRemoval();
  const top = rm.rel === '' ? displayName(asBytes(name)) : rm.rel;
  const left = new LeftReport(rm.rel);
  const rel = new RelPath();
  const src = asBytes(name);
  // The agent path of the folder holding the top.
  const topFolder = rm.rel.includes('/') ? rm.rel.slice(0, rm.rel.lastIndexOf('/')) : '.';
  const first = pinAt(dir, src);
  if (first === null) return null;
  const topType = typeOf(first.st);
  if (!copied.has(rel.bytes(), topType, first.st)) {
    closeQuiet(first.fd);
    left.add(rel.bytes());
    return left.result();
  }
  if (topType !== 'dossier') {
    try {
      const kept = removeChecked(dir, src, identityOf(first.st), rm, { pin: first, folder: topFolder });
      if (kept !== null) left.addTop(kept, src);
    } finally {
      closeQuiet(first.fd);
    }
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
  // Enters the folder child of parent, held as pin, of agent path text.
  const enter = (parent, child, pin, parentLen, text) => {
    let names;
    try {
      if (guard) guard(fs.fstatSync(pin.fd));
      names = readNames(pin.fd, { budget: bounds.heldBytes - held });
    } catch (err) {
      closeQuiet(pin.fd);
      if (err.code === 'ETOOBIG') throw tooMany(top);
      throw err;
    }
    held += names.cost;
    stack.push({
      parent, name: Buffer.from(child), pin, fd: pin.fd, names, i: 0, relLen: rel.length, parentLen, leftBefore: left.nombre, text,
    });
  };
  try {
    enter(dir, src, first, 0, rm.rel);
    while (stack.length > 0) {
      const f = stack[stack.length - 1];
      if (f.i >= f.names.length) {
        stack.pop();
        held -= f.names.cost;
        rel.cut(f.relLen);
        try {
          // What was left below keeps the folder holding it.
          if (left.nombre > f.leftBefore) continue;
          const folder = stack.length === 0 ? topFolder : stack[stack.length - 1].text;
          const kept = removeChecked(f.parent, f.name, identityOf(f.pin.st), rm, { pin: f.pin, folder });
          if (kept !== null) leaveKept(f.parentLen, kept, stack.length === 0);
        } finally {
          closeQuiet(f.fd);
        }
        continue;
      }
      const child = f.names.name(f.i);
      f.i += 1;
      rel.cut(f.relLen);
      rel.push(child);
      const pin = pinAt(f.fd, child);
      if (pin === null) continue; // removed meanwhile
      const type = typeOf(pin.st);
      if (!copied.has(rel.bytes(), type, pin.st)) {
        closeQuiet(pin.fd);
        left.add(rel.bytes());
        continue;
      }
      if (type !== 'dossier') {
        try {
          const kept = removeChecked(f.fd, child, identityOf(pin.st), rm, { pin, folder: f.text });
          if (kept !== null) leaveKept(f.relLen, kept, false);
        } finally {
          closeQuiet(pin.fd);
        }
        continue;
      }
      enter(f.fd, child, pin, f.relLen, f.text === '' ? '' : `${f.text}/${displayName(child)}`);
    }
  } finally {
    for (const f of stack) closeQuiet(f.fd);
  }
  return left.result();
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
// first). from and to are the Removals of the two ends (removals.mjs; by default ones nothing finds again),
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
          const kept = removeChecked(srcDir, src, inodeOf(moved), fromRemoval);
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
