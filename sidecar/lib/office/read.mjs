// Reading documents: what a document holds (document.inspect), a range of a workbook (document.excel_range)
// and per-column statistics (document.excel_analyze).

import ExcelJS from 'exceljs';
import JSZip from 'jszip';
import mammoth from 'mammoth';
import { UserError } from '../errors.mjs';
import {
  args, clipText, columnName, extensionOf, fitReply, parseRange, pathArg, rangeText, readDocument,
} from './common.mjs';

const TEXT_BUDGET_BYTES = 60000;
const PREVIEW_ROWS = 5;
const PREVIEW_COLUMNS = 12;
export const MAX_RANGE_CELLS = 10000;
const MAX_ANALYZED_COLUMNS = 200;
const TOP_VALUES = 10;

export const WORKBOOK_EXTENSIONS = ['.xlsx', '.xlsm'];

export async function loadWorkbook(bytes, rel) {
  const wb = new ExcelJS.Workbook();
  try {
    await wb.xlsx.load(bytes);
  } catch (err) {
    throw new UserError(`« ${rel} » n’est pas un classeur Excel lisible (${String(err?.message ?? err).slice(0, 200)})`);
  }
  return wb;
}

export function sheetOf(wb, name) {
  if (name === undefined || name === null || name === '') {
    const first = wb.worksheets[0];
    if (!first) throw new UserError('Le classeur ne contient aucune feuille');
    return first;
  }
  if (typeof name !== 'string') throw new UserError('« sheet » : nom de feuille attendu');
  const ws = wb.worksheets.find((w) => w.name === name);
  if (!ws) {
    throw new UserError(`Feuille introuvable : « ${name} » (feuilles : ${wb.worksheets.map((w) => w.name).join(', ')})`);
  }
  return ws;
}

// A cell's value as JSON: numbers, text, booleans, null; dates in ISO 8601; errors as their text ("#DIV/0!");
// a formula gives its last computed result.
export function plainValue(v) {
  if (v === null || v === undefined) return null;
  if (typeof v === 'number') return Number.isFinite(v) ? v : null;
  if (typeof v === 'string' || typeof v === 'boolean') return v;
  if (v instanceof Date) return Number.isNaN(v.getTime()) ? null : v.toISOString();
  if (typeof v === 'object') {
    if ('formula' in v || 'sharedFormula' in v) return plainValue(v.result ?? null);
    if (Array.isArray(v.richText)) return v.richText.map((t) => t.text ?? '').join('');
    if ('hyperlink' in v) return plainValue(v.text ?? v.hyperlink);
    if ('error' in v) return String(v.error);
  }
  return String(v);
}

function formulaOf(cell) {
  const f = cell.formula;
  return typeof f === 'string' && f !== '' ? `=${f}` : null;
}

// The smallest range holding every cell with a value (styles alone do not count); null for an empty sheet.
export function usedRange(ws) {
  let r = null;
  ws.eachRow({ includeEmpty: false }, (row, rowNumber) => {
    row.eachCell({ includeEmpty: false }, (cell, col) => {
      if (cell.value === null || cell.value === undefined) return;
      if (!r) r = { top: rowNumber, bottom: rowNumber, left: col, right: col };
      r.top = Math.min(r.top, rowNumber);
      r.bottom = Math.max(r.bottom, rowNumber);
      r.left = Math.min(r.left, col);
      r.right = Math.max(r.right, col);
    });
  });
  return r;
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
  r.text = r.text.slice(0, Math.floor(r.text.length * 0.8));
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
  const wb = await loadWorkbook(bytes, rel);
  const sheets = wb.worksheets.map((ws) => {
    const used = usedRange(ws);
    const sheet = { name: ws.name, range: used ? rangeText(used) : null, rows: 0, columns: 0, preview: [] };
    if (ws.state && ws.state !== 'visible') sheet.hidden = true;
    if (used) {
      sheet.rows = used.bottom - used.top + 1;
      sheet.columns = used.right - used.left + 1;
      for (let r = used.top; r <= Math.min(used.bottom, used.top + PREVIEW_ROWS - 1); r += 1) {
        const row = [];
        for (let c = used.left; c <= Math.min(used.right, used.left + PREVIEW_COLUMNS - 1); c += 1) {
          const v = plainValue(ws.getRow(r).getCell(c).value);
          row.push(typeof v === 'string' ? clipText(v, 200).text : v);
        }
        sheet.preview.push(row);
      }
    }
    return sheet;
  });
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
  slide.text = slide.text.slice(0, Math.floor(slide.text.length / 2));
  delete slide.notes;
  return true;
}

// --- document.excel_range --------------------------------------------------------------------------------

export async function excelRange(req) {
  const a = args(req);
  const rel = pathArg(a, 'path', 'Chemin du classeur requis (« path »)');
  if (!WORKBOOK_EXTENSIONS.includes(extensionOf(rel))) throw new UserError('Fichier .xlsx ou .xlsm requis');
  const { bytes } = await readDocument(req, rel);
  const wb = await loadWorkbook(bytes, rel);
  const ws = sheetOf(wb, a.sheet);
  const wanted = a.range === undefined || a.range === null || a.range === '' ? usedRange(ws) : parseRange(a.range);
  if (!wanted) return { ok: true, sheet: ws.name, range: null, values: [], formulas: [] };
  const width = wanted.right - wanted.left + 1;
  const maxRows = Math.max(1, Math.floor(MAX_RANGE_CELLS / width));
  if (width > MAX_RANGE_CELLS) throw new UserError(`Plage trop large : ${MAX_RANGE_CELLS} cellules au plus par lecture`);
  const bottom = Math.min(wanted.bottom, wanted.top + maxRows - 1);
  const values = [];
  const formulas = [];
  let anyFormula = false;
  for (let r = wanted.top; r <= bottom; r += 1) {
    const row = ws.getRow(r);
    const vs = [];
    const fs = [];
    for (let c = wanted.left; c <= wanted.right; c += 1) {
      const cell = row.getCell(c);
      vs.push(plainValue(cell.value));
      const f = formulaOf(cell);
      if (f) anyFormula = true;
      fs.push(f);
    }
    values.push(vs);
    formulas.push(fs);
  }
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

export async function excelAnalyze(req) {
  const a = args(req);
  const rel = pathArg(a, 'path', 'Chemin du classeur requis (« path »)');
  if (!WORKBOOK_EXTENSIONS.includes(extensionOf(rel))) throw new UserError('Fichier .xlsx ou .xlsm requis');
  if (a.header !== undefined && typeof a.header !== 'boolean') throw new UserError('« header » : vrai ou faux attendu');
  const header = a.header !== false;
  const { bytes } = await readDocument(req, rel);
  const wb = await loadWorkbook(bytes, rel);
  const ws = sheetOf(wb, a.sheet);
  const area = a.range === undefined || a.range === null || a.range === '' ? usedRange(ws) : parseRange(a.range);
  if (!area) return { ok: true, sheet: ws.name, range: null, rows: 0, columns: [] };
  const right = Math.min(area.right, area.left + MAX_ANALYZED_COLUMNS - 1);
  const firstData = header ? area.top + 1 : area.top;
  const columns = [];
  for (let c = area.left; c <= right; c += 1) {
    const stats = { column: columnName(c), name: null, type: 'empty', count: 0, blanks: 0, min: null, max: null,
      mean: null, distinct: 0, top: [] };
    if (header) {
      const h = plainValue(ws.getRow(area.top).getCell(c).value);
      stats.name = h === null ? null : String(h);
    }
    const kinds = new Set();
    const counts = new Map();
    let sum = 0;
    let numbers = 0;
    let min = null;
    let max = null;
    for (let r = firstData; r <= area.bottom; r += 1) {
      const raw = ws.getRow(r).getCell(c).value;
      let v = raw && typeof raw === 'object' && !(raw instanceof Date) && ('formula' in raw || 'sharedFormula' in raw)
        ? raw.result ?? null : raw;
      if (v && typeof v === 'object' && !(v instanceof Date)) v = plainValue(v);
      if (v === null || v === undefined || (typeof v === 'string' && v.trim() === '')) {
        stats.blanks += 1;
        continue;
      }
      stats.count += 1;
      const kind = kindOf(v);
      kinds.add(kind);
      const key = v instanceof Date ? v.toISOString() : v;
      counts.set(key, (counts.get(key) ?? 0) + 1);
      if (kind === 'number' && Number.isFinite(v)) {
        sum += v;
        numbers += 1;
      }
      if (kind === 'number' || kind === 'date') {
        const n = kind === 'date' ? v.getTime() : v;
        if (Number.isFinite(n)) {
          if (min === null || n < min.n) min = { n, v };
          if (max === null || n > max.n) max = { n, v };
        }
      }
    }
    stats.type = kinds.size === 0 ? 'empty' : kinds.size === 1 ? [...kinds][0] : 'mixed';
    stats.min = min ? plainValue(min.v) : null;
    stats.max = max ? plainValue(max.v) : null;
    stats.mean = numbers > 0 ? sum / numbers : null;
    stats.distinct = counts.size;
    stats.top = [...counts.entries()]
      .sort((x, y) => y[1] - x[1])
      .slice(0, TOP_VALUES)
      .map(([value, count]) => ({ value: typeof value === 'string' ? clipText(value, 200).text : value, count }));
    columns.push(stats);
  }
  const reply = { ok: true, sheet: ws.name, range: rangeText(area), rows: area.bottom - firstData + 1, columns };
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
