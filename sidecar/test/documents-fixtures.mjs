// Fixtures of the document tests: workbooks written at test time with exceljs (a reader of ours then reads
// them), the package parts of a saved file, and the action runner.
import fs from 'node:fs/promises';
import zlib from 'node:zlib';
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

// --- packages written byte by byte -----------------------------------------------------------------------

// A part's deflated bytes, built without ever holding the inflated text: head, then body repeated times
// times, then tail. Each piece is deflated on its own and flushed to a byte boundary, so the pieces follow
// one another in one valid stream. {raw, size, crc}
export function deflatedPart(head, body, times, tail) {
  const flush = { finishFlush: zlib.constants.Z_FULL_FLUSH, level: 9 };
  const bodyBytes = Buffer.from(body);
  const bodyRaw = zlib.deflateRawSync(bodyBytes, flush);
  let crc = zlib.crc32(head);
  for (let i = 0; i < times; i += 1) crc = zlib.crc32(bodyBytes, crc);
  crc = zlib.crc32(tail, crc);
  const raw = Buffer.concat([zlib.deflateRawSync(Buffer.from(head), flush), ...Array(times).fill(bodyRaw),
    zlib.deflateRawSync(Buffer.from(tail))]);
  return { raw, size: Buffer.byteLength(head) + bodyBytes.length * times + Buffer.byteLength(tail), crc };
}

// A zip of entries {name, text} (deflated here) or {name, part: deflatedPart(...)}, each with an optional
// "declared" uncompressed size that may differ from the real one; "announced" is the number of entries its
// end record gives (by default the real one).
export function zipOf(entries, { announced = entries.length } = {}) {
  const locals = [];
  const central = [];
  let offset = 0;
  for (const e of entries) {
    const part = e.part ?? (() => {
      const data = Buffer.from(e.text);
      return { raw: zlib.deflateRawSync(data), size: data.length, crc: zlib.crc32(data) };
    })();
    const name = Buffer.from(e.name);
    const fields = (header) => {
      header.writeUInt16LE(20, 4 + (header.length === 46 ? 2 : 0));
      const at = header.length === 46 ? 8 : 6;
      header.writeUInt16LE(0x0800, at);
      header.writeUInt16LE(8, at + 2);
      header.writeUInt32LE(0, at + 4);
      header.writeUInt32LE(part.crc >>> 0, at + 8);
      header.writeUInt32LE(part.raw.length, at + 12);
      header.writeUInt32LE(e.declared ?? part.size, at + 16);
      header.writeUInt16LE(name.length, at + 20);
    };
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    fields(local);
    const entry = Buffer.alloc(46);
    entry.writeUInt32LE(0x02014b50, 0);
    entry.writeUInt16LE(20, 4);
    fields(entry);
    entry.writeUInt32LE(offset, 42);
    locals.push(local, name, part.raw);
    central.push(entry, name);
    offset += local.length + name.length + part.raw.length;
  }
  const size = central.reduce((n, b) => n + b.length, 0);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(announced, 8);
  end.writeUInt16LE(announced, 10);
  end.writeUInt32LE(size, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, ...central, end]);
}

const REL = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships';
const PKG_REL = 'http://schemas.openxmlformats.org/package/2006/relationships';

function rels(list) {
  return `<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="${PKG_REL}">${list.map(([id, type, target]) => (
    `<Relationship Id="${id}" Type="${REL}/${type}" Target="${target}"/>`)).join('')}</Relationships>`;
}

const TYPES = '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
  + '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
  + '<Default Extension="xml" ContentType="application/xml"/></Types>';

export const WORD_NS = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"';

// The entries of a Word document whose body is the given part (or text).
export function wordEntries(body) {
  return [
    { name: '[Content_Types].xml', text: TYPES },
    { name: '_rels/.rels', text: rels([['rId1', 'officeDocument', 'word/document.xml']]) },
    { name: 'word/document.xml', ...body },
  ];
}

// The entries of a workbook of one sheet "S"; strings: the shared strings part (or null).
export function workbookEntries(sheet, strings = null) {
  const list = [['rId1', 'worksheet', 'worksheets/sheet1.xml']];
  if (strings) list.push(['rId2', 'sharedStrings', 'sharedStrings.xml']);
  return [
    { name: '[Content_Types].xml', text: TYPES },
    { name: '_rels/.rels', text: rels([['rId1', 'officeDocument', 'xl/workbook.xml']]) },
    { name: 'xl/workbook.xml', text: '<?xml version="1.0" encoding="UTF-8"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" '
      + `xmlns:r="${REL}"><sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>` },
    { name: 'xl/_rels/workbook.xml.rels', text: rels(list) },
    { name: 'xl/worksheets/sheet1.xml', ...sheet },
    ...(strings ? [{ name: 'xl/sharedStrings.xml', ...strings }] : []),
  ];
}

export const SHEET_HEAD = '<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>';
export const SHEET_TAIL = '</sheetData></worksheet>';

// The entries of a presentation of one slide, the given part.
export function presentationEntries(slide) {
  return [
    { name: '[Content_Types].xml', text: TYPES },
    { name: '_rels/.rels', text: rels([['rId1', 'officeDocument', 'ppt/presentation.xml']]) },
    { name: 'ppt/presentation.xml', text: '<?xml version="1.0" encoding="UTF-8"?><p:presentation '
      + `xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main" xmlns:r="${REL}"><p:sldIdLst>`
      + '<p:sldId id="256" r:id="rId2"/></p:sldIdLst></p:presentation>' },
    { name: 'ppt/_rels/presentation.xml.rels', text: rels([['rId2', 'slide', 'slides/slide1.xml']]) },
    { name: 'ppt/slides/slide1.xml', ...slide },
  ];
}

export const SLIDE_HEAD = '<?xml version="1.0" encoding="UTF-8"?><p:sld xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" '
  + 'xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main"><p:cSld><p:spTree>';
export const SLIDE_TAIL = '</p:spTree></p:cSld></p:sld>';
