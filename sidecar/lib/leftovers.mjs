// What the worker's helpers leave in the temporary folder while they run, and its removal once the worker that
// made it is gone: the work folders of the browser MCP server and of the Office helper, and the sockets of the
// pipes of a LibreOffice ended by force. Each is named after its worker (workerMark in procs.mjs), so that a
// killed worker's are told from a running one's: they are removed at the next start of a worker, and before a
// server or a helper starts; a running worker's never are.

import { createHash } from 'node:crypto';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { removeEndedWorkersFolders, workerEnded, workerMark } from './procs.mjs';

// ---- The browser MCP server ----

export const MCP_WORK_PREFIX = 'talvo-chrome-mcp-';
// The longest path a Unix socket may have. Chromium makes its profile lock's socket in its temporary
// folder, "org.chromium.Chromium.XXXXXX/SingletonSocket", and ends at once when the path is longer.
const SOCKET_PATH_MAX = 107;

// Where the server's work folders are made: the temporary folder, or /tmp when its path leaves too little
// room for the sockets made in a work folder.
export function mcpWorkBase() {
  const longest = path.join(os.tmpdir(), `${MCP_WORK_PREFIX}${'9'.repeat(7)}-${'9'.repeat(12)}-XXXXXX`, 't',
    'org.chromium.Chromium.XXXXXX', 'SingletonSocket');
  return Buffer.byteLength(longest) <= SOCKET_PATH_MAX ? os.tmpdir() : '/tmp';
}

// The prefix of a new work folder of this worker's server.
export function mcpWorkPrefix() {
  return `${MCP_WORK_PREFIX}${workerMark() ?? `${process.pid}-0`}-`;
}

// Removes the server work folders of workers that no longer run, and with own, this worker's own earlier
// ones (when no server of its own runs).
export function removeMcpLeftovers({ own = false } = {}) {
  return removeEndedWorkersFolders(mcpWorkBase(), MCP_WORK_PREFIX, { own });
}

// ---- The Office helper ----

const OFFICE_WORK_PREFIX = 'talvo-office-';
// Where LibreOffice puts the sockets of its pipes.
const PIPE_FOLDERS = ['/tmp', '/var/tmp'];
// A socket named after a work folder, and the worker that made it.
const OWNED_SOCKET = /^OSL_PIPE_\d+_talvo-office-(\d+)-(\d+)-[A-Za-z0-9]{6}-/;

// The prefix of a new work folder of this worker's helper: "talvo-office-<pid>-<start time>-" (without
// /proc, a plain "talvo-office-" that no later run takes for a killed worker's).
export function officeWorkPrefix() {
  const mark = workerMark();
  return mark === null ? OFFICE_WORK_PREFIX : `${OFFICE_WORK_PREFIX}${mark}-`;
}

// A LibreOffice ended by force leaves the sockets of its pipes: the one the helper named after its work
// folder, and the one of LibreOffice's single-instance check, named after an MD5 of the profile's URL
// (UTF-16, bytes in hex without padding); the helper's profile is "profil" in the work folder.
export async function removePipeSockets(work) {
  const uid = process.getuid?.() ?? 0;
  const digest = createHash('md5').update(Buffer.from(pathToFileURL(path.join(work, 'profil')).href, 'utf16le')).digest();
  const ipc = `OSL_PIPE_${uid}_SingleOfficeIPC_${[...digest].map((b) => b.toString(16)).join('')}`;
  const prefix = `OSL_PIPE_${uid}_${path.basename(work)}-`;
  for (const folder of PIPE_FOLDERS) {
    const names = await fs.readdir(folder).catch(() => []);
    for (const name of names) {
      if (name === ipc || name.startsWith(prefix)) await fs.rm(path.join(folder, name), { force: true }).catch(() => {});
    }
  }
}

// Removes what killed workers' helpers left: their work folders and the sockets of their LibreOffice pipes.
// Only this user's folders and sockets are removed, and never those of a worker still running.
export async function removeOfficeLeftovers() {
  const uid = process.getuid?.() ?? 0;
  await removeEndedWorkersFolders(os.tmpdir(), OFFICE_WORK_PREFIX, { removed: removePipeSockets });
  // Sockets whose folder is already gone.
  for (const folder of PIPE_FOLDERS) {
    for (const name of await fs.readdir(folder).catch(() => [])) {
      const m = OWNED_SOCKET.exec(name);
      if (!m || !name.startsWith(`OSL_PIPE_${uid}_`) || !workerEnded(m[1], m[2])) continue;
      const st = await fs.lstat(path.join(folder, name)).catch(() => null);
      if (st && st.isSocket() && st.uid === uid) await fs.rm(path.join(folder, name), { force: true }).catch(() => {});
    }
  }
}

// ---- Deployments ----

// A deployment packs the folder in a work folder of its own, "talvo-deploiement-<pid>-<start time>-XXXXXX",
// removed when the deployment ends; a worker killed meanwhile leaves it, with the archive of the project.
const DEPLOY_WORK_PREFIX = 'talvo-deploiement-';

export function deployWorkPrefix() {
  const mark = workerMark();
  return mark === null ? DEPLOY_WORK_PREFIX : `${DEPLOY_WORK_PREFIX}${mark}-`;
}

export function removeDeployLeftovers() {
  return removeEndedWorkersFolders(os.tmpdir(), DEPLOY_WORK_PREFIX);
}

// At a worker's start: what killed workers left, of every kind.
export async function removeKilledWorkersLeftovers() {
  await removeMcpLeftovers();
  await removeOfficeLeftovers();
  await removeDeployLeftovers();
}
