// "journal.annuler" restores a mission's changes from its journal and kept copies, newest first;
// "journal.garder" keeps them (the journal is emptied and the kept copies removed).
//
// The journal is outside input: any command the agent ran could have written it. Each entry is checked
// before it acts (its paths inside the granted folder and never through a link, its kept copy inside the
// mission folder's "copies"), and an entry that fails is reported and left in the journal, never obeyed.
// Nothing the user has is lost: whatever stands where a restore must put something back, or must remove,
// and is not exactly what the mission left there, is first moved to "conserves/<date>/" in the mission
// folder, and the reply says so.

import { randomUUID } from 'node:crypto';
import fs from 'node:fs/promises';
import path from 'node:path';
import { UserError, userMessage } from './errors.mjs';
import { COPIES_NAME, OPS, missionFolder, ownSubfolder, readJournal, writeJournal } from './journal.mjs';
import {
  canonicalRoot, lstatOrNull, normalizeRel, pathPieces, refuseBackupsTree, resolveInRoot,
} from './paths.mjs';
import { copyTree, fingerprint, moveTree, removeTree, sameFingerprint } from './tree.mjs';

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
  return raw.map(normalizeRel).filter((r) => r !== null);
}

// Two plain paths overlap when one is the other or lies inside it.
function overlaps(a, b) {
  return a === b || a.startsWith(`${b}/`) || b.startsWith(`${a}/`);
}

// A path of an entry: inside the granted folder, no link on the way, not the granted folder itself, and
// not the mission folder or a folder that holds it.
async function entryPath(req, root, rel) {
  const abs = await resolveInRoot(req, rel);
  if (abs === root) throw new UserError('le dossier autorisé lui-même n’est jamais restauré');
  await refuseBackupsTree(req, abs);
  return { rel, abs };
}

function storedFingerprint(v) {
  return v !== null && typeof v === 'object' && typeof v.type === 'string' ? v : null;
}

// Checks entry e and returns what its restore needs. Throws UserError (the reason) when it fails.
async function checkEntry(req, root, dir, e) {
  if (e === null || typeof e !== 'object' || Array.isArray(e)) throw new UserError('entrée illisible');
  if (!OPS.includes(e.op)) throw new UserError('type de changement inconnu');
  const two = e.op === 'copy' || e.op === 'move';
  const target = await entryPath(req, root, two ? e.to : e.path);
  const source = e.op === 'move' ? await entryPath(req, root, e.from) : null;
  let copy = null;
  let avant = storedFingerprint(e.avant);
  if (e.copie !== undefined && e.copie !== null) {
    if (typeof e.copie !== 'string' || !COPY_REF.test(e.copie)) {
      throw new UserError('copie conservée hors du dossier des copies');
    }
    const copies = path.join(dir, COPIES_NAME);
    const copiesStat = await lstatOrNull(copies);
    if (copiesStat === null || !copiesStat.isDirectory()) throw new UserError('copie conservée introuvable');
    copy = path.join(copies, e.copie.slice(COPIES_NAME.length + 1));
    const st = await lstatOrNull(copy);
    if (st === null) throw new UserError('copie conservée introuvable');
    if (st.isSymbolicLink()) throw new UserError('copie conservée refusée (lien)');
    // The copy must be whole: what the journal recorded of it, when it recorded anything.
    const kept = await fingerprint(copy);
    if (avant !== null && !sameFingerprint(kept, avant)) throw new UserError('copie conservée incomplète ou modifiée');
    avant = kept;
  } else if (e.op === 'modification' || e.op === 'delete') {
    throw new UserError('aucune copie conservée pour cet élément');
  }
  return { op: e.op, target, source, copy, avant, apres: storedFingerprint(e.apres) };
}

// Restores one checked entry; ctx.conserve(abs, rel) moves aside something that must not be lost.
async function restoreEntry(ctx, plan) {
  if (plan.op === 'mkdir') return restoreMkdir(ctx, plan);
  if (plan.op === 'move') return restoreMove(ctx, plan);
  const { target } = plan;
  const now = await fingerprint(target.abs);
  if (plan.avant === null ? now === null : sameFingerprint(now, plan.avant)) return; // already as it was
  if (now !== null) {
    if (plan.apres !== null && sameFingerprint(now, plan.apres)) await removeTree(target.abs);
    else await ctx.conserve(target);
  }
  if (plan.copy) await putBack(ctx, plan.copy, target);
}

async function restoreMkdir(ctx, { target }) {
  const st = await lstatOrNull(target.abs);
  if (st === null) return;
  if (st.isDirectory() && (await fs.readdir(target.abs)).length === 0) {
    await fs.rmdir(target.abs);
    return;
  }
  await ctx.conserve(target);
}

async function restoreMove(ctx, { target, source, copy, avant }) {
  const atTo = await lstatOrNull(target.abs);
  const atFrom = await lstatOrNull(source.abs);
  if (atTo === null) {
    if (atFrom === null) {
      throw new UserError(`${quoted(target.rel)} est introuvable : impossible de le remettre à ${quoted(source.rel)}`);
    }
    // The move did not happen (or was undone): only the old content of "to" may be missing.
    if (copy) await putBack(ctx, copy, target);
    return;
  }
  // "from" is still there and "to" still holds what it held before: the move never happened. (With "from"
  // gone the move did happen, even when what it brought equals what "to" held.)
  if (copy && atFrom !== null && sameFingerprint(await fingerprint(target.abs), avant)) return;
  if (atFrom !== null) await ctx.conserve(source);
  await makeRestoreParents(ctx, source);
  await moveTree(target.abs, source.abs);
  if (copy) await putBack(ctx, copy, target);
}

// Creates the missing folders above a path that a restore puts back (checked again on the way).
async function makeRestoreParents(ctx, { rel }) {
  const pieces = pathPieces(rel);
  for (let i = 1; i < pieces.length; i += 1) {
    const abs = await resolveInRoot(ctx.req, pieces.slice(0, i).join('/'));
    const st = await lstatOrNull(abs);
    if (st === null) await fs.mkdir(abs);
    else if (!st.isDirectory()) await ctx.conserve({ rel: pieces.slice(0, i).join('/'), abs }).then(() => fs.mkdir(abs));
  }
}

async function putBack(ctx, copy, target) {
  await makeRestoreParents(ctx, target);
  // Checked again right before writing: the folders above may have changed.
  await resolveInRoot(ctx.req, target.rel);
  await copyTree(copy, target.abs);
}

function countText(n, one, many) {
  return `${n} ${n === 1 ? one : many}`;
}

async function annuler(req) {
  const root = await canonicalRoot(req);
  const dir = await missionFolder(req);
  if (dir === null) return { ok: true, result: { restaures: 0, conserves: [] } };
  const data = await readJournal(dir);
  const entrees = data.entrees;
  const original = entrees.slice();

  const conserves = [];
  let batch = null;
  const ctx = {
    req,
    async conserve({ rel, abs }) {
      if (batch === null) {
        const stamp = new Date().toISOString().replace(/[:.]/g, '-');
        batch = path.join(await ownSubfolder(dir, CONSERVES_NAME), `${stamp}-${randomUUID().slice(0, 8)}`);
        await fs.mkdir(batch);
      }
      const dest = path.join(batch, ...pathPieces(rel));
      await fs.mkdir(path.dirname(dest), { recursive: true });
      await moveTree(abs, dest);
      conserves.push({ path: rel, copie: dest });
    },
  };

  const failures = [];
  const blocked = [];
  let restored = 0;
  for (let i = original.length - 1; i >= 0; i -= 1) {
    const e = original[i];
    const touched = touchedPaths(e);
    try {
      if (touched.some((p) => blocked.some((b) => overlaps(p, b)))) {
        throw new UserError('un changement plus récent sur le même chemin n’a pas pu être restauré');
      }
      const plan = await checkEntry(req, root, dir, e);
      await restoreEntry(ctx, plan);
      // Entries are taken from the end, so index i still names this entry.
      entrees.splice(i, 1);
      await writeJournal(dir, data);
      if (plan.copy) await removeTree(plan.copy);
      restored += 1;
    } catch (err) {
      failures.push(`${describeEntry(e)} (${userMessage(err)})`);
      // The granted folder itself is never restored: an entry naming it blocks nothing else.
      blocked.push(...touched.filter((p) => p !== '.'));
    }
  }
  if (entrees.length === 0) await removeTree(path.join(dir, COPIES_NAME));

  const conservesText = batch === null ? ''
    : ` Les éléments changés depuis la mission ont été mis de côté dans « ${batch} ».`;
  if (failures.length === 0) {
    return {
      ok: true,
      result: {
        restaures: restored,
        conserves,
        message: `${countText(restored, 'changement restauré', 'changements restaurés')}.${conservesText}`,
      },
    };
  }
  const listed = failures.slice(0, MAX_LISTED_FAILURES).join(' ; ');
  const more = failures.length > MAX_LISTED_FAILURES ? ` ; et ${failures.length - MAX_LISTED_FAILURES} autres` : '';
  return {
    ok: false,
    error: `Restauration incomplète : ${countText(failures.length, 'changement n’a', 'changements n’ont')} pas pu être `
      + `restauré${failures.length === 1 ? '' : 's'} et ${failures.length === 1 ? 'reste' : 'restent'} dans le journal : `
      + `${listed}${more}.${conservesText}`,
    result: { restaures: restored, nonRestaures: failures.length, conserves },
  };
}

async function garder(req) {
  const dir = await missionFolder(req);
  if (dir === null) return { ok: true };
  let data;
  try {
    data = await readJournal(dir);
  } catch (err) {
    if (!(err instanceof UserError)) throw err;
    data = {};
  }
  await writeJournal(dir, { ...data, entrees: [] });
  await removeTree(path.join(dir, COPIES_NAME));
  for (const name of await fs.readdir(dir)) {
    if (/^journal\.json\..*\.tmp$/.test(name)) await fs.rm(path.join(dir, name), { force: true });
  }
  return { ok: true };
}

export const actions = {
  'journal.annuler': annuler,
  'journal.garder': garder,
};
