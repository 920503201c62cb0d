import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { actions, currentPageForTests, shutdown, setChromiumArgsForTests, setTimeoutsForTests } from '../lib/browser.mjs';
import { CHROMIUM, sandboxOn } from '../lib/browser-common.mjs';
import { startSites } from './fixtures/https-pages.mjs';
import { startWorker } from './worker-process.mjs';
import { leftWithin } from './fixtures/job-keeper.mjs';
import { createRequire } from 'node:module';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';

const guard = createRequire(import.meta.url)('../lib/navigation-guard.cjs');
const CHILD = fileURLToPath(new URL('./fixtures/browser-child.mjs', import.meta.url));

describe('navigation rule', () => {
  it('allows https pages of the listed origins only, and any https page with an empty list', () => {
    const table = [
      // [origins, url, allowed]
      [[], 'https://n-importe.exemple.com/page?x=1', true],
      [[], 'http://exemple.fr/', false],
      [[], 'javascript:alert(1)', false],
      [[], 'data:text/html,<p>x</p>', false],
      [[], 'file:///etc/passwd', false],
      [[], 'pas une adresse', false],
      [['https://exemple.fr'], 'https://exemple.fr/a/b', true],
      [['https://exemple.fr'], 'https://EXEMPLE.fr:443/', true],
      [['https://exemple.fr/'], 'https://exemple.fr/', true],
      [['https://exemple.fr'], 'https://exemple.fr:8443/', false],
      [['https://exemple.fr'], 'https://www.exemple.fr/', false],
      [['https://exemple.fr'], 'https://exemple.fr.autre.com/', false],
      [['https://exemple.fr'], 'https://exemple.fr@autre.com/', false],
      [['https://exemple.fr'], 'http://exemple.fr/', false],
      [['https://exemple.fr:8443'], 'https://exemple.fr:8443/x', true],
      [['https://xn--bcher-kva.exemple'], 'https://bücher.exemple/', true],
      // A list whose entries are not origins allows nothing rather than everything.
      [['exemple.fr'], 'https://exemple.fr/', false],
      [['exemple.fr'], 'https://autre.com/', false],
    ];
    for (const [origins, url, allowed] of table) {
      assert.equal(guard.refusalReason(url, guard.normalizeOrigins(origins)) === null, allowed, `${origins} ${url}`);
    }
    assert.throws(() => guard.normalizeOrigins('https://exemple.fr'), TypeError);
  });

  it('lets a frame show the allowed origins or the page\'s own content only, and any frame with an empty list', () => {
    const table = [
      // [origins, frame's url, allowed]
      [['https://exemple.fr'], 'https://exemple.fr/cadre', true],
      [['https://exemple.fr'], 'https://banque.exemple.com/compte', false],
      [['https://exemple.fr'], 'http://exemple.fr/cadre', false],
      [['https://exemple.fr'], 'about:blank', true],
      [['https://exemple.fr'], 'about:srcdoc', true],
      [['https://exemple.fr'], 'data:text/html,<p>x</p>', true],
      [['https://exemple.fr'], 'blob:https://exemple.fr/0f1e2d3c', true],
      [['https://exemple.fr'], 'blob:https://banque.exemple.com/0f1e2d3c', false],
      [['https://exemple.fr'], 'blob:null/0f1e2d3c', true],
      [['https://exemple.fr'], 'chrome-error://chromewebdata/', true],
      [['https://exemple.fr'], '', true],
      [['https://exemple.fr'], 'file:///etc/passwd', false],
      [['exemple.fr'], 'https://exemple.fr/', false],
      [[], 'https://banque.exemple.com/compte', true],
      [[], 'http://banque.exemple.com/', true],
    ];
    for (const [origins, url, allowed] of table) {
      assert.equal(guard.frameRefusalReason(url, guard.normalizeOrigins(origins)) === null, allowed, `${origins} ${url}`);
    }
  });
});

describe('the navigation guard on pages shown before it', () => {
  it('empties the frames of other sites an allowed page shows, and leaves a page of another site as it is', async () => {
    const { chromium } = await import('playwright-core');
    const sites = await startSites();
    const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'talvo-garde-'));
    const context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM, headless: true, chromiumSandbox: sandboxOn(), args: sites.chromiumArgs,
    });
    try {
      // Shown before the guard is in place, as the tabs a browser restores as it starts.
      const allowed = context.pages()[0] ?? await context.newPage();
      await allowed.goto(`${sites.origin}/cadres`, { waitUntil: 'load' });
      const other = await context.newPage();
      await other.goto(`${sites.otherOrigin}/avec-cadre`, { waitUntil: 'load' });
      const framesOf = (page) => page.frames().filter((f) => f !== page.mainFrame()).map((f) => f.url());
      const foreign = (page) => framesOf(page).filter((url) => url.startsWith(`${sites.otherOrigin}/`)).sort();
      assert.deepEqual(foreign(allowed), [`${sites.otherOrigin}/cadre`, `${sites.otherOrigin}/cadre-ajoute`, `${sites.otherOrigin}/cadre-renvoye`]);
      await guard.guardContext(context, { getOrigins: () => [sites.origin], onRefusal: () => {}, blankForeignPages: false });
      assert.deepEqual(foreign(allowed), []);
      assert.ok(framesOf(allowed).includes(`${sites.origin}/cadre-local`), framesOf(allowed).join(' '));
      // A tab of another site is left as it is, its frames included (it is never read).
      assert.deepEqual(framesOf(other), [`${sites.otherOrigin}/cadre`]);
    } finally {
      await context.close();
      await sites.stop();
      fs.rmSync(profile, { recursive: true, force: true });
    }
  });
});

// Chromium processes started with the given profile folder.
function chromiumWithProfile(profile) {
  const out = [];
  for (const pid of fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      const cmd = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
      if (cmd.includes('chromium') && cmd.includes(profile)) out.push(Number(pid));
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

describe('the separate browser', () => {
  let sites;
  let dataHome;
  let root;
  let origins;
  const savedDataHome = process.env.XDG_DATA_HOME;
  const req = (action, args = {}) => ({
    action, args, backups: path.join(root, '..', 'sauvegardes'), browserMcp: false, deploiement: null,
    officeHelper: null, origins, root,
  });
  const run = (action, args) => actions[action](req(action, args));

  before(async () => {
    dataHome = fs.mkdtempSync(path.join(os.tmpdir(), 'talvo-data-'));
    root = fs.mkdtempSync(path.join(os.tmpdir(), 'talvo-racine-'));
    process.env.XDG_DATA_HOME = dataHome;
    sites = await startSites();
    origins = [sites.origin];
    setChromiumArgsForTests(sites.chromiumArgs);
    setTimeoutsForTests({ find: 300 });
  });

  after(async () => {
    await shutdown();
    await sites.stop();
    setChromiumArgsForTests([]);
    if (savedDataHome === undefined) delete process.env.XDG_DATA_HOME;
    else process.env.XDG_DATA_HOME = savedDataHome;
    fs.rmSync(dataHome, { recursive: true, force: true });
    fs.rmSync(root, { recursive: true, force: true });
  });

  it('opens an allowed page in a profile of its own and answers its accessible structure', async () => {
    const nav = await run('browser.navigate', { url: `${sites.origin}/` });
    assert.deepEqual(nav, { ok: true, url: `${sites.origin}/`, titre: 'Accueil' });
    const profile = path.join(dataHome, 'fr.talvo.desktop', 'navigateur');
    assert.equal(fs.statSync(profile).mode & 0o777, 0o700);
    assert.ok(chromiumWithProfile(profile).length > 0);
    const snap = await run('browser.snapshot');
    assert.equal(snap.titre, 'Accueil');
    assert.equal(snap.tronque, false);
    for (const line of ['heading "Accueil"', 'button "Envoyer"', 'button "Envoyer tout"', 'textbox "Nom"', 'link "Suite"']) {
      assert.ok(snap.snapshot.includes(line), `${line} missing from:\n${snap.snapshot}`);
    }
  });

  it('types into a field and clicks the element the prompt named, matched exactly', async () => {
    await run('browser.navigate', { url: `${sites.origin}/` });
    assert.equal((await run('browser.type', { name: 'Nom', element: 'textbox', text: 'Ana Lopes' })).ok, true);
    // The label alone finds the field too.
    await run('browser.type', { name: 'Nom', text: 'Ana' });
    const clicked = await run('browser.click', { name: 'Envoyer', element: 'button' });
    assert.equal(clicked.titre, 'Envoyé');
    assert.equal(clicked.nouvellePage, false);
    const snap = (await run('browser.snapshot')).snapshot;
    assert.match(snap, /paragraph: envoyé/);
    assert.doesNotMatch(snap, /tout envoyé/);
    assert.match(snap, /textbox "Nom": Ana/);
  });

  it('refuses targets it cannot find or use, and unknown roles', async () => {
    await run('browser.navigate', { url: `${sites.origin}/` });
    const table = [
      ['browser.click', { name: 'Envoy' }, /^Aucun élément « Envoy » sur la page$/],
      ['browser.click', { name: 'envoyer', element: 'button' }, /^Aucun élément « envoyer » \(button\)/],
      ['browser.click', { name: 'Envoyer', element: 'bouton' }, /^Élément inconnu : « bouton »/],
      ['browser.click', { name: 'Bloqué', element: 'button' }, /^Clic impossible sur « Bloqué »/],
      ['browser.click', {}, /^« name » requis/],
      ['browser.type', { name: 'Nom' }, /^« text » requis/],
      ['browser.type', { name: 'Envoyer', element: 'button', text: 'x' }, /^Saisie impossible dans « Envoyer »/],
      ['browser.navigate', {}, /^« url » requise/],
    ];
    await rejectsWith(actions['browser.navigate']({ ...req('browser.navigate', { url: `${sites.origin}/` }), origins: 'tout' }),
      /^Requête invalide : « origins » doit être une liste$/);
    setTimeoutsForTests({ action: 500 });
    try {
      for (const [action, args, pattern] of table) await rejectsWith(run(action, args), pattern);
    } finally {
      setTimeoutsForTests({ action: 8000 });
    }
  });

  it('answers within its time limit when a page never loads', async () => {
    setTimeoutsForTests({ request: 500 });
    try {
      await rejectsWith(run('browser.navigate', { url: `${sites.origin}/lente` }), /^La page n’a pas répondu à temps$/);
    } finally {
      setTimeoutsForTests({ request: 25_000 });
    }
  });

  const refusal = (kind) => new RegExp(`^${kind} refusée vers ${sites.otherOrigin.replace(/[.]/g, '\\.')} : ce site n’est pas dans la liste des sites autorisés pour cette mission \\(${sites.origin.replace(/[.]/g, '\\.')}\\)$`);

  it('keeps navigation on the allowed origins: direct, redirected, by a link or in a new page', async () => {
    await run('browser.navigate', { url: `${sites.origin}/` });
    await rejectsWith(run('browser.navigate', { url: `${sites.otherOrigin}/direct` }), refusal('Navigation'));
    await rejectsWith(run('browser.navigate', { url: `${sites.origin}/redirection-ailleurs` }), refusal('Redirection'));
    await rejectsWith(run('browser.click', { name: 'Lien redirigé', element: 'link' }), refusal('Redirection'));
    await rejectsWith(run('browser.click', { name: 'Autre site', element: 'link' }), refusal('Navigation'));
    await rejectsWith(run('browser.click', { name: 'Ouvrir ailleurs', element: 'link' }), refusal('Nouvelle page'));
    await rejectsWith(run('browser.navigate', { url: `http://127.0.0.1:1/` }), /^Navigation refusée vers http:\/\/127\.0\.0\.1:1 : seules les pages https peuvent être ouvertes$/);
    await rejectsWith(run('browser.navigate', { url: 'file:///etc/passwd' }), /seules les pages https/);
    // Not one request reached the other site, and the agent is still on the allowed page.
    assert.deepEqual(sites.otherHits, []);
    const snap = await run('browser.snapshot');
    assert.equal(snap.url, `${sites.origin}/`);
    // Redirects and new pages within the allowed origin go through.
    assert.equal((await run('browser.navigate', { url: `${sites.origin}/redirection-locale` })).url, `${sites.origin}/suite`);
    await run('browser.navigate', { url: `${sites.origin}/` });
    const opened = await run('browser.click', { name: 'Ouvrir la suite', element: 'link' });
    assert.deepEqual([opened.nouvellePage, opened.titre], [true, 'Suite']);
  });

  it('answers at once when an allowed page\'s own script leaves for another site as it loads', async () => {
    const table = [
      // [action, args, page that leaves]
      ['browser.navigate', { url: `${sites.origin}/depart-href` }, '/depart-href'],
      ['browser.navigate', { url: `${sites.origin}/depart-replace` }, '/depart-replace'],
      ['browser.click', { name: 'Départ scripté', element: 'link' }, '/depart-href'],
    ];
    for (const [action, args, page] of table) {
      if (action === 'browser.click') await run('browser.navigate', { url: `${sites.origin}/` });
      sites.servedAt.delete(page);
      await rejectsWith(run(action, args), refusal('Navigation'));
      // Measured from the moment the page that leaves was served: its script runs right after.
      const delay = Date.now() - sites.servedAt.get(page);
      assert.ok(delay < 5000, `${action} ${page}: refusal answered ${delay} ms after the page was served`);
      // The tab stayed on the allowed page, and the next action is answered.
      assert.equal((await run('browser.snapshot')).url, `${sites.origin}${page}`);
    }
    assert.deepEqual(sites.otherHits, []);
  });

  it('keeps only the start of the names a page gives its frames', async () => {
    await run('browser.navigate', { url: `${sites.origin}/cadres-nommes` });
    const page = currentPageForTests();
    let names = [];
    for (const until = Date.now() + 5000; Date.now() < until; await new Promise((r) => setTimeout(r, 50))) {
      names = page.frames().filter((f) => f !== page.mainFrame()).map((f) => f.name());
      if (names.length === 150 && !names.includes('')) break;
    }
    assert.equal(names.length, 150);
    assert.deepEqual([...new Set(names)], ['cadre '.repeat(167).slice(0, 1000)]);
  });

  it('opens any https page when the mission lists no origin', async () => {
    origins = [];
    try {
      const nav = await run('browser.navigate', { url: `${sites.otherOrigin}/libre` });
      assert.equal(nav.titre, 'Autre site');
      assert.deepEqual(sites.otherHits.filter((u) => u === '/libre'), ['/libre']);
      await rejectsWith(run('browser.navigate', { url: 'http://127.0.0.1:1/' }), /seules les pages https/);
    } finally {
      origins = [sites.origin];
    }
  });

  it('never requests the document of a frame of a site that is not allowed, and keeps the page\'s own frames', async () => {
    const table = [
      // [origins, the other site's pages its frames asked for]
      [[sites.origin], []],
      [[], ['/cadre', '/cadre-ajoute', '/cadre-renvoye']],
    ];
    try {
      for (const [list, asked] of table) {
        origins = list;
        const mark = sites.otherHits.length;
        for (const page of ['/cadres-charges', '/cadre-local']) sites.servedAt.delete(page);
        const nav = await run('browser.navigate', { url: `${sites.origin}/cadres` });
        assert.deepEqual(nav, { ok: true, url: `${sites.origin}/cadres`, titre: 'Cadres' });
        // Every frame has loaded, or stayed empty: the page goes on, its own frame included.
        for (let i = 0; !sites.servedAt.has('/cadres-charges'); i++) {
          assert.ok(i < 400, 'the page did not load');
          await new Promise((r) => setTimeout(r, 25));
        }
        assert.ok(sites.servedAt.has('/cadre-local'));
        assert.deepEqual(sites.otherHits.slice(mark).sort(), asked, JSON.stringify(list));
        assert.match((await run('browser.snapshot')).snapshot, /button "Après les cadres"/);
      }
    } finally {
      origins = [sites.origin];
    }
  });

  // Answers the action's outcome ({ ok } or { error }) and how long it took; an action that has not
  // answered after `bound` ms is a failure of its own (the browser's limits are short here).
  async function timed(action, args, bound = 15_000) {
    const started = Date.now();
    let timer;
    const outcome = await Promise.race([
      run(action, args).then((r) => ({ ok: r }), (err) => ({ error: err })),
      new Promise((resolve) => { timer = setTimeout(() => resolve({ hung: true }), bound); }),
    ]);
    clearTimeout(timer);
    assert.ok(!outcome.hung, `${action} ${JSON.stringify(args)}: no answer after ${bound} ms`);
    return { ...outcome, ms: Date.now() - started };
  }

  it('closes a page that stops answering, within the action\'s limit, and answers the next action', async () => {
    const limits = { request: 2000, page: 1000, action: 700, probe: 400, close: 2000 };
    // The browser's start is not what is measured here.
    await run('browser.navigate', { url: `${sites.origin}/` });
    setTimeoutsForTests(limits);
    const stuck = /^La page ne répond plus \(rien en [0-9]+ s\) : elle a été fermée$/;
    try {
      const table = [
        // [page opened first, action, args]: the page blocks its thread (or opens dialogs without end)
        // as it loads, or when the click runs its handler.
        ['/bloquer', 'browser.click', { name: 'Bloquer', element: 'button' }],
        ['/bloquer', 'browser.click', { name: 'Alertes', element: 'button' }],
        ['/boucle', 'browser.snapshot', {}],
        ['/alertes', 'browser.snapshot', {}],
        ['/alertes', 'browser.click', { name: 'Envoyer' }],
        ['/boucle', 'browser.type', { name: 'Champ', text: 'x' }],
        // A page that does not close at once: the whole browser is ended, a new one starts next.
        ['/bloquer', 'browser.click', { name: 'Bloquer', element: 'button' }, { close: 1 }],
      ];
      for (const [page, action, args, extra = {}] of table) {
        const label = `${page} ${action} ${JSON.stringify(args)} ${JSON.stringify(extra)}`;
        setTimeoutsForTests({ ...limits, ...extra });
        // A page that never finishes loading: the navigation says so within its limit.
        const opened = await timed('browser.navigate', { url: `${sites.origin}${page}` });
        if (opened.error) assert.equal(opened.error.message, 'La page n’a pas répondu à temps', label);
        const done = await timed(action, args);
        // Never an empty success: the page is closed and the action says so.
        assert.ok(done.error, `${label}: answered ${JSON.stringify(done.ok)}`);
        assert.match(done.error.message, stuck, label);
        assert.ok(done.ms < limits.request + limits.probe + limits.close + 1500, `${label}: ${done.ms} ms`);
        // The next action is answered, on a page that works (in a new browser after a forced end, whose
        // start takes longer than the short limits).
        setTimeoutsForTests({ ...limits, request: 10_000 });
        const next = await timed('browser.navigate', { url: `${sites.origin}/` });
        assert.equal(next.ok?.titre, 'Accueil', `${label}: ${next.error?.message}`);
        setTimeoutsForTests(limits);
      }
    } finally {
      setTimeoutsForTests({ request: 25_000, page: 8000, action: 8000, probe: 1000, close: 2000 });
    }
  });

  it('refuses downloads: nothing a page sends as a file is written', async () => {
    const since = Date.now();
    await run('browser.navigate', { url: `${sites.origin}/telechargement` });
    await run('browser.click', { name: 'Fichier', element: 'link' });
    // Long enough for the file's megabyte to arrive were it accepted.
    await new Promise((r) => setTimeout(r, 1500));
    const written = [];
    // The fixture's file is made of "a" bytes (other tests' browsers may keep files there too).
    const isDownload = (file) => {
      const head = Buffer.alloc(64);
      const fd = fs.openSync(file, 'r');
      try {
        return fs.readSync(fd, head, 0, 64, 0) > 0 && head[0] === 0x61 && head.every((b) => b === 0x61 || b === 0);
      } finally {
        fs.closeSync(fd);
      }
    };
    const look = (dir) => {
      for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
        const at = path.join(dir, entry.name);
        if (entry.isDirectory()) look(at);
        else if (entry.isFile() && fs.statSync(at).mtimeMs >= since - 1000 && isDownload(at)) written.push(at);
      }
    };
    // Where Playwright puts what it accepts, and the profile (Chromium's own download folder is not used).
    for (const name of fs.readdirSync(os.tmpdir()).filter((n) => n.startsWith('playwright-artifacts-'))) {
      look(path.join(os.tmpdir(), name));
    }
    assert.deepEqual(written, []);
    const profile = path.join(dataHome, 'fr.talvo.desktop', 'navigateur');
    const named = [];
    const find = (dir) => {
      for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
        if (entry.isDirectory()) find(path.join(dir, entry.name));
        else if (entry.name.startsWith('fichier')) named.push(path.join(dir, entry.name));
      }
    };
    find(profile);
    assert.deepEqual(named, []);
  });

  it('ends the browser within the shutdown limit while a page never yields', async () => {
    const profile = path.join(dataHome, 'fr.talvo.desktop', 'navigateur');
    // [limit of a closing before the processes are ended]: closed, or ended at once.
    for (const close of [2000, 1]) {
      await run('browser.navigate', { url: `${sites.origin}/` });
      setTimeoutsForTests({ request: 1500, close });
      try {
        await rejectsWith(run('browser.navigate', { url: `${sites.origin}/boucle` }), /^La page n’a pas répondu à temps$/);
        const started = Date.now();
        await shutdown();
        assert.ok(Date.now() - started < close + 1000, `shutdown took ${Date.now() - started} ms`);
        assert.deepEqual(chromiumWithProfile(profile), [], `close ${close}`);
      } finally {
        setTimeoutsForTests({ request: 25_000, close: 2000 });
      }
      // The next action starts a new browser.
      assert.equal((await run('browser.navigate', { url: `${sites.origin}/` })).titre, 'Accueil');
    }
  });

  // Last: it ends the browser.
  it('ends the browser with the worker', async () => {
    const profile = path.join(dataHome, 'fr.talvo.desktop', 'navigateur');
    assert.ok(chromiumWithProfile(profile).length > 0);
    await shutdown();
    assert.deepEqual(chromiumWithProfile(profile), []);
  });
});

describe('pages larger than the worker\'s heap', () => {
  // The browser in a process of its own with a small heap: the worker's 128 MiB, scaled down with the
  // pages (8 MB of text, a title of 12 million characters, 40 MB of console messages and errors, then a
  // message and an error of 12 million characters each). A page's title or snapshot that came whole into
  // that heap before it is cut ends the process, and so do the messages and errors a page leaves, were they
  // read at all: one of them whole is more than the heap has left, and a burst of them in a heap that full
  // ends it unless the CPU keeps up.
  it('are read only as far as a reply can carry, inside the page, and leave nothing behind', async () => {
    const sites = await startSites();
    const dataHome = fs.mkdtempSync(path.join(os.tmpdir(), 'talvo-data-'));
    const root = fs.mkdtempSync(path.join(os.tmpdir(), 'talvo-racine-'));
    // In the environment of the child and of everything it starts.
    const mark = `XDG_DATA_HOME=${dataHome}`;
    try {
      const req = (action, args) => ({
        action, args, backups: path.join(root, 'b'), browserMcp: false, deploiement: null, officeHelper: null,
        origins: [sites.origin], root,
      });
      const requests = [
        req('browser.navigate', { url: `${sites.origin}/texte-enorme` }),
        req('browser.snapshot', {}),
        req('browser.navigate', { url: `${sites.origin}/titre-enorme` }),
        req('browser.snapshot', {}),
        req('browser.navigate', { url: `${sites.origin}/journal` }),
        req('browser.snapshot', {}),
        req('browser.navigate', { url: `${sites.origin}/journal-enorme` }),
      ];
      const child = spawn(process.execPath, ['--max-old-space-size=40', CHILD,
        // Actions and readings get time to spare on a loaded machine (Chromium alone takes 6 s to load the
        // page that logs 40 MB on two idle cores, over 25 s on two busy ones): what is measured here is memory.
        JSON.stringify({ chromiumArgs: sites.chromiumArgs, timeouts: { request: 60_000, page: 20_000 }, requests })], { env: { ...process.env, XDG_DATA_HOME: dataHome } });
      let out = '';
      let err = '';
      child.stdout.on('data', (d) => { out += d; });
      child.stderr.on('data', (d) => { err += d; });
      const exit = await new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
      assert.deepEqual(exit, { code: 0, signal: null }, err.slice(-600));
      const [, text, titled, again, logged, read, huge] = out.trim().split('\n').map((l) => JSON.parse(l));
      assert.deepEqual([text.ok, text.tronque], [true, true], JSON.stringify(text).slice(0, 300));
      assert.match(text.snapshot, /^- heading "Texte" \[level=1\]\n- paragraph: mot mot/);
      assert.ok(Buffer.byteLength(JSON.stringify(text.snapshot)) <= 100_000);
      for (const reply of [titled, again]) {
        assert.equal(reply.ok, true, JSON.stringify(reply).slice(0, 300));
        assert.equal(reply.titre.length, 1001);
        assert.match(reply.titre, /^titre titre .*…$/);
      }
      assert.deepEqual([logged.ok, logged.titre, read.ok, read.snapshot], [true, 'Journal', true, '- heading "Journal" [level=1]'], JSON.stringify(logged));
      assert.deepEqual([huge.ok, huge.titre], [true, 'Journal énorme'], JSON.stringify(huge));
      // Nothing the child started outlives it (Chromium's crash handlers end a moment after it).
      assert.deepEqual(await leftWithin(mark, 5000), []);
    } finally {
      // A child that was ended leaves its browser running, and writing in its profile as it closes: the
      // folder goes once what the child started has ended (or been ended), so that a failure is told as it is.
      for (const pid of await leftWithin(mark, 5000)) {
        try {
          process.kill(pid, 'SIGKILL');
        } catch {
          // Ended meanwhile.
        }
      }
      await leftWithin(mark, 5000);
      await sites.stop();
      fs.rmSync(dataHome, { recursive: true, force: true });
      fs.rmSync(root, { recursive: true, force: true });
    }
  });
});

describe('the browser behind the worker\'s line protocol', () => {
  it('answers through the worker and ends when the worker stops', async () => {
    const dataHome = fs.mkdtempSync(path.join(os.tmpdir(), 'talvo-data-'));
    const root = fs.mkdtempSync(path.join(os.tmpdir(), 'talvo-racine-'));
    const saved = process.env.XDG_DATA_HOME;
    process.env.XDG_DATA_HOME = dataHome;
    const worker = startWorker();
    process.env.XDG_DATA_HOME = saved;
    const profile = path.join(dataHome, 'fr.talvo.desktop', 'navigateur');
    try {
      const request = (action, args) => worker.request({
        action, args, backups: path.join(root, 'b'), browserMcp: false, deploiement: null, officeHelper: null,
        origins: ['https://exemple.fr'], root,
      });
      const snap = await request('browser.snapshot', {});
      assert.deepEqual([snap.ok, snap.url], [true, 'about:blank']);
      assert.ok(chromiumWithProfile(profile).length > 0);
      const refused = await request('browser.navigate', { url: 'https://ailleurs.exemple.com/' });
      assert.deepEqual(refused, { ok: false, error: 'Navigation refusée vers https://ailleurs.exemple.com : ce site n’est pas dans la liste des sites autorisés pour cette mission (https://exemple.fr)' });
      assert.deepEqual(await worker.stop(), { code: 0, signal: null });
      assert.deepEqual(chromiumWithProfile(profile), []);
      // Nor any other process the worker started (Chromium's crash handlers do not name the profile).
      assert.deepEqual(await leftWithin(`XDG_DATA_HOME=${dataHome}`, 5000), []);
    } finally {
      worker.child.kill('SIGKILL');
      fs.rmSync(dataHome, { recursive: true, force: true });
      fs.rmSync(root, { recursive: true, force: true });
    }
  });
});
