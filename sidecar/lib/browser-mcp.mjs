// "browser.mcp": the user's own Chromium profile driven through the browser MCP server (@playwright/mcp),
// spoken to over standard input and output with the SDK's client, under the separate browser's navigation
// rules and limits. The server and its browser end with the worker.

import { createRequire } from 'node:module';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { UserError } from './errors.mjs';
import { resolveInRoot } from './paths.mjs';
import { isAlive } from './procs.mjs';
import { mcpWorkBase, mcpWorkPrefix, removeMcpLeftovers } from './leftovers.mjs';
import { cutToJsonBytes } from './bound.mjs';
import {
  CHROMIUM, CLICK_ROLES, SNAPSHOT_BUDGET, TIMED_OUT, TYPE_ROLES, assertChromium, checkedUrl, extraArgs, guard,
  hasDisplay, left, networkFailureText, noteRefusal, originsOf, refusalAfter, refusalText, roleOf, sandboxOn,
  shorten, textArg, timeouts, within,
} from './browser-common.mjs';

export { setChromiumArgsForTests, setTimeoutsForTests } from './browser-common.mjs';

const require = createRequire(import.meta.url);

// messages among them) from one action to the next; a page that sends without end ends the server at this
// bound, and the next action starts another, rather than the server taking the PC's memory.
const MCP_SERVER_HEAP_MB = 512;


// Test seams (never request members): the user profile that "browser.mcp" drives, and a smaller heap for
// the browser MCP server.
let userProfileOverride = null;
let serverHeapMb = MCP_SERVER_HEAP_MB;
export function setMcpServerHeapForTests(mb) {
  serverHeapMb = mb ?? MCP_SERVER_HEAP_MB;
}
export function setUserProfileForTests(dir) {
  userProfileOverride = dir;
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

// The names Chromium's program goes by (Debian's is /usr/lib/chromium/chromium).
const CHROMIUM_PROGRAMS = new Set(['chromium', 'chrome', 'chromium-browser']);

// Whether pid runs Chromium: the program it runs, or, when that cannot be read (another account's
// process), the name it goes by.
async function runsChromium(pid) {
  let program;
  try {
    program = (await fs.readlink(`/proc/${pid}/exe`)).replace(/ \(deleted\)$/, '');
  } catch {
    try {
      program = (await fs.readFile(`/proc/${pid}/comm`, 'utf8')).trim();
    } catch {
      return false; // Ended meanwhile.
    }
  }
  return CHROMIUM_PROGRAMS.has(path.basename(program));
}

// Chromium marks a profile in use with the link "SingletonLock" → "{host}-{pid}". The mark of a Chromium
// that crashed stays, and its pid may since run another program. As for Chromium itself, the mark counts
// when it names a Chromium running on this PC, or another PC (a profile shared between PCs: Chromium asks
// the user before it takes it); any other mark is removed, as Chromium would remove it (the browser MCP
// server would otherwise take any running process it names for a browser). Returns whether the profile
// is in use.
async function profileInUse(dir) {
  const lock = path.join(dir, 'SingletonLock');
  let target;
  try {
    target = await fs.readlink(lock);
  } catch {
    return false;
  }
  const dash = target.lastIndexOf('-');
  const host = target.slice(0, dash);
  const pid = Number(target.slice(dash + 1));
  if (host !== os.hostname()) return true;
  if (Number.isInteger(pid) && pid > 0 && isAlive(pid) && await runsChromium(pid)) return true;
  // Unless a Chromium has put its own mark there meanwhile.
  if (await fs.readlink(lock).catch(() => null) === target) await fs.unlink(lock).catch(() => {});
  return false;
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
// meanwhile, a page that could not be reached, or the server's own message, without its terminal colour
// codes nor any other control character.
export function mcpToolFailure(text) {
  const plain = text.replace(/\u001b\[[0-?]*[ -/]*[@-~]/g, '');
  if (/ProcessSingleton|profile appears to be in use|SingletonLock|user data directory is already in use|Browser is already in use/i.test(plain)) {
    return PROFILE_IN_USE;
  }
  const network = networkFailureText(plain);
  if (network) return network;
  const shown = plain.replace(/^### Error\s*/m, '').split('\n').filter(Boolean).slice(0, 4).join(' ')
    .replace(/\p{Cc}+/gu, ' ').trim();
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

// What the server shows open on the page: 'départ' (the page asks whether it may be left), 'dialog' (any
// other dialog), 'fichier' (a file chooser) or null. The first line is the server's own up to the
// dialog's message, its kind first.
function openModal(parts) {
  const first = parts.get('Modal state')?.[0] ?? '';
  if (first.startsWith('- ["beforeunload" dialog with message ')) return 'départ';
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
// page opens next, until the server shows nothing open. When the action itself leaves the page (act.leaves:
// a navigate, a click), the page's question whether it may be left is answered yes, since leaving is what
// was asked; in any other action the page stays. Returns the server's answers. Past MODAL_LIMIT in one
// action the page is taken as not answering: the server and its browser are ended.
async function dismissModals(state, act, answer) {
  const texts = [];
  for (let open = openModal(answer.parts); open; open = openModal(answer.parts)) {
    if (++act.modals > MODAL_LIMIT) {
      await endMcp(state);
      throw new UserError(`La page ne répond plus (boîtes de dialogue sans fin) : ${RELAUNCHED}`);
    }
    answer = open === 'fichier'
      ? await mcpCall(state, act, 'browser_file_upload', {})
      : await mcpCall(state, act, 'browser_handle_dialog', { accept: open === 'départ' && act.leaves });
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
  if (req.browserMcp !== true) throw new UserError('Chrome via MCP n’est pas accordé pour cette mission');
  const op = req.args.op;
  if (!['navigate', 'snapshot', 'click', 'type'].includes(op)) {
    throw new UserError('« op » : navigate, snapshot, click ou type');
  }
  const act = { started: Date.now(), deadline: Date.now() + timeouts.request, modals: 0, leaves: false };
  const url = op === 'navigate' ? checkedUrl(req) : null;
  const name = op === 'click' || op === 'type' ? textArg(req, 'name', 'le nom accessible de l’élément') : null;
  if (op === 'type' && typeof req.args.text !== 'string') throw new UserError('« text » requis : le texte à saisir');
  const state = await ensureMcp(req, act.deadline);
  let texts;
  if (op === 'navigate') {
    act.leaves = true;
    texts = await mcpNavigate(state, act, url);
  } else if (op === 'snapshot') {
    texts = await mcpSnapshot(state, act);
  } else {
    const target = await mcpTarget(state, act, name, req.args.element, op);
    const element = `${name} ${req.args.element ?? ''}`.trim();
    const args = op === 'click'
      ? { element, target: target.ref }
      : { element, target: target.ref, text: req.args.text };
    // Not while the target is looked for: the page leaves only by the click itself.
    act.leaves = op === 'click';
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
  await closeMcp().catch(() => {});
}

export const actions = {
  'browser.mcp': browserMcp,
};
