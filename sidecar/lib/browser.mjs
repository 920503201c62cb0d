// The separate browser ("browser.navigate", "browser.snapshot", "browser.click", "browser.type"): Debian's
// Chromium driven by playwright-core, with a profile of its own in the program's local data folder, shown
// on the user's display when there is one and headless otherwise. Navigation stays on https pages of the
// mission's origins (any https page when the list is empty). Click and type find their target by the
// accessible name and role ("name", "element") that the confirmation prompt read, matched exactly.
//
// "browser.mcp": the user's own Chromium profile driven through the browser MCP server (@playwright/mcp),
// spoken to over standard input and output with the SDK's client, under the same navigation rules.
//
// Both browsers end with the worker.
//
// A page is a peer like any other: what it runs and holds is its own. Every call into it is bounded in
// time, and a page that does not answer within its limit (a script that never yields, dialogs opened
// without end) is closed, its renderer with it, or the whole browser when the renderer does not let go;
// the action says so, and the next one opens a new page. What is read from a page (its title, its
// snapshot) is cut to what a reply can carry inside the page, in Playwright's utility world, where the
// page's own scripts cannot change what the reading code calls, so that no page can fill the worker's
// memory. Downloads are refused.

import { createRequire } from 'node:module';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { UserError } from './errors.mjs';
import { resolveInRoot } from './paths.mjs';
import { ownedDataFolder } from './appdata.mjs';
import { isAlive } from './procs.mjs';
import { cutToJsonBytes } from './bound.mjs';

const require = createRequire(import.meta.url);
const guard = require('./navigation-guard.cjs');

export const CHROMIUM = '/usr/bin/chromium';
const SNAPSHOT_BUDGET = 100_000;

// A browser action ends within "request" milliseconds, below the program's 30 s limit (900 s for
// "browser.mcp"), the browser's start included; "action" bounds one click or fill, "find" the wait for a
// target to appear, "page" one reading of the page (its title, its snapshot, a count of elements),
// "probe" the check that a page whose click failed still answers (and the least time a reading gets near
// the deadline), "close" the closing of a page (or of the browser) before its processes are ended by
// force. A page that does not answer costs at most request + probe + close and half a second, within the
// program's limit.
const timeouts = {
  request: 25_000, action: 8_000, find: 5_000, page: 8_000, probe: 1_000, close: 2_000, mcpStart: 120_000, mcpCall: 60_000,
};

// Milliseconds left before deadline (at least 1, so that a wait still fails cleanly).
const left = (deadline) => Math.max(1, deadline - Date.now());

// How long one reading of the page may take: a page that answers gets a moment even near the deadline.
const readLimit = (deadline) => Math.min(timeouts.page, Math.max(left(deadline), timeouts.probe));

const TIMED_OUT = Symbol('timed out');

// What promise gives, or TIMED_OUT after ms milliseconds (promise is then let go, its failure ignored).
async function within(promise, ms) {
  promise.catch(() => {});
  let timer;
  const limit = new Promise((resolve) => {
    timer = setTimeout(() => resolve(TIMED_OUT), ms);
  });
  try {
    return await Promise.race([promise, limit]);
  } finally {
    clearTimeout(timer);
  }
}

// A page that did not answer within its limit, once it has been closed.
class PageStuck extends UserError {
  constructor(ms) {
    super(`La page ne répond plus (rien en ${Math.max(1, Math.round(ms / 1000))} s) : elle a été fermée`);
  }
}

// Test seams (never request members): extra Chromium switches (a test's certificate), the user profile
// that "browser.mcp" drives, and shorter waits.
let extraArgs = [];
let userProfileOverride = null;
export function setChromiumArgsForTests(args) {
  extraArgs = [...args];
}
export function setUserProfileForTests(dir) {
  userProfileOverride = dir;
}
export function setTimeoutsForTests(values) {
  Object.assign(timeouts, values);
}

function hasDisplay() {
  return Boolean(process.env.DISPLAY || process.env.WAYLAND_DISPLAY);
}

// Chromium's sandbox stays on; only a run as root (as in CI) needs it off, since Chromium refuses it there.
function sandboxOn() {
  return typeof process.getuid !== 'function' || process.getuid() !== 0;
}

async function assertChromium() {
  try {
    await fs.access(CHROMIUM, fs.constants.X_OK);
  } catch {
    throw new UserError('Chromium n’est pas installé sur ce PC (paquet « chromium ») : le navigateur est indisponible.');
  }
}

// The request's allowed origins (an empty list: any https page).
function originsOf(req) {
  try {
    return guard.normalizeOrigins(req.origins);
  } catch {
    throw new UserError('Requête invalide : « origins » doit être une liste');
  }
}

function refusalText(refusal) {
  const word = { navigation: 'Navigation', redirection: 'Redirection', 'nouvelle page': 'Nouvelle page' }[refusal.kind] ?? 'Navigation';
  let shown = refusal.url;
  try {
    const u = new URL(refusal.url);
    shown = u.protocol === 'https:' || u.protocol === 'http:' ? u.origin : `${u.protocol}…`;
  } catch {
    // Shown as it came.
  }
  return `${word} refusée vers ${shown} : ${refusal.reason}`;
}

// The URL the agent asked for, checked before anything is opened.
function checkedUrl(req) {
  const url = req.args.url;
  if (typeof url !== 'string' || url === '') throw new UserError('« url » requise : une adresse https');
  const reason = guard.refusalReason(url, originsOf(req));
  if (reason) throw new UserError(refusalText({ kind: 'navigation', url, reason }));
  return new URL(url).href;
}

function textArg(req, key, label) {
  const value = req.args[key];
  if (typeof value !== 'string' || value.trim() === '') throw new UserError(`« ${key} » requis : ${label}`);
  return value;
}

// ---- Finding a target by accessible name and role ----

const CLICK_ROLES = ['button', 'link', 'menuitem', 'menuitemcheckbox', 'menuitemradio', 'tab', 'checkbox',
  'radio', 'switch', 'option', 'treeitem', 'combobox'];
const TYPE_ROLES = ['textbox', 'searchbox', 'combobox', 'spinbutton'];
const ARIA_ROLES = new Set([...CLICK_ROLES, ...TYPE_ROLES, 'alert', 'alertdialog', 'application', 'article',
  'banner', 'blockquote', 'caption', 'cell', 'code', 'columnheader', 'complementary', 'contentinfo',
  'definition', 'deletion', 'dialog', 'directory', 'document', 'emphasis', 'feed', 'figure', 'form', 'generic',
  'grid', 'gridcell', 'group', 'heading', 'img', 'insertion', 'list', 'listbox', 'listitem', 'log', 'main',
  'marquee', 'math', 'meter', 'menu', 'menubar', 'navigation', 'none', 'note', 'paragraph', 'presentation',
  'progressbar', 'radiogroup', 'region', 'row', 'rowgroup', 'rowheader', 'scrollbar', 'search', 'separator',
  'slider', 'status', 'strong', 'subscript', 'superscript', 'table', 'tablist', 'tabpanel', 'term', 'time',
  'timer', 'toolbar', 'tooltip', 'tree', 'treegrid']);

function roleOf(element, defaults) {
  if (element === undefined || element === null || element === '') return defaults;
  if (typeof element !== 'string') throw new UserError('« element » : un rôle est attendu (button, link, textbox…)');
  const role = element.trim().toLowerCase();
  if (!ARIA_ROLES.has(role)) {
    throw new UserError(`Élément inconnu : « ${element.slice(0, 80)} » (rôle attendu : button, link, textbox, checkbox…)`);
  }
  return [role];
}

// The locators that may hold the target, best first. Names match exactly (case and words), so that what
// the prompt showed is what is acted on.
function candidateLocators(page, name, element, kind) {
  const explicit = element !== undefined && element !== null && element !== '';
  const roles = roleOf(element, kind === 'click' ? CLICK_ROLES : TYPE_ROLES);
  const out = roles.map((role) => page.getByRole(role, { name, exact: true }));
  if (!explicit) {
    if (kind === 'click') out.push(page.getByText(name, { exact: true }));
    else out.push(page.getByLabel(name, { exact: true }), page.getByPlaceholder(name, { exact: true }));
  }
  return out;
}

async function findTarget(state, page, name, element, kind, deadline) {
  const until = Math.min(Date.now() + timeouts.find, deadline);
  // Neither call has a time limit of its own: a page that never yields would hold them for ever.
  const ask = async (promise, failed) => {
    const value = await within(promise.catch(() => failed), timeouts.page);
    if (value === TIMED_OUT) await pageStuck(state, page, timeouts.page);
    return value;
  };
  for (;;) {
    for (const locator of candidateLocators(page, name, element, kind)) {
      const count = await ask(locator.count(), 0);
      if (count === 0) continue;
      for (let i = 0; i < Math.min(count, 20); i++) {
        if (await ask(locator.nth(i).isVisible(), false)) return locator.nth(i);
      }
      return locator.first();
    }
    if (Date.now() >= until) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  const what = element ? ` (${element})` : '';
  throw new UserError(`Aucun élément « ${name} »${what} sur la page`);
}

// ---- The separate browser ----

let browser = null; // { context, current, refusals, origins }
let starting = null;

// Ends a browser's processes at once (Chromium and everything it started, as one process group), and
// waits a moment for them to be gone.
async function killBrowser(context) {
  let ended;
  try {
    ended = context._connection.toImpl(context)._browser.options.browserProcess.kill();
  } catch {
    return; // Already gone.
  }
  await within(Promise.resolve(ended), 500);
}

// Closes context, and ends its processes when it has not closed within the close limit.
async function closeBrowser(context) {
  if (await within(context.close(), timeouts.close) === TIMED_OUT) await killBrowser(context);
}

// Closes a page that did not answer within ms (the renderer that runs it ends with it; when it does not
// let go, the whole browser is ended and the next action starts a new one), then fails the action.
async function pageStuck(state, page, ms) {
  if (state.current === page) state.current = null;
  const until = Date.now() + timeouts.close;
  let closed = false;
  try {
    // Closing the last page would close the browser's last window, hence the browser: a blank page
    // takes its place first.
    if (!state.context.pages().some((p) => p !== page && !p.isClosed())) {
      const fresh = await within(state.context.newPage(), timeouts.close);
      if (fresh === TIMED_OUT) throw new Error('no new page');
      state.current = fresh;
    }
    closed = await within(page.close({ runBeforeUnload: false }), left(until)) !== TIMED_OUT;
  } catch {
    closed = false;
  }
  if (!closed) {
    if (browser === state) browser = null;
    await killBrowser(state.context);
  }
  throw new PageStuck(ms);
}

// fn(injected, arg) run in the page's utility world, where Playwright's own code runs: the page's scripts
// cannot reach it nor change the built-in functions it calls. Only what fn returns comes back. Past ms
// the page is closed (PageStuck); any other failure is thrown as it came.
async function inPage(state, page, fn, arg, ms) {
  const run = (async () => {
    const frame = page._connection.toImpl(page.mainFrame());
    const context = await frame.utilityContext();
    const injected = await context.injectedScript();
    return injected.evaluate(fn, arg);
  })();
  const value = await within(run, ms);
  if (value === TIMED_OUT) await pageStuck(state, page, ms);
  return value;
}

// Playwright keeps the last 200 console messages and the last 200 uncaught errors of each page, whatever
// their size: a page that logs or throws large texts would fill the worker's heap with them (300 messages
// of a megabyte end it). Nothing here reads them, so none is kept; what Playwright does with each one as it
// comes (its own internal messages) is left as it is. Set once, on the class of the first page.
const NOTHING_KEPT = Symbol('page logs not kept');
function keepNoPageLogs(page) {
  const proto = Object.getPrototypeOf(page._connection.toImpl(page));
  if (proto[NOTHING_KEPT]) return;
  const { addConsoleMessage, addPageError } = proto;
  proto.addConsoleMessage = function (...args) {
    addConsoleMessage.apply(this, args);
    this._consoleMessages.length = 0;
  };
  proto.addPageError = function (...args) {
    addPageError.apply(this, args);
    this._pageErrors.length = 0;
  };
  proto[NOTHING_KEPT] = true;
}

async function launch(req, deadline) {
  await assertChromium();
  const { chromium } = await import('playwright-core');
  const profile = await ownedDataFolder('navigateur');
  const state = {
    context: null, current: null, refusals: [], refusalWaiters: new Set(), actionMark: 0, windowOpens: 0, origins: originsOf(req),
  };
  let context;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: !hasDisplay(),
      chromiumSandbox: sandboxOn(),
      args: extraArgs,
      viewport: hasDisplay() ? null : { width: 1280, height: 900 },
      // A page's downloads are refused: none is written anywhere.
      acceptDownloads: false,
      timeout: left(deadline),
    });
  } catch (err) {
    const text = String(err?.message ?? err);
    if (/ProcessSingleton|profile appears to be in use|SingletonLock/i.test(text)) {
      throw new UserError('Le profil du navigateur séparé est déjà utilisé par un autre Chromium : fermez-le, puis réessayez.');
    }
    throw new UserError(`Le navigateur n’a pas pu démarrer : ${text.split('\n')[0].slice(0, 300)}`);
  }
  state.context = context;
  const options = {
    getOrigins: () => state.origins,
    onRefusal: (refusal) => noteRefusal(state, refusal),
    onWindowOpen: () => {
      state.windowOpens += 1;
    },
  };
  await guard.guardContext(context, options);
  context.on('page', (page) => {
    // A new page the site opened becomes the page the agent works on.
    state.current = page;
  });
  context.on('close', () => {
    if (browser === state) browser = null;
  });
  state.current = context.pages()[0] ?? await context.newPage();
  keepNoPageLogs(state.current);
  await guard.guardPage(state.current, options);
  return state;
}

// The running browser (started at the first use), with the request's origins in force.
async function ensureBrowser(req, deadline) {
  if (!browser) {
    starting ??= launch(req, deadline).finally(() => {
      starting = null;
    });
    browser = await starting;
  }
  browser.origins = originsOf(req);
  return browser;
}

async function currentPage(state) {
  if (!state.current || state.current.isClosed()) {
    const open = state.context.pages().filter((p) => !p.isClosed());
    state.current = open[open.length - 1] ?? await state.context.newPage();
  }
  return state.current;
}

// Records a refused navigation and wakes whoever waits for one.
function noteRefusal(state, refusal) {
  state.refusals.push(refusal);
  for (const wake of state.refusalWaiters) wake();
}

// Resolves at the first refusal noted in state after its first `mark` ones (at once when there is one
// already); cancel() lets go of the wait.
function refusalAfter(state, mark) {
  let wake;
  const promise = new Promise((resolve) => {
    wake = resolve;
    if (state.refusals.length > mark) resolve();
    else state.refusalWaiters.add(wake);
  });
  return { promise, cancel: () => state.refusalWaiters.delete(wake) };
}

// Waits for promise (a wait for a page to load), unless a navigation is refused first during the action: a
// page whose own script leaves for another site as it loads leaves Playwright waiting for a load that
// never comes. The wait left behind ends on its own, within its deadline.
async function unlessRefused(state, promise) {
  promise.catch(() => {});
  const refusal = refusalAfter(state, state.actionMark);
  try {
    return await Promise.race([promise, refusal.promise]);
  } finally {
    refusal.cancel();
  }
}

// Runs action(page); a navigation refused meanwhile becomes the error. An action still running a moment
// after deadline (past the limits of its own waits: held by a wait that has none) closes its page.
async function guarded(state, action, deadline) {
  const mark = state.refusals.length;
  state.actionMark = mark;
  let result;
  let failure = null;
  let page = null;
  try {
    const running = (async () => {
      page = await currentPage(state);
      return action(page);
    })();
    result = await within(running, left(deadline) + timeouts.probe);
    if (result === TIMED_OUT) {
      if (page) await pageStuck(state, page, timeouts.request);
      // Held before it had a page: the browser itself does not answer.
      if (browser === state) browser = null;
      await killBrowser(state.context);
      throw new PageStuck(timeouts.request);
    }
  } catch (err) {
    failure = err;
  }
  const refused = state.refusals.slice(mark);
  state.refusals.length = 0;
  if (refused.length > 0) throw new UserError(refusalText(refused[0]));
  if (failure) throw failure;
  return result;
}

const shorten = (text, max) => (text.length > max ? `${text.slice(0, max)}…` : text);

// The page's address and title; the title is cut inside the page (a page may set one of any length).
async function pageInfo(state, page, deadline) {
  const titre = await inPage(state, page, (injected, max) => {
    const title = document.title;
    return title.length > max ? `${title.slice(0, max)}…` : title;
  }, 1000, readLimit(deadline)).catch((err) => {
    if (err instanceof PageStuck) throw err;
    return ''; // A page that changed meanwhile: no title.
  });
  return { url: shorten(page.url(), 2000), titre };
}

function navigationError(err) {
  if (err instanceof UserError) return err;
  const text = String(err?.message ?? err);
  if (/Timeout/i.test(text)) return new UserError('La page n’a pas répondu à temps');
  const code = text.match(/net::(ERR_[A-Z_]+)/);
  if (code) return new UserError(`Page inaccessible (${code[1]})`);
  return new UserError(`Navigation impossible : ${text.split('\n')[0].slice(0, 300)}`);
}

async function navigate(req) {
  const deadline = Date.now() + timeouts.request;
  const url = checkedUrl(req);
  const state = await ensureBrowser(req, deadline);
  return guarded(state, async (page) => {
    try {
      await unlessRefused(state, page.goto(url, { waitUntil: 'domcontentloaded', timeout: left(deadline) }));
    } catch (err) {
      throw navigationError(err);
    }
    return { ok: true, ...(await pageInfo(state, page, deadline)) };
  }, deadline);
}

// The page's accessible tree as Playwright's aria snapshot writes it, cut inside the page to at most
// max characters (never inside a character); { text, cut }.
function snapshotInPage(injected, max) {
  const root = document.body ?? document.documentElement;
  if (!root) return { text: '', cut: false };
  const text = injected.ariaSnapshot(root, { mode: 'default' });
  if (text.length <= max) return { text, cut: false };
  const code = text.charCodeAt(max - 1);
  return { text: text.slice(0, code >= 0xd800 && code <= 0xdbff ? max - 1 : max), cut: true };
}

async function snapshot(req) {
  const deadline = Date.now() + timeouts.request;
  const state = await ensureBrowser(req, deadline);
  return guarded(state, async (page) => {
    let read;
    // A page that moves to another document while it is read is read again, once.
    for (let attempt = 0; read === undefined; attempt++) {
      try {
        read = await inPage(state, page, snapshotInPage, SNAPSHOT_BUDGET, readLimit(deadline));
      } catch (err) {
        if (err instanceof UserError || attempt > 0) {
          throw err instanceof UserError ? err : new UserError('La page a changé pendant sa lecture : réessayez');
        }
      }
    }
    const { text: shown, cut } = cutToJsonBytes(read.text, SNAPSHOT_BUDGET);
    return { ok: true, ...(await pageInfo(state, page, deadline)), snapshot: shown, tronque: cut || read.cut };
  }, deadline);
}

// After a failed click or fill: a page that no longer answers is closed (PageStuck).
async function stillAnswers(state, page) {
  await inPage(state, page, () => true, null, timeouts.probe).catch((err) => {
    if (err instanceof PageStuck) throw err;
  });
}

// After a click: let a navigation it started load its document.
async function settle(state, page, deadline) {
  await unlessRefused(state, page.waitForLoadState('domcontentloaded', { timeout: left(deadline) })).catch(() => {});
}

async function click(req) {
  const deadline = Date.now() + timeouts.request;
  const name = textArg(req, 'name', 'le nom accessible de l’élément à cliquer');
  const state = await ensureBrowser(req, deadline);
  return guarded(state, async (page) => {
    const target = await findTarget(state, page, name, req.args.element, 'click', deadline);
    const opens = state.windowOpens;
    const refusals = state.refusals.length;
    try {
      await target.click({ timeout: Math.min(timeouts.action, left(deadline)) });
    } catch (err) {
      await stillAnswers(state, page);
      throw new UserError(`Clic impossible sur « ${name} » : élément masqué, désactivé ou recouvert`);
    }
    await settle(state, page, deadline);
    // A new page asked for by the click: wait until it exists (or is refused).
    while (state.windowOpens > opens && state.current === page && state.refusals.length === refusals && Date.now() < deadline) {
      await new Promise((r) => setTimeout(r, 25));
    }
    const now = await currentPage(state);
    if (now !== page) await settle(state, now, deadline);
    return { ok: true, ...(await pageInfo(state, now, deadline)), nouvellePage: now !== page };
  }, deadline);
}

async function type(req) {
  const name = textArg(req, 'name', 'le nom accessible du champ');
  const text = req.args.text;
  if (typeof text !== 'string') throw new UserError('« text » requis : le texte à saisir');
  const deadline = Date.now() + timeouts.request;
  const state = await ensureBrowser(req, deadline);
  return guarded(state, async (page) => {
    const target = await findTarget(state, page, name, req.args.element, 'type', deadline);
    try {
      await target.fill(text, { timeout: Math.min(timeouts.action, left(deadline)) });
    } catch (err) {
      await stillAnswers(state, page);
      throw new UserError(`Saisie impossible dans « ${name} » : ce n’est pas un champ modifiable`);
    }
    return { ok: true, ...(await pageInfo(state, page, deadline)) };
  }, deadline);
}

// ---- Chromium with the user's own profile, through the browser MCP server ----

let mcp = null; // { conn, origins, refusals }

// The user's own Chromium profile: Debian's Chromium keeps it in $XDG_CONFIG_HOME/chromium.
function userProfileDir() {
  if (userProfileOverride) return userProfileOverride;
  const config = process.env.XDG_CONFIG_HOME && path.isAbsolute(process.env.XDG_CONFIG_HOME)
    ? process.env.XDG_CONFIG_HOME
    : path.join(process.env.HOME || os.homedir(), '.config');
  return path.join(config, 'chromium');
}

// Chromium marks a profile in use with the link "SingletonLock" → "{host}-{pid}".
async function profileInUse(dir) {
  let target;
  try {
    target = await fs.readlink(path.join(dir, 'SingletonLock'));
  } catch {
    return false;
  }
  const dash = target.lastIndexOf('-');
  const host = target.slice(0, dash);
  const pid = Number(target.slice(dash + 1));
  if (host !== os.hostname()) return true;
  return Number.isInteger(pid) && pid > 0 && isAlive(pid);
}

const PROFILE_IN_USE = 'Chromium est ouvert avec votre profil : fermez toutes ses fenêtres, puis relancez l’action '
  + '(un profil ne sert qu’à un navigateur à la fois).';

async function startMcp(req) {
  await assertChromium();
  const { McpConnection, serverEnvironment } = await import('./mcp-client.mjs');
  const profile = userProfileDir();
  if (await profileInUse(profile)) throw new UserError(PROFILE_IN_USE);
  const origins = originsOf(req);
  const work = await fs.mkdtemp(path.join(os.tmpdir(), 'talvo-chrome-mcp-'));
  const config = {
    browser: {
      browserName: 'chromium',
      userDataDir: profile,
      launchOptions: {
        executablePath: CHROMIUM,
        headless: !hasDisplay(),
        chromiumSandbox: sandboxOn(),
        args: extraArgs,
        // The profile's saved sessions and passwords are sealed with the desktop's key store: let
        // Chromium use it as it does when the user starts it.
        ignoreDefaultArgs: ['--password-store=basic'],
      },
      initPage: [require.resolve('./navigation-guard.cjs')],
    },
    outputDir: path.join(work, 'sorties'),
    snapshot: { mode: 'none' },
    timeouts: { navigation: timeouts.mcpCall - 10_000, action: timeouts.action },
  };
  const configFile = path.join(work, 'config.json');
  await fs.writeFile(configFile, JSON.stringify(config), { mode: 0o600 });
  const env = {};
  for (const key of ['DISPLAY', 'WAYLAND_DISPLAY', 'XAUTHORITY', 'DBUS_SESSION_BUS_ADDRESS', 'XDG_RUNTIME_DIR']) {
    if (process.env[key]) env[key] = process.env[key];
  }
  env.TALVO_NAVIGATION_ORIGINS = JSON.stringify(origins);
  const state = { conn: new McpConnection('du navigateur'), origins, refusals: [], refusalWaiters: new Set(), work };
  state.conn.onStderrLine = (line) => {
    if (!line.startsWith(guard.REFUSAL_MARK)) return;
    let refusal;
    try {
      refusal = JSON.parse(line.slice(guard.REFUSAL_MARK.length));
    } catch {
      return; // Not one of ours.
    }
    noteRefusal(state, refusal);
  };
  const cli = require.resolve('@playwright/mcp/package.json').replace(/package\.json$/, 'cli.js');
  try {
    await state.conn.start(
      { command: process.execPath, args: [cli, '--config', configFile], env: serverEnvironment(env), cwd: await resolveInRoot(req, '.') },
      { timeoutMs: timeouts.mcpStart, notFound: 'Le serveur MCP du navigateur est introuvable' },
    );
  } catch (err) {
    await fs.rm(work, { recursive: true, force: true });
    throw err;
  }
  return state;
}

async function closeMcp() {
  const state = mcp;
  mcp = null;
  if (!state) return;
  await state.conn.close();
  await fs.rm(state.work, { recursive: true, force: true });
}

async function ensureMcp(req) {
  const origins = originsOf(req);
  if (mcp && (mcp.conn.closed || JSON.stringify(mcp.origins) !== JSON.stringify(origins))) await closeMcp();
  if (!mcp) mcp = await startMcp(req);
  return mcp;
}

function resultText(result) {
  return (result.content ?? []).filter((c) => typeof c?.text === 'string').map((c) => c.text).join('\n');
}

// The browser MCP server's failure, in the user's words: the profile taken by a Chromium opened
// meanwhile, or the server's own message.
function mcpToolFailure(text) {
  if (/ProcessSingleton|profile appears to be in use|SingletonLock|user data directory is already in use/i.test(text)) {
    return PROFILE_IN_USE;
  }
  const shown = text.replace(/^### Error\s*/m, '').split('\n').filter(Boolean).slice(0, 4).join(' ');
  return `Chrome via MCP : ${shown.slice(0, 600)}`;
}

const REFUSED = Symbol('refused');

async function mcpCall(state, tool, args) {
  const mark = state.refusals.length;
  // A navigation refused while the call runs ends the wait for it at once (the server would wait for the
  // page's load until its own time limit): the call is cancelled and the refusal answered.
  const refusal = refusalAfter(state, mark);
  const cancel = new AbortController();
  const call = state.conn.callTool(tool, args, timeouts.mcpCall, cancel.signal);
  let result;
  try {
    result = await Promise.race([call, refusal.promise.then(() => REFUSED)]);
  } finally {
    refusal.cancel();
  }
  if (result === REFUSED) {
    cancel.abort();
    call.catch(() => {});
    const refused = state.refusals.slice(mark);
    state.refusals.length = 0;
    throw new UserError(refusalText(refused[0]));
  }
  // The server writes a refusal on its error output before it answers on its standard output; give the
  // other pipe a moment when the answer shows an aborted navigation.
  await new Promise((r) => setImmediate(r));
  const blocked = tool !== 'browser_snapshot' && /ERR_ABORTED/.test(resultText(result));
  for (let i = 0; blocked && i < 20 && state.refusals.length === mark; i++) await new Promise((r) => setTimeout(r, 25));
  const refused = state.refusals.slice(mark);
  state.refusals.length = 0;
  if (refused.length > 0) throw new UserError(refusalText(refused[0]));
  const text = resultText(result);
  if (result.isError) throw new UserError(mcpToolFailure(text));
  return text;
}

// The server's answer, unless the page it shows is not on an allowed site (a tab the user had open, say):
// such a page is never read back.
export function readablePage(origins, text) {
  const url = text.match(/^- Page URL: (.*)$/m)?.[1];
  if (url === undefined || guard.NEUTRAL_URLS.has(url)) return text;
  const reason = guard.refusalReason(url, origins);
  if (reason) {
    throw new UserError(`La page affichée n’est pas lisible : ${reason}. Ouvrez d’abord une page autorisée (op « navigate »).`);
  }
  return text;
}

function pageFields(text) {
  const url = text.match(/^- Page URL: (.*)$/m)?.[1] ?? null;
  const titre = text.match(/^- Page Title: (.*)$/m)?.[1] ?? null;
  return { url: url && shorten(url, 2000), titre: titre && shorten(titre, 1000) };
}

// Elements of a snapshot of the MCP server: lines "- role "name" [attributes] [ref=eN]".
export function snapshotElements(text) {
  const out = [];
  const line = /^\s*- ([a-z]+)(?: "((?:[^"\\]|\\.)*)")?[^\n]*?\[ref=([^\]\s]+)\]/gm;
  for (const m of text.matchAll(line)) {
    let name = '';
    if (m[2] !== undefined) {
      try {
        name = JSON.parse(`"${m[2]}"`);
      } catch {
        name = m[2];
      }
    }
    out.push({ role: m[1], name, ref: m[3] });
  }
  return out;
}

async function mcpTarget(state, name, element, kind) {
  const roles = roleOf(element, kind === 'click' ? [...CLICK_ROLES, 'generic', 'text'] : TYPE_ROLES);
  const text = readablePage(state.origins, await mcpCall(state, 'browser_snapshot', {}));
  const wanted = name.trim().replace(/\s+/g, ' ');
  const match = snapshotElements(text).find((e) => roles.includes(e.role) && e.name.trim().replace(/\s+/g, ' ') === wanted);
  if (!match) throw new UserError(`Aucun élément « ${name} »${element ? ` (${element})` : ''} sur la page`);
  return match;
}

async function browserMcp(req) {
  if (req.browserMcp !== true) throw new UserError('Chrome via MCP n’est pas accordé pour cette mission');
  const op = req.args.op;
  if (!['navigate', 'snapshot', 'click', 'type'].includes(op)) {
    throw new UserError('« op » : navigate, snapshot, click ou type');
  }
  const url = op === 'navigate' ? checkedUrl(req) : null;
  const name = op === 'click' || op === 'type' ? textArg(req, 'name', 'le nom accessible de l’élément') : null;
  if (op === 'type' && typeof req.args.text !== 'string') throw new UserError('« text » requis : le texte à saisir');
  const state = await ensureMcp(req);
  let text;
  if (op === 'navigate') {
    text = await mcpCall(state, 'browser_navigate', { url });
  } else if (op === 'snapshot') {
    text = readablePage(state.origins, await mcpCall(state, 'browser_snapshot', {}));
  } else {
    const target = await mcpTarget(state, name, req.args.element, op);
    const description = `${name} ${req.args.element ?? ''}`.trim();
    text = readablePage(state.origins, op === 'click'
      ? await mcpCall(state, 'browser_click', { element: description, target: target.ref })
      : await mcpCall(state, 'browser_type', { element: description, target: target.ref, text: req.args.text }));
  }
  const { text: shown, cut } = cutToJsonBytes(text, SNAPSHOT_BUDGET);
  return { ok: true, op, ...pageFields(text), resultat: shown, tronque: cut };
}

export async function shutdown() {
  const closing = [];
  if (starting) closing.push(starting.then((s) => closeBrowser(s.context)).catch(() => {}));
  if (browser) {
    const { context } = browser;
    browser = null;
    closing.push(closeBrowser(context).catch(() => {}));
  }
  closing.push(closeMcp().catch(() => {}));
  await Promise.all(closing);
}

export const actions = {
  'browser.navigate': navigate,
  'browser.snapshot': snapshot,
  'browser.click': click,
  'browser.type': type,
  'browser.mcp': browserMcp,
};
