#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/semver.hpp"

namespace talvo::minisign {

// The refusals, as the updater reports them.
inline constexpr std::string_view kInvalidSignature = "The signature verification failed";
inline constexpr std::string_view kUnexpectedKeyId =
    "The signature was created with a different key than the one provided";
inline constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
inline constexpr std::string_view kUnexpectedAlgorithm = "Unexpected signature algorithm";
inline constexpr std::string_view kUnsupportedAlgorithm =
    "This signature algorithm is not supported by this implementation";
inline constexpr std::string_view kSignatureNotBase64 =
    "The update's `signature` could not be decoded as base64: it must be the content of the signature file (.sig) "
    "made by the packaging tool";

// A public-key file: an untrusted comment line, then base64 of "Ed", the 8-byte key id and the
// 32-byte Ed25519 key.
struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// A signature file: an untrusted comment line; base64 of the algorithm ("Ed": the message itself is
// signed, "ED": its BLAKE2b-512 hash is), the key id and the 64-byte signature; "trusted comment: "
// and the comment; base64 of the 64-byte global signature over the signature and the comment.
struct Signature {
  std::array<std::uint8_t, 2> algorithm{};
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

std::expected<PublicKey, std::string> decode_public_key(std::string_view file_text);
std::expected<Signature, std::string> decode_signature(std::string_view file_text);

// Checks the algorithm, the key id, the signature of `message` and the global signature.
std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature, std::string_view message);
// The same check of the file `file`, read block by block (the legacy algorithm, which signs the whole
// message at once, maps the file instead): the file is never held in memory.
std::expected<void, std::string> verify_file(const PublicKey& key, const Signature& signature,
                                             const std::filesystem::path& file);

// The whole check of a downloaded package: `pubkey_base64` and `signature_base64` are the base64
// texts of the public-key and signature files. With `signed_version`, the trusted comment must also
// carry, among its tab-separated fields, "version:" and that version (a leading "v" allowed).
std::expected<void, std::string> verify_package(std::string_view package, std::string_view signature_base64,
                                                std::string_view pubkey_base64,
                                                const std::optional<SemVer>& signed_version);

// The same check of a package downloaded into the file `package`.
std::expected<void, std::string> verify_package_file(const std::filesystem::path& package,
                                                     std::string_view signature_base64, std::string_view pubkey_base64,
                                                     const std::optional<SemVer>& signed_version);

// The signed-version rule alone, on a verified trusted comment.
std::expected<void, std::string> check_signed_version(std::string_view trusted_comment, const SemVer& announced);

}  // namespace talvo::minisign
