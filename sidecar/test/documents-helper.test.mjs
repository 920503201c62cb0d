// The road of the operations done by the Office helper, with stand-in helpers of chosen behaviour: what the
// helper is given, what reaches the user's folder, and how a helper that hangs or dies is ended.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import JSZip from 'jszip';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';
import { shutdown } from '../lib/documents.mjs';
import { HELPER_MISSING, MAX_HELPER_COPY_BYTES, setHelperLimitsForTests } from '../lib/office/helper.mjs';
import { removePipeSockets } from '../lib/leftovers.mjs';
import { setKeeperForTests } from '../lib/procs.mjs';
import { failure, run, salesSheet, writeWorkbook } from './documents-fixtures.mjs';
import { buildKeeper } from './fixtures/job-keeper.mjs';
import { exists, makeFixture, snapshot } from './helpers.mjs';

// A stand-in helper: a Node script that records its request in record.json beside itself, then behaves
// as told: "ok" writes the copy (its input workbook as it is) and answers, "error" answers a refusal, "crash"
// dies talking on standard error, "hang" starts a grandchild (its pid in grandchild.pid) and never answers.
// Others write a copy that is not what was asked for and answer ok all the same: "huge" one byte more than
// a workbook may weigh (a hole in the file, nothing written), "text" a few letters, "document" the bytes
// of other.bin beside it.
const SCRIPT = `
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const here = __dirname;
let input = '';
process.stdin.on('data', (d) => { input += d; });
process.stdin.on('end', () => {
  const req = JSON.parse(input);
  fs.writeFileSync(path.join(here, 'record.json'), JSON.stringify({ req, inputBytes: fs.readFileSync(req.input).toString('base64'),
    workdirExists: fs.existsSync(req.workdir) }));
  const mode = path.basename(__filename, '.js');
  const copies = {
    ok: () => fs.copyFileSync(req.input, req.output),
    huge: () => fs.ftruncateSync(fs.openSync(req.output, 'w'), HUGE),
    text: () => fs.writeFileSync(req.output, 'COPIE'),
    document: () => fs.copyFileSync(path.join(here, 'other.bin'), req.output),
  };
  if (copies[mode]) {
    copies[mode]();
    process.stdout.write(JSON.stringify({ ok: true, sheet: 'TCD' }) + '\\n');
  } else if (mode === 'error') {
    process.stdout.write(JSON.stringify({ ok: false, error: 'La macro « Go » a échoué : Erreur 11 : Division by zero. La copie a été retirée.' }) + '\\n');
  } else if (mode === 'crash') {
    process.stderr.write('Traceback: quelque chose a cassé\\n');
    process.exit(3);
  } else {
    // What a LibreOffice ended by force leaves: the socket of its pipe, named after the work folder.
    fs.writeFileSync('/tmp/OSL_PIPE_' + process.getuid() + '_' + path.basename(req.workdir) + '-abc', '');
    const child = spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000)'], { stdio: 'ignore' });
    fs.writeFileSync(path.join(here, 'grandchild.pid'), String(child.pid));
    setInterval(() => {}, 1000);
  }
});
`;

async function makeHelper(dir, mode) {
  const file = path.join(dir, `${mode}.js`);
  await fs.writeFile(file, `#!${process.execPath}\nconst HUGE = ${MAX_HELPER_COPY_BYTES + 1};\n${SCRIPT}`, { mode: 0o755 });
  return file;
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

async function waitFor(cond, ms = 5000) {
  const end = Date.now() + ms;
  while (!(await cond())) {
    if (Date.now() > end) return false;
    await new Promise((r) => { setTimeout(r, 20); });
  }
  return true;
}

// The work folders of this process's helper runs (other test files run helpers of their own meanwhile).
async function officeWorkFolders() {
  return (await fs.readdir(os.tmpdir())).filter((n) => n.startsWith(`talvo-office-${process.pid}-`)).sort();
}

describe('the Office helper road', () => {
  let fx;
  let helpers;
  before(async () => {
    // The helper runs under the job keeper, as in the program.
    setKeeperForTests(await buildKeeper());
    fx = await makeFixture();
    helpers = path.join(fx.base, 'assistant');
    await fs.mkdir(helpers);
    await writeWorkbook(fx, 'ventes.xlsx', (wb) => { salesSheet(wb); });
  });
  after(() => {
    setKeeperForTests(null);
    return fx.cleanup();
  });
  afterEach(() => setHelperLimitsForTests(null));

  const withHelper = (helper, action, args) => ({ ...fx.req(action, args), officeHelper: helper });

  test('without a helper path the four operations refuse in French and write nothing', async () => {
    const beforeRoot = await snapshot(fx.root);
    const cases = [
      ['document.excel_recalculer', { path: 'ventes.xlsx', output: 'a.xlsx' }],
      ['document.excel_tcd', { path: 'ventes.xlsx', output: 'a.xlsx', rows: ['Région'] }],
      ['document.excel_graphique', { path: 'ventes.xlsx', output: 'a.xlsx' }],
      ['document.excel_macro', { path: 'ventes.xlsx', output: 'a.xlsm', macro: 'Go', module: 'Sub Go\nEnd Sub' }],
    ];
    for (const [action, args] of cases) {
      assert.equal(await failure(fx.req(action, args)), HELPER_MISSING, action);
      assert.equal(await failure({ ...fx.req(action, args), officeHelper: 'resources/talvo-office.exe' }), HELPER_MISSING);
    }
    assert.deepEqual(await snapshot(fx.root), beforeRoot);
  });

  test('the helper works on a private copy; its result reaches the folder through the journal', async () => {
    const helper = await makeHelper(helpers, 'ok');
    const source = await fs.readFile(fx.at('ventes.xlsx'));
    const r = await run(withHelper(helper, 'document.excel_tcd', {
      path: 'ventes.xlsx', output: 'analyse/tcd.xlsx', rows: ['Région'], values: [{ field: 'Montant' }], ignored: 1,
    }));
    assert.deepEqual(r, { ok: true, path: 'analyse/tcd.xlsx', sheet: 'TCD' });
    assert.deepEqual(await fs.readFile(fx.at('analyse/tcd.xlsx')), source);
    assert.deepEqual(await fs.readFile(fx.at('ventes.xlsx')), source);

    const { req, inputBytes, workdirExists } = JSON.parse(await fs.readFile(path.join(helpers, 'record.json'), 'utf8'));
    assert.equal(req.op, 'tcd');
    assert.deepEqual(req.rows, ['Région']);
    assert.deepEqual(req.values, [{ field: 'Montant' }]);
    assert.equal(req.ignored, undefined);
    assert.equal(Buffer.from(inputBytes, 'base64').compare(source), 0);
    assert.ok(workdirExists);
    for (const p of [req.input, req.output, req.workdir]) {
      assert.ok(!p.startsWith(fx.base), `${p} lies outside the user's folders`);
    }
    assert.equal(path.dirname(req.input), req.workdir);
    assert.equal(await exists(req.workdir), false, 'the work folder is removed');
    const { entrees } = await fx.journal();
    assert.deepEqual(entrees.slice(-2).map((e) => [e.op, e.path]), [['mkdir', 'analyse'], ['creation', 'analyse/tcd.xlsx']]);
  });

  test('a refusal or a crash of the helper gives its French text and leaves the folder as it was', async () => {
    const beforeRoot = await snapshot(fx.root);
    const journal = await fs.readFile(path.join(fx.backups, 'journal.json'), 'utf8');
    const refused = await failure(withHelper(await makeHelper(helpers, 'error'), 'document.excel_macro',
      { path: 'ventes.xlsx', output: 'm.xlsm', macro: 'Go', module: 'Sub Go\nEnd Sub' }));
    assert.equal(refused, 'La macro « Go » a échoué : Erreur 11 : Division by zero. La copie a été retirée.');
    const crashed = await failure(withHelper(await makeHelper(helpers, 'crash'), 'document.excel_recalculer',
      { path: 'ventes.xlsx', output: 'r.xlsx' }));
    assert.equal(crashed, 'L’assistant Office s’est arrêté (code 3) sans réponse : Traceback: quelque chose a cassé');
    const missing = await failure(withHelper(path.join(helpers, 'absent'), 'document.excel_recalculer',
      { path: 'ventes.xlsx', output: 'r.xlsx' }));
    assert.equal(missing, 'L’assistant Office n’a pas pu être lancé : programme introuvable');
    assert.deepEqual(await snapshot(fx.root), beforeRoot);
    assert.equal(await fs.readFile(path.join(fx.backups, 'journal.json'), 'utf8'), journal);
  });

  test('a copy that is too large or not the workbook asked for is refused, the file in place untouched', async () => {
    // Another kind of package: the source workbook, its main part declared as a Word document's.
    const zip = await JSZip.loadAsync(await fs.readFile(fx.at('ventes.xlsx')));
    const types = await zip.file('[Content_Types].xml').async('string');
    zip.file('[Content_Types].xml', types.replace('spreadsheetml.sheet.main+xml', 'wordprocessingml.document.main+xml'));
    await fs.writeFile(path.join(helpers, 'other.bin'), await zip.generateAsync({ type: 'nodebuffer' }));
    await fs.writeFile(fx.at('existant.xlsx'), 'le classeur de l’utilisateur');
    await fs.writeFile(fx.at('existant.xlsm'), 'le classeur de l’utilisateur');
    const beforeRoot = await snapshot(fx.root);
    const journal = await fs.readFile(path.join(fx.backups, 'journal.json'), 'utf8');
    const workBefore = await officeWorkFolders();
    const notWorkbook = (ext) => `L’assistant Office a rendu une copie qui n’est pas un classeur ${ext} : elle n’a pas été enregistrée`;
    const cases = [
      // [helper, action, args, error]
      ['huge', 'document.excel_recalculer', { path: 'ventes.xlsx', output: 'existant.xlsx' },
        'L’assistant Office a rendu une copie de 64 Mo, plus qu’un classeur ne peut peser ici (64 Mo au plus) : '
        + 'elle n’a pas été enregistrée'],
      ['text', 'document.excel_tcd', { path: 'ventes.xlsx', output: 'existant.xlsx', rows: ['Région'] }, notWorkbook('.xlsx')],
      ['document', 'document.excel_graphique', { path: 'ventes.xlsx', output: 'existant.xlsx' }, notWorkbook('.xlsx')],
      // A workbook without macros where a macro-enabled one was asked for.
      ['ok', 'document.excel_macro', { path: 'ventes.xlsx', output: 'existant.xlsm', macro: 'Go' }, notWorkbook('.xlsm')],
    ];
    for (const [mode, action, args, expected] of cases) {
      assert.equal(await failure(withHelper(await makeHelper(helpers, mode), action, args)), expected, mode);
    }
    assert.deepEqual(await snapshot(fx.root), beforeRoot);
    assert.equal(await fs.readFile(path.join(fx.backups, 'journal.json'), 'utf8'), journal);
    assert.deepEqual(await officeWorkFolders(), workBefore);
  });

  test('a helper that hangs is ended with everything it started, at the time limit', async () => {
    const helper = await makeHelper(helpers, 'hang');
    const pidFile = path.join(helpers, 'grandchild.pid');
    await fs.rm(pidFile, { force: true });
    await fs.rm(path.join(helpers, 'record.json'), { force: true });
    const workBefore = await officeWorkFolders();
    // Long enough for the keeper and the stand-in to start its child on a loaded machine.
    setHelperLimitsForTests({ other: 4000 });
    const message = await failure(withHelper(helper, 'document.excel_graphique',
      { path: 'ventes.xlsx', output: 'g.xlsx', range: 'B1:C6' }));
    assert.equal(message, 'L’assistant Office n’a pas terminé dans les 4 s : il a été arrêté et aucune copie n’a été créée');
    const grandchild = Number(await fs.readFile(pidFile, 'utf8'));
    assert.ok(await waitFor(() => !alive(grandchild)), 'the helper’s own child is ended too');
    assert.equal(await exists(fx.at('g.xlsx')), false);
    assert.deepEqual(await officeWorkFolders(), workBefore);
    const { req: seen } = JSON.parse(await fs.readFile(path.join(helpers, 'record.json'), 'utf8'));
    assert.equal(await exists(`/tmp/OSL_PIPE_${process.getuid()}_${path.basename(seen.workdir)}-abc`), false);
  });

  test('the sockets a LibreOffice ended by force leaves are removed, by the names the helper gives them', async () => {
    const work = path.join(fx.base, 'talvo-office-Ab3xYz');
    // The names as the helper computes them (its profile is "profil" in the work folder).
    const script = 'import sys, os, hashlib, uno\n'
      + 'url = uno.systemPathToFileUrl(os.path.join(sys.argv[1], "profil"))\n'
      + 'print("SingleOfficeIPC_" + "".join("%x" % b for b in hashlib.md5(url.encode("utf-16-le")).digest()))\n';
    const ipc = execFileSync('/usr/bin/python3', ['-I', '-c', script, work], { encoding: 'utf8' }).trim();
    const uid = process.getuid();
    const names = [`OSL_PIPE_${uid}_${ipc}`, `OSL_PIPE_${uid}_talvo-office-Ab3xYz-0123abcd`];
    const other = `OSL_PIPE_${uid}_talvo-office-Ab3xYzW-0123abcd`;
    for (const n of [...names, other]) await fs.writeFile(path.join('/tmp', n), '');
    await removePipeSockets(work);
    for (const n of names) assert.equal(await exists(path.join('/tmp', n)), false, n);
    assert.equal(await exists(path.join('/tmp', other)), true, 'another work folder’s socket stays');
    await fs.rm(path.join('/tmp', other));
  });

  test('the macro has its own, longer limit', async () => {
    const helper = await makeHelper(helpers, 'hang');
    setHelperLimitsForTests({ other: 100, macro: 1500 });
    const started = Date.now();
    const message = await failure(withHelper(helper, 'document.excel_macro',
      { path: 'ventes.xlsx', output: 'm.xlsm', macro: 'Go', module: 'Sub Go\nEnd Sub' }));
    assert.match(message, /n’a pas terminé dans les 2 s/);
    assert.ok(Date.now() - started >= 1400);
  });

  test('when the worker ends, a running helper is ended with its children', async () => {
    const helper = await makeHelper(helpers, 'hang');
    const pidFile = path.join(helpers, 'grandchild.pid');
    await fs.rm(pidFile, { force: true });
    const pending = failure(withHelper(helper, 'document.excel_recalculer', { path: 'ventes.xlsx', output: 's.xlsx' }));
    assert.ok(await waitFor(() => exists(pidFile), 20000));
    const grandchild = Number(await fs.readFile(pidFile, 'utf8'));
    await shutdown();
    assert.match(await pending, /^L’assistant Office s’est arrêté \(SIGKILL\) sans réponse/);
    assert.ok(await waitFor(() => !alive(grandchild)));
    assert.equal(await exists(fx.at('s.xlsx')), false);
  });

  test('a copy whose name differs from its source by case alone is another file, except for a macro', async () => {
    const helper = await makeHelper(helpers, 'ok');
    await fs.copyFile(fx.at('ventes.xlsx'), fx.at('Classeur.xlsm'));
    const r = await run(withHelper(helper, 'document.excel_recalculer', { path: 'ventes.xlsx', output: 'Ventes.xlsx' }));
    assert.equal(r.ok, true);
    assert.equal(await exists(fx.at('Ventes.xlsx')), true);
    assert.deepEqual((await fs.readdir(fx.root)).filter((n) => n.toLowerCase() === 'ventes.xlsx').sort(), ['Ventes.xlsx', 'ventes.xlsx']);
    assert.equal(await failure(withHelper(helper, 'document.excel_macro',
      { path: 'Classeur.xlsm', output: 'classeur.xlsm', macro: 'Go' })),
    'Une copie distincte est requise : la source n’est jamais modifiée');
    assert.equal(await exists(fx.at('classeur.xlsm')), false);
  });

  test('argument refusals come before the helper is started', async () => {
    const helper = await makeHelper(helpers, 'ok');
    await fs.rm(path.join(helpers, 'record.json'), { force: true });
    const cases = [
      ['document.excel_tcd', { path: 'ventes.xlsx' }, /^Source et copie requises$/],
      ['document.excel_tcd', { path: 'ventes.xlsm', output: 'a.xlsx' }, /^Fichier XLSX requis$/],
      ['document.excel_tcd', { path: 'ventes.xlsx', output: 'a.xlsm' }, /^Fichier XLSX requis$/],
      ['document.excel_tcd', { path: 'ventes.xlsx', output: './ventes.xlsx' }, /^Une copie distincte est requise$/],
      ['document.excel_macro', { path: 'ventes.xlsx', output: 'a.xlsx', macro: 'Go' }, /^La sortie doit être un nouveau classeur \.xlsm$/],
      ['document.excel_macro', { path: 'ventes.csv', output: 'a.xlsm', macro: 'Go' }, /^Classeur source \.xlsx, \.xlsm, \.xlsb ou \.xls requis$/],
      ['document.excel_recalculer', { path: 'absent.xlsx', output: 'a.xlsx' }, /introuvable/i],
      ['document.excel_recalculer', { path: 'ventes.xlsx', output: '../a.xlsx' }, /Chemin interdit/],
    ];
    for (const [action, args, expected] of cases) {
      assert.match(await failure(withHelper(helper, action, args)), expected, JSON.stringify(args));
    }
    assert.equal(await exists(path.join(helpers, 'record.json')), false);
  });
});
