// Reading documents: what a document holds (document.inspect), a range of a workbook (document.excel_range)
// and per-column statistics (document.excel_analyze).

import JSZip from 'jszip';
import mammoth from 'mammoth';
import { UserError } from '../errors.mjs';
import {
  args, clipText, columnName, extensionOf, fitReply, parseRange, pathArg, rangeText, readDocument,
} from './common.mjs';
import { openWorkbook, readRows, sheetOf, STOP } from './xlsx-read.mjs';

const TEXT_BUDGET_BYTES = 60000;
const PREVIEW_ROWS = 5;
const PREVIEW_COLUMNS = 12;
export const MAX_RANGE_CELLS = 10000;
const MAX_ANALYZED_COLUMNS = 200;
const TOP_VALUES = 10;

export const WORKBOOK_EXTENSIONS = ['.xlsx', '.xlsm'];

// A cell value as JSON: dates in ISO 8601, numbers that JSON cannot hold as null.
export function plainValue(v) {
  if (v instanceof Date) return Number.isNaN(v.getTime()) ? null : v.toISOString();
  if (typeof v === 'number') return Number.isFinite(v) ? v : null;
  return v ?? null;
}

function grow(area, row, col) {
  if (!area) return { top: row, bottom: row, left: col, right: col };
  area.top = Math.min(area.top, row);
  area.bottom = Math.max(area.bottom, row);
  area.left = Math.min(area.left, col);
  area.right = Math.max(area.right, col);
  return area;
}

// The smallest range holding every cell with a value or a formula; null for an empty sheet.
async function usedRange(book, sheet) {
  let area = null;
  await readRows(book, sheet, (row, cells) => {
    for (const col of cells.keys()) area = grow(area, row, col);
  });
  return area;
}

// --- document.inspect ------------------------------------------------------------------------------------

export async function inspect(req) {
  const a = args(req);
  const rel = pathArg(a, 'path', 'Chemin du document requis (« path »)');
  const ext = extensionOf(rel);
  if (['.docx', '.docm'].includes(ext)) return inspectWord(req, rel);
  if (WORKBOOK_EXTENSIONS.includes(ext)) return inspectWorkbook(req, rel);
  if (ext === '.pptx') return inspectPresentation(req, rel);
  if (['.csv', '.txt', '.md'].includes(ext)) return inspectText(req, rel);
  throw new UserError(`Ce format ne se lit pas ici : « ${ext || rel} ». Formats lus : .docx, .xlsx, .xlsm, .pptx, `
    + '.csv, .txt et .md (les anciens formats .doc, .xls, .ppt, ainsi que .pdf, .rtf et OpenDocument, ne le sont pas)');
}

async function inspectWord(req, rel) {
  const { bytes } = await readDocument(req, rel);
  let text;
  try {
    text = (await mammoth.extractRawText({ buffer: bytes })).value;
  } catch (err) {
    throw new UserError(`« ${rel} » n’est pas un document Word lisible (${String(err?.message ?? err).slice(0, 200)})`);
  }
  text = text.replace(/\n{3,}/g, '\n\n').trim();
  const clipped = clipText(text, TEXT_BUDGET_BYTES);
  return fitReply({ ok: true, type: 'docx', characters: [...text].length, text: clipped.text, truncated: clipped.truncated },
    (r) => shrinkText(r));
}

function shrinkText(r) {
  if (r.text.length < 100) return false;
  r.text = r.text.slice(0, Math.floor(r.text.length * 0.8)).replace(/[\uD800-\uDBFF]$/, '');
  r.truncated = true;
  return true;
}

async function inspectText(req, rel) {
  const { bytes } = await readDocument(req, rel);
  let text = bytes.toString('utf8');
  if (text.startsWith('\uFEFF')) text = text.slice(1);
  const clipped = clipText(text, TEXT_BUDGET_BYTES);
  return fitReply({ ok: true, type: extensionOf(rel).slice(1), characters: [...text].length, text: clipped.text,
    truncated: clipped.truncated }, (r) => shrinkText(r));
}

async function inspectWorkbook(req, rel) {
  const { bytes } = await readDocument(req, rel);
  const book = await openWorkbook(bytes, rel);
  const sheets = [];
  for (const ws of book.sheets) {
    let area = null;
    const preview = new Map();
    await readRows(book, ws, (row, cells) => {
      for (const col of cells.keys()) area = grow(area, row, col);
      if (preview.size < PREVIEW_ROWS && cells.size > 0) preview.set(row, cells);
    });
    const sheet = { name: ws.name, range: area ? rangeText(area) : null, rows: 0, columns: 0, preview: [] };
    if (ws.hidden) sheet.hidden = true;
    if (area) {
      sheet.rows = area.bottom - area.top + 1;
      sheet.columns = area.right - area.left + 1;
      for (let r = area.top; r < area.top + PREVIEW_ROWS && r <= area.bottom; r += 1) {
        const cells = preview.get(r);
        const row = [];
        for (let c = area.left; c <= Math.min(area.right, area.left + PREVIEW_COLUMNS - 1); c += 1) {
          const v = plainValue(cells?.get(c)?.value ?? null);
          row.push(typeof v === 'string' ? clipText(v, 200).text : v);
        }
        sheet.preview.push(row);
      }
    }
    sheets.push(sheet);
  }
  const reply = { ok: true, type: extensionOf(rel).slice(1), sheets };
  return fitReply(reply, (r) => {
    const withPreview = r.sheets.findLast((s) => s.preview.length > 0);
    if (withPreview) {
      withPreview.preview = [];
      return true;
    }
    if (r.sheets.length <= 1) return false;
    r.sheets.pop();
    r.truncated = true;
    return true;
  });
}

function decodeXml(text) {
  return text.replace(/&(lt|gt|amp|quot|apos|#x[0-9A-Fa-f]+|#[0-9]+);/g, (m, e) => {
    if (e === 'lt') return '<';
    if (e === 'gt') return '>';
    if (e === 'amp') return '&';
    if (e === 'quot') return '"';
    if (e === 'apos') return '\'';
    const code = e[1] === 'x' ? parseInt(e.slice(2), 16) : parseInt(e.slice(1), 10);
    return Number.isFinite(code) && code <= 0x10ffff ? String.fromCodePoint(code) : m;
  });
}

// The paragraphs of a DrawingML part, in order: the text runs of each <a:p>.
function drawingParagraphs(xml) {
  const out = [];
  for (const p of xml.match(/<a:p[\s>][\s\S]*?<\/a:p>/g) ?? []) {
    const runs = [...p.matchAll(/<a:t(?:\s[^>]*)?>([\s\S]*?)<\/a:t>/g)].map((m) => decodeXml(m[1]));
    const text = runs.join('').trim();
    if (text) out.push(text);
  }
  return out;
}

function resolvePart(base, target) {
  if (target.startsWith('/')) return target.slice(1);
  const parts = base.split('/').slice(0, -1);
  for (const piece of target.split('/')) {
    if (piece === '..') parts.pop();
    else if (piece !== '.') parts.push(piece);
  }
  return parts.join('/');
}

function relationships(xml) {
  const map = new Map();
  for (const m of xml.matchAll(/<Relationship\b([^>]*)\/?>/g)) {
    const id = /\bId="([^"]*)"/.exec(m[1])?.[1];
    const target = /\bTarget="([^"]*)"/.exec(m[1])?.[1];
    const type = /\bType="([^"]*)"/.exec(m[1])?.[1] ?? '';
    if (id && target) map.set(id, { target: decodeXml(target), type });
  }
  return map;
}

async function inspectPresentation(req, rel) {
  const { bytes } = await readDocument(req, rel);
  let zip;
  let order;
  let rels;
  try {
    zip = await JSZip.loadAsync(bytes);
    const pres = await zip.file('ppt/presentation.xml').async('string');
    rels = relationships(await zip.file('ppt/_rels/presentation.xml.rels').async('string'));
    order = [...pres.matchAll(/<p:sldId\b[^>]*\br:id="([^"]+)"/g)].map((m) => m[1]);
  } catch {
    throw new UserError(`« ${rel} » n’est pas une présentation PowerPoint lisible`);
  }
  const slides = [];
  for (const [i, id] of order.entries()) {
    const target = rels.get(id)?.target;
    const part = target ? resolvePart('ppt/presentation.xml', target) : null;
    const file = part ? zip.file(part) : null;
    if (!file) continue;
    const xml = await file.async('string');
    const slide = { number: i + 1, title: null, text: '' };
    const titleShape = /<p:sp>(?:(?!<\/p:sp>)[\s\S])*?<p:ph\b[^>]*\btype="(?:title|ctrTitle)"[\s\S]*?<\/p:sp>/.exec(xml);
    if (titleShape) slide.title = drawingParagraphs(titleShape[0]).join(' ') || null;
    slide.text = clipText(drawingParagraphs(xml).join('\n'), 4000).text;
    const slideRels = zip.file(resolvePart(part, `_rels/${part.split('/').pop()}.rels`));
    if (slideRels) {
      for (const { target: t, type } of relationships(await slideRels.async('string')).values()) {
        if (!type.endsWith('/notesSlide')) continue;
        const notes = zip.file(resolvePart(part, t));
        if (notes) {
          const text = drawingParagraphs(await notes.async('string')).filter((x) => !/^\d+$/.test(x)).join('\n');
          if (text) slide.notes = clipText(text, 2000).text;
        }
      }
    }
    slides.push(slide);
  }
  return fitReply({ ok: true, type: 'pptx', slideCount: slides.length, slides }, (r) => {
    if (r.slides.length <= 1) return shrinkSlide(r.slides[0]);
    r.slides.pop();
    r.truncated = true;
    return true;
  });
}

function shrinkSlide(slide) {
  if (!slide || slide.text.length < 100) return false;
  slide.text = slide.text.slice(0, Math.floor(slide.text.length / 2)).replace(/[\uD800-\uDBFF]$/, '');
  delete slide.notes;
  return true;
}

// --- document.excel_range --------------------------------------------------------------------------------

export async function excelRange(req) {
  const a = args(req);
  const rel = pathArg(a, 'path', 'Chemin du classeur requis (« path »)');
  if (!WORKBOOK_EXTENSIONS.includes(extensionOf(rel))) throw new UserError('Fichier .xlsx ou .xlsm requis');
  const { bytes } = await readDocument(req, rel);
  const book = await openWorkbook(bytes, rel);
  const ws = sheetOf(book, a.sheet);
  const wanted = a.range === undefined || a.range === null || a.range === '' ? await usedRange(book, ws) : parseRange(a.range);
  if (!wanted) return { ok: true, sheet: ws.name, range: null, values: [], formulas: null };
  const width = wanted.right - wanted.left + 1;
  if (width > MAX_RANGE_CELLS) throw new UserError(`Plage trop large : ${MAX_RANGE_CELLS} cellules au plus par lecture`);
  const bottom = Math.min(wanted.bottom, wanted.top + Math.floor(MAX_RANGE_CELLS / width) - 1);
  const height = bottom - wanted.top + 1;
  const values = Array.from({ length: height }, () => Array(width).fill(null));
  const formulas = Array.from({ length: height }, () => Array(width).fill(null));
  let anyFormula = false;
  await readRows(book, ws, (row, cells) => {
    if (row > bottom) return STOP;
    if (row < wanted.top) return undefined;
    for (const [col, cell] of cells) {
      if (col < wanted.left || col > wanted.right) continue;
      values[row - wanted.top][col - wanted.left] = plainValue(cell.value);
      if (cell.formula) {
        formulas[row - wanted.top][col - wanted.left] = cell.formula;
        anyFormula = true;
      }
    }
    return undefined;
  });
  const reply = {
    ok: true, sheet: ws.name, range: rangeText({ ...wanted, bottom }), values, formulas: anyFormula ? formulas : null,
  };
  if (bottom < wanted.bottom) {
    reply.truncated = true;
    reply.requested = rangeText(wanted);
  }
  return fitReply(reply, (rep) => {
    if (rep.values.length <= 1) return false;
    const keep = Math.floor(rep.values.length * 0.8);
    rep.values.length = keep;
    if (rep.formulas) rep.formulas.length = keep;
    rep.range = rangeText({ ...wanted, bottom: wanted.top + keep - 1 });
    rep.truncated = true;
    rep.requested = rangeText(wanted);
    return true;
  });
}

// --- document.excel_analyze ------------------------------------------------------------------------------

function kindOf(v) {
  if (typeof v === 'number') return 'number';
  if (typeof v === 'boolean') return 'boolean';
  if (v instanceof Date) return 'date';
  return 'text';
}

// Distinct values are counted exactly up to this many per column.
const MAX_DISTINCT = 20000;

function newStats(col) {
  return { column: columnName(col), name: null, type: 'empty', count: 0, blanks: 0, min: null, max: null, mean: null,
    distinct: 0, top: [], kinds: new Set(), counts: new Map(), sum: 0, numbers: 0, lo: null, hi: null, capped: false };
}

function addValue(stats, v) {
  if (v === null || v === undefined || (typeof v === 'string' && v.trim() === '')) {
    stats.blanks += 1;
    return;
  }
  stats.count += 1;
  const kind = kindOf(v);
  stats.kinds.add(kind);
  const key = kind === 'date' ? `date:${v.getTime()}` : `${typeof v}:${v}`;
  if (stats.counts.has(key)) stats.counts.get(key).count += 1;
  else if (stats.counts.size < MAX_DISTINCT) stats.counts.set(key, { value: v, count: 1 });
  else stats.capped = true;
  if (kind === 'number' || kind === 'date') {
    const n = kind === 'date' ? v.getTime() : v;
    if (!Number.isFinite(n)) return;
    if (kind === 'number') {
      stats.sum += n;
      stats.numbers += 1;
    }
    if (stats.lo === null || n < stats.lo.n) stats.lo = { n, v };
    if (stats.hi === null || n > stats.hi.n) stats.hi = { n, v };
  }
}

function finishStats(s) {
  const kinds = [...s.kinds];
  const out = {
    column: s.column, name: s.name, type: kinds.length === 0 ? 'empty' : kinds.length === 1 ? kinds[0] : 'mixed',
    count: s.count, blanks: s.blanks,
    min: s.lo ? plainValue(s.lo.v) : null, max: s.hi ? plainValue(s.hi.v) : null,
    mean: s.numbers > 0 ? s.sum / s.numbers : null,
    distinct: s.counts.size,
    top: [...s.counts.values()].sort((x, y) => y.count - x.count).slice(0, TOP_VALUES)
      .map(({ value, count }) => ({ value: typeof value === 'string' ? clipText(value, 200).text : plainValue(value), count })),
  };
  if (s.capped) out.distinctAtLeast = true;
  return out;
}

export async function excelAnalyze(req) {
  const a = args(req);
  const rel = pathArg(a, 'path', 'Chemin du classeur requis (« path »)');
  if (!WORKBOOK_EXTENSIONS.includes(extensionOf(rel))) throw new UserError('Fichier .xlsx ou .xlsm requis');
  if (a.header !== undefined && typeof a.header !== 'boolean') throw new UserError('« header » : vrai ou faux attendu');
  const header = a.header !== false;
  const { bytes } = await readDocument(req, rel);
  const book = await openWorkbook(bytes, rel);
  const ws = sheetOf(book, a.sheet);
  const area = a.range === undefined || a.range === null || a.range === '' ? await usedRange(book, ws) : parseRange(a.range);
  if (!area) return { ok: true, sheet: ws.name, range: null, rows: 0, columns: [] };
  const right = Math.min(area.right, area.left + MAX_ANALYZED_COLUMNS - 1);
  const firstData = header ? area.top + 1 : area.top;
  const stats = [];
  for (let c = area.left; c <= right; c += 1) stats.push(newStats(c));
  // Rows the file leaves out are blank rows of the area.
  let next = firstData;
  const blankRows = (upTo) => {
    for (; next < upTo; next += 1) for (const s of stats) s.blanks += 1;
  };
  await readRows(book, ws, (row, cells) => {
    if (row > area.bottom) return STOP;
    if (header && row === area.top) {
      for (const s of stats) {
        const h = plainValue(cells.get(area.left + stats.indexOf(s))?.value ?? null);
        s.name = h === null ? null : String(h);
      }
      return undefined;
    }
    if (row < firstData) return undefined;
    blankRows(row);
    for (const [i, s] of stats.entries()) addValue(s, cells.get(area.left + i)?.value ?? null);
    next = row + 1;
    return undefined;
  });
  blankRows(area.bottom + 1);
  const reply = {
    ok: true, sheet: ws.name, range: rangeText(area), rows: Math.max(0, area.bottom - firstData + 1),
    columns: stats.map(finishStats),
  };
  if (right < area.right) reply.truncated = true;
  return fitReply(reply, (rep) => {
    const withTop = rep.columns.findLast((col) => col.top.length > 0);
    if (withTop) {
      withTop.top = [];
      return true;
    }
    if (rep.columns.length <= 1) return false;
    rep.columns.pop();
    rep.truncated = true;
    return true;
  });
}
