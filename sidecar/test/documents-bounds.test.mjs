// What a document may cost the worker: packages that inflate to hundreds of megabytes from a file of about
// one, XML built to exhaust a parser, a query that never ends. Each is refused with a French error and the
// worker (the real process, with its 128 MiB heap) answers the next request; documents of the sizes people
// keep are still read whole. Every package here is written byte by byte by the test.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import { after, afterEach, before, describe, test } from 'node:test';
import { setAccessLimitForTests } from '../lib/office/access.mjs';
import { setReadingLimitsForTests } from '../lib/office/package.mjs';
import {
  SAMPLE_MDB, SHEET_HEAD, SHEET_TAIL, SLIDE_HEAD, SLIDE_TAIL, WORD_NS, deflatedPart, failure, presentationEntries, run,
  wordEntries, workbookEntries, zipOf,
} from './documents-fixtures.mjs';
import { makeFixture } from './helpers.mjs';
import { startWorker } from './worker-process.mjs';

const MiB = 1024 * 1024;

// body repeated to fill about one mebibyte.
function mebibyteOf(body) {
  return body.repeat(Math.ceil(MiB / body.length));
}

describe('the worker process and documents built to exhaust it', () => {
  let fx;
  let w;
  before(async () => {
    fx = await makeFixture();
    w = startWorker();
    await fx.write('petit.txt', 'encore là');
    await fs.copyFile(SAMPLE_MDB, fx.at('fruits.mdb'));
  });
  after(async () => {
    w.child.kill();
    await fx.cleanup();
  });
  const ask = (action, args) => w.request(fx.req(action, args));

  test('a small file that inflates to hundreds of megabytes gets a French refusal, and the worker goes on', async () => {
    const wordBody = mebibyteOf('<w:p><w:r><w:t>Lorem ipsum dolor sit amet</w:t></w:r></w:p>');
    const slideBody = mebibyteOf('<a:p><a:r><a:t>Lorem ipsum</a:t></a:r></a:p>');
    const cases = [
      // A 300 MiB document.xml.
      ['rapport.docx', wordEntries({ part: deflatedPart(`<w:document ${WORD_NS}><w:body>`, wordBody, 300,
        '</w:body></w:document>') }), 'document.inspect', {},
      /^« rapport\.docx » n’est pas lu ici : sa partie « word\/document\.xml » dépasse 128 Mo une fois décompressée$/],
      // 20 million shared strings (340 MB), their size told as it is.
      ['chaines.xlsx', workbookEntries({ text: `${SHEET_HEAD}<row r="1"><c r="A1" t="s"><v>0</v></c></row>${SHEET_TAIL}` },
        { part: deflatedPart('<sst>', '<si><t>x</t></si>'.repeat(65536), 305, '</sst>') }),
      'document.excel_range', {}, /^« chaines\.xlsx » n’est pas lu ici : sa partie « xl\/sharedStrings\.xml » dépasse 128 Mo/],
      // A 300 MiB slide that claims 1 000 bytes: its real size stops the reading.
      ['diapos.pptx', presentationEntries({ part: deflatedPart(`${SLIDE_HEAD}<p:sp><p:txBody>`, slideBody, 300,
        `</p:txBody></p:sp>${SLIDE_TAIL}`), declared: 1000 }), 'document.inspect', {},
      /^« diapos\.pptx » n’est pas lu ici : sa partie « ppt\/slides\/slide1\.xml » dépasse 128 Mo/],
      // Two million nested elements in 6 MB.
      ['profond.xlsx', workbookEntries({ part: deflatedPart(`${SHEET_HEAD}<row r="1">`, '<x>'.repeat(65536), 32, '') }),
        'document.inspect', {}, /^« profond\.xlsx » n’est pas lu ici : sa partie « xl\/worksheets\/sheet1\.xml » imbrique plus de 256 niveaux/],
    ];
    for (const [name, entries, action, args, expected] of cases) {
      await fs.writeFile(fx.at(name), zipOf(entries));
      assert.ok((await fs.stat(fx.at(name))).size < 2 * MiB, name);
      const reply = await ask(action, { path: name, ...args });
      assert.equal(reply.ok, false, name);
      assert.match(reply.error, expected, name);
      assert.deepEqual(await ask('document.inspect', { path: 'petit.txt' }),
        { ok: true, type: 'txt', encodage: 'utf-8', characters: 9, text: 'encore là', truncated: false }, `after ${name}`);
    }
  });

  test('a package whose end record understates its entries is refused by the entries it holds', async () => {
    // 100 000 empty entries (8 MB) behind an end record that announces the three of a genuine document.
    const empty = { raw: Buffer.from([3, 0]), size: 0, crc: 0 };
    const filler = Array.from({ length: 100000 }, (_, i) => ({ name: i.toString(36), part: empty }));
    await fs.writeFile(fx.at('cache.docx'), zipOf([...wordEntries({ text: `<w:document ${WORD_NS}/>` }), ...filler],
      { announced: 3 }));
    const reply = await ask('document.inspect', { path: 'cache.docx' });
    assert.deepEqual(reply, { ok: false, error: '« cache.docx » contient trop de parties (plus de 20 000) : il n’est pas lu ici' });
    assert.equal((await ask('document.inspect', { path: 'petit.txt' })).text, 'encore là');
  });

  test('the analysis of 100 columns of distinct numbers keeps a bounded share of them', async () => {
    const rows = [];
    for (let r = 1; r <= 9000; r += 1) {
      let row = `<row r="${r}">`;
      for (let c = 0; c < 100; c += 1) row += `<c><v>${r * 100 + c}</v></c>`;
      rows.push(`${row}</row>`);
    }
    await fs.writeFile(fx.at('nombres.xlsx'), zipOf(workbookEntries({ text: SHEET_HEAD + rows.join('') + SHEET_TAIL })));
    const r = await ask('document.excel_analyze', { path: 'nombres.xlsx', header: false, range: 'A1:CV9000' });
    assert.equal(r.ok, true, r.error);
    assert.equal(r.columns.length, 100);
    // Counts, bounds and means stay exact; 2 000 distinct values are kept per column.
    assert.deepEqual(r.columns[99], {
      column: 'CV', name: null, type: 'number', count: 9000, blanks: 0, min: 199, max: 900099, mean: 450149, distinct: 2000,
      top: [199, 299, 399, 499, 599, 699, 799, 899, 999, 1099].map((value) => ({ value, count: 1 })), distinctAtLeast: true,
    });
  });

  test('a workbook of 50 000 rows, a 1 000-page report and a 15 MB export are read whole', async () => {
    const rows = [];
    for (let r = 1; r <= 50000; r += 1) {
      rows.push(`<row r="${r}"><c r="A${r}" t="inlineStr"><is><t>Client ${r}</t></is></c><c r="B${r}"><v>${r * 1.5}</v></c>`
        + `<c r="C${r}"><v>${r % 97}</v></c><c r="D${r}" t="inlineStr"><is><t>Ville ${r % 40}</t></is></c>`
        + `<c r="E${r}"><f>B${r}*C${r}</f><v>${r * 1.5 * (r % 97)}</v></c></row>`);
    }
    await fs.writeFile(fx.at('ventes.xlsx'), zipOf(workbookEntries({ text: SHEET_HEAD + rows.join('') + SHEET_TAIL })));
    const seen = await ask('document.inspect', { path: 'ventes.xlsx' });
    assert.equal(seen.ok, true, seen.error);
    assert.deepEqual([seen.sheets[0].range, seen.sheets[0].rows], ['A1:E50000', 50000]);
    const tail = await ask('document.excel_range', { path: 'ventes.xlsx', range: 'A49999:E50000' });
    assert.deepEqual(tail.values, [49999, 50000].map((r) => [`Client ${r}`, r * 1.5, r % 97, `Ville ${r % 40}`,
      r * 1.5 * (r % 97)]));
    assert.deepEqual(tail.formulas.map((row) => row[4]), ['=B49999*C49999', '=B50000*C50000']);

    // 1 000 pages of 40 paragraphs of about 70 words.
    const paragraph = 'Le rapport annuel présente les résultats de l’exercice, les perspectives et les risques. '.repeat(6);
    const body = [];
    for (let i = 1; i <= 40000; i += 1) body.push(`<w:p><w:r><w:t xml:space="preserve">${i}. ${paragraph}</w:t></w:r></w:p>`);
    await fs.writeFile(fx.at('rapport1000.docx'), zipOf(wordEntries({
      text: `<w:document ${WORD_NS}><w:body>${body.join('')}</w:body></w:document>`,
    })));
    const report = await ask('document.inspect', { path: 'rapport1000.docx' });
    assert.equal(report.ok, true, report.error);
    assert.equal(report.truncated, true);
    assert.ok(report.text.startsWith(`1. ${paragraph}\n\n2. `));
    const expected = Array.from({ length: 40000 }, (_, i) => `${i + 1}. ${paragraph}`).join('\n\n').trim();
    assert.equal(report.characters, expected.length);

    const line = 'Pâtes;3;1,20\n';
    await fs.writeFile(fx.at('export.csv'), Buffer.from(line.repeat(15 * MiB / line.length), 'latin1'));
    const csv = await ask('document.inspect', { path: 'export.csv' });
    assert.deepEqual([csv.ok, csv.encodage, csv.characters, csv.truncated], [true, 'windows-1252', Math.floor(15 * MiB / line.length) * line.length, true]);
    assert.ok(csv.text.startsWith(line.repeat(100)));
  });

  test('the rows of a reply stay within what one reply carries, however large the result (Access)', async () => {
    // 1 369 rows of 30 texts of 2 000 characters: 82 MB if every row were kept.
    const columns = Array.from({ length: 30 }, (_, i) => `printf('%.*c', 2000, 'x') AS c${i}`).join(', ');
    const r = await ask('document.access_requete', { path: 'fruits.mdb', sql: `SELECT ${columns} FROM Fruit a, Fruit b`,
      max: 2000 });
    assert.equal(r.truncated, true);
    assert.equal(r.columns.length, 30);
    assert.equal(r.rows.length, 1);
    assert.equal(r.rows[0][29], 'x'.repeat(2000));
    assert.ok(Buffer.byteLength(JSON.stringify(r)) <= 100000);
  });
});

describe('the bounds of the readers', () => {
  let fx;
  before(async () => { fx = await makeFixture(); });
  after(() => fx.cleanup());
  afterEach(() => setReadingLimitsForTests(null));

  test('each bound refuses with a French error that names the document', async () => {
    const sheet = (rowsXml) => zipOf(workbookEntries({ text: SHEET_HEAD + rowsXml + SHEET_TAIL }));
    const cases = [
      [{ entries: 4 }, 'parties.xlsx', sheet('<row r="1"><c r="A1"><v>1</v></c></row>'),
        /^« parties\.xlsx » contient trop de parties \(plus de 4\) : il n’est pas lu ici$/],
      [{ partBytes: 1000 }, 'grande.xlsx', sheet(`<row r="1">${'<c><v>1</v></c>'.repeat(100)}</row>`),
        /^« grande\.xlsx » n’est pas lu ici : sa partie « xl\/worksheets\/sheet1\.xml » dépasse 0,0 Mo une fois décompressée$/],
      [{ totalBytes: 3000 }, 'total.xlsx', sheet(`<row r="1">${'<c><v>1</v></c>'.repeat(200)}</row>`),
        /^« total\.xlsx » n’est pas lu ici : il faudrait décompresser plus de 0,0 Mo pour le lire$/],
      [{ depth: 8 }, 'niveaux.xlsx', sheet('<row r="1"><c r="A1"><v><a><b><c><d><e>1</e></d></c></b></a></v></c></row>'),
        /^« niveaux\.xlsx » n’est pas lu ici : sa partie « xl\/worksheets\/sheet1\.xml » imbrique plus de 8 niveaux/],
      [{ attributes: 5 }, 'attributs.xlsx', sheet('<row r="1" a="1" b="2" c="3" d="4" e="5" f="6"/>'),
        /^« attributs\.xlsx » n’est pas lu ici : sa partie « xl\/worksheets\/sheet1\.xml » a un élément XML de plus de 5 attributs$/],
      [{ xmlRunChars: 50000 }, 'texte.xlsx', sheet(`<row r="1"><c r="A1" t="inlineStr"><is><t>${'y'.repeat(300000)}</t></is></c></row>`),
        /^« texte\.xlsx » n’est pas lu ici : sa partie « xl\/worksheets\/sheet1\.xml » contient un élément XML de plus de 50 000 caractères$/],
      [{ readMs: -1 }, 'lent.xlsx', sheet('<row r="1"><c r="A1"><v>1</v></c></row>'),
        /^La lecture de « lent\.xlsx » dépasse 0 s : le document est trop lourd pour être lu ici$/],
      [{ sharedStrings: 3 }, 'partagees.xlsx', zipOf(workbookEntries({ text: SHEET_HEAD + SHEET_TAIL },
        { text: '<sst><si><t>a</t></si><si/><si><t>c</t></si><si><t>d</t></si></sst>' })),
      /^« partagees\.xlsx » n’est pas lu ici : il contient plus de 3 textes partagés$/],
      [{ paragraphs: 2 }, 'paragraphes.docx', zipOf(wordEntries({
        text: `<w:document ${WORD_NS}><w:body><w:p/><w:p/><w:p/></w:body></w:document>` })),
      /^« paragraphes\.docx » n’est pas lu ici : il a plus de 2 paragraphes$/],
      [{ slides: 0 }, 'diapo.pptx', zipOf(presentationEntries({ text: SLIDE_HEAD + SLIDE_TAIL })),
        /^« diapo\.pptx » n’est pas lu ici : il a plus de 0 diapositives$/],
    ];
    for (const [limits, name, bytes, expected] of cases) {
      await fs.writeFile(fx.at(name), bytes);
      setReadingLimitsForTests(limits);
      assert.match(await failure(fx.req('document.inspect', { path: name })), expected, name);
    }
  });

  test('a sheet beyond the format’s own bounds is refused', async () => {
    const cases = [
      ['colonnes.xlsx', `<row r="1">${'<c><v>1</v></c>'.repeat(16385)}</row>`,
        /^La feuille « S » est illisible \(plus de 16384 colonnes à la ligne 1\)$/],
      ['lignes.xlsx', '<row r="1048577"><c><v>1</v></c></row>', /^La feuille « S » est illisible \(ligne 1048577 hors de la feuille\)$/],
    ];
    for (const [name, rowsXml, expected] of cases) {
      await fs.writeFile(fx.at(name), zipOf(workbookEntries({ text: SHEET_HEAD + rowsXml + SHEET_TAIL })));
      assert.match(await failure(fx.req('document.excel_range', { path: name })), expected, name);
    }
  });
});

describe('Access queries that run too long or give too much', () => {
  let fx;
  before(async () => {
    fx = await makeFixture();
    await fs.copyFile(SAMPLE_MDB, fx.at('fruits.mdb'));
  });
  after(() => fx.cleanup());
  afterEach(() => setAccessLimitForTests(null));

  test('a query that never ends is stopped at the time limit, and the next one runs', async () => {
    setAccessLimitForTests(600);
    const started = Date.now();
    const message = await failure(fx.req('document.access_requete', {
      path: 'fruits.mdb', sql: 'WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT count(*) FROM c',
    }));
    assert.match(message, /^La requête n’a pas abouti en 1 s : elle a été arrêtée\. Une requête récursive \(WITH RECURSIVE\)/);
    assert.ok(Date.now() - started < 5000);
    setAccessLimitForTests(null);
    const next = await run(fx.req('document.access_requete', { path: 'fruits.mdb', sql: 'SELECT count(*) FROM Fruit' }));
    assert.equal(next.ok, true);
    assert.ok(next.rows[0][0] > 0);
  });
});
