// "journal.annuler" restores a mission's changes from its journal and kept copies, newest first;
// "journal.garder" keeps them (the journal is emptied and the kept copies removed).
//
// The journal is outside input: any command the agent ran could have written it. Each entry is checked
// before it acts (its paths inside the granted folder and never through a link, its kept copy inside the
// mission folder's "copies"), and an entry that fails is reported and left in the journal, never obeyed.
// Nothing the user has is lost, since no entry can prove that what stands at a path is only the mission's
// work: whatever stands where a restore must put something back, or must remove, is moved to
// "conserves/<date>/" in the mission folder (never deleted), and the reply says where it went ("retires"
// for what the mission had left there, "conserves" for what changed since).

import { randomUUID } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { UserError, userMessage } from './errors.mjs';
import {
  DIR_FLAGS, WALK_FLAGS, at, closeQuiet, entriesOf, lstatAt, openAt,
} from './fsat.mjs';
import {
  COPIES_NAME, JOURNAL_NAME, Mission, OPS, readJournal, removeLeftovers, writeJournal,
} from './journal.mjs';
import { Root, normalizeRel, withRoot } from './paths.mjs';
import {
  Removals, Report, identityOf, leftTop, removeChecked, settleMarks,
} from './removals.mjs';
import {
  EMPTY_FOLDER, fingerprintAt, moveAt, removeAt, sameFingerprint,
} from './tree.mjs';

export const CONSERVES_NAME = 'conserves';
const COPY_REF = /^copies\/[A-Za-z0-9-]{1,64}$/;
const MAX_LISTED_FAILURES = 10;

function quoted(value) {
  if (typeof value !== 'string') return '(chemin absent)';
  return `« ${value.length > 120 ? `${value.slice(0, 120)}…` : value} »`;
}

// The entry in words, for the messages.
function describeEntry(e) {
  if (e === null || typeof e !== 'object' || Array.isArray(e)) return 'entrée illisible';
  switch (e.op) {
    case 'creation': return `création de ${quoted(e.path)}`;
    case 'mkdir': return `création du dossier ${quoted(e.path)}`;
    case 'modification': return `modification de ${quoted(e.path)}`;
    case 'delete': return `suppression de ${quoted(e.path)}`;
    case 'copy': return `copie de ${quoted(e.from)} vers ${quoted(e.to)}`;
    case 'move': return `déplacement de ${quoted(e.from)} vers ${quoted(e.to)}`;
    default: return 'entrée de type inconnu';
  }
}

// The plain forms of the paths a restore of e touches (those that are paths at all).
function touchedPaths(e) {
  if (e === null || typeof e !== 'object') return [];
  const raw = e.op === 'move' ? [e.from, e.to] : e.op === 'copy' ? [e.to] : [e.path];
  return raw.map((r) => normalizeRel(r, { stored: true })).filter((r) => r !== null);
}

// Two plain paths overlap when one is the other or lies inside it.
function overlaps(a, b) {
  return a === b || a.startsWith(`${b}/`) || b.startsWith(`${a}/`);
}

// A path of an entry: inside the granted folder, no link on the way, not the granted folder itself, and
// not the mission folder or a folder that holds it. (A path that an earlier version journaled with a lone
// surrogate names what it created: U+FFFD in its place.)
function entryPlace(root, rel) {
  const place = root.place(rel, { stored: true });
  if (place.isRoot) throw new UserError('le dossier autorisé lui-même n’est jamais restauré');
  root.refuseMissionTree(place);
  return place;
}

function storedFingerprint(v) {
  return v !== null && typeof v === 'object' && typeof v.type === 'string' ? v : null;
}

function currentFingerprint(place, guard) {
  place.refresh();
  return place.st === null ? null : fingerprintAt(place.dir, place.name, guard);
}

// Checks entry e and returns what its restore needs. Throws UserError (the reason) when it fails.
function checkEntry(ctx, e) {
  if (e === null || typeof e !== 'object' || Array.isArray(e)) throw new UserError('entrée illisible');
  if (!OPS.includes(e.op)) throw new UserError('type de changement inconnu');
  const { root } = ctx;
  const two = e.op === 'copy' || e.op === 'move';
  const target = entryPlace(root, two ? e.to : e.path);
  const source = e.op === 'move' ? entryPlace(root, e.from) : null;
  let copy = null;
  let avant = storedFingerprint(e.avant);
  if (e.copie !== undefined && e.copie !== null) {
    if (typeof e.copie !== 'string' || !COPY_REF.test(e.copie)) {
      throw new UserError('copie conservée hors du dossier des copies');
    }
    const copies = ctx.mission.sub(COPIES_NAME, { create: false });
    const name = e.copie.slice(COPIES_NAME.length + 1);
    const st = copies === null ? null : lstatAt(copies, name);
    if (st === null) {
      // A change still running when the worker ended, before what stood there was set aside: it never
      // happened. Or a restore ended after it had put the copy back: the path is as it was.
      if (e.etat === 'en_cours' && !Object.hasOwn(e, 'avant')) return { op: e.op, done: true };
      if (avant !== null && sameFingerprint(currentFingerprint(target, ctx.guard), avant)) return { op: e.op, done: true };
      throw new UserError('copie conservée introuvable');
    }
    if (st.isSymbolicLink()) throw new UserError('copie conservée refusée (lien)');
    // The copy must be whole: what the journal recorded of it, when it recorded anything.
    const kept = fingerprintAt(copies, name);
    if (avant !== null && !sameFingerprint(kept, avant)) throw new UserError('copie conservée incomplète ou modifiée');
    avant = kept;
    copy = { dir: copies, name };
  } else if (e.op === 'modification' || e.op === 'delete') {
    throw new UserError('aucune copie conservée pour cet élément');
  }
  return { op: e.op, target, source, copy, avant, apres: storedFingerprint(e.apres) };
}

// Restores one checked entry.
function restoreEntry(ctx, plan) {
  if (plan.done) return;
  if (plan.op === 'mkdir') return restoreMkdir(ctx, plan);
  if (plan.op === 'move') return restoreMove(ctx, plan);
  const { target } = plan;
  const now = currentFingerprint(target, ctx.guard);
  if (plan.avant === null ? now === null : sameFingerprint(now, plan.avant)) return; // already as it was
  if (now !== null) {
    ctx.setAside(target, plan.apres !== null && sameFingerprint(now, plan.apres) ? 'retires' : 'conserves');
  }
  if (plan.copy) putBack(ctx, plan.copy, target);
}

// A folder the mission created is set aside like anything else a restore takes away (the journal cannot
// prove that an empty folder there is only the mission's work).
function restoreMkdir(ctx, { target, apres }) {
  const now = currentFingerprint(target, ctx.guard);
  if (now === null) return;
  ctx.setAside(target, sameFingerprint(now, apres ?? EMPTY_FOLDER) ? 'retires' : 'conserves');
}

function restoreMove(ctx, { target, source, copy, avant }) {
  const atTo = target.refresh();
  const atFrom = source.refresh();
  if (atTo === null) {
    if (atFrom === null) {
      throw new UserError(`${quoted(target.rel)} est introuvable : impossible de le remettre à ${quoted(source.rel)}`);
    }
    // The move did not happen (or was undone): only the old content of "to" may be missing.
    if (copy) putBack(ctx, copy, target);
    return;
  }
  // "from" is still there and "to" still holds what it held before: the move never happened. (With "from"
  // gone the move did happen, even when what it brought equals what "to" held.)
  if (copy && atFrom !== null && sameFingerprint(currentFingerprint(target, ctx.guard), avant)) return;
  if (atFrom !== null) ctx.setAside(source, 'conserves');
  restoreParents(ctx, source);
  ctx.addLeft(moveAt(target.dir, target.name, source.dir, source.name, {
    guard: ctx.guard, noReplace: true, from: ctx.removal(target.rel), to: ctx.removal(source.rel),
  }));
  target.refresh();
  if (copy) putBack(ctx, copy, target);
}

// Creates the missing folders above a path that a restore puts back; something else in the way is set
// aside first.
function restoreParents(ctx, place) {
  place.ensureParents(
    (dir, name) => fs.mkdirSync(at(dir, name)),
    (dir, name, prefix) => ctx.setAside({ dir, name, rel: prefix }, 'conserves'),
  );
}

// Puts the kept copy back at target (which must be free): the copy is moved there (copied across file
// systems); it is not needed any more once its entry is restored.
function putBack(ctx, copy, target) {
  restoreParents(ctx, target);
  if (target.refresh() !== null) ctx.setAside(target, 'conserves');
  moveAt(copy.dir, copy.name, target.dir, target.name, { guard: ctx.guard, noReplace: true, to: ctx.removal(target.rel) });
  target.refresh();
}

// The sentences that say what a restore or a keep left for the user to look at (a Report; "" when nothing):
// what moves across file systems left in place, and what settling an ended worker's leftovers put back or
// could not find.
function reportText(report) {
  return report.sentences('pendant le déplacement').map((t) => ` ${t}.`).join('');
}

function countText(n, one, many) {
  return `${n} ${n === 1 ? one : many}`;
}

// The folders of "conserves/" that receive what a restore sets aside: one per restore, and a further one
// when a path is set aside twice.
// One batch's folder is open at a time (a restore may need as many batches as it sets a path aside times).
class AsideFolders {
  constructor(mission, removals, report) {
    this.mission = mission;
    this.removals = removals;
    this.stamp = `${new Date().toISOString().replace(/[:.]/g, '-')}-${randomUUID().slice(0, 8)}`;
    this.batches = [];
    this.open = null;
    this.items = { conserves: [], retires: [] };
    // What moves across file systems left in place goes into report.
    this.report = report;
  }

  addLeft(left) {
    this.report.addLeft(left);
  }

  close() {
    if (this.open !== null) closeQuiet(this.open.fd);
    this.open = null;
  }

  // The folder of batch, open for walking.
  fdOf(batch) {
    if (this.open?.batch !== batch) {
      this.close();
      this.open = { batch, fd: openAt(this.mission.sub(CONSERVES_NAME), batch.name, WALK_FLAGS) };
    }
    return this.open.fd;
  }

  newBatch() {
    const parent = this.mission.sub(CONSERVES_NAME);
    const name = this.batches.length === 0 ? this.stamp : `${this.stamp}-${this.batches.length + 1}`;
    fs.mkdirSync(at(parent, name), { mode: 0o700 });
    const batch = { name, path: path.join(this.mission.subPath(CONSERVES_NAME), name), made: new Set() };
    this.batches.push(batch);
    return batch;
  }

  // The folder of a batch where the agent path pieces can go without replacing anything, or null.
  slot(batch, pieces) {
    const top = this.fdOf(batch);
    let dir = top;
    const opened = [];
    try {
      for (let i = 0; i < pieces.length - 1; i += 1) {
        const piece = pieces[i];
        try {
          fs.mkdirSync(at(dir, piece), { mode: 0o700 });
          batch.made.add(pieces.slice(0, i + 1).join('/'));
        } catch (err) {
          if (err.code !== 'EEXIST') throw err;
        }
        try {
          dir = openAt(dir, piece, WALK_FLAGS);
        } catch (err) {
          if (err.code === 'ENOTDIR' || err.code === 'ELOOP') return null;
          throw err;
        }
        opened.push(dir);
      }
      if (lstatAt(dir, pieces[pieces.length - 1]) !== null) return null;
      opened.pop();
      return dir;
    } finally {
      for (const fd of opened) closeQuiet(fd);
    }
  }

  // An empty folder set aside where a batch already made that folder (to hold what was set aside from
  // inside it): that folder takes its permissions and dates, and the empty one is removed (only that very
  // folder, still empty: see removeChecked). Returns that batch, or null when the folder is to be moved as
  // it is.
  mergeEmptyFolder(place, pieces, removal) {
    const key = pieces.join('/');
    const st = fs.lstatSync(at(place.dir, place.name), { throwIfNoEntry: false, bigint: true });
    if (st === undefined || !st.isDirectory()) return null;
    for (const batch of this.batches) {
      if (!batch.made.has(key)) continue;
      const opened = [];
      try {
        let dir = this.fdOf(batch);
        for (let i = 0; i < pieces.length; i += 1) {
          dir = openAt(dir, pieces[i], i === pieces.length - 1 ? DIR_FLAGS : WALK_FLAGS);
          opened.push(dir);
        }
        const kept = removeChecked(place.dir, place.name, identityOf(st), removal);
        if (kept !== null) {
          // Not empty any more: moved as it is; or back under another name, its own taken meanwhile.
          if (!kept.equals(Buffer.from(place.name))) this.addLeft(leftTop(place.rel, kept, place.name));
          return null;
        }
        fs.fchmodSync(dir, Number(st.mode) & 0o7777);
        fs.futimesSync(dir, Number(st.atimeMs) / 1000, Number(st.mtimeMs) / 1000);
        batch.made.delete(key);
        return batch;
      } catch (err) {
        // Not empty any more, or the batch's folder changed: the folder is moved as it is.
        if (err.code === 'ENOTEMPTY' || err.code === 'EEXIST' || err.code === 'ENOENT' || err.code === 'ELOOP'
          || err.code === 'ENOTDIR') return null;
        throw err;
      } finally {
        for (const fd of opened) closeQuiet(fd);
      }
    }
    return null;
  }

  // Moves what stands at place ({dir, name, rel}) into a batch, under its agent path.
  setAside(place, kind, guard) {
    const pieces = place.rel.split('/').filter((p) => p !== '' && p !== '.');
    const removal = this.removals.for(place.rel);
    const merged = this.mergeEmptyFolder(place, pieces, removal);
    if (merged !== null) {
      this.items[kind].push({ path: place.rel, copie: path.join(merged.path, ...pieces) });
      if (typeof place.refresh === 'function') place.refresh();
      return;
    }
    for (let i = 0; ; i += 1) {
      const batch = i < this.batches.length ? this.batches[i] : this.newBatch();
      const dir = this.slot(batch, pieces);
      if (dir === null) continue;
      try {
        this.addLeft(moveAt(place.dir, place.name, dir, pieces[pieces.length - 1], { guard, noReplace: true, from: removal }));
      } finally {
        if (dir !== this.open?.fd) closeQuiet(dir);
      }
      this.items[kind].push({ path: place.rel, copie: path.join(batch.path, ...pieces) });
      if (typeof place.refresh === 'function') place.refresh();
      return;
    }
  }

  text() {
    if (this.batches.length === 0) return '';
    const where = this.batches.map((b) => `« ${b.path} »`).join(' et ');
    const { conserves, retires } = this.items;
    if (retires.length === 0) return ` Les éléments changés depuis la mission ont été mis de côté dans ${where}.`;
    if (conserves.length === 0) return ` Ce que la mission avait créé ou modifié a été mis de côté dans ${where}.`;
    return ` Ce que la mission avait créé ou modifié, et les éléments changés depuis, ont été mis de côté dans ${where}.`;
  }
}

// The descriptors and marks of one entry's restore go once it is done: what a restore holds open and keeps on
// disk does not grow with the journal.
async function annuler(req) {
  return withRoot(req, async (root) => {
    const mission = Mission.forRequest(req);
    if (mission === null) return { ok: true, result: { restaures: 0, conserves: [], retires: [] } };
    const report = new Report();
    const removals = new Removals(mission);
    const aside = new AsideFolders(mission, removals, report);
    try {
      root.missionId = { dev: mission.dev, ino: mission.ino };
      const guard = (st) => root.guard(st);
      const data = await readJournal(mission);
      report.merge(removeLeftovers(mission, root));
      const entrees = data.entrees;
      const original = entrees.slice();
      const ctx = {
        root, mission, guard, setAside: (place, kind) => aside.setAside(place, kind, guard),
        addLeft: (left) => aside.addLeft(left), removal: (rel) => removals.for(rel),
      };

      const failures = [];
      const blocked = [];
      let restored = 0;
      for (let i = original.length - 1; i >= 0; i -= 1) {
        const e = original[i];
        const touched = touchedPaths(e);
        const held = root.held;
        try {
          if (touched.some((p) => blocked.some((b) => overlaps(p, b)))) {
            throw new UserError('un changement plus récent sur le même chemin n’a pas pu être restauré');
          }
          const plan = checkEntry(ctx, e);
          restoreEntry(ctx, plan);
          // Entries are taken from the end, so index i still names this entry.
          entrees.splice(i, 1);
          await writeJournal(mission, data);
          if (plan.copy) removeAt(plan.copy.dir, plan.copy.name);
          restored += 1;
        } catch (err) {
          // A copy back that failed half-way left what another program saved meanwhile: it is reported too.
          if (err !== null && typeof err === 'object') aside.addLeft(err.restes);
          failures.push(`${describeEntry(e)} (${userMessage(err)})`);
          // The granted folder itself is never restored: an entry naming it blocks nothing else.
          blocked.push(...touched.filter((p) => p !== '.'));
        } finally {
          removals.finish(report);
          aside.close();
          root.release(held);
        }
      }
      if (entrees.length === 0) removeAt(mission.fd, COPIES_NAME);

      const { conserves, retires } = aside.items;
      const asideText = aside.text() + reportText(report);
      const restes = report.empty ? {} : { restes: report.restes() };
      const done = `${countText(restored, 'changement restauré', 'changements restaurés')}.${asideText}`;
      if (failures.length === 0) {
        // What still lies under a private name is not back in place: the restore does not answer a success.
        if (report.has('cache')) {
          return {
            ok: false, error: done, result: { restaures: restored, nonRestaures: 0, conserves, retires, ...restes },
          };
        }
        return {
          ok: true,
          result: {
            restaures: restored, conserves, retires, ...restes, message: done,
          },
        };
      }
      const listed = failures.slice(0, MAX_LISTED_FAILURES).join(' ; ');
      const more = failures.length > MAX_LISTED_FAILURES ? ` ; et ${failures.length - MAX_LISTED_FAILURES} autres` : '';
      return {
        ok: false,
        error: `Restauration incomplète : ${countText(failures.length, 'changement n’a', 'changements n’ont')} pas pu être `
          + `restauré${failures.length === 1 ? '' : 's'} et ${failures.length === 1 ? 'reste' : 'restent'} dans le journal : `
          + `${listed}${more}.${asideText}`,
        result: {
          restaures: restored, nonRestaures: failures.length, conserves, retires, ...restes,
        },
      };
    } finally {
      removals.finish(report);
      aside.close();
      mission.close();
    }
  });
}

// Keeps the mission's changes: the journal is emptied and the kept copies removed. A journal that cannot be
// read cannot say which kept copies are only the mission's: it is moved to "conserves/" with all of them
// (nothing is deleted), and the mission ends with an empty journal.
async function garder(req) {
  const mission = Mission.forRequest(req);
  if (mission === null) return { ok: true };
  try {
    let data;
    let reply = { ok: true };
    try {
      data = await readJournal(mission);
    } catch (err) {
      if (!(err instanceof UserError)) throw err;
      data = { entrees: [] };
      reply = setUnreadableAside(mission, err);
    }
    await writeJournal(mission, { ...data, entrees: [] });
    removeAt(mission.fd, COPIES_NAME);
    for (const d of entriesOf(mission.fd)) {
      if (/^journal\.json\..*\.tmp$/.test(d.name)) removeAt(mission.fd, d.name);
    }
    return keptReply(reply, endTemporaries(req, mission));
  } finally {
    mission.close();
  }
}

// The reply of a keep with what settling what ended workers left put back ("restes" and a message) or could
// not put back: then the reply is a failure that names it (its mark stays, for a later request).
function keptReply(reply, report) {
  if (report.empty) return reply;
  const text = reportText(report);
  const result = { ...(reply.result ?? {}), restes: report.restes() };
  const before = reply.result?.message ?? 'Les changements de la mission sont gardés.';
  if (report.has('cache')) return { ok: false, error: `${before}${text}`, result };
  return { ok: true, result: { ...result, message: `${before}${text}` } };
}

// Moves an unreadable journal (refused with err) and the kept copies into a folder of "conserves/".
function setUnreadableAside(mission, err) {
  const aside = new AsideFolders(mission, null, new Report());
  try {
    const batch = aside.newBatch();
    for (const name of [JOURNAL_NAME, COPIES_NAME]) {
      if (lstatAt(mission.fd, name) !== null) moveAt(mission.fd, name, aside.fdOf(batch), name);
    }
    return {
      ok: true,
      result: {
        misDeCote: batch.path,
        message: `${err.message}. Il a été mis de côté, avec les copies conservées de la mission, dans `
          + `« ${batch.path} » : rien n’a été effacé.`,
      },
    };
  } finally {
    aside.close();
  }
}

// Settles, at the mission's end, what ended workers left in the granted folder (their temporary files and
// removals half-way; see settleMarks in removals.mjs). The granted folder may be gone: what lies under a
// private name there is then reported as not put back, its mark kept. Returns the Report.
function endTemporaries(req, mission) {
  let root = null;
  try {
    root = Root.open(req);
    root.missionId = { dev: mission.dev, ino: mission.ino };
  } catch (err) {
    if (!(err instanceof UserError)) throw err;
  }
  try {
    return settleMarks(mission, root, { final: true });
  } finally {
    root?.close();
  }
}

export const actions = {
  'journal.annuler': annuler,
  'journal.garder': garder,
};
