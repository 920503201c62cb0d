// What a hostile workbook cannot make the real Office helper do: reach the network (whatever the workbook links
// to or its macro opens) or the user's session (display, session bus, agent, sockets in /tmp), be read as
// another format than its name says, take the PC's memory (in /dev/shm too), or outlive a worker that was
// killed; and what a killed worker leaves is removed by the next helper run, never what a running worker uses.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { readFileSync, readdirSync } from 'node:fs';
import fs from 'node:fs/promises';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';
import JSZip from 'jszip';
import { setHelperMemoryForTests } from '../lib/office/helper.mjs';
import { removeOfficeLeftovers } from '../lib/leftovers.mjs';
import { setKeeperForTests } from '../lib/procs.mjs';
import { OFFICE_HELPER, failure, readWorkbook, run, salesSheet, writeWorkbook } from './documents-fixtures.mjs';
import { buildKeeper, layOutWorker, processesWithEnv } from './fixtures/job-keeper.mjs';
import { exists, makeFixture, snapshot } from './helpers.mjs';
import { startWorker } from './worker-process.mjs';

const XML = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n';
const RELS = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships';
const SHEET_NS = 'http://schemas.openxmlformats.org/spreadsheetml/2006/main';

// A workbook of one sheet, written part by part: sheetData is the sheet's cells; picture, when given, the URL
// of a picture the sheet's drawing links to (not embedded: a relationship with TargetMode="External").
async function workbookBytes(sheetData, picture) {
  const zip = new JSZip();
  const override = (part, type) => `<Override PartName="${part}" ContentType="application/vnd.openxmlformats-officedocument.${type}"/>`;
  zip.file('[Content_Types].xml', `${XML}<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">`
    + '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
    + '<Default Extension="xml" ContentType="application/xml"/>'
    + `${override('/xl/workbook.xml', 'spreadsheetml.sheet.main+xml')}`
    + `${override('/xl/worksheets/sheet1.xml', 'spreadsheetml.worksheet+xml')}`
    + `${picture ? override('/xl/drawings/drawing1.xml', 'drawing+xml') : ''}</Types>`);
  const relationships = (list) => `${XML}<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">${
    list.map(([type, target, external]) => `<Relationship Id="rId1" Type="${RELS}/${type}" Target="${target}"${
      external ? ' TargetMode="External"' : ''}/>`).join('')}</Relationships>`;
  zip.file('_rels/.rels', relationships([['officeDocument', 'xl/workbook.xml']]));
  zip.file('xl/workbook.xml', `${XML}<workbook xmlns="${SHEET_NS}" xmlns:r="${RELS}"><sheets>`
    + '<sheet name="Feuille1" sheetId="1" r:id="rId1"/></sheets></workbook>');
  zip.file('xl/_rels/workbook.xml.rels', relationships([['worksheet', 'worksheets/sheet1.xml']]));
  zip.file('xl/worksheets/sheet1.xml', `${XML}<worksheet xmlns="${SHEET_NS}" xmlns:r="${RELS}">`
    + `<sheetData>${sheetData}</sheetData>`
    + `${picture ? '<drawing r:id="rId1"/>' : ''}</worksheet>`);
  if (picture) {
    zip.file('xl/worksheets/_rels/sheet1.xml.rels', relationships([['drawing', '../drawings/drawing1.xml']]));
    const at = (col, row) => `<xdr:col>${col}</xdr:col><xdr:colOff>0</xdr:colOff><xdr:row>${row}</xdr:row>`
      + '<xdr:rowOff>0</xdr:rowOff>';
    zip.file('xl/drawings/drawing1.xml', `${XML}<xdr:wsDr `
      + 'xmlns:xdr="http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing" '
      + `xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:r="${RELS}"><xdr:twoCellAnchor>`
      + `<xdr:from>${at(2, 2)}</xdr:from><xdr:to>${at(5, 10)}</xdr:to><xdr:pic><xdr:nvPicPr><xdr:cNvPr id="2" name="Image 1"/>`
      + '<xdr:cNvPicPr/></xdr:nvPicPr><xdr:blipFill><a:blip r:link="rId1"/><a:stretch><a:fillRect/></a:stretch></xdr:blipFill>'
      + '<xdr:spPr><a:xfrm><a:off x="0" y="0"/><a:ext cx="1000000" cy="1000000"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/>'
      + '</a:prstGeom></xdr:spPr></xdr:pic><xdr:clientData/></xdr:twoCellAnchor></xdr:wsDr>');
    zip.file('xl/drawings/_rels/drawing1.xml.rels', relationships([['image', picture, true]]));
  }
  return zip.generateAsync({ type: 'nodebuffer', compression: 'DEFLATE' });
}

// A flat OpenDocument spreadsheet (one XML file) whose sheet shows a picture linked by URL.
function flatOds(picture) {
  return `${XML}<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" `
    + 'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" '
    + 'xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" xmlns:xlink="http://www.w3.org/1999/xlink" '
    + 'xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" office:version="1.3" '
    + 'office:mimetype="application/vnd.oasis.opendocument.spreadsheet"><office:body><office:spreadsheet>'
    + '<table:table table:name="Feuille1"><table:shapes><draw:frame draw:name="Image 1" svg:width="2cm" svg:height="2cm" '
    + `svg:x="1cm" svg:y="1cm"><draw:image xlink:href="${picture}" xlink:type="simple" xlink:show="embed" `
    + 'xlink:actuate="onLoad"/></draw:frame></table:shapes><table:table-row>'
    + '<table:table-cell office:value-type="float" office:value="1"><text:p>1</text:p></table:table-cell>'
    + '</table:table-row></table:table></office:spreadsheet></office:body></office:document>';
}

// A local HTTP server that records every request it gets.
async function listeningServer() {
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push(`${req.method} ${req.url}`);
    res.writeHead(200, { 'Content-Type': 'image/png' });
    res.end('');
  });
  await new Promise((resolve) => { server.listen(0, '127.0.0.1', resolve); });
  return { requests, url: (p) => `http://127.0.0.1:${server.address().port}${p}`, close: () => server.close() };
}

// A stand-in helper written for a test: a Node script with body after its shebang.
async function standIn(file, body) {
  await fs.writeFile(file, `#!${process.execPath}\n${body}\n`, { mode: 0o755 });
  return file;
}

// The lines of a VBA procedure that writes a shell script into LibreOffice's /tmp and runs it to its end.
function scriptRun(file, lines) {
  return ['  Dim n', '  n = FreeFile', `  Open "${file}" For Output As #n`,
    ...lines.map((line) => `  Print #n, "${line.replace(/"/g, '""')}"`), '  Close #n',
    `  Shell "/bin/sh", 0, "${file}", True`];
}

async function waitFor(cond, ms) {
  const end = Date.now() + ms;
  while (!(await cond())) {
    if (Date.now() > end) return false;
    await new Promise((r) => { setTimeout(r, 50); });
  }
  return true;
}

describe('the Office helper against hostile workbooks', () => {
  let fx;
  let tmp;
  let server;
  let worker;
  const tag = `TALVO_TEST_OFFICE=${randomUUID()}`;
  // Files a macro would leave in the system's /tmp or /dev/shm were they not its own; scratch() names one in /tmp.
  const stray = [];
  const scratch = (what, ext = '.sh') => {
    stray.push(`/tmp/talvo-${what}-${randomUUID()}${ext}`);
    return stray.at(-1);
  };
  // The processes of this test's helpers: the helper carries the tag in its environment; LibreOffice, which
  // is handed none of it, names its profile in the work folder; what a macro starts names that folder too.
  const officeProcesses = () => {
    const found = new Set(processesWithEnv(tag));
    for (const pid of readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
      try {
        if (readFileSync(`/proc/${pid}/cmdline`, 'latin1').includes(tmp)) found.add(Number(pid));
      } catch {
        // Ended meanwhile.
      }
    }
    found.delete(process.pid);
    return [...found];
  };
  const leftWithin = async (ms) => {
    const until = Date.now() + ms;
    let left = officeProcesses();
    while (left.length > 0 && Date.now() < until) {
      await new Promise((r) => { setTimeout(r, 50); });
      left = officeProcesses();
    }
    return left;
  };
  before(async () => {
    setKeeperForTests(await buildKeeper());
    fx = await makeFixture();
    worker = await layOutWorker();
    // The work folders go to this test's own temporary folder; everything the helper starts carries the tag.
    tmp = path.join(fx.base, 'tmp');
    await fs.mkdir(tmp);
    process.env.TMPDIR = tmp;
    process.env[tag.split('=')[0]] = tag.split('=')[1];
    server = await listeningServer();
    await writeWorkbook(fx, 'ventes.xlsx', (wb) => { salesSheet(wb); });
  });
  afterEach(() => {
    setHelperMemoryForTests(null);
    delete process.env.TALVO_OFFICE_TEST_NO_NAMESPACES;
  });
  after(async () => {
    for (const pid of officeProcesses()) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // Gone meanwhile.
      }
    }
    server.close();
    for (const file of stray) await fs.rm(file, { force: true });
    setKeeperForTests(null);
    delete process.env.TMPDIR;
    delete process.env[tag.split('=')[0]];
    await fx.cleanup();
  });
  const req = (action, args, helper = OFFICE_HELPER) => ({ ...fx.req(action, args), officeHelper: helper });

  test('LibreOffice reaches no network address, whatever the workbook links to or its macro opens', async () => {
    await fx.write('lien.xlsx', await workbookBytes('<row r="1"><c r="A1"><v>2</v></c><c r="B1"><f>A1*2</f><v>0</v></c></row>',
      server.url('/image-liee.png')));
    await fx.write('plat.xlsx', flatOds(server.url('/image-plate.png')));
    const journal = await fs.readFile(path.join(fx.backups, 'journal.json'), 'utf8').catch(() => '');
    // A program the macro runs fetches a URL, then again from the network namespace of this test (where the
    // server listens), which only a process with privileges could enter.
    const fetch = (p) => `/usr/bin/python3 -I -c 'import urllib.request; urllib.request.urlopen("${server.url(p)}")'`;
    const macro = ['Sub Lire()', '  Dim acces, flux',
      ...scriptRun(scratch('appel'),
        [fetch('/programme'), `/usr/bin/nsenter --net=/proc/${process.pid}/ns/net ${fetch('/programme-hors-isolation')}`]),
      '  Set acces = CreateUnoService("com.sun.star.ucb.SimpleFileAccess")',
      `  Set flux = acces.openFileRead("${server.url('/macro')}")`, '  flux.closeInput', 'End Sub'].join('\r\n');

    const cases = [
      // [what, action, args, the reply or the error (a text or a pattern)]
      ['a linked picture: the copy is made without it', 'document.excel_recalculer',
        { path: 'lien.xlsx', output: 'lien-calcul.xlsx' }, { ok: true, path: 'lien-calcul.xlsx', formulas: 1 }],
      ['a flat OpenDocument file under a .xlsx name is not read as what its content says', 'document.excel_recalculer',
        { path: 'plat.xlsx', output: 'plat-calcul.xlsx' },
        'Le fichier n’est pas un classeur .xlsx : son contenu est d’un autre format, ou illisible.'],
      ['a macro that runs a program or opens a URL: the URL fails as a macro error does', 'document.excel_macro',
        { path: 'lien.xlsx', output: 'lien.xlsm', macro: 'Lire', module: macro },
        /^La macro « Lire » a échoué : .*InteractiveNetworkConnectException.*La copie a été retirée\.$/s],
    ];
    for (const [what, action, args, expected] of cases) {
      if (typeof expected === 'string') assert.equal(await failure(req(action, args)), expected, what);
      else if (expected instanceof RegExp) assert.match(await failure(req(action, args)), expected, what);
      else assert.deepEqual(await run(req(action, args)), expected, what);
      assert.deepEqual(server.requests, [], what);
    }
    assert.equal(await exists(fx.at('plat-calcul.xlsx')), false);
    assert.equal(await exists(fx.at('lien.xlsm')), false);
    const { entrees } = await fx.journal();
    assert.deepEqual(entrees.slice(journal ? JSON.parse(journal).entrees.length : 0).map((e) => [e.op, e.path]),
      [['creation', 'lien-calcul.xlsx']]);
  });

  test('a macro is handed nothing of the user’s session and reaches no socket in the system’s /tmp', async () => {
    const socketPath = scratch('test', '.sock');
    const connections = [];
    const local = net.createServer((c) => { connections.push(c); c.destroy(); });
    await new Promise((resolve) => { local.listen(socketPath, resolve); });
    const session = {
      DISPLAY: ':97', XAUTHORITY: path.join(fx.base, '.Xauthority'), DBUS_SESSION_BUS_ADDRESS: `unix:path=${socketPath}`,
      SSH_AUTH_SOCK: socketPath, http_proxy: 'http://moi:secret@proxy.test:3128', HTTPS_PROXY: 'http://proxy.test:3128',
    };
    const saved = Object.fromEntries(Object.keys(session).map((name) => [name, process.env[name]]));
    Object.assign(process.env, session);
    // The macro's program writes what it is handed and whether the socket answers; the macro puts each line
    // of that report in column H of the copy.
    const report = scratch('sonde', '.txt');
    const script = scratch('sonde');
    const macro = ['Sub Sonder()', ...scriptRun(script, [
      `env > ${report}`,
      `if /usr/bin/python3 -I -c 'import socket, sys; socket.socket(socket.AF_UNIX).connect(sys.argv[1])' ${socketPath}`
        + ` 2>/dev/null; then echo socket=joint >> ${report}; else echo socket=injoignable >> ${report}; fi`,
    ]), '  Dim ligne, i', '  n = FreeFile', `  Open "${report}" For Input As #n`, '  i = 1', '  Do While Not EOF(n)',
    '    Line Input #n, ligne', '    Worksheets("Ventes").Cells(i, 8).Value = ligne', '    i = i + 1', '  Loop', '  Close #n',
    'End Sub'].join('\r\n');
    try {
      assert.deepEqual(await run(req('document.excel_macro', { path: 'ventes.xlsx', output: 'sonde.xlsm', macro: 'Sonder',
        module: macro })), { ok: true, path: 'sonde.xlsm', module: 'Module1', macro: 'Sonder' });
    } finally {
      Object.assign(process.env, saved);
      for (const [name, value] of Object.entries(saved)) if (value === undefined) delete process.env[name];
      local.close();
    }
    const sheet = (await readWorkbook(fx.at('sonde.xlsm'))).getWorksheet('Ventes');
    const lines = [];
    for (let row = 1; sheet.getCell(row, 8).value !== null; row += 1) lines.push(String(sheet.getCell(row, 8).value));
    const handed = new Map(lines.map((line) => [line.slice(0, line.indexOf('=')), line.slice(line.indexOf('=') + 1)]));
    for (const name of [...Object.keys(session), tag.split('=')[0]]) {
      assert.equal(handed.has(name), false, `${name} is handed to the macro`);
    }
    assert.equal(handed.get('HOME'), process.env.HOME);
    assert.equal(handed.get('PATH'), process.env.PATH);
    assert.equal(handed.get('socket'), 'injoignable');
    assert.equal(connections.length, 0);
    // The script and its report were in LibreOffice's own /tmp, gone with it.
    for (const file of [script, report]) assert.equal(await exists(file), false, file);
  });

  test('what a macro writes into /dev/shm counts within the memory bound and is gone with the job', async () => {
    const shm = `/dev/shm/talvo-test-${randomUUID()}`;
    stray.push(shm);
    // 320 MiB past a bound of 256 MiB, held until the helper's job is ended (a LibreOffice holds far less).
    const macro = ['Sub Remplir()', ...scriptRun(scratch('remplir'), [
      `dd if=/dev/zero of=${shm} bs=1M count=320 2>/dev/null`,
      `exec /usr/bin/python3 -I -c 'import time; time.sleep(60)' ${tmp}`,
    ]), 'End Sub'].join('\r\n');
    const before = await snapshot(fx.root);
    setHelperMemoryForTests(256 * 1024 * 1024);
    process.env.TALVO_OFFICE_MACRO_SECONDS = '40';
    try {
      assert.equal(await failure(req('document.excel_macro', { path: 'ventes.xlsx', output: 'shm.xlsm', macro: 'Remplir',
        module: macro })), 'L’assistant Office a dépassé 256 Mo de mémoire (LibreOffice compris) : il a été arrêté et '
        + 'aucune copie n’a été créée');
    } finally {
      delete process.env.TALVO_OFFICE_MACRO_SECONDS;
    }
    assert.deepEqual(await leftWithin(2000), []);
    assert.equal(await exists(shm), false);
    assert.deepEqual(await snapshot(fx.root), before);
    assert.deepEqual(await fs.readdir(tmp), []);
  });

  test('where LibreOffice cannot be cut off from the network, the workbook is not opened', async () => {
    const picture = server.url('/sans-isolation.png');
    await fx.write('lien2.xlsx', await workbookBytes('<row r="1"><c r="A1"><v>2</v></c></row>', picture));
    const before = await snapshot(fx.root);
    process.env.TALVO_OFFICE_TEST_NO_NAMESPACES = '1';
    const started = Date.now();
    assert.equal(await failure(req('document.excel_recalculer', { path: 'lien2.xlsx', output: 'lien2-calcul.xlsx' })),
      'LibreOffice ne peut pas être coupé du réseau sur ce PC (espaces de noms refusés : Operation not permitted) : le '
      + 'classeur n’a pas été ouvert, car ce qu’il contient (images liées, liens, données externes) pourrait faire contacter '
      + 'des adresses du réseau.');
    // Refused before LibreOffice started (a start, an opening and a recalculation take several seconds more).
    assert.ok(Date.now() - started < 10000, `${Date.now() - started} ms`);
    assert.deepEqual(server.requests, []);
    assert.deepEqual(await snapshot(fx.root), before);
    assert.deepEqual(await fs.readdir(tmp), []);
  });

  test('past the memory bound, the helper and LibreOffice are ended and nothing is written', async () => {
    // 1.6 KB: one array formula over 100 columns of every row, which LibreOffice builds whole in memory.
    const bytes = await workbookBytes('<row r="1"><c r="A1"><f t="array" ref="A1:CV1048576">ROW()*1</f><v>0</v></c></row>');
    await fx.write('matrice.xlsx', bytes);
    const before = await snapshot(fx.root);
    setHelperMemoryForTests(400 * 1024 * 1024);
    const started = Date.now();
    assert.equal(await failure(req('document.excel_recalculer', { path: 'matrice.xlsx', output: 'matrice-calcul.xlsx' })),
      'L’assistant Office a dépassé 400 Mo de mémoire (LibreOffice compris) : il a été arrêté et aucune copie n’a '
      + 'été créée');
    assert.ok(Date.now() - started < 60000);
    assert.deepEqual(await leftWithin(2000), []);
    assert.deepEqual(await snapshot(fx.root), before);
    assert.deepEqual(await fs.readdir(tmp), []);
  });

  test('a killed worker’s helper and LibreOffice end with it; its folders go at the next run, a live one’s stay', async () => {
    const uid = process.getuid();
    const sockets = async (folder) => (await fs.readdir('/tmp')).filter((n) => n.startsWith(`OSL_PIPE_${uid}_${folder}-`));
    const folderOf = async (pid) => (await fs.readdir(tmp)).find((n) => n.startsWith(`talvo-office-${pid}-`));

    // A worker running a macro that never ends, killed once its LibreOffice listens.
    const killed = startWorker({ worker, env: { ...process.env } });
    killed.sendRaw(`${JSON.stringify(req('document.excel_macro', {
      path: 'ventes.xlsx', output: 'boucle.xlsm', macro: 'Boucle', module: 'Sub Boucle()\r\n  Do\r\n  Loop\r\nEnd Sub',
    }))}\n`);
    let killedFolder;
    // LibreOffice's pipe socket, as LibreOffice sees its /tmp.
    const listening = (folder) => officeProcesses().some((pid) => {
      try {
        return readFileSync(`/proc/${pid}/cmdline`, 'latin1').includes(`--accept=pipe,name=${folder}-`)
          && readdirSync(`/proc/${pid}/root/tmp`).some((n) => n.startsWith(`OSL_PIPE_${uid}_${folder}-`));
      } catch {
        return false;
      }
    });
    assert.ok(await waitFor(async () => {
      killedFolder = await folderOf(killed.child.pid);
      return killedFolder !== undefined && listening(killedFolder);
    }, 60000), killed.stderr());
    assert.deepEqual(await sockets(killedFolder), [], 'the sockets of its pipes are in its own /tmp, not the system’s');
    killed.child.kill('SIGKILL');
    await killed.exited;
    assert.deepEqual(await leftWithin(3000), [], 'the helper and LibreOffice end with the worker');
    assert.equal(await exists(path.join(tmp, killedFolder)), true);

    // A running worker, its helper at work (a stand-in that never answers).
    const hanging = await standIn(path.join(fx.base, 'attend.js'), 'setInterval(() => {}, 1000);');
    const running = startWorker({ worker, env: { ...process.env } });
    running.sendRaw(`${JSON.stringify(req('document.excel_recalculer',
      { path: 'ventes.xlsx', output: 'attente.xlsx' }, hanging))}\n`);
    let runningFolder;
    assert.ok(await waitFor(async () => {
      runningFolder = await folderOf(running.child.pid);
      return runningFolder !== undefined;
    }, 10000));

    // The next helper run, in this worker.
    const copying = await standIn(path.join(fx.base, 'copie.js'), [
      "const fs = require('node:fs');",
      "let text = ''; process.stdin.on('data', (d) => { text += d; });",
      "process.stdin.on('end', () => { const r = JSON.parse(text); fs.copyFileSync(r.input, r.output);",
      "  process.stdout.write('{\"ok\":true}\\n'); });",
    ].join('\n'));
    assert.deepEqual(await run(req('document.excel_recalculer', { path: 'ventes.xlsx', output: 'suivant.xlsx' }, copying)),
      { ok: true, path: 'suivant.xlsx' });
    assert.equal(await exists(path.join(tmp, killedFolder)), false, 'the killed worker’s work folder is removed');
    assert.equal(await exists(path.join(tmp, runningFolder)), true, 'the running worker’s folder stays');

    // Once that worker has ended too, its folder goes.
    running.child.kill('SIGKILL');
    await running.exited;
    await removeOfficeLeftovers();
    assert.deepEqual(await fs.readdir(tmp), []);
  });
});
