// Fixtures of the document tests: workbooks written at test time with exceljs (a reader of ours then reads
// them), the package parts of a saved file, and the action runner.
import fs from 'node:fs/promises';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import ExcelJS from 'exceljs';
import JSZip from 'jszip';
import { actions } from '../lib/documents.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const OFFICE_HELPER = path.join(here, '..', '..', 'helpers', 'office', 'talvo-office.py');

// The sample Access database of the "mdb" npm package: a real Jet 4 file (no tool of this platform writes one).
export const SAMPLE_MDB = path.join(path.dirname(createRequire(import.meta.url).resolve('mdb/package.json')), 'test',
  'fruit.mdb');

export async function run(req) {
  return actions[req.action](req);
}

// Runs the action and returns the French error it fails with.
export async function failure(req) {
  try {
    await run(req);
  } catch (err) {
    assert(err && err.name === 'UserError', `${req.action}: UserError expected, got ${err?.stack ?? err}`);
    return err.message;
  }
  throw new Error(`${req.action} ${JSON.stringify(req.args)}: succeeded, a refusal was expected`);
}

function assert(cond, message) {
  if (!cond) throw new Error(message);
}

// A workbook written by exceljs at fx.at(rel); build(workbook) fills it.
export async function writeWorkbook(fx, rel, build) {
  const wb = new ExcelJS.Workbook();
  await build(wb);
  await fs.mkdir(path.dirname(fx.at(rel)), { recursive: true });
  await wb.xlsx.writeFile(fx.at(rel));
  return fx.at(rel);
}

// The sales table most tests use: a header and five rows, a total formula below.
export function salesSheet(wb, name = 'Ventes') {
  const ws = wb.addWorksheet(name);
  ws.addRow(['Région', 'Produit', 'Montant']);
  for (const row of [['Nord', 'A', 10], ['Sud', 'A', 20], ['Nord', 'B', 5], ['Sud', 'B', 7], ['Est', 'A', 1]]) ws.addRow(row);
  return ws;
}

export async function readWorkbook(abs) {
  const wb = new ExcelJS.Workbook();
  await wb.xlsx.readFile(abs);
  return wb;
}

// Names of the parts of a saved package.
export async function partsOf(abs) {
  const zip = await JSZip.loadAsync(await fs.readFile(abs));
  return Object.keys(zip.files);
}

export async function partText(abs, name) {
  const zip = await JSZip.loadAsync(await fs.readFile(abs));
  return zip.file(name)?.async('string') ?? null;
}
