// Reading documents: what a document holds (document.inspect), a range of a workbook (document.excel_range)
// and per-column statistics (document.excel_analyze).

import { UserError } from '../errors.mjs';
import {
  REPLY_BUDGET_BYTES, args, byteLength, clipText, columnName, extensionOf, fitReply, parseRange, pathArg, rangeText,
  readDocument,
} from './common.mjs';
import {
  XmlError, grouped, mainPart, openPackage, parsePart, readingLimits, relationshipIdOf, relationshipsOf,
} from './package.mjs';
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

// Characters of a text as people count them: a surrogate pair is one.
function codePoints(text) {
  let n = text.length;
  for (let i = 0; i < text.length; i += 1) {
    const c = text.charCodeAt(i);
    if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
      const d = text.charCodeAt(i + 1);
      if (d >= 0xdc00 && d <= 0xdfff) {
        n -= 1;
        i += 1;
      }
    }
  }
  return n;
}

// Text gathered for a reply: blank runs of three line ends or more become one blank line, the text is
// trimmed, and only the first maxBytes are kept while every character is counted.
class TextSink {
  constructor(maxBytes) {
    this.maxBytes = maxBytes;
    this.kept = [];
    this.keptBytes = 0;
    this.characters = 0;
    this.truncated = false;
    this.started = false;
    this.blank = '';
  }

  add(text) {
    const first = text.search(/\S/);
    if (first < 0) {
      this.holdBlank(text);
      return;
    }
    let last = text.length - 1;
    while (/\s/.test(text[last])) last -= 1;
    this.holdBlank(text.slice(0, first));
    if (this.started) this.emit(this.blank.replace(/\n{3,}/g, '\n\n'));
    this.blank = '';
    this.started = true;
    this.emit(text.slice(first, last + 1).replace(/\n{3,}/g, '\n\n'));
    this.holdBlank(text.slice(last + 1));
  }

  // Blanks wait for the next word: at the end they are dropped. A long run keeps its line ends (at most two
  // count) and a bounded part of the rest.
  holdBlank(blank) {
    if (blank === '') return;
    this.blank += blank;
    if (this.blank.length > 4096) this.blank = this.blank.replace(/\n{3,}/g, '\n\n').slice(-4096);
  }

  emit(piece) {
    if (piece === '') return;
    this.characters += codePoints(piece);
    if (this.truncated) return;
    const bytes = Buffer.byteLength(piece, 'utf8');
    if (this.keptBytes + bytes > this.maxBytes) {
      this.kept.push(clipText(piece, this.maxBytes - this.keptBytes).text);
      this.keptBytes = this.maxBytes;
      this.truncated = true;
      return;
    }
    this.kept.push(piece);
    this.keptBytes += bytes;
  }

  text() {
    return this.kept.join('');
  }
}

// The text of a Word document's body, paragraph by paragraph: line breaks and tabs inside a paragraph stay
// "\n" and "\t", deleted and moved-away text is left out, and what Word offers in two forms (a drawing and
// its older fallback) is read once.
async function inspectWord(req, rel) {
  const { bytes } = await readDocument(req, rel);
  const unreadable = (detail) => new UserError(`« ${rel} » n’est pas un document Word lisible${detail ? ` (${detail})` : ''}`);
  const pkg = await openPackage(bytes, rel, () => unreadable());
  const sink = new TextSink(TEXT_BUDGET_BYTES);
  let paragraphs = 0;
  let inText = false;
  let skipping = 0;
  const newParagraph = () => {
    paragraphs += 1;
    if (paragraphs > readingLimits().paragraphs) {
      throw new UserError(`« ${rel} » n’est pas lu ici : il a plus de ${grouped(readingLimits().paragraphs)} `
        + 'paragraphes');
    }
    sink.add('\n\n');
  };
  try {
    const part = await mainPart(pkg, 'word/document.xml');
    const found = await parsePart(pkg, part, {
      open(name, at, parent) {
        if (skipping > 0 || name === 'Fallback' || name === 'moveFrom' || name === 'del') {
          skipping += 1;
          return;
        }
        if (name === 'p') newParagraph();
        else if (parent === 'r') {
          if (name === 't') inText = true;
          else if (name === 'tab' || name === 'ptab') sink.add('\t');
          else if (name === 'br' || name === 'cr') sink.add('\n');
          else if (name === 'noBreakHyphen') sink.add('-');
        }
      },
      text(t) {
        if (inText && skipping === 0) sink.add(t);
      },
      close(name) {
        if (skipping > 0) {
          skipping -= 1;
          return;
        }
        if (name === 't') inText = false;
        else if (name === 'p') sink.add('\n\n');
      },
    });
    if (!found) throw unreadable('pas de corps de document');
  } catch (err) {
    if (err instanceof XmlError) throw unreadable(err.message);
    throw err;
  }
  return fitReply({ ok: true, type: 'docx', characters: sink.characters, text: sink.text(), truncated: sink.truncated },
    (r) => shrinkText(r));
}

function shrinkText(r) {
  if (r.text.length < 100) return false;
  r.text = r.text.slice(0, Math.floor(r.text.length * 0.8)).replace(/[\uD800-\uDBFF]$/, '');
  r.truncated = true;
  return true;
}

// Text files: UTF-8 (with or without its byte-order mark) and UTF-16 by its mark; bytes that are not UTF-8
// are read as Windows-1252, the encoding of texts saved by French versions of Windows programs.
export function decodeText(bytes) {
  if (bytes[0] === 0xef && bytes[1] === 0xbb && bytes[2] === 0xbf) {
    return { text: new TextDecoder('utf-8').decode(bytes.subarray(3)), encodage: 'utf-8' };
  }
  if (bytes[0] === 0xff && bytes[1] === 0xfe) return { text: new TextDecoder('utf-16le').decode(bytes.subarray(2)), encodage: 'utf-16le' };
  if (bytes[0] === 0xfe && bytes[1] === 0xff) return { text: new TextDecoder('utf-16be').decode(bytes.subarray(2)), encodage: 'utf-16be' };
  try {
    return { text: new TextDecoder('utf-8', { fatal: true }).decode(bytes), encodage: 'utf-8' };
  } catch {
    return { text: windows1252(bytes), encodage: 'windows-1252' };
  }
}

// Windows-1252 differs from Latin-1 at 0x80–0x9F (the euro sign, typographic quotes, œ…); Node's own decoder
// reads that range as Latin-1.
const CP1252_HIGH = [0x20ac, 0x81, 0x201a, 0x192, 0x201e, 0x2026, 0x2020, 0x2021, 0x2c6, 0x2030, 0x160, 0x2039, 0x152,
  0x8d, 0x17d, 0x8f, 0x90, 0x2018, 0x2019, 0x201c, 0x201d, 0x2022, 0x2013, 0x2014, 0x2dc, 0x2122, 0x161, 0x203a, 0x153,
  0x9d, 0x17e, 0x178];

function windows1252(bytes) {
  return bytes.toString('latin1').replace(/[\x80-\x9f]/g, (c) => String.fromCharCode(CP1252_HIGH[c.charCodeAt(0) - 0x80]));
}

async function inspectText(req, rel) {
  const { bytes } = await readDocument(req, rel);
  const { text, encodage } = decodeText(bytes);
  const head = text.length > TEXT_BUDGET_BYTES ? text.slice(0, TEXT_BUDGET_BYTES).replace(/[\uD800-\uDBFF]$/, '') : text;
  const clipped = clipText(head, TEXT_BUDGET_BYTES);
  return fitReply({ ok: true, type: extensionOf(rel).slice(1), encodage, characters: codePoints(text), text: clipped.text,
    truncated: clipped.truncated || clipped.text.length < text.length }, (r) => shrinkText(r));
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

const SLIDE_TEXT_BYTES = 4000;
const NOTES_TEXT_BYTES = 2000;

// The paragraphs of a DrawingML part (a slide, its notes), in order, each trimmed, the empty ones left out,
// with the paragraphs of the title placeholder apart. A line break inside a paragraph stays "\n". Only the
// first maxBytes of text are kept.
async function drawingText(pkg, part, maxBytes) {
  const paragraphs = [];
  const title = [];
  let kept = 0;
  let current = null;
  let inText = false;
  // Shapes, nested in groups: whether each one is the title placeholder.
  const shapes = [];
  const push = (text) => {
    if (current === null || kept > maxBytes) return;
    current += text;
    kept += text.length;
  };
  const found = await parsePart(pkg, part, {
    open(name, at) {
      if (name === 'sp') shapes.push(false);
      else if (name === 'ph' && shapes.length > 0 && (at.type === 'title' || at.type === 'ctrTitle')) {
        shapes[shapes.length - 1] = true;
      } else if (name === 'p' && kept <= maxBytes) current = '';
      else if (name === 't') inText = true;
      else if (name === 'br') push('\n');
    },
    text(t) {
      if (inText) push(t);
    },
    close(name) {
      if (name === 'sp') shapes.pop();
      else if (name === 't') inText = false;
      else if (name === 'p' && current !== null) {
        const text = current.trim();
        if (text) {
          paragraphs.push(text);
          if (shapes[shapes.length - 1]) title.push(text);
        }
        current = null;
      }
    },
  });
  return found ? { paragraphs, title } : null;
}

async function inspectPresentation(req, rel) {
  const { bytes } = await readDocument(req, rel);
  const unreadable = () => new UserError(`« ${rel} » n’est pas une présentation PowerPoint lisible`);
  const pkg = await openPackage(bytes, rel, unreadable);
  const slides = [];
  let slideCount = 0;
  let gathered = 0;
  let truncated = false;
  try {
    const main = await mainPart(pkg, 'ppt/presentation.xml');
    const rels = await relationshipsOf(pkg, main);
    const order = [];
    const found = await parsePart(pkg, main, {
      open(name, at) {
        if (name !== 'sldId') return;
        if (order.length >= readingLimits().slides) {
          throw new UserError(`« ${rel} » n’est pas lu ici : il a plus de ${grouped(readingLimits().slides)} diapositives`);
        }
        const id = relationshipIdOf(at);
        if (id !== undefined) order.push(id);
      },
    });
    if (!found) throw unreadable();
    for (const [i, id] of order.entries()) {
      const target = rels.get(id);
      if (!target || target.external) continue;
      const content = await drawingText(pkg, target.target, SLIDE_TEXT_BYTES);
      if (!content) continue;
      const slide = {
        number: i + 1, title: content.title.join(' ') || null, text: clipText(content.paragraphs.join('\n'), SLIDE_TEXT_BYTES).text,
      };
      for (const { target: t, type, external } of (await relationshipsOf(pkg, target.target)).values()) {
        if (external || !type.endsWith('/notesSlide')) continue;
        const notes = await drawingText(pkg, t, NOTES_TEXT_BYTES);
        const text = notes?.paragraphs.filter((x) => !/^\d+$/.test(x)).join('\n');
        if (text) slide.notes = clipText(text, NOTES_TEXT_BYTES).text;
      }
      slides.push(slide);
      // Slides past what a reply can carry are not read.
      gathered += byteLength(slide);
      if (gathered > REPLY_BUDGET_BYTES && i + 1 < order.length) {
        truncated = true;
        break;
      }
    }
    slideCount = order.length;
  } catch (err) {
    if (err instanceof XmlError) throw unreadable();
    throw err;
  }
  const reply = { ok: true, type: 'pptx', slideCount, slides };
  if (truncated) reply.truncated = true;
  return fitReply(reply, (r) => {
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

// Distinct values are counted exactly up to this many per column, and the columns analysed at once share
// a total (200 columns of a large sheet would otherwise keep millions of values), as they share a total of
// characters of distinct texts.
const MAX_DISTINCT = 20000;
const MAX_DISTINCT_TOTAL = 200000;
const MAX_DISTINCT_TEXT_CHARS = 16 * 1024 * 1024;

// Each column's share of what the analysis keeps.
function newShare(columns) {
  const n = Math.max(1, columns);
  return { values: Math.min(MAX_DISTINCT, Math.floor(MAX_DISTINCT_TOTAL / n)), chars: Math.floor(MAX_DISTINCT_TEXT_CHARS / n) };
}

function newStats(col, share) {
  return { column: columnName(col), name: null, type: 'empty', count: 0, blanks: 0, min: null, max: null, mean: null,
    share, textChars: 0, kinds: new Set(), counts: new Map(), dates: new Map(), sum: 0, numbers: 0, lo: null, hi: null,
    capped: false };
}

// Counts one more of a value: values are their own keys (a number, a text and a boolean never meet as keys),
// dates are kept apart by their time.
function countValue(stats, map, key) {
  const n = map.get(key);
  if (n !== undefined) {
    map.set(key, n + 1);
    return;
  }
  const chars = typeof key === 'string' ? key.length : 0;
  if (stats.counts.size + stats.dates.size >= stats.share.values || stats.textChars + chars > stats.share.chars) {
    stats.capped = true;
    return;
  }
  stats.textChars += chars;
  map.set(key, 1);
}

function addValue(stats, v) {
  if (v === null || v === undefined || (typeof v === 'string' && v.trim() === '')) {
    stats.blanks += 1;
    return;
  }
  stats.count += 1;
  const kind = kindOf(v);
  stats.kinds.add(kind);
  if (kind === 'date') countValue(stats, stats.dates, v.getTime());
  else countValue(stats, stats.counts, v);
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
  const all = [...s.counts.entries(), ...[...s.dates.entries()].map(([t, count]) => [new Date(t), count])];
  const out = {
    column: s.column, name: s.name, type: kinds.length === 0 ? 'empty' : kinds.length === 1 ? kinds[0] : 'mixed',
    count: s.count, blanks: s.blanks,
    min: s.lo ? plainValue(s.lo.v) : null, max: s.hi ? plainValue(s.hi.v) : null,
    mean: s.numbers > 0 ? s.sum / s.numbers : null,
    distinct: all.length,
    top: all.sort((x, y) => y[1] - x[1]).slice(0, TOP_VALUES)
      .map(([value, count]) => ({ value: typeof value === 'string' ? clipText(value, 200).text : plainValue(value), count })),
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
  const share = newShare(right - area.left + 1);
  for (let c = area.left; c <= right; c += 1) stats.push(newStats(c, share));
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
