// The journal listing over real mission folders under a scratch XDG data folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/state.hpp"
#include "operations/journals.hpp"
#include "platform/files.hpp"
#include "support/link_fixture.hpp"
#include "util/uuid.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kMaxJournalFileBytes = 16*1024*1024, kMaxMetaFileBytes = 1024*1024;

Json entry(const std::string& op, const std::string& path) { return Json{{"op", op}, {"path", path}}; }

// A journal of `count` modifications of "f1.txt" .. "f{count}.txt".
std::string journal_of(int count) {
  Json entries = Json::array();
  for (int i = 1; i <= count; ++i) entries.push_back(entry("modification", "f" + std::to_string(i) + ".txt"));
  return to_json_text(Json{{"entrees", entries}, {"version", 1}});
}

std::string meta_for(const std::string& account, const std::string& root) {
  return to_json_text(Json{{"accountId", account}, {"at", 1}, {"mission", "m"}, {"perimetre", "dossier"}, {"root", root}});
}

// The resident memory of this process, in bytes.
std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Runs `body` on a thread of its own and waits for it, so that a listing that blocks or reads without
// end fails instead of hanging the test: past `limit`, `fifos` are opened for writing again and again,
// which lets every open blocked on one return (the body then ends and the test fails); a body whose
// memory grows by more than 256 MiB ends the test program at once, as failed.
bool finishes_in_bounds(const std::function<void()>& body, const std::vector<fs::path>& fifos,
                        std::chrono::seconds limit = std::chrono::seconds(10)) {
  const std::uint64_t baseline = resident_bytes();
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread runner([&] {
    body();
    done.set_value();
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool in_time = true;
  while (finished.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    if (resident_bytes() > baseline + (256u << 20)) {
      std::fprintf(stderr, "FAILED: the listing read without end (its memory kept growing)\n");
      std::fflush(stderr);
      std::_Exit(1);
    }
    if (!in_time || std::chrono::steady_clock::now() > deadline) {
      in_time = false;
      for (const fs::path& fifo : fifos) {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      }
    }
  }
  runner.join();
  return in_time;
}

class JournalListing : public ::testing::Test {
 protected:
  JournalListing() { testing::sign_in(state); }

  // A mission folder with the given files (none: the file is absent).
  fs::path mission(const std::string& name, std::optional<std::string> journal, std::optional<std::string> meta) {
    const fs::path folder = home.backups() / name;
    fs::create_directories(folder);
    if (journal) write(folder / "journal.json", *journal);
    if (meta) write(folder / "meta.json", *meta);
    return folder;
  }
  static void write(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

  // The listing, checked against a fresh one when a cache is used.
  Json missions(JournalCache* cache = nullptr) {
    auto fresh = list_pending_journals(nullptr, state);
    EXPECT_TRUE(fresh) << fresh.error();
    if (!fresh) return nullptr;
    if (cache) {
      // Both forms through the cache say what a fresh listing says.
      auto cached = list_pending_journals(nullptr, state, *cache);
      auto text = list_pending_journals_text(nullptr, state, *cache);
      EXPECT_TRUE(cached && text);
      if (cached && text) {
        EXPECT_EQ(*cached, *fresh);
        EXPECT_EQ(*text, to_json_text((*fresh)["missions"]));
      }
    }
    return (*fresh)["missions"];
  }
  std::vector<std::string> names(JournalCache* cache = nullptr) {
    std::vector<std::string> listed;
    for (const Json& summary : missions(cache)) listed.push_back(summary["mission"]);
    std::sort(listed.begin(), listed.end());
    return listed;
  }

  testing::TempHome home;
  State state = new_state(nullptr, nullptr, "https://talvo.test");
};

TEST_F(JournalListing, SummaryCountsAndPreview) {
  Json entries = Json::array({entry("delete", "a"), entry("modification", "b"),
                              Json{{"op", "move"}, {"from", "c"}, {"to", "d"}}, entry("creation", "e"),
                              entry("mkdir", "f"), Json{{"op", "copy"}, {"from", "g"}, {"to", "h"}},
                              entry("rename", "i"), Json{{"path", "j"}}, Json{{"op", 5}, {"path", "k"}}, "pas un objet"});
  mission("m-1", to_json_text(Json{{"entrees", entries}}), meta_for("acc-1", "/home/u/Projet"));
  const Json listed = missions();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(to_json_text(listed[0]),
            R"({"apercu":[{"from":null,"op":null,"path":null,"to":null},{"from":null,"op":5,"path":"k","to":null},)"
            R"({"from":null,"op":null,"path":"j","to":null},{"from":null,"op":"rename","path":"i","to":null},)"
            R"({"from":"g","op":"copy","path":null,"to":"h"},{"from":null,"op":"mkdir","path":"f","to":null},)"
            R"({"from":null,"op":"creation","path":"e","to":null},{"from":"c","op":"move","path":null,"to":"d"},)"
            R"({"from":null,"op":"modification","path":"b","to":null},{"from":null,"op":"delete","path":"a","to":null}],)"
            R"("creations":3,"deplacements":1,"dossier":"/home/u/Projet","mission":"m-1","modifications":1,)"
            R"("suppressions":1,"total":10})");

  // 31 entries: the total counts them all, the preview holds the last 30, newest first.
  mission("m-1", journal_of(31), std::nullopt);
  const Json long_one = missions()[0];
  EXPECT_EQ(long_one["total"], 31);
  ASSERT_EQ(long_one["apercu"].size(), 30u);
  EXPECT_EQ(long_one["apercu"][0]["path"], "f31.txt");
  EXPECT_EQ(long_one["apercu"][29]["path"], "f2.txt");
}

TEST_F(JournalListing, WhoSeesWhichFolder) {
  mission("mine", journal_of(2), meta_for("acc-1", "/r/mine"));
  mission("other-account", journal_of(2), meta_for("acc-2", "/r/other"));
  mission("null-account", journal_of(2), R"({"accountId":null,"root":"/r/null"})");
  mission("number-account", journal_of(2), R"({"accountId":1,"root":"/r/n"})");
  mission("no-meta", journal_of(2), std::nullopt);
  mission("bad-meta", journal_of(2), "{\"accountId\":");
  mission("no-root", journal_of(2), R"({"accountId":"acc-1"})");
  mission("empty-journal", R"({"entrees":[]})", meta_for("acc-1", "/r"));
  mission("no-journal", std::nullopt, meta_for("acc-1", "/r"));
  mission("half-written", journal_of(3).substr(0, 40), meta_for("acc-1", "/r"));
  mission("entrees-not-array", R"({"entrees":{"op":"delete"}})", meta_for("acc-1", "/r"));
  mission("journal-is-array", R"([{"op":"delete"}])", meta_for("acc-1", "/r"));
  write(home.backups() / "loose-file.json", journal_of(2));

  struct Case {
    const char* account;
    bool privileged;
    std::vector<std::string> listed;
  } cases[] = {
      {"acc-1", false, {"mine", "no-root"}},
      {"acc-1", true, {"bad-meta", "mine", "no-meta", "no-root"}},
      {"acc-2", false, {"other-account"}},
      {"", true, {}},  // nobody signed in
  };
  JournalCache cache(std::chrono::nanoseconds(0));
  for (const Case& c : cases) {
    state.account_id->set(c.account);
    state.privileged_account->set(c.privileged);
    EXPECT_EQ(names(&cache), c.listed) << c.account << (c.privileged ? " privileged" : "");
  }
  state.account_id->set("acc-1");
  state.privileged_account->set(true);
  std::map<std::string, Json> folders;
  for (const Json& summary : missions()) folders[summary["mission"]] = summary["dossier"];
  EXPECT_EQ(folders["no-meta"], nullptr);
  EXPECT_EQ(folders["no-root"], nullptr);
  EXPECT_EQ(folders["mine"], "/r/mine");
}

TEST_F(JournalListing, FollowsTheFolderListingAndLeavesOutTheRunningMission) {
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) {
    ids.push_back(new_uuid_v4());
    mission(ids.back(), journal_of(1), meta_for("acc-1", "/r"));
  }
  Mission running;
  running.id = ids[2];
  state.current_mission->set(running);
  std::vector<std::string> in_listing_order;
  for (const auto& item : fs::directory_iterator(home.backups()))
    if (item.path().filename() != ids[2]) in_listing_order.push_back(item.path().filename());
  std::vector<std::string> listed;
  for (const Json& summary : missions()) listed.push_back(summary["mission"]);
  EXPECT_EQ(listed, in_listing_order);

  // Listed again in the first listing after the mission stopped.
  state.current_mission->set(std::nullopt);
  EXPECT_EQ(missions().size(), 6u);
}

TEST_F(JournalListing, AFileThatIsNoRegularFileOrTooLargeLeavesOnlyItsFolderOut) {
  const std::string meta = meta_for("acc-1", "/r");
  // Valid JSON made one byte too long by white space, which JSON allows after the value.
  auto padded = [](std::string text, std::uint64_t bound) { return text + std::string(bound + 1 - text.size(), ' '); };
  const fs::path elsewhere = home.folder("ailleurs");
  write(elsewhere / "journal.json", journal_of(2));
  write(elsewhere / "meta.json", meta);
  std::vector<fs::path> fifos;
  auto fifo = [&](const fs::path& file) {
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    fifos.push_back(file);
  };
  auto link_to = [](const fs::path& target) { return [target](const fs::path& file) { fs::create_symlink(target, file); }; };
  struct Case {
    const char* folder;
    const char* file;  // the file planted in place of a good one
    std::function<void(const fs::path&)> plant;
  };
  const Case cases[] = {
      {"journal-fifo", "journal.json", fifo},
      {"journal-device", "journal.json", link_to("/dev/zero")},
      {"journal-oversized", "journal.json",
       [&](const fs::path& file) { write(file, padded(journal_of(2), kMaxJournalFileBytes)); }},
      // The worker refuses a journal that is a link: it is not offered.
      {"journal-link", "journal.json", link_to(elsewhere / "journal.json")},
      {"meta-fifo", "meta.json", fifo},
      {"meta-device", "meta.json", link_to("/dev/zero")},
      {"meta-oversized", "meta.json", [&](const fs::path& file) { write(file, padded(meta, kMaxMetaFileBytes)); }},
      {"meta-link", "meta.json", link_to(elsewhere / "meta.json")},
  };
  mission("good", journal_of(1), meta);
  // A mission folder that is itself a link, to a folder holding a good journal and meta file: it is
  // never followed.
  fs::create_symlink(elsewhere, home.backups() / "folder-link");
  for (const Case& c : cases) {
    const bool journal = std::string(c.file) == "journal.json";
    const fs::path folder = mission(c.folder, journal ? std::nullopt : std::optional(journal_of(2)),
                                    journal ? std::optional(meta) : std::nullopt);
    c.plant(folder / c.file);
  }

  // An unreadable meta file counts as an empty one: only the privileged account sees those folders,
  // without their folder path.
  struct Account {
    bool privileged;
    std::vector<std::string> listed;
  };
  const std::set<std::string> unread_meta = {"meta-device", "meta-fifo", "meta-oversized"};
  const Account accounts[] = {
      {false, {"good", "meta-link"}},
      {true, {"good", "meta-device", "meta-fifo", "meta-link", "meta-oversized"}},
  };
  JournalCache cache(std::chrono::nanoseconds(0));
  for (const Account& account : accounts) {
    SCOPED_TRACE(account.privileged ? "privileged" : "not privileged");
    state.privileged_account->set(account.privileged);
    for (int call = 0; call < 2; ++call) {
      std::vector<std::string> listed;
      Json summaries;
      ASSERT_TRUE(finishes_in_bounds(
          [&] {
            listed = names(&cache);
            summaries = missions();
          },
          fifos))
          << "the listing blocked on a FIFO";
      EXPECT_EQ(listed, account.listed);
      for (const Json& summary : summaries) {
        const bool meta_unread = unread_meta.contains(summary["mission"].get<std::string>());
        EXPECT_EQ(summary["dossier"], meta_unread ? Json(nullptr) : Json("/r")) << summary["mission"];
      }
    }
  }
}

TEST_F(JournalListing, WithoutTheBackupsFolderTheListingFails) {
  // The data folder is a file: "sauvegardes" cannot be created there.
  fs::create_directories(home.root() / "data");
  write(home.root() / "data" / "fr.talvo.desktop.test", "");
  EXPECT_FALSE(list_pending_journals(nullptr, state));
}

TEST_F(JournalListing, CacheReadsAgainWhatChanged) {
  JournalCache cache(std::chrono::nanoseconds(0));
  const fs::path a = mission("a", journal_of(2), meta_for("acc-1", "/r/a"));
  const fs::path b = mission("b", journal_of(3), meta_for("acc-1", "/r/b"));
  EXPECT_EQ(names(&cache), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(names(&cache), (std::vector<std::string>{"a", "b"}));

  // In place (same inode, new size), and replaced (new inode), as the worker writes it.
  write(a / "journal.json", journal_of(4));
  ASSERT_TRUE(platform::write_file_atomically(b / "journal.json", journal_of(5)));
  missions(&cache);
  // The meta file changes hands; then the account itself changes, with no file touched.
  write(a / "meta.json", meta_for("acc-two", "/r/a"));
  EXPECT_EQ(names(&cache), (std::vector<std::string>{"b"}));
  state.account_id->set("acc-two");
  EXPECT_EQ(names(&cache), (std::vector<std::string>{"a"}));
  state.account_id->set("acc-1");

  // A journal caught half-written is left out, and listed once complete.
  const std::string full = journal_of(6);
  write(b / "journal.json", full.substr(0, full.size() / 2));
  EXPECT_EQ(names(&cache), (std::vector<std::string>{}));
  write(b / "journal.json", full);
  EXPECT_EQ(names(&cache), (std::vector<std::string>{"b"}));
  EXPECT_EQ(missions(&cache)[0]["total"], 6);

  // Emptied, removed, and a new folder.
  write(b / "journal.json", R"({"entrees":[]})");
  mission("c", journal_of(1), meta_for("acc-1", "/r/c"));
  EXPECT_EQ(names(&cache), (std::vector<std::string>{"c"}));
  fs::remove_all(home.backups() / "c");
  EXPECT_EQ(names(&cache), (std::vector<std::string>{}));
}

TEST_F(JournalListing, CacheFollowsTheBackupsFolderWhenItIsReplacedOrRemoved) {
  JournalCache cache(std::chrono::nanoseconds(0));
  mission("a", journal_of(1), meta_for("acc-1", "/r/a"));
  EXPECT_EQ(names(&cache), (std::vector<std::string>{"a"}));

  // Moved aside and made again with other missions: the listing is the new folder's.
  fs::rename(home.backups(), home.backups().parent_path() / "ancienne");
  mission("b", journal_of(2), meta_for("acc-1", "/r/b"));
  EXPECT_EQ(names(&cache), (std::vector<std::string>{"b"}));

  // Removed: made again, empty.
  fs::remove_all(home.backups());
  EXPECT_EQ(names(&cache), (std::vector<std::string>{}));
  EXPECT_TRUE(fs::is_directory(home.backups()));
  mission("c", journal_of(1), meta_for("acc-1", "/r/c"));
  EXPECT_EQ(names(&cache), (std::vector<std::string>{"c"}));
}

}  // namespace
}  // namespace talvo
