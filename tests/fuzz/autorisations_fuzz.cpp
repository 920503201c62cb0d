// The permission file's reader and writer on arbitrary bytes. Invariants: a file the reader accepts,
// written out again, reads back as the same records, and writing those gives the same text; and
// whatever the writer produces, from any records, the reader takes back whole (the writer never
// makes a file that would read as no permission).

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/autorisations.hpp"
#include "fuzz_check.hpp"

namespace {

using talvo::Autorisation;

// The pieces of `bytes` between the separator `sep`.
std::vector<std::string_view> split(std::string_view bytes, char sep) {
  std::vector<std::string_view> pieces;
  std::size_t begin = 0;
  for (std::size_t i = 0; i <= bytes.size(); ++i) {
    if (i == bytes.size() || bytes[i] == sep) {
      pieces.push_back(bytes.substr(begin, i - begin));
      begin = i + 1;
    }
  }
  return pieces;
}

// Records made from any bytes: each group of three pieces (separated by 0x1F) is a folder, a label,
// and origins separated by 0x1E; the flags and the scope come from the label's first byte.
std::vector<Autorisation> records_from(std::string_view bytes) {
  std::vector<Autorisation> records;
  const auto pieces = split(bytes, '\x1f');
  for (std::size_t i = 0; i + 2 < pieces.size() && records.size() < 20; i += 3) {
    Autorisation record;
    record.racine = std::string(pieces[i]);
    record.label = std::string(pieces[i + 1]);
    for (std::string_view origin : split(pieces[i + 2], '\x1e')) record.origins.emplace_back(origin);
    const unsigned bits = record.label.empty() ? 0u : static_cast<unsigned char>(record.label[0]);
    record.files = bits & 1u;
    record.documents = bits & 2u;
    record.browser = bits & 4u;
    record.browser_mcp = bits & 8u;
    record.terminal = bits & 16u;
    record.terminal_auto = bits & 32u;
    record.perimetre = (bits & 64u) ? talvo::Perimetre::poste : talvo::Perimetre::dossier;
    record.tout = bits & 128u;
    records.push_back(std::move(record));
  }
  return records;
}

bool too_large(const std::expected<std::string, std::string>& written) {
  return !written && written.error() == talvo::kAutorisationsTooLargeText;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvo;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const std::vector<Autorisation> made = records_from(bytes);
  auto made_text = fichier_text(made);
  if (made_text) {
    fuzz::require(made_text->size() <= kMaxAutorisationsFileBytes, "a written file is within the read bound");
    auto back = parse_fichier(*made_text);
    fuzz::require(back.has_value(), "whatever is written reads back");
    fuzz::require(back->autorisations == made, "written records read back as they were");
  }

  auto fichier = parse_fichier(bytes);
  if (!fichier) return 0;
  auto written = fichier_text(fichier->autorisations);
  // The pretty form is larger than a compact file: past the bound it is refused, never written.
  if (too_large(written)) return 0;
  fuzz::require(written.has_value(), "accepted records can be written");
  auto again = parse_fichier(*written);
  fuzz::require(again.has_value(), "a written file reads back");
  fuzz::require(again->autorisations == fichier->autorisations, "the records survive the round trip");
  auto rewritten = fichier_text(again->autorisations);
  fuzz::require(rewritten.has_value() && *rewritten == *written, "write, read, write gives the same text");
  for (const Autorisation& record : fichier->autorisations) (void)grant_from_autorisation(record);
  return 0;
}
