#include "update/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <fstream>
#include <vector>

#include "platform/files.hpp"
#include "util/base64.hpp"
#include "util/utf8.hpp"

namespace talvo::minisign {
namespace {

constexpr std::string_view kTrustedCommentPrefix = "trusted comment: ";

std::unexpected<std::string> refuse(std::string_view text) { return std::unexpected(std::string(text)); }

// The lines of a file, without their line ends ("\n" or "\r\n").
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::optional<std::string> decode_line(std::string_view line, std::size_t size) {
  auto bytes = base64_decode(trim_ascii(line));
  if (!bytes || bytes->size() != size) return std::nullopt;
  return bytes;
}

template <std::size_t N>
void copy_bytes(std::array<std::uint8_t, N>& out, std::string_view from) {
  std::copy_n(reinterpret_cast<const std::uint8_t*>(from.data()), N, out.begin());
}

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

std::expected<PublicKey, std::string> decode_public_key(std::string_view file_text) {
  auto lines = split_lines(file_text);
  if (lines.size() < 2) return refuse(kInvalidEncoding);
  auto bytes = decode_line(lines[1], 42);
  if (!bytes) return refuse(kInvalidEncoding);
  if (bytes->substr(0, 2) != "Ed") return refuse(kUnexpectedAlgorithm);
  PublicKey key;
  copy_bytes(key.key_id, std::string_view(*bytes).substr(2, 8));
  copy_bytes(key.key, std::string_view(*bytes).substr(10, 32));
  return key;
}

std::expected<Signature, std::string> decode_signature(std::string_view file_text) {
  auto lines = split_lines(file_text);
  if (lines.size() < 4) return refuse(kInvalidEncoding);
  auto bytes = decode_line(lines[1], 74);
  if (!bytes || !lines[2].starts_with(kTrustedCommentPrefix)) return refuse(kInvalidEncoding);
  auto global = decode_line(lines[3], 64);
  if (!global) return refuse(kInvalidEncoding);
  Signature signature;
  copy_bytes(signature.algorithm, std::string_view(*bytes).substr(0, 2));
  copy_bytes(signature.key_id, std::string_view(*bytes).substr(2, 8));
  copy_bytes(signature.signature, std::string_view(*bytes).substr(10, 64));
  signature.trusted_comment = std::string(lines[2].substr(kTrustedCommentPrefix.size()));
  copy_bytes(signature.global_signature, *global);
  return signature;
}

namespace {

bool is_prehashed(const Signature& signature) { return signature.algorithm == std::array<std::uint8_t, 2>{'E', 'D'}; }

// The algorithm (the message itself signed, or its BLAKE2b-512 hash) and the key id.
std::expected<void, std::string> check_algorithm_and_key(const PublicKey& key, const Signature& signature) {
  const bool legacy = signature.algorithm == std::array<std::uint8_t, 2>{'E', 'd'};
  if (!legacy && !is_prehashed(signature)) return refuse(kUnsupportedAlgorithm);
  if (signature.key_id != key.key_id) return refuse(kUnexpectedKeyId);
  if (!sodium_ready()) return refuse(kInvalidSignature);
  return {};
}

// The signature of `signed_bytes` (the message, or its hash), then the global signature.
std::expected<void, std::string> verify_signed_bytes(const PublicKey& key, const Signature& signature,
                                                     std::string_view signed_bytes) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(signed_bytes.data());
  if (crypto_sign_verify_detached(signature.signature.data(), bytes, signed_bytes.size(), key.key.data()) != 0)
    return refuse(kInvalidSignature);
  std::string global_message(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  global_message += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global_message.data()), global_message.size(),
                                  key.key.data()) != 0)
    return refuse(kInvalidSignature);
  return {};
}

// The BLAKE2b-512 hash of a message given block after block.
class MessageHash {
 public:
  MessageHash() { crypto_generichash_init(&state_, nullptr, 0, crypto_generichash_BYTES_MAX); }
  void update(std::string_view block) {
    crypto_generichash_update(&state_, reinterpret_cast<const unsigned char*>(block.data()), block.size());
  }
  std::string digest() {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash_final(&state_, hash.data(), hash.size());
    return std::string(reinterpret_cast<const char*>(hash.data()), hash.size());
  }

 private:
  crypto_generichash_state state_{};
};

}  // namespace

std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature, std::string_view message) {
  if (auto checked = check_algorithm_and_key(key, signature); !checked) return checked;
  if (!is_prehashed(signature)) return verify_signed_bytes(key, signature, message);
  MessageHash hash;
  hash.update(message);
  return verify_signed_bytes(key, signature, hash.digest());
}

std::expected<void, std::string> verify_file(const PublicKey& key, const Signature& signature,
                                             const std::filesystem::path& file) {
  if (auto checked = check_algorithm_and_key(key, signature); !checked) return checked;
  if (!is_prehashed(signature)) {
    // The legacy algorithm signs the whole message at once: the file is mapped, not copied.
    auto mapped = platform::MappedFile::open(file);
    if (!mapped) return std::unexpected("the update package cannot be read: " + mapped.error());
    return verify_signed_bytes(key, signature, mapped->bytes());
  }
  MessageHash hash;
  auto read = platform::read_file_in_blocks(file, [&hash](std::string_view block) { hash.update(block); });
  if (!read) return std::unexpected("the update package cannot be read: " + read.error());
  return verify_signed_bytes(key, signature, hash.digest());
}

std::expected<void, std::string> check_signed_version(std::string_view trusted_comment, const SemVer& announced) {
  std::optional<std::string_view> signed_text;
  for (std::string_view rest = trusted_comment;;) {
    auto tab = rest.find('\t');
    std::string_view field = rest.substr(0, tab);
    if (field.starts_with("version:")) {
      signed_text = field.substr(8);
      break;
    }
    if (tab == std::string_view::npos) break;
    rest.remove_prefix(tab + 1);
  }
  if (!signed_text)
    return std::unexpected(std::string(
        "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
        "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`."));
  std::string_view text = *signed_text;
  if (text.starts_with('v')) text.remove_prefix(1);
  auto parsed = parse_semver(text);
  if (parsed && *parsed == announced) return {};
  return std::unexpected("The update was signed for version " + utf8_lossy(text) +
                         " but the update endpoint announced version " + announced.to_string() +
                         ". The endpoint response may have been tampered with to force installing a different "
                         "release.");
}

namespace {

// The public key of the settings and the signature of the manifest, decoded.
std::expected<std::pair<PublicKey, Signature>, std::string> decode_key_and_signature(std::string_view signature_base64,
                                                                                       std::string_view pubkey_base64) {
  auto key_file = base64_decode(trim_ascii(pubkey_base64));
  if (!key_file || !is_valid_utf8(*key_file)) return refuse(kInvalidEncoding);
  auto key = decode_public_key(*key_file);
  if (!key) return std::unexpected(key.error());

  auto signature_file = base64_decode(trim_ascii(signature_base64));
  if (!signature_file) return refuse(kSignatureNotBase64);
  if (!is_valid_utf8(*signature_file)) return refuse(kInvalidEncoding);
  auto signature = decode_signature(*signature_file);
  if (!signature) return std::unexpected(signature.error());
  return std::pair{std::move(*key), std::move(*signature)};
}

}  // namespace

std::expected<void, std::string> verify_package(std::string_view package, std::string_view signature_base64,
                                                std::string_view pubkey_base64,
                                                const std::optional<SemVer>& signed_version) {
  auto decoded = decode_key_and_signature(signature_base64, pubkey_base64);
  if (!decoded) return std::unexpected(decoded.error());
  const auto& [key, signature] = *decoded;
  if (auto verified = verify(key, signature, package); !verified) return verified;
  if (signed_version) return check_signed_version(signature.trusted_comment, *signed_version);
  return {};
}

std::expected<void, std::string> verify_package_file(const std::filesystem::path& package,
                                                     std::string_view signature_base64, std::string_view pubkey_base64,
                                                     const std::optional<SemVer>& signed_version) {
  auto decoded = decode_key_and_signature(signature_base64, pubkey_base64);
  if (!decoded) return std::unexpected(decoded.error());
  const auto& [key, signature] = *decoded;
  if (auto verified = verify_file(key, signature, package); !verified) return verified;
  if (signed_version) return check_signed_version(signature.trusted_comment, *signed_version);
  return {};
}

}  // namespace talvo::minisign
