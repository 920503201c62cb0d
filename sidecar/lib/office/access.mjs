// Access databases (.accdb, .mdb), read only: the schema, and SELECT queries run by an in-memory SQLite
// over the tables the query names. Nothing is ever written to the database file: it is read into memory
// once, and a statement that would change data is refused before it runs.

import MDBReader from 'mdb-reader';
import initSqlJs from 'sql.js';
import { UserError } from '../errors.mjs';
import { args, clipText, extensionOf, fitReply, readDocument } from './common.mjs';

// The database is read whole into memory (outside the worker's heap); its rows are copied in batches.
const MAX_DATABASE_BYTES = 512 * 1024 * 1024;
const BATCH_ROWS = 500;
const DEFAULT_MAX_ROWS = 200;
const MAX_ROWS_LIMIT = 2000;
const MAX_SQL_CHARS = 20000;

export const READ_ONLY_REFUSAL = 'Seules les requêtes de lecture (SELECT) sont possibles : une base Access ne peut '
  + 'pas être modifiée sur cette plateforme';

let sqlModule = null;
async function sqlite() {
  sqlModule ??= await initSqlJs();
  return sqlModule;
}

async function openDatabase(req) {
  const a = args(req);
  if (typeof a.path !== 'string') throw new UserError('Base Access requise');
  if (!['.accdb', '.mdb'].includes(extensionOf(a.path))) throw new UserError('Fichier .accdb ou .mdb requis');
  const { bytes } = await readDocument(req, a.path, MAX_DATABASE_BYTES);
  try {
    const reader = new MDBReader(bytes);
    reader.getTableNames();
    return reader;
  } catch (err) {
    const detail = String(err?.message ?? err).slice(0, 200);
    if (/password/i.test(detail)) throw new UserError(`La base « ${a.path} » est protégée par un mot de passe`);
    throw new UserError(`« ${a.path} » n’est pas une base Access lisible (${detail})`);
  }
}

// --- document.access_schema ------------------------------------------------------------------------------

export async function accessSchema(req) {
  const reader = await openDatabase(req);
  const tables = [];
  for (const name of reader.getTableNames()) {
    let table;
    try {
      table = reader.getTable(name);
    } catch {
      continue;
    }
    tables.push({
      name,
      rows: table.rowCount,
      columns: table.getColumns().map((c) => ({
        name: c.name, type: c.type, size: c.size, nullable: c.nullable !== false,
        ...(c.autoLong || c.autoUUID ? { auto: true } : {}),
      })),
    });
  }
  return fitReply({ ok: true, tables }, (r) => {
    if (r.tables.length <= 1) return false;
    r.tables.pop();
    r.truncated = true;
    return true;
  });
}

// --- document.access_requete -----------------------------------------------------------------------------

// SQL text without its comments (texts in quotes kept as they are).
function stripComments(sql) {
  return sql.replace(/'(?:[^']|'')*'|"(?:[^"]|"")*"|--[^\n]*|\/\*[\s\S]*?(?:\*\/|$)/g, (m) => (m.startsWith('--') || m.startsWith('/*') ? ' ' : m));
}

// The statement without its leading blanks and comments, so that its first word shows what it does.
function firstWord(sql) {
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

function quoteIdent(name) {
  return `"${name.replace(/"/g, '""')}"`;
}

const SQL_TYPES = {
  boolean: 'INTEGER', byte: 'INTEGER', integer: 'INTEGER', long: 'INTEGER', bigint: 'INTEGER',
  float: 'REAL', double: 'REAL', currency: 'NUMERIC', numeric: 'NUMERIC', datetime: 'TEXT', datetimeextended: 'TEXT',
  text: 'TEXT', memo: 'TEXT', hyperlink: 'TEXT', guid: 'TEXT', binary: 'BLOB', ole: 'BLOB', complex: 'TEXT',
  attachment: 'TEXT', repid: 'TEXT',
};

function sqlValue(v) {
  if (v === null || v === undefined) return null;
  if (typeof v === 'boolean') return v ? 1 : 0;
  if (typeof v === 'bigint') return Number.isSafeInteger(Number(v)) ? Number(v) : v.toString();
  if (v instanceof Date) return Number.isNaN(v.getTime()) ? null : v.toISOString();
  if (Buffer.isBuffer(v) || v instanceof Uint8Array) return new Uint8Array(v);
  if (typeof v === 'object') return JSON.stringify(v);
  return v;
}

function jsonValue(v) {
  if (v instanceof Uint8Array) return `[binaire : ${v.length} octets]`;
  if (typeof v === 'number' && !Number.isFinite(v)) return null;
  if (typeof v === 'string') return clipText(v, 2000).text;
  return v;
}

function loadTable(db, reader, name) {
  const table = reader.getTable(name);
  const columns = table.getColumns();
  db.run(`CREATE TABLE ${quoteIdent(name)} (${columns.map((c) => `${quoteIdent(c.name)} ${SQL_TYPES[c.type] ?? ''}`).join(', ')})`);
  const insert = db.prepare(`INSERT INTO ${quoteIdent(name)} VALUES (${columns.map(() => '?').join(', ')})`);
  try {
    for (let offset = 0; offset < table.rowCount; offset += BATCH_ROWS) {
      const rows = table.getData({ rowOffset: offset, rowLimit: BATCH_ROWS });
      db.run('BEGIN');
      for (const row of rows) insert.run(columns.map((c) => sqlValue(row[c.name])));
      db.run('COMMIT');
    }
  } finally {
    insert.free();
  }
}

export async function accessQuery(req) {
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
  const reader = await openDatabase(req);

  const SQL = await sqlite();
  const db = new SQL.Database();
  try {
    // Only the tables that the query names are copied.
    const lower = sql.toLowerCase();
    const names = reader.getTableNames().filter((n) => lower.includes(n.toLowerCase()));
    for (const name of names) loadTable(db, reader, name);
    db.run('PRAGMA query_only = 1');

    // One statement: the first one is compiled, and what follows it may only be blanks, comments and ";".
    const iterator = db.iterateStatements(sql);
    let first;
    try {
      first = iterator.next();
    } catch (err) {
      throw new UserError(`Requête refusée par le moteur SQL (SQLite) : ${err.message}`);
    }
    if (first.done) throw new UserError('Requête SQL requise (« sql »)');
    if (stripComments(iterator.getRemainingSQL()).replace(/[\s;]+/g, '') !== '') {
      first.value.free();
      throw new UserError('Une seule requête à la fois');
    }
    const stmt = first.value;
    try {
      if (!['SELECT', 'WITH'].includes(firstWord(stmt.getSQL()))) throw new UserError(READ_ONLY_REFUSAL);
      const rows = [];
      let truncated = false;
      try {
        while (stmt.step()) {
          if (rows.length === max) {
            truncated = true;
            break;
          }
          rows.push(stmt.get().map(jsonValue));
        }
      } catch (err) {
        if (/readonly|read-only|query_only/i.test(err.message)) throw new UserError(READ_ONLY_REFUSAL);
        throw new UserError(`Requête refusée par le moteur SQL (SQLite) : ${err.message}`);
      }
      const reply = { ok: true, columns: stmt.getColumnNames(), rows, truncated };
      return fitReply(reply, (r) => {
        if (r.rows.length <= 1) return false;
        r.rows.length = Math.floor(r.rows.length * 0.8);
        r.truncated = true;
        return true;
      });
    } finally {
      stmt.free();
    }
  } finally {
    db.close();
  }
}
