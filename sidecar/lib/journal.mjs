// The change journal of a mission and its kept copies.
//
// Every change to the user's files is recorded in "journal.json" of the mission folder, with a kept copy
// (copies/<id>) of what stood at the changed path, before that path changes; a worker ended at any moment
// therefore leaves a journal that a restore can act on. Three ways of recording serve the changes:
//
// - A change done in one step (a file replaced or created by a rename, a folder created) is recorded whole
//   before that step: its "apres" is known beforehand, and a restore compares what it finds with "avant"
//   and "apres", so a change that never happened is recognised as such.
// - A change that removes or replaces a whole tree (delete, and the destination of a move or a copy) keeps
//   what stood there by moving it into copies/<id> (a rename; a copy across file systems), after an entry
//   "en_cours" naming that copy is on disk; the entry is completed afterwards.
// - Any other change (withChange) copies what is there first, then records the entry "en_cours", runs, and
//   completes the entry.
//
// "journal.json" is {"entrees": [entry, ...]}; an entry holds:
//   "op"      "creation" | "mkdir" | "copy" | "modification" | "move" | "delete"
//   "path"    the changed path, relative to the granted folder, as given (or "from" and "to")
//   "id"      the entry's own id
//   "date"    when the change was made (ISO 8601, UTC)
//   "copie"   the kept copy of what was at the changed path ("copies/<id>", relative to the mission
//             folder); absent when nothing was there
//   "avant"   fingerprint of what was there before (null: nothing); absent while a tree being set aside
//             is on its way into the kept copy
//   "apres"   fingerprint of what the change left there (absent while the change runs)
//   "etat"    "en_cours" while the change runs, "echec" when it failed after changing something
// The changed path is "to" for "copy" and "move", "path" otherwise. The journal is replaced atomically
// (temporary file flushed to disk, then rename), so a reader sees the old or the new one, never half of one.
// A kept copy is written under a temporary name (<id>.partielle) and renamed when whole; leftovers of an
// interrupted copy are removed at the next change of the mission.

import { builtin, fs, path } from './builtin.mjs';
import { jsonShape } from './bound.mjs';
import { UserError } from './errors.mjs';
import {
  CREATE_FLAGS, DIR_FLAGS, READ_FLAGS, at, closeQuiet, crypto, entriesOf, lstatAt, openAt, syncAll, writeAll,
} from './fsat.mjs';
import { Root, missionPathOf, openCanonicalDir, pathPieces } from './paths.mjs';
import {
  Removals, inodeOf, markTemporary, removeChecked, reportOf, settleMarks, temporaryName,
} from './removals.mjs';
import {
  Copied, EMPTY_FOLDER, bytesFingerprint, checkTreeAt, copyAt, fingerprintAt, moveAt, removeAt, removeCopiedAt,
  sameFingerprint, typeOf,
} from './tree.mjs';

export const JOURNAL_NAME = 'journal.json';
export const COPIES_NAME = 'copies';
export const OPS = ['creation', 'mkdir', 'copy', 'modification', 'move', 'delete'];
export const PARTIAL_SUFFIX = '.partielle';
const JOURNAL_TMP = /^journal\.json\..*\.tmp$/;
function randomUUID() {
  return crypto().randomUUID();
}

// A journal larger than this is not read: it is not one this worker wrote.
const MAX_JOURNAL_BYTES = 16 * 1024 * 1024;
// What a journal may hold, checked on its text before it is read (a file of 16 MiB could otherwise hold
// millions of empty entries, more than the worker's heap). An entry of this worker's holds at most three
// objects (itself, "avant", "apres"), sixteen members (so fewer than twenty values), and its text takes more
// than 150 bytes; its member names are a few fixed ones.
export const MAX_JOURNAL_ENTRIES = 100000;
const JOURNAL_LIMITS = {
  containers: 3 * MAX_JOURNAL_ENTRIES + 2,
  members: 16 * MAX_JOURNAL_ENTRIES,
  commas: 20 * MAX_JOURNAL_ENTRIES,
  depth: 4,
  keys: 64,
};
// Below this size a journal's text cannot build more than the heap holds, whatever it holds: not measured.
const MEASURED_JOURNAL_BYTES = 1024 * 1024;
const TOO_LARGE_JOURNAL = 'Le journal des changements est trop volumineux pour être lu';
// What completing the entries of one request may add to the journal (their fingerprints), at most.
const COMPLETION_ROOM = 64 * 1024;

// Test seam (never a request member): called with the place of a replace just before the new bytes are put
// in place.
let beforeInstall = null;
export function setBeforeInstallForTests(fn) {
  beforeInstall = fn;
}

// Whether writes are flushed to disk before they count. Tests that make thousands of changes on throw-away
// folders turn it off.
let durable = true;
export function setDurableWrites(on) {
  durable = on;
}

// The mission folder, open (for reading, so that it can be flushed). Its sub-folders ("copies",
// "conserves", …) are the worker's own: created when missing, never links.
export class Mission {
  constructor(fd, dirPath) {
    this.fd = fd;
    this.path = dirPath;
    this.subs = new Map();
    const st = fs.fstatSync(fd);
    this.dev = st.dev;
    this.ino = st.ino;
  }

  // The mission folder at abs (canonical), created when missing if create is set; null when it does not
  // exist and create is not set. Refuses a mission folder that is not a real folder.
  static open(abs, { create = false } = {}) {
    if (create) fs.mkdirSync(abs, { recursive: true, mode: 0o700 });
    let opened;
    try {
      opened = openCanonicalDir(abs, DIR_FLAGS);
    } catch (err) {
      if (err.code === 'ENOENT' && !create) return null;
      if (err.code === 'ENOTDIR' || err.code === 'ELOOP') {
        throw new UserError('Le dossier de la mission n’est pas un dossier');
      }
      throw err;
    }
    return new Mission(opened.fd, opened.path);
  }

  static forRequest(req, options) {
    return Mission.open(missionPathOf(req), options);
  }

  close() {
    for (const fd of this.subs.values()) closeQuiet(fd);
    this.subs.clear();
    closeQuiet(this.fd);
  }

  // The sub-folder name, created when missing if create is set; null when missing and create is not set.
  sub(name, { create = true } = {}) {
    if (this.subs.has(name)) return this.subs.get(name);
    if (create) {
      try {
        fs.mkdirSync(at(this.fd, name), { mode: 0o700 });
      } catch (err) {
        if (err.code !== 'EEXIST') throw err;
      }
    }
    let fd;
    try {
      fd = openAt(this.fd, name, DIR_FLAGS);
    } catch (err) {
      if (err.code === 'ENOENT' && !create) return null;
      if (err.code === 'ENOTDIR' || err.code === 'ELOOP') {
        throw new UserError(`« ${name} » du dossier de la mission n’est pas un dossier`);
      }
      throw err;
    }
    this.subs.set(name, fd);
    return fd;
  }

  subPath(name) {
    return path.join(this.path, name);
  }
}

function asMission(dirOrMission) {
  if (dirOrMission instanceof Mission) return { mission: dirOrMission, owned: false };
  const mission = Mission.open(dirOrMission);
  if (mission === null) throw Object.assign(new Error(`ENOENT: ${dirOrMission}`), { code: 'ENOENT' });
  return { mission, owned: true };
}

function readJournalOf(mission) {
  let fd;
  try {
    fd = openAt(mission.fd, JOURNAL_NAME, READ_FLAGS);
  } catch (err) {
    if (err.code === 'ENOENT') return { entrees: [] };
    if (err.code === 'ELOOP') throw new UserError('Le journal des changements n’est pas un fichier ordinaire');
    throw err;
  }
  let data;
  try {
    const st = fs.fstatSync(fd);
    if (!st.isFile()) throw new UserError('Le journal des changements n’est pas un fichier ordinaire');
    if (st.size > MAX_JOURNAL_BYTES) throw new UserError(`${TOO_LARGE_JOURNAL} (plus de 16 Mo)`);
    const bytes = fs.readFileSync(fd);
    if (bytes.length > MAX_JOURNAL_BYTES) throw new UserError(`${TOO_LARGE_JOURNAL} (plus de 16 Mo)`);
    if (bytes.length > MEASURED_JOURNAL_BYTES) checkJournalShape(bytes);
    data = JSON.parse(bytes.toString('utf8'));
  } catch (err) {
    if (err instanceof SyntaxError) throw new UserError('Le journal des changements est illisible (JSON invalide)');
    throw err;
  } finally {
    closeQuiet(fd);
  }
  if (data === null || typeof data !== 'object' || Array.isArray(data) || !Array.isArray(data.entrees)) {
    throw new UserError('Le journal des changements est illisible (liste « entrees » absente)');
  }
  if (data.entrees.length > MAX_JOURNAL_ENTRIES) throw new UserError(tooManyEntries());
  return data;
}

function tooManyEntries() {
  return `${TOO_LARGE_JOURNAL} (plus de ${String(MAX_JOURNAL_ENTRIES).replace(/\B(?=(\d{3})+$)/g, ' ')} entrées)`;
}

// Refuses (UserError) the text of a journal that holds more than any journal of this worker's: more objects
// or members than its entries can, deeper objects, or more member names.
function checkJournalShape(bytes) {
  const shape = jsonShape(bytes, { keys: true, maxKeys: JOURNAL_LIMITS.keys });
  if (shape.containers > JOURNAL_LIMITS.containers || shape.members > JOURNAL_LIMITS.members
      || shape.commas > JOURNAL_LIMITS.commas) {
    throw new UserError(tooManyEntries());
  }
  if (shape.depth > JOURNAL_LIMITS.depth || shape.keys.size > JOURNAL_LIMITS.keys) {
    throw new UserError('Le journal des changements est illisible (structure inattendue)');
  }
}

// Reads the journal of a mission folder (a Mission, or its path): {entrees: []} when there is none. Throws
// UserError when the file is not a journal (a link, too large, not JSON, no "entrees" array).
export async function readJournal(dir) {
  if (!(dir instanceof Mission) && fs.lstatSync(dir, { throwIfNoEntry: false }) === undefined) return { entrees: [] };
  const { mission, owned } = asMission(dir);
  try {
    return readJournalOf(mission);
  } finally {
    if (owned) mission.close();
  }
}

// The journal's next version, written beside it and not yet in place: {name, fd}. A version that this worker
// could not read back is refused before anything is written. A new entry (adding) must leave room for the
// entries still running to be completed: the change that would add it does not happen.
function stageJournal(mission, data, { adding = false } = {}) {
  if (data.entrees.length > MAX_JOURNAL_ENTRIES) throw new UserError(journalFull());
  const bytes = Buffer.from(JSON.stringify(data), 'utf8');
  if (bytes.length > (adding ? MAX_JOURNAL_BYTES - COMPLETION_ROOM : MAX_JOURNAL_BYTES)) throw new UserError(journalFull());
  const name = `${JOURNAL_NAME}.${process.pid}.${randomUUID()}.tmp`;
  const fd = openAt(mission.fd, name, CREATE_FLAGS, 0o600);
  try {
    writeAll(fd, bytes);
  } catch (err) {
    dropStaged(mission, { name, fd });
    throw err;
  }
  return { name, fd };
}

function journalFull() {
  return 'Le journal des changements de la mission est plein : gardez ou annulez ses changements avant d’en '
    + 'faire d’autres';
}

function dropStaged(mission, staged) {
  closeQuiet(staged.fd);
  try {
    fs.unlinkSync(at(mission.fd, staged.name));
  } catch {
    // already gone
  }
}

function commitStaged(mission, staged) {
  try {
    closeQuiet(staged.fd);
    fs.renameSync(at(mission.fd, staged.name), at(mission.fd, JOURNAL_NAME));
  } catch (err) {
    dropStaged(mission, staged);
    throw err;
  }
}

// Replaces the journal: the new version is flushed to disk before it is renamed over the old one, and,
// with inPlace, the folder is flushed too so that the rename itself is on disk before anything that
// depends on it. (Without inPlace, a lost rename leaves the previous version, whole.)
function writeJournalOf(mission, data, { inPlace = true, adding = false } = {}) {
  const staged = stageJournal(mission, data, { adding });
  try {
    if (durable) fs.fsyncSync(staged.fd);
  } catch (err) {
    dropStaged(mission, staged);
    throw err;
  }
  commitStaged(mission, staged);
  if (durable && inPlace) fs.fsyncSync(mission.fd);
}

// Replaces the journal of a mission folder (a Mission, or its path) atomically and durably.
export async function writeJournal(dir, data) {
  const { mission, owned } = asMission(dir);
  try {
    writeJournalOf(mission, data);
  } finally {
    if (owned) mission.close();
  }
}

// Flushes a tree written by copyAt to disk: one flush of its file system, not one per file.
function syncTree(dirPath) {
  if (!durable) return;
  builtin('child_process').spawnSync('sync', ['--file-system', dirPath], { stdio: 'ignore', timeout: 60000 });
}

function syncFile(dir, name) {
  if (!durable) return;
  const fd = openAt(dir, name, READ_FLAGS);
  try {
    fs.fsyncSync(fd);
  } finally {
    closeQuiet(fd);
  }
}

// Missions whose leftovers this process has already removed.
const cleaned = new Set();

// Removes what an interrupted worker left: journal versions never put in place and kept copies never
// completed in the mission folder, and with root (the granted folder, a Root) settles what its removals by
// name and its replaces left there (settleMarks in removals.mjs). Once per mission folder and process (only
// another process leaves any). Returns the Report of that settling, or null.
export function removeLeftovers(mission, root = null) {
  const key = `${mission.dev}:${mission.ino}`;
  if (cleaned.has(key)) return null;
  const own = `${JOURNAL_NAME}.${process.pid}.`;
  for (const d of entriesOf(mission.fd)) {
    if (JOURNAL_TMP.test(d.name) && !d.name.startsWith(own)) removeAt(mission.fd, d.name);
  }
  const copies = mission.sub(COPIES_NAME, { create: false });
  if (copies !== null) {
    for (const d of entriesOf(copies)) if (d.name.endsWith(PARTIAL_SUFFIX)) removeAt(copies, d.name);
  }
  const report = root === null ? null : settleMarks(mission, root);
  cleaned.add(key);
  return report;
}

function newRecord(entry) {
  return { ...entry, id: randomUUID(), date: new Date().toISOString() };
}

function removeById(entrees, id) {
  const i = entrees.findIndex((e) => e && e.id === id);
  if (i >= 0) entrees.splice(i, 1);
}

// The changes of one request: the granted folder, the mission folder (created when missing) and its journal,
// opened and read at the first change (an unreadable journal stops every change before anything happens).
// report (a Report of removals.mjs) receives what the changes left for the user to look at: what removals
// and moves left in place, and what settling an ended worker's leftovers put back or could not find.
export class Changes {
  constructor(root, report) {
    this.root = root;
    this.report = report;
    this.mission = null;
    this.data = null;
    this.removals = null;
  }

  ready() {
    if (this.mission !== null) return;
    const mission = Mission.open(this.root.missionPath, { create: true });
    try {
      this.data = readJournalOf(mission);
      this.root.missionId = { dev: mission.dev, ino: mission.ino };
      this.report.merge(removeLeftovers(mission, this.root));
    } catch (err) {
      mission.close();
      throw err;
    }
    this.mission = mission;
  }

  close() {
    this.removals?.finish(this.report);
    this.mission?.close();
  }

  // The Removal of a removal by name whose top is the agent path rel, or with top ({dossier, haut}) the entry
  // haut of the folder dossier (see Removal in removals.mjs).
  removal(rel, top = null) {
    this.ready();
    if (this.removals === null) this.removals = new Removals(this.mission);
    return this.removals.for(rel, top);
  }

  get guard() {
    return (st) => this.root.guard(st);
  }

  copies() {
    return this.mission.sub(COPIES_NAME);
  }

  write(options) {
    writeJournalOf(this.mission, this.data, options);
  }

  // Adds record to the journal, written at once; when it cannot be written, record is taken out again.
  add(record) {
    this.data.entrees.push(record);
    try {
      this.write({ adding: true });
    } catch (err) {
      removeById(this.data.entrees, record.id);
      throw err;
    }
  }

  // Takes record out of the journal again (its change did not happen) and removes its kept copy.
  forget(record) {
    removeById(this.data.entrees, record.id);
    this.write();
    if (record.copie) removeAt(this.copies(), record.id);
  }

  // Records that record's change failed after changing something (a restore then acts on it).
  failed(record) {
    record.etat = 'echec';
    try {
      this.write({ inPlace: false });
    } catch {
      // The entry stays "en_cours", which a restore handles like a failed change.
    }
  }

  // Creates the folder name in dir (agent path rel), recorded whole before it is made.
  mkdir(dir, name, rel) {
    this.ready();
    const record = newRecord({ op: 'mkdir', path: rel });
    record.avant = null;
    record.apres = EMPTY_FOLDER;
    this.add(record);
    try {
      fs.mkdirSync(at(dir, name));
    } catch (err) {
      this.forgetQuietly(record);
      throw err;
    }
  }

  forgetQuietly(record) {
    try {
      this.forget(record);
    } catch {
      // The entry stays; a restore finds the path as it was and only drops it.
    }
  }

  // Replaces (or creates) the file of place with bytes, in one step: the bytes go to a temporary file
  // beside it, flushed to disk, which is then renamed over the file (a creation is linked, never
  // replacing something that appeared meanwhile). A replaced file keeps its permission bits; its old
  // content is kept (a second name of the old file when it has no other, else a copy). createMode is the
  // mode of a new file (before the umask). Returns "creation" or "modification".
  async replaceFile(place, bytes, createMode) {
    this.ready();
    const st = place.st;
    const record = newRecord({ op: st ? 'modification' : 'creation', path: place.rel });
    const tmpName = temporaryName(record.id);
    const dir = place.dir;
    let tmp = null;
    let tmpId = null;
    let kept = null;
    let staged = null;
    let committed = false;
    let installed = false;
    // The new bytes are flushed while the rest is prepared (the old ones kept, fingerprints, the journal).
    let flushing = null;
    const folder = place.pieces.length > 1 ? place.pieces.slice(0, -1).join('/') : '.';
    const mark = markTemporary(this.mission, record.id, folder);
    try {
      tmp = openAt(dir, tmpName, CREATE_FLAGS, st ? 0o600 : createMode);
      const made = fs.fstatSync(tmp, { bigint: true });
      tmpId = inodeOf(made);
      mark.identify(made);
      writeAll(tmp, bytes);
      // Set once the bytes are written (a write clears setuid and setgid).
      if (st) fs.fchmodSync(tmp, st.mode & 0o7777);
      if (durable) {
        flushing = syncAll([tmp]);
        flushing.catch(() => {}); // awaited below; an error then is the change's error
      }
      record.avant = null;
      if (st) {
        kept = this.keepFile(place, record.id);
        record.copie = `${COPIES_NAME}/${record.id}`;
        record.avant = kept.avant;
      }
      record.apres = bytesFingerprint(bytes);
      this.data.entrees.push(record);
      staged = stageJournal(this.mission, this.data, { adding: true });
      if (durable) await Promise.all([flushing, syncAll([staged.fd, ...(kept?.fd !== undefined ? [kept.fd] : [])])]);
      commitStaged(this.mission, staged);
      staged = null;
      committed = true;
      // Named only now: a copy named in the journal but missing means the change never happened.
      if (kept) kept.finish();
      if (durable) await syncAll(kept ? [this.mission.fd, this.copies()] : [this.mission.fd]);
      closeQuiet(tmp);
      tmp = null;
      beforeInstall?.(place);
      if (kept) checkStillKept(place, kept.st);
      install(dir, tmpName, place.name, st === null);
      installed = true;
    } catch (err) {
      // The descriptor is closed only once its flush has ended.
      if (flushing) await flushing.catch(() => {});
      closeQuiet(tmp);
      try {
        if (tmpId !== null) {
          const top = { dossier: folder, haut: Buffer.from(tmpName) };
          removeChecked(dir, tmpName, tmpId, this.removal(folder === '.' ? tmpName : `${folder}/${tmpName}`, top));
        }
      } catch {
        // already renamed, or it stays for the next cleaning (its mark stays too)
      }
      if (staged) dropStaged(this.mission, staged);
      if (kept) kept.abort();
      if (committed) this.forgetQuietly(record);
      else removeById(this.data.entrees, record.id);
      throw err;
    } finally {
      // Once the file is gone from its name (what lies under a private name has a mark of its removal).
      try {
        if (installed || lstatAt(dir, tmpName) === null) mark.drop();
      } catch {
        // The mark stays: the next cleaning looks again.
      } finally {
        mark.close();
      }
    }
    return record.op;
  }

  // Keeps the regular file of place as copies/<id>: a second name of the same file when it has no other
  // name and lies on the mission folder's file system (the rename that replaces it then leaves that file
  // to the copy alone), else a copy. Returns {avant, st (the file as kept), fd (to flush, for a copy),
  // finish(), abort()}.
  keepFile(place, id) {
    const copies = this.copies();
    const src = openAt(place.dir, place.name, READ_FLAGS);
    try {
      const st = fs.fstatSync(src);
      if (!st.isFile()) throw new UserError(`« ${place.rel} » n’est pas un fichier ordinaire`);
      if (st.nlink === 1) {
        try {
          fs.linkSync(at(place.dir, place.name), at(copies, id));
          const linked = lstatAt(copies, id);
          if (linked && linked.ino === st.ino && linked.dev === st.dev && linked.nlink === 2) {
            const fp = fingerprintAt(copies, id);
            return { avant: fp, st: linked, finish() {}, abort: () => removeAt(copies, id) };
          }
          removeAt(copies, id);
        } catch (err) {
          if (err.code === 'EEXIST') throw err;
          // another file system, or no hard links there: a copy below
        }
      }
      const partial = `${id}${PARTIAL_SUFFIX}`;
      const avant = copyAt(place.dir, place.name, copies, partial);
      const fd = openAt(copies, partial, READ_FLAGS);
      let done = false;
      return {
        avant,
        st,
        fd,
        finish() {
          closeQuiet(fd);
          fs.renameSync(at(copies, partial), at(copies, id));
          done = true;
        },
        abort() {
          closeQuiet(fd);
          removeAt(copies, done ? id : partial);
        },
      };
    } finally {
      closeQuiet(src);
    }
  }

  // Moves what stands at place into copies/<id>: a rename, or across file systems a copy (flushed to disk,
  // renamed when whole) followed by the removal of what was copied; what appeared or changed meanwhile
  // stays in place and is added to the report.
  setAside(place, id) {
    const copies = this.copies();
    try {
      fs.renameSync(at(place.dir, place.name), at(copies, id));
      if (durable) fs.fsyncSync(copies);
      return;
    } catch (err) {
      if (err.code !== 'EXDEV') throw err;
    }
    const partial = `${id}${PARTIAL_SUFFIX}`;
    const copied = new Copied();
    copyAt(place.dir, place.name, copies, partial, { guard: this.guard, copied });
    syncTree(this.mission.subPath(COPIES_NAME));
    fs.renameSync(at(copies, partial), at(copies, id));
    if (durable) fs.fsyncSync(copies);
    this.addLeft(removeCopiedAt(place.dir, place.name, copied, { guard: this.guard, removal: this.removal(place.rel) }));
  }

  // Adds what a move or a removal left in place ({nombre, chemins}: agent paths; or null) to the report.
  addLeft(left) {
    this.report.addLeft(left);
  }

  // Records entry ({op, path} or {op, from, to}) for a change that replaces what stands at target (a
  // place): what stands there is first set aside into the kept copy, then change() runs. When change()
  // throws, the kept copy is put back and the entry dropped when that can be done; otherwise the entry
  // stays "echec". finish(record) completes the entry's "apres" before it is written.
  async replaceTree(entry, target, change, finish) {
    this.ready();
    if (target.st !== null && typeOf(target.st) === 'autre') {
      throw new UserError(`« ${target.rel} » n’est ni un fichier ni un dossier : il ne peut pas être modifié`);
    }
    // A tree that a walk could not handle whole is refused before anything moves.
    if (target.st !== null && target.st.isDirectory()) checkTreeAt(target.dir, target.name, this.guard, target.rel);
    const record = newRecord(entry);
    const existed = target.st !== null;
    if (existed) record.copie = `${COPIES_NAME}/${record.id}`;
    else record.avant = null;
    record.etat = 'en_cours';
    this.add(record);
    if (existed) {
      try {
        this.setAside(target, record.id);
      } catch (err) {
        let untouched = false;
        try {
          untouched = target.refresh() !== null && lstatAt(this.copies(), record.id) === null;
        } catch {
          untouched = false;
        }
        if (untouched) this.forgetQuietly(record);
        else this.failed(record);
        throw err;
      }
    }
    let result;
    try {
      result = await change();
    } catch (err) {
      // A copy that failed removed everything it had made at the destination: what it left there ("restes")
      // was saved by another program meanwhile, and is not the mission's. Its source never changed.
      const othersLeft = err !== null && typeof err === 'object' && err.restes !== undefined;
      let restored = false;
      try {
        if (existed && target.refresh() === null) {
          moveAt(this.copies(), record.id, target.dir, target.name, { noReplace: true, to: this.removal(target.rel) });
        }
        restored = !existed ? target.refresh() === null || othersLeft : lstatAt(this.copies(), record.id) === null;
      } catch {
        restored = false;
      }
      if (restored && (await this.sourceIntact(entry))) this.forgetQuietly(record);
      else {
        // The destination it replaced cannot go back while another program's files stand there; the source
        // did not move: a restore sets aside what stands at "to" and puts the kept copy back, as for a copy.
        if (othersLeft && record.op === 'move') record.op = 'copy';
        this.failed(record);
      }
      throw err;
    }
    if (existed) record.avant = fingerprintAt(this.copies(), record.id);
    delete record.etat;
    finish(record, result);
    this.write({ inPlace: false });
    return result;
  }

  // Whether the source of a move is still in place (for the other changes there is none).
  async sourceIntact(entry) {
    if (entry.op !== 'move') return true;
    return this.root.place(entry.from).st !== null;
  }
}

// Refuses (UserError) to replace the file of place when it is no longer the file kept (stat st): another
// program saved it since (replaced by a rename, or written where it is). Its save would be lost, with no
// kept copy of it.
function checkStillKept(place, st) {
  const now = lstatAt(place.dir, place.name);
  if (now === null || now.dev !== st.dev || now.ino !== st.ino || now.size !== st.size
      || now.mtimeMs !== st.mtimeMs || now.ctimeMs !== st.ctimeMs) {
    throw new UserError(`« ${place.rel} » a été changé par un autre programme pendant l’écriture : il est laissé `
      + 'tel que ce programme l’a enregistré, rien n’a été remplacé (réessayez)');
  }
}

// Puts the temporary file tmpName of dir in place as name: over the old file (a rename), or for a new file
// by a second name, which fails rather than replace a file that appeared meanwhile.
function install(dir, tmpName, name, create) {
  if (create) {
    try {
      fs.linkSync(at(dir, tmpName), at(dir, name));
      fs.unlinkSync(at(dir, tmpName));
      return;
    } catch (err) {
      if (err.code === 'EEXIST' || err.code === 'ENOENT') throw err;
      // no hard links on this file system
      if (lstatAt(dir, name) !== null) throw Object.assign(new Error('EEXIST'), { code: 'EEXIST' });
    }
  }
  fs.renameSync(at(dir, tmpName), at(dir, name));
}

// Runs fn(changes) for the request's granted folder and mission folder, closing everything afterwards. What the
// changes left for the user to look at joins the request's reply (see reportOf in removals.mjs).
export async function withChanges(req, fn) {
  const root = Root.open(req);
  const changes = new Changes(root, reportOf(req));
  try {
    return await fn(changes, root);
  } finally {
    changes.close();
    root.close();
  }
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
  return withChanges(req, async (changes, root) => {
    const target = root.place(changed);
    if (entry.op === 'move') root.place(entry.from);
    changes.ready();
    const existing = target.st;
    if (existing !== null && typeOf(existing) === 'autre') {
      throw new UserError(`« ${changed} » n’est ni un fichier ni un dossier : il ne peut pas être modifié`);
    }
    const record = newRecord(entry);
    let avant = null;
    const copies = existing !== null ? changes.copies() : null;
    if (existing !== null) {
      const partial = `${record.id}${PARTIAL_SUFFIX}`;
      avant = copyAt(target.dir, target.name, copies, partial, { guard: changes.guard });
      if (avant?.type === 'fichier') syncFile(copies, partial);
      else syncTree(changes.mission.subPath(COPIES_NAME));
      fs.renameSync(at(copies, partial), at(copies, record.id));
      record.copie = `${COPIES_NAME}/${record.id}`;
    }
    record.avant = avant;
    record.etat = 'en_cours';
    try {
      changes.add(record);
    } catch (err) {
      if (copies !== null) removeAt(copies, record.id);
      throw err;
    }

    let result;
    try {
      result = await change();
    } catch (err) {
      let untouched = false;
      try {
        target.refresh();
        untouched = sameFingerprint(target.st === null ? null : fingerprintAt(target.dir, target.name), avant)
          && (await changes.sourceIntact(entry));
      } catch {
        untouched = false;
      }
      if (untouched) changes.forgetQuietly(record);
      else changes.failed(record);
      throw err;
    }

    delete record.etat;
    const st = target.missing ? null : lstatAt(target.dir, target.name);
    if (entry.op === 'move') record.apres = st === null ? null : { type: typeOf(st) };
    else record.apres = st === null ? null : fingerprintAt(target.dir, target.name);
    changes.write({ inPlace: false });
    return result;
  });
}

// Creates the missing folders on the way to rel (not rel itself), each one journaled as a "mkdir".
export async function makeParents(req, rel) {
  const pieces = pathPieces(rel);
  await withChanges(req, async (changes, root) => {
    changes.ready();
    for (let i = 1; i < pieces.length; i += 1) {
      const prefix = pieces.slice(0, i).join('/');
      const place = root.place(prefix);
      if (place.st === null) {
        place.ensureParents((d, n, r) => changes.mkdir(d, n, r));
        changes.mkdir(place.dir, place.name, prefix);
      } else if (!place.st.isDirectory()) {
        throw new UserError(`« ${prefix} » n’est pas un dossier`);
      }
    }
  });
}
