#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace talvo {

// A file of an update's own folder, open for writing.
class StagedFile {
 public:
  virtual ~StagedFile() = default;
  // Appends `bytes`; the system's text when they could not be written.
  virtual std::expected<void, std::string> write(std::string_view bytes) = 0;
  // Closes the file; the system's text when that fails.
  virtual std::expected<void, std::string> close() = 0;
};

// Where the updater puts a package as it arrives and the installer it gives, and how it starts it.
class InstallerHost {
 public:
  virtual ~InstallerHost() = default;
  // A fresh folder of the temporary folder that only its owner may enter, for one update. "failed to
  // create temporary directory" when none could be made.
  virtual std::expected<std::filesystem::path, std::string> make_folder() = 0;
  // A new file `name` in such a folder that only its owner may read, write and run, open for writing;
  // never an existing file, never through a link. The system's text when it could not be made.
  virtual std::expected<std::unique_ptr<StagedFile>, std::string> create_file(const std::filesystem::path& folder,
                                                                              std::string_view name) = 0;
  // Starts the file `installer` with `arguments` after its path, by argument vector, detached from this
  // program: a session of its own, outside every job, standard input from /dev/null, so that it
  // outlives the program. The system's text when it could not be started.
  virtual std::expected<void, std::string> start(const std::filesystem::path& installer,
                                                 const std::vector<std::string>& arguments) = 0;
  // Removes a folder made by `make_folder` and everything in it.
  virtual void discard(const std::filesystem::path& folder) = 0;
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
