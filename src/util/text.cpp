#include "util/text.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "util/utf8.hpp"

namespace talvo {
namespace {

// Decodes the code point that ends at `end` (exclusive); returns its start, or npos when the byte
// before `end` does not end a valid sequence.
std::size_t previous_code_point(std::string_view s, std::size_t end, char32_t& cp) {
  std::size_t start = end;
  while (start > 0) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
  }
  auto decoded = utf8_decode(s.substr(start, end - start));
  if (!decoded || decoded->size() != 1) return std::string_view::npos;
  cp = (*decoded)[0];
  return start;
}

std::size_t next_code_point(std::string_view s, std::size_t start, char32_t& cp) {
  std::size_t end = start + 1;
  while (end < s.size() && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) ++end;
  auto decoded = utf8_decode(s.substr(start, end - start));
  if (!decoded || decoded->size() != 1) return std::string_view::npos;
  cp = (*decoded)[0];
  return end;
}

}  // namespace

std::string to_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string to_nfc(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_SUCCESS(status)) {
    icu::UnicodeString normalized = nfc->normalize(u, status);
    if (U_SUCCESS(status)) u = normalized;
  }
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_unicode_space(char32_t cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE); }

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    std::size_t next = next_code_point(s, i, cp);
    if (next == std::string_view::npos || !is_unicode_space(cp)) break;
    i = next;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    char32_t cp = 0;
    std::size_t start = previous_code_point(s, end, cp);
    if (start == std::string_view::npos || !is_unicode_space(cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

bool is_blank(std::string_view s) { return trim(s).empty(); }

std::string strip_local_verbatim_prefix(std::string_view path) {
  if (!is_valid_utf8(path) || path.size() < 4 || !path.starts_with("\\\\?\\")) return std::string(path);
  std::string_view rest = path.substr(4);
  if (rest.starts_with("UNC\\")) return std::string(path);
  return std::string(rest);
}

}  // namespace talvo
