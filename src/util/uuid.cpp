#include "util/uuid.hpp"

#include <sys/random.h>

#include <array>
#include <cstdio>
#include <stdexcept>

#include "util/text.hpp"

namespace talvo {
namespace {

std::string format(const std::array<unsigned char, 16>& b) {
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string new_uuid_v4() {
  std::array<unsigned char, 16> b{};
  std::size_t filled = 0;
  while (filled < b.size()) {
    ssize_t n = getrandom(b.data() + filled, b.size() - filled, 0);
    if (n > 0) filled += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return format(b);
}

std::optional<std::string> parse_uuid(std::string_view text) {
  std::string_view s = text;
  if (s.size() == 45 && equals_ignore_ascii_case(s.substr(0, 9), "urn:uuid:")) s.remove_prefix(9);
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  std::array<unsigned char, 16> b{};
  if (s.size() == 32) {
    for (std::size_t i = 0; i < 16; ++i) {
      int hi = hex_value(s[2 * i]), lo = hex_value(s[2 * i + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      b[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    return format(b);
  }
  if (s.size() != 36) return std::nullopt;
  std::size_t k = 0;
  for (std::size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int hi = hex_value(s[i]), lo = hex_value(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    b[k++] = static_cast<unsigned char>(hi * 16 + lo);
    i += 2;
  }
  return format(b);
}

}  // namespace talvo
