#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvo {

enum class HashKind { Script, Style };

// A content hash as a security policy writes it: "'sha256-<base64>'".
struct ContentHash {
  HashKind kind;
  std::string_view source;
  bool operator==(const ContentHash&) const = default;
};

struct AssetEntry {
  std::string_view key;          // "/index.html"
  std::span<const unsigned char> stored;  // brotli stream
};

struct PageHashes {
  std::string_view key;
  std::span<const ContentHash> hashes;
};

// The embedded local page: its files stored compressed, and the hashes its policy lists.
class PageAssets {
 public:
  PageAssets(std::span<const AssetEntry> assets, std::span<const ContentHash> global_hashes,
             std::span<const PageHashes> page_hashes)
      : assets_(assets), global_hashes_(global_hashes), page_hashes_(page_hashes) {}

  // The toolkit calls this first; there is nothing to prepare.
  void setup() const {}
  // The plain bytes of the entry whose key equals `key` byte for byte, decompressed afresh; nothing
  // when the key is unknown or the stored stream is damaged or cut short.
  std::optional<std::string> get_asset(std::string_view key) const;
  // Every (key, stored bytes) pair, still compressed.
  std::vector<std::pair<std::string_view, std::span<const unsigned char>>> list_assets() const;
  // The global hashes followed by the page's own.
  std::vector<ContentHash> hashes_for_page(std::string_view key) const;

 private:
  std::span<const AssetEntry> assets_;
  std::span<const ContentHash> global_hashes_;
  std::span<const PageHashes> page_hashes_;
};

// The record built from the program's compiled tables.
PageAssets compiled_page_assets();

// The embedded application icon images (PNG), 16, 32, 48 and 64 pixels square.
struct IconImage {
  unsigned size;
  std::span<const unsigned char> png;
};
std::span<const IconImage> compiled_icon_images();

// Decompresses a whole brotli stream; nothing when it is damaged or incomplete.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> stored);

}  // namespace talvo
