// The Access work, run in a thread of its own so that the worker can stop it: reading a database (mdb-reader)
// and running a query over copies of its tables in an in-memory SQLite (sql.js), which no event of the
// worker could interrupt. It gets the database's bytes and the checked arguments, and posts back
// {reply} or {error} (a French sentence).

import { parentPort, workerData } from 'node:worker_threads';
import MDBReader from 'mdb-reader';
import initSqlJs from 'sql.js';
import { UserError } from '../errors.mjs';
import { REPLY_BUDGET_BYTES, byteLength, clipText, fitReply } from './common.mjs';
import { READ_ONLY_REFUSAL, firstWord, stripComments } from './access.mjs';

const BATCH_ROWS = 500;

function openDatabase(bytes, rel) {
  try {
    const reader = new MDBReader(bytes);
    reader.getTableNames();
    return reader;
  } catch (err) {
    const detail = String(err?.message ?? err).slice(0, 200);
    if (/password/i.test(detail)) throw new UserError(`La base « ${rel} » est protégée par un mot de passe`);
    throw new UserError(`« ${rel} » n’est pas une base Access lisible (${detail})`);
  }
}

function schema(reader) {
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
  if (typeof v === 'string') return clipText(v.length > 2000 ? v.slice(0, 2000) : v, 2000).text;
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

async function query(reader, sql, max) {
  const SQL = await initSqlJs();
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
      let bytes = 0;
      let truncated = false;
      try {
        while (stmt.step()) {
          if (rows.length === max) {
            truncated = true;
            break;
          }
          const row = stmt.get().map(jsonValue);
          // The rows kept stay within what one reply can carry.
          bytes += byteLength(row) + 1;
          if (bytes > REPLY_BUDGET_BYTES && rows.length > 0) {
            truncated = true;
            break;
          }
          rows.push(row);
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

async function run({ op, bytes, rel, sql, max }) {
  const reader = openDatabase(Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength), rel);
  return op === 'schema' ? schema(reader) : query(reader, sql, max);
}

run(workerData).then(
  (reply) => parentPort.postMessage({ reply }),
  (err) => parentPort.postMessage(err instanceof UserError ? { error: err.message }
    : { internal: String(err?.message ?? err).slice(0, 500) }),
);
