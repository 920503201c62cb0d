#include "util/url.hpp"

#include <unicode/uidna.h>

#include <array>
#include <cctype>
#include <charconv>
#include <vector>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace talvo {
namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_val(char c) { return is_ascii_digit(c) ? c - '0' : (ascii_lower(std::string(1, c))[0] - 'a' + 10); }

enum class Set { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char c, Set set) {
  if (c < 0x20 || c > 0x7E) return true;
  if (set == Set::C0) return false;
  const bool fragment = c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
  if (set == Set::Fragment) return fragment;
  const bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
  if (set == Set::Query) return query;
  if (set == Set::SpecialQuery) return query || c == '\'';
  const bool path = fragment || c == '#' || c == '?' || c == '{' || c == '}';
  if (set == Set::Path) return path;
  return path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' || c == ']' ||
         c == '^' || c == '|';
}

std::string encode(std::string_view s, Set set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_val(s[i + 1]) * 16 + hex_val(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

bool forbidden_host(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c < 0x20 || c == '%' || c == 0x7F; }

// WHATWG IPv4 number: decimal, 0x hex or 0-prefixed octal.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    int d = -1;
    if (radix == 16 && is_hex(c)) d = hex_val(c);
    if (radix == 10 && is_ascii_digit(c)) d = c - '0';
    if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
    if (d < 0) return std::nullopt;
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (v > 0xFFFFFFFFFFull) v = 0xFFFFFFFFFFull;  // saturate: only "too large" matters
  }
  return v;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t pos = s.find(sep, start);
    parts.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return parts;
}

bool ends_in_number(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_ascii_digit(c);
    if (digits) return true;
  }
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
}

std::expected<std::string, std::string> parse_ipv4(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected(std::string("invalid IPv4 address"));
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n || p.empty()) return std::unexpected(std::string("invalid IPv4 address"));
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::unexpected(std::string("invalid IPv4 address"));
  std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::unexpected(std::string("invalid IPv4 address"));
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return std::to_string((ipv4 >> 24) & 255) + "." + std::to_string((ipv4 >> 16) & 255) + "." +
         std::to_string((ipv4 >> 8) & 255) + "." + std::to_string(ipv4 & 255);
}

std::expected<std::string, std::string> parse_ipv6(std::string_view in) {
  const auto fail = [] { return std::unexpected(std::string("invalid IPv6 address")); };
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  if (p < in.size() && in[p] == ':') {
    if (in.size() < 2 || in[1] != ':') return fail();
    p += 2;
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return fail();
    if (in[p] == ':') {
      if (compress >= 0) return fail();
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0, length = 0;
    while (length < 4 && p < in.size() && is_hex(in[p])) {
      value = value * 16 + static_cast<unsigned>(hex_val(in[p]));
      ++p;
      ++length;
    }
    if (p < in.size() && in[p] == '.') {
      if (length == 0) return fail();
      p -= length;
      if (piece > 6) return fail();
      int seen = 0;
      while (p < in.size()) {
        int v = -1;
        if (seen > 0) {
          if (in[p] == '.' && seen < 4) ++p;
          else return fail();
        }
        if (p >= in.size() || !is_ascii_digit(in[p])) return fail();
        while (p < in.size() && is_ascii_digit(in[p])) {
          int n = in[p] - '0';
          if (v == -1) v = n;
          else if (v == 0) return fail();
          else v = v * 10 + n;
          if (v > 255) return fail();
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + v);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return fail();
      break;
    } else if (p < in.size() && in[p] == ':') {
      ++p;
      if (p >= in.size()) return fail();
    } else if (p < in.size()) {
      return fail();
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress >= 0) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail();
  }
  // Serialise: lower-case hex, the first longest run of two or more zero pieces as "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) { ++i; continue; }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) { best = i; best_len = j - i; }
    i = j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += (i == 0) ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    char buf[8];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, address[i], 16);
    out.append(buf, end);
    if (i != 7) out += ':';
  }
  return out + "]";
}

std::expected<std::string, std::string> domain_to_ascii(const std::string& domain) {
  bool needs_idna = false;
  for (unsigned char c : domain) needs_idna = needs_idna || c >= 0x80;
  std::string lower = ascii_lower(domain);
  if (lower.find("xn--") != std::string::npos) needs_idna = true;
  if (!needs_idna) return lower;
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
  if (U_FAILURE(status)) return std::unexpected(std::string("invalid international domain name"));
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
  uidna_close(idna);
  // Hyphen placement and DNS lengths are not checked by browsers.
  const uint32_t ignored = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4 |
                           UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  if (U_FAILURE(status) || (info.errors & ~ignored) != 0) return std::unexpected(std::string("invalid international domain name"));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::expected<std::string, std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return std::unexpected(std::string("invalid IPv6 address"));
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    for (unsigned char c : input)
      if (forbidden_host(c)) return std::unexpected(std::string("invalid domain character"));
    return encode(input, Set::C0);
  }
  if (input.empty()) return std::unexpected(std::string("empty host"));
  std::string domain = utf8_lossy(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  if (ascii->empty()) return std::unexpected(std::string("empty host"));
  for (unsigned char c : *ascii)
    if (forbidden_domain(c)) return std::unexpected(std::string("invalid domain character"));
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

bool single_dot(std::string_view s) { return s == "." || equals_ignore_ascii_case(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || equals_ignore_ascii_case(s, ".%2e") || equals_ignore_ascii_case(s, "%2e.") ||
         equals_ignore_ascii_case(s, "%2e%2e");
}

std::string parse_path(std::string_view input, bool special, bool file) {
  std::vector<std::string> segments;
  std::vector<std::string_view> raw;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= input.size(); ++i) {
    if (i == input.size() || input[i] == '/' || (special && input[i] == '\\')) {
      raw.push_back(input.substr(start, i - start));
      start = i + 1;
    }
  }
  // The path starts with a separator, which gives an empty first piece.
  if (!raw.empty() && raw.front().empty()) raw.erase(raw.begin());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const bool last = i + 1 == raw.size();
    if (double_dot(raw[i])) {
      if (!segments.empty() && !(file && segments.size() == 1 && segments[0].size() == 2 && is_ascii_alpha(segments[0][0]) && segments[0][1] == ':'))
        segments.pop_back();
      if (last) segments.emplace_back();
    } else if (single_dot(raw[i])) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(encode(raw[i], Set::Path));
    }
  }
  std::string out;
  for (auto& s : segments) out += "/" + s;
  return out.empty() ? "/" : out;
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::string Url::serialize() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && path.size() > 1 && path[0] == '/' && path[1] == '/') {
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::origin_ascii() const {
  std::string out = scheme + "://" + host.value_or("");
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::expected<Url, std::string> parse_url(std::string_view text) {
  // Leading and trailing C0 controls and spaces go, and so do tabs and line breaks anywhere.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') input += c;

  const auto relative = [] { return std::unexpected(std::string("relative URL without a base")); };
  if (input.empty() || !is_ascii_alpha(input[0])) return relative();
  std::size_t colon = 0;
  while (colon < input.size() && (std::isalnum(static_cast<unsigned char>(input[colon])) || input[colon] == '+' ||
                                  input[colon] == '-' || input[colon] == '.'))
    ++colon;
  if (colon >= input.size() || input[colon] != ':') return relative();

  Url url;
  url.scheme = ascii_lower(std::string_view(input).substr(0, colon));
  url.special = is_special(url.scheme);
  std::string_view rest = std::string_view(input).substr(colon + 1);

  // Fragment and query come off the end first.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = encode(rest.substr(hash + 1), Set::Fragment);
    rest = rest.substr(0, hash);
  }
  const auto is_slash = [&](char c) { return c == '/' || (url.special && c == '\\'); };

  std::string_view query_text;
  bool has_query = false;
  const auto take_query = [&](std::string_view& part) {
    if (auto q = part.find('?'); q != std::string_view::npos) {
      query_text = part.substr(q + 1);
      has_query = true;
      part = part.substr(0, q);
    }
  };

  if (url.scheme == "file") {
    take_query(rest);
    std::size_t slashes = 0;
    while (slashes < rest.size() && is_slash(rest[slashes])) ++slashes;
    std::string_view path_part = rest;
    std::string host;
    if (slashes >= 2) {
      std::string_view after = rest.substr(2);
      std::size_t end = 0;
      while (end < after.size() && !is_slash(after[end])) ++end;
      std::string_view h = after.substr(0, end);
      path_part = after.substr(end);
      const bool drive = h.size() == 2 && is_ascii_alpha(h[0]) && (h[1] == ':' || h[1] == '|');
      if (drive) {
        path_part = after;
      } else if (!h.empty()) {
        auto parsed = parse_host(h, true);
        if (!parsed) return std::unexpected(parsed.error());
        if (*parsed != "localhost") host = *parsed;
      }
    }
    url.host = host;
    url.path = parse_path(path_part, true, true);
  } else if (url.special) {
    take_query(rest);
    std::size_t p = 0;
    while (p < rest.size() && is_slash(rest[p])) ++p;
    rest.remove_prefix(p);
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end])) ++end;
    std::string_view authority = rest.substr(0, end);
    std::string_view path_part = rest.substr(end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      authority = authority.substr(at + 1);
      auto c = userinfo.find(':');
      url.username = encode(userinfo.substr(0, c), Set::Userinfo);
      if (c != std::string_view::npos) url.password = encode(userinfo.substr(c + 1), Set::Userinfo);
      if (authority.empty()) return std::unexpected(std::string("empty host"));
    }
    std::string_view host_text = authority, port_text;
    bool has_port = false;
    bool in_brackets = false;
    for (std::size_t i = 0; i < authority.size(); ++i) {
      if (authority[i] == '[') in_brackets = true;
      if (authority[i] == ']') in_brackets = false;
      if (authority[i] == ':' && !in_brackets) {
        host_text = authority.substr(0, i);
        port_text = authority.substr(i + 1);
        has_port = true;
        break;
      }
    }
    if (host_text.empty()) return std::unexpected(std::string("empty host"));
    auto host = parse_host(host_text, true);
    if (!host) return std::unexpected(host.error());
    url.host = *host;
    if (has_port && !port_text.empty()) {
      std::uint32_t port = 0;
      for (char c : port_text) {
        if (!is_ascii_digit(c)) return std::unexpected(std::string("invalid port number"));
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        if (port > 65535) return std::unexpected(std::string("invalid port number"));
      }
      if (default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
    }
    url.path = parse_path(path_part, true, false);
  } else {
    take_query(rest);
    if (rest.starts_with("//")) {
      std::string_view after = rest.substr(2);
      std::size_t end = after.find('/');
      std::string_view authority = after.substr(0, end);
      std::string_view path_part = end == std::string_view::npos ? std::string_view() : after.substr(end);
      if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        authority = authority.substr(at + 1);
        auto c = userinfo.find(':');
        url.username = encode(userinfo.substr(0, c), Set::Userinfo);
        if (c != std::string_view::npos) url.password = encode(userinfo.substr(c + 1), Set::Userinfo);
      }
      std::string_view host_text = authority;
      if (auto c = authority.rfind(':'); c != std::string_view::npos && authority.find(']', c) == std::string_view::npos) {
        host_text = authority.substr(0, c);
        std::string_view port_text = authority.substr(c + 1);
        std::uint32_t port = 0;
        for (char ch : port_text) {
          if (!is_ascii_digit(ch)) return std::unexpected(std::string("invalid port number"));
          port = port * 10 + static_cast<std::uint32_t>(ch - '0');
          if (port > 65535) return std::unexpected(std::string("invalid port number"));
        }
        if (!port_text.empty()) url.port = static_cast<std::uint16_t>(port);
      }
      auto host = parse_host(host_text, false);
      if (!host) return std::unexpected(host.error());
      url.host = *host;
      url.path = path_part.empty() ? std::string() : parse_path(path_part, false, false);
    } else if (rest.starts_with("/")) {
      url.path = parse_path(rest, false, false);
    } else {
      url.opaque_path = true;
      url.path = encode(rest, Set::C0);
    }
  }
  if (has_query) url.query = encode(query_text, url.special ? Set::SpecialQuery : Set::Query);
  return url;
}

}  // namespace talvo
