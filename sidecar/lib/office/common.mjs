// What the document actions share: argument reading, reading a document of the granted folder, writing one
// through the journal, and keeping replies well under the worker's reply bound.

import fs from 'node:fs';
import { UserError } from '../errors.mjs';
import { READ_FLAGS, closeQuiet, openAt, self } from '../fsat.mjs';
import { withChanges } from '../journal.mjs';
import { withRoot } from '../paths.mjs';

// Documents read inside the worker are parsed in memory, and the worker runs with a 128 MiB heap.
export const MAX_DOCUMENT_BYTES = 16 * 1024 * 1024;
// A reply line may hold 128 000 bytes; the document replies stay under this, leaving room for the envelope.
export const REPLY_BUDGET_BYTES = 100000;

export function args(req) {
  return req.args && typeof req.args === 'object' && !Array.isArray(req.args) ? req.args : {};
}

export function extensionOf(rel) {
  const base = rel.split('/').pop() ?? '';
  const dot = base.lastIndexOf('.');
  return dot > 0 ? base.slice(dot).toLowerCase() : '';
}

// The "path" argument (or another key), a string that must be given.
export function pathArg(a, key, missing) {
  const value = a[key];
  if (typeof value !== 'string' || value === '') throw new UserError(missing);
  return value;
}

export function requireExtension(rel, allowed, message) {
  if (!allowed.includes(extensionOf(rel))) throw new UserError(message);
}

// Opens a document of the granted folder (an existing regular file, reached through descriptors and never
// through a link) and runs use(fd, st, abs) on it.
async function withDocument(req, rel, use) {
  return withRoot(req, (root) => {
    const place = root.place(rel, { mustExist: true });
    if (place.isRoot || !place.st.isFile()) throw new UserError(`« ${rel} » n’est pas un fichier`);
    const fd = openAt(place.dir, place.name, READ_FLAGS);
    try {
      const st = fs.fstatSync(fd);
      if (!st.isFile()) throw new UserError(`« ${rel} » n’est pas un fichier`);
      return use(fd, st, place.abs);
    } finally {
      closeQuiet(fd);
    }
  });
}

function tooLarge(rel, size, maxBytes) {
  return new UserError(`« ${rel} » est trop volumineux pour être lu ici (${megabytes(size)} ; `
    + `${megabytes(maxBytes)} au plus)`);
}

// Reads a document of the granted folder: an existing regular file, not too large for the worker.
export async function readDocument(req, rel, maxBytes = MAX_DOCUMENT_BYTES) {
  return withDocument(req, rel, (fd, st, abs) => {
    if (st.size > maxBytes) throw tooLarge(rel, st.size, maxBytes);
    // Read through the descriptor, and never more than the bound even when the file grows meanwhile.
    const bytes = Buffer.allocUnsafe(Math.min(st.size, maxBytes) + 1);
    let got = 0;
    for (let n; got < bytes.length && (n = fs.readSync(fd, bytes, got, bytes.length - got, got)) > 0;) got += n;
    if (got > maxBytes) throw tooLarge(rel, got, maxBytes);
    return { abs, bytes: bytes.subarray(0, got) };
  });
}

// Copies a document of the granted folder to dest, a new file of the worker's own; returns its stat.
export async function copyDocumentTo(req, rel, dest) {
  return withDocument(req, rel, (fd, st) => {
    fs.copyFileSync(self(fd), dest, fs.constants.COPYFILE_EXCL);
    return st;
  });
}

// Reads a file that a program of the worker's own left in a private work folder: a regular file, never
// through a link; null when there is none. Past maxBytes nothing is read: { tooLarge: size } (the file is
// measured through its descriptor, and never read beyond the bound even when it grows meanwhile).
export function readWorkFile(file, maxBytes = MAX_DOCUMENT_BYTES) {
  let fd;
  try {
    fd = fs.openSync(file, READ_FLAGS);
  } catch {
    return null;
  }
  try {
    const st = fs.fstatSync(fd);
    if (!st.isFile()) return null;
    if (st.size > maxBytes) return { tooLarge: st.size };
    const bytes = Buffer.allocUnsafe(st.size + 1);
    let got = 0;
    for (let n; got < bytes.length && (n = fs.readSync(fd, bytes, got, bytes.length - got, got)) > 0;) got += n;
    if (got > maxBytes) return { tooLarge: got };
    return bytes.subarray(0, got);
  } finally {
    closeQuiet(fd);
  }
}

function megabytes(n) {
  return `${(n / (1024 * 1024)).toFixed(1).replace('.', ',')} Mo`;
}

// Writes bytes to rel through the journal: what was there is kept, missing folders are created (each one
// journaled), and the file is replaced in one step (a temporary file beside it, flushed to disk, then a
// rename; a replaced file keeps its permission bits), so the user never finds half a document.
export async function writeDocument(req, rel, bytes) {
  return withChanges(req, async (changes, root) => {
    const place = root.place(rel);
    const notFile = () => place.st !== null && !place.st.isFile();
    if (notFile()) throw new UserError(`« ${rel} » existe déjà et n’est pas un fichier`);
    place.ensureParents((d, n, r) => changes.mkdir(d, n, r));
    if (notFile()) throw new UserError(`« ${rel} » existe déjà et n’est pas un fichier`);
    await changes.replaceFile(place, bytes, 0o644);
    return place.abs;
  });
}

export function byteLength(value) {
  return Buffer.byteLength(JSON.stringify(value), 'utf8');
}

// Text cut to at most maxBytes of UTF-8, never inside a character.
export function clipText(text, maxBytes) {
  if (Buffer.byteLength(text, 'utf8') <= maxBytes) return { text, truncated: false };
  let cut = Buffer.from(text, 'utf8').subarray(0, maxBytes).toString('utf8');
  if (cut.endsWith('\uFFFD')) cut = cut.slice(0, -1);
  return { text: cut, truncated: true };
}

// Shrinks a reply until its JSON fits the budget: shrink(reply) cuts something and returns false when
// nothing is left to cut.
export function fitReply(reply, shrink, budget = REPLY_BUDGET_BYTES) {
  while (byteLength(reply) > budget) {
    if (!shrink(reply)) throw new UserError('Réponse trop volumineuse');
  }
  return reply;
}

// --- cell references -------------------------------------------------------------------------------------

export const MAX_COLUMNS = 16384;
export const MAX_ROWS = 1048576;

export function columnName(n) {
  let s = '';
  for (let c = n; c > 0; c = Math.floor((c - 1) / 26)) s = String.fromCharCode(65 + ((c - 1) % 26)) + s;
  return s;
}

export function columnNumber(letters) {
  let n = 0;
  for (const ch of letters.toUpperCase()) n = n * 26 + (ch.charCodeAt(0) - 64);
  return n;
}

// "B3" → {row: 3, col: 2}; null when it is not a cell of a worksheet.
export function parseCell(ref) {
  const m = /^\$?([A-Za-z]{1,3})\$?([0-9]{1,7})$/.exec(ref);
  if (!m) return null;
  const col = columnNumber(m[1]);
  const row = Number(m[2]);
  if (col < 1 || col > MAX_COLUMNS || row < 1 || row > MAX_ROWS) return null;
  return { row, col };
}

// "A1:C5" (or one cell) → {top, left, bottom, right}; throws UserError with an example otherwise.
export function parseRange(ref) {
  const parts = typeof ref === 'string' ? ref.split(':') : [];
  const a = parts.length >= 1 && parts.length <= 2 ? parseCell(parts[0]) : null;
  const b = parts.length === 2 ? parseCell(parts[1]) : a;
  if (!a || !b) throw new UserError(`Plage invalide : « ${ref} » (exemple : A1:D20)`);
  return {
    top: Math.min(a.row, b.row), left: Math.min(a.col, b.col),
    bottom: Math.max(a.row, b.row), right: Math.max(a.col, b.col),
  };
}

export function rangeText(r) {
  const first = `${columnName(r.left)}${r.top}`;
  const last = `${columnName(r.right)}${r.bottom}`;
  return first === last ? first : `${first}:${last}`;
}
