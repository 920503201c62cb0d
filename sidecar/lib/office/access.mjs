// Access databases (.accdb, .mdb), read only: the schema, and SELECT queries run by an in-memory SQLite
// over the tables the query names. Nothing is ever written to the database file: it is read into memory
// once, and a statement that would change data is refused before it runs. The database is read and the
// query run in a thread of their own (access-thread.mjs), ended when the program's time limit draws near:
// a query that never ends (a recursive one without an end) is stopped with a French error, and the worker
// answers the next request.

import { Worker } from 'node:worker_threads';
import { UserError } from '../errors.mjs';
import { args, extensionOf, readDocument } from './common.mjs';

// The database is read whole into memory (outside the worker's heap).
const MAX_DATABASE_BYTES = 512 * 1024 * 1024;
const DEFAULT_MAX_ROWS = 200;
const MAX_ROWS_LIMIT = 2000;
const MAX_SQL_CHARS = 20000;
// The program ends the worker 30 s after a request: the answer comes before, counted from the request.
const DEFAULT_LIMIT_MS = 25000;
// The thread's own heap, as the worker's.
const THREAD_HEAP_MB = 128;

let limitMs = DEFAULT_LIMIT_MS;

// Test seam: another time limit (null restores the default).
export function setAccessLimitForTests(ms) {
  limitMs = ms ?? DEFAULT_LIMIT_MS;
}

export const READ_ONLY_REFUSAL = 'Seules les requêtes de lecture (SELECT) sont possibles : une base Access ne peut '
  + 'pas être modifiée sur cette plateforme';

const running = new Set();

// Ends every thread still at work (the worker is ending).
export function stopAccessThreads() {
  for (const thread of running) thread.terminate();
}

// SQL text without its comments (texts in quotes kept as they are).
export function stripComments(sql) {
  return sql.replace(/'(?:[^']|'')*'|"(?:[^"]|"")*"|--[^\n]*|\/\*[\s\S]*?(?:\*\/|$)/g, (m) => (m.startsWith('--') || m.startsWith('/*') ? ' ' : m));
}

// The statement without its leading blanks and comments, so that its first word shows what it does.
export function firstWord(sql) {
  let s = sql;
  for (;;) {
    const t = s.replace(/^\s+/, '');
    if (t.startsWith('--')) s = t.replace(/^--[^\n]*(\n|$)/, '');
    else if (t.startsWith('/*')) {
      const end = t.indexOf('*/');
      s = end < 0 ? '' : t.slice(end + 2);
    } else {
      s = t;
      break;
    }
  }
  return (/^[A-Za-z]+/.exec(s)?.[0] ?? '').toUpperCase();
}

async function databaseBytes(req) {
  const a = args(req);
  if (typeof a.path !== 'string') throw new UserError('Base Access requise');
  if (!['.accdb', '.mdb'].includes(extensionOf(a.path))) throw new UserError('Fichier .accdb ou .mdb requis');
  const { bytes } = await readDocument(req, a.path, MAX_DATABASE_BYTES);
  return bytes;
}

// Runs one job in a thread of its own, ended at the deadline; resolves with its reply.
function inThread(job, bytes, deadline, timeoutMessage) {
  return new Promise((resolve, reject) => {
    const own = bytes.byteOffset === 0 && bytes.byteLength === bytes.buffer.byteLength;
    const data = own ? new Uint8Array(bytes.buffer) : new Uint8Array(bytes);
    let thread;
    try {
      thread = new Worker(new URL('./access-thread.mjs', import.meta.url), {
        workerData: { ...job, bytes: data }, transferList: [data.buffer],
        resourceLimits: { maxOldGenerationSizeMb: THREAD_HEAP_MB }, stdout: false, stderr: false,
      });
    } catch (err) {
      reject(new UserError(`La base n’a pas pu être lue : ${String(err?.message ?? err).slice(0, 200)}`));
      return;
    }
    running.add(thread);
    let settled = false;
    const settle = (fn, value) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      running.delete(thread);
      thread.terminate();
      fn(value);
    };
    const timer = setTimeout(() => settle(reject, new UserError(timeoutMessage)), Math.max(0, deadline - Date.now()));
    thread.on('message', (m) => {
      if (m.reply) settle(resolve, m.reply);
      else if (m.error) settle(reject, new UserError(m.error));
      else settle(reject, new Error(m.internal));
    });
    thread.on('error', (err) => {
      settle(reject, new UserError(err?.code === 'ERR_WORKER_OUT_OF_MEMORY'
        ? 'La base ou le résultat de la requête est trop volumineux pour être traité ici (mémoire insuffisante)'
        : `La lecture de la base a échoué : ${String(err?.message ?? err).slice(0, 200)}`));
    });
    thread.on('exit', () => settle(reject, new UserError('La lecture de la base a été interrompue')));
  });
}

function seconds(ms) {
  return Math.round(ms / 1000);
}

// --- document.access_schema ------------------------------------------------------------------------------

export async function accessSchema(req) {
  const deadline = Date.now() + limitMs;
  const bytes = await databaseBytes(req);
  const rel = args(req).path;
  return inThread({ op: 'schema', rel }, bytes, deadline,
    `La lecture de la base « ${rel} » n’a pas abouti en ${seconds(limitMs)} s : elle a été arrêtée`);
}

// --- document.access_requete -----------------------------------------------------------------------------

export async function accessQuery(req) {
  const deadline = Date.now() + limitMs;
  const a = args(req);
  const sql = a.sql;
  if (typeof sql !== 'string' || sql.trim() === '') throw new UserError('Requête SQL requise (« sql »)');
  if (sql.length > MAX_SQL_CHARS) throw new UserError(`Requête trop longue (${MAX_SQL_CHARS} caractères au plus)`);
  let max = DEFAULT_MAX_ROWS;
  if (a.max !== undefined) {
    if (!Number.isInteger(a.max) || a.max < 1 || a.max > MAX_ROWS_LIMIT) {
      throw new UserError(`« max » : nombre de lignes de 1 à ${MAX_ROWS_LIMIT}`);
    }
    max = a.max;
  }
  if (!['SELECT', 'WITH'].includes(firstWord(sql))) throw new UserError(READ_ONLY_REFUSAL);
  const bytes = await databaseBytes(req);
  return inThread({ op: 'query', rel: a.path, sql, max }, bytes, deadline,
    `La requête n’a pas abouti en ${seconds(limitMs)} s : elle a été arrêtée. Une requête récursive (WITH RECURSIVE) `
    + 'sans condition d’arrêt ne se termine jamais : ajoutez-lui une condition de fin ou une limite (LIMIT)');
}
