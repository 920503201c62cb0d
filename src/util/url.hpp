#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace talvo {

// An absolute URL parsed the way browsers do (the WHATWG URL standard): scheme and host in lower
// case, international domain names in their ASCII form, default ports dropped, dot segments of
// hierarchical paths resolved, characters that need it percent-encoded.
struct Url {
  std::string scheme;
  std::string username;
  std::string password;
  std::optional<std::string> host;  // serialised host; absent for URLs without an authority
  std::optional<std::uint16_t> port;  // absent when not given or equal to the scheme's default
  std::string path;                 // serialised path ("/" at least for special schemes)
  std::optional<std::string> query;
  std::optional<std::string> fragment;
  bool special = false;             // http, https, ws, wss, ftp, file
  bool opaque_path = false;         // e.g. "mailto:x", "javascript:..."

  // The whole URL in its serialised text form.
  std::string serialize() const;
  // "scheme://host[:port]" for URLs that have a host, with the port only when it is not the default.
  std::string origin_ascii() const;
};

std::optional<std::uint16_t> default_port(std::string_view scheme);

// Parses an absolute URL. Errors are the English descriptions browsers' URL libraries give:
// "relative URL without a base", "empty host", "invalid port number", "invalid domain character",
// "invalid international domain name", "invalid IPv4 address", "invalid IPv6 address".
std::expected<Url, std::string> parse_url(std::string_view text);

}  // namespace talvo
