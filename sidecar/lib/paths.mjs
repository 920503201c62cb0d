// Path checks of the worker. The program has already checked every path it sends; the worker checks again
// against the real file system at the moment it acts: a path is relative to the granted folder ("root"),
// never leaves it, never passes a symbolic link and never reaches the mission folder ("backups").
//
// A path is checked and used in one step: the granted folder is opened once per request, and each piece of
// an agent path is opened from the descriptor of the folder before it, refusing links. What the actions do
// then goes through the descriptor of the folder holding the last piece (fsat.mjs), never through the whole
// path again, so that a folder swapped for a link by another process in the meantime is never followed.

import { fs, path } from './builtin.mjs';
import { UserError } from './errors.mjs';
import {
  WALK_FLAGS, closeQuiet, fdPathsAvailable, lstatAt, openAt,
} from './fsat.mjs';

const MAX_PATH_BYTES = 512;
export const LINK_REFUSAL = 'Jonction ou lien refusé';
export const BACKUPS_REFUSAL = 'Le dossier des copies de la mission n’est pas accessible aux actions sur les fichiers';
export const LONE_SURROGATE_REFUSAL = 'Chemin invalide : il contient un caractère incomplet (une moitié de paire '
  + 'UTF-16 isolée), qui ne peut nommer aucun fichier';

// Pieces of an agent path once empty and "." pieces are dropped. Throws UserError for a path the worker
// never accepts, before any look at the file system.
//
// A lone surrogate (half of a UTF-16 pair) has no UTF-8 form, so no file name holds one: such a path is
// refused, by every action alike, rather than taken as the name with U+FFFD in its place, which would create,
// read or remove a file under another name than the one given (and the reply and the journal would name one
// that does not exist). With stored (a path of a journal entry, which an earlier version wrote with the path
// as given), a lone surrogate stands for U+FFFD, the name that version created.
export function pathPieces(rel, { stored = false } = {}) {
  if (typeof rel !== 'string') throw new UserError('Chemin manquant : un texte est attendu');
  if (rel.length === 0 || Buffer.byteLength(rel, 'utf8') > MAX_PATH_BYTES || rel.startsWith('/')
      || rel.includes(':') || rel.includes('\\') || path.isAbsolute(rel)) {
    throw new UserError('Chemin relatif requis (séparateurs /)');
  }
  if (!stored && !rel.isWellFormed()) throw new UserError(LONE_SURROGATE_REFUSAL);
  const pieces = rel.split('/').filter((p) => p !== '' && p !== '.').map((p) => p.toWellFormed());
  for (const p of pieces) {
    // ".." and hidden names; control characters (NUL included) never name a file the agent may touch.
    if (p.startsWith('.') || /[\u0000-\u001f\u007f-\u009f]/u.test(p)) throw new UserError('Chemin interdit');
  }
  return pieces;
}

// The agent path in its plain form ("a//./b" → "a/b"; the root itself is "."), or null when it is not one
// (stored: see pathPieces).
export function normalizeRel(rel, { stored = false } = {}) {
  try {
    const pieces = pathPieces(rel, { stored });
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

export async function lstatOrNull(p) {
  return fs.lstatSync(p, { throwIfNoEntry: false }) ?? null;
}

// The canonical form of a path that may not exist yet: the real path of its nearest existing ancestor
// followed by the missing pieces.
export function canonicalMaybeSync(p) {
  const missing = [];
  let cur = path.resolve(p);
  for (;;) {
    // Looked at first: a missing path is the usual case here, and an exception costs far more.
    if (fs.existsSync(cur)) {
      try {
        const real = fs.realpathSync.native(cur);
        return missing.length ? path.join(real, ...missing.reverse()) : real;
      } catch (err) {
        if (err.code !== 'ENOENT' && err.code !== 'ENOTDIR') throw err;
      }
    }
    const parent = path.dirname(cur);
    if (parent === cur) return path.resolve(p);
    missing.push(path.basename(cur));
    cur = parent;
  }
}

export async function canonicalMaybe(p) {
  return canonicalMaybeSync(p);
}

// Opens a folder that the program named by an absolute path (the granted folder, the mission folder): the
// path is made canonical, then each piece of the canonical path is opened without following links, so the
// descriptor is the folder that the canonical path names, open with lastFlags. Returns {fd, path}; system
// errors propagate.
export function openCanonicalDir(abs, lastFlags = WALK_FLAGS) {
  const real = fs.realpathSync.native(abs);
  const pieces = real.split('/').filter((p) => p !== '');
  let fd = fs.openSync('/', pieces.length === 0 ? lastFlags : WALK_FLAGS);
  try {
    for (let i = 0; i < pieces.length; i += 1) {
      const next = openAt(fd, pieces[i], i === pieces.length - 1 ? lastFlags : WALK_FLAGS);
      fs.closeSync(fd);
      fd = next;
    }
  } catch (err) {
    closeQuiet(fd);
    throw err;
  }
  return { fd, path: real };
}

function checkedRootArg(req) {
  const root = req?.root;
  if (typeof root !== 'string' || root === '' || !path.isAbsolute(root) || root.includes('\0')) {
    throw new UserError('Dossier autorisé absent de la requête');
  }
  return root;
}

function checkedBackupsArg(req) {
  const backups = req?.backups;
  if (typeof backups !== 'string' || backups === '' || !path.isAbsolute(backups) || backups.includes('\0')) {
    throw new UserError('Dossier de la mission absent de la requête');
  }
  return backups;
}

// The mission folder, canonical (it may not exist yet). Throws UserError when the request has none.
export function missionPathOf(req) {
  return canonicalMaybeSync(checkedBackupsArg(req));
}

// The place of an agent path: the folder that holds its last piece, open (dir), and that piece (name).
// When folders are missing on the way, dir is the deepest existing one and missing is true; ensureParents()
// creates the others. The granted folder itself is a place with isRoot set (dir and name null).
export class Place {
  constructor(root, rel, pieces, abs) {
    this.root = root;
    this.rel = rel;
    this.pieces = pieces;
    this.abs = abs;
    this.isRoot = pieces.length === 0;
    this.name = this.isRoot ? null : pieces[pieces.length - 1];
    this.dir = root.fd;
    this.depth = 0; // pieces opened to reach dir
    this.missing = false;
    this.st = null;
  }

  // lstat of the last piece again (null when nothing is there or folders are missing on the way).
  refresh() {
    if (this.isRoot) this.st = fs.fstatSync(this.root.fd);
    else this.st = this.missing ? null : lstatAt(this.dir, this.name);
    if (this.st && this.st.isSymbolicLink()) throw new UserError(LINK_REFUSAL);
    if (this.st && this.st.isDirectory()) this.root.guard(this.st);
    return this.st;
  }

  // Creates the folders missing above the last piece, one at a time from the folder before, with
  // create(dir, name, prefix) (which journals each one), and opens each without following links. Something
  // else in the way is refused, or handed to clear(dir, name, prefix) when given, which must take it away.
  ensureParents(create, clear = null) {
    if (!this.missing) return;
    for (let i = this.depth; i < this.pieces.length - 1; i += 1) {
      const name = this.pieces[i];
      const prefix = this.pieces.slice(0, i + 1).join('/');
      let st = lstatAt(this.dir, name);
      if (st !== null && !st.isDirectory() && clear !== null) {
        clear(this.dir, name, prefix);
        st = lstatAt(this.dir, name);
      }
      if (st === null) create(this.dir, name, prefix);
      else if (st.isSymbolicLink()) throw new UserError(LINK_REFUSAL);
      else if (!st.isDirectory()) throw new UserError(`« ${prefix} » n’est pas un dossier`);
      this.dir = this.root.openFolder(this.dir, name, prefix);
      this.depth = i + 1;
    }
    this.missing = false;
    this.refresh();
  }

  // A descriptor of the place itself when it is a folder (walk only; owned by the root).
  openSelf() {
    if (this.isRoot) return this.root.fd;
    if (this.missing) throw new UserError(`Introuvable : « ${this.rel} »`);
    return this.root.openFolder(this.dir, this.name, this.rel);
  }
}

// The granted folder last opened, kept open between requests: {fd, path, dev, ino}.
let lastRoot = null;

// A descriptor of the granted folder that the request names: the one kept from an earlier request when
// the canonical path still names that very folder, else the folder opened afresh.
function rootFolder(given) {
  let real;
  try {
    real = fs.realpathSync.native(given);
  } catch {
    throw new UserError('Le dossier autorisé est introuvable');
  }
  if (lastRoot !== null && lastRoot.path === real) {
    const st = fs.lstatSync(real, { throwIfNoEntry: false });
    if (st && st.isDirectory() && st.dev === lastRoot.dev && st.ino === lastRoot.ino) return lastRoot;
  }
  let opened;
  try {
    opened = openCanonicalDir(real);
  } catch (err) {
    if (err.code === 'ENOTDIR') throw new UserError('Le dossier autorisé n’est pas un dossier');
    throw new UserError('Le dossier autorisé est introuvable');
  }
  const st = fs.fstatSync(opened.fd);
  if (lastRoot !== null) closeQuiet(lastRoot.fd);
  lastRoot = { fd: opened.fd, path: opened.path, dev: st.dev, ino: st.ino };
  return lastRoot;
}

// The granted folder opened for one request, with what the checks need of the mission folder. Every
// descriptor it hands out is closed by close() (the granted folder's own is kept for the next request).
export class Root {
  constructor(fd, rootPath, missionPath) {
    this.fd = fd;
    this.path = rootPath;
    this.missionPath = missionPath;
    this.missionId = null;
    this.fds = [];
  }

  static open(req) {
    const given = checkedRootArg(req);
    const missionPath = missionPathOf(req);
    if (!fdPathsAvailable()) throw new UserError('Le système de fichiers /proc est indisponible : accès aux fichiers impossible');
    const folder = rootFolder(given);
    const root = new Root(folder.fd, folder.path, missionPath);
    const st = fs.lstatSync(missionPath, { throwIfNoEntry: false });
    if (st && st.isDirectory()) root.missionId = { dev: st.dev, ino: st.ino };
    return root;
  }

  close() {
    for (const fd of this.fds) closeQuiet(fd);
    this.fds = [];
  }

  own(fd) {
    this.fds.push(fd);
    return fd;
  }

  // How many descriptors it has handed out so far, for release().
  get held() {
    return this.fds.length;
  }

  // Closes the descriptors handed out since held was count: the places made since then are not used again.
  release(count) {
    for (const fd of this.fds.splice(count)) closeQuiet(fd);
  }

  // Refuses the mission folder itself, met as a folder with stat st.
  guard(st) {
    if (this.missionId && st.ino === this.missionId.ino && st.dev === this.missionId.dev) {
      throw new UserError(BACKUPS_REFUSAL);
    }
  }

  // Opens the folder name of dir for walking: a link, or anything but a folder, is refused.
  openFolder(dir, name, rel) {
    let fd;
    try {
      fd = openAt(dir, name, WALK_FLAGS);
    } catch (err) {
      if (err.code === 'ENOTDIR' || err.code === 'ELOOP') {
        const st = lstatAt(dir, name);
        if (st && st.isSymbolicLink()) throw new UserError(LINK_REFUSAL);
        throw new UserError(`« ${rel} » n’est pas un dossier`);
      }
      if (err.code === 'ENOENT') throw new UserError(`Introuvable : « ${rel} »`);
      throw err;
    }
    this.own(fd);
    if (this.missionId) this.guard(fs.fstatSync(fd));
    return fd;
  }

  // The place of the agent path rel. Refuses (UserError, French) anything absolute, "..", ":", "\", a piece
  // beginning with ".", a symbolic link anywhere on the way (the last piece included) and any path in the
  // mission folder. With mustExist, a missing path is refused too. stored: see pathPieces.
  place(rel, { mustExist = false, stored = false } = {}) {
    const pieces = pathPieces(rel, { stored });
    const place = new Place(this, rel, pieces, pieces.length ? path.join(this.path, ...pieces) : this.path);
    for (; place.depth < pieces.length - 1; place.depth += 1) {
      const name = pieces[place.depth];
      let fd;
      try {
        fd = openAt(place.dir, name, WALK_FLAGS);
      } catch (err) {
        if (err.code === 'ENOENT') {
          place.missing = true;
          break;
        }
        if (err.code === 'ENOTDIR' || err.code === 'ELOOP') {
          const st = lstatAt(place.dir, name);
          if (st === null) {
            place.missing = true;
            break;
          }
          if (st.isSymbolicLink()) throw new UserError(LINK_REFUSAL);
          throw new UserError(`Chemin invalide : un élément de « ${rel} » n’est pas un dossier`);
        }
        throw err;
      }
      this.own(fd);
      if (this.missionId) this.guard(fs.fstatSync(fd));
      place.dir = fd;
    }
    place.refresh();
    if (isWithin(this.missionPath, place.abs)) throw new UserError(BACKUPS_REFUSAL);
    if (mustExist && place.st === null) throw new UserError(`Introuvable : « ${rel} »`);
    return place;
  }

  // Refuses a place whose whole tree would take the mission folder with it: the mission folder itself,
  // anything inside it, or a folder that holds it. For deletes, moves and copies over a folder.
  refuseMissionTree(place) {
    if (isWithin(this.missionPath, place.abs) || isWithin(place.abs, this.missionPath)) {
      throw new UserError(BACKUPS_REFUSAL);
    }
  }
}

// Runs fn(root) with the request's granted folder open, and closes what it opened whatever happens.
export async function withRoot(req, fn) {
  const root = Root.open(req);
  try {
    return await fn(root);
  } finally {
    root.close();
  }
}

// The granted folder, canonical. Throws UserError when the request has none or it is not a folder.
export async function canonicalRoot(req) {
  return withRoot(req, (root) => root.path);
}

// The mission folder, canonical (it may not exist yet). Throws UserError when the request has none.
export async function canonicalBackups(req) {
  return missionPathOf(req);
}

// Absolute path inside req.root for the agent path rel, checked as Root.place() checks it. For callers that
// hand a folder to another program (a server's working folder); file actions use places.
export async function resolveInRoot(req, rel, { mustExist = false } = {}) {
  return withRoot(req, (root) => root.place(rel, { mustExist }).abs);
}

// Refuses (UserError) an absolute path whose whole tree would take the mission folder with it.
export async function refuseBackupsTree(req, abs) {
  const backups = missionPathOf(req);
  if (isWithin(backups, abs) || isWithin(abs, backups)) throw new UserError(BACKUPS_REFUSAL);
}
