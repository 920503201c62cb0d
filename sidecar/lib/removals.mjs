// Removals by name after a check, and the settling of what a worker ended half-way through one left.
//
// An entry that was checked (or moved, or copied) is removed by name in three steps: it is renamed to a private
// name in its own folder (".talvo-<id>.retrait": one step, which takes exactly one entry, whatever stands under
// the name at that moment), compared there with the one checked, and only then removed. Anything else (a file
// an editor saved under that name in the meantime, by writing it beside and renaming it over the old one) is
// put back under its name, or under a leftover name beside it when its name was taken again meanwhile, and
// reported as left.
//
// What is compared (identityOf): the type, device and inode; for what is not a folder, its size and
// modification time; and its birth time wherever the file system keeps one. A file created on an inode the
// system handed out again (ext4 does so at once) is born later than the one that had it, even when a sync tool
// gave it the old size and modification time. From the comparison until the rename, the entry is held open
// (pinned, PIN_FLAGS): its inode cannot go to another file while it is, so what is found under the private name
// is the very entry compared when it has that inode.
//
// A removal of the user's files (Removal) notes, before each entry takes the private name, which entry that
// is, in a mark "temporaires/<worker>.<id>.retrait" of the mission folder (<worker>: "<pid>-<start time>", which
// names one process for good; see procs.mjs). A replace writes its new bytes to a temporary file
// ".talvo-<id>.tmp" beside the file, whose mark "temporaires/<worker>.<id>" names its folder and, once it exists,
// its identity. A mark goes once what it names is settled. A worker ended in between leaves its marks: the next
// change of the mission, a restore or the mission's end settles them (settleMarks), looking for a private name
// through the whole granted folder when it is not where it was left, and reports what it put back and what it
// could not find yet.

import { fs } from './builtin.mjs';
import { REQUEST_REPORT, UserError } from './errors.mjs';
import {
  CREATE_FLAGS, PIN_FLAGS, READ_FLAGS, WALK_FLAGS, at, closeQuiet, crypto, displayName, entriesOf, openAt, self,
  typeOf, writeAll,
} from './fsat.mjs';
import { pathPieces } from './paths.mjs';
import { isAlive, workerEnded, workerMark } from './procs.mjs';

// Test seams (never request members): beforeRemove(dir, name) is called once an entry to take away by name is
// held and found to be the one checked, just before it takes its private name; underPrivateName(dir,
// privateName) while it lies under that name, before it is compared again.
export const removalHooks = { beforeRemove: null, underPrivateName: null };

// How many paths a report names.
const LISTED = 10;

function asBytes(name) {
  return typeof name === 'string' ? Buffer.from(name, 'utf8') : name;
}

function randomUUID() {
  return crypto().randomUUID();
}

export function privateName(id) {
  return `.talvo-${id}.retrait`;
}

export function temporaryName(id) {
  return `.talvo-${id}.tmp`;
}

// The agent path of name in the folder of agent path folder ("." or "": the granted folder).
function inFolder(folder, name) {
  return folder === '.' || folder === '' ? name : `${folder}/${name}`;
}

// ---- Identity ----

// The identity a removal compares (st: a stat with bigint values; see above).
export function identityOf(st) {
  const type = typeOf(st);
  const id = { type, dev: st.dev, ino: st.ino };
  if (type !== 'dossier') Object.assign(id, { size: st.size, mtimeNs: st.mtimeNs });
  if (st.birthtimeNs > 0n) id.birthNs = st.birthtimeNs;
  return id;
}

// The identity of the entry of st whatever its content (no size nor modification time).
export function inodeOf(st) {
  const id = identityOf(st);
  delete id.size;
  delete id.mtimeNs;
  return id;
}

// Whether st (bigint values) is the entry of identity id (without size: whatever its content).
export function sameIdentity(st, id) {
  return typeOf(st) === id.type && st.dev === id.dev && st.ino === id.ino
    && (id.size === undefined || (st.size === id.size && st.mtimeNs === id.mtimeNs))
    && (id.birthNs === undefined || st.birthtimeNs === id.birthNs);
}

// Holds the entry name of dir as it is: {fd, st} (st with bigint values), or null when nothing is there.
export function pinAt(dir, name) {
  let fd;
  try {
    fd = openAt(dir, name, PIN_FLAGS);
  } catch (err) {
    if (err.code === 'ENOENT') return null;
    throw err;
  }
  try {
    return { fd, st: fs.fstatSync(fd, { bigint: true }) };
  } catch (err) {
    closeQuiet(fd);
    throw err;
  }
}

// ---- Removal by name ----
//
// The removal an entry goes through (a Removal, or localRemoval's) hears, before the entry takes the private
// name, which entry that is: note(name, expected, folder). Its privateName is read after note (a rename would
// replace what lies under it: a removal whose private name is still taken by an entry it could not put back
// takes a fresh one), and settled() is called once nothing lies under it.

// A removal that nothing needs to find again (entries of the mission folder, the worker's own).
export function localRemoval(rel = '') {
  return {
    rel,
    privateName: privateName(randomUUID()),
    pending: false,
    note() {
      if (this.pending) this.privateName = privateName(randomUUID());
      this.pending = true;
    },
    settled() {
      this.pending = false;
    },
  };
}

// Removes the entry priv of dir (of stat st): false when it is a folder that is not empty any more.
function removeEntry(dir, priv, st) {
  if (!st.isDirectory()) {
    fs.unlinkSync(at(dir, priv));
    return true;
  }
  try {
    fs.rmdirSync(at(dir, priv));
    return true;
  } catch (err) {
    if (err.code !== 'ENOTEMPTY' && err.code !== 'EEXIST') throw err;
    return false;
  }
}

// Removes the entry name of dir only when it is the one expected (an identity, see identityOf), through the
// removal's private name. pin, when given, holds that entry already ({fd, st}, as pinAt gives it); folder is
// the agent path of the folder holding it (for the report of what stays under the private name). Returns null
// when it was removed or nothing was there, else the name (bytes) it was left under: its own, or a leftover one.
export function removeChecked(dir, name, expected, removal, { pin = null, folder = null } = {}) {
  const own = asBytes(name);
  const held = pin ?? pinAt(dir, own);
  if (held === null) return null;
  try {
    if (!sameIdentity(held.st, expected)) return own;
    removalHooks.beforeRemove?.(dir, own);
    removal.note(own, expected, folder);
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
      removalHooks.underPrivateName?.(dir, priv);
      st = fs.lstatSync(at(dir, priv), { bigint: true });
      if (st.dev === held.st.dev && st.ino === held.st.ino && sameIdentity(st, expected) && removeEntry(dir, priv, st)) {
        removal.settled();
        return null;
      }
    } catch (err) {
      try {
        putBackAt(dir, priv, own, (st ?? fs.lstatSync(at(dir, priv))).isDirectory());
        removal.settled();
      } catch {
        // It stays under its private name, with its mark, and the request's reply names it.
      }
      throw err;
    }
    const kept = putBackAt(dir, priv, own, st.isDirectory());
    removal.settled();
    return kept;
  } finally {
    if (pin === null) closeQuiet(held.fd);
  }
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

// ---- What a removal left ----

// What one removal left: {nombre, chemins} with the first paths (agent paths, from base, the top's own).
export class LeftReport {
  constructor(base) {
    this.base = base;
    this.nombre = 0;
    this.chemins = [];
  }

  // The entry at rel (bytes, below the top; empty: the top).
  add(rel) {
    this.nombre += 1;
    if (this.chemins.length >= LISTED) return;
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
    if (this.chemins.length >= LISTED) return;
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

function quoted(p) {
  return `« ${p.length > 120 ? `${p.slice(0, 120)}…` : p} »`;
}

// The sentence of each kind of report for n entries: [one, several (n first)].
const SENTENCES = {
  // Left in place by the removal itself: it appeared or changed while the removal ran.
  laisse: (during) => [`1 élément apparu ou modifié ${during} a été laissé en place`,
    `éléments apparus ou modifiés ${during} ont été laissés en place`],
  // Put back (under its name, or beside it) by the settling of a removal that a worker ended half-way.
  remis: () => ['1 élément apparu ou modifié pendant une opération interrompue a été remis en place',
    'éléments apparus ou modifiés pendant une opération interrompue ont été remis en place'],
  // Still under a private name: it could not be put back, or not found yet.
  cache: () => ['1 élément n’a pas pu être remis en place et reste sous un nom caché',
    'éléments n’ont pas pu être remis en place et restent sous un nom caché'],
};

// What one request left for the user to look at, of three kinds (see SENTENCES): "restes" of its reply
// ({nombre, chemins}: agent paths, the first ten) and sentences that say it.
export class Report {
  constructor() {
    this.nombre = 0;
    this.chemins = [];
    this.kinds = new Map();
  }

  // count entries of kind, the first at agent path p (null: not named).
  add(kind, p, count = 1) {
    this.nombre += count;
    if (p !== null && this.chemins.length < LISTED) this.chemins.push(p);
    if (!this.kinds.has(kind)) this.kinds.set(kind, { nombre: 0, chemins: [] });
    const k = this.kinds.get(kind);
    k.nombre += count;
    if (p !== null && k.chemins.length < LISTED) k.chemins.push(p);
  }

  // What a removal or a failed copy left ({nombre, chemins}, or null).
  addLeft(left, kind = 'laisse') {
    if (left === null || left === undefined) return;
    for (const p of left.chemins) this.add(kind, p);
    if (left.nombre > left.chemins.length) this.add(kind, null, left.nombre - left.chemins.length);
  }

  merge(other) {
    if (other === null) return;
    for (const [kind, k] of other.kinds) this.addLeft(k, kind);
  }

  get empty() {
    return this.nombre === 0;
  }

  has(kind) {
    return this.kinds.has(kind);
  }

  restes() {
    return this.empty ? null : { nombre: this.nombre, chemins: this.chemins };
  }

  // The sentences (without final stop), the entries left by a removal said to have appeared or changed
  // during (by default "pendant l’opération").
  sentences(during = 'pendant l’opération') {
    const out = [];
    for (const kind of Object.keys(SENTENCES)) {
      const k = this.kinds.get(kind);
      if (k === undefined) continue;
      const [one, several] = SENTENCES[kind](during);
      const more = k.nombre > k.chemins.length ? '…' : '';
      const listed = k.chemins.map(quoted).join(', ');
      out.push(`${k.nombre === 1 ? one : `${k.nombre} ${several}`} : ${listed}${more}`);
    }
    return out;
  }

  // The reply value with what this report holds: "restes" and a "message" (for a failure, its "error" says it
  // too). Any other value (a reply line already built) goes as it is.
  applyTo(value) {
    if (this.empty || value === null || typeof value !== 'object' || Object.getPrototypeOf(value) !== Object.prototype) {
      return value;
    }
    const text = this.sentences().join('. ');
    const restes = { nombre: this.nombre, chemins: [...this.chemins] };
    if (value.restes && typeof value.restes === 'object' && Number.isInteger(value.restes.nombre)) {
      restes.nombre += value.restes.nombre;
      restes.chemins = [...value.restes.chemins, ...restes.chemins].slice(0, LISTED);
    }
    if (value.ok === false) return { ...value, error: `${value.error}. ${text}`, restes };
    return { ...value, restes, message: typeof value.message === 'string' ? `${value.message}. ${text}` : text };
  }
}

// The report of the request req, made at its first use: the worker adds it to the request's reply.
export function reportOf(req) {
  if (req[REQUEST_REPORT] === undefined) req[REQUEST_REPORT] = new Report();
  return req[REQUEST_REPORT];
}

// ---- Marks ----

export const TEMPORARIES_NAME = 'temporaires';
// "<pid>[-<start time>].<id>[.retrait]" (earlier versions named the pid alone).
const MARK = /^([1-9][0-9]{0,9})(?:-([0-9]{1,20}))?\.([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})(\.retrait)?$/;
const MARK_BYTES = 4096;

// The name this worker gives its marks: "<pid>-<start time>" (the pid alone without /proc).
function owner() {
  return workerMark() ?? String(process.pid);
}

// Whether the worker that made a mark (pid, and its start time when the mark names one) still runs: its marks
// are its own. A mark of this worker's is settled (what it left in an earlier request).
function runsStill(pid, start) {
  if (start === undefined) return Number(pid) !== process.pid && isAlive(Number(pid));
  if (`${pid}-${start}` === workerMark()) return false;
  return !workerEnded(pid, start);
}

function unlinkQuiet(dir, name) {
  try {
    fs.unlinkSync(at(dir, name));
  } catch {
    // already gone
  }
}

// The text of a mark (at most MARK_BYTES), or null when it is not a regular file of that size.
function readMark(marks, name) {
  const fd = openAt(marks, name, READ_FLAGS);
  try {
    const st = fs.fstatSync(fd);
    if (!st.isFile() || st.size > MARK_BYTES) return null;
    return fs.readFileSync(fd, 'utf8');
  } finally {
    closeQuiet(fd);
  }
}

// The identity members of a mark ("type", "dev", "ino", "taille", "mtime", "naissance"), checked as outside input.
const TYPES = ['fichier', 'dossier', 'lien', 'autre'];
const DIGITS = /^[0-9]{1,24}$/;

function identityText(id) {
  let text = `"type":"${id.type}","dev":"${id.dev}","ino":"${id.ino}"`;
  if (id.size !== undefined) text += `,"taille":"${id.size}","mtime":"${id.mtimeNs}"`;
  if (id.birthNs !== undefined) text += `,"naissance":"${id.birthNs}"`;
  return text;
}

function identityFrom(r) {
  if (!TYPES.includes(r.type) || !DIGITS.test(r.dev) || !DIGITS.test(r.ino)) return null;
  const id = { type: r.type, dev: BigInt(r.dev), ino: BigInt(r.ino) };
  if (r.taille !== undefined) {
    if (!DIGITS.test(r.taille) || !DIGITS.test(r.mtime)) return null;
    Object.assign(id, { size: BigInt(r.taille), mtimeNs: BigInt(r.mtime) });
  }
  if (r.naissance !== undefined) {
    if (!DIGITS.test(r.naissance)) return null;
    id.birthNs = BigInt(r.naissance);
  }
  return id;
}

// A name read from a mark (base64): null unless it can name an entry of a folder.
function nameFrom(text) {
  if (typeof text !== 'string') return null;
  const name = Buffer.from(text, 'base64');
  if (name.length === 0 || name.length > 255 || name.includes(0x2f) || name.includes(0)
      || name.equals(Buffer.from('.')) || name.equals(Buffer.from('..'))) return null;
  return name;
}

// ---- Removals of the user's files ----

const RECORD_BYTES = 4096;
// The longest folder of an entry a record names (as JSON text).
const MAX_HERE = 1500;

export class Removal {
  // rel: the agent path of the removal's top (as given; an entry of an earlier journal included), for the
  // reports. top, when given: {dossier (agent path of the folder holding it), haut (its name, bytes)}; by
  // default taken from rel.
  constructor(mission, rel, top = null) {
    this.mission = mission;
    this.rel = rel;
    this.top = top;
    this.id = randomUUID();
    this.privateName = privateName(this.id);
    this.fd = null;
    this.record = null;
    this.pending = false;
    this.folder = null;
    this.here = '';
    // Private names left taken by earlier entries of this removal (agent paths).
    this.stranded = [];
  }

  get markName() {
    return `${owner()}.${this.id}.retrait`;
  }

  // The agent path of the private name of the entry last noted.
  get hiddenPath() {
    return inFolder(this.folder ?? this.top.dossier, this.privateName);
  }

  // Notes, before the entry name (bytes) takes the private name, that entry and its identity expected, in
  // the folder of agent path folder (null: the top's folder). The mark is a record of fixed size, rewritten in
  // one write: {"dossier", "haut64" (the top's name), "nom" (the entry's), "ici" (its folder, when short
  // enough), and the identity (see identityText)}.
  note(name, expected, folder = null) {
    if (this.record === null) {
      if (this.top === null) {
        const pieces = pathPieces(this.rel, { stored: true });
        if (pieces.length === 0) throw new UserError('Le dossier autorisé lui-même ne se supprime pas');
        this.top = {
          dossier: pieces.length > 1 ? pieces.slice(0, -1).join('/') : '.', haut: Buffer.from(pieces[pieces.length - 1]),
        };
      }
      this.head = `{"dossier":${JSON.stringify(this.top.dossier)},"haut64":"${this.top.haut.toString('base64')}","nom":"`;
      this.record = Buffer.allocUnsafe(RECORD_BYTES);
      this.written = 0;
    }
    if (this.pending) {
      // The previous entry still lies under the private name, with its mark: a fresh name and mark.
      this.stranded.push(this.hiddenPath);
      closeQuiet(this.fd);
      this.fd = null;
      this.id = randomUUID();
      this.privateName = privateName(this.id);
      this.written = 0;
    }
    if (folder !== this.folder) {
      const text = folder === null ? '' : JSON.stringify(folder);
      this.here = text.length > 0 && text.length <= MAX_HERE ? `"ici":${text},` : '';
      this.folder = folder;
    }
    // Built as text: base64, the types and digits need no escape. A path of at most 512 bytes, a folder of
    // at most MAX_HERE and names of at most 255 take well under the record's size; spaces fill what a longer
    // record before left.
    const used = this.record.utf8Write(`${this.head}${name.toString('base64')}",${this.here}${identityText(expected)}}`, 0);
    if (used < this.written) this.record.fill(0x20, used, this.written);
    if (this.fd === null) this.fd = openAt(this.mission.sub(TEMPORARIES_NAME), this.markName, CREATE_FLAGS, 0o600);
    this.pending = true;
    const length = Math.max(used, this.written);
    fs.writeSync(this.fd, this.record, 0, length, 0);
    this.written = length;
  }

  settled() {
    this.pending = false;
  }

  // The removal is over: its mark goes, unless something is still under the private name. Returns the agent
  // paths of what stays under a private name.
  finish() {
    const hidden = this.pending ? [...this.stranded, this.hiddenPath] : this.stranded;
    if (this.fd === null) return hidden;
    closeQuiet(this.fd);
    this.fd = null;
    if (!this.pending) unlinkQuiet(this.mission.sub(TEMPORARIES_NAME), this.markName);
    return hidden;
  }
}

// The removals of one request, finished together (a restore finishes them after each entry).
export class Removals {
  constructor(mission) {
    this.mission = mission;
    this.all = [];
  }

  for(rel, top = null) {
    const removal = new Removal(this.mission, rel, top);
    this.all.push(removal);
    return removal;
  }

  // Finishes the removals made so far: what stays under a private name goes into report (a Report).
  finish(report) {
    for (const removal of this.all) for (const p of removal.finish()) report.add('cache', p);
    this.all = [];
  }
}

// ---- Temporary files of a replace ----

// Marks the temporary file of id, about to be created in the folder of agent path folder. Returns the mark,
// open: identify(st) once the file exists (st: its stat, bigint values); then drop() once it is renamed or
// removed, else close() (the mark stays for the next cleaning).
export function markTemporary(mission, id, folder) {
  const marks = mission.sub(TEMPORARIES_NAME);
  const name = `${owner()}.${id}`;
  const head = `{"dossier":${JSON.stringify(folder)}`;
  let fd = openAt(marks, name, CREATE_FLAGS, 0o600);
  try {
    writeAll(fd, Buffer.from(`${head}}`));
  } catch (err) {
    closeQuiet(fd);
    unlinkQuiet(marks, name);
    throw err;
  }
  const close = () => {
    closeQuiet(fd);
    fd = null;
  };
  return {
    identify(st) {
      // Its content changes after this: the file whatever its content.
      try {
        fs.writeSync(fd, Buffer.from(`${head},${identityText(inodeOf(st))}}`), 0, undefined, 0);
      } finally {
        close();
      }
    },
    drop() {
      close();
      unlinkQuiet(marks, name);
    },
    close,
  };
}

// ---- Settling what ended workers left ----

// Settles the marks that ended workers left in the mission folder (a Mission): their removals half-way, and
// the temporary files of their replaces, in the granted folder root (a Root; null when it cannot be opened).
// With final (the mission's end), the marks of workers still running are settled too, and the marks of
// temporary files go even when their file cannot be reached (nothing but the worker's own bytes lies there).
// Returns a Report of what was put back ("remis") and of what still lies under a private name ("cache"),
// whose marks stay.
export function settleMarks(mission, root, { final = false } = {}) {
  const report = new Report();
  const marks = mission.sub(TEMPORARIES_NAME, { create: false });
  if (marks === null) return report;
  const found = [];
  let kept = 0;
  for (const d of entriesOf(marks)) {
    const m = MARK.exec(d.name);
    if (m !== null && (final || !runsStill(m[1], m[2]))) found.push(m);
    else if (m !== null || !final) kept += 1;
    else unlinkQuiet(marks, d.name);
  }
  // Removals first: what one of them puts back under the name of a temporary file is then judged as that file.
  found.sort((a, b) => (b[4] ? 1 : 0) - (a[4] ? 1 : 0));
  for (const m of found) {
    const done = m[4] ? settleRemoval(root, marks, m[0], m[3], report)
      : settleTemporary(mission, root, marks, m[0], m[3], report) || final;
    if (done) unlinkQuiet(marks, m[0]);
    else kept += 1;
  }
  if (final && kept === 0) {
    try {
      fs.rmdirSync(at(mission.fd, TEMPORARIES_NAME));
    } catch {
      // a mark made meanwhile
    }
  }
  return report;
}

// The record of a removal mark: null when it was made but never written (nothing took the private name yet),
// undefined when it cannot be read, else {dossier, haut (bytes), nom (bytes), expected}.
function readRemovalRecord(marks, markName) {
  let text;
  try {
    text = readMark(marks, markName);
  } catch {
    return undefined;
  }
  if (text === null) return undefined;
  if (text.trim() === '') return null;
  try {
    const r = JSON.parse(text);
    if (r === null || typeof r !== 'object' || typeof r.dossier !== 'string') return undefined;
    pathPieces(r.dossier === '.' ? '.' : r.dossier, { stored: true });
    // Earlier versions wrote the top's name as text.
    let haut = null;
    if (r.haut64 !== undefined) haut = nameFrom(r.haut64);
    else if (typeof r.haut === 'string') haut = nameFrom(Buffer.from(r.haut).toString('base64'));
    const nom = nameFrom(r.nom);
    const expected = identityFrom(r);
    if (haut === null || nom === null || expected === null) return undefined;
    let ici = null;
    if (typeof r.ici === 'string') {
      pathPieces(r.ici === '.' ? '.' : r.ici, { stored: true });
      ici = r.ici;
    }
    return {
      dossier: r.dossier, ici, haut, nom, expected,
    };
  } catch {
    return undefined;
  }
}

// Settles the removal that the mark markName (of id) names, the mark being outside input. true once settled
// or when the private name is nowhere in the granted folder; false when it could not be (root null, the
// search cut short, an error), and the report names it as hidden.
function settleRemoval(root, marks, markName, id, report) {
  const priv = privateName(id);
  const record = readRemovalRecord(marks, markName);
  if (record === null) return true;
  const where = inFolder(record?.ici ?? record?.dossier ?? '.', priv);
  if (root === null) {
    report.add('cache', where);
    return false;
  }
  let found = null;
  try {
    found = findPrivate(root, record ?? null, asBytes(priv));
    if (found.dir === undefined) {
      if (found.complete) return true;
      report.add('cache', where);
      return false;
    }
    // A mark that cannot be read does not say what lies there: it stays as it is.
    if (record === undefined) {
      report.add('cache', inFolder(found.folder, priv));
      return false;
    }
    const st = fs.lstatSync(at(found.dir, priv), { bigint: true });
    if (sameIdentity(st, record.expected) && removeEntry(found.dir, priv, st)) return true;
    const kept = putBackAt(found.dir, priv, record.nom, st.isDirectory());
    report.add('remis', inFolder(found.folder, displayName(kept)));
    return true;
  } catch {
    report.add('cache', found?.folder !== undefined ? inFolder(found.folder, priv) : where);
    return false;
  } finally {
    if (found?.own) closeQuiet(found.dir);
  }
}

// Settles the temporary file that the mark markName (of id) names, the mark being outside input: only a
// regular file of that name, in a folder reached as any agent path, and only that very file (its identity in
// the mark; a mark of an earlier version, or of a worker ended before the file's identity was written, takes
// the file found under the worker's own name as it is). true once nothing of the worker's is left there (its
// folder gone included); false when it could not be looked at.
function settleTemporary(mission, root, marks, markName, id, report) {
  if (root === null) return false;
  try {
    const text = readMark(marks, markName);
    if (text === null) return false;
    let folder = text;
    let expected = null;
    if (text.startsWith('{')) {
      const r = JSON.parse(text);
      if (r === null || typeof r !== 'object' || typeof r.dossier !== 'string') return false;
      folder = r.dossier;
      if (r.type !== undefined) {
        expected = identityFrom(r);
        if (expected === null) return false;
      }
    }
    const place = root.place(folder === '' ? '.' : folder);
    if (place.st === null) return true;
    if (!place.st.isDirectory()) return false;
    const dir = place.openSelf();
    const name = Buffer.from(temporaryName(id));
    // Earlier versions removed it through a private name of the same id, with no mark of its own: what lies
    // there goes back under the temporary file's name, then is judged as that file.
    const legacy = asBytes(privateName(id));
    const hidden = fs.lstatSync(at(dir, legacy), { bigint: true, throwIfNoEntry: false });
    if (hidden !== undefined) {
      const kept = putBackAt(dir, legacy, name, hidden.isDirectory());
      if (!kept.equals(name)) report.add('remis', inFolder(place.rel, displayName(kept)));
    }
    const st = fs.lstatSync(at(dir, name), { bigint: true, throwIfNoEntry: false });
    if (st === undefined || !st.isFile()) return true;
    const dossier = folder === '' ? '.' : folder;
    const removal = new Removal(mission, inFolder(dossier, name.toString()), { dossier, haut: name });
    try {
      removeChecked(dir, name, expected ?? { type: 'fichier', dev: st.dev, ino: st.ino }, removal, { folder: dossier });
    } finally {
      for (const p of removal.finish()) report.add('cache', p);
    }
    return true;
  } catch {
    return false;
  }
}

// ---- Looking for a private name ----

// What one search looks at, at most: names read, and folders deep below where it starts.
const SEARCH_NAMES = 500000;
const SEARCH_DEPTH = 64;

// Looks for the private name priv (bytes) through the granted folder root: in the folder the record names
// (the entry's, else the top's, and then below the top), then below each folder above it up to the granted
// folder itself; never through a link, never into the mission folder. Returns {dir, folder (its agent path),
// own (dir is to be closed)} where it lies, or {complete} when it was not found (complete: every folder was
// read).
function findPrivate(root, record, priv) {
  const state = { budget: SEARCH_NAMES, complete: true, done: new Set(), root };
  // The folders from the granted folder down to the deepest existing one on the way to the record's folder.
  const chain = [{ fd: root.fd, rel: '.', own: false }];
  try {
    let reached = false;
    if (record !== null) {
      const target = record.ici ?? record.dossier;
      const pieces = pathPieces(target === '.' ? '.' : target, { stored: true });
      reached = true;
      for (const piece of pieces) {
        const fd = openFolder(chain[chain.length - 1].fd, piece, state);
        if (fd === null) {
          reached = false;
          break;
        }
        const prev = chain[chain.length - 1].rel;
        chain.push({ fd, rel: inFolder(prev, piece), own: true });
      }
    }
    if (reached) {
      const here = chain[chain.length - 1];
      if (fs.lstatSync(at(here.fd, priv), { throwIfNoEntry: false }) !== undefined) {
        here.own = false;
        return { dir: here.fd, folder: here.rel, own: chain.length > 1 };
      }
      const top = record.ici === null ? openFolder(here.fd, record.haut, state) : null;
      if (top !== null) {
        const hit = searchBelow(top, inFolder(here.rel, displayName(record.haut)), priv, state);
        if (hit !== null) return hit;
      }
    }
    for (let i = chain.length - 1; i >= 0 && state.budget > 0; i -= 1) {
      const start = chain[i];
      start.own = false;
      const hit = searchBelow(start.fd, start.rel, priv, state, i > 0);
      if (hit !== null) return hit;
    }
    return { complete: state.complete && state.budget > 0 };
  } finally {
    for (const f of chain) if (f.own) closeQuiet(f.fd);
  }
}

// Opens the folder name (text or bytes) of dir for walking: null when it is not there, not a folder (a link
// included), or the mission folder; a folder that cannot be read makes the search incomplete.
function openFolder(dir, name, state) {
  let fd;
  try {
    fd = openAt(dir, name, WALK_FLAGS);
  } catch (err) {
    if (err.code !== 'ENOENT' && err.code !== 'ENOTDIR' && err.code !== 'ELOOP') state.complete = false;
    return null;
  }
  try {
    const st = fs.fstatSync(fd);
    state.root.guard(st);
    if (state.done.has(`${st.dev}:${st.ino}`)) {
      closeQuiet(fd);
      return null;
    }
  } catch {
    closeQuiet(fd);
    return null;
  }
  return fd;
}

// Looks for priv in the folder start (of agent path rel) and below it, skipping the folders already searched
// whole. start is closed (unless it is the hit) when own is set.
function searchBelow(start, rel, priv, state, own = true) {
  const stack = [{ fd: start, rel, subs: null, i: 0, own }];
  try {
    while (stack.length > 0 && state.budget > 0) {
      const f = stack[stack.length - 1];
      if (f.subs === null) {
        f.subs = [];
        const handle = fs.opendirSync(self(f.fd), { encoding: 'buffer', bufferSize: 1024 });
        try {
          for (let d = handle.readSync(); d !== null; d = handle.readSync()) {
            state.budget -= 1;
            if (d.name.equals(priv)) {
              stack.pop();
              return { dir: f.fd, folder: f.rel, own: f.own };
            }
            if (d.isDirectory() || !(d.isFile() || d.isSymbolicLink() || d.isFIFO() || d.isSocket()
                || d.isCharacterDevice() || d.isBlockDevice())) f.subs.push(Buffer.from(d.name));
            if (state.budget <= 0) break;
          }
        } finally {
          handle.closeSync();
        }
      }
      if (f.i >= f.subs.length) {
        stack.pop();
        const st = fs.fstatSync(f.fd);
        state.done.add(`${st.dev}:${st.ino}`);
        if (f.own) closeQuiet(f.fd);
        continue;
      }
      const name = f.subs[f.i];
      f.i += 1;
      if (stack.length >= SEARCH_DEPTH) {
        state.complete = false;
        continue;
      }
      const fd = openFolder(f.fd, name, state);
      if (fd !== null) stack.push({ fd, rel: inFolder(f.rel, displayName(name)), subs: null, i: 0, own: true });
    }
    if (stack.length > 0) state.complete = false;
    return null;
  } finally {
    for (const f of stack) if (f.own) closeQuiet(f.fd);
  }
}
