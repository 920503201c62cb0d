import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn } from 'node:child_process';
import {
  actions, shutdown, setChromiumArgsForTests, setUserProfileForTests, setTimeoutsForTests, snapshotElements, readablePage,
  setMcpServerHeapForTests, mcpToolFailure,
} from '../lib/browser-mcp.mjs';
import { startSites } from './fixtures/https-pages.mjs';
import { isAlive, setKeeperForTests, startTimeOf } from '../lib/procs.mjs';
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

// The browser's usual limits (see setTimeoutsForTests).
const LIMITS = { request: 25_000, action: 8000, probe: 1000, close: 2000, server: 21_000 };

// The work folders in dir of the browser MCP servers whose configuration names profile.
function workFoldersFor(profile, dir = os.tmpdir()) {
  return fs.readdirSync(dir).filter((n) => n.startsWith('talvo-chrome-mcp-')).map((n) => path.join(dir, n)).filter((at) => {
    try {
      return JSON.parse(fs.readFileSync(path.join(at, 'config.json'), 'utf8')).browser.userDataDir === profile;
    } catch {
      return false;
    }
  });
}

// Every file under dirs, with its size.
function filesUnder(dirs) {
  const out = [];
  const look = (dir) => {
    let entries = [];
    try {
      entries = fs.readdirSync(dir, { withFileTypes: true });
    } catch {
      return; // Gone meanwhile.
    }
    for (const entry of entries) {
      const at = path.join(dir, entry.name);
      if (entry.isDirectory()) look(at);
      else if (entry.isFile()) out.push({ at, size: fs.statSync(at, { throwIfNoEntry: false })?.size ?? 0 });
    }
  };
  dirs.forEach(look);
  return out;
}

// Whether file begins with the fixture's download bytes ("a").
function holdsDownload(file) {
  const head = Buffer.alloc(64);
  let fd;
  try {
    fd = fs.openSync(file, 'r');
    const n = fs.readSync(fd, head, 0, 64, 0);
    return n > 0 && head.subarray(0, n).every((b) => b === 0x61);
  } catch {
    return false;
  } finally {
    if (fd !== undefined) fs.closeSync(fd);
  }
}

// A Chromium of its own, as the user's would run: Debian's script /usr/bin/chromium starts the program
// /usr/lib/chromium/chromium in its place. Resolves once the process runs that program.
async function startAnotherChromium(profile) {
  const sandbox = process.getuid() === 0 ? ['--no-sandbox'] : [];
  const child = spawn('/usr/bin/chromium', ['--headless', ...sandbox, `--user-data-dir=${profile}`, 'about:blank'],
    { detached: true, stdio: 'ignore' });
  for (let i = 0; ; i++) {
    let program = '';
    try {
      program = fs.readlinkSync(`/proc/${child.pid}/exe`);
    } catch {
      // Not started yet.
    }
    if (program === '/usr/lib/chromium/chromium') return child;
    assert.ok(i < 400, `the other Chromium does not run (${program})`);
    await new Promise((r) => setTimeout(r, 25));
  }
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

describe('failures of the browser MCP server in the user\'s words', () => {
  it('names a page that could not be reached, and keeps no control character of the server\'s text', () => {
    const table = [
      // [server's text, answer]
      ['### Error\nError: browserBackend.callTool: net::ERR_ABORTED at https://exemple.fr/\nCall log:\n\u001b[2m  - navigating to "https://exemple.fr/"\u001b[22m\n',
        'Navigation interrompue : la page demandée ne s’est pas ouverte (ERR_ABORTED)'],
      ['### Error\nError: browserBackend.callTool: net::ERR_NAME_NOT_RESOLVED at https://inconnu.exemple/\n',
        'Page inaccessible (ERR_NAME_NOT_RESOLVED)'],
      ['### Error\nTimeoutError: browserBackend.callTool: Timeout 8000ms exceeded.\nCall log:\n\u001b[2m  - waiting for locator(\'aria-ref=e4\')\u001b[22m\n',
        'Chrome via MCP : TimeoutError: browserBackend.callTool: Timeout 8000ms exceeded. Call log:   - waiting for locator(\'aria-ref=e4\')'],
      ['### Error\nError: \u001b]0;titre\u0007bip\tet\u009b31mfin\r\n', 'Chrome via MCP : Error:  ]0;titre bip et 31mfin'],
      ['### Error\nError: Failed to create a ProcessSingleton for your profile directory.', /^Chromium est ouvert avec votre profil/],
    ];
    for (const [text, answer] of table) {
      const shown = mcpToolFailure(text);
      if (typeof answer === 'string') assert.equal(shown, answer, JSON.stringify(text));
      else assert.match(shown, answer);
      assert.doesNotMatch(shown, /\p{Cc}/u, JSON.stringify(text));
    }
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
  let downloads;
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
    downloads = path.join(base, 'telechargements');
    fs.mkdirSync(root);
    fs.mkdirSync(downloads);
    // Chromium's own downloads, were any let through, would go to a folder the test looks into.
    fs.mkdirSync(path.join(profile, 'Default'), { recursive: true });
    fs.writeFileSync(path.join(profile, 'Default', 'Preferences'),
      JSON.stringify({ download: { default_directory: downloads, prompt_for_download: false } }));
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

  it('asks to close Chromium when the profile is in use, before starting anything, and not for the mark a crashed one left', async () => {
    // Chromium's own mark: a link to "{host}-{pid}".
    const lock = path.join(profile, 'SingletonLock');
    const otherProfile = path.join(base, 'autre-chromium');
    const other = await startAnotherChromium(otherProfile);
    try {
      // A Chromium running on this PC, or a Chromium on another PC that shares the profile.
      for (const mark of [`${os.hostname()}-${other.pid}`, `autre-pc-${process.pid}`]) {
        fs.symlinkSync(mark, lock);
        try {
          await rejectsWith(run({ op: 'snapshot' }), /^Chromium est ouvert avec votre profil : fermez toutes ses fenêtres/);
          assert.deepEqual(processesWith(profile), [], mark);
        } finally {
          fs.unlinkSync(lock);
        }
      }
    } finally {
      process.kill(-other.pid, 'SIGKILL');
      for (let i = 0; processesWith(otherProfile).length > 0; i++) {
        assert.ok(i < 200, 'the other Chromium is left');
        await new Promise((r) => setTimeout(r, 25));
      }
    }
    // The mark of a Chromium that crashed, whose pid now runs another program (this test's): the profile
    // opens, and Chromium takes it with a mark of its own.
    const stale = `${os.hostname()}-${process.pid}`;
    fs.symlinkSync(stale, lock);
    try {
      const nav = await run({ op: 'navigate', url: `${sites.origin}/` });
      assert.deepEqual([nav.ok, nav.url], [true, `${sites.origin}/`]);
      assert.notEqual(fs.readlinkSync(lock), stale);
    } finally {
      // Left as it was (a failed start): removed, so that the next tests start.
      let left = null;
      try {
        left = fs.readlinkSync(lock);
      } catch {
        // Gone.
      }
      if (left === stale) fs.unlinkSync(lock);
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

  // Resolves once the allowed site has served page since it was last forgotten (see servedAt).
  async function served(page) {
    for (let i = 0; !sites.servedAt.has(page); i++) {
      assert.ok(i < 400, `${page} was not asked for`);
      await new Promise((r) => setTimeout(r, 25));
    }
  }

  it('reads and acts on nothing of a frame of a site that is not allowed, never requested, and keeps the page\'s own frames', async () => {
    sites.servedAt.delete('/cadres-charges');
    const nav = await run({ op: 'navigate', url: `${sites.origin}/cadres` });
    assert.deepEqual([nav.url, nav.titre], [`${sites.origin}/cadres`, 'Cadres']);
    // Every frame has loaded, or stayed empty.
    await served('/cadres-charges');
    const snap = (await run({ op: 'snapshot' })).resultat;
    // The frames of the page's own site and content: its own page, srcdoc, written in, data:, blob:.
    for (const own of ['Bouton local', 'Bouton intégré', 'Bouton écrit', 'Bouton données', 'Bouton blob', 'Après les cadres']) {
      assert.match(snap, new RegExp(`button "${own}" \\[ref=`), own);
    }
    // Nothing of the other site's frames (given directly, by a redirect, added by script).
    assert.doesNotMatch(snap, /Autre site|Solde|Payer/);
    await rejectsWith(run({ op: 'click', name: 'Payer', element: 'button' }), /^Aucun élément « Payer » \(button\) sur la page$/);
    // The page goes on: a button in a frame of its own is clicked.
    assert.equal((await run({ op: 'click', name: 'Bouton local', element: 'button' })).ok, true);
    assert.deepEqual(sites.otherHits, []);
  });

  it('leaves a page that asks before it is left when the navigate or the click leaves it, and still refuses the page\'s other dialogs', async () => {
    const table = [
      { op: 'navigate', url: `${sites.origin}/suite` },
      { op: 'click', name: 'Suite', element: 'link' },
    ];
    for (const args of table) {
      const label = JSON.stringify(args);
      await run({ op: 'navigate', url: `${sites.origin}/formulaire` });
      // Clicked in: the page now asks before it is left.
      await run({ op: 'click', name: 'Note', element: 'textbox' });
      // A click whose page asks, with a dialog of its own, whether to leave: refused, the page stays.
      const stayed = await run({ op: 'click', name: 'Quitter', element: 'button' });
      assert.deepEqual([stayed.url, stayed.titre], [`${sites.origin}/formulaire`, 'Formulaire'], label);
      assert.match(stayed.resultat, /"confirm" dialog with message "Quitter \?"/, label);
      sites.servedAt.delete('/suite');
      const left = await run(args);
      assert.deepEqual([left.ok, left.url, left.titre], [true, `${sites.origin}/suite`, 'Suite'], label);
      // The page did ask, and the page asked for was opened.
      assert.match(left.resultat, /"beforeunload" dialog/, label);
      assert.ok(sites.servedAt.has('/suite'), label);
      assert.match((await run({ op: 'snapshot' })).resultat, /heading "Suite"/, label);
    }
  });

  it('answers a navigation the page aborts in French', async () => {
    // The server sends no content: the navigation is aborted.
    await rejectsWith(run({ op: 'navigate', url: `${sites.origin}/vide` }),
      /^Navigation interrompue : la page demandée ne s’est pas ouverte \(ERR_ABORTED\)$/);
    assert.equal((await run({ op: 'navigate', url: `${sites.origin}/suite` })).titre, 'Suite');
  });

  // The action's outcome ({ ok } or { error }) and how long it took; one that has not answered after
  // `bound` ms is a failure of its own.
  async function timed(args, bound = 30_000) {
    const started = Date.now();
    let timer;
    const outcome = await Promise.race([
      run(args).then((r) => ({ ok: r }), (err) => ({ error: err })),
      new Promise((resolve) => { timer = setTimeout(() => resolve({ hung: true }), bound); }),
    ]);
    clearTimeout(timer);
    assert.ok(!outcome.hung, `${JSON.stringify(args)}: no answer after ${bound} ms`);
    return { ...outcome, ms: Date.now() - started };
  }

  it('ends a page that never yields or opens dialogs without end with its server, within the action\'s limit, and the next navigate opens the page asked for', async () => {
    // The server's own limit is short (the limit of a server is set as it starts: from the second row on).
    const short = { request: 4000, probe: 1000, close: 2000 };
    const relaunched = 'elle a été fermée avec le navigateur, qui sera relancé à la prochaine action';
    const stuck = new RegExp(`^La page ne répond plus \\(rien en [0-9]+ s\\) : ${relaunched}$`);
    const dialogs = new RegExp(`^La page ne répond plus \\(boîtes de dialogue sans fin\\) : ${relaunched}$`);
    const table = [
      // [page opened first, action, answer, the server and its browser kept]
      // A click whose handler never ends: no answer at all before the action's limit.
      ['/bloquer', { op: 'click', name: 'Bloquer', element: 'button' }, stuck, false],
      // A page that never loads: the server's limit passes, and the page does not answer the probe.
      ['/', { op: 'navigate', url: `${sites.origin}/boucle` }, stuck, false],
      // A page that is slow to come but leaves the browser answering: the server stays.
      ['/', { op: 'navigate', url: `${sites.origin}/lente` }, /^La page n’a pas répondu à temps$/, true],
      // Dialogs one after the other, as it loads (with the usual limits).
      ['/', { op: 'navigate', url: `${sites.origin}/alertes` }, dialogs, false, LIMITS],
    ];
    try {
      for (const [page, args, answer, kept, limits = short] of table) {
        const label = `${page} ${JSON.stringify(args)}`;
        setTimeoutsForTests({ ...LIMITS, server: 1500 });
        assert.equal((await run({ op: 'navigate', url: `${sites.origin}${page}` })).ok, true, label);
        const before = processesWith(profile);
        assert.ok(before.length > 0, label);
        setTimeoutsForTests({ ...limits, server: 1500 });
        const done = await timed(args);
        assert.ok(done.error, `${label}: answered ${JSON.stringify(done.ok)}`);
        assert.match(done.error.message, answer, label);
        // Within the action's limit, and the closing's: under 29 s with the usual limits.
        assert.ok(done.ms < limits.request + limits.close + 2000, `${label}: ${done.ms} ms`);
        if (kept) {
          assert.deepEqual(before.filter(isAlive), before, `${label}: the server was ended`);
        } else {
          assert.deepEqual(before.filter(isAlive), [], `${label}: the server or its browser is left`);
        }
        // The next navigate (on a new server when the last one was ended) opens the page asked for, and it
        // is read.
        setTimeoutsForTests({ ...LIMITS, server: 1500 });
        const next = await timed({ op: 'navigate', url: `${sites.origin}/suite` });
        assert.deepEqual([next.ok?.url, next.ok?.titre], [`${sites.origin}/suite`, 'Suite'], `${label}: ${next.error?.message}`);
        assert.match((await run({ op: 'snapshot' })).resultat, /heading "Suite"/, label);
      }
    } finally {
      setTimeoutsForTests(LIMITS);
    }
  });

  it('dismisses the dialogs a page opens, and a navigate answers the page asked for, never the one before', async () => {
    // A dialog as the page loads: the navigate is done, the dialog dismissed, and the page is read.
    const opened = await run({ op: 'navigate', url: `${sites.origin}/alerte-unique` });
    assert.deepEqual([opened.url, opened.titre], [`${sites.origin}/alerte-unique`, 'Alerte unique']);
    assert.match((await run({ op: 'snapshot' })).resultat, /button "Prévenir"/);
    // A dialog opened by a click: the click is done.
    const clicked = await run({ op: 'click', name: 'Prévenir', element: 'button' });
    assert.deepEqual([clicked.ok, clicked.titre], [true, 'Prévenu']);
    assert.match((await run({ op: 'snapshot' })).resultat, /heading "Alerte unique"/);
    // A dialog the page opens between two actions: the server would answer the navigate with the page
    // that shows it, without navigating.
    sites.servedAt.delete('/alerte-ouverte');
    await run({ op: 'navigate', url: `${sites.origin}/alerte-differee` });
    for (let i = 0; !sites.servedAt.has('/alerte-ouverte'); i++) {
      assert.ok(i < 400, 'the page did not open its dialog');
      await new Promise((r) => setTimeout(r, 25));
    }
    await new Promise((r) => setTimeout(r, 200));
    const next = await run({ op: 'navigate', url: `${sites.origin}/suite` });
    assert.deepEqual([next.url, next.titre], [`${sites.origin}/suite`, 'Suite']);
    assert.match((await run({ op: 'snapshot' })).resultat, /heading "Suite"/);
  });

  it('refuses downloads, however big: nothing a page sends as a file is written', async () => {
    const since = Date.now();
    const mark = sites.streams.length;
    await run({ op: 'navigate', url: `${sites.origin}/telechargement` });
    const work = workFoldersFor(profile);
    assert.equal(work.length, 1);
    const before = filesUnder(work).reduce((sum, f) => sum + f.size, 0);
    // By a link, and by a navigate to the file itself.
    const clicked = await run({ op: 'click', name: 'Gros fichier', element: 'link' });
    const direct = await run({ op: 'navigate', url: `${sites.origin}/flot` }).then((ok) => ({ ok }), (error) => ({ error }));
    // Long enough for a good part of the body to arrive, were it accepted.
    await new Promise((r) => setTimeout(r, 1500));
    // Each download was stopped by the browser after its first bytes.
    const streams = sites.streams.slice(mark);
    assert.equal(streams.length, 2);
    for (const sent of streams) assert.ok(sent.stopped && sent.bytes < sites.streamBytes / 4, JSON.stringify(sent));
    // Nothing of it anywhere: the server's work folder (its output and Playwright's temporary folders),
    // Playwright's temporary folders in the worker's, the profile and Chromium's download folder.
    const artifacts = fs.readdirSync(os.tmpdir()).filter((n) => n.startsWith('playwright-artifacts-'))
      .map((n) => path.join(os.tmpdir(), n)).filter((at) => fs.statSync(at, { throwIfNoEntry: false })?.mtimeMs >= since - 1000);
    const written = filesUnder([...work, ...artifacts, profile, downloads]).filter((f) => holdsDownload(f.at));
    assert.deepEqual(written, []);
    const after = filesUnder(work).reduce((sum, f) => sum + f.size, 0);
    assert.ok(after - before < 1024 * 1024, `the work folder grew by ${after - before} bytes`);
    // The click is done and says the download was refused; the navigate is refused, the page stays where
    // it was, and answers.
    const refused = 'Téléchargement refusé (« flot.bin ») : rien de ce qu’une page envoie comme fichier n’est enregistré';
    assert.ok(clicked.resultat.includes(`- ${refused}`), clicked.resultat);
    assert.doesNotMatch(clicked.resultat, /Downloading/);
    assert.equal(direct.error?.message, refused, JSON.stringify(direct.ok));
    assert.equal((await run({ op: 'snapshot' })).url, `${sites.origin}/telechargement`);
  });

  it('keeps nothing of what a page logs on disk, and a page that logs without end ends the server at its heap bound', async () => {
    // The server's Node (not its keeper), by the configuration file it was started with.
    const serverPids = () => processesWith('--max-old-space-size=').filter((pid) => {
      const args = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
      return args[0] === process.execPath && workFoldersFor(profile).some((work) => args.includes(path.join(work, 'config.json')));
    });
    const sizeOf = (dirs) => filesUnder(dirs).reduce((sum, f) => sum + f.size, 0);
    await shutdown();
    setMcpServerHeapForTests(128);
    try {
      // A megabyte of console text every few milliseconds, the agent idle meanwhile.
      assert.equal((await run({ op: 'navigate', url: `${sites.origin}/bavarde` })).ok, true);
      const work = workFoldersFor(profile);
      assert.equal(work.length, 1);
      const [server] = serverPids();
      assert.ok(server, 'the server runs');
      await new Promise((r) => setTimeout(r, 3000));
      assert.ok(sizeOf(work) < 1024 * 1024, `the work folder holds ${sizeOf(work)} bytes`);
      // What the server keeps of the page meanwhile ends it at its bound.
      const since = Date.now();
      while (isAlive(server) && Date.now() - since < 60_000) await new Promise((r) => setTimeout(r, 200));
      assert.equal(isAlive(server), false, 'the server is ended at its heap bound');
      // The next action starts another one (with the usual heap: its browser may open the page again).
      setMcpServerHeapForTests(null);
      const nav = await run({ op: 'navigate', url: `${sites.origin}/` });
      assert.deepEqual([nav.ok, nav.url], [true, `${sites.origin}/`]);
    } finally {
      setMcpServerHeapForTests(null);
      await shutdown();
    }
  });

  it('ends the server and its browser with the worker', async () => {
    await run({ op: 'navigate', url: `${sites.origin}/` });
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
      await leftWithin(mark, 5000);
      // The work folder a killed worker's server leaves (the next start would remove it).
      for (const name of fs.readdirSync(os.tmpdir()).filter((n) => n.startsWith(`talvo-chrome-mcp-${w.child.pid}-`))) {
        fs.rmSync(path.join(os.tmpdir(), name), { recursive: true, force: true });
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

  it('removes the folders a killed worker\'s server left at the next start, never those of a running worker', async () => {
    const worker = await layOutWorker();
    // The workers share one temporary folder (with a short path: Chromium's lock socket is made in it);
    // each has its own configuration (its profile), cache and runtime folders, which mark its processes too.
    const base = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'talvo-dossiers-')));
    const tmp = fs.realpathSync(fs.mkdtempSync('/tmp/tm-'));
    const started = [];
    const start = async (name) => {
      const home = path.join(base, name);
      const dirs = { config: path.join(home, 'config'), cache: path.join(home, 'cache'), run: path.join(home, 'run') };
      Object.values(dirs).forEach((d) => fs.mkdirSync(d, { recursive: true, mode: 0o700 }));
      const w = startWorker({
        worker,
        env: { ...process.env, TMPDIR: tmp, XDG_CONFIG_HOME: dirs.config, XDG_CACHE_HOME: dirs.cache, XDG_RUNTIME_DIR: dirs.run },
      });
      started.push(w);
      const snap = await w.request(request(home));
      assert.deepEqual([snap.ok, snap.url], [true, 'about:blank'], `${name}: ${JSON.stringify(snap)}`);
      const profile = path.join(dirs.config, 'chromium');
      const [work] = workFoldersFor(profile, tmp);
      assert.ok(work, `${name}: no work folder`);
      return { w, dirs, profile, work, mark: `XDG_CONFIG_HOME=${dirs.config}` };
    };
    // Work folders named as this test process's, which runs: one with its start time (kept), one with
    // another (a pid used again: removed); and a folder named otherwise (kept).
    const live = path.join(tmp, `talvo-chrome-mcp-${process.pid}-${startTimeOf(process.pid)}-Vivant`);
    const reused = path.join(tmp, `talvo-chrome-mcp-${process.pid}-1-Ancien`);
    const other = path.join(tmp, 'talvo-chrome-mcp-autre');
    for (const dir of [live, reused, other]) fs.mkdirSync(path.join(dir, 'sorties'), { recursive: true });
    try {
      const a = await start('a');
      a.w.child.kill('SIGKILL');
      await a.w.exited;
      assert.deepEqual(await leftWithin(a.mark, 5000), [], 'processes of the killed worker left');
      // Nothing could remove its folder as the worker died.
      assert.ok(fs.existsSync(a.work));
      // The next worker removes it; a third one, started while the second runs, leaves the second's.
      const b = await start('b');
      const c = await start('c');
      // Left in the temporary folder: the work folders of the running workers and the folders that are not
      // a dead worker's; nothing else of the servers' and their browsers'.
      assert.deepEqual(fs.readdirSync(tmp).sort(), [b.work, c.work, live, other].map((at) => path.basename(at)).sort());
      // What a server and its browser write besides the profile is in its work folder: Playwright's
      // temporary folder (where a download would go), its list of running browsers, its endpoint.
      assert.ok(fs.readdirSync(path.join(b.work, 't')).some((n) => n.startsWith('playwright-artifacts-')));
      assert.ok(fs.readdirSync(path.join(b.work, 'navigateurs')).length > 0);
      // Nothing in the users' cache and runtime folders; the profiles are all there.
      for (const { dirs, profile } of [a, b, c]) {
        assert.equal(fs.existsSync(path.join(dirs.cache, 'ms-playwright')), false, dirs.cache);
        assert.equal(fs.existsSync(path.join(dirs.run, 'playwright')), false, dirs.run);
        assert.ok(fs.existsSync(path.join(profile, 'Default')), profile);
      }
    } finally {
      for (const w of started) w.child.kill('SIGKILL');
      for (const name of ['a', 'b', 'c']) {
        for (const pid of processesWithEnv(`XDG_CONFIG_HOME=${path.join(base, name, 'config')}`)) {
          try {
            process.kill(pid, 'SIGKILL');
          } catch {
            // Gone meanwhile.
          }
        }
      }
      await Promise.all(started.map((w) => w.exited));
      for (const name of ['a', 'b', 'c']) await leftWithin(`XDG_CONFIG_HOME=${path.join(base, name, 'config')}`, 5000);
      fs.rmSync(base, { recursive: true, force: true });
      fs.rmSync(tmp, { recursive: true, force: true });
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
