// VBA macros through the real Office helper: the module goes into the new .xlsm copy and runs there with
// its arguments; an error, code this engine cannot run or a time-out removes the copy and leaves nothing
// running.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { setKeeperForTests } from '../lib/procs.mjs';
import {
  OFFICE_HELPER, failure, partsOf, partText, readWorkbook, run, salesSheet, writeWorkbook,
} from './documents-fixtures.mjs';
import { buildKeeper } from './fixtures/job-keeper.mjs';
import { exists, makeFixture } from './helpers.mjs';

// Processes whose command line names a folder under dir (the work folders of this test are made there).
async function processesUnder(dir) {
  const found = [];
  for (const pid of await fs.readdir('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    const cmd = await fs.readFile(path.join('/proc', pid, 'cmdline'), 'utf8').catch(() => '');
    if (cmd.includes(dir) && Number(pid) !== process.pid) found.push(`${pid} ${cmd.replace(/\0/g, ' ')}`);
  }
  return found;
}

const MODULE = [
  'Attribute VB_Name = "Calculs"',
  'Option Explicit',
  '',
  'Sub Remplir(a, b, libelle)',
  '  Worksheets("Ventes").Range("F1").Value = a * b',
  '  Worksheets("Ventes").Range("F2").Value = libelle',
  '  MsgBox "Terminé"',
  'End Sub',
  '',
  'Sub Casse()',
  '  Dim x, y',
  '  y = 0',
  '  Range("F3").Value = 1',
  '  x = 1 / y',
  'End Sub',
  '',
  'Sub Attendre()',
  '  Do',
  '  Loop',
  'End Sub',
].join('\r\n');

describe('VBA macros on LibreOffice', () => {
  let fx;
  let source;
  before(async () => {
    // The helper runs under the job keeper, as in the program.
    setKeeperForTests(await buildKeeper());
    fx = await makeFixture();
    // The worker makes its work folders in the temporary folder: this test's own, to tell its processes.
    process.env.TMPDIR = path.join(fx.base, 'tmp');
    await fs.mkdir(process.env.TMPDIR);
    await writeWorkbook(fx, 'ventes.xlsx', (wb) => { salesSheet(wb); });
    source = await fs.readFile(fx.at('ventes.xlsx'));
  });
  after(async () => {
    setKeeperForTests(null);
    delete process.env.TALVO_OFFICE_MACRO_SECONDS;
    delete process.env.TMPDIR;
    await fx.cleanup();
  });
  const req = (args) => ({ ...fx.req('document.excel_macro', args), officeHelper: OFFICE_HELPER });

  test('the module is imported into the new copy and the macro runs there with its arguments', async () => {
    const r = await run(req({
      path: 'ventes.xlsx', output: 'macros/resultat.xlsm', macro: 'Remplir', module: MODULE, arguments: [6, 7, 'fait « ici »'],
    }));
    assert.deepEqual(r, { ok: true, path: 'macros/resultat.xlsm', module: 'Calculs', macro: 'Remplir' });
    const copy = fx.at('macros/resultat.xlsm');
    assert.ok((await partsOf(copy)).includes('xl/vbaProject.bin'));
    assert.match(await partText(copy, '[Content_Types].xml'), /sheet\.macroEnabled\.main\+xml/);
    const ws = (await readWorkbook(copy)).getWorksheet('Ventes');
    assert.equal(ws.getCell('F1').value, 42);
    assert.equal(ws.getCell('F2').value, 'fait « ici »');
    assert.deepEqual(await fs.readFile(fx.at('ventes.xlsx')), source);

    // The copy carries the module: a macro of the .xlsm runs without any module given.
    const again = await run(req({ path: 'macros/resultat.xlsm', output: 'macros/encore.xlsm', macro: 'Calculs.Remplir', arguments: [2, 3, 'b'] }));
    assert.equal(again.ok, true);
    assert.equal((await readWorkbook(fx.at('macros/encore.xlsm'))).getWorksheet('Ventes').getCell('F1').value, 6);
    const { entrees } = await fx.journal();
    assert.deepEqual(entrees.map((e) => [e.op, e.path]),
      [['mkdir', 'macros'], ['creation', 'macros/resultat.xlsm'], ['creation', 'macros/encore.xlsm']]);
  });

  test('an error, code this engine cannot compile or a time-out: the error text, no copy, nothing left running', async () => {
    const journal = await fs.readFile(path.join(fx.backups, 'journal.json'), 'utf8').catch(() => '');
    const runtime = await failure(req({ path: 'ventes.xlsx', output: 'erreur.xlsm', macro: 'Casse', module: MODULE }));
    assert.equal(runtime, 'La macro « Casse » a échoué : Erreur 11 : Division by zero. La copie a été retirée.');

    const windowsOnly = `${MODULE}\r\nPrivate Declare PtrSafe Function GetTickCount Lib "kernel32" () As Long\r\nSub Syntaxe(\r\n`;
    const compile = await failure(req({ path: 'ventes.xlsx', output: 'compile.xlsm', macro: 'Remplir', module: windowsOnly, arguments: [1, 2, 'x'] }));
    assert.match(compile, /^La macro « Remplir » n’a pas pu être lancée : son code ne se compile pas avec le moteur de macros de LibreOffice/);
    assert.match(compile, /La copie a été retirée\.$/);

    process.env.TALVO_OFFICE_MACRO_SECONDS = '3';
    const slow = await failure(req({ path: 'ventes.xlsx', output: 'lente.xlsm', macro: 'Attendre', module: MODULE }));
    delete process.env.TALVO_OFFICE_MACRO_SECONDS;
    assert.equal(slow, 'La macro a dépassé 3 s : elle a été arrêtée et la copie retirée.');

    for (const name of ['erreur.xlsm', 'compile.xlsm', 'lente.xlsm']) assert.equal(await exists(fx.at(name)), false, name);
    assert.equal(await fs.readFile(path.join(fx.backups, 'journal.json'), 'utf8').catch(() => ''), journal);
    assert.deepEqual(await processesUnder(process.env.TMPDIR), []);
    assert.deepEqual(await fs.readdir(process.env.TMPDIR), []);
    assert.deepEqual(await fs.readFile(fx.at('ventes.xlsx')), source);
  });
});
