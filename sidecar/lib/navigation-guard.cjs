'use strict';
// Confines a Playwright-driven Chromium to https pages of the allowed origins (any https page when the
// list is empty). Shared by the separate browser (in the worker) and the browser MCP server (loaded there
// as an "init page" module, hence CommonJS).
//
// With a list, a frame inside a page shows only the allowed origins too, or what the page writes in it
// itself (about:blank, srcdoc, data:, blob:): the document of a frame of another site is never requested,
// the frame stays empty and the page goes on. A page's other requests (images, scripts, styles) are left as
// they are.
//
// Three layers, because no single one sees everything:
// - a route on the context refuses the first request of a navigation, a frame's or a new page's included
//   (a new page's first request comes before its page object exists);
// - a DevTools "Fetch" interception on each page refuses redirect hops, which routes never see;
// - a page that still ends up on another origin (a new page's own redirect, before its interception is
//   in place) is reported, and sent back to about:blank at once unless told otherwise; a frame that does,
//   or that showed another site before its page was guarded (a tab the browser restored as it started),
//   is sent back to about:blank at once, unless its page itself shows another site.

const NEUTRAL_URLS = new Set(['', 'about:blank', 'chrome-error://chromewebdata/']);

// The French reason why url may not be opened, or null when it may.
function refusalReason(url, origins) {
  let parsed;
  try {
    parsed = new URL(url);
  } catch {
    return 'adresse invalide';
  }
  if (parsed.protocol !== 'https:') return 'seules les pages https peuvent être ouvertes';
  if (origins.length > 0 && !origins.includes(parsed.origin)) {
    const shown = origins.filter((o) => !o.startsWith('\u0000'));
    return `ce site n’est pas dans la liste des sites autorisés pour cette mission (${shown.join(', ') || 'aucun site valide'})`;
  }
  return null;
}

// Where a frame's document comes from the page itself: its own empty document or one it writes (srcdoc,
// data:). A blob: document is its maker's: it is allowed as its maker's origin is (one made by a document
// of no origin of its own, such as a data: frame, is the page's own).
const PAGE_OWN_FRAME_SCHEMES = new Set(['about:', 'data:']);

// The French reason why a frame inside a page may not load url, or null when it may (any frame when the
// list is empty; an error page too). A refused frame is not reported: the page itself goes on.
function frameRefusalReason(url, origins) {
  if (origins.length === 0 || NEUTRAL_URLS.has(url)) return null;
  let parsed;
  try {
    parsed = new URL(url);
  } catch {
    return 'adresse invalide';
  }
  if (PAGE_OWN_FRAME_SCHEMES.has(parsed.protocol)) return null;
  if (parsed.protocol === 'blob:' && parsed.origin === 'null') return null;
  return refusalReason(parsed.protocol === 'blob:' ? parsed.origin : url, origins);
}

// The allowed origins in the form URL.origin gives (the program sends ASCII origins; this also drops a
// trailing "/" or a default port). An entry that is not an origin allows nothing, but still keeps the list
// from being empty: a list that was given never widens to "any https page".
function normalizeOrigins(list) {
  if (!Array.isArray(list)) throw new TypeError('origins: array expected');
  const out = [];
  for (const item of list) {
    let origin = null;
    try {
      origin = new URL(String(item)).origin;
    } catch {
      // Not a URL.
    }
    const entry = origin && origin !== 'null' ? origin : `\u0000invalide:${String(item)}`;
    if (!out.includes(entry)) out.push(entry);
  }
  return out;
}

const guardedContexts = new WeakSet();
const guardedPages = new WeakSet();

// getOrigins() gives the allowed origins at the moment of each check; onRefusal({ kind, url, reason }) is
// told of every refusal ("navigation", "redirection" or "nouvelle page"); a refused request is aborted, so
// the page stays where it was; onWindowOpen(url), when given, is told as soon as a page asks for a new page
// (before the new page exists); blankForeignPages: false leaves a page that shows another origin as it is
// (the user's own tabs), only reported; onCommit(url), when given, is told of every document a page's main
// frame shows (a move within the document included).
async function guardContext(context, options) {
  const { getOrigins, onRefusal } = options;
  if (guardedContexts.has(context)) return;
  guardedContexts.add(context);
  await context.route('**/*', async (route) => {
    const request = route.request();
    if (!request.isNavigationRequest()) return route.continue().catch(() => {});
    let frame = null;
    try {
      frame = request.frame();
    } catch {
      // A new page's first request: its frame does not exist yet.
    }
    const mainFrame = !frame || frame.parentFrame() === null;
    const reason = (mainFrame ? refusalReason : frameRefusalReason)(request.url(), getOrigins());
    if (reason) {
      if (mainFrame) onRefusal({ kind: frame ? 'navigation' : 'nouvelle page', url: request.url(), reason });
      return route.abort('aborted').catch(() => {});
    }
    return route.continue().catch(() => {});
  });
  context.on('page', (page) => {
    guardPage(page, options).catch(() => {});
  });
  await Promise.all(context.pages().map((page) => guardPage(page, options)));
}

// Sends those of frames (frames of page) that show another site back to about:blank, each within a
// moment, unless the page itself shows another site: a tab of the user's, left as it is and never read.
function emptyForeignFrames(page, frames, getOrigins) {
  const origins = getOrigins();
  const shown = page.mainFrame().url();
  if (!NEUTRAL_URLS.has(shown) && refusalReason(shown, origins)) return Promise.resolve();
  return Promise.all(frames.filter((frame) => frame !== page.mainFrame() && frameRefusalReason(frame.url(), origins))
    .map((frame) => frame.goto('about:blank', { timeout: 2000 }).catch(() => {})));
}

async function guardPage(page, { getOrigins, onRefusal, onWindowOpen = null, blankForeignPages = true, onCommit = null }) {
  if (guardedPages.has(page)) return;
  guardedPages.add(page);
  page.on('framenavigated', (frame) => {
    if (frame !== page.mainFrame()) {
      emptyForeignFrames(page, [frame], getOrigins);
      return;
    }
    onCommit?.(frame.url());
    if (NEUTRAL_URLS.has(frame.url())) return;
    const reason = refusalReason(frame.url(), getOrigins());
    if (!reason) return;
    onRefusal({ kind: 'navigation', url: frame.url(), reason });
    if (blankForeignPages) page.goto('about:blank').catch(() => {});
  });
  const session = await page.context().newCDPSession(page);
  const tree = await session.send('Page.getFrameTree');
  const mainFrameId = tree.frameTree.frame.id;
  session.on('Fetch.requestPaused', (event) => {
    const mainFrame = event.frameId === mainFrameId;
    const reason = (mainFrame ? refusalReason : frameRefusalReason)(event.request.url, getOrigins());
    if (reason) {
      if (mainFrame) onRefusal({ kind: event.redirectedRequestId ? 'redirection' : 'navigation', url: event.request.url, reason });
      session.send('Fetch.failRequest', { requestId: event.requestId, errorReason: 'Aborted' }).catch(() => {});
    } else {
      session.send('Fetch.continueRequest', { requestId: event.requestId }).catch(() => {});
    }
  });
  if (onWindowOpen) {
    session.on('Page.windowOpen', (event) => onWindowOpen(event.url));
    await session.send('Page.enable');
  }
  await session.send('Fetch.enable', { patterns: [{ urlPattern: '*', resourceType: 'Document', requestStage: 'Request' }] });
  // Frames the page showed before it was guarded (a tab the browser restored as it started).
  await emptyForeignFrames(page, page.frames(), getOrigins);
}

// The browser MCP server's "init page" entry: the origins come from its environment, and each refusal is
// written on its error output, where the worker reads it. The user's own tabs are never blanked: the
// worker refuses to read a page that is not on an allowed site. Each document a main frame shows is written
// there too, as the SHA-256 of its address (a line of fixed length, whatever the address): the worker
// tells by it that a navigation did take place.
const REFUSAL_MARK = 'talvo-navigation-refusee ';
const COMMIT_MARK = 'talvo-page-affichee ';

function addressHash(url) {
  return require('node:crypto').createHash('sha256').update(url, 'utf8').digest('hex');
}

async function initPage({ page }) {
  const origins = normalizeOrigins(JSON.parse(process.env.TALVO_NAVIGATION_ORIGINS || '[]'));
  const options = {
    getOrigins: () => origins,
    onRefusal: (refusal) => process.stderr.write(`${REFUSAL_MARK}${JSON.stringify(refusal)}\n`),
    onCommit: (url) => process.stderr.write(`${COMMIT_MARK}${addressHash(url)}\n`),
    blankForeignPages: false,
  };
  await guardContext(page.context(), options);
  await guardPage(page, options);
}

module.exports = {
  refusalReason, frameRefusalReason, normalizeOrigins, guardContext, guardPage, NEUTRAL_URLS, REFUSAL_MARK, COMMIT_MARK, addressHash, default: initPage,
};
