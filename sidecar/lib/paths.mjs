// Path checks of the worker. The program has already checked every path it sends; the worker checks again
// against the real file system at the moment it acts: a path is relative to the granted folder ("root"),
// never leaves it, never passes a symbolic link and never reaches the mission folder ("backups").

import fs from 'node:fs/promises';
import path from 'node:path';
import { UserError } from './errors.mjs';

const MAX_PATH_BYTES = 512;

// Pieces of an agent path once empty and "." pieces are dropped. Throws UserError for a path the worker
// never accepts, before any look at the file system.
export function pathPieces(rel) {
  if (typeof rel !== 'string') throw new UserError('Chemin manquant : un texte est attendu');
  if (rel.length === 0 || Buffer.byteLength(rel, 'utf8') > MAX_PATH_BYTES || rel.startsWith('/')
      || rel.includes(':') || rel.includes('\\') || path.isAbsolute(rel)) {
    throw new UserError('Chemin relatif requis (séparateurs /)');
  }
  const pieces = rel.split('/').filter((p) => p !== '' && p !== '.');
  for (const p of pieces) {
    // ".." and hidden names; control characters (NUL included) never name a file the agent may touch.
    if (p.startsWith('.') || /[\u0000-\u001f\u007f-\u009f]/u.test(p)) throw new UserError('Chemin interdit');
  }
  return pieces;
}

// The agent path in its plain form ("a//./b" → "a/b"; the root itself is "."), or null when it is not one.
export function normalizeRel(rel) {
  try {
    const pieces = pathPieces(rel);
    return pieces.length === 0 ? '.' : pieces.join('/');
  } catch {
    return null;
  }
}

// true when child is parent itself or lies inside it (both absolute and canonical).
export function isWithin(parent, child) {
  if (child === parent) return true;
  const prefix = parent.endsWith(path.sep) ? parent : parent + path.sep;
  return child.startsWith(prefix);
}

async function lstatOrNull(p) {
  try {
    return await fs.lstat(p);
  } catch (err) {
    if (err.code === 'ENOENT') return null;
    throw err;
  }
}

// The canonical form of a path that may not exist yet: the real path of its nearest existing ancestor
// followed by the missing pieces.
export async function canonicalMaybe(p) {
  const missing = [];
  let cur = path.resolve(p);
  for (;;) {
    try {
      const real = await fs.realpath(cur);
      return missing.length ? path.join(real, ...missing.reverse()) : real;
    } catch (err) {
      if (err.code !== 'ENOENT' && err.code !== 'ENOTDIR') throw err;
      const parent = path.dirname(cur);
      if (parent === cur) return path.resolve(p);
      missing.push(path.basename(cur));
      cur = parent;
    }
  }
}

// The granted folder, canonical. Throws UserError when the request has none or it is not a folder.
export async function canonicalRoot(req) {
  const root = req?.root;
  if (typeof root !== 'string' || root === '' || !path.isAbsolute(root) || root.includes('\0')) {
    throw new UserError('Dossier autorisé absent de la requête');
  }
  let real;
  try {
    real = await fs.realpath(root);
  } catch {
    throw new UserError('Le dossier autorisé est introuvable');
  }
  const st = await fs.stat(real);
  if (!st.isDirectory()) throw new UserError('Le dossier autorisé n’est pas un dossier');
  return real;
}

// The mission folder, canonical (it may not exist yet). Throws UserError when the request has none.
export async function canonicalBackups(req) {
  const backups = req?.backups;
  if (typeof backups !== 'string' || backups === '' || !path.isAbsolute(backups) || backups.includes('\0')) {
    throw new UserError('Dossier de la mission absent de la requête');
  }
  return canonicalMaybe(backups);
}

const BACKUPS_REFUSAL = 'Le dossier des copies de la mission n’est pas accessible aux actions sur les fichiers';

// Absolute path inside req.root for the agent path rel. Refuses (UserError, French) anything absolute,
// "..", ":", "\", a piece beginning with ".", a symbolic link anywhere on the way (the last piece included),
// and any path in the mission folder. With mustExist, a missing path is refused too.
export async function resolveInRoot(req, rel, { mustExist = false } = {}) {
  const pieces = pathPieces(rel);
  const root = await canonicalRoot(req);
  const backups = await canonicalBackups(req);
  let cur = root;
  let missing = false;
  for (const piece of pieces) {
    cur = path.join(cur, piece);
    if (missing) continue;
    let st;
    try {
      st = await fs.lstat(cur);
    } catch (err) {
      if (err.code === 'ENOENT') {
        missing = true;
        continue;
      }
      if (err.code === 'ENOTDIR') throw new UserError(`Chemin invalide : un élément de « ${rel} » n’est pas un dossier`);
      throw err;
    }
    if (st.isSymbolicLink()) throw new UserError('Jonction ou lien refusé');
  }
  if (!isWithin(root, cur)) throw new UserError('Chemin interdit');
  if (isWithin(backups, cur)) throw new UserError(BACKUPS_REFUSAL);
  if (mustExist && missing) throw new UserError(`Introuvable : « ${rel} »`);
  return cur;
}

// Refuses (UserError) a path whose whole tree would take the mission folder with it: the mission folder
// itself, anything inside it, or a folder that holds it. For deletes, moves and copies over a folder.
export async function refuseBackupsTree(req, abs) {
  const backups = await canonicalBackups(req);
  if (isWithin(backups, abs) || isWithin(abs, backups)) throw new UserError(BACKUPS_REFUSAL);
}

export { lstatOrNull };
