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
