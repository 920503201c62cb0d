import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { ProtocolSieve } from '../lib/protocol-sieve.mjs';

const DROPPED = new Set(['Runtime.consoleAPICalled', 'Runtime.exceptionThrown']);
const CAP = 4096;

// Chromium's messages as it writes them: the method (an event) or the id (a reply) first, the session last.
const event = (method, params, sessionId) => JSON.stringify({ method, params, ...(sessionId ? { sessionId } : {}) });
const reply = (id, result, sessionId) => JSON.stringify({ id, result, ...(sessionId ? { sessionId } : {}) });

// The whole stream cut into reads of the given sizes (repeated), and what the sieve passes on, as messages.
function sift(messages, sizes, cap = CAP) {
  const stream = Buffer.from(messages.map((m) => `${m}\0`).join(''));
  const sieve = new ProtocolSieve({ dropped: DROPPED, cap });
  const out = [];
  for (let at = 0, i = 0; at < stream.length; i++) {
    const size = sizes[i % sizes.length];
    const passed = sieve.push(stream.subarray(at, at + size));
    if (passed) out.push(passed);
    at += size;
  }
  const text = Buffer.concat(out).toString();
  assert.ok(text === '' || text.endsWith('\0'), 'only whole messages are passed on');
  return text === '' ? [] : text.slice(0, -1).split('\0');
}

describe('the sieve on the browser\'s pipe', () => {
  const session = 'A1B2C3D4E5F60718293A4B5C6D7E8F90';
  const big = 'mot '.repeat(5000);
  const stream = [
    reply(1, { product: 'Chrome/156' }),
    event('Runtime.consoleAPICalled', { type: 'log', args: [{ type: 'string', value: 'court' }] }, session),
    event('Page.frameNavigated', { frame: { id: 'F1', name: 'cadre', url: 'https://exemple.fr/' } }, session),
    event('Runtime.exceptionThrown', { exceptionDetails: { text: 'Uncaught', exception: { description: big } } }, session),
    event('Runtime.consoleAPICalled', { type: 'log', args: [{ type: 'string', value: big }] }, session),
    reply(7, { result: { type: 'string', value: big } }, session),
    event('Page.frameNavigated', { frame: { id: 'F2', name: big } }, session),
    reply(8, { result: { type: 'string', value: big } }),
    // A reply whose text names a dropped method is still a reply.
    reply(9, { result: { type: 'string', value: '{"method":"Runtime.consoleAPICalled"' } }, session),
    event('Page.loadEventFired', { timestamp: 1 }, session),
  ];
  const failure = (id, sessionId) => JSON.stringify({
    id, error: { code: -32000, message: `Message of ${Buffer.byteLength(stream[id === 7 ? 5 : 7])} bytes from the browser, over the limit of ${CAP}` },
    ...(sessionId ? { sessionId } : {}),
  });
  const expected = [stream[0], stream[2], failure(7, session), failure(8), stream[8], stream[9]];

  it('drops the reports nobody reads and any message over the cap, however the reads cut them', () => {
    // Reads of one byte, reads that end inside a message's start or right after its NUL, long reads.
    const cuts = [[1], [2, 3], [7], [64, 1], [127, 129], [1000], [4097], [65536], [stream[0].length + 1, 5]];
    for (const sizes of cuts) assert.deepEqual(sift(stream, sizes), expected, `reads of ${sizes}`);
  });

  it('passes a message of exactly the cap, and fails a reply one byte longer', () => {
    const sized = (n, id) => {
      const shell = reply(id, { v: '' }, session);
      return reply(id, { v: 'x'.repeat(n - shell.length) }, session);
    };
    const [at, over] = [sized(CAP, 2), sized(CAP + 1, 3)];
    assert.deepEqual([at.length, over.length], [CAP, CAP + 1]);
    const out = sift([at, over], [100]);
    assert.equal(out[0], at);
    assert.deepEqual(JSON.parse(out[1]), { id: 3, error: { code: -32000, message: `Message of ${CAP + 1} bytes from the browser, over the limit of ${CAP}` }, sessionId: session });
  });

});
