// The "files." actions: list, read, write, mkdir, copy, move, delete inside the granted folder. Every change
// goes through the journal (kept copy first); folders created on the way are journaled too. Arguments and
// replies are described in PROTOCOL.md.

import fs from 'node:fs/promises';
import { constants as C } from 'node:fs';
import path from 'node:path';
import { UserError } from './errors.mjs';
import { makeParents, withChange } from './journal.mjs';
import {
  canonicalBackups, canonicalRoot, isWithin, lstatOrNull, refuseBackupsTree, resolveInRoot,
} from './paths.mjs';
import { copyTree, moveTree, removeTree, typeOf } from './tree.mjs';

// Bytes read at most by one "files.read"; the reply stays under the protocol's bound.
export const MAX_READ_BYTES = 96000;
// Budget of one reply's data (the protocol's bound is 128 000 bytes for the whole line).
const REPLY_BUDGET = 120000;
const LIST_BUDGET = 100000;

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

async function list(req) {
  const rel = req.args.path ?? '.';
  const abs = await resolveInRoot(req, rel, { mustExist: true });
  const st = await fs.lstat(abs);
  if (!st.isDirectory()) throw new UserError(`« ${shortRel(rel)} » n’est pas un dossier`);
  const start = offsetArg(req.args, 'debut');
  const backups = await canonicalBackups(req);
  const names = (await fs.readdir(abs))
    .filter((name) => path.join(abs, name) !== backups)
    .sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  const entrees = [];
  let used = 0;
  let next = null;
  for (let i = start; i < names.length; i += 1) {
    const s = await lstatOrNull(path.join(abs, names[i]));
    if (s === null) continue; // removed meanwhile
    const entry = { nom: names[i], type: typeOf(s), modifie: s.mtime.toISOString() };
    if (entry.type === 'fichier') entry.taille = s.size;
    used += Buffer.byteLength(JSON.stringify(entry), 'utf8') + 1;
    if (used > LIST_BUDGET && entrees.length > 0) {
      next = i;
      break;
    }
    entrees.push(entry);
  }
  return { ok: true, path: rel, total: names.length, entrees, suivant: next, tronque: next !== null };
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

const strictUtf8 = new TextDecoder('utf-8', { fatal: true });

// Text when the bytes are UTF-8 without NUL (an unfinished character at the end is left for the next page),
// base64 otherwise.
function decodeChunk(buf, atEnd) {
  const cut = atEnd ? buf.length : utf8Boundary(buf);
  const text = buf.subarray(0, cut);
  if ((cut > 0 || buf.length === 0) && !text.includes(0)) {
    try {
      return { encodage: 'utf8', contenu: strictUtf8.decode(text), lu: cut };
    } catch {
      // not UTF-8: falls through to base64
    }
  }
  return { encodage: 'base64', contenu: buf.toString('base64'), lu: buf.length };
}

async function read(req) {
  const rel = textArg(req.args, 'path');
  const abs = await resolveInRoot(req, rel, { mustExist: true });
  const start = offsetArg(req.args, 'debut');
  const wanted = req.args.longueur === undefined ? MAX_READ_BYTES : offsetArg(req.args, 'longueur');
  const handle = await fs.open(abs, C.O_RDONLY | C.O_NOFOLLOW | C.O_NONBLOCK);
  try {
    const st = await handle.stat();
    if (!st.isFile()) throw new UserError(`« ${shortRel(rel)} » n’est pas un fichier`);
    const size = st.size;
    let count = Math.min(wanted, MAX_READ_BYTES, Math.max(0, size - start));
    for (;;) {
      const buf = Buffer.alloc(count);
      const { bytesRead } = count > 0 ? await handle.read(buf, 0, count, start) : { bytesRead: 0 };
      const chunk = buf.subarray(0, bytesRead);
      const decoded = decodeChunk(chunk, start + bytesRead >= size);
      const end = start + decoded.lu;
      const reply = {
        ok: true, path: rel, taille: size, debut: start, lu: decoded.lu, encodage: decoded.encodage,
        contenu: decoded.contenu, suivant: end < size ? end : null, tronque: end < size,
      };
      // Escapes can make text grow (a control character takes six bytes): read less until it fits.
      if (Buffer.byteLength(JSON.stringify(reply), 'utf8') <= REPLY_BUDGET || count <= 1) return reply;
      count = Math.floor(count / 2);
    }
  } finally {
    await handle.close();
  }
}

function contentArg(args) {
  const content = textArg(args, 'contenu');
  const encoding = args.encodage ?? 'utf8';
  if (encoding === 'utf8') return Buffer.from(content, 'utf8');
  if (encoding === 'base64') {
    if (!/^[A-Za-z0-9+/]*={0,2}$/.test(content) || content.length % 4 !== 0) {
      throw new UserError('Contenu base64 invalide');
    }
    return Buffer.from(content, 'base64');
  }
  throw new UserError('Encodage inconnu : « utf8 » ou « base64 » attendu');
}

async function writeBytes(abs, data, create) {
  const flags = C.O_WRONLY | C.O_CREAT | C.O_NOFOLLOW | (create ? C.O_EXCL : C.O_TRUNC);
  const handle = await fs.open(abs, flags, 0o666);
  try {
    await handle.writeFile(data);
  } finally {
    await handle.close();
  }
}

async function write(req) {
  const rel = textArg(req.args, 'path');
  const data = contentArg(req.args);
  const abs = await resolveInRoot(req, rel);
  const st = await lstatOrNull(abs);
  if (st !== null && !st.isFile()) throw new UserError(`« ${shortRel(rel)} » n’est pas un fichier ordinaire`);
  await makeParents(req, rel);
  const op = st === null ? 'creation' : 'modification';
  await withChange(req, { op, path: rel }, () => writeBytes(abs, data, st === null));
  return { ok: true, path: rel, op, taille: data.length };
}

async function mkdir(req) {
  const rel = textArg(req.args, 'path');
  const abs = await resolveInRoot(req, rel);
  const st = await lstatOrNull(abs);
  if (st !== null) {
    if (st.isDirectory()) return { ok: true, path: rel, cree: false };
    throw new UserError(`« ${shortRel(rel)} » existe déjà et n’est pas un dossier`);
  }
  await makeParents(req, rel);
  await withChange(req, { op: 'mkdir', path: rel }, () => fs.mkdir(abs));
  return { ok: true, path: rel, cree: true };
}

// Checks of a copy or a move: both ends inside the granted folder, neither the granted folder itself nor
// one that holds the mission folder, and neither inside the other.
async function twoEnds(req, verb) {
  const from = textArg(req.args, 'from');
  const to = textArg(req.args, 'to');
  const root = await canonicalRoot(req);
  const src = await resolveInRoot(req, from, { mustExist: true });
  const dst = await resolveInRoot(req, to);
  if (src === root || dst === root) throw new UserError('Le dossier autorisé lui-même ne se déplace pas');
  const st = await fs.lstat(src);
  if (typeOf(st) === 'autre') throw new UserError(`« ${shortRel(from)} » n’est ni un fichier ni un dossier`);
  await refuseBackupsTree(req, src);
  await refuseBackupsTree(req, dst);
  if (src === dst) throw new UserError('La source et la destination sont le même chemin');
  if (isWithin(src, dst)) throw new UserError(`Un dossier ne se ${verb} pas dans lui-même`);
  if (isWithin(dst, src)) throw new UserError('La destination contient la source');
  const existing = await lstatOrNull(dst);
  return { from, to, src, dst, replaces: existing !== null };
}

async function copy(req) {
  const { from, to, src, dst, replaces } = await twoEnds(req, 'copie');
  await makeParents(req, to);
  await withChange(req, { op: 'copy', from, to }, async () => {
    if (replaces) await removeTree(dst);
    await copyTree(src, dst);
  });
  return { ok: true, from, to, remplace: replaces };
}

async function move(req) {
  const { from, to, src, dst, replaces } = await twoEnds(req, 'déplace');
  await makeParents(req, to);
  await withChange(req, { op: 'move', from, to }, async () => {
    if (replaces) await removeTree(dst);
    await moveTree(src, dst);
  });
  return { ok: true, from, to, remplace: replaces };
}

async function remove(req) {
  const rel = textArg(req.args, 'path');
  const root = await canonicalRoot(req);
  const abs = await resolveInRoot(req, rel, { mustExist: true });
  if (abs === root) throw new UserError('Le dossier autorisé lui-même ne se supprime pas');
  await refuseBackupsTree(req, abs);
  await withChange(req, { op: 'delete', path: rel }, () => removeTree(abs));
  return { ok: true, path: rel };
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
