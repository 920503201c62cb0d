// What Chromium sends Playwright over its debugging pipe (JSON messages, each ended by a NUL byte), sifted
// as it is read, before any of it becomes a string in the worker. A page writes what it likes in those
// messages: the texts it logs and throws, the names it gives its frames… Reports nobody here reads are let
// go piece by piece as they arrive, however large and however many; and no message longer than the cap is
// ever held whole: an event that long is dropped, a reply that long becomes the failure of its command.

const NUL = Buffer.from([0]);
// Enough of a message's start to read its method (an event) or its id (a reply), and of its end to read the
// session a reply belongs to.
const HEAD = 128;
const TAIL = 128;

const METHOD = /^\{"method":"([^"\\]*)"/;
const REPLY_ID = /^\{"id":(\d+)[,}]/;
const SESSION = /"sessionId":"([^"\\]*)"\}$/;

export class ProtocolSieve {
  // dropped: the methods of the events that are never passed on; cap: the most bytes a message may have.
  constructor({ dropped, cap }) {
    this.dropped = dropped;
    this.cap = Math.max(cap, HEAD);
    this.begin();
  }

  begin() {
    this.parts = []; // The message's bytes so far, while it may be passed on.
    this.size = 0;
    this.fate = 'open'; // 'open' (not known yet), 'pass', 'drop', 'long' (over the cap)
    this.head = '';
    this.tail = Buffer.alloc(0);
  }

  // One read from the pipe; answers what is passed on (whole messages, each with its NUL), or null.
  push(chunk) {
    const out = [];
    let start = 0;
    while (start < chunk.length) {
      const end = chunk.indexOf(0, start);
      this.take(chunk.subarray(start, end === -1 ? chunk.length : end));
      if (end === -1) break;
      this.finish(out);
      start = end + 1;
    }
    return out.length === 0 ? null : Buffer.concat(out);
  }

  take(piece) {
    if (this.fate === 'drop' || piece.length === 0) return;
    this.size += piece.length;
    if (this.fate === 'long') {
      this.keepTail(piece);
      return;
    }
    this.parts.push(piece);
    if (this.fate === 'open' && this.size >= HEAD) this.decide();
    if (this.fate === 'pass' && this.size > this.cap) {
      // Only the end of what was read is kept (for the session of a reply).
      this.fate = 'long';
      for (const part of this.parts) this.keepTail(part);
      this.parts = [];
    }
  }

  decide() {
    this.head = Buffer.concat(this.parts).subarray(0, HEAD).toString('latin1');
    const method = METHOD.exec(this.head)?.[1];
    if (method !== undefined && this.dropped.has(method)) {
      this.fate = 'drop';
      this.parts = [];
    } else {
      this.fate = 'pass';
    }
  }

  keepTail(piece) {
    const last = piece.subarray(Math.max(0, piece.length - TAIL));
    this.tail = Buffer.from(Buffer.concat([this.tail, last]).subarray(-TAIL));
  }

  finish(out) {
    if (this.fate === 'open') this.decide();
    if (this.fate === 'pass') {
      out.push(...this.parts, NUL);
    } else if (this.fate === 'long') {
      const failure = this.failure();
      if (failure) out.push(failure, NUL);
    }
    this.begin();
  }

  // A reply over the cap: the failure of its command, in the same session. An event: nothing.
  failure() {
    const id = REPLY_ID.exec(this.head)?.[1];
    if (id === undefined) return null;
    const sessionId = SESSION.exec(this.tail.toString('latin1'))?.[1];
    const message = `Message of ${this.size} bytes from the browser, over the limit of ${this.cap}`;
    return Buffer.from(JSON.stringify({ id: Number(id), error: { code: -32000, message }, ...(sessionId ? { sessionId } : {}) }));
  }
}
