// The spreadsheet-engine operations through the real Office helper (LibreOffice, headless, a private
// profile per run). Results are read back with exceljs or from the parts of the saved file.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  OFFICE_HELPER, failure, partText, partsOf, readWorkbook, run, salesSheet, writeWorkbook,
} from './documents-fixtures.mjs';
import { exists, makeFixture } from './helpers.mjs';

describe('the Office helper on LibreOffice', () => {
  let fx;
  let source;
  before(async () => {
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
