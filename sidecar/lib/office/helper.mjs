// The operations that need a spreadsheet engine go to the Office helper, the program whose path the request
// names as "officeHelper". The helper never sees the user's folder: the source workbook is copied into a
// private work folder, the helper writes its result there, and the worker puts the result in place through
// the journal only when the helper succeeded. The source is only ever read.
//
// The helper runs in a job of its own (under the job keeper): it, LibreOffice and whatever they start end
// together, at the time limit, past the memory bound, and when the worker ends in any way (SIGKILL included).
// A work folder is named after the worker that made it (its pid and start time), so that a later helper run
// removes what a killed worker left, and never what a running one uses.

import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { UserError } from '../errors.mjs';
import { resolveInRoot } from '../paths.mjs';
import { startInJob } from '../procs.mjs';
import { officeWorkPrefix, removeOfficeLeftovers, removePipeSockets } from '../leftovers.mjs';
import { args, copyDocumentTo, extensionOf, readWorkFile, writeDocument } from './common.mjs';
import { mainPart, megabytes, openPackage, parsePart } from './package.mjs';

// The program ends the whole worker after 180 s (215 s for a macro); the worker ends the helper a little
// before, so that the user gets a clear answer and nothing is left running.
const DEFAULT_LIMITS_MS = { macro: 205000, other: 170000 };
let limitsMs = { ...DEFAULT_LIMITS_MS };

// Test seam: shorter limits for the helper run (null restores the defaults).
export function setHelperLimitsForTests(limits) {
  limitsMs = limits ? { ...DEFAULT_LIMITS_MS, ...limits } : { ...DEFAULT_LIMITS_MS };
}

// The memory the helper's whole job may hold (the helper, LibreOffice and all they start, resident or
// swapped out, with what LibreOffice's own /tmp and /dev/shm hold), measured every MEMORY_CHECK_MS. The
// helper is told the bound too: those two folders together never hold more.
export const DEFAULT_MEMORY_BYTES = 2 * 1024 * 1024 * 1024;
const MEMORY_CHECK_MS = 200;
let memoryBytes = DEFAULT_MEMORY_BYTES;

// Test seam: another memory bound for the helper's job (null restores the default).
export function setHelperMemoryForTests(bytes) {
  memoryBytes = bytes ?? DEFAULT_MEMORY_BYTES;
}

const MAX_HELPER_OUTPUT = 1024 * 1024;
const STDERR_TAIL = 2000;

// The largest copy the helper may give back: above what a workbook of the size the worker reads weighs
// (its parts hold at most 320 MiB of XML, which deflates several times over). A larger copy is not taken
// for a workbook made from the user's one, and is never read into the worker (it would go whole into
// memory, then into the user's folder).
export const MAX_HELPER_COPY_BYTES = 64 * 1024 * 1024;

// The content type of the main part of each kind of copy the helper makes.
const MAIN_CONTENT_TYPES = {
  '.xlsx': 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml',
  '.xlsm': 'application/vnd.ms-excel.sheet.macroEnabled.main+xml',
};

// The helper runs in progress: {job, stopped}.
const running = new Set();

// Ends every helper still running (the worker is ending).
export function stopHelpers() {
  for (const run of running) {
    run.stopped = true;
    run.job.end();
  }
}

export const HELPER_MISSING = 'L’assistant Office (talvo-office.exe) est introuvable : le recalcul, les tableaux croisés, '
  + 'les graphiques et les macros ne sont pas disponibles';

function launchFailure(err) {
  return new UserError(`L’assistant Office n’a pas pu être lancé : ${err.code === 'ENOENT'
    ? 'programme introuvable' : err.code === 'EACCES' ? 'accès refusé' : err.message}`);
}

// Runs the helper on one request; resolves with its reply object. The helper and everything it started are
// a job of their own, ended as a whole at the time limit, past the memory bound and when the worker ends.
export function runHelper(helperPath, request, limitMs) {
  return new Promise((resolve, reject) => {
    let job;
    try {
      job = startInJob(helperPath, [], { env: process.env, what: 'l’assistant Office' });
    } catch (err) {
      reject(err instanceof UserError ? err : launchFailure(err));
      return;
    }
    const run = { job, stopped: false };
    running.add(run);
    let launchError = null;
    job.started.catch((err) => {
      launchError = err;
    });
    let out = Buffer.alloc(0);
    let errTail = '';
    let timedOut = false;
    let overMemory = false;
    const timer = setTimeout(() => {
      timedOut = true;
      job.end();
    }, limitMs);
    const watcher = setInterval(() => {
      if (job.memoryBytes() > memoryBytes) {
        overMemory = true;
        job.end();
      }
    }, MEMORY_CHECK_MS);
    // Whatever the helper left in its job (a LibreOffice that outlived it) ends with it.
    job.programEnded.then(() => job.end());
    const { stdin, stdout, stderr } = job.child;
    stdout.on('data', (chunk) => {
      if (out.length < MAX_HELPER_OUTPUT) out = Buffer.concat([out, chunk]);
    });
    stderr.on('data', (chunk) => {
      errTail = (errTail + chunk.toString('utf8')).slice(-STDERR_TAIL);
    });
    stdin.on('error', () => {});
    job.child.on('close', () => {
      clearTimeout(timer);
      clearInterval(watcher);
      running.delete(run);
      job.end();
      if (launchError) {
        reject(launchFailure(launchError));
        return;
      }
      if (overMemory) {
        reject(new UserError(`L’assistant Office a dépassé ${megabytes(memoryBytes)} de mémoire (LibreOffice compris) : `
          + 'il a été arrêté et aucune copie n’a été créée'));
        return;
      }
      if (timedOut) {
        reject(new UserError(`L’assistant Office n’a pas terminé dans les ${Math.round(limitMs / 1000)} s : `
          + 'il a été arrêté et aucune copie n’a été créée'));
        return;
      }
      const line = out.toString('utf8').split('\n').find((l) => l.trim() !== '');
      let reply = null;
      try {
        reply = line ? JSON.parse(line) : null;
      } catch {
        reply = null;
      }
      if (!reply || typeof reply !== 'object' || Array.isArray(reply)) {
        const how = run.stopped ? 'arrêté (SIGKILL)' : job.exitCode !== null ? `arrêté (code ${job.exitCode})` : 'arrêté';
        const detail = errTail.trim().split('\n').slice(-5).join(' ').slice(-500);
        reject(new UserError(`L’assistant Office s’est ${how} sans réponse${detail ? ` : ${detail}` : ''}`));
        return;
      }
      resolve(reply);
    });
    stdin.end(`${JSON.stringify(request)}\n`);
  });
}

// Whether bytes are an Office package of the kind ext names: a zip whose main part (the package's
// officeDocument relationship) exists and has that kind's content type. Read within the document bounds.
async function isPackageOfKind(bytes, ext) {
  const unreadable = () => new UserError('illisible');
  try {
    const pkg = await openPackage(bytes, 'copie', unreadable);
    const main = await mainPart(pkg, null);
    if (!main || !pkg.zip.file(main)) return false;
    let type = null;
    const found = await parsePart(pkg, '[Content_Types].xml', {
      open(name, at) {
        if (name === 'Override' && typeof at.PartName === 'string' && at.PartName.replace(/^\//, '') === main) {
          type = at.ContentType;
        }
        return undefined;
      },
    });
    return found && type === MAIN_CONTENT_TYPES[ext];
  } catch {
    return false;
  }
}

// The workbook-copy operations done by the helper: "path" is the source (read only), "output" the new copy.
export function helperAction(op, { sources, output, extra = () => ({}) }) {
  return async (req) => {
    const a = args(req);
    const helperPath = req.officeHelper;
    if (typeof helperPath !== 'string' || !path.isAbsolute(helperPath)) throw new UserError(HELPER_MISSING);
    if (typeof a.path !== 'string' || typeof a.output !== 'string') {
      throw new UserError(op === 'macro' ? 'Classeur source et copie de sortie .xlsm requis' : 'Source et copie requises');
    }
    if (!sources.includes(extensionOf(a.path))) throw new UserError(sources.length === 1 ? 'Fichier XLSX requis'
      : 'Classeur source .xlsx, .xlsm, .xlsb ou .xls requis');
    if (extensionOf(a.output) !== output) {
      throw new UserError(output === '.xlsm' ? 'La sortie doit être un nouveau classeur .xlsm' : 'Fichier XLSX requis');
    }
    const source = await resolveInRoot(req, a.path, { mustExist: true });
    const target = await resolveInRoot(req, a.output);
    // A macro's copy may not differ from its source by case alone; the other copies follow the file system.
    if (op === 'macro' ? source.toLowerCase() === target.toLowerCase() : source === target) {
      throw new UserError(op === 'macro' ? 'Une copie distincte est requise : la source n’est jamais modifiée'
        : 'Une copie distincte est requise');
    }
    const request = extra(a);
    await removeOfficeLeftovers();
    const work = await fs.mkdtemp(path.join(os.tmpdir(), officeWorkPrefix()));
    try {
      const input = path.join(work, `source${extensionOf(a.path)}`);
      const result = path.join(work, `copie${output}`);
      await copyDocumentTo(req, a.path, input);
      const reply = await runHelper(helperPath,
        { ...request, op, input, output: result, workdir: work, memory: memoryBytes },
        op === 'macro' ? limitsMs.macro : limitsMs.other);
      if (reply.ok !== true) {
        throw new UserError(typeof reply.error === 'string' && reply.error ? reply.error : 'L’assistant Office a échoué');
      }
      const bytes = readWorkFile(result, MAX_HELPER_COPY_BYTES);
      if (bytes === null) throw new UserError('L’assistant Office n’a pas produit la copie');
      if (bytes.tooLarge !== undefined) {
        throw new UserError(`L’assistant Office a rendu une copie de ${megabytes(bytes.tooLarge)}, plus qu’un classeur `
          + `ne peut peser ici (${megabytes(MAX_HELPER_COPY_BYTES)} au plus) : elle n’a pas été enregistrée`);
      }
      if (!(await isPackageOfKind(bytes, output))) {
        throw new UserError(`L’assistant Office a rendu une copie qui n’est pas un classeur ${output} : `
          + 'elle n’a pas été enregistrée');
      }
      await writeDocument(req, a.output, bytes);
      const { ok, error, ...info } = reply;
      return { ok: true, path: a.output, ...info };
    } finally {
      await fs.rm(work, { recursive: true, force: true }).catch(() => {});
      await removePipeSockets(work);
    }
  };
}
