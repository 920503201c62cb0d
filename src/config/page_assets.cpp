#include "config/page_assets.hpp"

#include <brotli/decode.h>

namespace talvo {

std::optional<std::string> brotli_decompress(std::span<const unsigned char> stored) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  std::size_t available_in = stored.size();
  const std::uint8_t* next_in = stored.data();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  std::uint8_t buffer[16384];
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t available_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
  }
  const bool complete = result == BROTLI_DECODER_RESULT_SUCCESS && available_in == 0;
  BrotliDecoderDestroyInstance(state);
  if (!complete) return std::nullopt;
  return out;
}

std::optional<std::string> PageAssets::get_asset(std::string_view key) const {
  for (const auto& entry : assets_)
    if (entry.key == key) return brotli_decompress(entry.stored);
  return std::nullopt;
}

std::vector<std::pair<std::string_view, std::span<const unsigned char>>> PageAssets::list_assets() const {
  std::vector<std::pair<std::string_view, std::span<const unsigned char>>> out;
  for (const auto& entry : assets_) out.emplace_back(entry.key, entry.stored);
  return out;
}

std::vector<ContentHash> PageAssets::hashes_for_page(std::string_view key) const {
  std::vector<ContentHash> out(global_hashes_.begin(), global_hashes_.end());
  for (const auto& page : page_hashes_)
    if (page.key == key) out.insert(out.end(), page.hashes.begin(), page.hashes.end());
  return out;
}

}  // namespace talvo
