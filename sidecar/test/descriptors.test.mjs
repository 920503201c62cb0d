// What the worker's children hold: their standard streams (and, for a job keeper, its control socket and
// its signal descriptor), nothing of the worker's. The worker is started as the program starts it, under a
// job keeper, with nothing but its streams; it lists what a program it starts under a keeper of its own
// (an MCP server) and a plain child of its own (ssh, tar, the Office helper) hold. A worker that held a
// descriptor without close-on-exec still hands it to no program it starts under a keeper.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { setKeeperForTests, startInJob } from '../lib/procs.mjs';
import { buildKeeper } from './fixtures/job-keeper.mjs';

const LISTER = path.join(path.dirname(fileURLToPath(import.meta.url)), 'fixtures', 'descriptor-lister.mjs');

let keeper;
let dir;
before(async () => {
  keeper = await buildKeeper();
  setKeeperForTests(keeper);
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'talvo-descripteurs-'));
});
after(() => {
  setKeeperForTests(null);
  fs.rmSync(dir, { recursive: true, force: true });
});

// Runs the lister as the program runs the worker: under a keeper, with its three streams. With `handed`,
// a shell opens that file as descriptor 9 without close-on-exec and becomes the lister.
async function listFromWorker({ handed } = {}) {
  const argv = handed
    ? ['-c', 'exec 9<"$0" && exec "$1" "$2" "$3"', handed, process.execPath, LISTER, keeper]
    : ['-c', 'exec "$0" "$1" "$2"', process.execPath, LISTER, keeper];
  const worker = startInJob('/bin/sh', argv, { env: process.env, stdio: ['ignore', 'pipe', 'pipe'], what: 'test' });
  let out = '';
  let err = '';
  worker.child.stdout.setEncoding('utf8').on('data', (text) => { out += text; });
  worker.child.stderr.setEncoding('utf8').on('data', (text) => { err += text; });
  await worker.started;
  await worker.keeperClosed;
  assert.equal(worker.exitCode, 0, err);
  return JSON.parse(out);
}

const numbers = (held) => Object.keys(held).map(Number).sort((a, b) => a - b);

test('the worker’s children hold their streams and nothing of the worker', async () => {
  const listed = await listFromWorker();
  assert.deepEqual(numbers(listed.job), [0, 1, 2], JSON.stringify(listed.job));
  assert.deepEqual(numbers(listed.plain), [0, 1, 2], JSON.stringify(listed.plain));
  // The keeper: /dev/null for its streams, its control socket, its signal descriptor.
  for (const [fd, target] of Object.entries(listed.keeper)) {
    if (Number(fd) <= 2) assert.equal(target, '/dev/null', JSON.stringify(listed.keeper));
    else if (Number(fd) === 3) assert.match(target, /^socket:/, JSON.stringify(listed.keeper));
    else assert.equal(target, 'anon_inode:[signalfd]', JSON.stringify(listed.keeper));
  }
});

test('a descriptor the worker held without close-on-exec reaches no program started under a keeper', async () => {
  const handed = path.join(dir, 'descripteur-du-lanceur');
  fs.writeFileSync(handed, 'x');
  const listed = await listFromWorker({ handed });
  assert.deepEqual(numbers(listed.job), [0, 1, 2], JSON.stringify(listed.job));
  assert.ok(!Object.values(listed.keeper).includes(handed), JSON.stringify(listed.keeper));
});
