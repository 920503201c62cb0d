// The permission file's reader on arbitrary bytes. Invariant: a file it accepts, written out again,
// reads back as the same records, and writing those gives the same text.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/autorisations.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvo;
  auto fichier = parse_fichier(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!fichier) return 0;
  auto written = fichier_text(fichier->autorisations);
  fuzz::require(written.has_value(), "accepted records can be written");
  auto again = parse_fichier(*written);
  fuzz::require(again.has_value(), "a written file reads back");
  fuzz::require(again->autorisations == fichier->autorisations, "the records survive the round trip");
  auto rewritten = fichier_text(again->autorisations);
  fuzz::require(rewritten.has_value() && *rewritten == *written, "write, read, write gives the same text");
  for (const Autorisation& record : fichier->autorisations) (void)grant_from_autorisation(record);
  return 0;
}
