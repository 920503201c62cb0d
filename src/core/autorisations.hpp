#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/deploy_target.hpp"
#include "util/json.hpp"

namespace talvo {

// Scope of a permission: the folder itself, or the whole PC starting from it.
enum class Perimetre { dossier, poste };

// "dossier" or "poste".
std::string_view perimetre_text(Perimetre perimetre);

// One stored permission. Fields in the order they are written.
struct Autorisation {
  std::filesystem::path racine;
  std::string label;
  bool files = false;
  bool documents = false;
  bool browser = false;
  bool browser_mcp = false;
  std::vector<std::string> origins;
  bool terminal = false;
  bool terminal_auto = false;
  Perimetre perimetre = Perimetre::dossier;
  bool tout = false;  // made by the whole-PC grant; removed when its mission expires

  bool operator==(const Autorisation&) const = default;
};

// The per-account permission file. `version` is always written as 1; the first record is in force.
struct Fichier {
  std::uint32_t version = 1;
  std::vector<Autorisation> autorisations;
};

// The permission in force.
struct Grant {
  std::vector<std::string> origins;
  std::vector<Json> windows;
  std::optional<DeployTarget> deploy_target;
  bool files = false;
  bool documents = false;
  bool browser = false;
  bool browser_mcp = false;
  bool deploy = false;
  bool terminal = false;
  bool terminal_auto = false;
  Perimetre perimetre = Perimetre::dossier;
  bool tout = false;

  bool operator==(const Grant&) const = default;
};

// The permission a stored record puts in force: its origins, flags and scope; no windows, no
// deployment target, deployment not allowed.
Grant grant_from_autorisation(const Autorisation& record);
// The record that stores `grant` for the folder `root`, labelled with the folder's name.
Autorisation autorisation_from_grant(const std::filesystem::path& root, const Grant& grant);

// ---- Comparing folders ----

// Windows rules: '\' and '/' both separate components; repeated separators, "." components and a
// trailing separator are ignored; the drive letter is compared without regard to case, every other
// component exactly.
bool same_folder_windows(std::string_view a, std::string_view b);
// This platform's rules: only '/' separates components ('\' is an ordinary file-name character) and
// there are no drive letters; repeated separators, "." components and a trailing separator are ignored;
// components are compared exactly.
bool same_folder_posix(std::string_view a, std::string_view b);
// The comparison used at run time.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

// ---- The store ----

// "autorisations" under the application's roaming data folder.
std::filesystem::path autorisations_dir_in(const std::filesystem::path& roaming_app_dir);
// The user's roaming data folder followed by `app_identifier`, then "autorisations"; the folder
// lookup's error text when it cannot be resolved.
std::expected<std::filesystem::path, std::string> autorisations_dir(std::string_view app_identifier);

// The account id's UTF-8 bytes in URL-safe base64 without padding, followed by ".json".
std::string account_file_name(std::string_view account_id);
std::filesystem::path autorisations_file_path(const std::filesystem::path& folder, std::string_view account_id);

// A permission file larger than this is not read (it reads as no permission), so none is written.
inline constexpr std::uint64_t kMaxAutorisationsFileBytes = 1024 * 1024;

// What a write answers when the list would not fit within kMaxAutorisationsFileBytes.
inline constexpr std::string_view kAutorisationsTooLargeText =
    "Permissions non enregistrées : le fichier des permissions dépasserait 1 Mio (trop d’origines ou de "
    "dossiers). Rien n’a été changé.";

// The word in the name under which an unreadable permission file is kept before it is replaced:
// "<file name>.illisible-AAAAMMJJ-HHMMSS".
inline constexpr std::string_view kUnreadableKeptTag = "illisible";

// Parses the text of a permission file; nullopt when any part of it is refused.
std::optional<Fichier> parse_fichier(std::string_view text);
// The exact bytes written for `records`: the JSON writer's error when a text is not valid UTF-8, and
// kAutorisationsTooLargeText when they would be larger than the reader takes.
std::expected<std::string, std::string> fichier_text(const std::vector<Autorisation>& records);

// The account's records whose folder exists, at most 20, in file order. Every failure reads as an
// empty list.
std::vector<Autorisation> read_autorisations(const std::filesystem::path& folder, std::string_view account_id);
// The same from the account's file path (`autorisations_file_path`).
std::vector<Autorisation> read_autorisations_file(const std::filesystem::path& file);
// Replaces the account's file with `records` (the file is replaced atomically). Whatever is already at
// the file's name but cannot be read or parsed (another account's file, a symbolic link whose target is
// missing included) is first moved to a name of its own beside it (see kUnreadableKeptTag), never over
// another file, and so is never lost; when that fails, nothing is written.
std::expected<void, std::string> write_autorisations(const std::filesystem::path& folder,
                                                     std::string_view account_id,
                                                     const std::vector<Autorisation>& records);

// Serialises the read-modify-write sequences on one account's file within the program. Hold it from
// the read to the write, never across a dialog (read the list again after one), and do not call
// update_autorisations while holding it.
[[nodiscard]] std::unique_lock<std::mutex> lock_autorisations(const std::filesystem::path& folder,
                                                              std::string_view account_id);

// Under the account's lock: reads the list, lets `change` edit it, and writes it back when `change`
// answers true, keeping beside, as write_autorisations does, what that same read could not read.
// Answers whether the list was written, or the write error.
std::expected<bool, std::string> update_autorisations(const std::filesystem::path& folder,
                                                      std::string_view account_id,
                                                      const std::function<bool(std::vector<Autorisation>&)>& change);

// ---- Operations on lists ----

// Merges into the record for the same folder (flags only gained, scope only widened, new origins
// appended, label replaced), or inserts the record first, keeping at most 20 records.
void merge_autorisation(std::vector<Autorisation>& records, Autorisation record);
// Inserts at the front, with no limit.
void insert_autorisation_first(std::vector<Autorisation>& records, Autorisation record);
// Removes and answers the first record whose label is exactly `label`.
std::optional<Autorisation> forget_autorisation(std::vector<Autorisation>& records, std::string_view label);
// Moves the first record for `folder` to the front; answers whether there was one.
bool move_autorisation_first(std::vector<Autorisation>& records, const std::filesystem::path& folder);

// Whether a record for this same folder already grants every capability, the scope and every origin
// of the request (its files, documents, browser, browser_mcp, terminal, terminal_auto and perimetre).
bool autorisation_covers(const std::vector<Autorisation>& records, const std::filesystem::path& folder,
                         const Grant& requested, const std::vector<std::string>& origins);

// The folder's last component, or the whole path when it has none.
std::string folder_label(const std::filesystem::path& path);

// The question asked before a new permission is stored.
std::string describe_autorisation(std::string_view account_email, const std::filesystem::path& folder,
                                  const Grant& requested, const std::vector<std::string>& origins);

}  // namespace talvo
