// Documents of the sizes office users keep, read by the real worker process (128 MiB heap, as the program
// starts it): the time of each document action and its answer. Not a test: figures for the README.
//   node tools/documents-bench.mjs            (from the repository's root, after scripts/install-deps)
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import {
  SHEET_HEAD, SHEET_TAIL, WORD_NS, presentationEntries, wordEntries, workbookEntries, zipOf,
} from '../sidecar/test/documents-fixtures.mjs';
import { startWorker } from '../sidecar/test/worker-process.mjs';

function escape(text) {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;');
}

// A workbook of rows × columns as a spreadsheet saves it: texts in the shared strings (a tenth of them
// repeated names, the others distinct), numbers in the cells.
function workbook(rows, columns) {
  const strings = [];
  const sheet = [SHEET_HEAD];
  for (let r = 1; r <= rows; r += 1) {
    const cells = [];
    for (let c = 0; c < columns; c += 1) {
      const ref = `${c < 26 ? '' : String.fromCharCode(64 + Math.floor(c / 26))}${String.fromCharCode(65 + (c % 26))}${r}`;
      if (c % 3 === 0) {
        strings.push(c % 2 === 0 ? `Client ${r}-${c} Dupont` : `Ville ${r % 300}`);
        cells.push(`<c r="${ref}" t="s"><v>${strings.length - 1}</v></c>`);
      } else cells.push(`<c r="${ref}"><v>${(r * 7919 + c * 104729) % 100000 / 100}</v></c>`);
    }
    sheet.push(`<row r="${r}">${cells.join('')}</row>`);
  }
  sheet.push(SHEET_TAIL);
  const shared = `<sst count="${strings.length}">${strings.map((t) => `<si><t>${escape(t)}</t></si>`).join('')}</sst>`;
  return zipOf(workbookEntries({ text: sheet.join('') }, { text: shared }));
}

// A report of pages × 40 paragraphs of about 70 words, every tenth one a heading-like line.
function report(pages) {
  const sentence = 'Le rapport présente les résultats de l’exercice, les perspectives et les risques identifiés. ';
  const body = [];
  for (let i = 1; i <= pages * 40; i += 1) {
    const text = i % 10 === 1 ? `Partie ${i}` : `${i}. ${sentence.repeat(6)}`;
    body.push(`<w:p><w:r><w:t xml:space="preserve">${text}</w:t></w:r><w:r><w:tab/><w:t>fin</w:t></w:r></w:p>`);
  }
  return zipOf(wordEntries({ text: `<w:document ${WORD_NS}><w:body>${body.join('')}</w:body></w:document>` }));
}

// A presentation of slides × (a title and 12 points), each slide with its notes.
function presentation(count) {
  const rel = (id, type, target) => `<Relationship Id="${id}" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/${type}" Target="${target}"/>`;
  const rels = (list) => `<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">${list.join('')}</Relationships>`;
  const ns = 'xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main"';
  const para = (t) => `<a:p><a:r><a:t>${t}</a:t></a:r></a:p>`;
  const [types, rootRels] = presentationEntries({ text: '' });
  const entries = [types, rootRels];
  const ids = [];
  const presRels = [];
  for (let i = 1; i <= count; i += 1) {
    ids.push(`<p:sldId id="${255 + i}" r:id="rId${i}"/>`);
    presRels.push(rel(`rId${i}`, 'slide', `slides/slide${i}.xml`));
    const points = Array.from({ length: 12 }, (_, k) => para(`Point ${k + 1} de la diapositive ${i}, avec son explication`));
    entries.push({ name: `ppt/slides/slide${i}.xml`, text: `<p:sld ${ns}><p:cSld><p:spTree><p:sp><p:nvSpPr><p:nvPr><p:ph type="title"/>`
      + `</p:nvPr></p:nvSpPr><p:txBody>${para(`Diapositive ${i}`)}</p:txBody></p:sp><p:sp><p:txBody>${points.join('')}`
      + '</p:txBody></p:sp></p:spTree></p:cSld></p:sld>' });
    entries.push({ name: `ppt/slides/_rels/slide${i}.xml.rels`, text: rels([rel('rId1', 'notesSlide', `../notesSlides/notesSlide${i}.xml`)]) });
    entries.push({ name: `ppt/notesSlides/notesSlide${i}.xml`, text: `<p:notes ${ns}><p:cSld><p:spTree><p:sp><p:txBody>`
      + `${para(`Notes de la diapositive ${i}`)}</p:txBody></p:sp></p:spTree></p:cSld></p:notes>` });
  }
  entries.push({ name: 'ppt/presentation.xml', text: `<p:presentation ${ns} xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">`
    + `<p:sldIdLst>${ids.join('')}</p:sldIdLst></p:presentation>` });
  entries.push({ name: 'ppt/_rels/presentation.xml.rels', text: rels(presRels) });
  return zipOf(entries);
}

const only = process.argv[2];
const cases = [
  ['classeur-50000x10.xlsx', () => workbook(50000, 10), [
    ['document.inspect', {}], ['document.excel_range', { range: 'A49991:J50000' }], ['document.excel_analyze', {}],
    ['document.excel_patch', { output: 'copie.xlsx', cells: { B2: 1 } }]]],
  ['classeur-100000x10.xlsx', () => workbook(100000, 10), [
    ['document.inspect', {}], ['document.excel_range', { range: 'A99991:J100000' }], ['document.excel_analyze', {}]]],
  ['classeur-30000x60.xlsx', () => workbook(30000, 60), [
    ['document.inspect', {}], ['document.excel_analyze', { range: 'A1:BH30000' }]]],
  ['rapport-300-pages.docx', () => report(300), [['document.inspect', {}]]],
  ['rapport-1000-pages.docx', () => report(1000), [['document.inspect', {}]]],
  ['presentation-500-diapositives.pptx', () => presentation(500), [['document.inspect', {}]]],
  ['presentation-2000-diapositives.pptx', () => presentation(2000), [['document.inspect', {}]]],
  ['export-16-Mo.csv', () => Buffer.from('Produit;Quantité;Prix\n'.repeat(16 * 1024 * 1024 / 24), 'latin1'),
    [['document.inspect', {}]]],
];

const base = await fs.mkdtemp(path.join(os.tmpdir(), 'talvo-bench-'));
const root = path.join(base, 'racine');
const backups = path.join(base, 'sauvegardes');
await fs.mkdir(root);
await fs.mkdir(backups);
const worker = startWorker();
try {
  console.log('| document | file | action | time | answer |');
  console.log('|---|---|---|---|---|');
  for (const [name, build, actions] of cases.filter(([n]) => !only || n.includes(only))) {
    const bytes = build();
    await fs.writeFile(path.join(root, name), bytes);
    for (const [action, extra] of actions) {
      const started = process.hrtime.bigint();
      const reply = await Promise.race([
        worker.request({ action, args: { path: name, ...extra }, backups, browserMcp: false, deploiement: null,
          officeHelper: null, origins: [], root }),
        worker.exited.then((e) => ({ ok: false, error: `worker ended (${e.signal ?? e.code})` })),
      ]);
      const ms = Number(process.hrtime.bigint() - started) / 1e6;
      const answer = reply.ok === false ? reply.error : 'ok';
      console.log(`| ${name} | ${(bytes.length / 1048576).toFixed(1)} MiB | ${action} | ${(ms / 1000).toFixed(1)} s | ${answer} |`);
      if (worker.child.exitCode !== null || worker.child.signalCode !== null) throw new Error('the worker ended');
    }
  }
} finally {
  worker.child.kill();
  await fs.rm(base, { recursive: true, force: true });
}
