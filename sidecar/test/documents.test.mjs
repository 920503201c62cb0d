// Document actions done inside the worker: reading, creating, patching and analysing Office documents, and
// Access databases. Fixtures are written at test time; results are read back with another reader.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import JSZip from 'jszip';
import mammoth from 'mammoth';
import { shiftFormula } from '../lib/office/xlsx-formulas.mjs';
import {
  SAMPLE_MDB, failure, partText, partsOf, readWorkbook, run, salesSheet, writeWorkbook,
} from './documents-fixtures.mjs';
import { exists, makeFixture, snapshot } from './helpers.mjs';
import { startWorker } from './worker-process.mjs';

function replyBytes(value) {
  return Buffer.byteLength(`${JSON.stringify(value)}\n`, 'utf8');
}

describe('creating documents', () => {
  let fx;
  before(async () => { fx = await makeFixture(); });
  after(() => fx.cleanup());

  test('word: the blocks read back from the file by another reader; a replacement keeps the old file', async () => {
    const first = await run(fx.req('document.word', {
      path: 'notes/rapport.docx',
      title: 'Bilan',
      content: [
        { type: 'heading', level: 2, text: 'Résumé' },
        'Premier paragraphe « entre guillemets »',
        { type: 'paragraph', text: 'Ligne 1\nLigne 2', bold: true },
        { type: 'list', ordered: true, items: ['un', 'deux'] },
        { type: 'list', items: ['puce'] },
        { type: 'table', header: true, rows: [['Nom', 'Total'], ['Nord', 15]] },
      ],
    }));
    assert.equal(first.ok, true);
    const html = (await mammoth.convertToHtml({ path: fx.at('notes/rapport.docx') })).value;
    assert.match(html, /<h2>Résumé<\/h2>/);
    assert.match(html, /<p>Premier paragraphe « entre guillemets »<\/p>/);
    assert.match(html, /<strong>Ligne 1<br \/>Ligne 2<\/strong>/);
    assert.match(html, /<ol><li>un<\/li><li>deux<\/li><\/ol>/);
    assert.match(html, /<ul><li>puce<\/li><\/ul>/);
    assert.match(html, /<table>.*Nom.*Total.*Nord.*15.*<\/table>/s);
    const before = await fs.readFile(fx.at('notes/rapport.docx'));

    await run(fx.req('document.word', { path: 'notes/rapport.docx', content: 'Nouveau texte' }));
    assert.equal((await mammoth.extractRawText({ path: fx.at('notes/rapport.docx') })).value.trim(), 'Nouveau texte');
    const { entrees } = await fx.journal();
    assert.deepEqual(entrees.map((e) => [e.op, e.path]), [
      ['mkdir', 'notes'], ['creation', 'notes/rapport.docx'], ['modification', 'notes/rapport.docx']]);
    assert.deepEqual(await fs.readFile(path.join(fx.backups, entrees[2].copie)), before);
    // No temporary file is left beside the document.
    assert.deepEqual(await fs.readdir(fx.at('notes')), ['rapport.docx']);
  });

  test('excel: values, formulas and sheets as the file holds them', async () => {
    await run(fx.req('document.excel', {
      path: 'classeur.xlsx',
      sheets: [
        { name: 'Données', header: true, rows: [['Nom', 'Qté'], ['a', 2], ['b', 3], ['total', '=SUM(B2:B3)'], [true, null, { formula: '=B4*2' }]] },
        { name: 'Vide' },
      ],
    }));
    const parts = await partsOf(fx.at('classeur.xlsx'));
    assert.ok(parts.includes('xl/worksheets/sheet2.xml'));
    assert.match(await partText(fx.at('classeur.xlsx'), 'xl/worksheets/sheet1.xml'), /<f>SUM\(B2:B3\)<\/f>/);
    assert.match(await partText(fx.at('classeur.xlsx'), 'xl/workbook.xml'), /fullCalcOnLoad="1"/);
    const range = await run(fx.req('document.excel_range', { path: 'classeur.xlsx' }));
    assert.equal(range.range, 'A1:C5');
    assert.deepEqual(range.values, [['Nom', 'Qté', null], ['a', 2, null], ['b', 3, null], ['total', null, null], [true, null, null]]);
    assert.equal(range.formulas[3][1], '=SUM(B2:B3)');
    assert.equal(range.formulas[4][2], '=B4*2');
  });

  test('powerpoint: titles, bullets and notes read back by document.inspect', async () => {
    await run(fx.req('document.powerpoint', {
      path: 'diapos.pptx',
      slides: [{ title: 'Ouverture', bullets: ['Premier point', 'Second point'], notes: 'Parler lentement' },
        { title: 'Fin', text: 'Merci\nQuestions ?' }],
    }));
    const seen = await run(fx.req('document.inspect', { path: 'diapos.pptx' }));
    assert.equal(seen.slideCount, 2);
    assert.deepEqual(seen.slides.map((s) => s.text), ['Ouverture\nPremier point\nSecond point', 'Fin\nMerci\nQuestions ?']);
    assert.equal(seen.slides[0].notes, 'Parler lentement');
    // Each title is in the title placeholder of the slide's layout.
    assert.deepEqual(seen.slides.map((s) => s.title), ['Ouverture', 'Fin']);
    const slide = await partText(fx.at('diapos.pptx'), 'ppt/slides/slide1.xml');
    assert.match(slide, /<p:sp><p:nvSpPr>(?:(?!<\/p:sp>).)*<p:ph\b[^>]*type="title"(?:(?!<\/p:sp>).)*<a:t>Ouverture<\/a:t>/s);
    const layoutName = (await partText(fx.at('diapos.pptx'), 'ppt/slides/_rels/slide1.xml.rels')).match(/slideLayouts\/(slideLayout\d+\.xml)/)[1];
    assert.match(await partText(fx.at('diapos.pptx'), `ppt/slideLayouts/${layoutName}`), /<p:ph\b[^>]*type="title"/);
  });

  test('word: line breaks and tabs inside a paragraph come back as they were written', async () => {
    await run(fx.req('document.word', {
      path: 'sauts.docx', content: ['un saut\nde ligne', { type: 'paragraph', text: 'Nom\tQuantité\nPâtes\t3' }],
    }));
    const seen = await run(fx.req('document.inspect', { path: 'sauts.docx' }));
    assert.equal(seen.text, 'un saut\nde ligne\n\nNom\tQuantité\nPâtes\t3');
    assert.equal(seen.characters, seen.text.length);
  });

  test('excel: a text that starts with "=" is written as text after an apostrophe, a broken formula is refused', async () => {
    await run(fx.req('document.excel', {
      path: 'litteral.xlsx',
      sheets: [{ name: 'F', rows: [["'== titre ==", "''=A1", "'tel quel", '=A1&"=x"', { formula: '=LEN(A1)' }, '=']] }],
    }));
    const values = (await run(fx.req('document.excel_range', { path: 'litteral.xlsx' }))).values[0];
    assert.deepEqual(values, ['== titre ==', "'=A1", "'tel quel", null, null, '=']);
    const xml = await partText(fx.at('litteral.xlsx'), 'xl/worksheets/sheet1.xml');
    assert.deepEqual([...xml.matchAll(/<f>([^<]*)<\/f>/g)].map((m) => m[1]), ['A1&amp;&quot;=x&quot;', 'LEN(A1)']);
    const refusals = [
      ['== titre ==', 'opérateur « = » sans valeur avant lui'],
      ['=SUM(A1:A3', 'parenthèse ou accolade non fermée'],
      ['=A1*', 'formule incomplète après « * »'],
      ['="abc', 'guillemets non fermés'],
      ['=SUM(*A1)', 'opérateur « * » sans valeur avant lui'],
    ];
    for (const [text, problem] of refusals) {
      const cell = text.startsWith('==') ? `=${text}` : text;
      assert.equal(await failure(fx.req('document.excel', { path: 'refus.xlsx', sheets: [{ rows: [[cell]] }] })),
        `sheets[0].rows[0][0] : « ${cell} » n’est pas une formule valide (${problem}) ; pour écrire ce texte tel quel, `
        + `faites-le commencer par une apostrophe : « '${cell} »`, cell);
    }
    assert.equal(await failure(fx.req('document.excel_patch', { path: 'litteral.xlsx', output: 'refus.xlsx', cells: { B2: { formula: 'SUM(' } } })),
      'B2 : formule invalide « SUM( » (parenthèse ou accolade non fermée)');
    assert.equal(await exists(fx.at('refus.xlsx')), false);
  });

  test('excel: functions added after the format’s first edition are stored with their prefix and read without it', async () => {
    const cases = [
      ['=CONCAT(A1,"x")', '_xlfn.CONCAT(A1,"x")'],
      ['=textjoin("-",TRUE,A1:B1)', '_xlfn.TEXTJOIN("-",TRUE,A1:B1)'],
      ['=IFS(A1>0,"+",TRUE,"-")', '_xlfn.IFS(A1&gt;0,"+",TRUE,"-")'],
      ['=MAXIFS(A1:A9,B1:B9,">0")+MINIFS(A1:A9,B1:B9,">0")', '_xlfn.MAXIFS(A1:A9,B1:B9,"&gt;0")+_xlfn.MINIFS(A1:A9,B1:B9,"&gt;0")'],
      ['=SWITCH(A1,1,"un","autre")', '_xlfn.SWITCH(A1,1,"un","autre")'],
      ['=XOR(TRUE,IFNA(A1,FALSE))', '_xlfn.XOR(TRUE,_xlfn.IFNA(A1,FALSE))'],
      ['=SORT(FILTER(A1:A9,B1:B9>0))', '_xlfn._xlws.SORT(_xlfn._xlws.FILTER(A1:A9,B1:B9&gt;0))'],
      ['=XLOOKUP(1,A1:A9,B1:B9)&STDEV.S(A1:A9)', '_xlfn.XLOOKUP(1,A1:A9,B1:B9)&amp;_xlfn.STDEV.S(A1:A9)'],
      ['=LET(x,A1*2,x+1)', '_xlfn.LET(_xlpm.x,A1*2,_xlpm.x+1)'],
      ['="CONCAT(A1)"&NETWORKDAYS.INTL(A1,B1)&SUM(A1)', '"CONCAT(A1)"&amp;NETWORKDAYS.INTL(A1,B1)&amp;SUM(A1)'],
      ['=_xlfn.CONCAT(A1)', '_xlfn.CONCAT(A1)'],
    ];
    await run(fx.req('document.excel', { path: 'fonctions.xlsx', sheets: [{ rows: cases.map(([f]) => [f]) }] }));
    const xml = await partText(fx.at('fonctions.xlsx'), 'xl/worksheets/sheet1.xml');
    assert.deepEqual([...xml.matchAll(/<f>([^<]*)<\/f>/g)].map((m) => m[1].replace(/&quot;/g, '"')), cases.map(([, stored]) => stored));
    const read = await run(fx.req('document.excel_range', { path: 'fonctions.xlsx' }));
    assert.deepEqual(read.formulas.map((row) => row[0]), cases.map(([f]) => f.replace(/^=_xlfn\./, '=').replace(/^=textjoin/, '=TEXTJOIN')));
  });

  test('bad content or paths are refused before anything is written', async () => {
    const cases = [
      ['document.word', { path: 'a.doc', content: 'x' }, /^Fichier \.docx requis$/],
      ['document.word', { path: 'a.docx', content: [{ type: 'video' }] }, /type inconnu « video »/],
      ['document.word', { path: 'a.docx', content: [{ type: 'heading', level: 7, text: 'x' }] }, /« level » de 1 à 6/],
      ['document.word', { path: 'a.docx', content: 42 }, /« content »/],
      ['document.word', { path: '../dehors.docx', content: 'x' }, /Chemin interdit/],
      ['document.word', { path: '.cache/a.docx', content: 'x' }, /Chemin interdit/],
      ['document.excel', { path: 'a.xlsx', sheets: [{ name: 'a/b', rows: [] }] }, /nom de feuille invalide/],
      ['document.excel', { path: 'a.xlsx', sheets: [{ name: 'X' }, { name: 'x' }] }, /en double/],
      ['document.excel', { path: 'a.xlsx', sheets: [{ rows: [[{}]] }] }, /sheets\[0\]\.rows\[0\]\[0\]/],
      ['document.excel', { path: 'a.xlsx', sheets: [] }, /« sheets »/],
      ['document.excel', { path: 'a.xlsm', sheets: [{}] }, /^Fichier \.xlsx requis$/],
      ['document.powerpoint', { path: 'a.pptx', slides: [] }, /« slides »/],
      ['document.powerpoint', { path: 'a.pptx', slides: [{ bullets: 'x' }] }, /bullets : liste/],
    ];
    const beforeRoot = await snapshot(fx.root);
    const beforeJournal = await fs.readFile(path.join(fx.backups, 'journal.json'), 'utf8');
    for (const [action, args, expected] of cases) {
      assert.match(await failure(fx.req(action, args)), expected, `${action} ${JSON.stringify(args)}`);
    }
    assert.deepEqual(await snapshot(fx.root), beforeRoot);
    assert.equal(await fs.readFile(path.join(fx.backups, 'journal.json'), 'utf8'), beforeJournal);
  });
});

describe('document.inspect', () => {
  let fx;
  before(async () => { fx = await makeFixture(); });
  after(() => fx.cleanup());

  test('a workbook: every sheet with its used range and first rows, hidden and empty sheets included', async () => {
    await writeWorkbook(fx, 'b.xlsx', (wb) => {
      const a = wb.addWorksheet('Décalée');
      a.getCell('B2').value = 'début';
      a.getCell('D4').value = 4;
      a.getCell('F9').style = { font: { bold: true } }; // a style alone is not content
      wb.addWorksheet('Vide');
      const h = wb.addWorksheet('Cachée', { state: 'hidden' });
      h.getCell('A1').value = new Date(Date.UTC(2024, 1, 29));
    });
    const r = await run(fx.req('document.inspect', { path: 'b.xlsx' }));
    assert.deepEqual(r.sheets.map((s) => [s.name, s.range, s.rows, s.columns, s.hidden ?? false]), [
      ['Décalée', 'B2:D4', 3, 3, false], ['Vide', null, 0, 0, false], ['Cachée', 'A1', 1, 1, true]]);
    assert.deepEqual(r.sheets[0].preview, [['début', null, null], [null, null, null], [null, null, 4]]);
    assert.deepEqual(r.sheets[2].preview, [['2024-02-29T00:00:00.000Z']]);
  });

  test('long text is cut so that the reply stays well under the reply bound', async () => {
    const text = 'Ligne éèà « ok » "guillemets" \\ fin\n'.repeat(12000);
    await fx.write('long.txt', `\uFEFF${text}`);
    const r = await run(fx.req('document.inspect', { path: 'long.txt' }));
    assert.equal(r.truncated, true);
    assert.ok(replyBytes(r) < 128000, `${replyBytes(r)} bytes`);
    assert.ok(r.text.length > 10000 && text.startsWith(r.text));
    assert.equal(r.characters, text.length);
    await fx.write('court.md', '# Titre\n\ncorps');
    assert.deepEqual(await run(fx.req('document.inspect', { path: 'court.md' })),
      { ok: true, type: 'md', encodage: 'utf-8', characters: 14, text: '# Titre\n\ncorps', truncated: false });
  });

  test('a Word body as Word writes it: revisions, fields, text boxes and tab stops', async () => {
    const { zipOf, wordEntries, WORD_NS } = await import('./documents-fixtures.mjs');
    const mc = 'xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006"';
    const paragraphs = [
      // Tab stops of the paragraph's properties are no tabs; a tab and a carriage return in the run are.
      '<w:p><w:pPr><w:tabs><w:tab w:val="left" w:pos="720"/></w:tabs></w:pPr><w:r><w:t>a</w:t><w:tab/><w:t>b</w:t><w:cr/><w:t>c</w:t></w:r></w:p>',
      // Deleted and moved-away text is gone, inserted and moved-here text is there.
      '<w:p><w:del w:id="1"><w:r><w:delText>ancien </w:delText></w:r></w:del><w:ins w:id="2"><w:r><w:t>nouveau </w:t></w:r></w:ins>'
        + '<w:moveFrom w:id="3"><w:r><w:t>parti</w:t></w:r></w:moveFrom><w:r><w:t>texte</w:t></w:r></w:p>',
      // A field gives its result, not its instruction; a hyperlink its text.
      '<w:p><w:r><w:fldChar w:fldCharType="begin"/></w:r><w:r><w:instrText> PAGE </w:instrText></w:r><w:r><w:fldChar w:fldCharType="separate"/></w:r>'
        + '<w:r><w:t>7</w:t></w:r><w:r><w:fldChar w:fldCharType="end"/></w:r><w:hyperlink r:id="x"><w:r><w:t> lien</w:t></w:r></w:hyperlink></w:p>',
      // A text box given twice (the drawing and its older fallback) is read once.
      `<w:p><w:r><mc:AlternateContent ${mc}><mc:Choice Requires="wps"><w:drawing><w:txbxContent><w:p><w:r><w:t>encadré</w:t></w:r></w:p>`
        + '</w:txbxContent></w:drawing></mc:Choice><mc:Fallback><w:pict><w:txbxContent><w:p><w:r><w:t>encadré</w:t></w:r></w:p>'
        + '</w:txbxContent></w:pict></mc:Fallback></mc:AlternateContent></w:r></w:p>',
      '<w:tbl><w:tr><w:tc><w:p><w:r><w:t>case 1</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>case 2</w:t></w:r></w:p></w:tc></w:tr></w:tbl>',
    ];
    await fs.writeFile(fx.at('word.docx'), zipOf(wordEntries({
      text: `<w:document ${WORD_NS} xmlns:r="r"><w:body>${paragraphs.join('')}<w:sectPr/></w:body></w:document>`,
    })));
    const r = await run(fx.req('document.inspect', { path: 'word.docx' }));
    assert.equal(r.text, 'a\tb\nc\n\nnouveau texte\n\n7 lien\n\nencadré\n\ncase 1\n\ncase 2');
  });

  test('text files: UTF-8 with or without its mark, UTF-16 by its mark, Windows-1252 otherwise; the reply says which', async () => {
    const text = 'Produit;Quantité;Prix\nPâtes;3;1,20 €\nCafé;1;4,50 €\nœufs;6;2,10 €\n';
    const cases = [
      ['utf8.csv', Buffer.from(text, 'utf8'), 'utf-8'],
      ['bom.csv', Buffer.concat([Buffer.from([0xef, 0xbb, 0xbf]), Buffer.from(text, 'utf8')]), 'utf-8'],
      ['utf16le.txt', Buffer.concat([Buffer.from([0xff, 0xfe]), Buffer.from(text, 'utf16le')]), 'utf-16le'],
      ['utf16be.txt', Buffer.concat([Buffer.from([0xfe, 0xff]), Buffer.from(text, 'utf16le').swap16()]), 'utf-16be'],
      // "é" 0xE9, "â" 0xE2, "€" 0x80, "œ" 0x9C in Windows-1252.
      ['excel.csv', Buffer.from(text.replace(/€/g, '\x80').replace(/œ/g, '\x9c'), 'latin1'), 'windows-1252'],
    ];
    for (const [name, bytes, encodage] of cases) {
      await fs.writeFile(fx.at(name), bytes);
      const r = await run(fx.req('document.inspect', { path: name }));
      assert.deepEqual([r.encodage, r.text, r.characters], [encodage, text, text.length], name);
    }
  });

  test('formats it cannot read, broken files and missing ones get a French error', async () => {
    await fx.write('faux.docx', 'pas un zip');
    await fx.write('faux.xlsx', 'pas un zip');
    await fx.write('rapport.pdf', '%PDF-1.4');
    const cases = [
      [{ path: 'rapport.pdf' }, /^Ce format ne se lit pas ici : « \.pdf »\. Formats lus : \.docx, \.xlsx/],
      [{ path: 'ancien.doc' }, /Ce format ne se lit pas ici : « \.doc »/],
      [{ path: 'README' }, /Ce format ne se lit pas ici : « README »/],
      [{ path: 'faux.docx' }, /^« faux\.docx » n’est pas un document Word lisible/],
      [{ path: 'faux.xlsx' }, /^« faux\.xlsx » n’est pas un classeur Excel lisible$/],
      [{ path: 'absent.docx' }, /introuvable/i],
      [{}, /Chemin du document requis/],
    ];
    for (const [args, expected] of cases) assert.match(await failure(fx.req('document.inspect', args)), expected);
  });
});

describe('document.excel_range and document.excel_analyze', () => {
  let fx;
  before(async () => {
    fx = await makeFixture();
    await writeWorkbook(fx, 'calc.xlsx', (wb) => {
      wb.addWorksheet('Autre');
      const ws = wb.addWorksheet('Calculs');
      ws.addRow(['x', 'double', 'quand', 'texte', 'erreur', 'ok']);
      ws.getCell('A2').value = 1;
      ws.getCell('A3').value = 2;
      ws.getCell('A4').value = 3;
      ws.getCell('B2').value = { formula: 'A2*2', result: 2, shareType: 'shared', ref: 'B2:B4' };
      ws.getCell('B3').value = { sharedFormula: 'B2', result: 4 };
      ws.getCell('B4').value = { sharedFormula: 'B2', result: 6 };
      ws.getCell('C2').value = new Date(Date.UTC(2023, 11, 31, 12, 0, 0));
      ws.getCell('D2').value = { richText: [{ text: 'gras ', font: { bold: true } }, { text: 'et normal' }] };
      ws.getCell('E2').value = { formula: '1/0', result: { error: '#DIV/0!' } };
      ws.getCell('F2').value = true;
    });
    await writeWorkbook(fx, 'long.xlsx', (wb) => {
      const ws = wb.addWorksheet('L');
      for (let i = 1; i <= 6000; i += 1) ws.addRow([i, `ligne ${i}`]);
    });
  });
  after(() => fx.cleanup());

  test('values and formulas, shared formulas each with its own references', async () => {
    const r = await run(fx.req('document.excel_range', { path: 'calc.xlsx', sheet: 'Calculs', range: 'A2:F4' }));
    assert.equal(r.range, 'A2:F4');
    assert.deepEqual(r.values, [
      [1, 2, '2023-12-31T12:00:00.000Z', 'gras et normal', '#DIV/0!', true],
      [2, 4, null, null, null, null],
      [3, 6, null, null, null, null]]);
    assert.deepEqual(r.formulas.map((row) => row.slice(0, 2)), [[null, '=A2*2'], [null, '=A3*2'], [null, '=A4*2']]);
    assert.equal(r.formulas[0][4], '=1/0');
    const first = await run(fx.req('document.excel_range', { path: 'calc.xlsx' }));
    assert.equal(first.sheet, 'Autre');
    assert.equal(first.range, null);
  });

  test('a large range is cut to 10 000 cells and says so', async () => {
    const r = await run(fx.req('document.excel_range', { path: 'long.xlsx', range: 'A1:B6000' }));
    assert.equal(r.truncated, true);
    assert.equal(r.requested, 'A1:B6000');
    assert.equal(r.range, 'A1:B5000');
    assert.equal(r.values.length, 5000);
    assert.deepEqual(r.values[4999], [5000, 'ligne 5000']);
    assert.ok(replyBytes(r) < 128000);
    const whole = await run(fx.req('document.excel_range', { path: 'long.xlsx', range: 'A5999:B6001' }));
    assert.deepEqual(whole.values, [[5999, 'ligne 5999'], [6000, 'ligne 6000'], [null, null]]);
    assert.equal(whole.truncated, undefined);
  });

  test('refusals name what is wrong', async () => {
    const zip = await JSZip.loadAsync(await fs.readFile(fx.at('calc.xlsx')));
    const part = 'xl/worksheets/sheet2.xml';
    const xml = await zip.file(part).async('string');
    zip.file(part, xml.slice(0, xml.indexOf('<row r="3"') + 14));
    await fs.writeFile(fx.at('coupe.xlsx'), await zip.generateAsync({ type: 'nodebuffer' }));
    const cases = [
      [{ path: 'coupe.xlsx', sheet: 'Calculs' }, /^La feuille « Calculs » est illisible/],
      [{ path: 'calc.xlsx', range: 'A0:B2' }, /^Plage invalide : « A0:B2 »/],
      [{ path: 'calc.xlsx', range: 'A1:XFE2' }, /^Plage invalide/],
      [{ path: 'calc.xlsx', sheet: 'Inconnue' }, /^Feuille introuvable : « Inconnue » \(feuilles : Autre, Calculs\)$/],
      [{ path: 'calc.csv' }, /^Fichier \.xlsx ou \.xlsm requis$/],
    ];
    for (const [args, expected] of cases) assert.match(await failure(fx.req('document.excel_range', args)), expected);
  });

  test('analysis: per column its type, count, blanks, min, max, mean and distinct values', async () => {
    await writeWorkbook(fx, 'stats.xlsx', (wb) => {
      const ws = wb.addWorksheet('S');
      ws.addRow(['Montant', 'Ville', 'Date', 'Divers', 'Rien']);
      ws.addRow([10, 'Lyon', new Date(Date.UTC(2024, 0, 5)), 1, null]);
      ws.addRow([null, 'Paris', new Date(Date.UTC(2023, 5, 1)), 'a', null]);
      ws.addRow([-4.5, 'Lyon', null, true, null]);
      ws.addRow([{ formula: 'A2*3', result: 30 }, '  ', new Date(Date.UTC(2025, 2, 3)), 2, null]);
      ws.getCell('A8').value = 7; // rows 6 and 7 are absent from the file
    });
    const r = await run(fx.req('document.excel_analyze', { path: 'stats.xlsx' }));
    assert.equal(r.range, 'A1:E8');
    assert.equal(r.rows, 7);
    const byName = Object.fromEntries(r.columns.map((c) => [c.name, c]));
    assert.deepEqual(
      [byName.Montant.type, byName.Montant.count, byName.Montant.blanks, byName.Montant.min, byName.Montant.max,
        byName.Montant.mean, byName.Montant.distinct],
      ['number', 4, 3, -4.5, 30, (10 - 4.5 + 30 + 7) / 4, 4]);
    assert.deepEqual([byName.Ville.type, byName.Ville.count, byName.Ville.blanks, byName.Ville.distinct, byName.Ville.top],
      ['text', 3, 4, 2, [{ value: 'Lyon', count: 2 }, { value: 'Paris', count: 1 }]]);
    assert.deepEqual([byName.Date.type, byName.Date.min, byName.Date.max, byName.Date.mean],
      ['date', '2023-06-01T00:00:00.000Z', '2025-03-03T00:00:00.000Z', null]);
    assert.deepEqual([byName.Divers.type, byName.Divers.count, byName.Divers.min, byName.Divers.max, byName.Divers.mean],
      ['mixed', 4, 1, 2, 1.5]);
    assert.deepEqual([byName.Rien.type, byName.Rien.count, byName.Rien.blanks, byName.Rien.distinct], ['empty', 0, 7, 0]);
    const noHeader = await run(fx.req('document.excel_analyze', { path: 'stats.xlsx', range: 'B1:B3', header: false }));
    assert.deepEqual(noHeader.columns.map((c) => [c.column, c.name, c.count, c.distinct]), [['B', null, 3, 3]]);
  });
});

describe('document.excel_patch', () => {
  let fx;
  before(async () => {
    fx = await makeFixture();
    await writeWorkbook(fx, 'source.xlsx', (wb) => {
      const ws = salesSheet(wb, 'Données');
      ws.getCell('D1').value = 'Double';
      ws.getCell('D2').value = { formula: 'C2*2', result: 20, shareType: 'shared', ref: 'D2:D6' };
      for (let r = 3; r <= 6; r += 1) ws.getCell(`D${r}`).value = { sharedFormula: 'D2', result: 0 };
      ws.getCell('F1').value = { formula: 'SUM(C2:C6)', result: 43 };
      wb.addWorksheet('Mon résumé').getCell('A1').value = 'titre';
    });
  });
  after(() => fx.cleanup());

  test('only the given cells change, the source keeps its bytes, and the copy asks for a recalculation', async () => {
    const source = await fs.readFile(fx.at('source.xlsx'));
    const r = await run(fx.req('document.excel_patch', {
      path: 'source.xlsx', output: 'sorties/copie.xlsx', cells: {
        C3: 99, B2: 'Z & <b>', D2: '=C2*10', A4: null, 'G9': true, "'Mon résumé'!B2": '=Données!C3+1',
      },
    }));
    assert.deepEqual(r, { ok: true, path: 'sorties/copie.xlsx', cells: 6, sheets: ['Données', 'Mon résumé'] });
    assert.deepEqual(await fs.readFile(fx.at('source.xlsx')), source);

    const wb = await readWorkbook(fx.at('sorties/copie.xlsx'));
    const ws = wb.getWorksheet('Données');
    assert.equal(ws.getCell('C3').value, 99);
    assert.equal(ws.getCell('B2').value, 'Z & <b>');
    assert.equal(ws.getCell('A4').value, null);
    assert.equal(ws.getCell('A5').value, 'Sud'); // untouched neighbours stay
    assert.equal(ws.getCell('G9').value, true);
    assert.equal(ws.getCell('D2').formula, 'C2*10');
    // The shared formula whose first cell changed lives on in the next cells, each with its references.
    assert.deepEqual([3, 4, 5, 6].map((row) => ws.getCell(`D${row}`).formula), ['C3*2', 'C4*2', 'C5*2', 'C6*2']);
    assert.equal(ws.getCell('F1').formula, 'SUM(C2:C6)');
    assert.equal(wb.getWorksheet('Mon résumé').getCell('B2').formula, 'Données!C3+1');
    assert.equal(wb.getWorksheet('Mon résumé').getCell('A1').value, 'titre');
    const out = fx.at('sorties/copie.xlsx');
    assert.match(await partText(out, 'xl/workbook.xml'), /<calcPr[^>]*fullCalcOnLoad="1"/);
    assert.match(await partText(out, 'xl/worksheets/sheet1.xml'), /<dimension ref="A1:G9"\/>/);
    assert.ok(!(await partsOf(out)).includes('xl/calcChain.xml'));
    const { entrees } = await fx.journal();
    assert.deepEqual(entrees.map((e) => [e.op, e.path]), [['mkdir', 'sorties'], ['creation', 'sorties/copie.xlsx']]);
  });

  test('a cell given twice by two spellings of the same reference keeps the last one', async () => {
    await run(fx.req('document.excel_patch', {
      path: 'source.xlsx', output: 'deux.xlsx', sheet: 'Données', cells: { c2: 1, 'Données!$C$2': 2 },
    }));
    assert.equal((await readWorkbook(fx.at('deux.xlsx'))).getWorksheet('Données').getCell('C2').value, 2);
  });

  test('refusals leave no copy behind', async () => {
    await writeWorkbook(fx, 'matrice.xlsx', (wb) => {
      const ws = wb.addWorksheet('M');
      ws.getCell('A1').value = 1;
      ws.getCell('A2').value = 2;
      ws.fillFormula('B1:B2', 'A1*2', [2, 4], 'array');
    });
    const cases = [
      [{ path: 'source.xlsx', output: 'source.xlsx', cells: { A1: 1 } }, /^Une copie distincte est requise$/],
      [{ path: 'source.xlsm', output: 'x.xlsx', cells: { A1: 1 } }, /^Fichier XLSX requis$/],
      [{ path: 'source.xlsx', output: 'x.xlsx', cells: {} }, /« cells »/],
      [{ path: 'source.xlsx', output: 'x.xlsx', cells: { ZZZZ1: 1 } }, /^Cellule invalide : « ZZZZ1 »/],
      [{ path: 'source.xlsx', output: 'x.xlsx', cells: { 'Absente!A1': 1 } }, /^Feuille introuvable : « Absente »/],
      [{ path: 'source.xlsx', output: 'x.xlsx', cells: { A1: [1] } }, /^A1 : nombre, texte/],
      [{ path: 'matrice.xlsx', output: 'x.xlsx', cells: { B2: 5 } }, /formule matricielle \(B1:B2\)/],
      [{ path: 'absent.xlsx', output: 'x.xlsx', cells: { A1: 1 } }, /introuvable/i],
    ];
    for (const [args, expected] of cases) {
      assert.match(await failure(fx.req('document.excel_patch', args)), expected, JSON.stringify(args));
    }
    assert.equal(await exists(fx.at('x.xlsx')), false);
  });

  test('a package with prefixed elements and rows and cells that do not name themselves', async () => {
    const ns = 'http://schemas.openxmlformats.org/spreadsheetml/2006/main';
    const rel = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships';
    const zip = new JSZip();
    zip.file('[Content_Types].xml', '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
      + '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
      + '<Default Extension="xml" ContentType="application/xml"/>'
      + '<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
      + '<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>'
      + '<Override PartName="/xl/calcChain.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.calcChain+xml"/></Types>');
    zip.file('_rels/.rels', `<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="r1" Type="${rel}/officeDocument" Target="xl/workbook.xml"/></Relationships>`);
    zip.file('xl/_rels/workbook.xml.rels', `<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="s1" Type="${rel}/worksheet" Target="/xl/worksheets/sheet1.xml"/><Relationship Id="c1" Type="${rel}/calcChain" Target="calcChain.xml"/></Relationships>`);
    zip.file('xl/workbook.xml', `<?xml version="1.0"?><x:workbook xmlns:x="${ns}" xmlns:rel="${rel}"><x:sheets><x:sheet name="P &amp; L" sheetId="1" rel:id="s1"/></x:sheets><x:extLst/></x:workbook>`);
    zip.file('xl/calcChain.xml', `<?xml version="1.0"?><calcChain xmlns="${ns}"><c r="B3" i="1"/></calcChain>`);
    zip.file('xl/worksheets/sheet1.xml', `<?xml version="1.0"?><x:worksheet xmlns:x="${ns}"><x:sheetData>`
      + '<x:row><x:c t="inlineStr"><x:is><x:t>un</x:t></x:is></x:c><x:c><x:v>2</x:v></x:c></x:row>'
      + '<x:row r="3"><x:c r="B3"><x:f>B1*2</x:f><x:v>4</x:v></x:c></x:row></x:sheetData></x:worksheet>');
    await fs.writeFile(fx.at('prefixe.xlsx'), await zip.generateAsync({ type: 'nodebuffer' }));

    await run(fx.req('document.excel_patch', { path: 'prefixe.xlsx', output: 'prefixe2.xlsx', cells: { B1: 5, A2: 'deux', C1: '=B1+1' } }));
    const r = await run(fx.req('document.excel_range', { path: 'prefixe2.xlsx', range: 'A1:C3' }));
    assert.equal(r.sheet, 'P & L');
    assert.deepEqual(r.values, [['un', 5, null], ['deux', null, null], [null, 4, null]]);
    assert.deepEqual(r.formulas, [[null, null, '=B1+1'], [null, null, null], [null, '=B1*2', null]]);
    const out = fx.at('prefixe2.xlsx');
    assert.match(await partText(out, 'xl/workbook.xml'), /<x:calcPr fullCalcOnLoad="1"\/><x:extLst\/>/);
    assert.ok(!(await partsOf(out)).includes('xl/calcChain.xml'));
    assert.doesNotMatch(await partText(out, '[Content_Types].xml'), /calcChain/);
    assert.doesNotMatch(await partText(out, 'xl/_rels/workbook.xml.rels'), /calcChain/);
    // In the rewritten XML every row names itself and the rows stay in order.
    const sheet = await partText(out, 'xl/worksheets/sheet1.xml');
    assert.deepEqual([...sheet.matchAll(/<x:row r="(\d+)"/g)].map((m) => m[1]), ['1', '2', '3']);
  });

  test('the copy holds the entries of its source in their order, and only the changed ones differ', async () => {
    const { zipOf, workbookEntries, SHEET_HEAD, SHEET_TAIL } = await import('./documents-fixtures.mjs');
    const entries = workbookEntries({ text: `${SHEET_HEAD}<row r="1"><c r="A1"><v>1</v></c></row>${SHEET_TAIL}` });
    // The sheet before the workbook, a part the patch does not know, and no folder entries.
    const source = [entries[0], entries[4], { name: 'docProps/custom.xml', text: '<Properties/>' }, ...entries.slice(1, 4)];
    await fs.writeFile(fx.at('ordre.xlsx'), zipOf(source));
    await run(fx.req('document.excel_patch', { path: 'ordre.xlsx', output: 'ordre2.xlsx', cells: { B1: 2 } }));
    assert.deepEqual(await partsOf(fx.at('ordre2.xlsx')), source.map((e) => e.name));
    const before = await JSZip.loadAsync(await fs.readFile(fx.at('ordre.xlsx')));
    const after = await JSZip.loadAsync(await fs.readFile(fx.at('ordre2.xlsx')));
    for (const e of source) {
      const same = await before.file(e.name).async('string') === await after.file(e.name).async('string');
      assert.equal(same, !['xl/worksheets/sheet1.xml', 'xl/workbook.xml'].includes(e.name), e.name);
    }
  });

  test('formula references move as a spreadsheet moves them', () => {
    const cases = [
      ['A1+$B$2+B$3+$C4', 1, 1, 'B2+$B$2+C$3+$C5'],
      ['SUM(A1:B2)*LOG10(A1)', 2, 0, 'SUM(A3:B4)*LOG10(A3)'],
      ['Feuil1!C3&"A1"&\'Ma A1\'!A1', 1, 0, 'Feuil1!C4&"A1"&\'Ma A1\'!A2'],
      ['A1-1', -1, 0, '#REF!-1'],
      ['Table1[Col]+TAUX.TVA+A1', 1, 0, 'Table1[Col]+TAUX.TVA+A2'],
    ];
    for (const [formula, dRow, dCol, expected] of cases) assert.equal(shiftFormula(formula, dRow, dCol), expected, formula);
  });
});

describe('Access databases', () => {
  let fx;
  before(async () => {
    fx = await makeFixture();
    await fs.copyFile(SAMPLE_MDB, fx.at('fruits.mdb'));
  });
  after(() => fx.cleanup());

  function mdbtools(...argv) {
    return execFileSync(argv[0], argv.slice(1), { encoding: 'utf8' });
  }

  test('the schema matches what mdbtools reads from the same file', async () => {
    const r = await run(fx.req('document.access_schema', { path: 'fruits.mdb' }));
    const tables = mdbtools('mdb-tables', '-1', fx.at('fruits.mdb')).trim().split('\n');
    assert.deepEqual(r.tables.map((t) => t.name), tables);
    for (const t of r.tables) {
      assert.equal(t.rows, Number(mdbtools('mdb-count', fx.at('fruits.mdb'), t.name).trim()), t.name);
      const firstRow = mdbtools('mdb-json', fx.at('fruits.mdb'), t.name).split('\n')[0];
      assert.deepEqual(t.columns.map((c) => c.name), Object.keys(JSON.parse(firstRow)), t.name);
    }
    const fruit = r.tables.find((t) => t.name === 'Fruit');
    assert.deepEqual(fruit.columns.slice(0, 2), [
      { name: 'Fruit', type: 'text', size: 100, nullable: true }, { name: 'Fiber', type: 'long', size: 4, nullable: true }]);
  });

  test('a SELECT gives the rows mdbtools gives, bounded by "max"', async () => {
    const all = mdbtools('mdb-json', fx.at('fruits.mdb'), 'Fruit').trim().split('\n').map((l) => JSON.parse(l));
    const expected = all.filter((f) => f.Sugar > 10).sort((a, b) => b.Sugar - a.Sugar || a.Fruit.localeCompare(b.Fruit))
      .map((f) => [f.Fruit, f.Sugar]);
    const r = await run(fx.req('document.access_requete', {
      path: 'fruits.mdb', sql: '-- les plus sucrés\nSELECT [Fruit], Sugar FROM Fruit WHERE Sugar > 10 ORDER BY Sugar DESC, Fruit',
    }));
    assert.deepEqual(r.columns, ['Fruit', 'Sugar']);
    assert.deepEqual(r.rows, expected);
    assert.equal(r.truncated, false);
    const cut = await run(fx.req('document.access_requete', { path: 'fruits.mdb', sql: 'SELECT * FROM Fruit', max: 3 }));
    assert.equal(cut.rows.length, 3);
    assert.equal(cut.truncated, true);
    const joined = await run(fx.req('document.access_requete', {
      path: 'fruits.mdb',
      sql: 'SELECT s.Fruit, f.Sugar FROM [Fruit Salad] s JOIN Fruit f ON f.Fruit = s.Fruit ORDER BY 1 LIMIT 2;',
    }));
    assert.equal(joined.rows.length, 2);
  });

  test('anything but one reading query is refused, and the database keeps its bytes', async () => {
    const bytes = await fs.readFile(fx.at('fruits.mdb'));
    const readOnly = /^Seules les requêtes de lecture \(SELECT\) sont possibles : une base Access ne peut pas être modifiée sur cette plateforme$/;
    const cases = [
      ['DELETE FROM Fruit', readOnly],
      ['  update Fruit SET Sugar = 0', readOnly],
      ['INSERT INTO Fruit (Fruit) VALUES (\'x\')', readOnly],
      ['DROP TABLE Fruit', readOnly],
      ['/* lecture ? */ CREATE TABLE t (a)', readOnly],
      ['WITH x AS (SELECT 1) DELETE FROM Fruit', readOnly],
      ['ATTACH DATABASE \'/tmp/x.db\' AS x', readOnly],
      ['PRAGMA query_only = 0', readOnly],
      ['SELECT 1; DELETE FROM Fruit', /^Une seule requête à la fois$/],
      ['SELECT * FROM Inconnue', /^Requête refusée par le moteur SQL \(SQLite\) : no such table: Inconnue/],
      ['', /^Requête SQL requise/],
    ];
    for (const [sql, expected] of cases) {
      assert.match(await failure(fx.req('document.access_requete', { path: 'fruits.mdb', sql })), expected, sql);
    }
    assert.deepEqual(await fs.readFile(fx.at('fruits.mdb')), bytes);
    const paths = [
      [{ sql: 'SELECT 1' }, /^Base Access requise$/],
      [{ path: 'base.accdb.bak', sql: 'SELECT 1' }, /^Fichier \.accdb ou \.mdb requis$/],
    ];
    for (const [args, expected] of paths) assert.match(await failure(fx.req('document.access_requete', args)), expected);
    await fx.write('faux.accdb', 'rien');
    assert.match(await failure(fx.req('document.access_schema', { path: 'faux.accdb' })),
      /^« faux\.accdb » n’est pas une base Access lisible/);
  });
});

test('the worker process serves the document actions', async (t) => {
  const fx = await makeFixture();
  const w = startWorker();
  t.after(async () => {
    w.child.kill();
    await fx.cleanup();
  });
  const created = await w.request(fx.req('document.excel', { path: 'w.xlsx', sheets: [{ rows: [['a', 1]] }] }));
  assert.equal(created.ok, true);
  const seen = await w.request(fx.req('document.inspect', { path: 'w.xlsx' }));
  assert.equal(seen.sheets[0].range, 'A1:B1');
  const noHelper = await w.request(fx.req('document.excel_recalculer', { path: 'w.xlsx', output: 'r.xlsx' }));
  assert.deepEqual(noHelper, {
    ok: false,
    error: 'L’assistant Office (talvo-office.exe) est introuvable : le recalcul, les tableaux croisés, les graphiques et les macros ne sont pas disponibles',
  });
  assert.equal(await exists(fx.at('r.xlsx')), false);
});
