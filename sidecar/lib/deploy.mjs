// "deploy.run": the granted folder (or a sub-folder of it) packed with tar, copied with scp to the mission's
// SSH target, unpacked in its remote folder and started with docker compose. The sequence is fixed; no value
// of the target or of the arguments is ever read as an option or a command:
// - ssh and scp get every value by argument vector, the destination after "--";
// - the host name is resolved here and checked (no loopback, private, link-local or unspecified address),
//   then ssh connects to that very address, with HostKeyAlias naming the host for the host-key check;
// - host keys live in a known-hosts file of the program's: the first contact is recorded, a changed key is
//   refused;
// - BatchMode: nothing is ever asked (a key that needs a passphrase fails at once);
// - the remote command lines hold only fixed words and single-quoted values;
// - the key file is only read by the local ssh: it never leaves the PC (no agent, no forwarding), and it is
//   never packed, nor anything in the folders of identities and secrets the program's path rules protect;
// - the archive lands in a folder of the server only its owner can open, and goes whatever the unpack answers.

import dns from 'node:dns/promises';
import fsSync from 'node:fs';
import fs from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { UserError } from './errors.mjs';
import { closeQuiet, self } from './fsat.mjs';
import { withRoot } from './paths.mjs';
import { localConfigDir, localDataDir, ownedDataFolder } from './appdata.mjs';
import { run, findOnPath } from './procs.mjs';
import { tail } from './bound.mjs';
import { deployWorkPrefix } from './leftovers.mjs';

// The whole run ends before the program's own 900 s limit for "deploy.run", so the user gets a sentence
// rather than a killed worker.
const RUN_LIMIT_MS = 840_000;
const CONNECT_TIMEOUT_S = 20;
const MAX_OUTPUT_CHARS = 20_000;
// On the server: the archive's folder, made by mktemp in the remote folder, and the archive in it.
const REMOTE_WORK_PREFIX = '.talvo-deploiement-';
const REMOTE_WORK_NAME = /^\.talvo-deploiement-[A-Za-z0-9]{6}$/;
const ARCHIVE_NAME = 'envoi.tar.gz';
// What an earlier deployment may have left in the remote folder: the archive of the versions that copied it
// there directly, the archive's folder of a deployment ended before its unpack.
const REMOTE_LEFTOVERS = ['.talvo-deploiement.tar.gz', `${REMOTE_WORK_PREFIX}??????`];
// Time given to removing the archive from the server after a failure.
const REMOTE_CLEANUP_MS = 20_000;

// The folders and files of identities and secrets that the program's path rules protect on this platform:
// a path lies in one when it ends with it or goes on below it, wherever that is. None of them is ever packed.
export const SECRET_ZONES = [
  '/.ssh', '/.aws', '/.azure', '/.gnupg', '/.config/gcloud', '/.kube', '/.docker/config.json', '/.git-credentials',
  '/.netrc', '/.local/share/keyrings', '/.config/google-chrome', '/.config/chromium', '/.config/microsoft-edge',
  '/.mozilla',
];

// Test seams (never request members): allow loopback targets, and replace the name lookup.
let loopbackAllowed = false;
let lookupOverride = null;
export function allowLoopbackForTests(allowed) {
  loopbackAllowed = Boolean(allowed);
}
export function setLookupForTests(fn) {
  lookupOverride = fn;
}

const ASCII_HOST = /^[A-Za-z0-9.-]{1,253}$/;
const SSH_USER = /^[A-Za-z0-9._-]{1,64}$/;
const REMOTE_DIR = /^\/[A-Za-z0-9._/-]{0,511}$/;
const DOMAIN = /^[A-Za-z0-9.-]{0,253}$/;

// The target as the worker accepts it: the same rules as the program's own check, read again here since
// the request is outside input for the worker.
export function checkTarget(target) {
  if (target === null || target === undefined) throw new UserError('Cible de déploiement absente');
  if (typeof target !== 'object' || Array.isArray(target)) throw new UserError('Cible de déploiement invalide');
  const { host, port, user, keyPath, remoteDir } = target;
  const domain = target.domain ?? '';
  if (typeof host !== 'string' || !ASCII_HOST.test(host)) throw new UserError('Hôte de déploiement invalide');
  const lower = host.toLowerCase();
  if (!loopbackAllowed && (lower === 'localhost' || lower.startsWith('127.'))) {
    throw new UserError('Hôte local ou privé refusé');
  }
  if (lower.startsWith('10.') || lower.startsWith('192.168.') || lower.startsWith('169.254.')) {
    throw new UserError('Hôte local ou privé refusé');
  }
  if (!Number.isInteger(port) || port < 1 || port > 65535) throw new UserError('Port SSH invalide');
  if (typeof user !== 'string' || !SSH_USER.test(user)) throw new UserError('Utilisateur SSH invalide');
  if (typeof keyPath !== 'string' || keyPath.length === 0 || Buffer.byteLength(keyPath) > 1024
      || keyPath.includes('\0')) {
    throw new UserError('Chemin de clé invalide');
  }
  if (typeof remoteDir !== 'string' || !REMOTE_DIR.test(remoteDir) || remoteDir.includes('..')) {
    throw new UserError('Dossier distant invalide');
  }
  if (typeof domain !== 'string' || !DOMAIN.test(domain)) throw new UserError('Domaine invalide');
  return { host, port, user, keyPath, remoteDir, domain };
}

// ---- Addresses ----

function parseIPv4(text) {
  const parts = text.split('.');
  if (parts.length !== 4) return null;
  const bytes = parts.map((p) => (/^\d{1,3}$/.test(p) ? Number(p) : NaN));
  return bytes.every((b) => b >= 0 && b <= 255) ? bytes : null;
}

// 16 bytes of an IPv6 address in text form (a zone after '%' is dropped), or null.
function parseIPv6(text) {
  const addr = text.split('%')[0];
  if (net.isIPv6(addr) === false) return null;
  let head = addr;
  let v4 = null;
  const lastColon = addr.lastIndexOf(':');
  if (addr.slice(lastColon + 1).includes('.')) {
    v4 = parseIPv4(addr.slice(lastColon + 1));
    if (!v4) return null;
    head = `${addr.slice(0, lastColon + 1)}0:0`;
  }
  const halves = head.split('::');
  const groups = (s) => (s === '' ? [] : s.split(':'));
  const left = groups(halves[0]);
  const right = halves.length > 1 ? groups(halves[1]) : [];
  const fill = 8 - left.length - right.length;
  const all = [...left, ...Array(halves.length > 1 ? fill : 0).fill('0'), ...right];
  if (all.length !== 8) return null;
  const bytes = [];
  for (const g of all) {
    const n = parseInt(g, 16);
    bytes.push(n >> 8, n & 0xff);
  }
  if (v4) bytes.splice(12, 4, ...v4);
  return bytes;
}

function inV4(b, first, second, prefixBits) {
  const value = (b[0] << 24 >>> 0) + (b[1] << 16) + (b[2] << 8) + b[3];
  const base = (first << 24 >>> 0) + (second << 16);
  const mask = prefixBits === 0 ? 0 : (~0 << (32 - prefixBits)) >>> 0;
  return ((value & mask) >>> 0) === ((base & mask) >>> 0);
}

function v4Forbidden(b) {
  if (loopbackAllowed && b[0] === 127) return false;
  return inV4(b, 0, 0, 8) // unspecified, "this network"
    || inV4(b, 127, 0, 8) // loopback
    || inV4(b, 10, 0, 8) || inV4(b, 172, 16, 12) || inV4(b, 192, 168, 16) // private
    || inV4(b, 100, 64, 10) // shared address space (carrier NAT)
    || inV4(b, 169, 254, 16) // link-local
    || inV4(b, 224, 0, 4) || inV4(b, 240, 0, 4); // multicast, reserved and broadcast
}

// true when the address (IPv4 or IPv6 text) is not a public unicast address a deployment may reach.
export function isForbiddenAddress(text) {
  const v4 = parseIPv4(text);
  if (v4) return v4Forbidden(v4);
  const b = parseIPv6(text);
  if (!b) return true;
  const zeroUpTo = (n) => b.slice(0, n).every((x) => x === 0);
  if (zeroUpTo(15) && b[15] === 1) return !loopbackAllowed; // ::1
  if (zeroUpTo(16)) return true; // ::
  // IPv4-mapped (::ffff:a.b.c.d) and IPv4-compatible (::a.b.c.d): the IPv4 address decides.
  if (zeroUpTo(10) && b[10] === 0xff && b[11] === 0xff) return v4Forbidden(b.slice(12));
  if (zeroUpTo(12)) return v4Forbidden(b.slice(12));
  // NAT64 (64:ff9b::/96) carries an IPv4 address; the local-use NAT64 prefix 64:ff9b:1::/48 is private.
  if (b[0] === 0 && b[1] === 0x64 && b[2] === 0xff && b[3] === 0x9b) {
    if (b.slice(4, 12).every((x) => x === 0)) return v4Forbidden(b.slice(12));
    if (b[4] === 0 && b[5] === 1) return true;
  }
  // 6to4 (2002::/16) carries an IPv4 address in its next 32 bits.
  if (b[0] === 0x20 && b[1] === 0x02) return v4Forbidden(b.slice(2, 6));
  if ((b[0] & 0xfe) === 0xfc) return true; // unique local fc00::/7
  if (b[0] === 0xfe && (b[1] & 0xc0) === 0x80) return true; // link-local fe80::/10
  if (b[0] === 0xfe && (b[1] & 0xc0) === 0xc0) return true; // site-local fec0::/10
  if (b[0] === 0xff) return true; // multicast
  return false;
}

// The one address ssh will connect to: the first the name resolves to, which must be public.
export async function resolveTargetAddress(host) {
  let addresses;
  try {
    addresses = lookupOverride
      ? await lookupOverride(host)
      : await dns.lookup(host, { all: true, verbatim: true });
  } catch {
    throw new UserError(`Hôte de déploiement introuvable : « ${host} »`);
  }
  if (!Array.isArray(addresses) || addresses.length === 0) {
    throw new UserError(`Hôte de déploiement introuvable : « ${host} »`);
  }
  const address = addresses[0].address;
  if (net.isIP(address) === 0 || isForbiddenAddress(address)) throw new UserError('Hôte local ou privé refusé');
  return { address, family: net.isIP(address) };
}

// ---- Commands ----

// A value as one POSIX shell word: single quotes, an inner quote written '\''. A NUL byte cannot be carried.
export function shellQuote(value) {
  const text = String(value);
  if (text.includes('\0')) throw new UserError('Valeur invalide pour le serveur');
  return `'${text.replace(/'/g, "'\\''")}'`;
}

function expandKeyPath(keyPath) {
  if (keyPath === '~') return os.homedir();
  if (keyPath.startsWith('~/')) return path.join(os.homedir(), keyPath.slice(2));
  return keyPath;
}

// A file path as one ssh option value: ssh splits option values at spaces and expands "%" tokens in them.
function sshPathValue(file) {
  if (/["\\\n\r]/.test(file)) throw new UserError(`Chemin inutilisable par ssh : « ${file} »`);
  return `"${file.replace(/%/g, '%%')}"`;
}

// Options common to ssh and scp. -F /dev/null: no configuration file of the user's or of the system
// (no alias, proxy or forwarding can change where or how we connect).
function sshOptions({ keyFile, knownHosts, alias }) {
  const o = (v) => ['-o', v];
  return [
    '-F', '/dev/null',
    '-i', keyFile.replace(/%/g, '%%'),
    ...o('BatchMode=yes'),
    ...o('IdentitiesOnly=yes'),
    ...o('IdentityAgent=none'),
    ...o('ForwardAgent=no'),
    ...o('ForwardX11=no'),
    ...o('ClearAllForwardings=yes'),
    ...o('PermitLocalCommand=no'),
    ...o('StrictHostKeyChecking=accept-new'),
    ...o(`UserKnownHostsFile=${sshPathValue(knownHosts)}`),
    ...o(`HostKeyAlias=${alias}`),
    ...o('CheckHostIP=no'),
    ...o('UpdateHostKeys=no'),
    ...o('HashKnownHosts=no'),
    ...o(`ConnectTimeout=${CONNECT_TIMEOUT_S}`),
    ...o('ServerAliveInterval=15'),
    ...o('ServerAliveCountMax=4'),
    ...o('LogLevel=ERROR'),
  ];
}

// The environment of ssh, scp and tar: no agent, no graphical pass-phrase prompt.
function toolEnv() {
  const env = {};
  for (const key of ['PATH', 'HOME', 'USER', 'LOGNAME', 'TMPDIR']) {
    if (process.env[key] !== undefined) env[key] = process.env[key];
  }
  env.LANG = 'C.UTF-8';
  return env;
}

// The French sentence for an ssh or scp failure, from what it wrote on its error output. failed names the
// step with its preposition ("de la copie", "du dépaquetage").
function sshFailure(stderr, code, target, knownHosts, failed) {
  const text = String(stderr);
  const where = `${target.user}@${target.host}:${target.port}`;
  if (/REMOTE HOST IDENTIFICATION HAS CHANGED|Host key verification failed/i.test(text)) {
    return `La clé d’hôte du serveur ${target.host} a changé depuis le premier contact : déploiement refusé `
      + `(la connexion pourrait être interceptée). Si le serveur a été réinstallé, retirez son ancienne clé de « ${knownHosts} ».`;
  }
  if (/UNPROTECTED PRIVATE KEY FILE|bad permissions/i.test(text)) {
    return `La clé SSH « ${target.keyPath} » est lisible par d’autres utilisateurs : ssh la refuse (protégez-la : chmod 600).`;
  }
  if (/Load key .*: (invalid format|error in libcrypto)/i.test(text)) {
    return `La clé SSH « ${target.keyPath} » est illisible (format invalide).`;
  }
  if (/remote username contains invalid characters/i.test(text)) return 'Utilisateur SSH refusé par ssh : nom invalide';
  if (/Permission denied/i.test(text)) {
    return `Connexion SSH refusée pour ${where} : la clé n’est pas acceptée par le serveur `
      + '(une clé protégée par une phrase secrète n’est pas prise en charge : rien ne peut la demander).';
  }
  if (/Connection refused/i.test(text)) return `Connexion refusée par ${target.host}:${target.port} (serveur SSH absent ?).`;
  if (/timed out/i.test(text)) return `Le serveur ${target.host}:${target.port} ne répond pas.`;
  if (/Could not resolve|Name or service not known/i.test(text)) return `Hôte de déploiement introuvable : « ${target.host} »`;
  return `Échec ${failed} (code ${code}) : ${tail(text, 800) || 'aucun message'}`;
}

class Deadline {
  constructor(ms) {
    this.at = Date.now() + ms;
  }

  check(step) {
    if (Date.now() >= this.at) {
      throw new UserError(`Déploiement interrompu : délai de ${Math.round(RUN_LIMIT_MS / 60000)} minutes dépassé (${step}).`);
    }
  }
}

async function runStep(argv, deadline, step, opts = {}) {
  deadline.check(step);
  let result;
  try {
    result = await run(argv, { env: toolEnv(), deadline: deadline.at, ...opts });
  } catch (err) {
    if (err.code === 'ENOENT') throw new UserError(`Programme introuvable sur ce PC : ${argv[0]}`);
    throw err;
  }
  if (result.timedOut) deadline.check(step);
  return result;
}

// The folder to deploy, the granted folder or a sub-folder of it named by "path", checked and opened in one
// step: {fd, path}. fd is the folder itself, open for reading (the caller closes it); tar packs that very
// folder through it, so a folder swapped for a link after the check is never followed. path (canonical) only
// places the mission folder inside it, never to reach the folder again.
async function sourceFolder(req) {
  const rel = req.args?.path;
  if (rel !== undefined && rel !== null && typeof rel !== 'string') {
    throw new UserError('« path » : un chemin relatif est attendu');
  }
  return withRoot(req, (root) => {
    const place = root.place(rel === undefined || rel === null || rel === '' ? '.' : rel, { mustExist: true });
    if (!place.st.isDirectory()) throw new UserError('Le chemin à déployer doit être un dossier');
    const fd = fsSync.openSync(self(place.openSelf()), fsSync.constants.O_RDONLY | fsSync.constants.O_DIRECTORY);
    return { fd, path: place.abs, missionPath: root.missionPath };
  });
}

async function deployRun(req) {
  const target = checkTarget(req.deploiement);
  const { address, family } = await resolveTargetAddress(target.host);
  const source = await sourceFolder(req);
  try {
    return await deployFolder(req, target, address, family, source);
  } finally {
    closeQuiet(source.fd);
  }
}

// The path of inner relative to folder ("a/b"), when inner lies strictly inside it; null otherwise.
function inside(folder, inner) {
  const rel = path.relative(folder, inner);
  if (rel === '' || rel === '..' || rel.startsWith('../') || path.isAbsolute(rel)) return null;
  return rel;
}

// folder itself and its canonical path (when it exists), without repeats.
async function bothSpellings(folder) {
  const canonical = await fs.realpath(folder).catch(() => null);
  return [...new Set([path.resolve(folder), ...(canonical ? [canonical] : [])])];
}

// tar's options that leave out of the pack of folder (canonical) what must never leave the PC: the key
// file, the mission folder, the program's own folders, and the folders and files of identities and secrets
// wherever they lie (one that begins above the folder is left out from where it enters it). A folder that
// lies in one of them is refused.
async function packExclusions(folder, missionPath, keyFile) {
  const exact = new Set();
  for (const own of [localDataDir(), localConfigDir()]) {
    for (const spelling of await bothSpellings(own)) {
      if (spelling === folder || inside(spelling, folder) !== null) {
        throw new UserError('Le dossier à déployer est dans le dossier de Talvo Desktop : déploiement refusé.');
      }
      const rel = inside(folder, spelling);
      if (rel !== null) exact.add(rel);
    }
  }
  for (const file of [missionPath, ...(await bothSpellings(keyFile))]) {
    const rel = file ? inside(folder, file) : null;
    if (rel !== null) exact.add(rel);
  }
  for (const zone of SECRET_ZONES) {
    if (folder.endsWith(zone) || folder.includes(`${zone}/`)) {
      throw new UserError(`Le dossier à déployer est dans un dossier d’identifiants ou de secrets (« ${zone.slice(1)} ») : `
        + 'déploiement refusé.');
    }
    // ".config/gcloud" entering from a folder ".../.config": "gcloud".
    const pieces = zone.slice(1).split('/');
    for (let n = 1; n < pieces.length; n += 1) {
      if (folder.endsWith(`/${pieces.slice(0, n).join('/')}`)) exact.add(pieces.slice(n).join('/'));
    }
  }
  return [
    '--anchored', '--no-wildcards', ...[...exact].map((rel) => `--exclude=./${rel}`),
    // Unanchored: the zone's pieces at any depth ("./site/.ssh", "./a/.docker/config.json").
    '--no-anchored', ...SECRET_ZONES.map((zone) => `--exclude=${zone.slice(1)}`),
  ];
}

async function deployFolder(req, target, address, family, source) {
  const keyFile = expandKeyPath(target.keyPath);
  if (!path.isAbsolute(keyFile)) throw new UserError(`Chemin de clé absolu requis : « ${target.keyPath} »`);
  try {
    if (!(await fs.stat(keyFile)).isFile()) throw new Error('not a file');
  } catch {
    throw new UserError(`Clé SSH introuvable : « ${target.keyPath} »`);
  }
  for (const tool of ['ssh', 'scp', 'tar', 'gzip']) {
    if (!findOnPath(tool)) throw new UserError(`Programme introuvable sur ce PC : ${tool} (paquet OpenSSH, tar ou gzip)`);
  }
  const excludes = await packExclusions(source.path, source.missionPath, keyFile);
  const knownHosts = path.join(await ownedDataFolder('ssh'), 'known_hosts');
  const lowerHost = target.host.toLowerCase();
  const alias = target.port === 22 ? lowerHost : `[${lowerHost}]:${target.port}`;
  const opts = sshOptions({ keyFile, knownHosts, alias });
  const deadline = new Deadline(RUN_LIMIT_MS);
  const ssh = (remoteCommand) => ['ssh', ...opts, '-p', String(target.port), '--', `${target.user}@${address}`, remoteCommand];
  const remoteDir = target.remoteDir.replace(/\/+$/, '') || '/';
  const dirWord = shellQuote(remoteDir);
  const copiedNote = `Fichiers copiés dans « ${target.remoteDir} » sur ${target.host}`;

  // The work folder carries the worker's mark: a worker killed during a deployment leaves it to the next one.
  const work = await fs.mkdtemp(path.join(os.tmpdir(), deployWorkPrefix()));
  // The archive's folder on the server, while it may be there.
  let remoteWork = null;
  try {
    // 1. Pack (links are kept as links). tar gets the folder as its descriptor 3 and enters it through its own
    //    /proc/self/fd/3: no path of the granted folder is looked up again.
    const plain = path.join(work, 'envoi.tar');
    const packed = await runStep(
      ['tar', '-cf', plain, ...excludes, '-C', '/proc/self/fd/3', '.'],
      deadline, 'l’empaquetage', { fds: [source.fd] },
    );
    // GNU tar answers 1 when a file changed while it was read: the archive is still whole.
    if (packed.code !== 0 && packed.code !== 1) {
      throw new UserError(`Empaquetage impossible : ${tail(packed.stderr, 800) || `code ${packed.code}`}`);
    }
    // The entry of the folder itself goes: its mode and owner are the PC's, never to be given to the remote
    // folder.
    const trimmed = await runStep(['tar', '--delete', '--no-recursion', '-f', plain, './'], deadline, 'l’empaquetage');
    if (trimmed.code !== 0) throw new UserError(`Empaquetage impossible : ${tail(trimmed.stderr, 800) || `code ${trimmed.code}`}`);
    await fs.chmod(plain, 0o600);
    const zipped = await runStep(['gzip', '-n', '--', plain], deadline, 'l’empaquetage');
    if (zipped.code !== 0) throw new UserError(`Empaquetage impossible : ${tail(zipped.stderr, 800) || `code ${zipped.code}`}`);
    const archive = `${plain}.gz`;
    const bytes = (await fs.stat(archive)).size;

    // 2. The remote folder, and in it a folder only the user can open, for the archive (what an earlier
    //    deployment may have left there goes first).
    const made = await runStep(
      ssh(`mkdir -p -- ${dirWord} && cd -- ${dirWord} && rm -rf -- ${REMOTE_LEFTOVERS.join(' ')} `
        + `&& umask 077 && mktemp -d ${shellQuote(`${REMOTE_WORK_PREFIX}XXXXXX`)}`),
      deadline, 'la connexion SSH',
    );
    if (made.code !== 0) {
      if (made.code === 255) throw new UserError(sshFailure(made.stderr, made.code, target, knownHosts, 'de la connexion SSH'));
      throw new UserError(`Impossible de créer « ${target.remoteDir} » sur le serveur : ${tail(made.stderr, 800) || `code ${made.code}`}`);
    }
    // The last line: a start-up file of the account's shell may have written before.
    const workName = made.stdout.trim().split('\n').pop().trim();
    if (!REMOTE_WORK_NAME.test(workName)) {
      throw new UserError(`Impossible de créer « ${target.remoteDir} » sur le serveur : réponse inattendue de mktemp`);
    }
    remoteWork = path.posix.join(remoteDir, workName);

    // 3. Copy (scp speaks SFTP: the remote path is never read by a shell).
    const remoteHost = family === 6 ? `[${address}]` : address;
    const copied = await runStep(
      ['scp', '-q', ...opts, '-P', String(target.port), '--', archive,
        `${target.user}@${remoteHost}:${path.posix.join(remoteWork, ARCHIVE_NAME)}`],
      deadline, 'la copie',
    );
    if (copied.code !== 0) {
      throw new UserError(sshFailure(copied.stderr, copied.code, target, knownHosts, 'de la copie (scp)'));
    }

    // 4. Unpack in the remote folder; the archive goes whatever tar answers. Existing folders keep their
    //    owner and mode.
    const unpacked = await runStep(
      ssh(`cd -- ${dirWord} && tar --no-overwrite-dir -xozf ${shellQuote(path.posix.join(workName, ARCHIVE_NAME))}; `
        + `s=$?; rm -rf -- ${shellQuote(remoteWork)}; exit $s`),
      deadline, 'le dépaquetage',
    );
    // 255 is ssh's own: the connection ended, maybe before the removal (tried again on the way out).
    if (unpacked.code === 255) {
      throw new UserError(sshFailure(unpacked.stderr, unpacked.code, target, knownHosts, 'du dépaquetage'));
    }
    remoteWork = null;
    if (unpacked.code !== 0) {
      throw new UserError(`Fichiers copiés sur ${target.host}, mais le dépaquetage dans « ${target.remoteDir} » a échoué : `
        + `${tail(unpacked.stderr, 800) || `code ${unpacked.code}`}`);
    }

    // 5. Start.
    const envWord = target.domain ? `DOMAIN=${shellQuote(target.domain)} ` : '';
    const started = await runStep(ssh(`cd -- ${dirWord} && ${envWord}docker compose up -d --build`), deadline, 'docker compose');
    const stderr = started.stderr.trim();
    const output = tail(`${started.stdout}\n${stderr}`, MAX_OUTPUT_CHARS);
    if (started.code !== 0) {
      if (started.code === 127 || /docker: (command )?not found|command not found: docker/i.test(stderr)) {
        throw new UserError(`${copiedNote}, mais Docker n’est pas installé sur le serveur : rien n’a été démarré.`);
      }
      if (started.code === 255) {
        throw new UserError(`${copiedNote}, mais la connexion s’est interrompue pendant « docker compose up » : ${tail(stderr, 800)}`);
      }
      throw new UserError(`${copiedNote}, mais « docker compose up » a échoué (code ${started.code}) : ${tail(stderr, 1500) || output}`);
    }
    return {
      ok: true,
      hote: target.host,
      adresse: address,
      dossier: target.remoteDir,
      octets: bytes,
      sortie: output,
      url: target.domain ? `https://${target.domain}` : null,
    };
  } finally {
    if (remoteWork) {
      await run(ssh(`rm -rf -- ${shellQuote(remoteWork)}`), { env: toolEnv(), deadline: Date.now() + REMOTE_CLEANUP_MS })
        .catch(() => {});
    }
    await fs.rm(work, { recursive: true, force: true });
  }
}

export const actions = { 'deploy.run': deployRun };
