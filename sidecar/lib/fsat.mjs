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
// A folder opened to be read, changed or flushed, never through a link.
export const DIR_FLAGS = C.O_RDONLY | C.O_DIRECTORY | C.O_NOFOLLOW;
// A file opened to be read: never a link, and a pipe never blocks the open.
export const READ_FLAGS = C.O_RDONLY | C.O_NOFOLLOW | C.O_NONBLOCK;
// A file that must not exist yet (O_EXCL never follows a link either).
export const CREATE_FLAGS = C.O_WRONLY | C.O_CREAT | C.O_EXCL | C.O_NOFOLLOW;

const FD_DIR = '/proc/self/fd/';

export function at(dir, name) {
  return `${FD_DIR}${dir}/${name}`;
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
