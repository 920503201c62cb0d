// The "files." actions: list, read, write, mkdir, copy, move, delete inside the granted folder. Every change
// goes through the journal (what stood there is kept first); folders created on the way are journaled too.
// Every path is reached through descriptors (paths.mjs). Arguments and replies are described in PROTOCOL.md.

import { builtin, fs, path } from './builtin.mjs';
import { UserError } from './errors.mjs';
import { JsonLine } from './bound.mjs';
import {
  READ_FLAGS, closeQuiet, displayName, isUtf8Name, lstatAt, openAt, readNames,
} from './fsat.mjs';
import { withChanges } from './journal.mjs';
import { isWithin, withRoot } from './paths.mjs';
import { checkTreeAt, copyAt, moveAt, typeOf } from './tree.mjs';

// A reply line holds at most 128 000 bytes with its "\n".
const MAX_LINE_BYTES = 128000;
// Budget of one listing page's entries.
const LIST_BUDGET = 100000;
// A folder listing is kept for the following pages only when the folder had not changed for this long
// before it was read: a change within the same tick of the system's clock would not show in its dates.
const LISTING_SETTLED_NS = 100_000_000n;

function shortRel(rel) {
  return rel.length > 120 ? `${rel.slice(0, 120)}…` : rel;
}

function textArg(args, name) {
  const value = args[name];
  if (typeof value !== 'string') throw new UserError(`Argument « ${name} » requis (texte)`);
  return value;
}

function offsetArg(args, name) {
  const value = args[name] ?? 0;
  if (!Number.isSafeInteger(value) || value < 0) {
    throw new UserError(`Argument « ${name} » invalide : un entier positif ou nul est attendu`);
  }
  return value;
}

// The sorted names of the folder last listed, kept while it does not change: every page of a large folder
// then comes from one read of it. Names are bytes (a Names, held outside the JavaScript heap).
let listing = null;
// Bytes the names of one listed folder may take.
const LIST_HELD_BYTES = 256 * 1024 * 1024;

function namesOf(dirFd, abs, hidden, rel) {
  const st = fs.fstatSync(dirFd, { bigint: true });
  if (listing !== null && listing.abs === abs && listing.hidden === hidden && listing.dev === st.dev
      && listing.ino === st.ino && listing.mtime === st.mtimeNs && listing.ctime === st.ctimeNs) {
    return listing.names;
  }
  // The previous listing is let go before the next one is read.
  listing = null;
  const readAt = BigInt(Date.now()) * 1_000_000n;
  const hiddenBytes = hidden === null ? null : Buffer.from(hidden, 'utf8');
  let names;
  try {
    names = readNames(dirFd, {
      budget: LIST_HELD_BYTES, skip: hiddenBytes === null ? null : (n) => n.equals(hiddenBytes),
    }).sort();
  } catch (err) {
    if (err.code === 'ETOOBIG') throw new UserError(`« ${shortRel(rel)} » contient trop d’éléments pour être listé`);
    throw err;
  }
  const settled = st.mtimeNs < readAt - LISTING_SETTLED_NS && st.ctimeNs < readAt - LISTING_SETTLED_NS;
  listing = settled ? {
    abs, hidden, dev: st.dev, ino: st.ino, mtime: st.mtimeNs, ctime: st.ctimeNs, names,
  } : null;
  return names;
}

async function list(req) {
  const rel = req.args.path ?? '.';
  return withRoot(req, (root) => {
    const place = root.place(rel, { mustExist: true });
    if (!place.st.isDirectory()) throw new UserError(`« ${shortRel(rel)} » n’est pas un dossier`);
    const start = offsetArg(req.args, 'debut');
    const dir = place.openSelf();
    // The mission folder never shows, when it lies in this folder.
    const hidden = path.dirname(root.missionPath) === place.abs ? path.basename(root.missionPath) : null;
    const names = namesOf(dir, place.abs, hidden, rel);
    const entrees = [];
    let used = 0;
    let next = null;
    for (let i = start; i < names.length; i += 1) {
      const name = names.name(i);
      const s = lstatAt(dir, name);
      if (s === null) continue; // removed meanwhile
      // A name that is not UTF-8 comes in a readable form (its other bytes as "\xHH"), flagged.
      const entry = { nom: displayName(name), type: typeOf(s), modifie: new Date(s.mtimeMs).toISOString() };
      if (!isUtf8Name(name)) entry.nonUtf8 = true;
      if (entry.type === 'fichier') entry.taille = s.size;
      used += Buffer.byteLength(JSON.stringify(entry), 'utf8') + 1;
      if (used > LIST_BUDGET && entrees.length > 0) {
        next = i;
        break;
      }
      entrees.push(entry);
    }
    // The last page read: the listing is not needed any more.
    if (next === null && listing !== null && listing.names === names) listing = null;
    return { ok: true, path: rel, total: names.length, entrees, suivant: next, tronque: next !== null };
  });
}

// Length of the longest prefix of buf that does not end inside a UTF-8 sequence.
function utf8Boundary(buf) {
  let i = buf.length;
  let back = 0;
  while (i > 0 && back < 4 && (buf[i - 1] & 0xc0) === 0x80) {
    i -= 1;
    back += 1;
  }
  if (i === 0) return buf.length;
  const lead = buf[i - 1];
  const need = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
  return need > back + 1 ? i - 1 : buf.length;
}

const { isUtf8 } = builtin('buffer');

// The first n bytes of buf as a JSON string (quotes included), when they are UTF-8 without NUL; else null.
// Each byte is taken as one character of a one-byte string: JSON escapes only characters below 0x20, '"'
// and '\\', so the string, written back one byte per character, is the UTF-8 text with its escapes.
function jsonText(buf, n) {
  const bytes = buf.subarray(0, n);
  if (bytes.includes(0) || !isUtf8(bytes)) return null;
  return JSON.stringify(bytes.latin1Slice(0, n));
}

function jsonBytes(value) {
  return Buffer.byteLength(JSON.stringify(value), 'utf8');
}

// The buffer pages are read into, reused from one request to the next (only the reply line is new).
let pageBytes = null;
function pageBuffer(count) {
  if (pageBytes === null || pageBytes.length < count) pageBytes = Buffer.allocUnsafe(Math.max(count, MAX_LINE_BYTES));
  return pageBytes.subarray(0, count);
}

// How much the last text page of a file grew once escaped (escaped bytes per byte read): the next page of
// that file is read that much shorter, so that it usually fits the first time.
const growth = { file: null, ratio: 1 };

async function read(req) {
  const rel = textArg(req.args, 'path');
  const start = offsetArg(req.args, 'debut');
  const wanted = req.args.longueur === undefined ? Infinity : offsetArg(req.args, 'longueur');
  return withRoot(req, (root) => {
    const place = root.place(rel, { mustExist: true });
    if (place.isRoot || !place.st.isFile()) throw new UserError(`« ${shortRel(rel)} » n’est pas un fichier`);
    const fd = openAt(place.dir, place.name, READ_FLAGS);
    try {
      const st = fs.fstatSync(fd);
      if (!st.isFile()) throw new UserError(`« ${shortRel(rel)} » n’est pas un fichier`);
      if (growth.file !== `${st.dev}:${st.ino}`) Object.assign(growth, { file: `${st.dev}:${st.ino}`, ratio: 1 });
      return readPage(fd, rel, st.size, start, wanted);
    } finally {
      closeQuiet(fd);
    }
  });
}

// One page of the open file fd: as many bytes as the reply line can hold once encoded. The line is written
// straight into bytes (a JsonLine), members in this order: ok, path, taille, debut, lu, encodage, contenu,
// suivant, tronque.
function readPage(fd, rel, size, start, wanted) {
  const widest = {
    ok: true, path: rel, taille: size, debut: start, lu: size, encodage: 'base64', contenu: '', suivant: size, tronque: true,
  };
  // What the line takes besides its content (and "\n"), counted with the widest values it can hold.
  const room = MAX_LINE_BYTES - 1 - jsonBytes(widest);
  const base64Room = Math.floor(room / 4) * 3;
  const left = Math.max(0, size - start);
  const count = Math.min(wanted, left, Math.max(base64Room, Math.floor(room / (growth.ratio * 1.002))));
  const buf = pageBuffer(count);
  let got = 0;
  for (let n; got < count && (n = fs.readSync(fd, buf, got, count - got, start + got)) > 0;) got += n;
  const atEnd = start + got >= size;
  // As text when it is UTF-8 without NUL: a page never ends inside a character, and escapes can make it
  // grow (a control character takes six bytes), in which case a shorter part is taken.
  let lu = atEnd ? got : utf8Boundary(buf.subarray(0, got));
  let contenu = lu > 0 || got === 0 ? jsonText(buf, lu) : null;
  while (contenu !== null && contenu.length - 2 > room) {
    lu = Math.floor(lu * (room / (contenu.length - 2)) * 0.995);
    lu = utf8Boundary(buf.subarray(0, lu));
    contenu = lu > 0 ? jsonText(buf, lu) : null;
  }
  let encodage = 'utf8';
  let quote = 0;
  if (contenu !== null) {
    if (lu > 0) growth.ratio = (contenu.length - 2) / lu;
  } else {
    encodage = 'base64';
    lu = Math.min(got, base64Room);
    contenu = buf.toString('base64', 0, lu);
    quote = 1;
  }
  const end = start + lu;
  const next = end < size ? end : null;
  const head = `{"ok":true,"path":${JSON.stringify(rel)},"taille":${size},"debut":${start},"lu":${lu},`
    + `"encodage":"${encodage}","contenu":`;
  const tail = `,"suivant":${next},"tronque":${next !== null}}\n`;
  // Base64 needs no escape: its quotes are written around it (a string built with them would be copied).
  const headBytes = Buffer.byteLength(head, 'utf8');
  const line = Buffer.allocUnsafe(headBytes + contenu.length + 2 * quote + tail.length);
  let at = line.utf8Write(head, 0);
  if (quote) line[at++] = 0x22;
  at += line.latin1Write(contenu, at);
  if (quote) line[at++] = 0x22;
  line.latin1Write(tail, at);
  return new JsonLine(line);
}

// The bytes of a text to write, reused from one request to the next (up to a few megabytes): a fresh
// megabyte costs more than writing into one already in use. Only the request being handled uses them.
const KEPT_CONTENT_BYTES = 2 * 1024 * 1024;
let contentBytes = null;

function contentArg(args) {
  const content = textArg(args, 'contenu');
  const encoding = args.encodage ?? 'utf8';
  if (encoding === 'utf8') {
    const size = Buffer.byteLength(content, 'utf8');
    if (size > KEPT_CONTENT_BYTES) return Buffer.from(content, 'utf8');
    if (contentBytes === null) contentBytes = Buffer.allocUnsafe(KEPT_CONTENT_BYTES);
    // A text whose UTF-8 form takes one byte per character is ASCII, whose Latin-1 bytes are its UTF-8
    // bytes: they are taken without a second pass over the text.
    const written = size === content.length ? contentBytes.latin1Write(content, 0) : contentBytes.utf8Write(content, 0);
    return contentBytes.subarray(0, written);
  }
  if (encoding === 'base64') {
    if (!/^[A-Za-z0-9+/]*={0,2}$/.test(content) || content.length % 4 !== 0) {
      throw new UserError('Contenu base64 invalide');
    }
    return Buffer.from(content, 'base64');
  }
  throw new UserError('Encodage inconnu : « utf8 » ou « base64 » attendu');
}

async function write(req) {
  const rel = textArg(req.args, 'path');
  const data = contentArg(req.args);
  return withChanges(req, async (changes, root) => {
    const place = root.place(rel);
    if (place.st !== null && !place.st.isFile()) throw new UserError(`« ${shortRel(rel)} » n’est pas un fichier ordinaire`);
    place.ensureParents((d, n, r) => changes.mkdir(d, n, r));
    if (place.st !== null && !place.st.isFile()) throw new UserError(`« ${shortRel(rel)} » n’est pas un fichier ordinaire`);
    // The file is replaced rather than written into: a file that its permissions keep from being written
    // (read-only) stays refused, as a write into it would be.
    if (place.st !== null) closeQuiet(openAt(place.dir, place.name, fs.constants.O_WRONLY | fs.constants.O_NOFOLLOW | fs.constants.O_NONBLOCK));
    const op = await changes.replaceFile(place, data, 0o666);
    return { ok: true, path: rel, op, taille: data.length };
  });
}

async function mkdir(req) {
  const rel = textArg(req.args, 'path');
  return withChanges(req, async (changes, root) => {
    const place = root.place(rel);
    if (place.st !== null) {
      if (place.st.isDirectory()) return { ok: true, path: rel, cree: false };
      throw new UserError(`« ${shortRel(rel)} » existe déjà et n’est pas un dossier`);
    }
    place.ensureParents((d, n, r) => changes.mkdir(d, n, r));
    if (place.st !== null) throw new UserError(`« ${shortRel(rel)} » existe déjà`);
    changes.mkdir(place.dir, place.name, rel);
    return { ok: true, path: rel, cree: true };
  });
}

// Checks of a copy or a move: both ends inside the granted folder, neither the granted folder itself nor
// one that holds the mission folder, and neither inside the other.
function twoEnds(root, req, verb) {
  const from = textArg(req.args, 'from');
  const to = textArg(req.args, 'to');
  const src = root.place(from, { mustExist: true });
  const dst = root.place(to);
  if (src.isRoot || dst.isRoot) throw new UserError('Le dossier autorisé lui-même ne se déplace pas');
  if (typeOf(src.st) === 'autre') throw new UserError(`« ${shortRel(from)} » n’est ni un fichier ni un dossier`);
  root.refuseMissionTree(src);
  root.refuseMissionTree(dst);
  if (src.abs === dst.abs) throw new UserError('La source et la destination sont le même chemin');
  if (isWithin(src.abs, dst.abs)) throw new UserError(`Un dossier ne se ${verb} pas dans lui-même`);
  if (isWithin(dst.abs, src.abs)) throw new UserError('La destination contient la source');
  return { from, to, src, dst };
}

// What a change left in place (an entry saved by another program while it was removed or copied) joins its
// reply through changes' report: "restes" ({nombre, chemins}) and a sentence that says so (see Report in
// removals.mjs).

// Runs a copy or a move: a failed copy whose clean-up left what another program saved into the new
// destination meanwhile (or what the copy made but could not tell apart from it) answers the failure with
// those "restes".
async function leavingOthers(changes, run) {
  try {
    return await run();
  } catch (err) {
    if (err !== null && typeof err === 'object') changes.addLeft(err.restes);
    throw err;
  }
}

async function copy(req) {
  return withChanges(req, (changes, root) => leavingOthers(changes, async () => {
    const { from, to, src, dst } = twoEnds(root, req, 'copie');
    checkTreeAt(src.dir, src.name, changes.guard, from);
    dst.ensureParents((d, n, r) => changes.mkdir(d, n, r));
    const replaces = dst.st !== null;
    await changes.replaceTree({ op: 'copy', from, to }, dst,
      () => copyAt(src.dir, src.name, dst.dir, dst.name, { guard: changes.guard, removal: changes.removal(to) }),
      (record, fp) => { record.apres = fp; });
    return { ok: true, from, to, remplace: replaces };
  }));
}

async function move(req) {
  return withChanges(req, (changes, root) => leavingOthers(changes, async () => {
    const { from, to, src, dst } = twoEnds(root, req, 'déplace');
    dst.ensureParents((d, n, r) => changes.mkdir(d, n, r));
    // Across file systems the tree is copied: one it could not copy whole is refused before anything moves.
    if (src.st.isDirectory() && (dst.missing || fs.fstatSync(dst.dir).dev !== src.st.dev)) {
      checkTreeAt(src.dir, src.name, changes.guard, from);
    }
    const replaces = dst.st !== null;
    await changes.replaceTree({ op: 'move', from, to }, dst,
      () => changes.addLeft(moveAt(src.dir, src.name, dst.dir, dst.name, {
        guard: changes.guard, noReplace: true, from: changes.removal(from), to: changes.removal(to),
      })),
      (record) => {
        const st = lstatAt(dst.dir, dst.name);
        record.apres = st === null ? null : { type: typeOf(st) };
      });
    return { ok: true, from, to, remplace: replaces };
  }));
}

async function remove(req) {
  const rel = textArg(req.args, 'path');
  return withChanges(req, async (changes, root) => {
    const place = root.place(rel, { mustExist: true });
    if (place.isRoot) throw new UserError('Le dossier autorisé lui-même ne se supprime pas');
    root.refuseMissionTree(place);
    // What stands there is moved into the kept copy: that is the whole deletion.
    await changes.replaceTree({ op: 'delete', path: rel }, place, () => {}, (record) => { record.apres = null; });
    return { ok: true, path: rel };
  });
}

export const actions = {
  'files.list': list,
  'files.read': read,
  'files.write': write,
  'files.mkdir': mkdir,
  'files.copy': copy,
  'files.move': move,
  'files.delete': remove,
};
