import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  actions, shutdown, setChromiumArgsForTests, setUserProfileForTests, snapshotElements, readablePage,
} from '../lib/browser.mjs';
import { startSites } from './fixtures/https-pages.mjs';
import { setKeeperForTests } from '../lib/procs.mjs';
import { buildKeeper, layOutWorker, leftWithin, processesWithEnv } from './fixtures/job-keeper.mjs';
import { startWorker } from './worker-process.mjs';

// Processes whose command line names the profile folder (Chromium and the MCP server's own children).
function processesWith(text) {
  const out = [];
  for (const pid of fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      if (fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes(text)) out.push(Number(pid));
    } catch {
      // Ended meanwhile.
    }
  }
  return out;
}

async function rejectsWith(promise, pattern) {
  await assert.rejects(promise, (err) => {
    assert.equal(err.name, 'UserError', `not a UserError: ${err.stack}`);
    assert.match(err.message, pattern);
    return true;
  });
}

describe('snapshot lines of the browser MCP server', () => {
  it('reads role, exact name and reference, quotes included', () => {
    const text = [
      '- generic [active] [ref=e1]:',
      '  - heading "Bonjour" [level=1] [ref=e2]',
      '  - button "Envoyer le \\"dossier\\"" [ref=e3]',
      '  - textbox "Nom" [ref=e5]',
      '  - text: Nom',
    ].join('\n');
    assert.deepEqual(snapshotElements(text), [
      { role: 'generic', name: '', ref: 'e1' },
      { role: 'heading', name: 'Bonjour', ref: 'e2' },
      { role: 'button', name: 'Envoyer le "dossier"', ref: 'e3' },
      { role: 'textbox', name: 'Nom', ref: 'e5' },
    ]);
  });
});

describe('pages of the user\'s profile that the agent may read', () => {
  it('reads only pages of the allowed sites, blank and error pages aside', () => {
    const page = (url) => `### Page\n- Page URL: ${url}\n- Page Title: T\n### Snapshot\n- text: secret`;
    const origins = ['https://exemple.fr'];
    for (const url of ['https://exemple.fr/compte', 'about:blank', 'chrome-error://chromewebdata/']) {
      assert.equal(readablePage(origins, page(url)), page(url));
    }
    for (const url of ['https://banque.exemple.com/', 'chrome://newtab/', 'http://exemple.fr/']) {
      assert.throws(() => readablePage(origins, page(url)), (err) => err.name === 'UserError' && /^La page affichée n’est pas lisible/.test(err.message), url);
    }
    assert.equal(readablePage([], page('https://banque.exemple.com/')), page('https://banque.exemple.com/'));
  });
});

describe('browser.mcp: the user\'s own profile through the browser MCP server', () => {
  let sites;
  let base;
  let profile;
  let root;
  const req = (args, extra = {}) => ({
    action: 'browser.mcp', args, backups: path.join(base, 'sauvegardes', 'm1'), browserMcp: true,
    deploiement: null, officeHelper: null, origins: [sites.origin], root, ...extra,
  });
  const run = (args, extra) => actions['browser.mcp'](req(args, extra));

  before(async () => {
    base = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'talvo-chrome-')));
    profile = path.join(base, 'profil-chromium');
    root = path.join(base, 'racine');
    fs.mkdirSync(profile);
    fs.mkdirSync(root);
    sites = await startSites();
    setChromiumArgsForTests(sites.chromiumArgs);
    setUserProfileForTests(profile);
    setKeeperForTests(await buildKeeper());
  });

  after(async () => {
    await shutdown();
    await sites.stop();
    setChromiumArgsForTests([]);
    setUserProfileForTests(null);
    setKeeperForTests(null);
    fs.rmSync(base, { recursive: true, force: true });
  });

  it('asks to close Chromium when the profile is in use, before starting anything', async () => {
    // Chromium's own mark: a link to "{host}-{pid}" of a running process (this one stands in for it).
    fs.symlinkSync(`${os.hostname()}-${process.pid}`, path.join(profile, 'SingletonLock'));
    try {
      await rejectsWith(run({ op: 'snapshot' }), /^Chromium est ouvert avec votre profil : fermez toutes ses fenêtres/);
      assert.deepEqual(processesWith(profile), []);
    } finally {
      fs.unlinkSync(path.join(profile, 'SingletonLock'));
    }
  });

  it('refuses when the mission does not grant it, and unknown operations', async () => {
    await rejectsWith(run({ op: 'snapshot' }, { browserMcp: false }), /^Chrome via MCP n’est pas accordé pour cette mission$/);
    await rejectsWith(run({ op: 'evaluate' }), /^« op » : navigate, snapshot, click ou type$/);
    await rejectsWith(run({ op: 'navigate', url: `${sites.otherOrigin}/` }), /^Navigation refusée vers https:\/\/localhost:\d+ : ce site n’est pas dans la liste/);
  });

  it('navigates, reads, types and clicks by accessible name in the user\'s profile', async () => {
    const nav = await run({ op: 'navigate', url: `${sites.origin}/` });
    assert.equal(nav.ok, true);
    assert.deepEqual([nav.url, nav.titre], [`${sites.origin}/`, 'Accueil']);
    // The browser runs on the user's profile folder.
    assert.ok(processesWith(profile).length > 0);
    assert.ok(fs.existsSync(path.join(profile, 'Default')));
    const snap = await run({ op: 'snapshot' });
    assert.match(snap.resultat, /button "Envoyer" \[ref=/);
    await run({ op: 'type', name: 'Nom', element: 'textbox', text: 'Ana' });
    const clicked = await run({ op: 'click', name: 'Envoyer', element: 'button' });
    assert.equal(clicked.ok, true);
    const after = await run({ op: 'snapshot' });
    assert.match(after.resultat, /paragraph \[ref=\w+\]: envoyé/);
    assert.doesNotMatch(after.resultat, /tout envoyé/);
    assert.match(after.resultat, /textbox "Nom" \[ref=\w+\]: Ana/);
    await rejectsWith(run({ op: 'click', name: 'Envoy', element: 'button' }), /^Aucun élément « Envoy » \(button\) sur la page$/);
  });

  it('keeps the MCP browser on the allowed origins too', async () => {
    await run({ op: 'navigate', url: `${sites.origin}/` });
    await rejectsWith(run({ op: 'navigate', url: `${sites.origin}/redirection-ailleurs` }), /^Redirection refusée vers https:\/\/localhost:\d+/);
    await rejectsWith(run({ op: 'click', name: 'Autre site', element: 'link' }), /^Navigation refusée vers https:\/\/localhost:\d+/);
    assert.deepEqual(sites.otherHits, []);
  });

  it('answers at once when an allowed page\'s own script leaves for another site as it loads', async () => {
    const table = [
      // [args, page that leaves]
      [{ op: 'navigate', url: `${sites.origin}/depart-href` }, '/depart-href'],
      [{ op: 'navigate', url: `${sites.origin}/depart-replace` }, '/depart-replace'],
      [{ op: 'click', name: 'Départ scripté', element: 'link' }, '/depart-href'],
    ];
    for (const [args, page] of table) {
      if (args.op === 'click') await run({ op: 'navigate', url: `${sites.origin}/` });
      sites.servedAt.delete(page);
      await rejectsWith(run(args), /^Navigation refusée vers https:\/\/localhost:\d+ : ce site n’est pas dans la liste/);
      // Measured from the moment the page that leaves was served: its script runs right after.
      const delay = Date.now() - sites.servedAt.get(page);
      assert.ok(delay < 5000, `${args.op} ${page}: refusal answered ${delay} ms after the page was served`);
      // The tab stayed on the allowed page, and the next operation is answered.
      assert.equal((await run({ op: 'snapshot' })).url, `${sites.origin}${page}`);
    }
    assert.deepEqual(sites.otherHits, []);
  });

  it('ends the server and its browser with the worker', async () => {
    assert.ok(processesWith(profile).length > 0);
    await shutdown();
    assert.deepEqual(processesWith(profile), []);
    assert.equal(fs.existsSync(path.join(profile, 'SingletonLock')), false);
  });
});

describe('browser.mcp behind the worker\'s line protocol', () => {
  const request = (root) => ({
    action: 'browser.mcp', args: { op: 'snapshot' }, backups: path.join(root, 'sauvegardes'), browserMcp: true,
    deploiement: null, officeHelper: null, origins: [], root,
  });

  // Each worker gets a configuration folder of its own (the user's profile is in it): the processes whose
  // environment names it are the worker and everything it started, the server's and Chromium's daemons
  // included.
  async function withWorker(worker, body) {
    const config = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'talvo-config-')));
    const mark = `XDG_CONFIG_HOME=${config}`;
    const w = startWorker({ worker, env: { ...process.env, XDG_CONFIG_HOME: config } });
    try {
      await body(w, request(config), mark);
    } finally {
      w.child.kill('SIGKILL');
      for (const pid of processesWithEnv(mark)) {
        try {
          process.kill(pid, 'SIGKILL');
        } catch {
          // Gone meanwhile.
        }
      }
      fs.rmSync(config, { recursive: true, force: true });
    }
  }

  it('leaves nothing of the server and its browser after "stop" or the worker\'s kill', async () => {
    const worker = await layOutWorker();
    const endings = [
      ['stop', async (w) => assert.deepEqual(await w.stop(), { code: 0, signal: null })],
      ['SIGKILL of the worker', async (w) => {
        w.child.kill('SIGKILL');
        await w.exited;
      }],
    ];
    for (const [ending, end] of endings) {
      await withWorker(worker, async (w, req, mark) => {
        const snap = await w.request(req);
        assert.deepEqual([snap.ok, snap.url], [true, 'about:blank'], `${ending}: ${JSON.stringify(snap)}`);
        // The worker, the server, Chromium and its helpers.
        assert.ok(processesWithEnv(mark).length > 3, ending);
        await end(w);
        assert.deepEqual(await leftWithin(mark, 5000), [], `${ending}: processes left`);
      });
    }
  });

  it('refuses to start the server without the keeper, with nothing started', async () => {
    await withWorker(await layOutWorker({ withKeeper: false }), async (w, req, mark) => {
      assert.deepEqual(await w.request(req), {
        ok: false,
        error: 'Impossible de lancer le serveur MCP du navigateur : le gardien de processus « talvo-job-keeper » manque dans le dossier de Talvo Desktop (sans lui, ce qui serait lancé pourrait survivre à son arrêt). Réinstallez Talvo Desktop.',
      });
      assert.deepEqual(processesWithEnv(mark), [w.child.pid]);
    });
  });
});
