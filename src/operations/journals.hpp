#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/app_handle.hpp"
#include "core/state.hpp"
#include "platform/file_stamp.hpp"
#include "util/json.hpp"

namespace talvo {

// The largest "journal.json" that the listing reads: the worker reads no larger journal either.
inline constexpr std::uint64_t kMaxJournalFileBytes = 16 * 1024 * 1024;
// The largest "meta.json" that the listing reads (the program writes a few hundred bytes).
inline constexpr std::uint64_t kMaxMetaFileBytes = 1024 * 1024;

// The preview of one journal entry: {"from", "op", "path", "to"}, each a copy of the entry's member of
// that name, null when it lacks it.
Json journal_op_summary(const Json& entry);

// What the listing remembers of each mission folder between two calls, so that a status every second
// does not read and parse every journal again. A file is read again as soon as its inode, size,
// modification time or change time differs from the one remembered; a file that changed while it was
// read, or was changed within `racy_window` of being read (a change within the file system's time
// granularity could leave its stamp as it was), is not remembered at all. The account test and the
// order of the folders are never remembered: every call decides them afresh.
class JournalCache {
 public:
  JournalCache() = default;
  explicit JournalCache(std::chrono::nanoseconds racy_window) : racy_window_(racy_window) {}

  struct Journal {
    platform::FileStamp stamp;
    // The summary's members read from the journal ("apercu", the counts and "total"), or none when the
    // journal offers nothing (not JSON, no entries).
    std::optional<Json> parts;
  };
  struct Meta {
    platform::FileStamp stamp;
    std::optional<Json> account_id;  // the "accountId" member when there is one
    Json root;                       // the "root" member, null when missing
  };
  struct Folder {
    std::optional<Journal> journal;
    std::optional<Meta> meta;
    std::optional<Json> summary;      // built from the remembered journal and meta
    std::optional<std::string> text;  // the summary as JSON text
    std::uint64_t generation = 0;     // the last call that saw the folder
  };

 private:
  friend struct JournalScan;
  friend std::expected<std::string, std::string> list_pending_journals_text(const AppHandlePtr&, const State&,
                                                                            JournalCache&);
  std::mutex mutex_;
  std::chrono::nanoseconds racy_window_ = std::chrono::seconds(1);
  std::unordered_map<std::string, Folder> folders_;
  // The listing of "sauvegardes" itself, kept while the folder's stamp stays the same: adding,
  // removing or renaming a mission folder changes it.
  std::optional<platform::FileStamp> listing_stamp_;
  std::vector<std::string> listing_;
  // "sauvegardes" kept open between calls, with its path and the device and inode it was opened at:
  // each call stamps the path and opens the folder again only when it leads elsewhere.
  std::filesystem::path backups_path_;
  std::optional<platform::OpenFolder> backups_;
  std::pair<std::uint64_t, std::uint64_t> backups_identity_{0, 0};
  std::uint64_t generation_ = 0;
  std::size_t text_capacity_ = 0;  // the length of the last text, reserved for the next
};

// The past missions of the signed-in account whose journal has entries: {"missions": [summary, ...]}
// in the order in which the folder listing gives them, or the error text when the folder
// "sauvegardes" cannot be had or listed. The running mission's folder is left out. Every call reads
// every folder afresh.
std::expected<Json, std::string> list_pending_journals(const AppHandlePtr& app, const State& state);

// The same answer, reading again only the files that changed since the last call with `cache`.
std::expected<Json, std::string> list_pending_journals(const AppHandlePtr& app, const State& state,
                                                       JournalCache& cache);

// The "missions" array of that answer already written as compact JSON text, as the status sends it:
// each summary is written once and kept with the cache, so a status costs no more than the folder
// walk and the unchanged texts put end to end.
std::expected<std::string, std::string> list_pending_journals_text(const AppHandlePtr& app, const State& state,
                                                                   JournalCache& cache);

}  // namespace talvo
