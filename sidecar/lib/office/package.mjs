// Reading the parts of an Office package (a zip of XML parts) within bounds. A small file can inflate to
// hundreds of megabytes, and the worker runs with a 128 MiB heap and a 30 s limit per request: every part is
// measured by inflating it before it is read (its declared size is checked too, never trusted alone), the
// parts one request reads add up to a bound, the XML parser refuses deep nesting, huge elements and too many
// attributes, and a request that reads for too long stops. Each refusal is a French error about the
// document; the worker goes on with the next request.

import JSZip from 'jszip';
import { SaxesParser } from 'saxes';
import { UserError } from '../errors.mjs';

const MiB = 1024 * 1024;

export const DEFAULT_LIMITS = Object.freeze({
  // Entries of the zip (a 300-page report has a few dozen, a 500-slide presentation a few thousand).
  entries: 20000,
  // One part once inflated: a 50 000-row sheet of 10 columns is about 20 MiB of XML.
  partBytes: 128 * MiB,
  // All the parts one request reads, each time it reads them.
  totalBytes: 320 * MiB,
  // Nesting of XML elements (genuine documents stay under 50).
  depth: 256,
  // Characters of one text, name or attribute value between two XML events.
  xmlRunChars: MiB,
  // Attributes of one element.
  attributes: 1000,
  // Time spent reading one document, well before the program's 30 s limit ends the worker.
  readMs: 20000,
  // What the readers build: shared strings of a workbook (a 50 000-row workbook may hold 500 000), paragraphs
  // of a Word document (a 300-page report holds about 10 000), slides of a presentation.
  sharedStrings: 4000000,
  paragraphs: 500000,
  slides: 2000,
});

let limits = { ...DEFAULT_LIMITS };

// Test seam: other bounds (null restores the defaults).
export function setReadingLimitsForTests(changes) {
  limits = changes ? { ...DEFAULT_LIMITS, ...changes } : { ...DEFAULT_LIMITS };
}

export function readingLimits() {
  return limits;
}

// A count as French texts write it: "4 000 000".
export function grouped(n) {
  return String(n).replace(/\B(?=(\d{3})+(?!\d))/g, ' ');
}

export function megabytes(n) {
  return `${(n / MiB).toFixed(n < 10 * MiB ? 1 : 0).replace('.', ',')} Mo`;
}

// The number of entries a zip's end record announces, or null when there is none.
function announcedEntries(bytes) {
  const stop = Math.max(0, bytes.length - 22 - 65535);
  for (let i = bytes.length - 22; i >= stop; i -= 1) {
    if (bytes[i] === 0x50 && bytes[i + 1] === 0x4b && bytes[i + 2] === 0x05 && bytes[i + 3] === 0x06) {
      return bytes[i + 10] | (bytes[i + 11] << 8);
    }
  }
  return null;
}

const CENTRAL_RECORD = Buffer.from([0x50, 0x4b, 0x01, 0x02]);

// How many central directory records the zip can hold, counted up to max + 1. The zip library reads records
// one after the other for as long as their signature follows, whatever the end record announces: the
// signatures found anywhere in the file bound the entries it builds.
function centralRecords(bytes, max) {
  const buffer = Buffer.isBuffer(bytes) ? bytes : Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  let count = 0;
  for (let at = buffer.indexOf(CENTRAL_RECORD); at !== -1 && count <= max; at = buffer.indexOf(CENTRAL_RECORD, at + 4)) {
    count += 1;
  }
  return count;
}

// Opens a package read from the user's folder. rel names it in messages; unreadable(): the error for a file
// that is not a package of this kind.
export async function openPackage(bytes, rel, unreadable) {
  // Counted before the zip is loaded, so that a central directory of millions of tiny entries is never built.
  const count = announcedEntries(bytes);
  // 0xFFFF means the real count is in a ZIP64 record: no Office document needs one.
  if ((count !== null && (count > limits.entries || count === 0xffff))
    || centralRecords(bytes, limits.entries) > limits.entries) {
    throw new UserError(`« ${rel} » contient trop de parties (plus de ${grouped(limits.entries)}) : `
      + 'il n’est pas lu ici');
  }
  let zip;
  try {
    zip = await JSZip.loadAsync(bytes);
  } catch {
    throw unreadable();
  }
  return { zip, rel, unreadable, left: limits.totalBytes, deadline: Date.now() + limits.readMs, sizes: new Map() };
}

function checkTime(pkg) {
  if (Date.now() > pkg.deadline) {
    throw new UserError(`La lecture de « ${pkg.rel} » dépasse ${Math.round(limits.readMs / 1000)} s : `
      + 'le document est trop lourd pour être lu ici');
  }
}

// A part over its size bound.
export class PartTooLarge extends UserError {
  constructor(pkg, part, max) {
    super(`« ${pkg.rel} » n’est pas lu ici : sa partie « ${part} » dépasse ${megabytes(max)} une fois décompressée`);
    this.part = part;
  }
}

function tooLarge(pkg, part, max) {
  return new PartTooLarge(pkg, part, max);
}

// Streams the inflated bytes of a part to onChunk(uint8array), which may return true to stop early.
function streamPart(pkg, file, onChunk) {
  return new Promise((resolve, reject) => {
    const chunks = file.internalStream('uint8array');
    let done = false;
    const finish = (err) => {
      if (done) return;
      done = true;
      if (err) {
        chunks.pause();
        reject(err);
      } else resolve();
    };
    chunks.on('data', (chunk) => {
      if (done) return;
      try {
        if (onChunk(chunk) === true) {
          chunks.pause();
          finish();
        }
      } catch (err) {
        finish(err);
      }
    });
    chunks.on('error', (err) => finish(err));
    chunks.on('end', () => finish());
    chunks.resume();
  });
}

// The inflated size of a part, measured once (past the bound, a refusal), then charged to the request's
// budget each time the part is read.
async function charge(pkg, part, file, max) {
  let size = pkg.sizes.get(part);
  if (size === undefined) {
    const declared = file._data?.uncompressedSize;
    if (typeof declared === 'number' && declared > max) throw tooLarge(pkg, part, max);
    size = 0;
    try {
      await streamPart(pkg, file, (chunk) => {
        size += chunk.length;
        if (size > max) throw tooLarge(pkg, part, max);
        checkTime(pkg);
      });
    } catch (err) {
      if (err instanceof UserError) throw err;
      throw pkg.unreadable();
    }
    pkg.sizes.set(part, size);
  }
  if (size > max) throw tooLarge(pkg, part, max);
  pkg.left -= size;
  if (pkg.left < 0) {
    throw new UserError(`« ${pkg.rel} » n’est pas lu ici : il faudrait décompresser plus de `
      + `${megabytes(limits.totalBytes)} pour le lire`);
  }
}

// A part as text (for small parts), or null when the package has no such part.
export async function readPartText(pkg, part, max = limits.partBytes) {
  const file = pkg.zip.file(part);
  if (!file || file.dir) return null;
  await charge(pkg, part, file, Math.min(max, limits.partBytes));
  checkTime(pkg);
  try {
    return await file.async('string');
  } catch {
    throw pkg.unreadable();
  }
}

export const STOP = Symbol('stop');

function localName(name) {
  const i = name.indexOf(':');
  return i < 0 ? name : name.slice(i + 1);
}

// Runs a SAX parse over a part, chunk by chunk, within the bounds. handlers: {open(name, attrs, parent),
// text(t), close(name)} with local names (no prefix); a handler may return STOP to end the reading early.
// Resolves with false when the package has no such part.
export async function parsePart(pkg, part, handlers) {
  const file = pkg.zip.file(part);
  if (!file || file.dir) return false;
  await charge(pkg, part, file, limits.partBytes);
  // Positions are not tracked (it costs): the run between two events is counted in chunks, which is
  // exact to one chunk.
  const parser = new SaxesParser({ position: false });
  const names = [];
  let stopped = false;
  let event = false;
  let run = 0;
  let attributes = 0;
  const seen = () => { event = true; };
  const huge = () => new UserError(`« ${pkg.rel} » n’est pas lu ici : sa partie « ${part} » contient un élément XML `
    + `de plus de ${grouped(limits.xmlRunChars)} caractères`);
  parser.on('opentagstart', () => {
    seen();
    attributes = 0;
  });
  parser.on('attribute', () => {
    seen();
    attributes += 1;
    if (attributes > limits.attributes) {
      throw new UserError(`« ${pkg.rel} » n’est pas lu ici : sa partie « ${part} » a un élément XML de plus de `
        + `${limits.attributes} attributs`);
    }
  });
  parser.on('opentag', (node) => {
    seen();
    const name = localName(node.name);
    if (names.length >= limits.depth) {
      throw new UserError(`« ${pkg.rel} » n’est pas lu ici : sa partie « ${part} » imbrique plus de ${limits.depth} `
        + 'niveaux d’éléments XML');
    }
    if (!stopped && handlers.open?.(name, node.attributes, names[names.length - 1]) === STOP) stopped = true;
    if (node.isSelfClosing) {
      if (!stopped && handlers.close?.(name) === STOP) stopped = true;
    } else names.push(name);
  });
  parser.on('closetag', (node) => {
    seen();
    if (node.isSelfClosing) return;
    names.pop();
    if (!stopped && handlers.close?.(localName(node.name)) === STOP) stopped = true;
  });
  parser.on('text', (t) => {
    seen();
    if (!stopped) handlers.text?.(t);
  });
  // (Each handler set slows every parser down: comments and the like only count as part of the run
  // between two events.)
  parser.on('cdata', (t) => {
    seen();
    if (!stopped) handlers.text?.(t);
  });
  const decoder = new TextDecoder('utf-8');
  try {
    await streamPart(pkg, file, (chunk) => {
      const text = decoder.decode(chunk, { stream: true });
      event = false;
      parser.write(text);
      run = event ? 0 : run + text.length;
      if (run > limits.xmlRunChars) throw huge();
      checkTime(pkg);
      return stopped;
    });
    if (!stopped) {
      parser.write(decoder.decode());
      parser.close();
    }
  } catch (err) {
    if (err instanceof UserError) throw err;
    throw new XmlError(part, err);
  }
  return true;
}

// A part that is not well-formed XML (or not inflatable): the caller words it for its document.
export class XmlError extends Error {
  constructor(part, cause) {
    super(String(cause?.message ?? cause).slice(0, 200));
    this.name = 'XmlError';
    this.part = part;
  }
}

export function resolvePart(base, target) {
  if (target.startsWith('/')) return target.slice(1);
  const parts = base.split('/').slice(0, -1);
  for (const piece of target.split('/')) {
    if (piece === '..') parts.pop();
    else if (piece !== '.' && piece !== '') parts.push(piece);
  }
  return parts.join('/');
}

// The relationships of a part: Map id → {target (resolved part name, or the raw target when external),
// type, external}.
export async function relationshipsOf(pkg, part) {
  const relsPart = resolvePart(part, `_rels/${part.split('/').pop()}.rels`);
  const map = new Map();
  await parsePart(pkg, relsPart, {
    open(name, at) {
      if (name !== 'Relationship' || !at.Id || !at.Target) return undefined;
      if (map.size >= limits.entries) {
        throw new UserError(`« ${pkg.rel} » n’est pas lu ici : trop de relations dans « ${relsPart} »`);
      }
      const external = at.TargetMode === 'External';
      map.set(at.Id, { target: external ? at.Target : resolvePart(part, at.Target), type: at.Type ?? '', external });
      return undefined;
    },
  });
  return map;
}

// The relationship id that an element's attributes name (its "r:id", whatever the prefix), or undefined.
export function relationshipIdOf(attributes) {
  const key = Object.keys(attributes).find((k) => k.endsWith(':id'));
  return key === undefined ? undefined : attributes[key];
}

// The package's main part (the officeDocument relationship of the package), or fallback.
export async function mainPart(pkg, fallback) {
  const rels = await relationshipsOf(pkg, '');
  for (const r of rels.values()) if (!r.external && r.type.endsWith('/officeDocument')) return r.target;
  return fallback;
}
