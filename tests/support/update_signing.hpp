#pragma once
// Update packages signed for the tests with the minisign tool and the key pairs that the build made
// in TALVO_UPDATE_KEYS_DIR ("trusted": the key the test programs verify against; "other").

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "platform/jobs.hpp"
#include "util/base64.hpp"

namespace talvo::testing {

inline std::filesystem::path update_key(std::string_view name, std::string_view extension) {
  return std::filesystem::path(TALVO_UPDATE_KEYS_DIR) / (std::string(name) + std::string(extension));
}

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The "pubkey" setting of a key pair: base64 of its public-key file.
inline std::string update_pubkey(std::string_view name = "trusted") {
  return base64_encode(read_bytes(update_key(name, ".pub")));
}

// The manifest's "signature" of `package`: base64 of the signature file that minisign makes with the
// secret key `key`, the trusted comment `comment` and, when `legacy`, the non-prehashed algorithm.
// Empty when minisign failed.
inline std::string sign_package(std::string_view package, const std::string& comment, std::string_view key = "trusted",
                                bool legacy = false) {
  static int counter = 0;
  const auto base = std::filesystem::temp_directory_path() /
                    ("talvo-update-sign-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
  const std::string file = base.string() + ".bin", signature = base.string() + ".minisig";
  std::ofstream(file, std::ios::binary) << package;
  platform::SpawnOptions options;
  options.argv = {TALVO_MINISIGN, "-S", "-s", update_key(key, ".key").string(), "-m", file, "-x", signature, "-t",
                  comment};
  if (legacy) options.argv.push_back("-l");
  std::string text;
  if (auto child = platform::spawn_process(options); child && child->wait() == 0) text = read_bytes(signature);
  std::filesystem::remove(file);
  std::filesystem::remove(signature);
  return text.empty() ? std::string() : base64_encode(text);
}

}  // namespace talvo::testing
