#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace talvo {

// Where the updater puts a verified installer and how it starts it.
class InstallerHost {
 public:
  virtual ~InstallerHost() = default;
  // Writes `bytes` as a file that only its owner may read, write and run, in a fresh folder of the
  // temporary folder that only its owner may enter; the file's path. "failed to create temporary
  // directory" when no folder could be made, the system's text when the file could not be written.
  virtual std::expected<std::filesystem::path, std::string> stage(std::string_view bytes) = 0;
  // Starts the staged file with `arguments` after its path, by argument vector, detached from this
  // program: a session of its own, outside every job, standard input from /dev/null, so that it
  // outlives the program. The system's text when it could not be started.
  virtual std::expected<void, std::string> start(const std::filesystem::path& installer,
                                                 const std::vector<std::string>& arguments) = 0;
  // Removes a staged file and its folder.
  virtual void discard(const std::filesystem::path& installer) = 0;
  // This program's own command-line arguments, without the program's name.
  virtual std::vector<std::string> program_arguments() = 0;
};

inline constexpr std::string_view kNoTemporaryFolder = "failed to create temporary directory";

namespace platform {
std::shared_ptr<InstallerHost> system_installer_host();
// The arguments after the program name in a /proc/{pid}/cmdline text (NUL-separated).
std::vector<std::string> arguments_from_cmdline(std::string_view cmdline);
}  // namespace platform

}  // namespace talvo
