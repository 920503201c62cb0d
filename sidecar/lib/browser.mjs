// The separate browser ("browser.navigate", "browser.snapshot", "browser.click", "browser.type"): Debian's
// Chromium driven by playwright-core, with a profile of its own in the program's local data folder, shown
// on the user's display when there is one and headless otherwise. Navigation stays on https pages of the
// mission's origins (any https page when the list is empty). Click and type find their target by the
// accessible name and role ("name", "element") that the confirmation prompt read, matched exactly.
//
// A page that does not answer within its limit (a script that never yields, dialogs opened without end) is
// closed, its renderer with it, or the whole browser when the renderer does not let go; the action says so,
// and the next one opens a new page. What is read from a page (its title, its snapshot) is cut to what a
// reply can carry inside the page, in Playwright's utility world, where the page's own scripts cannot change
// what the reading code calls, so that no page can fill the worker's memory; what the browser reports of
// a page's console, errors and log is let go unread as it arrives, and no message from it is held whole
// past a cap. Downloads are refused. The browser ends with the worker.

import { UserError } from './errors.mjs';
import { ownedDataFolder } from './appdata.mjs';
import { cutToJsonBytes } from './bound.mjs';
import { ProtocolSieve } from './protocol-sieve.mjs';
import {
  CHROMIUM, CLICK_ROLES, SNAPSHOT_BUDGET, TIMED_OUT, TYPE_ROLES, assertChromium, checkedUrl, extraArgs, guard,
  hasDisplay, left, networkFailureText, noteRefusal, originsOf, readLimit, refusalAfter, refusalText, roleOf,
  sandboxOn, shorten, textArg, timeouts, within,
} from './browser-common.mjs';

export { setChromiumArgsForTests, setTimeoutsForTests } from './browser-common.mjs';

// Test seam (never reached by a request): the page the agent works on, or null.
export function currentPageForTests() {
  return browser?.current ?? null;
}

// A page that did not answer within its limit, once it has been closed.
class PageStuck extends UserError {
  constructor(ms) {
    super(`La page ne répond plus (rien en ${Math.max(1, Math.round(ms / 1000))} s) : elle a été fermée`);
  }
}

// ---- Finding a target by accessible name and role ----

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

// A page's console messages, uncaught errors and log entries: nothing here reads them (Playwright itself
// only for calls this worker never makes: setContent, addScriptTag), and a page makes them as large and as
// many as it likes. Chromium's reports of them are let go as they are read from its pipe, before they are
// strings in the worker's heap, however fast they come; so Playwright never holds one either.
const PAGE_REPORTS = new Set(['Runtime.consoleAPICalled', 'Runtime.exceptionThrown', 'Log.entryAdded']);
// The longest message from the browser held whole: far above the longest reading of a page (SNAPSHOT_BUDGET
// characters, six bytes at most each once escaped) and two of Chromium's longest addresses (2 MiB each).
const MESSAGE_CAP = 8 * 1024 * 1024;
// A frame's name (a page gives its frames names of any length): what Playwright keeps of it.
const FRAME_NAME_MAX = 1000;

// Installed on the browser's pipe once it has started, before any page is opened.
function sieveBrowserPipe(context) {
  const transport = context._connection.toImpl(context)._browser._connection._transport;
  if (typeof transport?._dispatch !== 'function' || !Array.isArray(transport._pendingBuffers)) {
    throw new Error('pipe of the browser not found');
  }
  const sieve = new ProtocolSieve({ dropped: PAGE_REPORTS, cap: MESSAGE_CAP });
  const pass = transport._dispatch.bind(transport);
  // What was read of a message before now goes through the sieve with its rest.
  const begun = Buffer.concat(transport._pendingBuffers);
  transport._pendingBuffers = [];
  transport._dispatch = (chunk) => {
    const out = sieve.push(chunk);
    if (out) pass(out);
  };
  if (begun.length > 0) transport._dispatch(begun);
}

// Frame names cut to FRAME_NAME_MAX characters, copied so that the whole name is not kept through the
// cut. Set once, on the class of the first page's frame manager.
const NAMES_CUT = Symbol('frame names cut');
function cutFrameNames(page) {
  const proto = Object.getPrototypeOf(page._connection.toImpl(page).frameManager);
  if (proto[NAMES_CUT]) return;
  const committed = proto.frameCommittedNewDocumentNavigation;
  if (typeof committed !== 'function') throw new Error('frame manager of the browser not found');
  proto.frameCommittedNewDocumentNavigation = function (frameId, url, name, ...rest) {
    const kept = typeof name === 'string' && name.length > FRAME_NAME_MAX
      ? Buffer.from(name.slice(0, FRAME_NAME_MAX), 'utf16le').toString('utf16le') : name;
    return committed.call(this, frameId, url, kept, ...rest);
  };
  proto[NAMES_CUT] = true;
}

// Before the browser's first page opens anything.
function keepPageTextsOut(context, page) {
  sieveBrowserPipe(context);
  cutFrameNames(page);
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
  try {
    keepPageTextsOut(context, state.current);
  } catch (err) {
    await closeBrowser(context);
    throw err;
  }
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
  const network = networkFailureText(text);
  if (network) return new UserError(network);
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
export async function shutdown() {
  const closing = [];
  if (starting) closing.push(starting.then((s) => closeBrowser(s.context)).catch(() => {}));
  if (browser) {
    const { context } = browser;
    browser = null;
    closing.push(closeBrowser(context).catch(() => {}));
  }
  await Promise.all(closing);
}

export const actions = {
  'browser.navigate': navigate,
  'browser.snapshot': snapshot,
  'browser.click': click,
  'browser.type': type,
};
