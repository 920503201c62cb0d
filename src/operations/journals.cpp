#include "operations/journals.hpp"

#include <filesystem>
#include <system_error>

#include "operations/helper_process.hpp"
#include "operations/missions.hpp"
#include "operations/policy/paths.hpp"
#include "util/utf8.hpp"

namespace talvo {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPreviewEntries = 30;

const Json& member_or_null(const Json& object, std::string_view key) {
  static const Json null_value = nullptr;
  const Json* member = json_member(object, key);
  return member ? *member : null_value;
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

}  // namespace

Json journal_op_summary(const Json& entry) {
  Json summary = Json::object();
  for (const char* key : {"from", "op", "path", "to"}) summary[key] = member_or_null(entry, key);
  return summary;
}

std::expected<Json, std::string> list_pending_journals(const AppHandlePtr& app, const State& state) {
  JournalCache fresh;
  return list_pending_journals(app, state, fresh);
}

std::expected<Json, std::string> list_pending_journals(const AppHandlePtr& app, const State& state,
                                                       JournalCache& cache) {
  std::lock_guard cache_guard(cache.mutex_);
  const std::optional<std::string> running =
      state.current_mission->with([](const std::optional<Mission>& mission) -> std::optional<std::string> {
        if (!mission) return std::nullopt;
        return mission->id;
      });
  auto backups = ensure_backups_dir(app);
  if (!backups) return std::unexpected(backups.error());

  std::error_code error;
  fs::directory_iterator listing(*backups, error);
  if (error) return std::unexpected(io_error_to_string(error.value()));

  const std::int64_t now_ns = platform::wall_clock_ns();
  std::unordered_map<std::string, JournalCache::Folder> seen;
  Json missions = Json::array();
  for (; listing != fs::directory_iterator(); listing.increment(error)) {
    if (error) break;
    const fs::path folder = listing->path();
    const std::string name = utf8_lossy(folder.filename().string());
    if (running && name == *running) continue;

    auto remembered = cache.folders_.find(name);
    JournalCache::Folder entry;
    if (remembered != cache.folders_.end()) entry = std::move(remembered->second);

    // The journal: read again unless its stamp is the remembered one.
    const fs::path journal_path = folder / "journal.json";
    std::optional<Json> read_parts;
    const std::optional<Json>* parts = &read_parts;
    std::optional<platform::FileStamp> journal_stamp = platform::file_stamp(journal_path);
    if (journal_stamp && entry.journal && entry.journal->stamp == *journal_stamp) {
      parts = &entry.journal->parts;
    } else {
      entry.journal.reset();
      if (auto read = platform::read_file_stamped(journal_path)) {
        read_parts = journal_parts(read->bytes);
        if (rememberable(*read, cache.racy_window_, now_ns)) {
          entry.journal = JournalCache::Journal{read->stamp, std::move(read_parts)};
          parts = &entry.journal->parts;
        }
      }
    }
    if (!*parts) {
      seen.emplace(name, std::move(entry));
      continue;
    }

    // The meta file: an empty object when it cannot be read or is not JSON.
    const fs::path meta_path = folder / "meta.json";
    std::optional<platform::FileStamp> meta_stamp = platform::file_stamp(meta_path);
    JournalCache::Meta meta{{}, std::nullopt, nullptr};
    if (meta_stamp && entry.meta && entry.meta->stamp == *meta_stamp) {
      meta = *entry.meta;
    } else {
      entry.meta.reset();
      if (auto read = platform::read_file_stamped(meta_path)) {
        if (auto value = parse_json_strict(read->bytes)) {
          if (const Json* account = json_member(*value, "accountId")) meta.account_id = *account;
          meta.root = member_or_null(*value, "root");
        }
        meta.stamp = read->stamp;
        if (rememberable(*read, cache.racy_window_, now_ns)) entry.meta = meta;
      }
    }

    // The account test, afresh: the account id, then the privileged flag, held together.
    Json meta_object = Json::object();
    if (meta.account_id) meta_object["accountId"] = *meta.account_id;
    bool listed;
    {
      auto account_guard = state.account_id->lock();
      auto privileged_guard = state.privileged_account->lock();
      listed = account_id_matches(meta_object, state.account_id->unsafe_value(),
                                  state.privileged_account->unsafe_value());
    }
    if (listed) {
      Json summary = **parts;
      summary["dossier"] = meta.root;
      summary["mission"] = name;
      missions.push_back(std::move(summary));
    }
    seen.emplace(name, std::move(entry));
  }
  cache.folders_ = std::move(seen);
  Json result = Json::object();
  result["missions"] = std::move(missions);
  return result;
}

}  // namespace talvo
