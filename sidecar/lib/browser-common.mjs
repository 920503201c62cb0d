// What the separate browser (browser.mjs) and the browser through the MCP server (browser-mcp.mjs) share:
// Debian's Chromium, the time limits of an action, the allowed origins and the navigation guard's refusals,
// the checks of an action's arguments, and the roles a target is found by.
//
// A page is a peer like any other: what it runs and holds is its own. Every call into it is bounded in
// time; what is read from a page is cut to what a reply can carry, so that no page can fill the worker's
// memory. Downloads are refused.

import { createRequire } from 'node:module';
import fs from 'node:fs/promises';
import { UserError } from './errors.mjs';

const require = createRequire(import.meta.url);
export const guard = require('./navigation-guard.cjs');

export const CHROMIUM = '/usr/bin/chromium';
export const SNAPSHOT_BUDGET = 100_000;
// A browser action ("browser.mcp" included) ends within "request" milliseconds, the browser's start
// included, below the program's 30 s limit for the separate browser's actions; "action" bounds one click
// or fill, "find" the wait for a target to appear, "page" one reading of the page (its title, its
// snapshot, a count of elements), "probe" the check that a page whose click failed still answers (and the
// least time a reading gets near the deadline), "close" the closing of a page (or of the browser, or of the
// browser MCP server) before its processes are ended by force; "server" is the browser MCP server's own
// limit for a navigation (and at most for a click or a fill), below request with room left for a probe. A
// page that does not answer costs at most request + probe + close and half a second, under 29 s.
export const timeouts = {
  request: 25_000, action: 8_000, find: 5_000, page: 8_000, probe: 1_000, close: 2_000, server: 21_000,
};

// Milliseconds left before deadline (at least 1, so that a wait still fails cleanly).
export const left = (deadline) => Math.max(1, deadline - Date.now());

// How long one reading of the page may take: a page that answers gets a moment even near the deadline.
export const readLimit = (deadline) => Math.min(timeouts.page, Math.max(left(deadline), timeouts.probe));

export const TIMED_OUT = Symbol('timed out');

// What promise gives, or TIMED_OUT after ms milliseconds (promise is then let go, its failure ignored).
export async function within(promise, ms) {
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


// Test seams (never request members): extra Chromium switches (a test's certificate) and shorter waits.
export const extraArgs = [];
export function setChromiumArgsForTests(args) {
  extraArgs.splice(0, extraArgs.length, ...args);
}
export function setTimeoutsForTests(values) {
  Object.assign(timeouts, values);
}

export function hasDisplay() {
  return Boolean(process.env.DISPLAY || process.env.WAYLAND_DISPLAY);
}

// Chromium's sandbox stays on; only a run as root (as in CI) needs it off, since Chromium refuses it there.
export function sandboxOn() {
  return typeof process.getuid !== 'function' || process.getuid() !== 0;
}

export async function assertChromium() {
  try {
    await fs.access(CHROMIUM, fs.constants.X_OK);
  } catch {
    throw new UserError('Chromium n’est pas installé sur ce PC (paquet « chromium ») : le navigateur est indisponible.');
  }
}

// The request's allowed origins (an empty list: any https page).
export function originsOf(req) {
  try {
    return guard.normalizeOrigins(req.origins);
  } catch {
    throw new UserError('Requête invalide : « origins » doit être une liste');
  }
}

export function refusalText(refusal) {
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

// A navigation's network failure (Chromium's "net::ERR_…" in Playwright's text) in the user's words, or
// null when text names none.
export function networkFailureText(text) {
  const code = /net::(ERR_[A-Z_]+)/.exec(text)?.[1];
  if (!code) return null;
  // The server sent no page to show (an empty answer), or the navigation gave way to another.
  if (code === 'ERR_ABORTED') return 'Navigation interrompue : la page demandée ne s’est pas ouverte (ERR_ABORTED)';
  return `Page inaccessible (${code})`;
}

// The URL the agent asked for, checked before anything is opened.
export function checkedUrl(req) {
  const url = req.args.url;
  if (typeof url !== 'string' || url === '') throw new UserError('« url » requise : une adresse https');
  const reason = guard.refusalReason(url, originsOf(req));
  if (reason) throw new UserError(refusalText({ kind: 'navigation', url, reason }));
  return new URL(url).href;
}

export function textArg(req, key, label) {
  const value = req.args[key];
  if (typeof value !== 'string' || value.trim() === '') throw new UserError(`« ${key} » requis : ${label}`);
  return value;
}

// ---- The roles a target is found by ----

export const CLICK_ROLES = ['button', 'link', 'menuitem', 'menuitemcheckbox', 'menuitemradio', 'tab', 'checkbox',
  'radio', 'switch', 'option', 'treeitem', 'combobox'];
export const TYPE_ROLES = ['textbox', 'searchbox', 'combobox', 'spinbutton'];
const ARIA_ROLES = new Set([...CLICK_ROLES, ...TYPE_ROLES, 'alert', 'alertdialog', 'application', 'article',
  'banner', 'blockquote', 'caption', 'cell', 'code', 'columnheader', 'complementary', 'contentinfo',
  'definition', 'deletion', 'dialog', 'directory', 'document', 'emphasis', 'feed', 'figure', 'form', 'generic',
  'grid', 'gridcell', 'group', 'heading', 'img', 'insertion', 'list', 'listbox', 'listitem', 'log', 'main',
  'marquee', 'math', 'meter', 'menu', 'menubar', 'navigation', 'none', 'note', 'paragraph', 'presentation',
  'progressbar', 'radiogroup', 'region', 'row', 'rowgroup', 'rowheader', 'scrollbar', 'search', 'separator',
  'slider', 'status', 'strong', 'subscript', 'superscript', 'table', 'tablist', 'tabpanel', 'term', 'time',
  'timer', 'toolbar', 'tooltip', 'tree', 'treegrid']);

export function roleOf(element, defaults) {
  if (element === undefined || element === null || element === '') return defaults;
  if (typeof element !== 'string') throw new UserError('« element » : un rôle est attendu (button, link, textbox…)');
  const role = element.trim().toLowerCase();
  if (!ARIA_ROLES.has(role)) {
    throw new UserError(`Élément inconnu : « ${element.slice(0, 80)} » (rôle attendu : button, link, textbox, checkbox…)`);
  }
  return [role];
}

// The locators that may hold the target, best first. Names match exactly (case and words), so that what

export const shorten = (text, max) => (text.length > max ? `${text.slice(0, max)}…` : text);

// ---- Refused navigations ----

export function noteRefusal(state, refusal) {
  state.refusals.push(refusal);
  for (const wake of state.refusalWaiters) wake();
}

// Resolves at the first refusal noted in state after its first `mark` ones (at once when there is one
// already); cancel() lets go of the wait.
export function refusalAfter(state, mark) {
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
