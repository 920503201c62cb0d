#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/update_signing.hpp"
#include "update/minisign.hpp"
#include "util/base64.hpp"

namespace talvo {
namespace {

using testing::sign_package;
using testing::update_pubkey;

const std::string kPackage = "#!/bin/sh\necho installer of 0.8.0\n";

// Rewrites the base64 line `line` (1: signature, 3: global signature) of a base64 signature file, or
// its text line `line` when `text` is set.
std::string edit_signature_file(const std::string& signature_base64, std::size_t line,
                                const std::function<void(std::string&)>& edit) {
  std::string file = base64_decode(signature_base64).value_or("");
  std::vector<std::string> lines;
  for (std::size_t at = 0; at <= file.size();) {
    auto end = file.find('\n', at);
    if (end == std::string::npos) end = file.size();
    lines.push_back(file.substr(at, end - at));
    at = end + 1;
  }
  edit(lines.at(line));
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n" : "") + lines[i];
  return base64_encode(joined);
}

std::string edit_binary_line(const std::string& base64_text, const std::function<void(std::string&)>& edit) {
  std::string bytes = base64_decode(base64_text).value_or("");
  edit(bytes);
  return base64_encode(bytes);
}

TEST(UpdateSignature, VerifiesPackagesAndTheSignedVersion) {
  const std::string signed_for_080 = sign_package(kPackage, "timestamp:1700000000\tfile:talvo.run\tversion:0.8.0");
  ASSERT_FALSE(signed_for_080.empty()) << "minisign could not sign";
  const SemVer announced = *parse_semver("0.8.0");
  std::string changed = kPackage;
  changed[12] ^= 0x01;

  struct Case {
    const char* name;
    std::string package;
    std::string signature;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"good package", kPackage, signed_for_080, ""},
      {"one byte changed", changed, signed_for_080, std::string(minisign::kInvalidSignature)},
      {"another key", kPackage, sign_package(kPackage, "version:0.8.0", "other"),
       std::string(minisign::kUnexpectedKeyId)},
      {"signature not base64", kPackage, "untrusted comment: pas du base64 !", std::string(minisign::kSignatureNotBase64)},
      {"unknown algorithm", kPackage,
       edit_signature_file(signed_for_080, 1, [](std::string& line) {
         line = edit_binary_line(line, [](std::string& bytes) { bytes[1] = 'X'; });
       }),
       std::string(minisign::kUnsupportedAlgorithm)},
      {"trusted comment edited after signing", kPackage,
       edit_signature_file(signed_for_080, 2, [](std::string& line) { line += "\tnote:ajout"; }),
       std::string(minisign::kInvalidSignature)},
      {"global signature of another comment", kPackage,
       edit_signature_file(signed_for_080, 3, [](std::string& line) {
         line = edit_binary_line(line, [](std::string& bytes) { bytes[0] ^= 0x01; });
       }),
       std::string(minisign::kInvalidSignature)},
      {"truncated signature file", kPackage,
       edit_signature_file(signed_for_080, 3, [](std::string& line) { line.clear(); }),
       std::string(minisign::kInvalidEncoding)},
      {"trusted comment with another version", kPackage, sign_package(kPackage, "timestamp:1\tversion:0.7.9"),
       "The update was signed for version 0.7.9 but the update endpoint announced version 0.8.0. The endpoint "
       "response may have been tampered with to force installing a different release."},
      {"trusted comment with a \"v\" prefix", kPackage, sign_package(kPackage, "timestamp:1\tversion:v0.8.0"), ""},
      {"trusted comment without a version", kPackage, sign_package(kPackage, "timestamp:1\tfile:talvo.run"),
       "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
       "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`."},
      {"\"version:\" not at the start of a field", kPackage, sign_package(kPackage, "timestamp:1\tnew version:0.8.0"),
       "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
       "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`."},
      {"legacy (non-prehashed) signature", kPackage, sign_package(kPackage, "version:0.8.0", "trusted", true), ""},
  };
  // Each package is verified as bytes and as the file the download writes.
  const auto file = std::filesystem::temp_directory_path() / ("talvo-verify-" + std::to_string(::getpid()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.signature.empty());
    std::ofstream(file, std::ios::binary) << c.package;
    for (const auto& verified : {minisign::verify_package(c.package, c.signature, update_pubkey(), announced),
                                 minisign::verify_package_file(file, c.signature, update_pubkey(), announced)}) {
      if (c.error.empty())
        EXPECT_TRUE(verified) << verified.error();
      else
        EXPECT_EQ(verified ? std::string("accepted") : verified.error(), c.error);
    }
  }
  // A file that cannot be read is refused, whichever the algorithm.
  std::filesystem::remove(file);
  for (bool legacy : {false, true}) {
    auto verified = minisign::verify_package_file(file, sign_package(kPackage, "version:0.8.0", "trusted", legacy),
                                                  update_pubkey(), announced);
    EXPECT_TRUE(!verified && verified.error().starts_with("the update package cannot be read"))
        << (verified ? "accepted" : verified.error());
  }
}

TEST(UpdateSignature, AlgorithmsAreReallyTheTwoMinisignOnes) {
  // The legacy signature signs the bytes themselves, the default one their BLAKE2b-512 hash: each is
  // refused once its algorithm bytes claim the other.
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const std::string signature = sign_package(kPackage, "version:0.8.0", "trusted", legacy);
    const std::string swapped = edit_signature_file(signature, 1, [legacy](std::string& line) {
      line = edit_binary_line(line, [legacy](std::string& bytes) { bytes[1] = legacy ? 'D' : 'd'; });
    });
    EXPECT_TRUE(minisign::verify_package(kPackage, signature, update_pubkey(), std::nullopt));
    auto refused = minisign::verify_package(kPackage, swapped, update_pubkey(), std::nullopt);
    EXPECT_EQ(refused ? std::string("accepted") : refused.error(), minisign::kInvalidSignature);
  }
}

TEST(UpdateSignature, SignedVersionOnlyWhenRequiredAndBrokenKeys) {
  const std::string unversioned = sign_package(kPackage, "timestamp:1");
  EXPECT_TRUE(minisign::verify_package(kPackage, unversioned, update_pubkey(), std::nullopt));

  const std::string pub_file = base64_decode(update_pubkey()).value_or("");
  const std::string key_line = pub_file.substr(pub_file.find('\n') + 1, 56);
  const std::string other_algorithm =
      base64_encode("untrusted comment: x\n" + edit_binary_line(key_line, [](std::string& bytes) { bytes[1] = 'X'; }));
  struct Case {
    const char* name;
    std::string pubkey;
    std::string_view error;
  };
  const Case cases[] = {
      {"key not base64", "RWQ pas du base64", minisign::kInvalidEncoding},
      {"key line alone instead of the file", base64_encode(key_line), minisign::kInvalidEncoding},
      {"key of another algorithm", other_algorithm, minisign::kUnexpectedAlgorithm},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto verified = minisign::verify_package(kPackage, unversioned, c.pubkey, std::nullopt);
    EXPECT_EQ(verified ? std::string("accepted") : verified.error(), c.error);
  }
}

}  // namespace
}  // namespace talvo
