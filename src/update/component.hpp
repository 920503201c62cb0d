#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.hpp"
#include "platform/installer_host.hpp"
#include "platform/update_transport.hpp"
#include "update/manifest.hpp"
#include "util/json.hpp"
#include "util/semver.hpp"

namespace talvo {

// The largest update manifest read: a manifest is a few hundred bytes.
inline constexpr std::uint64_t kMaxUpdateManifestBytes = 64 * 1024;
// The largest update package downloaded.
inline constexpr std::uint64_t kMaxUpdatePackageBytes = 1024ull * 1024 * 1024;

// What the update component needs from the platform, set up once at start-up and shared by every
// updater built from it.
struct UpdaterEnvironment {
  std::shared_ptr<UpdateTransport> transport;
  std::shared_ptr<InstallerHost> installer;
  // Ends the program with status 0 through its normal exit road (the event loop quits); called once the
  // installer runs.
  std::function<void()> end_program;
  // The kind of package this build installs from: the "{kind}" of the target key "linux-x86_64-{kind}".
  std::string package_kind;
  // The largest package downloaded (tests set a small one).
  std::uint64_t max_package_bytes = kMaxUpdatePackageBytes;
};

// The package kind compiled into this build.
std::string_view compiled_package_kind();
// "talvo-updater/{version}": the component's own User-Agent.
std::string updater_user_agent();
// "404 Not Found": the status and its reason phrase as the IANA status code registry gives it (the
// number alone for a code the registry does not assign).
std::string status_with_reason(long status);

// A newer version that the update endpoint offers, with this target's package.
struct AvailableUpdate {
  SemVer version;
  UpdatePlatformEntry package;
};

using DownloadChunkCallback = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;

// The "updater" settings of the compiled configuration, null without them.
Json updater_settings(const AppConfig& config);

// The update component: checks the endpoints, downloads a package, verifies its minisign signature
// and hands over to its installer. Its error texts are English.
class Updater {
 public:
  // From the "updater" settings ("endpoints", "pubkey", "requireSignedVersion") and the running version.
  // `before_exit` runs after every check of the package, just before the installer starts.
  static std::expected<Updater, std::string> build(const Json& settings, SemVer current_version,
                                                   std::function<void()> before_exit, UpdaterEnvironment environment);

  // The endpoints asked in order until one answers: 204 means no update; a 2xx answer is the manifest,
  // whose version must be greater than the running one. None when there is no newer version.
  std::expected<std::optional<AvailableUpdate>, std::string> check() const;

  // Downloads the package into an owner-only file of a folder of its own as it arrives (each chunk
  // reported; a package over the bound is refused, before its body when its size is announced),
  // verifies it from that file, takes its installer, runs the before-exit hook, starts the installer and
  // ends the program. Memory stays the same whatever the package's size. Returns only with an error
  // (the folder then removed), or, once the program's end has been asked for, with nothing.
  std::expected<void, std::string> download_and_install(const AvailableUpdate& update,
                                                        const DownloadChunkCallback& on_chunk) const;

 private:
  Updater() = default;
  std::vector<std::string> endpoints_;
  std::string pubkey_;
  bool require_signed_version_ = false;
  SemVer current_version_;
  std::function<void()> before_exit_;
  UpdaterEnvironment environment_;
};

inline constexpr std::string_view kNoEndpoints = "Updater does not have any endpoints set.";
inline constexpr std::string_view kInsecureEndpoint =
    "The configured updater endpoint must use a secure protocol like `https`.";
inline constexpr std::string_view kNoValidRelease = "Could not fetch a valid release JSON from the remote";

}  // namespace talvo
