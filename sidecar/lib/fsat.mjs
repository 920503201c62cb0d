// File-system calls relative to an open folder. at(dir, name) names the entry "name" of the folder open as
// descriptor dir through /proc/self/fd: the kernel looks "name" up in that very folder, whatever has become
// of the path that led to it (a folder renamed, or replaced by a link, after it was opened). Every call here
// acts on the last name itself and never follows it when it is a link. All calls are synchronous: the worker
// serves one request at a time, and a synchronous call costs far less than a round trip to libuv's pool.

import { builtin, fs } from './builtin.mjs';

// Hashes and random ids are not needed to list or read: the module is taken on first use.
export function crypto() {
  return builtin('crypto');
}

const C = fs.constants;
// Not exported by Node; the same value on every architecture Node runs on under Linux.
export const O_PATH = 0o10000000;

// A folder used only to reach what it holds (no read permission needed), never through a link.
export const WALK_FLAGS = O_PATH | C.O_DIRECTORY | C.O_NOFOLLOW;
// Any entry held as it is, without being opened for reading (a link itself, never what it points to): its inode
// cannot be handed to another file while it is held.
export const PIN_FLAGS = O_PATH | C.O_NOFOLLOW;
// A folder opened to be read, changed or flushed, never through a link.
export const DIR_FLAGS = C.O_RDONLY | C.O_DIRECTORY | C.O_NOFOLLOW;
// A file opened to be read: never a link, and a pipe never blocks the open.
export const READ_FLAGS = C.O_RDONLY | C.O_NOFOLLOW | C.O_NONBLOCK;
// A file that must not exist yet (O_EXCL never follows a link either).
export const CREATE_FLAGS = C.O_WRONLY | C.O_CREAT | C.O_EXCL | C.O_NOFOLLOW;

const FD_DIR = '/proc/self/fd/';

// name is a text (its UTF-8 bytes name the entry) or the bytes of the name themselves (a Buffer), as a folder
// listing gives them: names that are not UTF-8 are then reached exactly.
export function at(dir, name) {
  if (typeof name === 'string') return `${FD_DIR}${dir}/${name}`;
  const prefix = `${FD_DIR}${dir}/`;
  const out = Buffer.allocUnsafe(prefix.length + name.length);
  out.latin1Write(prefix, 0);
  name.copy(out, prefix.length);
  return out;
}

// The path that reopens what the descriptor fd holds (no name is looked up).
export function self(fd) {
  return `${FD_DIR}${fd}`;
}

let fdPaths = null;
export function fdPathsAvailable() {
  if (fdPaths === null) fdPaths = fs.statSync('/proc/self/fd', { throwIfNoEntry: false })?.isDirectory() ?? false;
  return fdPaths;
}

// The kind of what a stat describes, in the words of the replies and the journal.
export function typeOf(st) {
  if (st.isSymbolicLink()) return 'lien';
  if (st.isDirectory()) return 'dossier';
  if (st.isFile()) return 'fichier';
  return 'autre';
}

// lstat of name in dir; null when nothing is there.
export function lstatAt(dir, name) {
  return fs.lstatSync(at(dir, name), { throwIfNoEntry: false }) ?? null;
}

export function openAt(dir, name, flags, mode) {
  return fs.openSync(at(dir, name), flags, mode);
}

export function closeQuiet(fd) {
  if (fd === null || fd === undefined) return;
  try {
    fs.closeSync(fd);
  } catch {
    // already closed
  }
}

// The entries of the folder open as dir (names and types as the folder reports them).
export function entriesOf(dir) {
  return fs.readdirSync(self(dir), { withFileTypes: true });
}

// Entries in a fixed order (by their UTF-16 code units), whatever order the system lists them in.
export function sortedEntriesOf(dir) {
  return entriesOf(dir).sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
}

// Types of the entries of a Names, as the folder reports them (UNKNOWN: the file system does not say).
export const T_UNKNOWN = 0;
export const T_FILE = 1;
export const T_DIR = 2;
export const T_LINK = 3;
export const T_OTHER = 4;

function direntCode(d) {
  if (d.isFile()) return T_FILE;
  if (d.isDirectory()) return T_DIR;
  if (d.isSymbolicLink()) return T_LINK;
  if (d.isFIFO() || d.isSocket() || d.isCharacterDevice() || d.isBlockDevice()) return T_OTHER;
  return T_UNKNOWN;
}

// The names of a folder as bytes, with their types, held in one buffer outside the JavaScript heap: a folder
// of hundreds of thousands of names costs a few objects, not one string per name.
export class Names {
  constructor() {
    this.bytes = Buffer.allocUnsafe(4096);
    this.used = 0;
    this.starts = new Uint32Array(65);
    this.types = new Uint8Array(64);
    this.length = 0;
    this.order = null;
  }

  // Bytes held (names, their offsets, types and order).
  get cost() {
    return this.bytes.length + this.starts.length * 9;
  }

  push(name, type) {
    if (this.used + name.length > this.bytes.length) {
      const bigger = Buffer.allocUnsafe(Math.max(this.bytes.length * 2, this.used + name.length));
      this.bytes.copy(bigger, 0, 0, this.used);
      this.bytes = bigger;
    }
    if (this.length + 2 > this.starts.length) {
      const starts = new Uint32Array(this.starts.length * 2);
      starts.set(this.starts);
      this.starts = starts;
      const types = new Uint8Array(starts.length);
      types.set(this.types);
      this.types = types;
    }
    name.copy(this.bytes, this.used);
    this.used += name.length;
    this.types[this.length] = type;
    this.length += 1;
    this.starts[this.length] = this.used;
  }

  index(i) {
    return this.order === null ? i : this.order[i];
  }

  // The i-th name (in order, once sorted): a view into the held bytes, valid while this object lives.
  name(i) {
    const k = this.index(i);
    return this.bytes.subarray(this.starts[k], this.starts[k + 1]);
  }

  type(i) {
    return this.types[this.index(i)];
  }

  // Sorts the names by their bytes. A folder holding names with characters beyond U+FFFF gets the order
  // names had when they were compared as text (UTF-16 code units), so that fingerprints taken before stay
  // valid: names that are UTF-8 in that order, then the others by their bytes.
  sort() {
    const { bytes, starts } = this;
    const order = new Uint32Array(this.length);
    for (let i = 0; i < order.length; i += 1) order[i] = i;
    const used = bytes.subarray(0, this.used);
    const astral = [0xf0, 0xf1, 0xf2, 0xf3, 0xf4].some((b) => used.indexOf(b) !== -1);
    if (!astral) {
      order.sort((a, b) => bytes.compare(bytes, starts[b], starts[b + 1], starts[a], starts[a + 1]));
    } else {
      const texts = Array.from(order, (k) => {
        const name = bytes.subarray(starts[k], starts[k + 1]);
        return isUtf8(name) ? name.toString('utf8') : null;
      });
      order.sort((a, b) => {
        const ta = texts[a];
        const tb = texts[b];
        if (ta !== null && tb !== null) return ta < tb ? -1 : ta > tb ? 1 : 0;
        if (ta !== null) return -1;
        if (tb !== null) return 1;
        return bytes.compare(bytes, starts[b], starts[b + 1], starts[a], starts[a + 1]);
      });
    }
    this.order = order;
    return this;
  }
}

// Reads the names of the folder open as dir (the folder is opened afresh: from its first entry). At most
// limit names; skip(name) leaves a name out. Throws an error of code "ETOOBIG" when holding them would pass
// budget bytes (nothing is kept).
export function readNames(dir, { budget = Infinity, limit = Infinity, skip = null } = {}) {
  const names = new Names();
  const handle = fs.opendirSync(self(dir), { encoding: 'buffer', bufferSize: 1024 });
  try {
    while (names.length < limit) {
      const d = handle.readSync();
      if (d === null) break;
      if (skip !== null && skip(d.name)) continue;
      names.push(d.name, direntCode(d));
      if (names.cost > budget) throw Object.assign(new Error('trop de noms'), { code: 'ETOOBIG' });
    }
  } finally {
    handle.closeSync();
  }
  return names;
}

const { isUtf8 } = builtin('buffer');

// A name's bytes as text: UTF-8 as it is; any byte that is not part of a UTF-8 character is written "\xHH".
export function displayName(bytes) {
  if (isUtf8(bytes)) return bytes.toString('utf8');
  let out = '';
  let i = 0;
  while (i < bytes.length) {
    const b = bytes[i];
    const len = b < 0x80 ? 1 : b >= 0xc2 && b <= 0xdf ? 2 : b >= 0xe0 && b <= 0xef ? 3 : b >= 0xf0 && b <= 0xf4 ? 4 : 0;
    if (len > 0 && i + len <= bytes.length && isUtf8(bytes.subarray(i, i + len))) {
      out += bytes.toString('utf8', i, i + len);
      i += len;
    } else {
      out += `\\x${b.toString(16).toUpperCase().padStart(2, '0')}`;
      i += 1;
    }
  }
  return out;
}

export function isUtf8Name(bytes) {
  return isUtf8(bytes);
}

// Flushes the folder open as dir (any descriptor: a walking one is reopened for reading).
export function syncDir(dir) {
  const fd = fs.openSync(self(dir), C.O_RDONLY | C.O_DIRECTORY);
  try {
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
}

// Flushes several descriptors at once (each on its own thread of libuv's pool): the disk then serves
// them together rather than one after the other.
export function syncAll(fds) {
  return Promise.all(fds.map((fd) => new Promise((resolve, reject) => {
    fs.fsync(fd, (err) => (err ? reject(err) : resolve()));
  })));
}

// Writes the whole buffer at the descriptor's position.
export function writeAll(fd, buf) {
  let off = 0;
  while (off < buf.length) off += fs.writeSync(fd, buf, off, buf.length - off);
}
