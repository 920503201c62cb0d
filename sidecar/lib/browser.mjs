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
import { mcpWorkBase, mcpWorkPrefix, removeMcpLeftovers } from './leftovers.mjs';
import { cutToJsonBytes } from './bound.mjs';

const require = createRequire(import.meta.url);
const guard = require('./navigation-guard.cjs');

export const CHROMIUM = '/usr/bin/chromium';
const SNAPSHOT_BUDGET = 100_000;

// A browser action ("browser.mcp" included) ends within "request" milliseconds, the browser's start
// included, below the program's 30 s limit for the separate browser's actions; "action" bounds one click
// or fill, "find" the wait for a target to appear, "page" one reading of the page (its title, its
// snapshot, a count of elements), "probe" the check that a page whose click failed still answers (and the
// least time a reading gets near the deadline), "close" the closing of a page (or of the browser, or of the
// browser MCP server) before its processes are ended by force; "server" is the browser MCP server's own
// limit for a navigation (and at most for a click or a fill), below request with room left for a probe. A
// page that does not answer costs at most request + probe + close and half a second, under 29 s.
const timeouts = {
  request: 25_000, action: 8_000, find: 5_000, page: 8_000, probe: 1_000, close: 2_000, server: 21_000,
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

// The heap of the browser MCP server's Node (MiB). The server keeps what a page sends (its console
// messages among them) from one action to the next; a page that sends without end ends the server at this
// bound, and the next action starts another, rather than the server taking the PC's memory.
const MCP_SERVER_HEAP_MB = 512;

// Test seams (never request members): extra Chromium switches (a test's certificate), the user profile
// that "browser.mcp" drives, shorter waits, and a smaller heap for the browser MCP server.
let extraArgs = [];
let userProfileOverride = null;
let serverHeapMb = MCP_SERVER_HEAP_MB;
export function setMcpServerHeapForTests(mb) {
  serverHeapMb = mb ?? MCP_SERVER_HEAP_MB;
}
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
//
// The server is held to the separate browser's limits: every action ends within "request" milliseconds,
// the server's start included, and the server's own waits (a navigation, a click) are set below it. A call
// the server has not answered by then (held by a page whose script never yields, which holds every later
// call too) ends the server and its browser, started again at the next action; so does a page that opens
// dialogs without end. What the server shows open ("### Modal state": a dialog, a file chooser) is
// dismissed, and an action answers "ok" only when the server's answer says it was done. Downloads are
// refused in the browser itself: nothing a page sends as a file is written.
//
// What the server and its Chromium write besides the user's profile (Playwright's temporary folders, its
// list of running browsers, Chromium's own temporary folder) goes to a work folder whose name holds the
// worker's pid and start time. The work folders of workers that no longer run (killed before they could
// remove theirs) are removed when a worker or a server starts; a running worker's never are (leftovers.mjs).

let mcp = null; // { conn, origins, refusals, refusalWaiters, shown, page, work, ending }

// Dialogs and file choosers dismissed in one action, past which the page is taken as not answering.
const MODAL_LIMIT = 20;
// Documents noted as shown during one navigation, at most (a page may move within itself without end).
const SHOWN_LIMIT = 1000;
const RELAUNCHED = 'elle a été fermée avec le navigateur, qui sera relancé à la prochaine action';

const seconds = (ms) => Math.max(1, Math.round(ms / 1000));
const stuckText = (ms) => `La page ne répond plus (rien en ${seconds(ms)} s) : ${RELAUNCHED}`;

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

// The server's own limit for a navigation (and at most for a click or a fill): below the action's, with
// room left to ask whether the page still answers once it has passed.
function serverLimit() {
  return Math.max(500, Math.min(timeouts.server, timeouts.request - timeouts.probe - 1000));
}

// Starts the server and its Chromium, within deadline. Nothing is left running when it fails.
async function startMcp(req, deadline) {
  await assertChromium();
  const { McpConnection, serverEnvironment } = await import('./mcp-client.mjs');
  const profile = userProfileDir();
  if (await profileInUse(profile)) throw new UserError(PROFILE_IN_USE);
  const origins = originsOf(req);
  // The work folders of killed workers, and this worker's own earlier ones (none of its servers runs).
  await removeMcpLeftovers({ own: true });
  const work = await fs.mkdtemp(path.join(mcpWorkBase(), mcpWorkPrefix()));
  const state = {
    conn: new McpConnection('du navigateur'), origins, refusals: [], refusalWaiters: new Set(), shown: null,
    page: { url: null, titre: null }, work, ending: null,
  };
  state.conn.onStderrLine = (line) => {
    if (line.startsWith(guard.COMMIT_MARK)) {
      if (state.shown && state.shown.size < SHOWN_LIMIT) state.shown.add(line.slice(guard.COMMIT_MARK.length));
      return;
    }
    if (!line.startsWith(guard.REFUSAL_MARK)) return;
    let refusal;
    try {
      refusal = JSON.parse(line.slice(guard.REFUSAL_MARK.length));
    } catch {
      return; // Not one of ours.
    }
    noteRefusal(state, refusal);
  };
  try {
    const env = {};
    for (const key of ['DISPLAY', 'WAYLAND_DISPLAY', 'XAUTHORITY', 'DBUS_SESSION_BUS_ADDRESS', 'XDG_RUNTIME_DIR']) {
      if (process.env[key]) env[key] = process.env[key];
    }
    env.TALVO_NAVIGATION_ORIGINS = JSON.stringify(origins);
    // Playwright lists the browsers it runs, the user's profile named in each, in the user's own cache, and
    // keeps that of a browser on a profile for good: this one's list is the work folder's.
    env.PWTEST_SERVER_REGISTRY = path.join(work, 'navigateurs');
    // Playwright's temporary folders (where a download would be written), the endpoint of its browser and
    // Chromium's own temporary folder are the work folder's too.
    env.TMPDIR = path.join(work, 't');
    env.PWTEST_SOCKETS_DIR = path.join(work, 's');
    await fs.mkdir(env.TMPDIR, { mode: 0o700 });
    const serverEnv = serverEnvironment(env);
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
        // A page's downloads are refused by Chromium itself: none is written anywhere.
        contextOptions: { acceptDownloads: false },
        initPage: [require.resolve('./navigation-guard.cjs')],
      },
      outputDir: path.join(work, 'sorties'),
      // The server writes each console message a page sends to a file of its work folder, without end: a
      // page logging for as long as it stays open would fill the disk. A level below every message's
      // ("error" is the most severe there is) keeps none, as the separate browser keeps none.
      console: { level: 'none' },
      snapshot: { mode: 'none' },
      timeouts: { navigation: serverLimit(), action: Math.min(timeouts.action, serverLimit()) },
    };
    const configFile = path.join(work, 'config.json');
    await fs.writeFile(configFile, JSON.stringify(config), { mode: 0o600 });
    const cli = require.resolve('@playwright/mcp/package.json').replace(/package\.json$/, 'cli.js');
    await state.conn.start(
      {
        command: process.execPath,
        args: [`--max-old-space-size=${serverHeapMb}`, cli, '--config', configFile],
        env: serverEnv,
        cwd: await resolveInRoot(req, '.'),
      },
      { timeoutMs: left(deadline), notFound: 'Le serveur MCP du navigateur est introuvable' },
    );
  } catch (err) {
    await endMcp(state);
    throw err;
  }
  // Chromium starts with the server's first call: made here, so that a start that does not end in time is
  // told apart from a page that does not answer.
  const started = Date.now();
  let answer;
  try {
    answer = await ask(state, 'browser_tabs', { action: 'list' }, deadline);
  } catch (err) {
    await endMcp(state);
    throw err;
  }
  if (answer === TIMED_OUT || answer.isError) {
    await endMcp(state);
    if (answer !== TIMED_OUT) throw new UserError(mcpToolFailure(answer.text));
    throw new UserError(`Chromium n’a pas démarré à temps (rien en ${seconds(Date.now() - started)} s) : il a été arrêté, l’action suivante le relancera`);
  }
  return state;
}

// Ends state's server and everything it started, its Chromium included: its input is closed, what has not
// ended within the close limit is killed, and its work folder is removed.
function endMcp(state) {
  if (mcp === state) mcp = null;
  state.ending ??= (async () => {
    await within(state.conn.close(), timeouts.close);
    const { transport } = state.conn;
    transport?.kill();
    if (transport?.kept) await within(transport.kept.keeperClosed, 500);
    await fs.rm(state.work, { recursive: true, force: true }).catch(() => {});
  })();
  return state.ending;
}

async function closeMcp() {
  if (mcp) await endMcp(mcp);
}

async function ensureMcp(req, deadline) {
  const origins = originsOf(req);
  // A server that has ended (its heap exhausted, say) is replaced at once: from the moment its process is
  // gone, before its keeper has said so and its connection has closed.
  const ended = (state) => {
    const { closed, transport } = state.conn;
    return closed || Boolean(transport?.ending) || (transport?.pid != null && !isAlive(transport.pid));
  };
  if (mcp && (ended(mcp) || JSON.stringify(mcp.origins) !== JSON.stringify(origins))) await endMcp(mcp);
  if (!mcp) mcp = await startMcp(req, deadline);
  return mcp;
}

function resultText(result) {
  return (result.content ?? []).filter((c) => typeof c?.text === 'string').map((c) => c.text).join('\n');
}

// The browser MCP server's failure, in the user's words: the profile taken by a Chromium opened
// meanwhile, or the server's own message.
function mcpToolFailure(text) {
  if (/ProcessSingleton|profile appears to be in use|SingletonLock|user data directory is already in use|Browser is already in use/i.test(text)) {
    return PROFILE_IN_USE;
  }
  const shown = text.replace(/^### Error\s*/m, '').split('\n').filter(Boolean).slice(0, 4).join(' ');
  return `Chrome via MCP : ${shown.slice(0, 600)}`;
}

// The sections of a server's answer ("Error", "Page", "Modal state", "Snapshot", "Events"…), each with its
// lines. A dialog's message and a snapshot are the page's own text, which may hold lines of any kind: the
// server writes them last, and nothing after their header is taken as a section of its own.
function answerParts(text) {
  const parts = new Map();
  let lines = null;
  for (const line of text.split('\n')) {
    const title = /^### (.+)$/.exec(line)?.[1];
    if (title && !parts.has(title) && !parts.has('Modal state') && !parts.has('Snapshot')) {
      lines = [];
      parts.set(title, lines);
    } else {
      lines?.push(line);
    }
  }
  return parts;
}

// What the server shows open on the page: 'dialog', 'fichier' (a file chooser) or null. The first line is
// the server's own up to the dialog's message.
function openModal(parts) {
  const first = parts.get('Modal state')?.[0] ?? '';
  if (first.startsWith('- ["')) return 'dialog';
  if (first.startsWith('- [File chooser]')) return 'fichier';
  return null;
}

// The page in use as the server last showed it: it writes its "Page" section only when the page changed
// since its previous answer.
function notePage(state, parts) {
  const lines = parts.get('Page');
  if (!lines) return;
  const field = (name) => lines.find((l) => l.startsWith(`- ${name}: `))?.slice(name.length + 4) ?? null;
  state.page = { url: field('Page URL'), titre: field('Page Title') };
}

// The file a page began to send, as the server's answer names it, or null.
function downloadIn(parts) {
  for (const line of parts.get('Events') ?? []) {
    const m = /^- Downloading file (.*) \.\.\.$/.exec(line);
    if (m) return m[1];
  }
  return null;
}

const REFUSED = Symbol('refused');

// One call of tool, answered before until: { text, parts, isError }, or TIMED_OUT (the call is then
// cancelled). A navigation refused while it runs throws the refusal at once (the server would wait for the
// page's load until its own limit). The server's later answer to that call is still read for the page it
// shows (see notePage), in its turn: answers come in the order the server writes them.
async function ask(state, tool, args, until) {
  const mark = state.refusals.length;
  const refusal = refusalAfter(state, mark);
  const cancel = new AbortController();
  const call = state.conn.callTool(tool, args, left(until) + 1000, cancel.signal);
  let result;
  try {
    result = await within(Promise.race([call, refusal.promise.then(() => REFUSED)]), left(until));
  } finally {
    refusal.cancel();
  }
  if (result === TIMED_OUT) {
    cancel.abort();
    call.catch(() => {});
    return TIMED_OUT;
  }
  if (result === REFUSED) {
    call.then((late) => notePage(state, answerParts(resultText(late))), () => {});
    const refused = state.refusals.slice(mark);
    state.refusals.length = 0;
    throw new UserError(refusalText(refused[0]));
  }
  const text = resultText(result);
  // The server writes a refusal on its error output before it answers on its standard output; give the
  // other pipe a moment when the answer shows an aborted navigation.
  await new Promise((r) => setImmediate(r));
  const blocked = tool !== 'browser_snapshot' && /ERR_ABORTED/.test(text);
  for (let i = 0; blocked && i < 20 && state.refusals.length === mark; i++) await new Promise((r) => setTimeout(r, 25));
  const refused = state.refusals.slice(mark);
  state.refusals.length = 0;
  if (refused.length > 0) throw new UserError(refusalText(refused[0]));
  const parts = answerParts(text);
  notePage(state, parts);
  return { text, parts, isError: Boolean(result.isError) };
}

// ask() within the action's deadline; a call not answered by then ends the server and its browser.
async function mcpCall(state, act, tool, args) {
  const answer = await ask(state, tool, args, act.deadline);
  if (answer !== TIMED_OUT) return answer;
  const ms = Date.now() - act.started;
  await endMcp(state);
  throw new UserError(stuckText(ms));
}

// Dismisses what answer shows open (a dialog is refused, a file chooser closed with no file), then what the
// page opens next, until the server shows nothing open. Returns the server's answers. Past MODAL_LIMIT in
// one action the page is taken as not answering: the server and its browser are ended.
async function dismissModals(state, act, answer) {
  const texts = [];
  for (let open = openModal(answer.parts); open; open = openModal(answer.parts)) {
    if (++act.modals > MODAL_LIMIT) {
      await endMcp(state);
      throw new UserError(`La page ne répond plus (boîtes de dialogue sans fin) : ${RELAUNCHED}`);
    }
    answer = open === 'dialog'
      ? await mcpCall(state, act, 'browser_handle_dialog', { accept: false })
      : await mcpCall(state, act, 'browser_file_upload', {});
    texts.push(answer.text);
  }
  return texts;
}

// The error for an answer that reports one. When the server's own limit passed, the page is asked whether
// it still answers: a page that does not is ended with the server ("La page ne répond plus …"), one that
// does gets timedOut when given.
async function failure(state, act, answer, timedOut = null) {
  if (/\bTimeout \d+ms exceeded/.test(answer.text)) {
    const probe = await ask(state, 'browser_tabs', { action: 'list' }, Date.now() + timeouts.probe);
    if (probe === TIMED_OUT) {
      const ms = Date.now() - act.started;
      await endMcp(state);
      return new UserError(stuckText(ms));
    }
    if (timedOut) return new UserError(timedOut);
  }
  return new UserError(mcpToolFailure(answer.text));
}

// Runs tool until the server's answer says it was done (done(answer)): what the page opens meanwhile is
// dismissed, and a call that an open dialog kept from running is made again. Returns the server's texts:
// the answer that says the action was done, then those of what was dismissed after it.
async function mcpStep(state, act, tool, args, done, notDone) {
  for (;;) {
    const answer = await mcpCall(state, act, tool, args);
    const open = openModal(answer.parts);
    const dismissed = await dismissModals(state, act, answer);
    if (answer.isError && !open) throw await failure(state, act, answer);
    if (done(answer)) return [answer.text, ...dismissed];
    if (!open) throw new UserError(notDone);
  }
}

// A navigation is done when the page shows, since the call was made, the document the server names: the
// page asked for, or where its allowed redirects led. A dialog already open keeps the server from
// navigating at all (it answers with the page that was there): once it is dismissed, the navigation is
// asked again.
async function mcpNavigate(state, act, url) {
  for (;;) {
    const shown = new Set();
    state.shown = shown;
    try {
      const answer = await mcpCall(state, act, 'browser_navigate', { url });
      const open = openModal(answer.parts);
      const dismissed = await dismissModals(state, act, answer);
      if (answer.isError && !open) throw await failure(state, act, answer, 'La page n’a pas répondu à temps');
      if (await shownSince(state, shown)) return [answer.text, ...dismissed];
      const file = downloadIn(answer.parts);
      if (file !== null) throw new UserError(`Téléchargement refusé (« ${shorten(file, 200)} ») : ${NOT_WRITTEN}`);
      if (!open) throw new UserError('Navigation impossible : la page demandée ne s’est pas ouverte');
    } finally {
      if (state.shown === shown) state.shown = null;
    }
  }
}

// Whether the page the server last showed is among the documents shown since the set was made (given a
// moment: the server notes them on its error output, which is read apart from its answers).
async function shownSince(state, shown) {
  if (state.page.url === null) return false;
  const hash = guard.addressHash(state.page.url);
  for (let i = 0; !shown.has(hash); i++) {
    if (i >= 20) return false;
    await new Promise((r) => setTimeout(r, 25));
  }
  return true;
}

const NOT_WRITTEN = 'rien de ce qu’une page envoie comme fichier n’est enregistré';

// A page not on an allowed site (a tab the user had open, say) is never read back.
function assertReadable(origins, url) {
  if (url === null || url === undefined || guard.NEUTRAL_URLS.has(url)) return;
  const reason = guard.refusalReason(url, origins);
  if (reason) {
    throw new UserError(`La page affichée n’est pas lisible : ${reason}. Ouvrez d’abord une page autorisée (op « navigate »).`);
  }
}

// The server's answer, unless the page it shows is not on an allowed site.
export function readablePage(origins, text) {
  assertReadable(origins, answerParts(text).get('Page')?.find((l) => l.startsWith('- Page URL: '))?.slice(12));
  return text;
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

async function mcpSnapshot(state, act) {
  const texts = await mcpStep(state, act, 'browser_snapshot', {},
    (answer) => !answer.isError && !openModal(answer.parts) && answer.parts.has('Snapshot'),
    'La page n’a pas pu être lue : réessayez');
  readablePage(state.origins, texts[0]);
  return texts;
}

async function mcpTarget(state, act, name, element, kind) {
  const roles = roleOf(element, kind === 'click' ? [...CLICK_ROLES, 'generic', 'text'] : TYPE_ROLES);
  const [text] = await mcpSnapshot(state, act);
  const wanted = name.trim().replace(/\s+/g, ' ');
  const match = snapshotElements(text).find((e) => roles.includes(e.role) && e.name.trim().replace(/\s+/g, ' ') === wanted);
  if (!match) throw new UserError(`Aucun élément « ${name} »${element ? ` (${element})` : ''} sur la page`);
  return match;
}

async function browserMcp(req) {
  const act = { started: Date.now(), deadline: Date.now() + timeouts.request, modals: 0 };
  if (req.browserMcp !== true) throw new UserError('Chrome via MCP n’est pas accordé pour cette mission');
  const op = req.args.op;
  if (!['navigate', 'snapshot', 'click', 'type'].includes(op)) {
    throw new UserError('« op » : navigate, snapshot, click ou type');
  }
  const url = op === 'navigate' ? checkedUrl(req) : null;
  const name = op === 'click' || op === 'type' ? textArg(req, 'name', 'le nom accessible de l’élément') : null;
  if (op === 'type' && typeof req.args.text !== 'string') throw new UserError('« text » requis : le texte à saisir');
  const state = await ensureMcp(req, act.deadline);
  let texts;
  if (op === 'navigate') {
    texts = await mcpNavigate(state, act, url);
  } else if (op === 'snapshot') {
    texts = await mcpSnapshot(state, act);
  } else {
    const target = await mcpTarget(state, act, name, req.args.element, op);
    const element = `${name} ${req.args.element ?? ''}`.trim();
    const args = op === 'click'
      ? { element, target: target.ref }
      : { element, target: target.ref, text: req.args.text };
    texts = await mcpStep(state, act, op === 'click' ? 'browser_click' : 'browser_type', args, (answer) => !answer.isError);
    readablePage(state.origins, texts[0]);
  }
  assertReadable(state.origins, state.page.url);
  // A download the page began is refused by Chromium; the server still says it began.
  const text = texts.join('\n').replace(/^- Downloading file (.*) \.\.\.$/gm, (_, file) => `- Téléchargement refusé (« ${file} ») : ${NOT_WRITTEN}`);
  const { text: shown, cut } = cutToJsonBytes(text, SNAPSHOT_BUDGET);
  const { url: at, titre } = state.page;
  return { ok: true, op, url: at && shorten(at, 2000), titre: titre && shorten(titre, 1000), resultat: shown, tronque: cut };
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
