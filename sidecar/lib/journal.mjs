// The change journal of a mission and its kept copies.
//
// Every change to the user's files goes through withChange(): what exists at the changed path is first
// copied into the mission folder (copies/<id>), the entry is written to "journal.json" before the change
// ("etat": "en_cours"), the change runs, and the entry is completed with the fingerprint of the result.
// A worker ended in the middle of a change therefore leaves an entry that a restore can still act on.
//
// "journal.json" is {"entrees": [entry, ...]}; an entry holds:
//   "op"      "creation" | "mkdir" | "copy" | "modification" | "move" | "delete"
//   "path"    the changed path, relative to the granted folder, as given (or "from" and "to")
//   "id"      the entry's own id
//   "date"    when the change was made (ISO 8601, UTC)
//   "copie"   the kept copy of what was at the changed path ("copies/<id>", relative to the mission
//             folder); absent when nothing was there
//   "avant"   fingerprint of what was there before (null: nothing)
//   "apres"   fingerprint of what the change left there (absent while the change runs)
//   "etat"    "en_cours" while the change runs, "echec" when it failed after changing something
// The changed path is "to" for "copy" and "move", "path" otherwise. The journal is replaced atomically
// (temporary file, then rename), so a reader sees the old or the new one, never half of one.

import { randomUUID } from 'node:crypto';
import fs from 'node:fs/promises';
import { constants as C } from 'node:fs';
import path from 'node:path';
import { UserError } from './errors.mjs';
import { canonicalBackups, lstatOrNull, pathPieces, resolveInRoot } from './paths.mjs';
import { copyTree, fingerprint, removeTree, sameFingerprint, typeOf } from './tree.mjs';

export const JOURNAL_NAME = 'journal.json';
export const COPIES_NAME = 'copies';
export const OPS = ['creation', 'mkdir', 'copy', 'modification', 'move', 'delete'];

// A journal larger than this is not read: it is not one this worker wrote.
const MAX_JOURNAL_BYTES = 16 * 1024 * 1024;

// Whether each journal write is flushed to disk before it replaces the old one. Tests that make thousands
// of changes on throw-away folders turn it off.
let durable = true;
export function setDurableWrites(on) {
  durable = on;
}

// The mission folder, canonical; created when missing if create is set. Refuses a mission folder that is
// not a real folder. Returns null when it does not exist and create is not set.
export async function missionFolder(req, { create = false } = {}) {
  const dir = await canonicalBackups(req);
  if (create) await fs.mkdir(dir, { recursive: true, mode: 0o700 });
  const st = await lstatOrNull(dir);
  if (st === null) return null;
  if (!st.isDirectory()) throw new UserError('Le dossier de la mission n’est pas un dossier');
  return dir;
}

// A sub-folder of the mission folder that the worker owns ("copies", …), created when missing; never a link.
export async function ownSubfolder(dir, name) {
  const sub = path.join(dir, name);
  try {
    await fs.mkdir(sub, { mode: 0o700 });
  } catch (err) {
    if (err.code !== 'EEXIST') throw err;
  }
  const st = await fs.lstat(sub);
  if (!st.isDirectory()) throw new UserError(`« ${name} » du dossier de la mission n’est pas un dossier`);
  return sub;
}

// Reads the journal of the mission folder dir: {entrees: []} when there is none. Throws UserError when the
// file is not a journal (a link, too large, not JSON, no "entrees" array).
export async function readJournal(dir) {
  const file = path.join(dir, JOURNAL_NAME);
  const st = await lstatOrNull(file);
  if (st === null) return { entrees: [] };
  if (!st.isFile()) throw new UserError('Le journal des changements n’est pas un fichier ordinaire');
  if (st.size > MAX_JOURNAL_BYTES) throw new UserError('Le journal des changements est trop volumineux');
  let data;
  try {
    const handle = await fs.open(file, C.O_RDONLY | C.O_NOFOLLOW);
    try {
      data = JSON.parse(await handle.readFile('utf8'));
    } finally {
      await handle.close();
    }
  } catch (err) {
    if (err instanceof SyntaxError) throw new UserError('Le journal des changements est illisible (JSON invalide)');
    throw err;
  }
  if (data === null || typeof data !== 'object' || Array.isArray(data) || !Array.isArray(data.entrees)) {
    throw new UserError('Le journal des changements est illisible (liste « entrees » absente)');
  }
  return data;
}

// Replaces the journal atomically: a temporary file beside it, flushed to disk, then renamed over it.
export async function writeJournal(dir, data) {
  const file = path.join(dir, JOURNAL_NAME);
  const tmp = path.join(dir, `${JOURNAL_NAME}.${process.pid}.${randomUUID()}.tmp`);
  const handle = await fs.open(tmp, C.O_WRONLY | C.O_CREAT | C.O_EXCL | C.O_NOFOLLOW, 0o600);
  try {
    try {
      await handle.writeFile(JSON.stringify(data), 'utf8');
      if (durable) await handle.sync();
    } finally {
      await handle.close();
    }
    await fs.rename(tmp, file);
  } catch (err) {
    await fs.rm(tmp, { force: true }).catch(() => {});
    throw err;
  }
  if (!durable) return;
  try {
    const d = await fs.open(dir, C.O_RDONLY | C.O_DIRECTORY);
    try {
      await d.sync();
    } finally {
      await d.close();
    }
  } catch {
    // The rename is done; flushing the folder is only a stronger guarantee.
  }
}

// Reads the journal, lets edit change its entries, and writes it back.
async function updateJournal(dir, edit) {
  const data = await readJournal(dir);
  edit(data.entrees);
  await writeJournal(dir, data);
}

function checkEntry(entry) {
  if (entry === null || typeof entry !== 'object' || !OPS.includes(entry.op)) {
    throw new TypeError('withChange : entrée de journal invalide');
  }
  if (entry.op === 'copy' || entry.op === 'move') {
    if (typeof entry.from !== 'string' || typeof entry.to !== 'string') {
      throw new TypeError('withChange : "from" et "to" requis');
    }
    return entry.to;
  }
  if (typeof entry.path !== 'string') throw new TypeError('withChange : "path" requis');
  return entry.path;
}

// Keeps a copy of what exists at the path(s) entry names, runs change(), and records entry in the journal.
// entry is {op, path} or {op, from, to}, paths relative to req.root as given. When change throws and left
// the changed path as it was, nothing is recorded and the kept copy is discarded; when it throws after
// changing something, the entry stays with "etat": "echec" so that a restore can bring the old state back.
// The error propagates either way. Returns what change() returns.
export async function withChange(req, entry, change) {
  const changed = checkEntry(entry);
  const target = await resolveInRoot(req, changed);
  const source = entry.op === 'move' ? await resolveInRoot(req, entry.from) : null;
  const dir = await missionFolder(req, { create: true });
  await readJournal(dir); // an unreadable journal stops the change before anything happens

  const id = randomUUID();
  const record = { ...entry, id, date: new Date().toISOString() };
  let avant = null;
  let copy = null;
  const existing = await lstatOrNull(target);
  if (existing !== null && typeOf(existing) === 'autre') {
    throw new UserError(`« ${changed} » n’est ni un fichier ni un dossier : il ne peut pas être modifié`);
  }
  if (existing !== null) {
    const copies = await ownSubfolder(dir, COPIES_NAME);
    copy = path.join(copies, id);
    avant = await copyTree(target, copy);
    record.copie = `${COPIES_NAME}/${id}`;
  }
  record.avant = avant;
  record.etat = 'en_cours';
  try {
    await updateJournal(dir, (entrees) => entrees.push(record));
  } catch (err) {
    if (copy) await removeTree(copy).catch(() => {});
    throw err;
  }

  let result;
  try {
    result = await change();
  } catch (err) {
    let untouched = false;
    try {
      untouched = sameFingerprint(await fingerprint(target), avant)
        && (source === null || (await lstatOrNull(source)) !== null);
    } catch {
      untouched = false;
    }
    try {
      if (untouched) {
        await updateJournal(dir, (entrees) => removeById(entrees, id));
        if (copy) await removeTree(copy);
      } else {
        record.etat = 'echec';
        await updateJournal(dir, (entrees) => replaceById(entrees, record));
      }
    } catch {
      // The entry stays "en_cours", which a restore handles like a failed change.
    }
    throw err;
  }

  delete record.etat;
  if (entry.op === 'move') {
    const st = await lstatOrNull(target);
    record.apres = st === null ? null : { type: typeOf(st) };
  } else {
    record.apres = await fingerprint(target);
  }
  await updateJournal(dir, (entrees) => replaceById(entrees, record));
  return result;
}

function removeById(entrees, id) {
  const i = entrees.findIndex((e) => e && e.id === id);
  if (i >= 0) entrees.splice(i, 1);
}

function replaceById(entrees, record) {
  const i = entrees.findIndex((e) => e && e.id === record.id);
  if (i >= 0) entrees[i] = record;
  else entrees.push(record);
}

// Creates the missing folders on the way to rel (not rel itself), each one journaled as a "mkdir".
export async function makeParents(req, rel) {
  const pieces = pathPieces(rel);
  for (let i = 1; i < pieces.length; i += 1) {
    const prefix = pieces.slice(0, i).join('/');
    const abs = await resolveInRoot(req, prefix);
    const st = await lstatOrNull(abs);
    if (st === null) {
      await withChange(req, { op: 'mkdir', path: prefix }, () => fs.mkdir(abs));
    } else if (!st.isDirectory()) {
      throw new UserError(`« ${prefix} » n’est pas un dossier`);
    }
  }
}
