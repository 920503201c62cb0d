// The strict reader of stored files and the lenient reader of peers' messages, on arbitrary bytes.
// Invariants: what the strict reader accepts the lenient one accepts as the same value; an accepted
// value written out reads back (strictly) as the same text; nothing nests deeper than the bound.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "util/json.hpp"

namespace {

std::size_t depth_of(const talvo::Json& value) {
  // Iterative: the bound under test is what keeps recursion safe elsewhere.
  std::size_t deepest = 0;
  std::vector<std::pair<const talvo::Json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const auto& child : *node) pending.emplace_back(&child, depth + 1);
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvo;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto lenient = parse_json(text);
  auto strict = parse_json_strict(text);
  if (lenient) fuzz::require(depth_of(*lenient) <= kMaxJsonDepth, "the lenient reader keeps to the nesting bound");
  if (!strict) return 0;
  fuzz::require(lenient.has_value(), "what the strict reader accepts, the lenient one accepts");
  const std::string written = to_json_text(*strict);
  fuzz::require(to_json_text(*lenient) == written, "both readers give the same value");
  auto again = parse_json_strict(written);
  fuzz::require(again.has_value(), "a written value reads back");
  fuzz::require(to_json_text(*again) == written, "write, read, write gives the same text");
  return 0;
}
