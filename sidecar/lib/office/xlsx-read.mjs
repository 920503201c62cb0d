// A streaming reader of .xlsx/.xlsm workbooks: one row at a time, so that a large sheet fits in the worker's
// small heap. It gives each cell's value (numbers, texts, booleans, error texts, dates for date-formatted
// numbers) and its formula, shared formulas included.

import { UserError } from '../errors.mjs';
import { MAX_COLUMNS, MAX_ROWS, columnName, parseCell } from './common.mjs';
import {
  STOP, XmlError, grouped, mainPart, megabytes, openPackage, parsePart, readingLimits, relationshipIdOf,
  relationshipsOf,
} from './package.mjs';
import { shiftFormula, storedToFormula } from './xlsx-formulas.mjs';

export { STOP };

// Bounds of what a workbook builds in memory besides the part sizes.
const MAX_SHARED_STRING_BYTES = 96 * 1024 * 1024;
const MAX_STYLES = 200000;
// One cell's value, inline text or formula (the format's own limits are 32 767 and 8 192 characters).
const MAX_CELL_CHARS = 1024 * 1024;
// Shared formulas of one sheet: how many, and their texts all together.
const MAX_SHARED_FORMULAS = 250000;
const MAX_SHARED_FORMULA_CHARS = 16 * 1024 * 1024;

// The shared strings of a workbook, kept as UTF-8 in one buffer outside the JavaScript heap (a workbook of
// 50 000 rows may hold hundreds of thousands of them).
class StringTable {
  constructor(rel) {
    this.rel = rel;
    this.bytes = Buffer.allocUnsafe(1024 * 1024);
    this.used = 0;
    this.ends = new Uint32Array(1024);
    this.count = 0;
  }

  add(text) {
    if (this.count >= readingLimits().sharedStrings) {
      throw new UserError(`« ${this.rel} » n’est pas lu ici : il contient plus de `
        + `${grouped(readingLimits().sharedStrings)} textes partagés`);
    }
    const need = Buffer.byteLength(text, 'utf8');
    if (this.used + need > this.bytes.length) {
      if (this.used + need > MAX_SHARED_STRING_BYTES) {
        throw new UserError(`« ${this.rel} » n’est pas lu ici : ses textes partagés dépassent `
          + `${megabytes(MAX_SHARED_STRING_BYTES)}`);
      }
      const grown = Buffer.allocUnsafe(Math.min(MAX_SHARED_STRING_BYTES, Math.max(this.bytes.length * 2, this.used + need)));
      this.bytes.copy(grown, 0, 0, this.used);
      this.bytes = grown;
    }
    this.bytes.write(text, this.used, 'utf8');
    this.used += need;
    if (this.count === this.ends.length) {
      const grown = new Uint32Array(this.ends.length * 2);
      grown.set(this.ends);
      this.ends = grown;
    }
    this.ends[this.count] = this.used;
    this.count += 1;
  }

  get(i) {
    if (!Number.isInteger(i) || i < 0 || i >= this.count) return null;
    return this.bytes.toString('utf8', i === 0 ? 0 : this.ends[i - 1], this.ends[i]);
  }
}

function cellName(col, row) {
  return `${columnName(col)}${row}`;
}

function tooLong(rel, what) {
  return new UserError(`« ${rel} » n’est pas lu ici : ${what} dépasse ${grouped(MAX_CELL_CHARS)} caractères`);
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
  const failure = () => new UserError(`« ${rel} » n’est pas un classeur Excel lisible`);
  const pkg = await openPackage(bytes, rel, failure);
  try {
    const workbookPath = await mainPart(pkg, 'xl/workbook.xml');
    const targets = await relationshipsOf(pkg, workbookPath);
    const sheets = [];
    let date1904 = false;
    const found = await parsePart(pkg, workbookPath, {
      open(name, at) {
        if (name === 'workbookPr') date1904 = at.date1904 === '1' || at.date1904 === 'true';
        if (name !== 'sheet') return;
        const id = relationshipIdOf(at);
        const target = id === undefined ? null : targets.get(id);
        if (target && !target.external && target.type.endsWith('/worksheet')) {
          sheets.push({ name: at.name, part: target.target, hidden: (at.state ?? 'visible') !== 'visible' });
        }
      },
    });
    if (!found) throw failure();
    const strings = new StringTable(rel);
    const stringsRel = [...targets.values()].find((t) => !t.external && t.type.endsWith('/sharedStrings'));
    if (stringsRel) {
      let current = null;
      let inPhonetic = 0;
      let inText = false;
      await parsePart(pkg, stringsRel.target, {
        open(name) {
          if (name === 'si') current = '';
          else if (name === 'rPh') inPhonetic += 1;
          else if (name === 't') inText = true;
        },
        text(t) {
          if (current !== null && inText && inPhonetic === 0) {
            current += t;
            if (current.length > MAX_CELL_CHARS) throw tooLong(rel, 'un texte partagé');
          }
        },
        close(name) {
          if (name === 'si') {
            strings.add(current ?? '');
            current = null;
          } else if (name === 'rPh') inPhonetic -= 1;
          else if (name === 't') inText = false;
        },
      });
    }
    const dateStyles = new Set();
    const stylesRel = [...targets.values()].find((t) => !t.external && t.type.endsWith('/styles'));
    if (stylesRel) {
      const formats = new Map();
      let inXfs = false;
      const xfs = [];
      await parsePart(pkg, stylesRel.target, {
        open(name, at) {
          if (name === 'numFmt') {
            if (formats.size >= MAX_STYLES) throw new UserError(`« ${rel} » n’est pas lu ici : il a trop de formats`);
            formats.set(Number(at.numFmtId), at.formatCode);
          } else if (name === 'cellXfs') inXfs = true;
          else if (name === 'xf' && inXfs) {
            if (xfs.length >= MAX_STYLES) throw new UserError(`« ${rel} » n’est pas lu ici : il a trop de styles`);
            xfs.push(Number(at.numFmtId ?? 0));
          }
        },
        close(name) {
          if (name === 'cellXfs') inXfs = false;
        },
      });
      for (const [i, id] of xfs.entries()) {
        if (formats.has(id) ? isDateFormat(formats.get(id)) : builtInDate(id)) dateStyles.add(i);
      }
    }
    return { pkg, sheets, strings, dateStyles, date1904 };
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
  let sharedChars = 0;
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
    if (c.t === 's') value = v === null ? null : book.strings.get(Number(v));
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
        if (c.f.text) {
          if (!shared.has(c.f.si)) {
            sharedChars += c.f.text.length;
            if (shared.size >= MAX_SHARED_FORMULAS || sharedChars > MAX_SHARED_FORMULA_CHARS) {
              throw new UserError(`La feuille « ${sheet.name} » n’est pas lue ici : elle a trop de formules partagées`);
            }
          }
          shared.set(c.f.si, { text: c.f.text, row: rowNumber, col: c.col });
        } else {
          const master = shared.get(c.f.si);
          if (master) formula = shiftFormula(master.text, rowNumber - master.row, c.col - master.col);
        }
      }
      if (formula === null && c.f.text) formula = c.f.text;
      if (formula !== null) formula = `=${storedToFormula(formula)}`;
    }
    if (value !== null || formula !== null) cells.set(c.col, { value, formula });
  };
  const reading = parsePart(book.pkg, sheet.part, {
    open(name, at) {
      if (name === 'sheetData') inData = true;
      if (!inData) return undefined;
      if (name === 'row') {
        rowNumber = at.r ? Number(at.r) : rowNumber + 1;
        if (!Number.isInteger(rowNumber) || rowNumber < 1 || rowNumber > MAX_ROWS) {
          throw new UserError(`La feuille « ${sheet.name} » est illisible (ligne ${String(at.r ?? rowNumber).slice(0, 20)} `
            + `hors de la feuille)`);
        }
        cells = new Map();
        col = 0;
      } else if (name === 'c' && cells) {
        const ref = at.r ? parseCell(at.r) : null;
        col = ref ? ref.col : col + 1;
        if (col > MAX_COLUMNS) {
          throw new UserError(`La feuille « ${sheet.name} » est illisible (plus de ${MAX_COLUMNS} colonnes à la ligne `
            + `${rowNumber})`);
        }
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
      let length;
      if (textTarget === 'v') length = (cell.v += t).length;
      else if (textTarget === 'f') length = (cell.f.text += t).length;
      else length = (cell.is += t).length;
      if (length > MAX_CELL_CHARS) throw tooLong(book.pkg.rel, `la cellule ${cellName(col, rowNumber)} de « ${sheet.name} »`);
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
    const detail = err instanceof XmlError ? err.message : String(err?.message ?? err).slice(0, 200);
    throw new UserError(`La feuille « ${sheet.name} » est illisible (${detail})`);
  }
}
