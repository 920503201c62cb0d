// Creating or replacing documents from structured content: document.word, document.excel,
// document.powerpoint. Each is built in memory and then written through the journal in one step.

import {
  AlignmentType, Document, HeadingLevel, LevelFormat, Packer, PageBreak, Paragraph, Tab, Table, TableCell, TableRow,
  TextRun, WidthType,
} from 'docx';
import ExcelJS from 'exceljs';
import PptxGenJS from 'pptxgenjs';
import { UserError } from '../errors.mjs';
import { args, pathArg, requireExtension, writeDocument } from './common.mjs';
import { formulaProblem, formulaToStored } from './xlsx-formulas.mjs';

// XML 1.0 cannot carry most control characters; they are dropped from what is written.
function xmlSafe(text) {
  return String(text).replace(/[\u0000-\u0008\u000B\u000C\u000E-\u001F\uFFFE\uFFFF]/g, '');
}

function textOf(value, what) {
  if (typeof value === 'string') return xmlSafe(value);
  if (typeof value === 'number' || typeof value === 'boolean') return String(value);
  if (value === null || value === undefined) return '';
  throw new UserError(`${what} : texte attendu`);
}

// --- document.word ---------------------------------------------------------------------------------------

const HEADINGS = [HeadingLevel.HEADING_1, HeadingLevel.HEADING_2, HeadingLevel.HEADING_3, HeadingLevel.HEADING_4,
  HeadingLevel.HEADING_5, HeadingLevel.HEADING_6];

function runs(text, style = {}) {
  // A line break inside a paragraph's text stays a line break, and a tab a tab.
  return text.split('\n').map((line, i) => new TextRun({
    children: line.split('\t').flatMap((piece, j) => (j > 0 ? [new Tab(), piece] : [piece])).filter((c) => c !== ''),
    break: i > 0 ? 1 : 0, ...style,
  }));
}

function wordBlocks(content) {
  const blocks = typeof content === 'string' ? content.split(/\n{2,}/) : content;
  if (!Array.isArray(blocks)) {
    throw new UserError('« content » : un texte ou une liste de blocs est attendu (paragraphes, titres, listes, tableaux)');
  }
  const out = [];
  for (const [i, block] of blocks.entries()) {
    const where = `content[${i}]`;
    if (typeof block === 'string') {
      out.push(new Paragraph({ children: runs(xmlSafe(block)) }));
      continue;
    }
    if (!block || typeof block !== 'object' || Array.isArray(block)) throw new UserError(`${where} : bloc invalide`);
    const type = block.type ?? 'paragraph';
    if (type === 'heading') {
      const level = block.level ?? 1;
      if (!Number.isInteger(level) || level < 1 || level > 6) throw new UserError(`${where} : « level » de 1 à 6`);
      out.push(new Paragraph({ heading: HEADINGS[level - 1], children: runs(textOf(block.text, `${where}.text`)) }));
    } else if (type === 'paragraph') {
      const style = { bold: block.bold === true, italics: block.italic === true };
      const alignment = { center: AlignmentType.CENTER, right: AlignmentType.RIGHT, justify: AlignmentType.JUSTIFIED }[
        block.align];
      out.push(new Paragraph({ alignment, children: runs(textOf(block.text, `${where}.text`), style) }));
    } else if (type === 'list') {
      if (!Array.isArray(block.items)) throw new UserError(`${where} : « items » (liste de textes) requis`);
      for (const [j, item] of block.items.entries()) {
        const text = textOf(item, `${where}.items[${j}]`);
        out.push(block.ordered === true
          ? new Paragraph({ numbering: { reference: 'numeros', level: 0 }, children: runs(text) })
          : new Paragraph({ bullet: { level: 0 }, children: runs(text) }));
      }
    } else if (type === 'table') {
      out.push(wordTable(block, where));
      out.push(new Paragraph({ children: [] }));
    } else if (type === 'pagebreak') {
      out.push(new Paragraph({ children: [new PageBreak()] }));
    } else {
      throw new UserError(`${where} : type inconnu « ${String(type).slice(0, 40)} » (heading, paragraph, list, table, pagebreak)`);
    }
  }
  return out;
}

function wordTable(block, where) {
  const rows = block.rows;
  if (!Array.isArray(rows) || rows.length === 0 || !rows.every(Array.isArray)) {
    throw new UserError(`${where} : « rows » (liste de lignes, chacune une liste de cellules) requis`);
  }
  const width = Math.max(1, ...rows.map((r) => r.length));
  return new Table({
    width: { size: 100, type: WidthType.PERCENTAGE },
    rows: rows.map((row, r) => new TableRow({
      tableHeader: block.header === true && r === 0,
      children: Array.from({ length: width }, (_, c) => new TableCell({
        children: [new Paragraph({
          children: runs(textOf(row[c], `${where}.rows[${r}][${c}]`), { bold: block.header === true && r === 0 }),
        })],
      })),
    })),
  });
}

export async function word(req) {
  const a = args(req);
  const rel = pathArg(a, 'path', 'Chemin du document requis (« path »)');
  requireExtension(rel, ['.docx'], 'Fichier .docx requis');
  const children = [];
  if (a.title !== undefined && a.title !== null) children.push(new Paragraph({ heading: HeadingLevel.TITLE, children: runs(textOf(a.title, 'title')) }));
  children.push(...wordBlocks(a.content ?? []));
  const doc = new Document({
    creator: 'Talvo Desktop',
    title: typeof a.title === 'string' ? xmlSafe(a.title) : undefined,
    numbering: {
      config: [{
        reference: 'numeros',
        levels: [{ level: 0, format: LevelFormat.DECIMAL, text: '%1.', alignment: AlignmentType.START,
          style: { paragraph: { indent: { left: 720, hanging: 360 } } } }],
      }],
    },
    sections: [{ children }],
  });
  const bytes = await Packer.toBuffer(doc);
  await writeDocument(req, rel, bytes);
  return { ok: true, path: rel, paragraphs: children.length, bytes: bytes.length };
}

// --- document.excel --------------------------------------------------------------------------------------

const SHEET_NAME_FORBIDDEN = /[[\]:*?/\\]/;

// A cell of the structured content: a number, a text, a boolean, null, or a formula: a text beginning
// with "=" or {"formula": "..."}. A text that begins with an apostrophe followed by "=" is the text without
// that apostrophe ("'== titre ==" is the text "== titre =="), as spreadsheets write it.
export function cellContent(v, where) {
  if (v === null || v === undefined) return null;
  if (typeof v === 'number') {
    if (!Number.isFinite(v)) throw new UserError(`${where} : nombre invalide`);
    return v;
  }
  if (typeof v === 'boolean') return v;
  if (typeof v === 'string') {
    if (/^'+=/.test(v)) return xmlSafe(v.slice(1));
    if (v.startsWith('=') && v.length > 1) {
      const formula = xmlSafe(v.slice(1));
      const problem = formulaProblem(formula);
      if (problem) {
        throw new UserError(`${where} : « ${clip(v)} » n’est pas une formule valide (${problem}) ; pour écrire ce `
          + `texte tel quel, faites-le commencer par une apostrophe : « '${clip(v)} »`);
      }
      return { formula: formulaToStored(formula) };
    }
    return xmlSafe(v);
  }
  if (typeof v === 'object' && !Array.isArray(v) && typeof v.formula === 'string' && v.formula.replace(/^=/, '') !== '') {
    const formula = xmlSafe(v.formula.replace(/^=/, ''));
    const problem = formulaProblem(formula);
    if (problem) throw new UserError(`${where} : formule invalide « ${clip(formula)} » (${problem})`);
    return { formula: formulaToStored(formula) };
  }
  throw new UserError(`${where} : nombre, texte, booléen, null ou formule (« =SUM(A1:A3) ») attendu`);
}

function clip(text) {
  return text.length > 80 ? `${text.slice(0, 79)}…` : text;
}

export async function excel(req) {
  const a = args(req);
  const rel = pathArg(a, 'path', 'Chemin du classeur requis (« path »)');
  requireExtension(rel, ['.xlsx'], 'Fichier .xlsx requis');
  const sheets = a.sheets;
  if (!Array.isArray(sheets) || sheets.length === 0) {
    throw new UserError('« sheets » : au moins une feuille {"name": ..., "rows": [[...], ...]} est requise');
  }
  const wb = new ExcelJS.Workbook();
  wb.creator = 'Talvo Desktop';
  wb.calcProperties.fullCalcOnLoad = true;
  const seen = new Set();
  const summary = [];
  for (const [i, sheet] of sheets.entries()) {
    const where = `sheets[${i}]`;
    if (!sheet || typeof sheet !== 'object' || Array.isArray(sheet)) throw new UserError(`${where} : feuille invalide`);
    const name = sheet.name ?? `Feuil${i + 1}`;
    if (typeof name !== 'string' || name.trim() === '' || name.length > 31 || SHEET_NAME_FORBIDDEN.test(name)
        || name.startsWith('\'') || name.endsWith('\'')) {
      throw new UserError(`${where} : nom de feuille invalide (1 à 31 caractères, sans [ ] : * ? / \\)`);
    }
    if (seen.has(name.toLowerCase())) throw new UserError(`${where} : la feuille « ${name} » est en double`);
    seen.add(name.toLowerCase());
    const rows = sheet.rows ?? [];
    if (!Array.isArray(rows) || !rows.every(Array.isArray)) {
      throw new UserError(`${where}.rows : liste de lignes, chacune une liste de cellules`);
    }
    const ws = wb.addWorksheet(name);
    let width = 0;
    for (const [r, row] of rows.entries()) {
      width = Math.max(width, row.length);
      const target = ws.getRow(r + 1);
      for (const [c, v] of row.entries()) target.getCell(c + 1).value = cellContent(v, `${where}.rows[${r}][${c}]`);
    }
    if (sheet.header === true && rows.length > 0) ws.getRow(1).font = { bold: true };
    if (sheet.widths !== undefined) {
      if (!Array.isArray(sheet.widths) || !sheet.widths.every((w) => w === null || (typeof w === 'number' && w > 0 && w <= 255))) {
        throw new UserError(`${where}.widths : largeurs de colonnes (nombres de 1 à 255) attendues`);
      }
      sheet.widths.forEach((w, c) => { if (w !== null) ws.getColumn(c + 1).width = w; });
    }
    summary.push({ name, rows: rows.length, columns: width });
  }
  const bytes = Buffer.from(await wb.xlsx.writeBuffer());
  await writeDocument(req, rel, bytes);
  return { ok: true, path: rel, sheets: summary };
}

// --- document.powerpoint ---------------------------------------------------------------------------------

const SLIDE_LAYOUT = 'Titre et contenu';
const TITLE_PLACEHOLDER = 'titre';

export async function powerpoint(req) {
  const a = args(req);
  const rel = pathArg(a, 'path', 'Chemin de la présentation requis (« path »)');
  requireExtension(rel, ['.pptx'], 'Fichier .pptx requis');
  const slides = a.slides;
  if (!Array.isArray(slides) || slides.length === 0) {
    throw new UserError('« slides » : au moins une diapositive {"title": ..., "bullets": [...]} est requise');
  }
  const pptx = new PptxGenJS();
  pptx.layout = 'LAYOUT_WIDE';
  pptx.author = 'Talvo Desktop';
  if (typeof a.title === 'string') pptx.title = xmlSafe(a.title);
  // A slide's title goes into the title placeholder of its layout, where PowerPoint's outline, LibreOffice
  // and readers of the file look for it.
  pptx.defineSlideMaster({
    title: SLIDE_LAYOUT,
    objects: [{ placeholder: { options: { name: TITLE_PLACEHOLDER, type: 'title', x: 0.5, y: 0.3, w: 12.3, h: 1.0, fontSize: 32,
      bold: true }, text: '' } }],
  });
  for (const [i, s] of slides.entries()) {
    const where = `slides[${i}]`;
    if (!s || typeof s !== 'object' || Array.isArray(s)) throw new UserError(`${where} : diapositive invalide`);
    const slide = pptx.addSlide({ masterName: SLIDE_LAYOUT });
    const title = textOf(s.title, `${where}.title`);
    if (title) slide.addText(title, { placeholder: TITLE_PLACEHOLDER });
    const paragraphs = [];
    if (s.text !== undefined && s.text !== null) {
      for (const line of textOf(s.text, `${where}.text`).split('\n')) {
        paragraphs.push({ text: line, options: { breakLine: true } });
      }
    }
    if (s.bullets !== undefined) {
      if (!Array.isArray(s.bullets)) throw new UserError(`${where}.bullets : liste de textes attendue`);
      for (const [j, b] of s.bullets.entries()) {
        paragraphs.push({ text: textOf(b, `${where}.bullets[${j}]`), options: { bullet: true, breakLine: true } });
      }
    }
    if (paragraphs.length) {
      slide.addText(paragraphs, { x: 0.5, y: title ? 1.5 : 0.5, w: 12.3, h: title ? 5.5 : 6.5, fontSize: 20, valign: 'top' });
    }
    if (s.notes !== undefined && s.notes !== null) slide.addNotes(textOf(s.notes, `${where}.notes`));
  }
  const bytes = await pptx.write({ outputType: 'nodebuffer' });
  await writeDocument(req, rel, bytes);
  return { ok: true, path: rel, slides: slides.length };
}
