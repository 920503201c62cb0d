// Something else than a regular file in a stored file's place (a FIFO, a folder, a device behind a
// link) reads as an unreadable file, at once: no reader and no writer holding the account's lock can
// be held by it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>

#include "core/autorisations.hpp"
#include "core/whole_pc_duration.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "support/link_fixture.hpp"
#include "util/base64.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs `read` on a thread of its own; false when it is still blocked after five seconds, in which
// case every FIFO of `fifos` gets a writer that closes at once, so the reader ends and the test can
// report the failure.
bool returns_without_waiting(const std::function<void()>& read, const std::vector<fs::path>& fifos) {
  auto done = std::async(std::launch::async, read);
  if (done.wait_for(5s) == std::future_status::ready) return true;
  for (const fs::path& fifo : fifos) {
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  done.wait();
  return false;
}

void make_fifo(const fs::path& path) {
  fs::create_directories(path.parent_path());
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

TEST(StoredFiles, OnlyARegularFileIsRead) {
  testing::TempHome home;
  const fs::path dir = home.folder("lecture");
  std::ofstream(dir / "regulier") << "contenu";
  fs::create_symlink(dir / "regulier", dir / "lien-regulier");
  make_fifo(dir / "fifo");
  fs::create_symlink(dir / "fifo", dir / "lien-fifo");
  fs::create_directory(dir / "dossier");
  fs::create_symlink("/dev/null", dir / "lien-peripherique");

  struct Case {
    const char* name;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"regulier", "contenu"},        {"lien-regulier", "contenu"}, {"fifo", std::nullopt},
      {"lien-fifo", std::nullopt},    {"dossier", std::nullopt},    {"lien-peripherique", std::nullopt},
      {"absent", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<std::string> got;
    EXPECT_TRUE(returns_without_waiting(
        [&] {
          if (auto read = platform::read_whole_file(dir / c.name, 1024)) got = std::move(*read);
        },
        {dir / "fifo"}))
        << c.name;
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(StoredFiles, AFifoInPlaceOfAnAccountsFilesReadsAsMissing) {
  testing::TempHome home;
  const std::string account = "acc-1";
  const fs::path permissions = autorisations_file_path(home.permissions(), account);
  const fs::path duration = home.preferences() / (base64url_encode(account) + ".duree-tout");
  make_fifo(permissions);
  make_fifo(duration);
  const std::vector<fs::path> fifos{permissions, duration};

  // The reader of the permissions, and a writer that reads them under the account's lock.
  std::vector<Autorisation> read;
  EXPECT_TRUE(returns_without_waiting([&] { read = read_autorisations(home.permissions(), account); }, fifos));
  EXPECT_TRUE(read.empty());
  std::expected<bool, std::string> updated;
  EXPECT_TRUE(returns_without_waiting(
      [&] {
        updated = update_autorisations(home.permissions(), account, [](std::vector<Autorisation>& records) {
          EXPECT_TRUE(records.empty());
          return true;
        });
      },
      fifos));
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_TRUE(fs::is_regular_file(permissions)) << "the write replaces what was there";

  // The whole-PC duration reads as its default.
  State state = new_state(nullptr, nullptr, "https://talvo.test");
  state.account_id->set(account);
  state.whole_pc_minutes->set(480);
  EXPECT_TRUE(returns_without_waiting([&] { restore_whole_pc_duration(nullptr, state); }, fifos));
  EXPECT_EQ(state.whole_pc_minutes->get(), 60u);
}

TEST(StoredFiles, EachReadHasItsBoundAndAClearError) {
  testing::TempHome home;
  const fs::path dir = home.folder("bornes");
  std::ofstream(dir / "dix-octets") << "0123456789";
  make_fifo(dir / "fifo");
  struct Case {
    const char* name;
    std::uint64_t bound;
    std::optional<std::string> expected;
    std::string error;  // after "Le fichier « {path} »"
  };
  const Case cases[] = {
      {"dix-octets", 10, "0123456789", ""},
      {"dix-octets", 9, std::nullopt, " dépasse 9 octets : il n’est pas lu."},
      {"dix-octets", 0, std::nullopt, " dépasse 0 octets : il n’est pas lu."},
      {"fifo", 1024, std::nullopt, " n’est pas un fichier ordinaire : il n’est pas lu."},
      {"absent", 1024, std::nullopt, " est illisible : No such file or directory."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " within " + std::to_string(c.bound));
    auto read = platform::read_whole_file(dir / c.name, c.bound);
    if (c.expected) {
      ASSERT_TRUE(read) << read.error().text;
      EXPECT_EQ(*read, *c.expected);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().text, "Le fichier « " + (dir / c.name).string() + " »" + c.error);
    }
  }
}

TEST(StoredFiles, AHugeSparseFileInPlaceOfAnAccountsFilesReadsAsMissing) {
  testing::TempHome home;
  const std::string account = "acc-1";
  const fs::path permissions = autorisations_file_path(home.permissions(), account);
  const fs::path duration = home.preferences() / (base64url_encode(account) + ".duree-tout");
  const fs::path user_dirs = home.root() / "config" / "user-dirs.dirs";
  for (const fs::path& file : {permissions, duration, user_dirs}) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "x";
    ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(200ULL << 30)), 0) << file;
  }
  std::vector<Autorisation> read;
  ASSERT_NO_THROW(read = read_autorisations(home.permissions(), account));
  EXPECT_TRUE(read.empty());
  State state = new_state(nullptr, nullptr, "https://talvo.test");
  state.account_id->set(account);
  state.whole_pc_minutes->set(480);
  ASSERT_NO_THROW(restore_whole_pc_duration(nullptr, state));
  EXPECT_EQ(state.whole_pc_minutes->get(), 60u);
  std::expected<fs::path, std::string> desktop;
  ASSERT_NO_THROW(desktop = platform::desktop_dir());
  ASSERT_TRUE(desktop) << desktop.error();
  EXPECT_EQ(*desktop, home.home() / "Desktop");
}

}  // namespace
}  // namespace talvo
