#include "operations/terminal/output.hpp"

#include "util/utf8.hpp"

namespace talvo {

void OutputBuffer::append(std::string_view chunk, std::size_t cap) {
  std::lock_guard guard(lock);
  bytes.append(chunk);
  if (bytes.size() > cap) {
    const std::size_t excess = bytes.size() - cap;
    bytes.erase(0, excess);
    dropped += excess;
  }
}

void OutputBuffer::close_one() {
  {
    std::lock_guard guard(lock);
    ++closed;
  }
  reader_closed.notify_all();
}

OutputSlice clean_output_slice(const OutputBuffer& buffer, std::uint64_t from) {
  const std::uint64_t d = buffer.dropped;
  const std::size_t c = buffer.bytes.size();
  std::size_t e = from < d ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(from - d, c));
  OutputSlice slice;
  slice.truncated = from < d;
  if (c - e > kOutputWindow) {
    e = c - kOutputWindow;
    slice.truncated = true;
  }
  slice.text = clean_terminal_text(utf8_lossy(std::string_view(buffer.bytes).substr(e)));
  slice.next_offset = d + c;
  return slice;
}

std::string clean_terminal_text(std::string_view s) {
  constexpr char ESC = 0x1B, BEL = 0x07;
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  // Bytes of valid UTF-8 text: only ASCII bytes take part in the sequences, and the final byte of a
  // control sequence is ASCII, so working on bytes drops whole characters.
  while (i < s.size()) {
    const char ch = s[i];
    if (ch == ESC) {
      if (i + 1 >= s.size()) break;  // a lone ESC at the end
      const char next = s[i + 1];
      if (next == '[') {
        std::size_t j = i + 2;
        while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7E)) ++j;
        i = j + 1;  // past the final character (or the end)
      } else if (next == ']') {
        std::size_t j = i + 2;
        while (j < s.size()) {
          if (s[j] == BEL) {
            ++j;
            break;
          }
          if (s[j] == ESC) {
            if (j + 1 < s.size() && s[j + 1] == '\\') {
              j += 2;
              break;
            }
            // ESC and the character after it are dropped; the command goes on.
            j += 2;
            continue;
          }
          ++j;
        }
        i = j;
      } else {
        // ESC and the whole next character.
        std::size_t j = i + 2;
        while (j < s.size() && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) ++j;
        i = j;
      }
      continue;
    }
    if (ch == '\r') {
      if (i + 1 < s.size() && s[i + 1] == '\n') {
        ++i;  // the LF that follows stays
        continue;
      }
      out += '\n';
      ++i;
      continue;
    }
    out += ch;
    ++i;
  }
  return out;
}

}  // namespace talvo
