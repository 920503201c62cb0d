import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { PassThrough } from 'node:stream';
import { describe, test } from 'node:test';
import { UserError } from '../lib/errors.mjs';
import {
  MAX_REQUEST_BYTES, buildRegistry, encodeReply, handleLine, moduleFor, serve, setShutdownLimit, shutdownModules,
} from '../worker.mjs';
import { mcpWorkBase } from '../lib/leftovers.mjs';
import { startTimeOf } from '../lib/procs.mjs';
import { makeFixture } from './helpers.mjs';
import { startWorker } from './worker-process.mjs';

describe('the worker process', () => {
  test('answers each bad line with a French error and goes on; "stop" ends it without a reply', async (t) => {
    const w = startWorker();
    t.after(() => w.child.kill());
    const cases = [
      ['pas du json', /Requête illisible/],
      ['', /Requête illisible/],
      ['[1,2]', /Requête invalide : un objet JSON est attendu/],
      ['"files.list"', /Requête invalide : un objet JSON est attendu/],
      ['{"args":{}}', /« action » manquante/],
      ['{"action":42}', /« action » manquante/],
      ['{"action":"files.inexistant","args":{}}', /^Action inconnue : « files.inexistant »$/],
      ['{"action":"', /Requête illisible/],
    ];
    for (const [line, error] of cases) {
      const raw = await w.sendRaw(`${line}\n`);
      assert.ok(raw.endsWith('\n') && !raw.slice(0, -1).includes('\n'), line);
      const reply = JSON.parse(raw);
      assert.equal(reply.ok, false, line);
      assert.match(reply.error, error, line);
    }
    const { code, signal } = await w.stop();
    assert.equal(code, 0);
    assert.equal(signal, null);
    assert.equal(w.receivedCount(), 0, 'no reply to "stop"');
    assert.equal(w.leftover(), 0);
  });

  test('refuses a request line it could not hold in memory and goes on; a large write still goes through', async (t) => {
    const w = startWorker();
    t.after(() => w.child.kill('SIGKILL'));
    const fx = await makeFixture();
    t.after(() => fx.cleanup());
    const MiB = 1024 * 1024;
    const filled = (item, bytes) => Array(Math.floor(bytes / (item.length + 1))).fill(item).join(',');
    // Lines under the 8 MiB bound whose values would fill the worker's 128 MiB heap once read.
    const shapes = [
      ['2.7 million empty objects', `[${filled('{}', 7.7 * MiB)}]`],
      ['nested empty arrays', `[${filled('[[]]', 7.7 * MiB)}]`],
      ['members with distinct names', `{${Array.from({ length: 700000 }, (_, i) => `"${i.toString(36)}":0`).join(',')}}`],
    ];
    for (const [what, value] of shapes) {
      const line = `{"action":"files.write","args":{"path":"a.txt","contenu":"x","v":${value}}}`;
      assert.ok(line.length < MAX_REQUEST_BYTES, what);
      const ended = w.exited.then(({ code, signal }) => assert.fail(`${what}: the worker ended (${signal ?? code})`));
      const reply = JSON.parse(await Promise.race([w.sendRaw(`${line}\n`), ended]));
      assert.deepEqual(reply, { ok: false, error: 'Requête trop volumineuse : elle compte trop d’objets et de valeurs pour la mémoire du pilote' }, what);
    }
    // What the program sends stays well within: a file of 6 MiB, and 1.5 MiB of rows of numbers.
    const content = Buffer.alloc(6 * MiB, 'é').toString('utf8');
    const written = await w.request(fx.req('files.write', { path: 'grand.txt', contenu: content }));
    assert.equal(written.ok, true, written.error);
    assert.equal((await fsp.stat(fx.at('grand.txt'))).size, Buffer.byteLength(content));
    const rows = Array.from({ length: 40000 }, (_, i) => [i, i + 1, i + 2, i * 3, 'texte', true]);
    const listed = await w.request(fx.req('files.list', { rows }));
    assert.equal(listed.ok, true, listed.error);
    assert.equal(w.child.exitCode, null);
  });

  test('once it has answered at its start, removes what killed workers left in the temporary folder, never a running one’s', async (t) => {
    // A temporary folder short enough for the browser's work folders to go in it too (see mcpWorkBase).
    const tmp = fs.realpathSync(fs.mkdtempSync('/tmp/r-'));
    const savedTmp = process.env.TMPDIR;
    process.env.TMPDIR = tmp;
    const base = mcpWorkBase();
    if (savedTmp === undefined) delete process.env.TMPDIR;
    else process.env.TMPDIR = savedTmp;
    assert.equal(base, tmp);
    const uid = process.getuid();
    // A killed worker's mark: a process that ran, then ended. A running worker's: this process's.
    const sleeper = spawn('sleep', ['30'], { stdio: 'ignore' });
    const gone = `${sleeper.pid}-${startTimeOf(sleeper.pid)}`;
    sleeper.kill('SIGKILL');
    await new Promise((resolve) => sleeper.once('exit', resolve));
    const live = `${process.pid}-${startTimeOf(process.pid)}`;
    const socket = (folder) => path.join('/tmp', `OSL_PIPE_${uid}_${folder}-ab12`);
    const left = [`talvo-chrome-mcp-${gone}-Ab12Cd`, `talvo-office-${gone}-Ef34Gh`, `talvo-deploiement-${gone}-Uv12Wx`];
    const kept = [`talvo-chrome-mcp-${live}-Ij56Kl`, `talvo-office-${live}-Mn78Op`, `talvo-office-${gone}-autre`, 'talvo-office-Qr90St',
      `talvo-deploiement-${live}-Yz34Ab`, 'talvo-deploiement-Cd56Ef'];
    for (const name of [...left, ...kept]) {
      fs.mkdirSync(path.join(tmp, name, 'profil'), { recursive: true });
      fs.writeFileSync(path.join(tmp, name, 'classeur.xlsx'), 'une copie du classeur');
    }
    for (const name of [left[1], kept[1]]) fs.writeFileSync(socket(name), '');
    const fx = await makeFixture();
    const w = startWorker({ env: { ...process.env, TMPDIR: tmp } });
    t.after(async () => {
      w.child.kill();
      await fx.cleanup();
      fs.rmSync(tmp, { recursive: true, force: true });
      for (const name of [left[1], kept[1]]) fs.rmSync(socket(name), { force: true });
    });
    assert.equal((await w.request(fx.req('files.list'))).ok, true);
    const since = Date.now();
    const leftThere = () => left.some((name) => fs.existsSync(path.join(tmp, name))) || fs.existsSync(socket(left[1]));
    while (leftThere() && Date.now() - since < 10_000) {
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    assert.deepEqual(fs.readdirSync(tmp).sort(), [...kept].sort());
    assert.equal(fs.existsSync(socket(left[1])), false, 'the socket of the killed worker’s LibreOffice');
    assert.equal(fs.existsSync(socket(kept[1])), true, 'a running worker’s socket');
    assert.equal((await w.request(fx.req('files.list'))).ok, true);
  });

  test('ends when its input is closed', async (t) => {
    const w = startWorker();
    t.after(() => w.child.kill());
    w.child.stdin.end();
    assert.deepEqual(await w.exited, { code: 0, signal: null });
  });
});

describe('replies', () => {
  const echo = { actions: { 'test.echo': async (req) => req.args.value } };

  test('a reply of exactly 128 000 bytes with its "\\n" goes out; one byte more is replaced', () => {
    // {"ok":true,"data":"xxx…"} → 21 bytes around the text, plus the "\n".
    const fits = { ok: true, data: 'x'.repeat(128000 - 1 - 21) };
    assert.equal(Buffer.byteLength(encodeReply(fits)), 128000);
    assert.equal(encodeReply(fits), `${JSON.stringify(fits)}\n`);
    const over = { ok: true, data: 'x'.repeat(128000 - 21) };
    assert.equal(encodeReply(over), '{"ok":false,"error":"Réponse trop volumineuse"}\n');
    // Bytes count, not characters: 'é' is two bytes.
    const accents = { ok: true, data: 'é'.repeat(64000) };
    assert.equal(encodeReply(accents), '{"ok":false,"error":"Réponse trop volumineuse"}\n');
  });

  test('handler outcomes become replies and the registry goes on', async () => {
    const registry = buildRegistry([echo, {
      actions: {
        'test.user': async () => { throw new UserError('Fichier verrouillé'); },
        'test.bug': async () => { throw new TypeError('x is undefined'); },
        'test.fs': async () => { throw Object.assign(new Error('ENOENT: no such file'), { code: 'ENOENT' }); },
        'test.cycle': async () => { const o = {}; o.o = o; return o; },
        'test.rien': async () => undefined,
      },
    }]);
    const run = async (action, args = {}) => JSON.parse((await handleLine(registry, JSON.stringify({ action, args }))).reply);
    assert.deepEqual(await run('test.user'), { ok: false, error: 'Fichier verrouillé' });
    assert.match((await run('test.bug')).error, /^Erreur interne du pilote : x is undefined$/);
    assert.match((await run('test.fs')).error, /^Fichier ou dossier introuvable/);
    assert.match((await run('test.cycle')).error, /^Réponse impossible à écrire/);
    assert.deepEqual(await run('test.rien'), { ok: true });
    assert.deepEqual(await run('test.echo', { value: { ok: true, n: 1 } }), { ok: true, n: 1 });
    for (const args of [[1], 'x', 3]) assert.deepEqual(await run('test.echo', args), { ok: false, error: 'Arguments objet requis' });
    assert.deepEqual(await run('test.echo', null), { ok: true }, 'null arguments read as an empty object');
    assert.deepEqual(await handleLine(registry, '{"action":"stop"}'), { stop: true });
  });

  test('serve: one reply per line in order, an over-long request refused, shutdown hooks run', async () => {
    const input = new PassThrough();
    const output = new PassThrough();
    let shutdowns = 0;
    const done = serve({ modules: [echo, { actions: {}, shutdown: async () => { shutdowns += 1; } }], input, output });
    let text = '';
    output.on('data', (d) => { text += d; });
    // Lines split across chunks and several lines in one chunk.
    input.write('{"action":"test.echo","args":{"value":1}}\n{"action":"test.ec');
    input.write('ho","args":{"value":2}}\r\n');
    // Two pieces of one buffer, the line's end lying before its start in memory.
    const piecesOf5 = Buffer.from('"value":5}}\n{"action":"test.echo","args":{');
    input.write(piecesOf5.subarray(12));
    input.write(piecesOf5.subarray(0, 12));
    input.write(`{"action":"test.echo","args":{"value":"${'y'.repeat(MAX_REQUEST_BYTES)}"}}\n`);
    input.write('{"action":"test.echo","args":{"value":3}}\n{"action":"stop"}\n{"action":"test.echo","args":{"value":4}}\n');
    await done;
    assert.deepEqual(text.split('\n'), ['1', '2', '5', '{"ok":false,"error":"Requête trop volumineuse"}', '3', '']);
    assert.equal(shutdowns, 1);
  });

  test('serve: request lines read as the UTF-8 text they are, whether ASCII or not, in one chunk or several', async () => {
    // Each value comes back as its length and a hash of its UTF-16 code units (a reply is bounded).
    const digest = (value) => ({ n: value.length, h: createHash('sha256').update(value, 'utf16le').digest('hex') });
    const input = new PassThrough();
    const output = new PassThrough();
    const done = serve({ modules: [{ actions: { 'test.digest': async (req) => digest(req.args.value) } }], input, output });
    let text = '';
    output.on('data', (d) => { text += d; });
    const values = [
      'x'.repeat(300000),
      'échappé \u00e9 \\ "cité"\n\t',
      'Ł\u4e00😀 \ud800',
      `${'a'.repeat(100000)}é${'b'.repeat(100000)}`,
    ];
    const lines = values.map((value) => Buffer.from(`${JSON.stringify({ action: 'test.digest', args: { value } })}\n`));
    // Bytes that are not UTF-8 read as U+FFFD, as a UTF-8 decoding reads them.
    lines.push(Buffer.concat([Buffer.from('{"action":"test.digest","args":{"value":"a'), Buffer.from([0xff, 0xc3]), Buffer.from('b"}}\n')]));
    const all = Buffer.concat([...lines, Buffer.from('{"action":"stop"}\n')]);
    // Chunks that cut lines (and characters) anywhere.
    for (let at = 0; at < all.length; at += 65521) input.write(all.subarray(at, at + 65521));
    await done;
    const replies = text.split('\n').slice(0, -1).map((line) => JSON.parse(line));
    assert.deepEqual(replies, [...values, 'a\ufffd\ufffdb'].map(digest));
  });
});

describe('serve on its standard descriptors', () => {
  // A child process serves a digest action and a large reply on pipes the test made (named pipes, whose
  // capacity is that of a pipe: 64 KiB), opened apart from the test's own ends; the test writes once the
  // child's first read waits. "non-blocking": something in the child uses process.stdin and process.stdout
  // first, as a library may, and Node makes both pipes non-blocking: the first read and a write into a full
  // pipe then meet EAGAIN, and the streams carry the rest.
  const CHILD = `
    import { createHash } from 'node:crypto';
    import { writeSync } from 'node:fs';
    import { descriptorInput, descriptorOutput, serve } from ${JSON.stringify(new URL('../worker.mjs', import.meta.url).href)};
    if (process.argv[1] === 'non-blocking') { process.stdin; process.stdout; }
    const digest = (value) => ({ n: value.length, h: createHash('sha256').update(value, 'utf16le').digest('hex') });
    const actions = { 'test.digest': async (req) => digest(req.args.value), 'test.big': async (req) => ({ ok: true, data: 'z'.repeat(req.args.n) }) };
    const serving = serve({ modules: [{ actions }], input: descriptorInput(0), output: descriptorOutput(1, () => process.stdout) });
    // Its first read is under way, on a pipe still empty.
    writeSync(2, 'prêt\\n');
    await serving;
  `;
  const digest = (value) => ({ n: value.length, h: createHash('sha256').update(value, 'utf16le').digest('hex') });
  const VALUES = ['x'.repeat(300000), 'échappé \\ "cité"\n\t', `${'a'.repeat(100000)}é${'b'.repeat(100000)}`, 'Ł\u4e00😀'];
  const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

  async function run(mode) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'talvo-tubes-'));
    const [inPath, outPath] = [path.join(dir, 'in'), path.join(dir, 'out')];
    assert.equal(spawnSync('mkfifo', [inPath, outPath]).status, 0);
    const { O_RDONLY, O_WRONLY, O_NONBLOCK } = fs.constants;
    const waitless = fs.openSync(inPath, O_RDONLY | O_NONBLOCK);
    const toChild = await fsp.open(inPath, O_WRONLY);
    const childIn = fs.openSync(inPath, O_RDONLY);
    fs.closeSync(waitless);
    const outWaitless = fs.openSync(outPath, O_RDONLY | O_NONBLOCK);
    const childOut = fs.openSync(outPath, O_WRONLY);
    const fromChild = await fsp.open(outPath, O_RDONLY);
    fs.closeSync(outWaitless);
    fs.rmSync(dir, { recursive: true });
    const child = spawn(process.execPath, ['--input-type=module', '-e', CHILD, mode], { stdio: [childIn, childOut, 'pipe'] });
    fs.closeSync(childIn);
    fs.closeSync(childOut);
    let stderr = '';
    let ready;
    const started = new Promise((resolve) => { ready = resolve; });
    child.stderr.on('data', (d) => {
      stderr += d;
      if (stderr.includes('prêt')) ready();
    });
    const exited = new Promise((resolve) => child.on('exit', (code) => { ready(); resolve(code); }));

    const lines = VALUES.map((value) => `${JSON.stringify({ action: 'test.digest', args: { value } })}\n`);
    // A reply larger than the pipe, read only once the test has waited.
    lines.splice(2, 0, '{"action":"test.big","args":{"n":120000}}\n');
    const all = Buffer.from(`${lines.join('')}{"action":"stop"}\n`);
    await started;
    const writing = (async () => {
      for (let at = 0, i = 0; at < all.length; at += 40000, i += 1) {
        await toChild.write(all.subarray(at, at + 40000));
        if (i % 3 === 0) await sleep(30);
      }
      await toChild.close();
    })();
    await sleep(300);
    const got = [];
    const buf = Buffer.alloc(65536);
    for (let r = await fromChild.read(buf, 0, buf.length, null); r.bytesRead > 0; r = await fromChild.read(buf, 0, buf.length, null)) {
      got.push(Buffer.from(buf.subarray(0, r.bytesRead)));
    }
    await fromChild.close();
    await writing;
    assert.equal(await exited, 0, stderr);
    const replies = Buffer.concat(got).toString('utf8').split('\n');
    assert.equal(replies.pop(), '', 'every reply ends with its line end');
    return replies.map((line) => JSON.parse(line));
  }

  for (const mode of ['blocking', 'non-blocking']) {
    test(`${mode} pipes: lines cut anywhere and a reply larger than the pipe, each answered whole and in order`, async () => {
      const replies = await run(mode);
      const expected = VALUES.map(digest);
      expected.splice(2, 0, { ok: true, data: 'z'.repeat(120000) });
      assert.deepEqual(replies, expected);
    });
  }
});

describe('modules loaded on demand', () => {
  test('a module is loaded by the first action of its prefix, once; only a loaded module shuts down', async () => {
    const loads = { a: 0, b: 0 };
    let shutdowns = 0;
    let failNext = true;
    const modules = [
      { prefix: 'a.', load: async () => { loads.a += 1; return { actions: { 'a.echo': async (req) => req.args }, shutdown: async () => { shutdowns += 1; } }; } },
      { prefix: 'b.', load: async () => { loads.b += 1; return { actions: { 'b.x': async () => ({ ok: true }) }, shutdown: async () => { shutdowns += 10; } }; } },
      {
        prefix: 'c.',
        load: async () => {
          if (failNext) {
            failNext = false;
            throw new Error('module cassé');
          }
          return { actions: { 'c.x': async () => ({ ok: true, c: 1 }) } };
        },
      },
    ];
    const registry = buildRegistry(modules);
    const run = async (action, args = {}) => JSON.parse((await handleLine(registry, JSON.stringify({ action, args }))).reply);
    assert.deepEqual(await run('zz.inconnue'), { ok: false, error: 'Action inconnue : « zz.inconnue »' });
    assert.deepEqual(loads, { a: 0, b: 0 });
    assert.deepEqual(await run('a.echo', { n: 1 }), { n: 1 });
    assert.deepEqual(await run('a.echo', { n: 2 }), { n: 2 });
    assert.deepEqual(await run('a.autre'), { ok: false, error: 'Action inconnue : « a.autre »' });
    assert.deepEqual(loads, { a: 1, b: 0 });
    // A module that fails to load answers a French error; the next request tries again.
    assert.match((await run('c.x')).error, /^Module du pilote impossible à charger : module cassé$/);
    assert.deepEqual(await run('c.x'), { ok: true, c: 1 });
    await shutdownModules(modules);
    assert.equal(shutdowns, 1);
  });

  test('every action of the worker\'s modules is reached through its own module\'s prefix', async () => {
    const { modules } = await import('../actions.mjs');
    for (const mod of modules) {
      const { actions } = await mod.load();
      assert.ok(Object.keys(actions).length > 0, mod.prefix);
      for (const name of Object.keys(actions)) assert.equal(moduleFor(modules, name), mod, `${name} (${mod.prefix})`);
    }
    const prefixes = modules.map((m) => m.prefix);
    assert.equal(new Set(prefixes).size, prefixes.length);
    // The longest prefix wins, whichever module comes first.
    const loaded = [];
    const registry = buildRegistry([
      { prefix: 'x.', load: async () => { loaded.push('x.'); return { actions: { 'x.un': async () => ({ ok: true }) } }; } },
      { prefix: 'x.deux', load: async () => { loaded.push('x.deux'); return { actions: { 'x.deux': async () => ({ ok: true, deux: 1 }) } }; } },
    ]);
    assert.deepEqual(JSON.parse((await handleLine(registry, '{"action":"x.deux","args":{}}')).reply), { ok: true, deux: 1 });
    assert.deepEqual(JSON.parse((await handleLine(registry, '{"action":"x.un","args":{}}')).reply), { ok: true });
    assert.deepEqual(loaded, ['x.deux', 'x.']);
  });
});

test('a module whose shutdown never ends does not keep the worker alive; the others still shut down', async () => {
  setShutdownLimit(20);
  try {
    const order = [];
    await shutdownModules([
      { shutdown: async () => { order.push('premier'); throw new Error('échec'); } },
      { shutdown: async () => { order.push('second'); } },
      { shutdown: () => new Promise(() => { order.push('bloqué'); }) },
    ]);
    assert.deepEqual(order, ['premier', 'second', 'bloqué']);
  } finally {
    setShutdownLimit(5000);
  }
});
