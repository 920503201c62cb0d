// The URL parser on arbitrary text. Invariant: an accepted URL, serialised, parses again to the same
// serialisation and the same origin (the URL standard's serialisation is idempotent).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "util/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvo;
  auto url = parse_url(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!url) return 0;
  const std::string text = url->serialize();
  const std::string origin = url->origin_ascii();
  auto again = parse_url(text);
  fuzz::require(again.has_value(), "a serialised URL parses again");
  fuzz::require(again->serialize() == text, "parse, serialise, parse, serialise is stable");
  fuzz::require(again->origin_ascii() == origin, "the origin survives the round trip");
  return 0;
}
