#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/installer_host.hpp"
#include "support/update_fakes.hpp"
#include "support/update_signing.hpp"
#include "update/component.hpp"
#include "update/manifest.hpp"
#include "update/minisign.hpp"
#include "update/package.hpp"

namespace talvo {
namespace {

using testing::RecordingInstallerHost;
using testing::TableTransport;

const std::vector<std::string> kKeys = update_target_keys("installer");

std::string error_of(const std::expected<UpdateManifest, std::string>& read) {
  return read ? std::string("accepted") : read.error();
}

TEST(UpdateManifest, ReadsStrictlyAndPicksThisTargetsPackage) {
  EXPECT_EQ(kKeys, (std::vector<std::string>{"linux-x86_64-installer", "linux-x86_64"}));
  struct Case {
    const char* body;
    const char* url_or_error;  // the chosen package's URL, or the error
  };
  const Case cases[] = {
      {R"({"version":"0.8.0","platforms":{"linux-x86_64":{"url":"https://u/generic","signature":"s"},
          "linux-x86_64-installer":{"url":"https://u/kind","signature":"s"}}})",
       "https://u/kind"},
      {R"({"version":"0.8.0","notes":"n","pub_date":"2025-02-28T23:59:60.5+01:00",
          "platforms":{"linux-x86_64":{"url":"https://u/generic","signature":"s"},
          "windows-x86_64":{"url":"https://u/w","signature":"s"}}})",
       "https://u/generic"},
      {R"({"version":"0.8.0","url":"https://u/top","signature":"s","platforms":null})", "https://u/top"},
      {R"({"version":"0.8.0","platforms":{"windows-x86_64-nsis":{"url":"https://u/w","signature":"s"}},
          "url":"https://u/top","signature":"s"})",
       "None of the fallback platforms `[\"linux-x86_64-installer\", \"linux-x86_64\"]` were found in the response "
       "`platforms` object"},
      {R"({"version":"0.8.0","signature":"s"})", "the `url` field was not set on the updater response"},
      {R"({"version":"0.8.0","url":"https://u/top"})", "the `signature` field was not set on the updater response"},
      {R"({"version":"0.8.0","url":7,"signature":"s"})", "invalid type: `url` must be a string, not number"},
      {R"({"version":"0.8.0","url":"pas une adresse","signature":"s"})",
       "invalid `url`: relative URL without a base"},
      {R"({"version":"0.8.0","platforms":{"linux-x86_64":{"url":"https://u/g"}}})",
       "missing field `signature` in `platforms` entry `linux-x86_64`"},
      {R"({"version":"0.8.0","platforms":{"windows-x86_64":"https://u/w","linux-x86_64":{"url":"https://u/g","signature":"s"}}})",
       "invalid type: in `platforms` entry `windows-x86_64` must be an object, not string"},
      {R"({"version":"0.8.0","platforms":[]})", "invalid type: `platforms` must be an object, not array"},
      {R"({"url":"https://u/top","signature":"s"})", "missing field `version`"},
      {R"({"version":8,"url":"https://u/top","signature":"s"})", "invalid type: `version` must be a string, not number"},
      {R"({"version":"v0.8.0","url":"https://u/top","signature":"s"})", "invalid `version` `v0.8.0`: "},
      {R"({"version":"0.8.0","notes":["n"],"url":"https://u/top","signature":"s"})",
       "invalid type: `notes` must be a string, not array"},
      {R"({"version":"0.8.0","pub_date":"2025-02-29T10:00:00Z","url":"https://u/top","signature":"s"})",
       "invalid `pub_date` `2025-02-29T10:00:00Z`: not an RFC 3339 date and time"},
      {R"({"version":"0.8.0","version":"0.9.0","url":"https://u/top","signature":"s"})",
       "the update manifest is not valid JSON: "},
      {R"(["0.8.0"])", "invalid type: the update manifest must be an object"},
      {"<html>", "the update manifest is not valid JSON: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto read = read_update_manifest(c.body, kKeys);
    const std::string expected = c.url_or_error;
    if (expected.starts_with("https://")) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(read->package.url, expected);
      EXPECT_EQ(read->version.to_string(), "0.8.0");
    } else if (expected.ends_with(": ")) {
      EXPECT_TRUE(error_of(read).starts_with(expected)) << error_of(read);
    } else {
      EXPECT_EQ(error_of(read), expected);
    }
  }
}

TEST(UpdateManifest, DateAndTimeFormat) {
  for (const char* good : {"2025-03-01T12:30:00Z", "2024-02-29T00:00:00.123456-05:30", "2025-12-31t23:59:59z"})
    EXPECT_TRUE(is_rfc3339_date_time(good)) << good;
  for (const char* bad : {"2025-03-01", "2025-03-01T12:30:00", "2025-13-01T12:30:00Z", "2025-04-31T12:30:00Z",
                          "2025-03-01T24:00:00Z", "2025-03-01T12:30:00+0100", "2025-03-01T12:30:00.Z",
                          "2025-03-01T12:30:00Z "})
    EXPECT_FALSE(is_rfc3339_date_time(bad)) << bad;
}

// A zip archive of the given entries (a name ending in '/' is a folder).
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  const auto path = std::filesystem::temp_directory_path() / ("talvo-zip-" + std::to_string(::getpid()) + ".zip");
  std::filesystem::remove(path);
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  EXPECT_NE(archive, nullptr);
  if (!archive) return {};
  for (const auto& [name, bytes] : entries) {
    if (name.ends_with('/')) {
      zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
    zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
  }
  EXPECT_EQ(zip_close(archive), 0);
  std::string bytes = testing::read_bytes(path);
  std::filesystem::remove(path);
  return bytes;
}

TEST(UpdatePackage, TheFirstBytesDecideTheInstaller) {
  const std::string script = "#!/bin/sh\nexec true\n";
  const std::string elf = std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(64, '\0');
  struct Case {
    const char* name;
    std::string package;
    std::string installer_or_error;
  };
  const Case cases[] = {
      {"ELF executable", elf, elf},
      {"script", script, script},
      {"Windows executable", "MZ\x90\x00rest", std::string(kInvalidPackageFormat)},
      {"empty", "", std::string(kInvalidPackageFormat)},
      {"script after a byte-order mark", "\xEF\xBB\xBF#!/bin/sh\n", std::string(kInvalidPackageFormat)},
      {"archive with the installer and a note", make_zip({{"LISEZMOI.txt", "bonjour"}, {"bin/", ""},
                                                          {"bin/talvo-installer", script}}),
       script},
      {"archive with an ELF installer", make_zip({{"talvo-installer", elf}}), elf},
      {"archive with two installers", make_zip({{"a", script}, {"b", elf}}), std::string(kInstallerNotInArchive)},
      {"archive without installer", make_zip({{"LISEZMOI.txt", "#pas un script"}}),
       std::string(kInstallerNotInArchive)},
      {"empty archive", std::string("PK\x05\x06", 4) + std::string(18, '\0'), std::string(kInstallerNotInArchive)},
      {"damaged archive", std::string("PK\x03\x04", 4) + "abimé", "the update archive cannot be read: "},
  };
  std::vector<std::string> events;
  RecordingInstallerHost host(events);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The package as the download leaves it: a file of the update's own folder.
    auto folder = host.make_folder();
    ASSERT_TRUE(folder) << folder.error();
    auto file = host.create_file(*folder, kPackageFileName);
    ASSERT_TRUE(file && (*file)->write(c.package) && (*file)->close());
    const std::filesystem::path package = *folder / std::string(kPackageFileName);
    auto installer = installer_from_package(package, *folder, host);
    const std::string got = installer ? testing::read_bytes(*installer) : installer.error();
    if (c.installer_or_error.ends_with(": "))
      EXPECT_TRUE(got.starts_with(c.installer_or_error)) << got;
    else
      EXPECT_EQ(got, c.installer_or_error);
    if (installer) {
      EXPECT_EQ(*installer, *folder / "talvo-desktop-installer");
      EXPECT_FALSE(std::filesystem::exists(package)) << "the package was left beside its installer";
      std::error_code ignored;
      EXPECT_EQ(std::filesystem::status(*installer, ignored).permissions(), std::filesystem::perms::owner_all);
    }
  }
}

TEST(Updater, BuildsOnlyFromHttpsEndpoints) {
  std::vector<std::string> events;
  UpdaterEnvironment environment{std::make_shared<TableTransport>(),
                                 std::make_shared<RecordingInstallerHost>(events), nullptr, "installer"};
  struct Case {
    const char* settings;
    std::string error;  // empty: built
  };
  const Case cases[] = {
      {R"({"endpoints":["https://talvo.test/desktop/latest.json"],"pubkey":"k","requireSignedVersion":true})", ""},
      {R"({"endpoints":["https://a.test/1","https://b.test:8443/2"]})", ""},
      {"null", std::string(kNoEndpoints)},
      {R"({"pubkey":"k"})", std::string(kNoEndpoints)},
      {R"({"endpoints":[]})", std::string(kNoEndpoints)},
      {R"({"endpoints":["https://a.test/1","http://talvo.test/desktop/latest.json"]})", std::string(kInsecureEndpoint)},
      {R"({"endpoints":["ftp://talvo.test/latest.json"]})", std::string(kInsecureEndpoint)},
      {R"({"endpoints":"https://talvo.test/latest.json"})", "invalid type: `endpoints` must be a list of URLs"},
      {R"({"endpoints":[42]})", "invalid type: `endpoints` must be a list of URLs"},
      {R"({"endpoints":["talvo.test/latest.json"]})",
       "invalid updater endpoint `talvo.test/latest.json`: relative URL without a base"},
      {R"({"endpoints":["https://a.test/1"],"pubkey":7})", "invalid type: `pubkey` must be a string"},
      {R"({"endpoints":["https://a.test/1"],"requireSignedVersion":"oui"})",
       "invalid type: `requireSignedVersion` must be a boolean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    auto built = Updater::build(Json::parse(c.settings), *parse_semver("0.7.1"), nullptr, environment);
    EXPECT_EQ(built ? std::string() : built.error(), c.error);
  }
}

struct CheckFixture {
  std::vector<std::string> events;
  std::shared_ptr<TableTransport> transport = std::make_shared<TableTransport>();
  std::shared_ptr<RecordingInstallerHost> installer = std::make_shared<RecordingInstallerHost>(events);
  std::uint64_t max_package_bytes = kMaxUpdatePackageBytes;

  Updater build(std::vector<std::string> endpoints, const std::string& pubkey = testing::update_pubkey(),
                std::string current = "0.7.1") {
    Json settings = {{"endpoints", endpoints}, {"pubkey", pubkey}, {"requireSignedVersion", true}};
    auto built = Updater::build(
        settings, *parse_semver(current), [this] { events.push_back("before-exit"); },
        UpdaterEnvironment{transport, installer, [this] { events.push_back("end-program"); }, "installer",
                           max_package_bytes});
    EXPECT_TRUE(built) << built.error();
    return *built;
  }
  static TableTransport::Entry manifest(const std::string& version) {
    Json body = {{"version", version}, {"url", "https://u.test/p"}, {"signature", "s"}};
    return {UpdateAnswer{200, std::nullopt, body.dump()}, "", {}};
  }
};

TEST(Updater, CheckAsksTheEndpointsInOrderAndComparesVersions) {
  const TableTransport::Entry refused{std::nullopt, "error sending request: connection refused", {}};
  const TableTransport::Entry server_error{UpdateAnswer{500, std::nullopt, "{}"}, "", {}};
  const TableTransport::Entry no_content{UpdateAnswer{204, std::nullopt, ""}, "", {}};
  struct Case {
    const char* name;
    std::vector<TableTransport::Entry> answers;  // for https://e1.test/ then https://e2.test/
    std::string result;                          // the update's version, "none", or the error
    std::size_t requests;
  };
  const Case cases[] = {
      {"newer version", {CheckFixture::manifest("0.8.0")}, "0.8.0", 1},
      {"same version", {CheckFixture::manifest("0.7.1")}, "none", 1},
      {"older version", {CheckFixture::manifest("0.7.0")}, "none", 1},
      {"pre-release of the running version", {CheckFixture::manifest("0.7.1-rc.1")}, "none", 1},
      {"pre-release of the next version", {CheckFixture::manifest("0.8.0-beta.2")}, "0.8.0-beta.2", 1},
      {"build part after the running version", {CheckFixture::manifest("0.7.1+linux.2")}, "0.7.1+linux.2", 1},
      {"204 No Content", {no_content, CheckFixture::manifest("0.8.0")}, "none", 1},
      {"error status, then a manifest", {server_error, CheckFixture::manifest("0.8.0")}, "0.8.0", 2},
      {"transport error, then a manifest", {refused, CheckFixture::manifest("0.8.0")}, "0.8.0", 2},
      {"error status everywhere", {server_error, server_error}, std::string(kNoValidRelease), 2},
      {"transport error and error status", {refused, server_error}, "error sending request: connection refused", 2},
      {"invalid manifest stops the search",
       {{UpdateAnswer{200, std::nullopt, "{}"}, "", {}}, CheckFixture::manifest("0.8.0")},
       "missing field `version`",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckFixture fixture;
    fixture.transport->entries["https://e1.test/"] = c.answers.at(0);
    if (c.answers.size() > 1) fixture.transport->entries["https://e2.test/"] = c.answers.at(1);
    auto checked = fixture.build({"https://e1.test/", "https://e2.test/"}).check();
    std::string result = !checked ? checked.error() : *checked ? (*checked)->version.to_string() : "none";
    EXPECT_EQ(result, c.result);
    ASSERT_EQ(fixture.transport->requests.size(), c.requests);
    for (const UpdateRequest& request : fixture.transport->requests) {
      EXPECT_EQ(request.accept, "application/json");
      EXPECT_EQ(request.user_agent, "talvo-updater/0.7.1");
      EXPECT_EQ(request.max_body_bytes, std::optional<std::uint64_t>(64 * 1024));
      EXPECT_EQ(request.too_large, "the update manifest is larger than 65536 bytes");
    }
  }
}

TEST(Updater, DownloadVerifiesFromItsOwnFileAndStartsTheInstallerLast) {
  const std::string script = "#!/bin/sh\necho 0.8.0\n";
  const std::string signature = testing::sign_package(script, "timestamp:1\tversion:0.8.0");
  const std::string too_large = "the update package is larger than 16 bytes";
  using Chunks = std::vector<std::size_t>;
  struct Case {
    const char* name;
    UpdateAnswer download;
    std::string signature;
    std::optional<std::string> stage_error, start_error;
    std::string error;  // empty: success
    std::vector<std::string> events;
    Chunks chunks = {};    // as the server sends them (empty: one)
    Chunks reported = {};  // as the flow is told of them
    std::uint64_t max_package_bytes = kMaxUpdatePackageBytes;
  };
  const Case cases[] = {
      {"installer started", {200, script.size(), script}, signature, {}, {}, "",
       {"stage", "before-exit", "start", "end-program"}, {}, {script.size()}},
      {"in three chunks", {200, script.size(), script}, signature, {}, {}, "",
       {"stage", "before-exit", "start", "end-program"}, {3, 10, script.size() - 13}, {3, 10, script.size() - 13}},
      {"package missing", {404, std::nullopt, "absent"}, signature, {}, {}, "Download request failed with status: 404 Not Found", {}},
      {"unusual status", {299, std::nullopt, script}, signature, {}, {}, "", {"stage", "before-exit", "start", "end-program"},
       {}, {script.size()}},
      {"server error", {503, std::nullopt, ""}, signature, {}, {}, "Download request failed with status: 503 Service Unavailable", {}},
      {"package changed", {200, std::nullopt, script + " "}, signature, {}, {}, std::string(minisign::kInvalidSignature),
       {"stage", "discard"}, {}, {script.size() + 1}},
      {"signed for another version", {200, std::nullopt, script}, testing::sign_package(script, "version:0.8.1"), {}, {},
       "The update was signed for version 0.8.1 but the update endpoint announced version 0.8.0. The endpoint "
       "response may have been tampered with to force installing a different release.", {"stage", "discard"}, {},
       {script.size()}},
      {"unknown package kind", {200, std::nullopt, "MZ"}, testing::sign_package("MZ", "version:0.8.0"), {}, {},
       std::string(kInvalidPackageFormat), {"stage", "discard"}, {}, {2}},
      {"empty package", {200, 0, ""}, testing::sign_package("", "version:0.8.0"), {}, {},
       std::string(kInvalidPackageFormat), {"stage", "discard"}},
      {"no temporary folder", {200, std::nullopt, script}, signature, std::string(kNoTemporaryFolder), {},
       std::string(kNoTemporaryFolder), {"stage"}},
      {"installer cannot start", {200, std::nullopt, script}, signature, {}, "Permission denied (os error 13)",
       "the installer could not be started: Permission denied (os error 13)",
       {"stage", "before-exit", "start", "discard"}, {}, {script.size()}},
      // Over the bound: refused before anything is written when the size is announced, as soon as it
      // passes the bound otherwise.
      {"announced over the bound", {200, script.size(), script}, signature, {}, {}, too_large, {}, {}, {}, 16},
      {"over the bound while arriving", {200, std::nullopt, script}, signature, {}, {}, too_large, {"stage", "discard"},
       {10, 10, script.size() - 20}, {10}, 16},
      {"exactly the bound", {200, 16, script.substr(0, 16)}, testing::sign_package(script.substr(0, 16), "version:0.8.0"),
       {}, {}, "", {"stage", "before-exit", "start", "end-program"}, {}, {16}, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.signature.empty());
    CheckFixture fixture;
    fixture.installer->stage_error = c.stage_error;
    fixture.installer->start_error = c.start_error;
    fixture.transport->entries["https://u.test/p"] = {c.download, "", c.chunks};
    fixture.max_package_bytes = c.max_package_bytes;
    Updater updater = fixture.build({"https://e1.test/"});
    std::vector<std::pair<std::size_t, std::optional<std::uint64_t>>> chunks;
    auto installed = updater.download_and_install(
        AvailableUpdate{*parse_semver("0.8.0"), {"https://u.test/p", c.signature}},
        [&](std::size_t length, std::optional<std::uint64_t> total) { chunks.emplace_back(length, total); });
    EXPECT_EQ(installed ? std::string() : installed.error(), c.error);
    EXPECT_EQ(fixture.events, c.events);
    ASSERT_EQ(fixture.transport->requests.size(), 1u);
    const UpdateRequest& request = fixture.transport->requests[0];
    EXPECT_EQ(request.accept, "application/octet-stream");
    EXPECT_EQ(request.user_agent, "talvo-updater/0.7.1");
    EXPECT_EQ(request.max_body_bytes, std::optional<std::uint64_t>(c.max_package_bytes));
    std::vector<std::pair<std::size_t, std::optional<std::uint64_t>>> reported;
    for (std::size_t length : c.reported) reported.emplace_back(length, c.download.content_length);
    EXPECT_EQ(chunks, reported);
    if (c.error.empty()) {
      ASSERT_EQ(fixture.installer->started.size(), 1u);
      ASSERT_EQ(fixture.installer->folders.size(), 1u);
      EXPECT_EQ(fixture.installer->started[0],
                (std::vector<std::string>{(fixture.installer->folders[0] / "talvo-desktop-installer").string(),
                                          "--une-option", "valeur avec espace"}));
      EXPECT_EQ(fixture.installer->staged, std::vector<std::string>{c.download.body});
    } else {
      EXPECT_TRUE(fixture.installer->nothing_left()) << "a failed download left files behind";
    }
  }
}

TEST(Updater, StatusTextsCoverTheWholeStatusCodeRegistry) {
  // The IANA HTTP status code registry, every assigned code with its description.
  const std::vector<std::pair<long, std::string>> registry = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {104, "Upload Resumption Supported"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"}, {204, "No Content"},
      {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"}, {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {306, "(Unused)"}, {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
      {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
      {412, "Precondition Failed"}, {413, "Content Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {418, "(Unused)"}, {421, "Misdirected Request"}, {422, "Unprocessable Content"}, {423, "Locked"},
      {424, "Failed Dependency"}, {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
      {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"}, {508, "Loop Detected"}, {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  std::map<long, std::string> expected;
  for (const auto& [code, description] : registry) expected[code] = std::to_string(code) + " " + description;
  // Every other code, unassigned, is shown as its number alone.
  for (long code = 0; code <= 1000; ++code) {
    auto found = expected.find(code);
    EXPECT_EQ(status_with_reason(code), found == expected.end() ? std::to_string(code) : found->second);
  }
}

TEST(Updater, ProgramArguments) {
  EXPECT_EQ(platform::arguments_from_cmdline(std::string("/usr/bin/talvo\0--a\0\0b c\0", 24)),
            (std::vector<std::string>{"--a", "", "b c"}));
  EXPECT_TRUE(platform::arguments_from_cmdline(std::string("talvo\0", 6)).empty());
  EXPECT_TRUE(platform::arguments_from_cmdline("").empty());
}

}  // namespace
}  // namespace talvo
