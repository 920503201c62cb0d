// The spreadsheet-engine operations through the real Office helper (LibreOffice, headless, a private
// profile per run). Results are read back with exceljs or from the parts of the saved file.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { pathToFileURL } from 'node:url';
import JSZip from 'jszip';
import { removePipeSockets } from '../lib/leftovers.mjs';
import { setKeeperForTests } from '../lib/procs.mjs';
import {
  OFFICE_HELPER, failure, partText, partsOf, readWorkbook, run, salesSheet, writeWorkbook,
} from './documents-fixtures.mjs';
import { buildKeeper } from './fixtures/job-keeper.mjs';
import { exists, makeFixture } from './helpers.mjs';

describe('the Office helper on LibreOffice', () => {
  let fx;
  let source;
  before(async () => {
    // The helper runs under the job keeper, as in the program.
    setKeeperForTests(await buildKeeper());
    fx = await makeFixture();
    // The worker's work folders (and LibreOffice's temporary files) go to this test's own temporary folder.
    process.env.TMPDIR = path.join(fx.base, 'tmp');
    await fs.mkdir(process.env.TMPDIR);
    // Cached results that are wrong on purpose: only a real recalculation gives the right ones.
    await writeWorkbook(fx, 'ventes.xlsx', (wb) => {
      const ws = salesSheet(wb);
      ws.getCell('C7').value = { formula: 'SUM(C2:C6)', result: 999 };
      ws.getCell('D2').value = { formula: 'C2*2', result: 0 };
      wb.addWorksheet('Synthèse').getCell('A1').value = { formula: 'Ventes!C7/5', result: 0 };
    });
    source = await fs.readFile(fx.at('ventes.xlsx'));
  });
  after(async () => {
    setKeeperForTests(null);
    // Nothing of the helper runs is left behind.
    assert.deepEqual(await fs.readdir(process.env.TMPDIR), []);
    delete process.env.TMPDIR;
    await fx.cleanup();
  });
  const req = (action, args) => ({ ...fx.req(action, args), officeHelper: OFFICE_HELPER });

  test('recalculation: the copy holds the computed results; the source keeps its bytes', async () => {
    const r = await run(req('document.excel_recalculer', { path: 'ventes.xlsx', output: 'recalcul.xlsx' }));
    assert.deepEqual(r, { ok: true, path: 'recalcul.xlsx', formulas: 3 });
    const wb = await readWorkbook(fx.at('recalcul.xlsx'));
    assert.equal(wb.getWorksheet('Ventes').getCell('C7').result, 43);
    assert.equal(wb.getWorksheet('Ventes').getCell('D2').result, 20);
    assert.equal(wb.getWorksheet('Synthèse').getCell('A1').result, 8.6);
    assert.deepEqual(await fs.readFile(fx.at('ventes.xlsx')), source);
    const { entrees } = await fx.journal();
    assert.deepEqual(entrees.map((e) => [e.op, e.path]), [['creation', 'recalcul.xlsx']]);
  });

  test('pivot table: a real pivot table in a new sheet of the copy, with the sums of the source', async () => {
    const r = await run(req('document.excel_tcd', {
      path: 'ventes.xlsx', output: 'tcd.xlsx', range: 'A1:C6', rows: ['Région'], columns: ['Produit'],
      values: [{ field: 'Montant', function: 'sum' }],
    }));
    assert.deepEqual(r, { ok: true, path: 'tcd.xlsx', sheet: 'TCD' });
    const parts = await partsOf(fx.at('tcd.xlsx'));
    assert.ok(parts.some((p) => /^xl\/pivotTables\/pivotTable\d+\.xml$/.test(p)), parts.join(' '));
    assert.ok(parts.some((p) => /^xl\/pivotCache\/pivotCacheDefinition\d+\.xml$/.test(p)));
    const ws = (await readWorkbook(fx.at('tcd.xlsx'))).getWorksheet('TCD');
    const rows = [];
    ws.eachRow((row) => rows.push(row.values.slice(1)));
    const line = (name) => rows.find((v) => v[0] === name);
    // Région, A, B, total
    assert.deepEqual(line('Nord'), ['Nord', 10, 5, 15]);
    assert.deepEqual(line('Sud'), ['Sud', 20, 7, 27]);
    assert.deepEqual(line('Est').filter((v) => v !== undefined && v !== null), ['Est', 1, 1]);
    assert.deepEqual(await fs.readFile(fx.at('ventes.xlsx')), source);

    // A patch of the copy keeps the pivot table and its cache as they are.
    await run(fx.req('document.excel_patch', { path: 'tcd.xlsx', output: 'tcd-modifie.xlsx', cells: { 'Ventes!C2': 11 } }));
    const pivotParts = parts.filter((p) => /^xl\/pivot/.test(p));
    for (const p of pivotParts) assert.equal(await partText(fx.at('tcd-modifie.xlsx'), p), await partText(fx.at('tcd.xlsx'), p), p);
    assert.match(await partText(fx.at('tcd-modifie.xlsx'), 'xl/workbook.xml'), /<pivotCaches>/);

    const unknown = await failure(req('document.excel_tcd', {
      path: 'ventes.xlsx', output: 'tcd2.xlsx', range: 'A1:C6', rows: ['Pays'], values: [{ field: 'Montant' }],
    }));
    assert.equal(unknown, 'Colonne introuvable dans la plage source : « Pays » (colonnes : Région, Produit, Montant).');
    assert.equal(await exists(fx.at('tcd2.xlsx')), false);
  });

  test('recalculation: functions stored with their prefix give their values; one LibreOffice lacks gives its error', async () => {
    await run(fx.req('document.excel', {
      path: 'fonctions.xlsx',
      sheets: [{ name: 'F', rows: [
        ['a', 'b', 3, 4],
        ['=CONCAT(A1,B1)', '=TEXTJOIN("-",TRUE,A1:B1)', '=IFS(C1=3,"trois",TRUE,"autre")', '=MAXIFS(C1:D1,C1:D1,">0")'],
        ['=MINIFS(C1:D1,C1:D1,">3")', '=SWITCH(C1,3,"x","y")', '=XOR(TRUE,FALSE)', '=IFNA(NA(),"na")'],
        ['=XLOOKUP(4,C1:D1,A1:B1)', "'== titre ==", '=STDEV.S(C1:D1)^2', '=ISOWEEKNUM(DATE(2024,1,1))'],
      ] }],
    }));
    const r = await run(req('document.excel_recalculer', { path: 'fonctions.xlsx', output: 'fonctions-calcul.xlsx' }));
    assert.deepEqual(r, {
      ok: true, path: 'fonctions-calcul.xlsx', formulas: 11, formulaErrorCount: 1,
      formulaErrors: [{ sheet: 'F', cell: 'A4', formula: '=XLOOKUP(4,C1:D1,A1:B1)', error: '#NAME?', unknownFunctions: ['XLOOKUP'] }],
    });
    const values = (await run(fx.req('document.excel_range', { path: 'fonctions-calcul.xlsx', range: 'A2:D4' }))).values;
    assert.deepEqual(values, [['ab', 'a-b', 'trois', 4], [4, 'x', true, 'na'], ['#NAME?', '== titre ==', 0.5, 1]]);
  });

  test('pivot table: a column named "Data" (the engine’s own name for its data field) is used by its name', async () => {
    await run(fx.req('document.excel', {
      path: 'data.xlsx',
      sheets: [{ name: 'Source', rows: [['Région', 'Data', 'Montant', 'Data2'], ['Nord', 'x', 1, 'p'], ['Sud', 'y', 2, 'q'],
        ['Nord', 'y', 3, 'q'], ['Est', 'x', 10, 'q']] }],
    }));
    const r = await run(req('document.excel_tcd', {
      path: 'data.xlsx', output: 'data-tcd.xlsx', rows: ['Data'], columns: ['Data2'], values: [{ field: 'Montant' }],
    }));
    assert.deepEqual(r, { ok: true, path: 'data-tcd.xlsx', sheet: 'TCD' });
    const rows = [];
    (await readWorkbook(fx.at('data-tcd.xlsx'))).getWorksheet('TCD').eachRow((row) => rows.push(row.values.slice(1)));
    // Data down, Data2 across: x has 1 under p and 10 under q, y has 5 under q.
    assert.deepEqual(rows.find((v) => v[0] === 'x'), ['x', 1, 10, 11]);
    assert.deepEqual(rows.find((v) => v[0] === 'y').filter((v) => v !== undefined && v !== null), ['y', 5, 5]);
    assert.ok(rows.some((v) => v[0] === 'Sum - Montant' && v[1] === 'Data2'), JSON.stringify(rows));
    assert.ok(rows.some((v) => v[0] === 'Data'), JSON.stringify(rows));
    const parts = await partsOf(fx.at('data-tcd.xlsx'));
    const cache = await partText(fx.at('data-tcd.xlsx'), parts.find((p) => /^xl\/pivotCache\/pivotCacheDefinition\d+\.xml$/.test(p)));
    assert.deepEqual([...cache.matchAll(/<cacheField\b[^>]*\bname="([^"]*)"/g)].map((m) => m[1]), ['Région', 'Data', 'Montant', 'Data2']);
  });

  test('chart: a real chart in the copy, which a later patch of the copy keeps', async () => {
    const r = await run(req('document.excel_graphique', {
      path: 'ventes.xlsx', output: 'graphique.xlsx', range: 'B1:C6', type: 'bar', title: 'Montants par produit',
    }));
    assert.deepEqual(r, { ok: true, path: 'graphique.xlsx', sheet: 'Ventes', chart: 'Graphique1' });
    const charted = fx.at('graphique.xlsx');
    const parts = await partsOf(charted);
    const chartPart = parts.find((p) => /^xl\/charts\/chart\d+\.xml$/.test(p));
    assert.ok(chartPart, parts.join(' '));
    const chartXml = await partText(charted, chartPart);
    assert.match(chartXml, /<c:barDir val="bar"\/>/);
    assert.match(chartXml, /Montants par produit/);

    // The patch rewrites the changed cell only: every chart and drawing part stays byte for byte.
    await run(fx.req('document.excel_patch', { path: 'graphique.xlsx', output: 'graphique-modifie.xlsx', cells: { C2: 50 } }));
    const patched = fx.at('graphique-modifie.xlsx');
    const kept = parts.filter((p) => /^xl\/(charts|drawings)\//.test(p));
    assert.ok(kept.length >= 3, kept.join(' '));
    assert.deepEqual((await partsOf(patched)).filter((p) => /^xl\/(charts|drawings)\//.test(p)), kept);
    for (const p of kept) assert.equal(await partText(patched, p), await partText(charted, p), p);
    assert.equal((await readWorkbook(patched)).getWorksheet('Ventes').getCell('C2').value, 50);

    const badType = await failure(req('document.excel_graphique', { path: 'ventes.xlsx', output: 'g2.xlsx', type: 'radar' }));
    assert.match(badType, /^Type de graphique inconnu : « radar »/);
  });
});

// LibreOffice's own import of a file, converted to an OpenDocument file in work (which holds its profile).
function convertWithLibreOffice(file, format, work) {
  const argv = ['--headless', '--norestore', '--nologo', '--nodefault',
    `-env:UserInstallation=${pathToFileURL(path.join(work, 'profil')).href}`, '--convert-to', format, '--outdir', work, file];
  // A new profile makes the first start ask for a restart (exit code 81).
  for (let i = 0; i < 3; i += 1) {
    const r = spawnSync('/usr/lib/libreoffice/program/soffice.bin', argv, {
      stdio: 'ignore', timeout: 120000, env: { ...process.env, TMPDIR: work },
    });
    if (r.status !== 81) return r.status;
  }
  return 81;
}

test('presentation: LibreOffice’s import sees each slide’s title', async (t) => {
  const fx = await makeFixture();
  const work = path.join(fx.base, 'lo');
  t.after(async () => {
    await removePipeSockets(work);
    await fx.cleanup();
  });
  await fs.mkdir(work);
  await run(fx.req('document.powerpoint', {
    path: 'diapos.pptx', slides: [{ title: 'Ouverture', bullets: ['Premier point'] }, { title: 'Fin', text: 'Merci' }],
  }));
  assert.equal(convertWithLibreOffice(fx.at('diapos.pptx'), 'odp', work), 0);
  const content = await (await JSZip.loadAsync(await fs.readFile(path.join(work, 'diapos.odp')))).file('content.xml').async('string');
  const titles = [...content.matchAll(/<draw:frame\b[^>]*presentation:class="title"[^>]*>(.*?)<\/draw:frame>/gs)]
    .map((m) => m[1].replace(/<[^>]+>/g, ''));
  assert.deepEqual(titles, ['Ouverture', 'Fin']);
});
