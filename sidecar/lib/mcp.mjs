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
// descriptions; else names only; "tronque" says so.
function describeTools(tools, budget) {
  const full = tools.map((t) => ({ nom: t.name, description: t.description ?? '', schema: t.inputSchema ?? {} }));
  if (jsonBytes(full) <= budget) return { outils: full, tronque: false };
  const short = tools.map((t) => ({
    nom: t.name,
    description: (t.description ?? '').slice(0, 300),
    schema: t.inputSchema ?? {},
  }));
  if (jsonBytes(short) <= budget) return { outils: short, tronque: true };
  // The list's bytes counted as it grows: "[", "]" and a comma between two tools.
  const names = [];
  let bytes = 2;
  for (const t of tools) {
    const next = { nom: t.name, description: (t.description ?? '').slice(0, 200) };
    const more = jsonBytes(next) + (names.length ? 1 : 0);
    if (bytes + more > budget) break;
    names.push(next);
    bytes += more;
  }
  return { outils: names, tronque: true };
}

// A tool's result within budget bytes: texts cut, binary data left out when it does not fit.
export function boundResult(result, budget) {
  const content = Array.isArray(result.content) ? result.content : [];
  const value = { contenu: content, ...(result.structuredContent !== undefined ? { structure: result.structuredContent } : {}) };
  if (jsonBytes(value) <= budget) return { ...value, tronque: false };
  const out = [];
  let left = budget - 200;
  let structure;
  if (result.structuredContent !== undefined && jsonBytes(result.structuredContent) <= left / 2) {
    structure = result.structuredContent;
    left -= jsonBytes(structure);
  }
  for (const item of content) {
    if (left <= 200) break;
    if (item && typeof item.text === 'string') {
      const { text } = cutToJsonBytes(item.text, left - 100);
      const cutItem = { ...item, text };
      out.push(cutItem);
      left -= jsonBytes(cutItem);
    } else if (item && jsonBytes(item) <= left) {
      out.push(item);
      left -= jsonBytes(item);
    } else if (item) {
      const note = { type: item.type, mimeType: item.mimeType, omis: 'donnée trop volumineuse pour la réponse' };
      out.push(note);
      left -= jsonBytes(note);
    }
  }
  return { contenu: out, ...(structure !== undefined ? { structure } : {}), tronque: true };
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
  let reply;
  try {
    tools = await conn.listTools(timeouts.start);
    reply = { ok: true, id, commande: launcher.commande, ...describeTools(tools, REPLY_BUDGET) };
  } catch (err) {
    await conn.close();
    throw err;
  }
  servers.set(id, { id, commande: launcher.commande, conn, tools });
  return reply;
}

async function list(req) {
  if (req.args.id === undefined) {
    return {
      ok: true,
      serveurs: [...servers.values()].map((s) => ({
        id: s.id, commande: s.commande, actif: !s.conn.closed, outils: s.tools.map((t) => t.name),
      })),
    };
  }
  const server = serverById(req.args);
  server.tools = await server.conn.listTools(timeouts.list);
  return { ok: true, id: server.id, commande: server.commande, ...describeTools(server.tools, REPLY_BUDGET) };
}

async function call(req) {
  const server = serverById(req.args);
  const { outil } = req.args;
  const toolArgs = req.args.arguments ?? {};
  if (typeof outil !== 'string' || outil === '') throw new UserError('« outil » requis : le nom d’un outil du serveur');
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
