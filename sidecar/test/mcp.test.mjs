import { describe, it, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import { readFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  actions, shutdown, setLauncherForTests, setTimeoutsForTests, checkLauncher, boundResult,
} from '../lib/mcp.mjs';
import { descendants, isAlive, setKeeperForTests } from '../lib/procs.mjs';
import { nestsDeeperThan, setListBoundsForTests } from '../lib/mcp-client.mjs';
import { jsonBytes } from '../lib/bound.mjs';
import { commandFor, fakeNpx } from './fixtures/mcp-server.mjs';
import { buildKeeper, layOutWorker } from './fixtures/job-keeper.mjs';
import { startWorker } from './worker-process.mjs';
import { modules } from '../actions.mjs';
import { buildRegistry, handleLine } from '../worker.mjs';

const MAX_REPLY_BYTES = 128000;

async function makeFolder() {
  const base = await fs.realpath(await fs.mkdtemp(path.join(os.tmpdir(), 'talvo-mcp-')));
  const root = path.join(base, 'racine');
  const backups = path.join(base, 'sauvegardes', 'm1');
  await fs.mkdir(root);
  await fs.mkdir(backups, { recursive: true });
  return {
    base,
    root,
    req: (action, args = {}) => ({
      action, args, backups, browserMcp: false, deploiement: null, officeHelper: null, origins: [], root,
    }),
  };
}

const run = (req) => actions[req.action](req);

// The reply line the worker writes for req, parsed, with its length in bytes.
const registry = buildRegistry(modules);
async function replyTo(req) {
  const { reply } = await handleLine(registry, JSON.stringify(req));
  return { ...JSON.parse(reply), lineBytes: Buffer.byteLength(reply) };
}

async function rejectsWith(promise, pattern) {
  await assert.rejects(promise, (err) => {
    assert.equal(err.name, 'UserError', `not a UserError: ${err.stack}`);
    assert.match(err.message, pattern);
    return true;
  });
}

// The reply as the worker would write it: one line within the protocol's bound.
function assertLineFits(reply) {
  assert.ok(Buffer.byteLength(JSON.stringify(reply)) + 1 <= MAX_REPLY_BYTES, 'reply line too long');
}

describe('mcp.local: launcher check', () => {
  it('accepts only pinned npx and uvx packages, with the program\'s texts, version first', () => {
    const table = [
      [{ lanceur: 'npx', paquet: '@tools/server-files', version: '1.2.3' }, 'npx -y @tools/server-files@1.2.3'],
      [{ lanceur: 'uvx', paquet: 'mcp-server_git.2', version: '1.2.3-beta+5' }, 'uvx mcp-server_git.2==1.2.3-beta+5'],
      [{ lanceur: 'NPX', paquet: 'x', version: 'latest' }, /^Version épinglée requise/],
      [{ lanceur: 'npx', paquet: 'x', version: 'x1.2' }, /^Version épinglée requise/],
      [{ lanceur: 'npx', paquet: 'x', version: '' }, /^Version épinglée requise/],
      [{ lanceur: 'npx', paquet: 'x', version: `1${'0'.repeat(41)}` }, /^Version épinglée requise/],
      [{ lanceur: 'NPX', paquet: 'x', version: '1.0.0' }, /^Lanceur : npx ou uvx$/],
      [{ lanceur: 'sh', paquet: 'x', version: '1.0.0' }, /^Lanceur : npx ou uvx$/],
      [{ lanceur: 'npx', paquet: '@tools', version: '1.0.0' }, /^Nom de paquet npm invalide$/],
      [{ lanceur: 'npx', paquet: 'Express', version: '1.0.0' }, /^Nom de paquet npm invalide$/],
      [{ lanceur: 'npx', paquet: '--yes', version: '1.0.0' }, /^Nom de paquet npm invalide$/],
      [{ lanceur: 'npx', version: '1.0.0' }, /^Nom de paquet npm invalide$/],
      [{ lanceur: 'uvx', paquet: '-pkg', version: '1.0.0' }, /^Nom de paquet PyPI invalide$/],
      [{ lanceur: 'uvx', paquet: 'a'.repeat(102), version: '1.0.0' }, /^Nom de paquet PyPI invalide$/],
      [{ lanceur: 'uvx', paquet: 'a;rm', version: '1.0.0' }, /^Nom de paquet PyPI invalide$/],
    ];
    for (const [args, expected] of table) {
      if (typeof expected === 'string') assert.equal(checkLauncher(args).commande, expected);
      else assert.throws(() => checkLauncher(args), (err) => err.name === 'UserError' && expected.test(err.message), JSON.stringify(args));
    }
  });

  it('measures a message\'s nesting on its text, brackets inside strings aside', () => {
    const nested = (depth) => `${'{"k":['.repeat(depth / 2)}1${']}'.repeat(depth / 2)}`;
    const table = [
      [nested(256), false],
      [nested(258), true],
      [`{"t":"${'['.repeat(1000)}"}`, false],
      [`{"t":"\\"${'{'.repeat(1000)}\\\\"}`, false],
      [`["\\\\",${'['.repeat(300)}]`, true],
      [`${']'.repeat(500)}[[1]]`, false],
    ];
    for (const [text, deeper] of table) assert.equal(nestsDeeperThan(Buffer.from(text), 256), deeper, text.slice(0, 40));
  });

  it('keeps a tool result within the reply bound, saying it was cut', () => {
    const big = { content: [{ type: 'text', text: '"é\n'.repeat(200_000) }, { type: 'image', mimeType: 'image/png', data: 'A'.repeat(500_000) }] };
    const out = boundResult(big, 100_000);
    assert.equal(out.tronque, true);
    assert.ok(jsonBytes(out) <= 100_000);
    assert.ok(out.contenu[0].text.length > 10_000);
    const small = { content: [{ type: 'text', text: 'ok' }], structuredContent: { n: 1 } };
    assert.deepEqual(boundResult(small, 100_000), { contenu: small.content, structure: { n: 1 }, tronque: false });
  });
});

describe('mcp.local: servers started through the launcher', () => {
  let fx;
  const savedPath = process.env.PATH;

  before(async () => {
    fx = await makeFolder();
    setKeeperForTests(await buildKeeper());
    // The launcher's package name picks the fixture's mode; "fixture-absent" a program that is not there.
    setLauncherForTests(({ paquet }) => {
      if (paquet === 'fixture-absent') return { command: path.join(fx.base, 'absent', 'npx'), args: [] };
      return paquet.startsWith('fixture-') ? commandFor(paquet.slice('fixture-'.length)) : null;
    });
  });

  afterEach(async () => {
    process.env.PATH = savedPath;
    setTimeoutsForTests({ start: 840_000, call: 840_000, list: 20_000, outputCheck: 10_000 });
    setListBoundsForTests(null);
    await shutdown();
  });

  after(async () => {
    setLauncherForTests(null);
    setKeeperForTests(null);
    await fs.rm(fx.base, { recursive: true, force: true });
  });

  const startArgs = (mode) => ({ lanceur: 'npx', paquet: `fixture-${mode}`, version: '1.0.0' });

  it('starts a server in the granted folder, lists its tools, calls one and stops it', async () => {
    const started = await run(fx.req('mcp.local.start', startArgs('normal')));
    assert.equal(started.ok, true);
    assert.equal(started.commande, 'npx -y fixture-normal@1.0.0');
    assert.ok(started.outils.some((t) => t.nom === 'echo' && t.schema.required[0] === 'texte'));
    const { id } = started;

    const listed = await run(fx.req('mcp.local.list'));
    assert.deepEqual(listed.serveurs.map((s) => [s.id, s.actif]), [[id, true]]);
    const tools = await run(fx.req('mcp.local.list', { id }));
    assert.equal(tools.outils.length, 9);

    const echoed = await run(fx.req('mcp.local.call', { id, outil: 'echo', arguments: { texte: 'bonjour' } }));
    assert.deepEqual(echoed.contenu, [{ type: 'text', text: 'écho : bonjour' }]);
    const cwd = await run(fx.req('mcp.local.call', { id, outil: 'dossier' }));
    assert.equal(cwd.contenu[0].text, fx.root);

    // A process the server started ends with it.
    const child = Number((await run(fx.req('mcp.local.call', { id, outil: 'enfant' }))).contenu[0].text);
    assert.ok(isAlive(child));
    assert.deepEqual(await run(fx.req('mcp.local.stop', { id })), { ok: true, id, arrete: true });
    assert.equal(isAlive(child), false);
    await rejectsWith(run(fx.req('mcp.local.call', { id, outil: 'echo', arguments: { texte: 'x' } })), /^Serveur MCP inconnu/);
    assert.deepEqual((await run(fx.req('mcp.local.list'))).serveurs, []);
  });

  it('answers a server crash, a tool error and a bad call with French sentences', async () => {
    const { id } = await run(fx.req('mcp.local.start', startArgs('normal')));
    await rejectsWith(run(fx.req('mcp.local.call', { id, outil: 'erreur' })), /^L’outil « erreur » a échoué : refusé par l’outil$/);
    await rejectsWith(run(fx.req('mcp.local.call', { id, outil: 'echo', arguments: [1] })), /^« arguments » : un objet est attendu$/);
    await rejectsWith(run(fx.req('mcp.local.call', { id })), /^« outil » requis/);
    await rejectsWith(run(fx.req('mcp.local.call', { id, outil: 'plante' })), /s’est arrêté pendant « plante » : boom : plantage volontaire$/);
    // The dead server is shown as such, and reached again it says so.
    assert.equal((await run(fx.req('mcp.local.list'))).serveurs[0].actif, false);
    await rejectsWith(run(fx.req('mcp.local.call', { id, outil: 'echo', arguments: { texte: 'x' } })), /s’est arrêté/);
  });

  it('reports a server that dies before the handshake, with what it said', async () => {
    await rejectsWith(run(fx.req('mcp.local.start', startArgs('crash-at-start'))), /s’est arrêté au démarrage : module introuvable : serveur-exemple$/);
    assert.deepEqual((await run(fx.req('mcp.local.list'))).serveurs, []);
  });

  it('bounds large replies to one protocol line', async () => {
    const many = await run(fx.req('mcp.local.start', startArgs('many-tools')));
    assert.equal(many.tronque, true);
    assert.ok(many.outils.length > 10);
    assertLineFits(many);
    const { id } = await run(fx.req('mcp.local.start', startArgs('normal')));
    const big = await run(fx.req('mcp.local.call', { id, outil: 'gros', arguments: { octets: 1_000_000 } }));
    assert.equal(big.tronque, true);
    assertLineFits(big);
    const image = await run(fx.req('mcp.local.call', { id, outil: 'image' }));
    assert.equal(image.contenu[0].text, 'capture');
    assert.equal(image.contenu[1].omis, 'donnée trop volumineuse pour la réponse');
    assertLineFits(image);
  });

  it('answers a call that succeeded as a success, cut to the reply, whatever makes its result too large', async () => {
    const { id } = await run(fx.req('mcp.local.start', startArgs('raw-page-1')));
    const LEFT_OUT = 'donnée trop volumineuse pour la réponse';
    const table = [
      ['a text item with a _meta of 300 000 bytes', 'meta-texte', (c) => assert.deepEqual(c, [{ type: 'text', text: 'fait' }])],
      ['a small image with a _meta of 300 000 bytes', 'meta-image', (c) => assert.deepEqual(c, [{ type: 'image', mimeType: 'image/png', data: 'AAAA' }])],
      ['a long text and a long _meta', 'texte-et-meta', (c) => {
        assert.deepEqual(Object.keys(c[0]), ['type', 'text']);
        assert.ok(/^t{90000,}$/.test(c[0].text), `${c[0].text.length} characters kept`);
      }],
      ['an image whose mimeType and data are long', 'type-mime', (c) => assert.deepEqual(c, [{ type: 'image', omis: LEFT_OUT }])],
      ['annotations of 50 000 audiences', 'audience', (c) => assert.deepEqual(c, [{ type: 'text', text: 'fait' }])],
      ['a resource link with a long description', 'lien', (c) => assert.deepEqual(c, [{ type: 'resource_link', uri: 'file:///rapport.txt', name: 'rapport' }])],
      ['an embedded resource with a long text', 'ressource', (c) => assert.deepEqual(c, [{ type: 'resource', omis: LEFT_OUT }])],
      ['a long structured content', 'structure', (c, r) => {
        assert.deepEqual(c, [{ type: 'text', text: 'fait' }]);
        assert.equal(r.structure, undefined);
      }],
      ['100 000 items', 'elements', (c) => {
        assert.deepEqual(c[0], { type: 'text', text: 'élément 0' });
        assert.ok(c.length > 1000 && c.length < 100_000, `${c.length} items kept`);
      }],
    ];
    for (const [what, outil, check] of table) {
      const reply = await replyTo(fx.req('mcp.local.call', { id, outil }));
      assert.equal(reply.ok, true, `${what}: ${JSON.stringify(reply).slice(0, 300)}`);
      assert.equal(reply.tronque, true, what);
      assert.ok(reply.lineBytes <= MAX_REPLY_BYTES, what);
      check(reply.contenu, reply);
    }
    // Members of the result besides its content are never shown: nothing to cut.
    const extra = await replyTo(fx.req('mcp.local.call', { id, outil: 'meta-resultat' }));
    assert.deepEqual([extra.ok, extra.contenu, extra.tronque], [true, [{ type: 'text', text: 'fait' }], false]);
    // A name whose echo would not leave room for the result: refused before anything is called.
    const { ok, error } = await replyTo(fx.req('mcp.local.call', { id, outil: 'n'.repeat(100_000) }));
    assert.deepEqual({ ok, error }, { ok: false, error: '« outil » : nom trop long (plus de 20000 octets), aucun outil n’a été appelé' });
  });

  it('keeps the tools of all its servers within one bound: a start or a list past it stops that server only', async () => {
    const kept = /^Outils du serveur MCP « npx -y fixture-raw-output-text(-grows)?-3800@1\.0\.0 » trop lourds à garder avec ceux des autres serveurs \(plus de 16 Mo de la mémoire du pilote en tout\) : serveur arrêté ; arrêtez d’abord un serveur dont vous n’avez plus besoin \(mcp\.local\.stop\)$/;
    // Each declares an output schema of 3.8 MiB of text: two are kept, not three.
    const first = await run(fx.req('mcp.local.start', startArgs('raw-output-text-3800')));
    const growing = await run(fx.req('mcp.local.start', startArgs('raw-output-text-grows-3800')));
    const second = await run(fx.req('mcp.local.start', startArgs('raw-output-text-3800')));
    await rejectsWith(run(fx.req('mcp.local.start', startArgs('raw-output-text-3800'))), kept);
    // A list asked again that has grown past the bound stops its server, which says why when reached again.
    await rejectsWith(run(fx.req('mcp.local.list', { id: growing.id })), kept);
    await rejectsWith(run(fx.req('mcp.local.call', { id: growing.id, outil: 'o0' })), kept);
    assert.deepEqual((await run(fx.req('mcp.local.list'))).serveurs.map((s) => [s.id, s.actif]),
      [[first.id, true], [growing.id, false], [second.id, true]]);
    for (const { id } of [first, second]) {
      assert.deepEqual((await run(fx.req('mcp.local.call', { id, outil: 'o0' }))).contenu, [{ type: 'text', text: 'appel de o0' }]);
    }
    // A server stopped makes room again.
    await run(fx.req('mcp.local.stop', { id: second.id }));
    assert.equal((await run(fx.req('mcp.local.start', startArgs('raw-output-text-3800')))).ok, true);
  });

  it('gives up on a tool that never answers, within its time limit', async () => {
    setTimeoutsForTests({ call: 300 });
    const { id } = await run(fx.req('mcp.local.start', startArgs('normal')));
    await rejectsWith(run(fx.req('mcp.local.call', { id, outil: 'attend' })), /n’a pas répondu à temps pendant « attend »$/);
  });

  it('stops every server when the worker ends', async () => {
    const a = await run(fx.req('mcp.local.start', startArgs('normal')));
    const b = await run(fx.req('mcp.local.start', startArgs('normal')));
    const children = [];
    for (const { id } of [a, b]) {
      children.push(Number((await run(fx.req('mcp.local.call', { id, outil: 'enfant' }))).contenu[0].text));
    }
    assert.ok(children.every(isAlive));
    await shutdown();
    assert.ok(!children.some(isAlive));
    assert.deepEqual((await run(fx.req('mcp.local.list'))).serveurs, []);
  });

  it('says clearly that a launcher is not installed', async () => {
    process.env.PATH = fx.base;
    await rejectsWith(
      run(fx.req('mcp.local.start', { lanceur: 'uvx', paquet: 'mcp-server-git', version: '1.0.0' })),
      /^uvx n’est pas installé sur ce PC \(il vient avec uv\) : impossible de lancer « uvx mcp-server-git==1.0.0 »$/,
    );
    await rejectsWith(
      run(fx.req('mcp.local.start', { lanceur: 'npx', paquet: 'left-pad', version: '1.3.0' })),
      /^npx n’est pas installé sur ce PC/,
    );
    // Gone between the look-up and the start: the keeper says the program could not start.
    await rejectsWith(
      run(fx.req('mcp.local.start', { lanceur: 'npx', paquet: 'fixture-absent', version: '1.0.0' })),
      /^npx n’est pas installé sur ce PC \(il vient avec Node\.js \(npm\)\) : impossible de lancer « npx -y fixture-absent@1\.0\.0 »$/,
    );
  });

  // Nothing of any server left: every keeper this process started has ended, and no server is registered
  // as running.
  async function nothingRunning(what) {
    assert.deepEqual(descendants(process.pid), [], what);
    assert.ok((await run(fx.req('mcp.local.list'))).serveurs.every((s) => !s.actif), what);
  }

  it('refuses a tool list past its bounds, all pages together, and stops its server', async () => {
    const table = [
      ['one page of 100 000 tools', 'raw-page-100000', null],
      ['pages of 40 tools without end, past the count', 'raw-pages-40', { tools: 100 }],
      ['pages of 40 tools without end, past the bytes', 'raw-pages-40', { bytes: 4096 }],
    ];
    for (const [what, mode, bounds] of table) {
      setListBoundsForTests(null);
      if (bounds) setListBoundsForTests(bounds);
      await rejectsWith(
        run(fx.req('mcp.local.start', startArgs(mode))),
        new RegExp(`^Liste d’outils du serveur MCP « npx -y fixture-${mode}@1\\.0\\.0 » trop longue \\(plus de \\d+ outils ou [\\d.]+ Mo\\) : serveur arrêté$`),
      );
      assert.deepEqual((await run(fx.req('mcp.local.list'))).serveurs, [], what);
      await nothingRunning(what);
    }
    // A list asked again that has grown past them: the server is stopped, and says why when reached again.
    setListBoundsForTests(null);
    const { id } = await run(fx.req('mcp.local.start', startArgs('normal')));
    setListBoundsForTests({ tools: 5 });
    await rejectsWith(run(fx.req('mcp.local.list', { id })), /trop longue \(plus de 5 outils ou 4 Mo\) : serveur arrêté$/);
    await rejectsWith(run(fx.req('mcp.local.call', { id, outil: 'echo', arguments: { texte: 'x' } })), /trop longue/);
    await nothingRunning('list asked again');
  });

  it('stops a server that floods requests while it no longer reads its input', async () => {
    // Room for a loaded machine: the flood passes the bounds well before the call's own limit.
    setTimeoutsForTests({ call: 30000 });
    const { id } = await run(fx.req('mcp.local.start', startArgs('raw-ping-flood')));
    await rejectsWith(
      run(fx.req('mcp.local.call', { id, outil: 'x' })),
      /^Le serveur MCP « npx -y fixture-raw-ping-flood@1\.0\.0 » ne lit plus ce qui lui est envoyé \(plus de 9 Mo ou 10000 messages en attente\) : serveur arrêté$/,
    );
    await nothingRunning('flood');
  });

  it('notices at once a server that closes its output and lives on', async () => {
    setTimeoutsForTests({ call: 5000 });
    const { id } = await run(fx.req('mcp.local.start', startArgs('raw-closes-output')));
    const begun = Date.now();
    await rejectsWith(
      run(fx.req('mcp.local.call', { id, outil: 'x' })),
      /^Le serveur MCP « npx -y fixture-raw-closes-output@1\.0\.0 » a fermé sa sortie sans s’arrêter : serveur arrêté$/,
    );
    assert.ok(Date.now() - begun < 4000, `noticed after ${Date.now() - begun} ms`);
    await nothingRunning('closed output');
  });

  it('answers a message nested 100 000 levels deep or over 8 MiB in French, the server stopped', async () => {
    const deep = (mode) => new RegExp(`^Réponse du serveur MCP « npx -y fixture-${mode}@1\\.0\\.0 » trop imbriquée \\(plus de 256 niveaux\\) : serveur arrêté$`);
    const large = /^Réponse du serveur MCP trop volumineuse \(plus de 8 Mo\) : serveur arrêté$/;
    const table = [
      ['deep, in the initialize reply', 'raw-deep-init', null, deep],
      ['deep, in a tool\'s input schema', 'raw-deep-schema', null, deep],
      ['deep, in a tool\'s result', 'raw-deep-result', 'x', deep],
      ['a line of 9 MiB', 'raw-huge-result', 'x', () => large],
      ['a line without end', 'raw-endless-line', 'x', () => large],
    ];
    for (const [what, mode, tool, expected] of table) {
      if (tool) {
        const { id } = await run(fx.req('mcp.local.start', startArgs(mode)));
        await rejectsWith(run(fx.req('mcp.local.call', { id, outil: tool })), expected(mode));
      } else {
        // A start that fails leaves nothing registered.
        await rejectsWith(run(fx.req('mcp.local.start', startArgs(mode))), expected(mode));
        assert.deepEqual((await run(fx.req('mcp.local.list'))).serveurs, [], what);
      }
      await nothingRunning(what);
    }
  });

  it('checks a structured result against its tool\'s output schema without holding the worker\'s thread', async () => {
    const { id } = await run(fx.req('mcp.local.start', startArgs('raw-sortie-2')));
    const valid = await run(fx.req('mcp.local.call', { id, outil: 'valide' }));
    assert.deepEqual(valid.structure, { v: 'aaa' });
    const table = [
      ['motif', { a: 3 }, /^Réponse de l’outil « motif » refusée : elle ne suit pas le schéma de sortie déclaré \(.*pattern.*\)$/],
      ['sans-structure', {}, /^L’outil « sans-structure » déclare un schéma de sortie mais n’a pas renvoyé de contenu structuré$/],
      ['s1', {}, /^L’outil « s1 » déclare un schéma de sortie/],
    ];
    for (const [outil, args, expected] of table) await rejectsWith(run(fx.req('mcp.local.call', { id, outil, arguments: args })), expected);

    // "^(a+)+$" against 28 "a" then "!": seconds of backtracking (minutes at 46), ended at the check's limit
    // while the worker's timers go on.
    setTimeoutsForTests({ outputCheck: 500 });
    let last = Date.now();
    let longestGap = 0;
    const ticks = setInterval(() => {
      longestGap = Math.max(longestGap, Date.now() - last);
      last = Date.now();
    }, 10);
    const begun = Date.now();
    try {
      await rejectsWith(
        run(fx.req('mcp.local.call', { id, outil: 'motif', arguments: { a: 28 } })),
        /^Réponse de l’outil « motif » refusée : sa vérification contre le schéma de sortie déclaré a dépassé 1 s \(motif trop coûteux \?\)$/,
      );
      // One more tick: a gap that ended with the answer is counted.
      await new Promise((resolve) => setTimeout(resolve, 30));
    } finally {
      clearInterval(ticks);
    }
    assert.ok(Date.now() - begun < 3000, `answered after ${Date.now() - begun} ms`);
    assert.ok(longestGap < 400, `the worker's thread was held ${longestGap} ms`);
    // The server itself is not at fault for a costly pattern: it stays (checked within the usual limit: a
    // check's thread takes a while to start on a loaded machine).
    setTimeoutsForTests({ outputCheck: 10_000 });
    assert.deepEqual((await run(fx.req('mcp.local.call', { id, outil: 'valide' }))).structure, { v: 'aaa' });
  });

  it('refuses unknown ids and unchecked launchers', async () => {
    await rejectsWith(run(fx.req('mcp.local.stop', { id: 'mcp999' })), /^Serveur MCP inconnu : « mcp999 »/);
    await rejectsWith(run(fx.req('mcp.local.stop', {})), /^« id » du serveur MCP requis/);
    await rejectsWith(run(fx.req('mcp.local.start', { lanceur: 'npx', paquet: 'x', version: 'latest' })), /^Version épinglée/);
  });
});

// The session of a process, from /proc/<pid>/stat; null when it is gone.
async function sessionOf(pid) {
  try {
    const stat = await fs.readFile(`/proc/${pid}/stat`, 'utf8');
    return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[3]);
  } catch {
    return null;
  }
}

function ignoresSigterm(pid) {
  const ignored = readFileSync(`/proc/${pid}/status`, 'utf8').match(/^SigIgn:\s*([0-9a-f]+)$/m)[1];
  return (BigInt(`0x${ignored}`) & (1n << 14n)) !== 0n;
}

async function goneWithin(pid, ms) {
  const until = Date.now() + ms;
  while (isAlive(pid) && Date.now() < until) await new Promise((r) => setTimeout(r, 25));
  return !isAlive(pid);
}

describe('mcp.local: what a server starts ends with it', () => {
  let fx;
  let env;
  const killLater = [];

  before(async () => {
    fx = await makeFolder();
    env = { ...process.env, PATH: `${fakeNpx()}:${process.env.PATH}` };
  });

  after(async () => {
    for (const pid of killLater) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // Gone, as it should be.
      }
    }
    await fs.rm(fx.base, { recursive: true, force: true });
  });

  const start = { lanceur: 'npx', paquet: 'fixture-normal', version: '1.0.0' };

  it('ends a daemonised descendant with mcp.local.stop, "stop", the worker\'s kill and the server\'s own end', async () => {
    const worker = await layOutWorker();
    const endings = [
      ['mcp.local.stop', async (w, id) => {
        assert.deepEqual(await w.request(fx.req('mcp.local.stop', { id })), { ok: true, id, arrete: true });
      }],
      ['stop', async (w) => {
        assert.deepEqual(await w.stop(), { code: 0, signal: null });
      }],
      ['SIGKILL of the worker', async (w) => {
        w.child.kill('SIGKILL');
        await w.exited;
      }],
      ['the server\'s own end', async (w, id) => {
        const crashed = await w.request(fx.req('mcp.local.call', { id, outil: 'plante' }));
        assert.match(crashed.error, /s’est arrêté pendant « plante »/);
      }],
    ];
    for (const [ending, end] of endings) {
      const w = startWorker({ worker, env });
      try {
        const started = await w.request(fx.req('mcp.local.start', start));
        assert.equal(started.ok, true, `${ending}: ${JSON.stringify(started)} ${w.stderr()}`);
        const called = await w.request(fx.req('mcp.local.call', { id: started.id, outil: 'demon' }));
        const daemon = Number(called.contenu[0].text);
        killLater.push(daemon);
        assert.ok(isAlive(daemon), ending);
        // It left the session of the worker and its server, and its parent ended: only the job holds it.
        assert.notEqual(await sessionOf(daemon), await sessionOf(w.child.pid), ending);
        assert.equal(ignoresSigterm(daemon), true, ending);
        await end(w, started.id);
        assert.ok(await goneWithin(daemon, 3000), `${ending}: the daemon ${daemon} still runs`);
      } finally {
        w.child.kill('SIGKILL');
      }
    }
  });

  it('refuses to start a server when the keeper is missing, with nothing started', async () => {
    const w = startWorker({ worker: await layOutWorker({ withKeeper: false }), env });
    try {
      assert.deepEqual(await w.request(fx.req('mcp.local.start', start)), {
        ok: false,
        error: 'Impossible de lancer le serveur MCP « npx -y fixture-normal@1.0.0 » : le gardien de processus « talvo-job-keeper » manque dans le dossier de Talvo Desktop (sans lui, ce qui serait lancé pourrait survivre à son arrêt). Réinstallez Talvo Desktop.',
      });
      assert.deepEqual((await w.request(fx.req('mcp.local.list'))).serveurs, []);
      // Not one child: the server never started.
      assert.deepEqual(descendants(w.child.pid), []);
    } finally {
      await w.stop();
    }
  });
});

describe('mcp.local: the worker, its heap at 128 MB, against servers that would exhaust it', () => {
  it('answers in French and lives through them', async () => {
    const fx = await makeFolder();
    const env = { ...process.env, PATH: `${fakeNpx()}:${process.env.PATH}` };
    const w = startWorker({ worker: await layOutWorker(), env });
    // A worker that ended answers no more: said as such.
    const ask = (req) => Promise.race([
      w.request(req), w.exited.then((end) => ({ ok: false, error: `the worker ended (${JSON.stringify(end)})` })),
    ]);
    const start = (mode) => ask(fx.req('mcp.local.start', { lanceur: 'npx', paquet: `fixture-${mode}`, version: '1.0.0' }));
    const alive = async (what) => {
      const listed = await ask(fx.req('mcp.local.list'));
      assert.equal(listed.ok, true, `${what}: ${JSON.stringify(listed)} ${w.stderr().slice(-1000)}`);
    };
    try {
      // Pages of 60 000 small tools and a next cursor, without end.
      const paged = await start('raw-pages-60000');
      assert.match(paged.error ?? '', /^Liste d’outils du serveur MCP « npx -y fixture-raw-pages-60000@1\.0\.0 » trop longue/, JSON.stringify(paged));
      await alive('paged list');

      // Requests without end while the server reads nothing more.
      const flooding = await start('raw-ping-flood');
      assert.equal(flooding.ok, true, JSON.stringify(flooding));
      const flooded = await ask(fx.req('mcp.local.call', { id: flooding.id, outil: 'x' }));
      assert.match(flooded.error ?? '', /ne lit plus ce qui lui est envoyé .* : serveur arrêté$/, JSON.stringify(flooded));
      await alive('flood');

      // 3 000 tools that declare an output schema, listed again and again.
      const declaring = await start('raw-sortie-3000');
      assert.equal(declaring.ok, true, JSON.stringify(declaring));
      for (let i = 0; i < 16; i++) {
        const listed = await ask(fx.req('mcp.local.list', { id: declaring.id }));
        assert.equal(listed.ok, true, `list ${i + 1}: ${JSON.stringify(listed).slice(0, 300)} ${w.stderr().slice(-1000)}`);
      }
      assert.deepEqual(await w.stop(), { code: 0, signal: null });
    } finally {
      w.child.kill('SIGKILL');
      await fs.rm(fx.base, { recursive: true, force: true });
    }
  });
});

describe('mcp.local: what the worker keeps of all its servers, its heap at 128 MB', () => {
  it('refuses in French the servers it could not hold, and the others go on', async () => {
    const fx = await makeFolder();
    const env = { ...process.env, PATH: `${fakeNpx()}:${process.env.PATH}` };
    const w = startWorker({ worker: await layOutWorker(), env });
    const ask = (req) => Promise.race([
      w.request(req), w.exited.then((end) => ({ ok: false, error: `the worker ended (${JSON.stringify(end)}) ${w.stderr().slice(-300)}` })),
    ]);
    const start = (mode) => ask(fx.req('mcp.local.start', { lanceur: 'npx', paquet: `fixture-${mode}`, version: '1.0.0' }));
    const tooCostly = (mode) => new RegExp(`^Réponse du serveur MCP « npx -y fixture-${mode}@1\\.0\\.0 » trop lourde pour la mémoire du pilote \\(elle compte trop d’objets et de valeurs\\) : serveur arrêté$`);
    try {
      const normal = await start('normal');
      const text = await start('raw-output-text-3800');
      assert.deepEqual([normal.ok, text.ok], [true, true], JSON.stringify([normal, text]).slice(0, 300));
      // Three servers, each listing one tool whose input schema holds 3.8 MiB of "{}" (about 85 MB once read).
      for (let i = 0; i < 3; i++) {
        const refused = await start('raw-empty-objects-3891');
        assert.match(refused.error ?? '', tooCostly('raw-empty-objects-3891'), `start ${i + 1}: ${JSON.stringify(refused).slice(0, 300)}`);
      }
      // Output schemas of 3.8 MiB of text: the third such server would pass what is kept of all servers.
      assert.equal((await start('raw-output-text-3800')).ok, true);
      assert.match((await start('raw-output-text-3800')).error ?? '', /^Outils du serveur MCP .* trop lourds à garder avec ceux des autres serveurs/);
      // 8 MiB less a little of "{}" (about 180 MB once read): a notification sent by one server while a call
      // to another runs (which answers once the first has been stopped), then a tool's result.
      const notifying = await start('raw-notifies-8000');
      const waiting = await start('raw-page-1');
      const during = await ask(fx.req('mcp.local.call', { id: waiting.id, outil: 'attend-notification' }));
      assert.deepEqual(during.contenu, [{ type: 'text', text: 'l’autre serveur s’est arrêté pendant l’appel' }], JSON.stringify(during).slice(0, 300));
      const stopped = await ask(fx.req('mcp.local.call', { id: notifying.id, outil: 'o0' }));
      assert.match(stopped.error ?? '', tooCostly('raw-notifies-8000'), JSON.stringify(stopped).slice(0, 300));
      const answer = await ask(fx.req('mcp.local.call', { id: waiting.id, outil: 'vides', arguments: { kio: 8000 } }));
      assert.match(answer.error ?? '', tooCostly('raw-page-1'), JSON.stringify(answer).slice(0, 300));
      // The servers kept answer as before.
      const echoed = await ask(fx.req('mcp.local.call', { id: normal.id, outil: 'echo', arguments: { texte: 'encore là' } }));
      assert.deepEqual(echoed.contenu, [{ type: 'text', text: 'écho : encore là' }], JSON.stringify(echoed).slice(0, 300));
      assert.equal((await ask(fx.req('mcp.local.call', { id: text.id, outil: 'o0' }))).contenu?.[0].text, 'appel de o0');
      assert.deepEqual((await ask(fx.req('mcp.local.list'))).serveurs.map((s) => s.actif), [true, true, true, false, false]);
      assert.deepEqual(await w.stop(), { code: 0, signal: null });
    } finally {
      w.child.kill('SIGKILL');
      await fs.rm(fx.base, { recursive: true, force: true });
    }
  });
});

// The real road, through the npm registry: opt in with TALVO_TEST_NPX=1.
describe('mcp.local: the real npx road', { skip: process.env.TALVO_TEST_NPX !== '1' && 'set TALVO_TEST_NPX=1 to run' }, () => {
  it('starts a published server with npx -y and lists its tools', async () => {
    const fx = await makeFolder();
    try {
      const started = await run(fx.req('mcp.local.start', { lanceur: 'npx', paquet: '@modelcontextprotocol/server-everything', version: '2026.8.31' }));
      assert.ok(started.outils.some((t) => t.nom === 'echo'));
      const echoed = await run(fx.req('mcp.local.call', { id: started.id, outil: 'echo', arguments: { message: 'bonjour' } }));
      assert.match(JSON.stringify(echoed.contenu), /bonjour/);
    } finally {
      await shutdown();
      await fs.rm(fx.base, { recursive: true, force: true });
    }
  });
});
