// Build-time generator: writes a C++ source holding the embedded page's files as brotli streams, the
// SHA-256 hash of its script as a policy hash source, and the application icon images.
//
// usage: talvo-assets-gen OUT.cpp index.html app.js style.css icon16.png icon32.png icon48.png icon64.png

#include <brotli/encode.h>
#include <sodium.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "cannot read " << path << "\n";
    std::exit(1);
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string compress(const std::string& plain) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(plain.size()) + 1024);
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_TEXT, plain.size(),
                             reinterpret_cast<const std::uint8_t*>(plain.data()), &size, out.data())) {
    std::cerr << "brotli compression failed\n";
    std::exit(1);
  }
  return std::string(reinterpret_cast<const char*>(out.data()), size);
}

std::string as_array(const std::string& name, const std::string& bytes) {
  std::ostringstream s;
  s << "const unsigned char " << name << "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 20 == 0) s << "\n  ";
    s << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ",";
  }
  s << "\n};\n";
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 9) {
    std::cerr << "usage: talvo-assets-gen OUT.cpp index.html app.js style.css icon16 icon32 icon48 icon64\n";
    return 2;
  }
  if (sodium_init() < 0) return 1;
  const std::string index = read_file(argv[2]), script = read_file(argv[3]), style = read_file(argv[4]);

  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(script.data()), script.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);

  std::ostringstream out;
  out << "// Generated at build time from ui/ and icons/. Do not edit.\n"
      << "#include \"config/page_assets.hpp\"\n\nnamespace talvo {\nnamespace {\n\n"
      << as_array("kIndexHtml", compress(index)) << as_array("kAppJs", compress(script))
      << as_array("kStyleCss", compress(style));
  const unsigned sizes[4] = {16, 32, 48, 64};
  for (int i = 0; i < 4; ++i) out << as_array("kIcon" + std::to_string(sizes[i]), read_file(argv[5 + i]));
  out << "\nconst AssetEntry kAssets[] = {\n"
      << "  {\"/index.html\", kIndexHtml},\n  {\"/app.js\", kAppJs},\n  {\"/style.css\", kStyleCss},\n};\n"
      << "const ContentHash kGlobalHashes[] = {{HashKind::Script, \"'sha256-" << b64 << "'\"}};\n"
      << "const PageHashes kPageHashes[] = {{\"/index.html\", {}}};\n"
      << "const IconImage kIcons[] = {{16, kIcon16}, {32, kIcon32}, {48, kIcon48}, {64, kIcon64}};\n\n"
      << "}  // namespace\n\n"
      << "PageAssets compiled_page_assets() { return PageAssets(kAssets, kGlobalHashes, kPageHashes); }\n"
      << "std::span<const IconImage> compiled_icon_images() { return kIcons; }\n\n"
      << "}  // namespace talvo\n";

  std::ofstream file(argv[1], std::ios::binary);
  file << out.str();
  return file ? 0 : 1;
}
