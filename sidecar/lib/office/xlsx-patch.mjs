// document.excel_patch: a copy of a workbook with some cells changed, written at the level of the file's
// XML. Only the changed cells' elements are rewritten; every other part of the package (charts, pivot
// tables, drawings, macros, styles, defined names) is carried over byte for byte. The copy asks the
// spreadsheet to recompute every formula when it is opened, since cached results may be stale.

import { UserError } from '../errors.mjs';
import { resolveInRoot } from '../paths.mjs';
import { args, columnName, extensionOf, parseCell, readDocument, writeDocument } from './common.mjs';
import { PartTooLarge, openPackage, readPartText, resolvePart } from './package.mjs';
import { cellContent } from './write.mjs';
import { shiftFormula } from './xlsx-formulas.mjs';

const MAX_PATCHED_CELLS = 10000;
// A changed sheet is rewritten whole in memory, and the worker runs with a 128 MiB heap.
const MAX_SHEET_XML_BYTES = 24 * 1024 * 1024;

function escapeXml(text, attr = false) {
  const s = text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
  return attr ? s.replace(/"/g, '&quot;') : s;
}

function decodeXml(text) {
  return text.replace(/&(lt|gt|amp|quot|apos|#x[0-9A-Fa-f]+|#[0-9]+);/g, (m, e) => {
    const named = { lt: '<', gt: '>', amp: '&', quot: '"', apos: '\'' }[e];
    if (named) return named;
    const code = e[1] === 'x' ? parseInt(e.slice(2), 16) : parseInt(e.slice(1), 10);
    return Number.isFinite(code) && code <= 0x10ffff ? String.fromCodePoint(code) : m;
  });
}

function escapeRegExp(s) {
  return s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

function attr(tagText, name) {
  const m = new RegExp(`\\s${escapeRegExp(name)}="([^"]*)"`).exec(tagText);
  return m ? decodeXml(m[1]) : null;
}

function setAttr(tagText, name, value) {
  const re = new RegExp(`\\s${escapeRegExp(name)}="[^"]*"`);
  const piece = ` ${name}="${escapeXml(value, true)}"`;
  if (re.test(tagText)) return tagText.replace(re, piece);
  return tagText.replace(/\s*(\/?>)$/, `${piece}$1`);
}

function removeAttr(tagText, name) {
  return tagText.replace(new RegExp(`\\s${escapeRegExp(name)}="[^"]*"`), '');
}

// --- which cells --------------------------------------------------------------------------------------

// "B2", "Feuil1!B2" or "'Mon tableau'!B2" → {sheet (null: the default one), row, col, ref}.
export function parseTarget(key) {
  const m = /^(?:'((?:[^']|'')+)'|([^'!]+))!(.+)$/.exec(key);
  const sheet = m ? (m[1] !== undefined ? m[1].replace(/''/g, '\'') : m[2]) : null;
  const cell = parseCell(m ? m[3] : key);
  if (!cell) throw new UserError(`Cellule invalide : « ${key} » (exemple : B2 ou Feuil1!B2)`);
  return { sheet, ...cell, ref: `${columnName(cell.col)}${cell.row}` };
}

// --- one worksheet part ------------------------------------------------------------------------------------

class SheetXml {
  constructor(xml, name) {
    this.xml = xml;
    this.name = name;
    const open = /<((?:[A-Za-z_][\w.-]*:)?)sheetData\b[^>]*?(\/?)>/.exec(xml);
    if (!open) throw new UserError(`La feuille « ${name} » n’a pas de données lisibles`);
    this.p = open[1];
    if (open[2] === '/') {
      const tag = open[0].replace(/\s*\/>$/, '>');
      this.before = xml.slice(0, open.index) + tag;
      this.inner = '';
      this.after = `</${this.p}sheetData>${xml.slice(open.index + open[0].length)}`;
    } else {
      const close = xml.indexOf(`</${this.p}sheetData>`, open.index);
      if (close < 0) throw new UserError(`La feuille « ${name} » est illisible`);
      this.before = xml.slice(0, open.index + open[0].length);
      this.inner = xml.slice(open.index + open[0].length, close);
      this.after = xml.slice(close);
    }
    this.rows = this.readRows();
  }

  readRows() {
    const p = escapeRegExp(this.p);
    const re = new RegExp(`<${p}row\\b[^>]*?(?:\\/>|>[\\s\\S]*?<\\/${p}row>)`, 'g');
    const rows = [];
    let last = 0;
    let number = 0;
    for (const m of this.inner.matchAll(re)) {
      const text = m[0];
      const openEnd = text.indexOf('>') + 1;
      const openTag = text.slice(0, openEnd);
      const selfClosing = openTag.endsWith('/>');
      const r = attr(openTag, 'r');
      number = r ? Number(r) : number + 1;
      rows.push({
        number, gap: this.inner.slice(last, m.index), openTag, explicit: r !== null,
        body: selfClosing ? '' : text.slice(openEnd, text.length - `</${this.p}row>`.length),
        changed: false,
      });
      last = m.index + text.length;
    }
    this.tail = this.inner.slice(last);
    return rows;
  }

  cellsOf(row) {
    const p = escapeRegExp(this.p);
    const re = new RegExp(`<${p}c\\b[^>]*?(?:\\/>|>[\\s\\S]*?<\\/${p}c>)`, 'g');
    const cells = [];
    let col = 0;
    let last = 0;
    for (const m of row.body.matchAll(re)) {
      const ref = attr(m[0].slice(0, m[0].indexOf('>') + 1), 'r');
      const parsed = ref ? parseCell(ref) : null;
      col = parsed ? parsed.col : col + 1;
      cells.push({ col, gap: row.body.slice(last, m.index), text: m[0] });
      last = m.index + m[0].length;
    }
    return { cells, tail: row.body.slice(last) };
  }

  // Every formula cell spread over several cells: shared formulas (by "si") and array formulas.
  formulaGroups() {
    const shared = new Map();
    const arrays = [];
    const fRe = new RegExp(`<${escapeRegExp(this.p)}f\\b([^>]*?)(?:\\/>|>([\\s\\S]*?)<\\/${escapeRegExp(this.p)}f>)`);
    for (const row of this.rows) {
      if (!row.body.includes('f')) continue;
      for (const cell of this.cellsOf(row).cells) {
        const f = fRe.exec(cell.text);
        if (!f) continue;
        const t = attr(` ${f[1]}`, 't');
        if (t === 'shared') {
          const si = attr(` ${f[1]}`, 'si');
          if (!shared.has(si)) shared.set(si, { master: null, members: [] });
          const group = shared.get(si);
          const entry = { row: row.number, col: cell.col };
          if (f[2] !== undefined && f[2] !== '') group.master = { ...entry, formula: decodeXml(f[2]), attrs: f[1] };
          else group.members.push(entry);
        } else if (t === 'array') {
          const ref = attr(` ${f[1]}`, 'ref');
          const [a, b] = (ref ?? '').split(':').map((x) => parseCell(x));
          if (a) arrays.push({ top: a.row, left: a.col, bottom: (b ?? a).row, right: (b ?? a).col, ref });
        }
      }
    }
    return { shared, arrays };
  }

  // changes: Map "row:col" → {row, col, ref, value}
  apply(changes) {
    const { shared, arrays } = this.formulaGroups();
    for (const ch of changes.values()) {
      const arr = arrays.find((a) => ch.row >= a.top && ch.row <= a.bottom && ch.col >= a.left && ch.col <= a.right);
      if (arr && !(arr.top === arr.bottom && arr.left === arr.right)) {
        throw new UserError(`La cellule ${ch.ref} de « ${this.name} » fait partie d’une formule matricielle (${arr.ref}) : `
          + 'elle ne se modifie pas seule');
      }
    }
    // A changed cell that carries the text of a shared formula hands it to the next cell of its group.
    const handovers = new Map();
    for (const group of shared.values()) {
      const m = group.master;
      if (!m || !changes.has(`${m.row}:${m.col}`)) continue;
      const heir = group.members.find((x) => !changes.has(`${x.row}:${x.col}`));
      if (heir) {
        handovers.set(`${heir.row}:${heir.col}`, {
          attrs: m.attrs, formula: shiftFormula(m.formula, heir.row - m.row, heir.col - m.col),
        });
      }
    }
    const byRow = new Map();
    for (const ch of [...changes.values(), ...[...handovers.keys()].map((k) => {
      const [row, col] = k.split(':').map(Number);
      return { row, col, handover: handovers.get(k) };
    })]) {
      if (!byRow.has(ch.row)) byRow.set(ch.row, []);
      byRow.get(ch.row).push(ch);
    }
    const anyImplicit = this.rows.some((r) => !r.explicit);
    for (const [number, list] of byRow) {
      let row = this.rows.find((r) => r.number === number);
      if (!row) {
        row = { number, gap: '', openTag: `<${this.p}row r="${number}">`, explicit: true, body: '', changed: true };
        const at = this.rows.findIndex((r) => r.number > number);
        if (at < 0) this.rows.push(row);
        else this.rows.splice(at, 0, row);
      }
      this.patchRow(row, list);
    }
    if (anyImplicit) {
      for (const r of this.rows) if (!r.explicit) r.changed = true;
    }
  }

  patchRow(row, list) {
    const { cells, tail } = this.cellsOf(row);
    for (const ch of list) {
      const existing = cells.find((c) => c.col === ch.col);
      const text = ch.handover ? this.handoverCell(existing, ch) : this.cellXml(ch, existing);
      if (existing) existing.text = text;
      else {
        const at = cells.findIndex((c) => c.col > ch.col);
        const entry = { col: ch.col, gap: '', text };
        if (at < 0) cells.push(entry);
        else cells.splice(at, 0, entry);
      }
    }
    // Every cell of a rewritten row names itself, so that no position depends on its neighbours.
    row.body = cells.map((c) => {
      const open = c.text.slice(0, c.text.indexOf('>') + 1);
      const named = attr(open, 'r') ? c.text : c.text.replace(open, setAttr(open, 'r', `${columnName(c.col)}${row.number}`));
      return c.gap + named;
    }).join('') + tail;
    row.changed = true;
  }

  cellXml(ch, existing) {
    const p = this.p;
    const style = existing ? attr(existing.text.slice(0, existing.text.indexOf('>') + 1), 's') : null;
    const s = style !== null ? ` s="${escapeXml(style, true)}"` : '';
    const v = ch.value;
    const open = `<${p}c r="${ch.ref}"${s}`;
    if (v === null) return `${open}/>`;
    if (typeof v === 'number') return `${open}><${p}v>${String(v)}</${p}v></${p}c>`;
    if (typeof v === 'boolean') return `${open} t="b"><${p}v>${v ? 1 : 0}</${p}v></${p}c>`;
    if (typeof v === 'string') {
      return `${open} t="inlineStr"><${p}is><${p}t xml:space="preserve">${escapeXml(v)}</${p}t></${p}is></${p}c>`;
    }
    return `${open}><${p}f>${escapeXml(v.formula)}</${p}f></${p}c>`;
  }

  handoverCell(existing, ch) {
    const p = escapeRegExp(this.p);
    const fRe = new RegExp(`<${p}f\\b[^>]*?(?:\\/>|>[\\s\\S]*?<\\/${p}f>)`);
    const f = `<${this.p}f${ch.handover.attrs.startsWith(' ') ? '' : ' '}${ch.handover.attrs}>${escapeXml(ch.handover.formula)}</${this.p}f>`;
    return existing.text.replace(fRe, f);
  }

  toString() {
    const rows = this.rows.map((r) => {
      let open = r.openTag;
      if (r.changed) {
        open = removeAttr(setAttr(open.replace(/\s*\/>$/, '>'), 'r', String(r.number)), 'spans');
        return `${r.gap}${open}${r.body}</${this.p}row>`;
      }
      return r.gap + (open.endsWith('/>') ? open : `${open}${r.body}</${this.p}row>`);
    }).join('');
    let before = this.before;
    // The dimension names the used area; it grows with the new cells.
    before = before.replace(/<((?:[A-Za-z_][\w.-]*:)?)dimension\b[^>]*\/>/, (tag) => {
      const ref = attr(tag, 'ref');
      const used = this.usedArea(ref);
      return used ? setAttr(tag, 'ref', used) : tag;
    });
    return before + rows + this.tail + this.after;
  }

  usedArea(ref) {
    let top = Infinity;
    let left = Infinity;
    let bottom = 0;
    let right = 0;
    for (const [x, y] of (ref ?? '').split(':').map((s) => parseCell(s)).filter(Boolean).map((c) => [c.row, c.col])) {
      top = Math.min(top, x); bottom = Math.max(bottom, x); left = Math.min(left, y); right = Math.max(right, y);
    }
    for (const row of this.rows) {
      if (!row.changed) continue;
      for (const c of this.cellsOf(row).cells) {
        top = Math.min(top, row.number); bottom = Math.max(bottom, row.number);
        left = Math.min(left, c.col); right = Math.max(right, c.col);
      }
    }
    if (bottom === 0) return null;
    const a = `${columnName(left)}${top}`;
    const b = `${columnName(right)}${bottom}`;
    return a === b ? a : `${a}:${b}`;
  }
}

// --- the package -------------------------------------------------------------------------------------------

// Small parts of the package (relationships, the workbook, content types) are read whole.
const MAX_SMALL_PART_BYTES = 16 * 1024 * 1024;

async function workbookParts(pkg) {
  const rootRels = await readPartText(pkg, '_rels/.rels', MAX_SMALL_PART_BYTES);
  const officeDoc = rootRels && [...rootRels.matchAll(/<Relationship\b[^>]*>/g)]
    .map((m) => m[0]).find((t) => (attr(t, 'Type') ?? '').endsWith('/officeDocument'));
  const workbookPath = officeDoc ? resolvePart('', attr(officeDoc, 'Target')) : 'xl/workbook.xml';
  const relsPath = resolvePart(workbookPath, `_rels/${workbookPath.split('/').pop()}.rels`);
  const workbook = await readPartText(pkg, workbookPath, MAX_SMALL_PART_BYTES);
  const rels = await readPartText(pkg, relsPath, MAX_SMALL_PART_BYTES);
  if (!workbook || !rels) return null;
  const targets = new Map();
  for (const m of rels.matchAll(/<Relationship\b[^>]*>/g)) {
    targets.set(attr(m[0], 'Id'), { target: attr(m[0], 'Target'), type: attr(m[0], 'Type') ?? '', tag: m[0] });
  }
  const sheets = [];
  for (const m of workbook.matchAll(/<(?:[A-Za-z_][\w.-]*:)?sheet\b[^>]*>/g)) {
    const name = attr(m[0], 'name');
    const id = /\s[A-Za-z_][\w.-]*:id="([^"]*)"/.exec(m[0])?.[1];
    const rel = id ? targets.get(decodeXml(id)) : null;
    if (name !== null && rel && rel.type.endsWith('/worksheet')) {
      sheets.push({ name, part: resolvePart(workbookPath, rel.target) });
    }
  }
  return { workbookPath, relsPath, workbook, rels, targets, sheets };
}

const AFTER_CALCPR = ['oleSize', 'customWorkbookViews', 'pivotCaches', 'smartTagPr', 'smartTagTypes', 'webPublishing',
  'fileRecoveryPr', 'webPublishObjects', 'extLst'];

function askFullRecalculation(workbook) {
  const calc = /<((?:[A-Za-z_][\w.-]*:)?)calcPr\b[^>]*?\/?>/.exec(workbook);
  if (calc) return workbook.replace(calc[0], setAttr(calc[0], 'fullCalcOnLoad', '1'));
  const prefix = /<((?:[A-Za-z_][\w.-]*:)?)workbook\b/.exec(workbook)?.[1] ?? '';
  const element = `<${prefix}calcPr fullCalcOnLoad="1"/>`;
  let at = -1;
  for (const name of AFTER_CALCPR) {
    const i = workbook.search(new RegExp(`<${escapeRegExp(prefix)}${name}\\b`));
    if (i >= 0 && (at < 0 || i < at)) at = i;
  }
  if (at < 0) at = workbook.lastIndexOf(`</${prefix}workbook>`);
  return at < 0 ? workbook : workbook.slice(0, at) + element + workbook.slice(at);
}

// The calculation chain lists formula cells; with changed formulas it would be wrong, and the spreadsheet
// rebuilds it when it is missing.
async function dropCalcChain(pkg, parts) {
  const { zip } = pkg;
  for (const [id, rel] of parts.targets) {
    if (!rel.type.endsWith('/calcChain')) continue;
    const part = resolvePart(parts.workbookPath, rel.target);
    zip.remove(part);
    parts.rels = parts.rels.replace(rel.tag, '');
    replacePart(zip, parts.relsPath, parts.rels);
    const types = await readPartText(pkg, '[Content_Types].xml', MAX_SMALL_PART_BYTES);
    if (types) {
      replacePart(zip, '[Content_Types].xml', types.replace(
        new RegExp(`<Override\\b[^>]*PartName="/${escapeRegExp(part)}"[^>]*/>`), ''));
    }
    parts.targets.delete(id);
  }
}

// A changed part takes the place of the old one: the package keeps its entries and their order, and no
// folder entry is added.
function replacePart(zip, part, text) {
  zip.file(part, text, { createFolders: false });
}

// The XML of a sheet to change, whose size (declared and actual) is bounded.
async function sheetText(pkg, sheet) {
  try {
    return await readPartText(pkg, sheet.part, MAX_SHEET_XML_BYTES);
  } catch (err) {
    if (err instanceof PartTooLarge && err.part === sheet.part) {
      throw new UserError(`La feuille « ${sheet.name} » est trop grande pour être modifiée ici (plus de `
        + `${MAX_SHEET_XML_BYTES / 1048576} Mo de données)`);
    }
    throw err;
  }
}

export async function excelPatch(req) {
  const a = args(req);
  if (typeof a.path !== 'string' || typeof a.output !== 'string') throw new UserError('Source et copie requises');
  for (const rel of [a.path, a.output]) {
    if (extensionOf(rel) !== '.xlsx') throw new UserError('Fichier XLSX requis');
  }
  if (a.path === a.output) throw new UserError('Une copie distincte est requise');
  const cells = a.cells;
  if (!cells || typeof cells !== 'object' || Array.isArray(cells) || Object.keys(cells).length === 0) {
    throw new UserError('« cells » : au moins une cellule à changer est requise, par exemple {"B2": 42, "C2": "=B2*2"}');
  }
  if (Object.keys(cells).length > MAX_PATCHED_CELLS) throw new UserError(`${MAX_PATCHED_CELLS} cellules au plus par copie`);
  if (a.sheet !== undefined && a.sheet !== null && typeof a.sheet !== 'string') {
    throw new UserError('« sheet » : nom de feuille attendu');
  }
  const source = await readDocument(req, a.path);
  const target = await resolveInRoot(req, a.output);
  if (target === source.abs) throw new UserError('Une copie distincte est requise');

  const unreadable = () => new UserError(`« ${a.path} » n’est pas un classeur Excel lisible`);
  const pkg = await openPackage(source.bytes, a.path, unreadable);
  const { zip } = pkg;
  let parts;
  try {
    parts = await workbookParts(pkg);
  } catch (err) {
    if (err instanceof UserError) throw err;
    parts = null;
  }
  if (!parts || parts.sheets.length === 0) throw unreadable();

  const defaultSheet = a.sheet ?? parts.sheets[0].name;
  const bySheet = new Map();
  for (const [key, raw] of Object.entries(cells)) {
    const t = parseTarget(key);
    const name = t.sheet ?? defaultSheet;
    const sheet = parts.sheets.find((s) => s.name === name);
    if (!sheet) {
      throw new UserError(`Feuille introuvable : « ${name} » (feuilles : ${parts.sheets.map((s) => s.name).join(', ')})`);
    }
    if (!bySheet.has(sheet)) bySheet.set(sheet, new Map());
    bySheet.get(sheet).set(`${t.row}:${t.col}`, { ...t, value: cellContent(raw, key) });
  }
  for (const [sheet, changes] of bySheet) {
    const text = await sheetText(pkg, sheet);
    if (text === null) throw new UserError(`La feuille « ${sheet.name} » est absente du classeur`);
    const xml = new SheetXml(text, sheet.name);
    xml.apply(changes);
    replacePart(zip, sheet.part, xml.toString());
  }
  replacePart(zip, parts.workbookPath, askFullRecalculation(parts.workbook));
  await dropCalcChain(pkg, parts);
  const bytes = await zip.generateAsync({ type: 'nodebuffer', compression: 'DEFLATE', compressionOptions: { level: 6 } });
  await writeDocument(req, a.output, bytes);
  return {
    ok: true, path: a.output, cells: Object.keys(cells).length,
    sheets: [...bySheet.keys()].map((s) => s.name),
  };
}
