// A tool's structured result checked against the output schema the tool declared, in a thread of its own:
// the check runs a server's regular expressions, and one of them can backtrack for minutes, during which
// no timer of the thread that runs it fires. Here the worker's thread goes on, and a check past its time
// limit (or its memory) is ended with its thread. Each check compiles its schema afresh in a thread that
// ends with it: nothing is kept from one check to the next.

import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';

const LIMITS = { maxOldGenerationSizeMb: 64, maxYoungGenerationSizeMb: 16, stackSizeMb: 4 };

// Resolves { ok: true } when value follows schema (an object, or its JSON text), else { ok: false, reason } (a
// French sentence, the validator's own words at its end). Never rejects.
export function checkOutput(schema, value, limitMs) {
  return new Promise((resolve) => {
    let thread;
    try {
      // Its output is not the worker's (which carries the protocol): whatever it prints is dropped.
      thread = new Worker(new URL(import.meta.url), {
        workerData: { schema, value }, resourceLimits: LIMITS, stdout: true, stderr: true,
      });
    } catch (err) {
      resolve({ ok: false, reason: `vérification impossible (${String(err?.message ?? err).slice(0, 300)})` });
      return;
    }
    thread.stdout.resume();
    thread.stderr.resume();
    let settled = false;
    const settle = (answer) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      thread.terminate().catch(() => {});
      resolve(answer);
    };
    const timer = setTimeout(() => settle({
      ok: false,
      reason: `sa vérification contre le schéma de sortie déclaré a dépassé ${Math.ceil(limitMs / 1000)} s (motif trop coûteux ?)`,
    }), limitMs);
    thread.once('message', (answer) => settle(answer));
    thread.once('error', (err) => settle({
      ok: false,
      reason: err?.code === 'ERR_WORKER_OUT_OF_MEMORY'
        ? 'sa vérification contre le schéma de sortie déclaré a dépassé la mémoire permise'
        : `vérification impossible (${String(err?.message ?? err).slice(0, 300)})`,
    }));
    thread.once('exit', () => settle({ ok: false, reason: 'vérification interrompue' }));
  });
}

async function runCheck() {
  const { AjvJsonSchemaValidator } = await import('@modelcontextprotocol/sdk/validation/ajv');
  const { value } = workerData;
  let validate;
  try {
    const schema = typeof workerData.schema === 'string' ? JSON.parse(workerData.schema) : workerData.schema;
    validate = new AjvJsonSchemaValidator().getValidator(schema);
  } catch (err) {
    return { ok: false, reason: `le schéma de sortie déclaré est illisible (${String(err?.message ?? err).slice(0, 300)})` };
  }
  const result = validate(value);
  if (result.valid) return { ok: true };
  return { ok: false, reason: `elle ne suit pas le schéma de sortie déclaré (${String(result.errorMessage).slice(0, 1000)})` };
}

if (!isMainThread && workerData?.schema !== undefined) {
  runCheck().then(
    (answer) => parentPort.postMessage(answer),
    (err) => parentPort.postMessage({ ok: false, reason: `vérification impossible (${String(err?.message ?? err).slice(0, 300)})` }),
  );
}
