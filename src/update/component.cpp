#include "update/component.hpp"

#include <chrono>
#include <filesystem>
#include <memory>

#include "update/minisign.hpp"
#include "update/package.hpp"
#include "util/url.hpp"

#ifndef TALVO_UPDATE_PACKAGE_KIND
#define TALVO_UPDATE_PACKAGE_KIND "installer"
#endif
#ifndef TALVO_UPDATER_VERSION
#define TALVO_UPDATER_VERSION "0.0.0"
#endif

namespace talvo {
namespace {

constexpr std::chrono::seconds kCheckTimeout{30};

// The HTTP status code registry of the IANA: every assigned code and its description (the registry's
// notes, such as a temporary registration or an obsoleted code, left out).
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 104: return "Upload Resumption Supported";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 306: return "(Unused)";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "(Unused)";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

std::string too_large_text(std::string_view what, std::uint64_t bound) {
  return "the update " + std::string(what) + " is larger than " + std::to_string(bound) + " bytes";
}

}  // namespace

std::string_view compiled_package_kind() { return TALVO_UPDATE_PACKAGE_KIND; }

std::string updater_user_agent() { return "talvo-updater/" TALVO_UPDATER_VERSION; }

std::string status_with_reason(long status) {
  std::string text = std::to_string(status);
  if (auto reason = reason_phrase(status); !reason.empty()) text += " " + std::string(reason);
  return text;
}

Json updater_settings(const AppConfig& config) {
  auto it = config.plugins.find("updater");
  return it == config.plugins.end() ? Json(nullptr) : it->second;
}

std::expected<Updater, std::string> Updater::build(const Json& settings, SemVer current_version,
                                                   std::function<void()> before_exit,
                                                   UpdaterEnvironment environment) {
  Updater updater;
  const Json* endpoints = json_member(settings, "endpoints");
  if (!endpoints || endpoints->is_null() || (endpoints->is_array() && endpoints->empty()))
    return std::unexpected(std::string(kNoEndpoints));
  if (!endpoints->is_array()) return std::unexpected(std::string("invalid type: `endpoints` must be a list of URLs"));
  for (const Json& endpoint : *endpoints) {
    if (!endpoint.is_string()) return std::unexpected(std::string("invalid type: `endpoints` must be a list of URLs"));
    const std::string& text = endpoint.get_ref<const std::string&>();
    auto url = parse_url(text);
    if (!url) return std::unexpected("invalid updater endpoint `" + text + "`: " + url.error());
    if (url->scheme != "https") return std::unexpected(std::string(kInsecureEndpoint));
    updater.endpoints_.push_back(url->serialize());
  }
  if (const Json* pubkey = json_member(settings, "pubkey"); pubkey && !pubkey->is_null()) {
    if (!pubkey->is_string()) return std::unexpected(std::string("invalid type: `pubkey` must be a string"));
    updater.pubkey_ = pubkey->get<std::string>();
  }
  if (const Json* require = json_member(settings, "requireSignedVersion"); require && !require->is_null()) {
    if (!require->is_boolean())
      return std::unexpected(std::string("invalid type: `requireSignedVersion` must be a boolean"));
    updater.require_signed_version_ = require->get<bool>();
  }
  if (!environment.transport || !environment.installer)
    return std::unexpected(std::string("the updater has no connection or installer host"));
  updater.current_version_ = std::move(current_version);
  updater.before_exit_ = std::move(before_exit);
  updater.environment_ = std::move(environment);
  return updater;
}

std::expected<std::optional<AvailableUpdate>, std::string> Updater::check() const {
  const auto target_keys = update_target_keys(environment_.package_kind);
  std::optional<std::string> transport_error;
  for (const std::string& endpoint : endpoints_) {
    const UpdateRequest request{endpoint, "application/json", updater_user_agent(), kCheckTimeout,
                                kMaxUpdateManifestBytes, too_large_text("manifest", kMaxUpdateManifestBytes)};
    auto answer = environment_.transport->get(request, nullptr);
    if (!answer) {
      transport_error = answer.error();
      continue;
    }
    if (answer->status == 204) return std::nullopt;
    if (answer->status < 200 || answer->status > 299) continue;
    auto manifest = read_update_manifest(answer->body, target_keys);
    if (!manifest) return std::unexpected(manifest.error());
    if (manifest->version <= current_version_) return std::nullopt;
    return AvailableUpdate{std::move(manifest->version), std::move(manifest->package)};
  }
  if (transport_error) return std::unexpected(*transport_error);
  return std::unexpected(std::string(kNoValidRelease));
}

std::expected<void, std::string> Updater::download_and_install(const AvailableUpdate& update,
                                                               const DownloadChunkCallback& on_chunk) const {
  InstallerHost& host = *environment_.installer;
  // The update's folder and the package file, made when the package's first bytes arrive.
  std::optional<std::filesystem::path> folder;
  std::unique_ptr<StagedFile> package;
  auto open_package = [&]() -> std::expected<void, std::string> {
    auto made = host.make_folder();
    if (!made) return std::unexpected(made.error());
    folder = std::move(*made);
    auto file = host.create_file(*folder, kPackageFileName);
    if (!file) return std::unexpected(file.error());
    package = std::move(*file);
    return {};
  };
  // Whatever fails leaves nothing behind.
  auto fail = [&](std::string text) -> std::expected<void, std::string> {
    package.reset();
    if (folder) host.discard(*folder);
    return std::unexpected(std::move(text));
  };

  const std::uint64_t bound = environment_.max_package_bytes;
  auto answer = environment_.transport->get(
      {update.package.url, "application/octet-stream", updater_user_agent(), std::nullopt, bound,
       too_large_text("package", bound)},
      [&](std::string_view chunk, std::optional<std::uint64_t> total) -> std::expected<void, std::string> {
        if (!package)
          if (auto opened = open_package(); !opened) return opened;
        if (auto written = package->write(chunk); !written) return written;
        if (on_chunk) on_chunk(chunk.size(), total);
        return {};
      });
  if (!answer) return fail(answer.error());
  if (answer->status < 200 || answer->status > 299)
    return fail("Download request failed with status: " + status_with_reason(answer->status));
  if (!package)
    if (auto opened = open_package(); !opened) return fail(opened.error());  // an empty package
  if (auto closed = package->close(); !closed) return fail(closed.error());
  package.reset();

  // Only verified bytes go further.
  const std::filesystem::path package_file = *folder / std::string(kPackageFileName);
  std::optional<SemVer> signed_version;
  if (require_signed_version_) signed_version = update.version;
  if (auto verified = minisign::verify_package_file(package_file, update.package.signature, pubkey_, signed_version);
      !verified)
    return fail(verified.error());
  auto installer = installer_from_package(package_file, *folder, host);
  if (!installer) return fail(installer.error());

  if (before_exit_) before_exit_();
  if (auto started = host.start(*installer, host.program_arguments()); !started)
    return fail("the installer could not be started: " + started.error());
  if (environment_.end_program) environment_.end_program();
  return {};
}

}  // namespace talvo
