#include "operations/journals.hpp"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "operations/helper_process.hpp"
#include "operations/missions.hpp"
#include "util/utf8.hpp"

namespace talvo {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPreviewEntries = 30;

// Each file is read only when it is a regular file within its bound, without waiting: a FIFO, a device
// or an oversized file in a mission folder leaves that folder out, nothing more. The journal is never
// read through a link, as the worker that owns it refuses one; the meta file is read as the
// configuration commands read it.
constexpr platform::ReadLimits kJournalRead{kMaxJournalFileBytes, false};
constexpr platform::ReadLimits kMetaRead{kMaxMetaFileBytes, true};
constexpr char kJournalFile[] = "journal.json";
constexpr char kMetaFile[] = "meta.json";

const Json& member_or_null(const Json& object, std::string_view key) {
  // Never destroyed: the control loop may still list journals while the program exits.
  static const Json* null_value = new Json(nullptr);
  const Json* member = json_member(object, key);
  return member ? *member : *null_value;
}

// The summary's members taken from a journal's text; none when it offers nothing.
std::optional<Json> journal_parts(std::string_view text) {
  auto journal = parse_json_strict(text);
  if (!journal) return std::nullopt;
  const Json* entries = json_member(*journal, "entrees");
  if (!entries || !entries->is_array() || entries->empty()) return std::nullopt;
  std::uint64_t deletions = 0, modifications = 0, moves = 0, creations = 0;
  for (const Json& entry : *entries) {
    const Json* op = json_member(entry, "op");
    if (!op || !op->is_string()) continue;
    const std::string& name = op->get_ref<const std::string&>();
    if (name == "delete") ++deletions;
    else if (name == "modification") ++modifications;
    else if (name == "move") ++moves;
    else if (name == "creation" || name == "mkdir" || name == "copy") ++creations;
  }
  Json preview = Json::array();
  for (auto entry = entries->rbegin(); entry != entries->rend() && preview.size() < kPreviewEntries; ++entry)
    preview.push_back(journal_op_summary(*entry));
  Json parts = Json::object();
  parts["apercu"] = std::move(preview);
  parts["creations"] = creations;
  parts["deplacements"] = moves;
  parts["modifications"] = modifications;
  parts["suppressions"] = deletions;
  parts["total"] = static_cast<std::uint64_t>(entries->size());
  return parts;
}

// Whether what was read may be remembered: the file held still while it was read, and its last
// change is older than the window within which a later change could keep the same stamp.
bool rememberable(const platform::StampedRead& read, std::chrono::nanoseconds racy_window, std::int64_t now_ns) {
  if (!read.steady) return false;
  const std::int64_t latest = std::max(read.stamp.modified_ns, read.stamp.changed_ns);
  return now_ns - latest >= racy_window.count();
}

// The account test of a meta file, from its "accountId" member (none when it has none): the signed-in
// account's own, or for the privileged account one that names nobody.
bool account_matches(const std::optional<Json>& account_member, const std::string& account_id, bool privileged) {
  if (account_id.empty()) return false;
  if (!account_member) return privileged;
  return account_member->is_string() && account_member->get_ref<const std::string&>() == account_id;
}

}  // namespace

Json journal_op_summary(const Json& entry) {
  Json summary = Json::object();
  for (const char* key : {"from", "op", "path", "to"}) summary[key] = member_or_null(entry, key);
  return summary;
}

namespace {

// The folder "sauvegardes" at `path`, made only when it is missing.
std::expected<platform::OpenFolder, std::string> open_backups_dir(const AppHandlePtr& app, const fs::path& path) {
  auto folder = platform::OpenFolder::open(path);
  if (folder) return std::move(*folder);
  if (folder.error() != ENOENT) return std::unexpected(io_error_to_string(folder.error()));
  auto made = ensure_backups_dir(app);
  if (!made) return std::unexpected(made.error());
  auto again = platform::OpenFolder::open(*made);
  if (!again) return std::unexpected(io_error_to_string(again.error()));
  return std::move(*again);
}

}  // namespace

// One pass over the mission folders; `emit` gets each listed summary in order, with the cache's slot
// for its text when the summary is remembered (none when it was built for this call only).
struct JournalScan {
  // The cache's open "sauvegardes" and its stamp. The folder's path is stamped (one system call on an
  // idle poll); a folder removed, moved or replaced since it was opened is opened again, and made again
  // when it is missing.
  static std::expected<std::pair<const platform::OpenFolder*, std::optional<platform::FileStamp>>, std::string>
  backups(const AppHandlePtr& app, JournalCache& cache) {
    if (cache.backups_path_.empty()) {
      auto path = backups_dir_path();
      if (!path) return std::unexpected(path.error());
      cache.backups_path_ = std::move(*path);
    }
    std::optional<platform::FileStamp> stamp = platform::file_stamp(cache.backups_path_);
    if (!stamp || !cache.backups_ || cache.backups_identity_ != std::pair{stamp->device, stamp->inode}) {
      cache.backups_.reset();
      auto opened = open_backups_dir(app, cache.backups_path_);
      if (!opened) return std::unexpected(opened.error());
      cache.backups_.emplace(std::move(*opened));
      stamp = cache.backups_->stamp(".");
      cache.backups_identity_ = stamp ? std::pair{stamp->device, stamp->inode} : decltype(cache.backups_identity_){};
    }
    return std::pair{&*cache.backups_, stamp};
  }

  template <class Emit>
  static std::optional<std::string> run(const AppHandlePtr& app, const State& state, JournalCache& cache, Emit&& emit) {
    std::lock_guard cache_guard(cache.mutex_);
    const std::optional<std::string> running =
        state.current_mission->with([](const std::optional<Mission>& mission) -> std::optional<std::string> {
          if (!mission) return std::nullopt;
          return mission->id;
        });
    // Files are reached by paths relative to the folder.
    auto backups = JournalScan::backups(app, cache);
    if (!backups) return backups.error();
    const platform::OpenFolder* folder = backups->first;
    const std::int64_t now_ns = platform::wall_clock_ns();
    // The folder's own listing, read again only when its stamp changed (or was too recent to trust).
    const std::optional<platform::FileStamp> listing_stamp = backups->second;
    if (!listing_stamp || listing_stamp != cache.listing_stamp_) {
      cache.listing_stamp_.reset();
      auto listed = folder->names();
      if (!listed) return io_error_to_string(listed.error());
      cache.listing_ = std::move(*listed);
      const std::optional<platform::FileStamp> after = folder->stamp(".");
      if (listing_stamp && after == listing_stamp &&
          now_ns - std::max(listing_stamp->modified_ns, listing_stamp->changed_ns) >= cache.racy_window_.count())
        cache.listing_stamp_ = listing_stamp;
    }
    const std::vector<std::string>* names = &cache.listing_;

    const std::uint64_t generation = ++cache.generation_;
    for (const std::string& raw_name : *names) {
      const std::string name = utf8_lossy(raw_name);
      if (running && name == *running) continue;
      // Each mission folder is opened from this one, never through a link in its place: its files are
      // then reached from it.
      auto mission_folder = folder->open_child(raw_name);
      if (!mission_folder) continue;
      JournalCache::Folder& entry = cache.folders_[raw_name];
      entry.generation = generation;
      // Whether everything this summary is built from is remembered.
      bool remembered = true;

      // The journal: read again unless its stamp is the remembered one.
      std::optional<Json> read_parts;
      const std::optional<Json>* parts = &read_parts;
      std::optional<platform::FileStamp> journal_stamp = mission_folder->stamp(kJournalFile);
      if (journal_stamp && entry.journal && entry.journal->stamp == *journal_stamp) {
        parts = &entry.journal->parts;
      } else {
        entry.journal.reset();
        entry.summary.reset();
        entry.text.reset();
        remembered = false;
        if (auto read = mission_folder->read(kJournalFile, kJournalRead)) {
          read_parts = journal_parts(read->bytes);
          if (rememberable(*read, cache.racy_window_, now_ns)) {
            entry.journal = JournalCache::Journal{read->stamp, std::move(read_parts)};
            parts = &entry.journal->parts;
            remembered = true;
          }
        }
      }
      if (!*parts) continue;

      // The meta file: an empty object when it cannot be read or is not JSON.
      std::optional<platform::FileStamp> meta_stamp = mission_folder->stamp(kMetaFile);
      JournalCache::Meta read_meta{{}, std::nullopt, nullptr};
      const JournalCache::Meta* meta = &read_meta;
      if (meta_stamp && entry.meta && entry.meta->stamp == *meta_stamp) {
        meta = &*entry.meta;
      } else {
        entry.meta.reset();
        entry.summary.reset();
        entry.text.reset();
        bool kept = false;
        if (auto read = mission_folder->read(kMetaFile, kMetaRead)) {
          if (auto value = parse_json_strict(read->bytes)) {
            if (const Json* account = json_member(*value, "accountId")) read_meta.account_id = *account;
            read_meta.root = member_or_null(*value, "root");
          }
          read_meta.stamp = read->stamp;
          if (rememberable(*read, cache.racy_window_, now_ns)) {
            entry.meta = std::move(read_meta);
            meta = &*entry.meta;
            kept = true;
          }
        }
        remembered = remembered && kept;
      }

      // The account test, afresh: the account id, then the privileged flag, held together.
      bool listed;
      {
        auto account_guard = state.account_id->lock();
        auto privileged_guard = state.privileged_account->lock();
        listed = account_matches(meta->account_id, state.account_id->unsafe_value(),
                                 state.privileged_account->unsafe_value());
      }
      if (!listed) continue;

      auto build = [&] {
        Json summary = **parts;
        summary["dossier"] = meta->root;
        summary["mission"] = name;
        return summary;
      };
      if (remembered) {
        if (!entry.summary) entry.summary = build();
        emit(*entry.summary, &entry.text);
      } else {
        entry.summary.reset();
        entry.text.reset();
        emit(build(), nullptr);
      }
    }
    // Folders gone since the last call are forgotten.
    std::erase_if(cache.folders_, [generation](const auto& item) { return item.second.generation != generation; });
    return std::nullopt;
  }
};

std::expected<Json, std::string> list_pending_journals(const AppHandlePtr& app, const State& state) {
  JournalCache fresh;
  return list_pending_journals(app, state, fresh);
}

std::expected<Json, std::string> list_pending_journals(const AppHandlePtr& app, const State& state,
                                                       JournalCache& cache) {
  Json missions = Json::array();
  auto failed = JournalScan::run(app, state, cache, [&](const Json& summary, std::optional<std::string>*) {
    missions.push_back(summary);
  });
  if (failed) return std::unexpected(*failed);
  Json result = Json::object();
  result["missions"] = std::move(missions);
  return result;
}

std::expected<std::string, std::string> list_pending_journals_text(const AppHandlePtr& app, const State& state,
                                                                   JournalCache& cache) {
  std::string text = "[";
  text.reserve(cache.text_capacity_);
  auto failed = JournalScan::run(app, state, cache, [&](const Json& summary, std::optional<std::string>* slot) {
    if (text.size() > 1) text.push_back(',');
    if (!slot) {
      text += to_json_text(summary);
      return;
    }
    if (!*slot) *slot = to_json_text(summary);
    text += **slot;
  });
  if (failed) return std::unexpected(*failed);
  text.push_back(']');
  cache.text_capacity_ = text.size();
  return text;
}

}  // namespace talvo
