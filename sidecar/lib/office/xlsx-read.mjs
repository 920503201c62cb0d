// A streaming reader of .xlsx/.xlsm workbooks: one row at a time, so that a large sheet fits in the worker's
// small heap. It gives each cell's value (numbers, texts, booleans, error texts, dates for date-formatted
// numbers) and its formula, shared formulas included.

import JSZip from 'jszip';
import { SaxesParser } from 'saxes';
import { UserError } from '../errors.mjs';
import { parseCell } from './common.mjs';
import { shiftFormula } from './xlsx-formulas.mjs';

function local(name) {
  const i = name.indexOf(':');
  return i < 0 ? name : name.slice(i + 1);
}

function resolvePart(base, target) {
  if (target.startsWith('/')) return target.slice(1);
  const parts = base.split('/').slice(0, -1);
  for (const piece of target.split('/')) {
    if (piece === '..') parts.pop();
    else if (piece !== '.' && piece !== '') parts.push(piece);
  }
  return parts.join('/');
}

// Runs a SAX parse over a part of the package, chunk by chunk. handlers: {open(name, attrs), text(t),
// close(name)}; a handler may return STOP to end the reading early.
export const STOP = Symbol('stop');

async function parsePart(zip, part, handlers) {
  const file = zip.file(part);
  if (!file) return false;
  const parser = new SaxesParser();
  let stopped = false;
  parser.on('opentag', (node) => {
    if (!stopped && handlers.open?.(local(node.name), node.attributes, node.isSelfClosing) === STOP) stopped = true;
  });
  parser.on('text', (t) => {
    if (!stopped) handlers.text?.(t);
  });
  parser.on('closetag', (node) => {
    if (!stopped && handlers.close?.(local(node.name)) === STOP) stopped = true;
  });
  const decoder = new TextDecoder('utf-8');
  await new Promise((resolve, reject) => {
    const chunks = file.internalStream('uint8array');
    const fail = (err) => {
      stopped = true;
      chunks.pause();
      reject(err);
    };
    chunks.on('data', (chunk) => {
      if (stopped) return;
      try {
        parser.write(decoder.decode(chunk, { stream: true }));
      } catch (err) {
        fail(err);
        return;
      }
      // The rest of the part is not needed: decompression stops here.
      if (stopped) {
        chunks.pause();
        resolve();
      }
    });
    chunks.on('error', fail);
    chunks.on('end', () => {
      if (!stopped) {
        try {
          parser.write(decoder.decode());
          parser.close();
        } catch (err) {
          reject(err);
          return;
        }
      }
      resolve();
    });
    chunks.resume();
  });
  return true;
}

// Built-in number formats that show dates or times.
function builtInDate(id) {
  return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) || (id >= 50 && id <= 58);
}

export function isDateFormat(code) {
  if (typeof code !== 'string' || /^general$/i.test(code.trim())) return false;
  const plain = code.replace(/"[^"]*"|\\.|\[(?![hms]+\])[^\]]*\]/gi, '');
  return /[dmyhs]/i.test(plain.split(';')[0]);
}

export async function openWorkbook(bytes, rel) {
  let zip;
  try {
    zip = await JSZip.loadAsync(bytes);
  } catch {
    zip = null;
  }
  const failure = () => new UserError(`« ${rel} » n’est pas un classeur Excel lisible`);
  if (!zip) throw failure();
  try {
    let workbookPath = 'xl/workbook.xml';
    await parsePart(zip, '_rels/.rels', {
      open(name, at) {
        if (name === 'Relationship' && (at.Type ?? '').endsWith('/officeDocument')) workbookPath = resolvePart('', at.Target);
      },
    });
    const targets = new Map();
    await parsePart(zip, resolvePart(workbookPath, `_rels/${workbookPath.split('/').pop()}.rels`), {
      open(name, at) {
        if (name === 'Relationship') targets.set(at.Id, { target: at.Target, type: at.Type ?? '' });
      },
    });
    const sheets = [];
    let date1904 = false;
    const found = await parsePart(zip, workbookPath, {
      open(name, at) {
        if (name === 'workbookPr') date1904 = at.date1904 === '1' || at.date1904 === 'true';
        if (name !== 'sheet') return;
        const idKey = Object.keys(at).find((k) => local(k) === 'id' && k.includes(':'));
        const rel = idKey ? targets.get(at[idKey]) : null;
        if (rel && rel.type.endsWith('/worksheet')) {
          sheets.push({ name: at.name, part: resolvePart(workbookPath, rel.target), hidden: (at.state ?? 'visible') !== 'visible' });
        }
      },
    });
    if (!found) throw failure();
    const strings = [];
    const stringsRel = [...targets.values()].find((t) => t.type.endsWith('/sharedStrings'));
    if (stringsRel) {
      let current = null;
      let inPhonetic = 0;
      let inText = false;
      await parsePart(zip, resolvePart(workbookPath, stringsRel.target), {
        open(name) {
          if (name === 'si') current = '';
          else if (name === 'rPh') inPhonetic += 1;
          else if (name === 't') inText = true;
        },
        text(t) {
          if (current !== null && inText && inPhonetic === 0) current += t;
        },
        close(name) {
          if (name === 'si') {
            strings.push(current ?? '');
            current = null;
          } else if (name === 'rPh') inPhonetic -= 1;
          else if (name === 't') inText = false;
        },
      });
    }
    const dateStyles = new Set();
    const stylesRel = [...targets.values()].find((t) => t.type.endsWith('/styles'));
    if (stylesRel) {
      const formats = new Map();
      let inXfs = false;
      let index = 0;
      const xfs = [];
      await parsePart(zip, resolvePart(workbookPath, stylesRel.target), {
        open(name, at) {
          if (name === 'numFmt') formats.set(Number(at.numFmtId), at.formatCode);
          else if (name === 'cellXfs') inXfs = true;
          else if (name === 'xf' && inXfs) {
            xfs.push({ index, id: Number(at.numFmtId ?? 0) });
            index += 1;
          }
        },
        close(name) {
          if (name === 'cellXfs') inXfs = false;
        },
      });
      for (const { index: i, id } of xfs) {
        if (formats.has(id) ? isDateFormat(formats.get(id)) : builtInDate(id)) dateStyles.add(i);
      }
    }
    return { zip, sheets, strings, dateStyles, date1904 };
  } catch (err) {
    if (err instanceof UserError) throw err;
    throw failure();
  }
}

export function sheetOf(book, name) {
  if (name === undefined || name === null || name === '') {
    if (!book.sheets[0]) throw new UserError('Le classeur ne contient aucune feuille');
    return book.sheets[0];
  }
  if (typeof name !== 'string') throw new UserError('« sheet » : nom de feuille attendu');
  const sheet = book.sheets.find((s) => s.name === name);
  if (!sheet) {
    throw new UserError(`Feuille introuvable : « ${name} » (feuilles : ${book.sheets.map((s) => s.name).join(', ')})`);
  }
  return sheet;
}

function serialToDate(serial, date1904) {
  const days = date1904 ? serial + 1462 : serial;
  const ms = Math.round((days - 25569) * 86400000);
  const d = new Date(ms);
  return Number.isNaN(d.getTime()) ? null : d;
}

// Reads a sheet row by row: onRow(rowNumber, cells) with cells a Map column → {value, formula}, rows in
// file order; onRow may return STOP. Values: number, string, boolean, Date, or null; error cells give
// their text ("#DIV/0!"); formula is "=..." or null.
export async function readRows(book, sheet, onRow) {
  const shared = new Map();
  let rowNumber = 0;
  let cells = null;
  let cell = null;
  let col = 0;
  let textTarget = null;
  let inPhonetic = 0;
  let inInline = false;
  let inData = false;
  const finishCell = () => {
    const c = cell;
    let value = null;
    const v = c.v;
    if (c.t === 's') value = v === null ? null : (book.strings[Number(v)] ?? null);
    else if (c.t === 'inlineStr') value = c.is;
    else if (c.t === 'str') value = v;
    else if (c.t === 'b') value = v === null ? null : v.trim() !== '0' && v.trim() !== 'false';
    else if (c.t === 'e') value = v;
    else if (c.t === 'd') value = v === null ? null : new Date(v);
    else if (v !== null && v.trim() !== '') {
      const n = Number(v);
      value = Number.isFinite(n) ? n : null;
      if (value !== null && book.dateStyles.has(c.s)) value = serialToDate(value, book.date1904);
    }
    let formula = null;
    if (c.f) {
      if (c.f.t === 'shared' && c.f.si !== undefined) {
        if (c.f.text) shared.set(c.f.si, { text: c.f.text, row: rowNumber, col: c.col });
        else {
          const master = shared.get(c.f.si);
          if (master) formula = shiftFormula(master.text, rowNumber - master.row, c.col - master.col);
        }
      }
      if (formula === null && c.f.text) formula = c.f.text;
      if (formula !== null) formula = `=${formula}`;
    }
    if (value !== null || formula !== null) cells.set(c.col, { value, formula });
  };
  const reading = parsePart(book.zip, sheet.part, {
    open(name, at) {
      if (name === 'sheetData') inData = true;
      if (!inData) return undefined;
      if (name === 'row') {
        rowNumber = at.r ? Number(at.r) : rowNumber + 1;
        cells = new Map();
        col = 0;
      } else if (name === 'c' && cells) {
        const ref = at.r ? parseCell(at.r) : null;
        col = ref ? ref.col : col + 1;
        cell = { col, t: at.t ?? 'n', s: Number(at.s ?? 0), v: null, is: '', f: null };
      } else if (cell) {
        if (name === 'v') {
          cell.v = '';
          textTarget = 'v';
        } else if (name === 'f') {
          cell.f = { t: at.t, si: at.si, text: '' };
          textTarget = 'f';
        } else if (name === 'is') inInline = true;
        else if (name === 'rPh') inPhonetic += 1;
        else if (name === 't' && inInline && inPhonetic === 0) textTarget = 'is';
      }
      return undefined;
    },
    text(t) {
      if (!cell || !textTarget) return;
      if (textTarget === 'v') cell.v += t;
      else if (textTarget === 'f') cell.f.text += t;
      else cell.is += t;
    },
    close(name) {
      if (name === 'sheetData') {
        inData = false;
        return STOP;
      }
      if (!inData) return undefined;
      if (name === 'v' || name === 'f' || name === 't') textTarget = null;
      else if (name === 'is') inInline = false;
      else if (name === 'rPh') inPhonetic -= 1;
      else if (name === 'c' && cell) {
        finishCell();
        cell = null;
      } else if (name === 'row' && cells) {
        const result = onRow(rowNumber, cells);
        cells = null;
        return result;
      }
      return undefined;
    },
  });
  try {
    await reading;
  } catch (err) {
    if (err instanceof UserError) throw err;
    throw new UserError(`La feuille « ${sheet.name} » est illisible (${String(err?.message ?? err).slice(0, 200)})`);
  }
}
