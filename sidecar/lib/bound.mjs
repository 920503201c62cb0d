// Bounds on what goes back to the program: a reply line is at most 128 000 bytes, so long texts are cut
// here, where the cut can be said, rather than replaced whole by the worker's "Réponse trop volumineuse".

// A reply already written as its line: JSON text and "\n", as bytes. A reply too large to build as an
// object and stringify (a page of a file) is written once, straight into these bytes, and the worker sends
// them as they are (still bounded to the reply limit).
export class JsonLine {
  constructor(bytes) {
    this.bytes = bytes;
  }
}

// Bytes that text takes once written as a JSON string (quotes included).
export function jsonBytes(value) {
  return Buffer.byteLength(JSON.stringify(value), 'utf8');
}

// { text, cut }: the longest prefix of text whose JSON string takes at most maxBytes, never splitting a
// character (a surrogate pair stays whole).
export function cutToJsonBytes(text, maxBytes) {
  if (jsonBytes(text) <= maxBytes) return { text, cut: false };
  let lo = 0;
  let hi = text.length;
  while (lo < hi) {
    const mid = Math.ceil((lo + hi) / 2);
    if (jsonBytes(text.slice(0, mid)) <= maxBytes) lo = mid;
    else hi = mid - 1;
  }
  let end = lo;
  const code = text.charCodeAt(end - 1);
  if (end > 0 && code >= 0xd800 && code <= 0xdbff) end -= 1;
  return { text: text.slice(0, end), cut: true };
}

// The last maxChars characters of a process's output, for error messages.
export function tail(text, maxChars = 1500) {
  const t = String(text ?? '').trim();
  return t.length > maxChars ? `…${t.slice(t.length - maxChars)}` : t;
}

// The shape of a JSON text, read from its bytes without building it: objects and arrays ("containers"),
// members (each ":"), separators (each ","), how deep containers nest, and with keys, the distinct member
// names as written (at most maxKeys + 1 are gathered). Strings are skipped whole (a quote escaped by a
// backslash does not end one). A text that is not JSON gives counts of no meaning, which JSON.parse then
// refuses anyway.
export function jsonShape(bytes, { keys = false, maxKeys = 64 } = {}) {
  const shape = { containers: 0, members: 0, commas: 0, depth: 0, keys: keys ? new Set() : null };
  const n = bytes.length;
  let depth = 0;
  let i = 0;
  while (i < n) {
    const c = bytes[i];
    if (c === 0x22) {
      let end = i + 1;
      for (;;) {
        end = bytes.indexOf(0x22, end);
        if (end === -1) {
          end = n;
          break;
        }
        let k = end - 1;
        while (k > i && bytes[k] === 0x5c) k -= 1;
        if ((end - 1 - k) % 2 === 0) break;
        end += 1;
      }
      if (keys && shape.keys.size <= maxKeys) {
        let k = end + 1;
        while (k < n && (bytes[k] === 0x20 || bytes[k] === 0x0a || bytes[k] === 0x0d || bytes[k] === 0x09)) k += 1;
        if (bytes[k] === 0x3a) shape.keys.add(bytes.latin1Slice(i + 1, end));
      }
      i = end + 1;
      continue;
    }
    if (c === 0x7b || c === 0x5b) {
      shape.containers += 1;
      depth += 1;
      if (depth > shape.depth) shape.depth = depth;
    } else if (c === 0x7d || c === 0x5d) {
      depth -= 1;
    } else if (c === 0x3a) {
      shape.members += 1;
    } else if (c === 0x2c) {
      shape.commas += 1;
    }
    i += 1;
  }
  return shape;
}

// What reading the JSON text in bytes may build in the heap, reckoned from its text before it is read and
// above what the heap really spends: 64 bytes per object or array, 128 per member, 16 per value. Strings
// are not counted: a text's own size bounds them.
export function jsonHeapBytes(bytes) {
  const shape = jsonShape(bytes);
  return shape.containers * 64 + shape.members * 128 + (shape.commas + shape.containers) * 16;
}
