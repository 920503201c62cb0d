// Local MCP servers: "mcp.local.start" starts the launcher the user confirmed ("npx -y {paquet}@{version}" or
// "uvx {paquet}=={version}", by argument vector, never a shell), "mcp.local.list" lists the servers or one
// server's tools, "mcp.local.call" calls a tool, "mcp.local.stop" ends a server. Every server runs in a job of
// its own, which ends with it and with the worker, hence with the mission: nothing it starts outlives it.

import { UserError } from './errors.mjs';
import { resolveInRoot } from './paths.mjs';
import { findOnPath } from './procs.mjs';
import { jsonBytes, cutToJsonBytes } from './bound.mjs';

// Below the program's 900 s limit for "mcp.local.start" and "mcp.local.call", and its 30 s limit for the
// other two, so that the user gets a sentence rather than a killed worker.
const timeouts = { start: 840_000, call: 840_000, list: 20_000, outputCheck: 10_000 };
// Room left in a reply line (128 000 bytes) for what a server says.
const REPLY_BUDGET = 100_000;
// The longest tool name a call takes (bytes once in JSON): the reply names the tool beside the room above.
const MAX_TOOL_NAME_BYTES = 20_000;
// A member of a content item, besides its text or data, kept in an item that has to be cut when it takes at
// most this (bytes once in JSON, its name included).
const SMALL_MEMBER_BYTES = 1000;
const LEFT_OUT = 'donnée trop volumineuse pour la réponse';

// What the worker keeps of all its servers together from one request to the next: the names of their tools,
// the output schemas they declared as texts (see listTools), and each one's client and pipes. Reckoned above
// what the heap spends (2 bytes per character and 64 per text, 64 KiB per server), it stays within this
// bound: a start, or a list asked again, that would pass it is refused and its server stopped; the other
// servers go on.
const MAX_KEPT_BYTES = 16 * 1024 * 1024;
const SERVER_BYTES = 64 * 1024;

const servers = new Map();
let counter = 0;

// Test seams (never request members): replace the launcher's program, and shorten the time limits.
let launcherOverride = null;
export function setLauncherForTests(fn) {
  launcherOverride = fn;
}
export function setTimeoutsForTests(values) {
  Object.assign(timeouts, values);
}

const NPM_PART = /^[a-z0-9][a-z0-9._~-]{0,100}$/;
const PYPI_NAME = /^[A-Za-z0-9][A-Za-z0-9._-]{0,100}$/;
const VERSION = /^[0-9][A-Za-z0-9.+-]{0,40}$/;

// The launcher as the program's check accepts it, checked again here: { lanceur, paquet, version, commande }.
export function checkLauncher(args) {
  const { version, lanceur } = args;
  const paquet = typeof args.paquet === 'string' ? args.paquet : '';
  if (typeof version !== 'string' || !VERSION.test(version)) {
    throw new UserError('Version épinglée requise (ex. 1.2.3) : jamais « latest »');
  }
  if (lanceur !== 'npx' && lanceur !== 'uvx') throw new UserError('Lanceur : npx ou uvx');
  if (lanceur === 'npx') {
    let ok;
    if (paquet.startsWith('@')) {
      const slash = paquet.indexOf('/');
      ok = slash > 0 && NPM_PART.test(paquet.slice(1, slash)) && NPM_PART.test(paquet.slice(slash + 1));
    } else {
      ok = NPM_PART.test(paquet);
    }
    if (!ok) throw new UserError('Nom de paquet npm invalide');
    return { lanceur, paquet, version, commande: `npx -y ${paquet}@${version}` };
  }
  if (!PYPI_NAME.test(paquet)) throw new UserError('Nom de paquet PyPI invalide');
  return { lanceur, paquet, version, commande: `uvx ${paquet}==${version}` };
}

function launchCommand(launcher) {
  if (launcherOverride) {
    const mapped = launcherOverride(launcher);
    if (mapped) return mapped;
  }
  const program = findOnPath(launcher.lanceur);
  if (!program) return null;
  const args = launcher.lanceur === 'npx'
    ? ['-y', `${launcher.paquet}@${launcher.version}`]
    : [`${launcher.paquet}==${launcher.version}`];
  return { command: program, args };
}

function notInstalled(launcher) {
  const from = launcher.lanceur === 'npx' ? 'Node.js (npm)' : 'uv';
  return `${launcher.lanceur} n’est pas installé sur ce PC (il vient avec ${from}) : impossible de lancer « ${launcher.commande} »`;
}

// Tools as the agent reads them, within budget bytes: whole when they fit; else with shortened
// descriptions; else names only; "tronque" says so. Each tool's input schema comes as its JSON text (see
// listTools): the list is measured on the texts, and they are parsed back only for a list that fits.
function describeTools(tools, budget) {
  const whole = (description) => description;
  const short = (description) => description.slice(0, 300);
  // The list's bytes: "[", "]", a comma between two tools, and each tool (counted until past budget).
  const fits = (cut) => {
    let bytes = 1 + tools.length;
    for (const t of tools) {
      bytes += jsonBytes({ nom: t.name, description: cut(t.description), schema: 0 }) - 1 + Buffer.byteLength(t.inputSchema);
      if (bytes > budget) return false;
    }
    return true;
  };
  const withSchemas = (cut) => tools.map((t) => ({ nom: t.name, description: cut(t.description), schema: JSON.parse(t.inputSchema) }));
  if (fits(whole)) return { outils: withSchemas(whole), tronque: false };
  if (fits(short)) return { outils: withSchemas(short), tronque: true };
  // The list's bytes counted as it grows: "[", "]" and a comma between two tools.
  const names = [];
  let bytes = 2;
  for (const t of tools) {
    const next = { nom: t.name, description: t.description.slice(0, 200) };
    const more = jsonBytes(next) + (names.length ? 1 : 0);
    if (bytes + more > budget) break;
    names.push(next);
    bytes += more;
  }
  return { outils: names, tronque: true };
}

// Bytes that the member key: value takes in a JSON object, its comma aside.
const memberBytes = (key, value) => jsonBytes(key) + 1 + jsonBytes(value);

// What a content item carries besides its text: an image's or a sound's data, an embedded resource.
const PAYLOADS = new Set(['data', 'resource']);

// A content item within room bytes (at least 100): whole when it fits; else its type, those of its other
// members (annotations, _meta, mimeType, uri…) that are small, its text cut to the room left, and its data
// or resource when that fits, else "omis". Other large members are left out. null when not even that fits.
function cutItem(item, room) {
  const whole = jsonBytes(item ?? null);
  if (whole <= room) return { item, bytes: whole };
  if (item === null || typeof item !== 'object') return null;
  // The item's braces and type, and room for "omis" and its comma.
  let bytes = 2 + memberBytes('type', item.type ?? null) + 1 + memberBytes('omis', LEFT_OUT);
  const entries = Object.entries(item).filter(([key, value]) => key !== 'type' && key !== 'text' && value !== undefined);
  const kept = new Set();
  for (const [key, value] of entries) {
    const more = memberBytes(key, value) + 1;
    if (more <= SMALL_MEMBER_BYTES && bytes + more <= room) {
      kept.add(key);
      bytes += more;
    }
  }
  let text;
  if (typeof item.text === 'string') {
    // The text's own bytes, quotes included: what is left once its comma and "text": are counted.
    text = cutToJsonBytes(item.text, room - bytes - 1 - (jsonBytes('text') + 1)).text;
  } else {
    for (const [key, value] of entries) {
      if (kept.has(key) || !PAYLOADS.has(key)) continue;
      const more = memberBytes(key, value) + 1;
      if (bytes + more <= room) {
        kept.add(key);
        bytes += more;
      }
    }
  }
  const cut = { type: item.type };
  for (const [key, value] of Object.entries(item)) {
    if (key === 'text' && text !== undefined) cut.text = text;
    else if (kept.has(key)) cut[key] = value;
  }
  // Its data or resource left out is said.
  if (text === undefined && entries.some(([key]) => PAYLOADS.has(key) && !kept.has(key))) {
    cut.omis = LEFT_OUT;
  }
  const size = jsonBytes(cut);
  return size <= room ? { item: cut, bytes: size } : null;
}

// A tool's result within budget bytes, whatever its size and shape: items kept whole while they fit, then
// cut (cutItem); the structured content kept when it takes at most half the room, else left out; items past
// the room left out. "tronque" says whether anything was cut or left out. Only the content and the structured
// content are shown: the result's other members (its _meta…) never are.
export function boundResult(result, budget) {
  const content = Array.isArray(result.content) ? result.content : [];
  const value = { contenu: content, ...(result.structuredContent !== undefined ? { structure: result.structuredContent } : {}) };
  if (jsonBytes(value) <= budget) return { ...value, tronque: false };
  let left = budget - jsonBytes({ contenu: [], tronque: true });
  let structure;
  if (result.structuredContent !== undefined) {
    const more = memberBytes('structure', result.structuredContent) + 1;
    if (more <= left / 2) {
      structure = result.structuredContent;
      left -= more;
    }
  }
  const out = [];
  for (const item of content) {
    const room = left - (out.length > 0 ? 1 : 0);
    if (room < 100) break;
    const cut = cutItem(item, room);
    if (cut === null) break;
    out.push(cut.item);
    left = room - cut.bytes;
  }
  return { contenu: out, ...(structure !== undefined ? { structure } : {}), tronque: true };
}

// What the worker keeps of a server whose list is tools (see MAX_KEPT_BYTES).
function keptBytes(tools) {
  const textBytes = (text) => 64 + 2 * text.length;
  let bytes = SERVER_BYTES;
  for (const t of tools) {
    bytes += textBytes(t.name);
    if (t.outputSchema !== undefined) bytes += textBytes(t.name) + textBytes(t.outputSchema);
  }
  return bytes;
}

// What the worker keeps of its servers, but (when given) one of them.
function keptByServers(but = null) {
  let bytes = 0;
  for (const s of servers.values()) if (s !== but) bytes += s.kept;
  return bytes;
}

function tooMuchToKeep(commande) {
  return `Outils du serveur MCP « ${commande} » trop lourds à garder avec ceux des autres serveurs (plus de `
    + `${MAX_KEPT_BYTES / 1024 / 1024} Mo de la mémoire du pilote en tout) : serveur arrêté ; arrêtez d’abord `
    + 'un serveur dont vous n’avez plus besoin (mcp.local.stop)';
}

function serverById(args) {
  const id = args.id;
  if (typeof id !== 'string' || id === '') throw new UserError('« id » du serveur MCP requis (voir mcp.local.list)');
  const server = servers.get(id);
  if (!server) throw new UserError(`Serveur MCP inconnu : « ${id.slice(0, 80)} » (déjà arrêté ?)`);
  return server;
}

async function start(req) {
  const launcher = checkLauncher(req.args);
  const cwd = await resolveInRoot(req, '.');
  const launch = launchCommand(launcher);
  if (!launch) throw new UserError(notInstalled(launcher));
  // The MCP client library is loaded at the first use only: most workers never need it.
  const { McpConnection, serverEnvironment } = await import('./mcp-client.mjs');
  const id = `mcp${++counter}`;
  const conn = new McpConnection(`« ${launcher.commande} »`);
  await conn.start(
    { command: launch.command, args: launch.args, env: serverEnvironment(), cwd },
    { timeoutMs: timeouts.start, notFound: notInstalled(launcher) },
  );
  // A start that fails at any step leaves nothing running.
  let tools;
  let kept;
  let reply;
  try {
    tools = await conn.listTools(timeouts.start);
    kept = keptBytes(tools);
    if (keptByServers() + kept > MAX_KEPT_BYTES) throw new UserError(tooMuchToKeep(launcher.commande));
    reply = { ok: true, id, commande: launcher.commande, ...describeTools(tools, REPLY_BUDGET) };
  } catch (err) {
    await conn.close();
    throw err;
  }
  servers.set(id, {
    id, commande: launcher.commande, conn, names: tools.map((t) => t.name), kept,
  });
  return reply;
}

async function list(req) {
  if (req.args.id === undefined) {
    return {
      ok: true,
      serveurs: [...servers.values()].map((s) => ({
        id: s.id, commande: s.commande, actif: !s.conn.closed, outils: s.names,
      })),
    };
  }
  const server = serverById(req.args);
  const tools = await server.conn.listTools(timeouts.list);
  const kept = keptBytes(tools);
  if (keptByServers(server) + kept > MAX_KEPT_BYTES) throw await server.conn.stopFor(tooMuchToKeep(server.commande));
  server.names = tools.map((t) => t.name);
  server.kept = kept;
  return { ok: true, id: server.id, commande: server.commande, ...describeTools(tools, REPLY_BUDGET) };
}

async function call(req) {
  const server = serverById(req.args);
  const { outil } = req.args;
  const toolArgs = req.args.arguments ?? {};
  if (typeof outil !== 'string' || outil === '') throw new UserError('« outil » requis : le nom d’un outil du serveur');
  if (jsonBytes(outil) > MAX_TOOL_NAME_BYTES) {
    throw new UserError(`« outil » : nom trop long (plus de ${MAX_TOOL_NAME_BYTES} octets), aucun outil n’a été appelé`);
  }
  if (typeof toolArgs !== 'object' || Array.isArray(toolArgs)) throw new UserError('« arguments » : un objet est attendu');
  const result = await server.conn.callTool(outil, toolArgs, timeouts.call, undefined, timeouts.outputCheck);
  const bounded = boundResult(result, REPLY_BUDGET);
  if (result.isError) {
    const text = bounded.contenu.filter((c) => typeof c?.text === 'string').map((c) => c.text).join('\n').trim();
    throw new UserError(`L’outil « ${outil} » a échoué : ${cutToJsonBytes(text || 'aucun message', 20_000).text}`);
  }
  return { ok: true, id: server.id, outil, ...bounded };
}

async function stop(req) {
  const server = serverById(req.args);
  servers.delete(server.id);
  await server.conn.close();
  return { ok: true, id: server.id, arrete: true };
}

export async function shutdown() {
  const all = [...servers.values()];
  servers.clear();
  await Promise.all(all.map((s) => s.conn.close()));
}

export const actions = {
  'mcp.local.start': start,
  'mcp.local.list': list,
  'mcp.local.call': call,
  'mcp.local.stop': stop,
};
