// The installer side of the updater on this system: the staged file and its folder, and an installer
// started detached from the program (its own session, nothing of the program's files, the program's
// arguments after its path).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/installer_host.hpp"
#include "support/gui_harness.hpp"
#include "support/update_signing.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// TMPDIR pointed at `dir` for the test's length.
class TemporaryFolderVariable {
 public:
  explicit TemporaryFolderVariable(const std::string& dir) {
    if (const char* old = std::getenv("TMPDIR")) saved_ = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TemporaryFolderVariable() {
    if (saved_)
      ::setenv("TMPDIR", saved_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }

 private:
  std::optional<std::string> saved_;
};

// `bytes` written as the file `name` of a folder just made by `host`.
std::expected<fs::path, std::string> staged_file(InstallerHost& host, const std::string& name, std::string_view bytes) {
  auto folder = host.make_folder();
  if (!folder) return std::unexpected(folder.error());
  auto file = host.create_file(*folder, name);
  if (!file) return std::unexpected(file.error());
  if (auto written = (*file)->write(bytes); !written) return std::unexpected(written.error());
  if (auto closed = (*file)->close(); !closed) return std::unexpected(closed.error());
  return *folder / name;
}

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0xFFFF;
}

TEST(UpdateInstaller, StagedOwnerOnlyAndStartedOutsideTheProgram) {
  testing::ScratchFolder scratch("talvo-update-installer");
  TemporaryFolderVariable tmpdir(scratch.path().string());
  auto host = platform::system_installer_host();

  // A descriptor of the program that is not closed on exec: the installer must not get it.
  const int leaked = ::open((scratch.path() / "ouvert").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(leaked, 3);
  const fs::path record = scratch.path() / "record";
  const std::string script = "#!/bin/sh\n"
                             "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record.string() + ".args'\n"
                             "if [ -e /proc/$$/fd/" + std::to_string(leaked) + " ]; then echo fd; fi > '" +
                             record.string() + ".fd'\n"
                             "readlink /proc/$$/fd/0 > '" + record.string() + ".stdin'\n"
                             "set -- $(cat /proc/$$/stat)\n"
                             "echo \"$4 $5 $6\" > '" + record.string() + ".tmp' && mv '" + record.string() +
                             ".tmp' '" + record.string() + "'\n";
  auto staged = staged_file(*host, "talvo-desktop-installer", script);
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(staged->parent_path().parent_path(), scratch.path());
  EXPECT_TRUE(staged->parent_path().filename().string().starts_with("talvo-update-"));
  EXPECT_EQ(mode_of(staged->parent_path()), 0700u);
  EXPECT_EQ(mode_of(*staged), 0700u);
  EXPECT_EQ(testing::read_bytes(*staged), script);

  const std::vector<std::string> arguments{"--option", "deux mots", "", "é"};
  auto started = host->start(*staged, arguments);
  ::close(leaked);
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(record); }, 30s, 50ms)) << "the installer never ran";

  std::ifstream args_in(record.string() + ".args");
  std::vector<std::string> received;
  for (std::string line; std::getline(args_in, line);) received.push_back(line);
  EXPECT_EQ(received, arguments);
  EXPECT_EQ(testing::read_bytes(record.string() + ".fd"), "");
  EXPECT_EQ(testing::read_bytes(record.string() + ".stdin"), "/dev/null\n");
  std::istringstream ids(testing::read_bytes(record));
  long parent = 0, group = 0, session = 0;
  ASSERT_TRUE(ids >> parent >> group >> session);
  EXPECT_NE(parent, ::getpid()) << "the installer is the program's child";
  EXPECT_NE(group, ::getpgrp()) << "the installer is in the program's process group";
  EXPECT_NE(session, ::getsid(0)) << "the installer is in the program's session";

  host->discard(staged->parent_path());
  EXPECT_FALSE(fs::exists(staged->parent_path()));
}

TEST(UpdateInstaller, FailuresToStageOrStart) {
  testing::ScratchFolder scratch("talvo-update-installer-ko");
  auto host = platform::system_installer_host();
  {
    TemporaryFolderVariable tmpdir((scratch.path() / "absent").string());
    auto folder = host->make_folder();
    EXPECT_EQ(folder ? std::string("made") : folder.error(), "failed to create temporary directory");
  }
  TemporaryFolderVariable tmpdir(scratch.path().string());
  auto staged = staged_file(*host, "talvo-desktop-installer", "#!/chemin/absent/interprete\n");
  ASSERT_TRUE(staged) << staged.error();
  auto started = host->start(*staged, {});
  EXPECT_EQ(started ? std::string("started") : started.error(), "No such file or directory (os error 2)");

  // A file is only ever made new: never over an existing one, never through a link.
  const fs::path folder = staged->parent_path();
  fs::create_symlink(scratch.path() / "cible", folder / "lien");
  for (const char* name : {"talvo-desktop-installer", "lien"}) {
    SCOPED_TRACE(name);
    auto again = host->create_file(folder, name);
    EXPECT_EQ(again ? std::string("made") : again.error(), "File exists (os error 17)");
  }
  EXPECT_FALSE(fs::exists(scratch.path() / "cible"));
  host->discard(folder);
  EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace talvo
