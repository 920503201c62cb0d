#include "core/autorisations.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <system_error>

#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "util/base64.hpp"
#include "util/utf8.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxRecords = 20;

// ---- Folder comparison ----

struct SplitPath {
  std::optional<char> drive;  // upper-case drive letter
  bool rooted = false;
  std::vector<std::string_view> components;
  bool operator==(const SplitPath&) const = default;
};

SplitPath split_path(std::string_view text, bool windows) {
  auto is_separator = [windows](char c) { return c == '/' || (windows && c == '\\'); };
  SplitPath result;
  if (windows && text.size() >= 2 && std::isalpha(static_cast<unsigned char>(text[0])) != 0 && text[1] == ':') {
    result.drive = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    text.remove_prefix(2);
  }
  result.rooted = !text.empty() && is_separator(text.front());
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_separator(text[i])) ++i;
    std::size_t begin = i;
    while (i < text.size() && !is_separator(text[i])) ++i;
    std::string_view piece = text.substr(begin, i - begin);
    if (!piece.empty() && piece != ".") result.components.push_back(piece);
  }
  return result;
}

// ---- Reading ----

std::optional<std::string> read_string(const Json& value) { return json_as_string(value); }

std::optional<std::vector<std::string>> read_origins(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> origins;
  origins.reserve(value.size());
  for (const Json& element : value) {
    auto text = json_as_string(element);
    if (!text) return std::nullopt;
    origins.push_back(std::move(*text));
  }
  return origins;
}

std::optional<Perimetre> perimetre_from_name(std::string_view name) {
  if (name == "dossier") return Perimetre::dossier;
  if (name == "poste") return Perimetre::poste;
  return std::nullopt;
}

// "dossier" or "poste", or an object with that one key whose value is null.
std::optional<Perimetre> read_perimetre(const Json& value) {
  if (value.is_string()) return perimetre_from_name(value.get_ref<const std::string&>());
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    return perimetre_from_name(value.begin().key());
  }
  return std::nullopt;
}

// Reads the field at `index` of the record table into `record`.
bool read_field(std::size_t index, const Json& value, Autorisation& record) {
  auto flag = [&value](bool& out) {
    auto v = json_as_bool(value);
    if (!v) return false;
    out = *v;
    return true;
  };
  switch (index) {
    case 0: {
      auto v = read_string(value);
      if (!v) return false;
      record.racine = fs::path(*v);
      return true;
    }
    case 1: {
      auto v = read_string(value);
      if (!v) return false;
      record.label = std::move(*v);
      return true;
    }
    case 2: return flag(record.files);
    case 3: return flag(record.documents);
    case 4: return flag(record.browser);
    case 5: return flag(record.browser_mcp);
    case 6: {
      auto v = read_origins(value);
      if (!v) return false;
      record.origins = std::move(*v);
      return true;
    }
    case 7: return flag(record.terminal);
    case 8: return flag(record.terminal_auto);
    case 9: {
      auto v = read_perimetre(value);
      if (!v) return false;
      record.perimetre = *v;
      return true;
    }
    case 10: return flag(record.tout);
    default: return false;
  }
}

constexpr std::string_view kFieldNames[] = {"racine",   "label",    "files",         "documents",
                                            "browser",  "browser_mcp", "origins",   "terminal",
                                            "terminal_auto", "perimetre", "tout"};
constexpr std::size_t kFieldCount = std::size(kFieldNames);
constexpr std::size_t kRequiredFields = 5;  // racine, label, files, documents, browser

std::optional<Autorisation> read_record(const Json& value) {
  Autorisation record;
  if (value.is_array()) {
    if (value.size() < kRequiredFields || value.size() > kFieldCount) return std::nullopt;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (!read_field(i, value[i], record)) return std::nullopt;
    }
    return record;
  }
  if (!value.is_object()) return std::nullopt;
  // Duplicate keys never get here: the strict reader refuses them.
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    const Json* member = json_member(value, kFieldNames[i]);
    if (member == nullptr) {
      if (i < kRequiredFields) return std::nullopt;
      continue;
    }
    if (!read_field(i, *member, record)) return std::nullopt;
  }
  return record;
}

std::optional<Fichier> read_fichier(const Json& value) {
  const Json* version = nullptr;
  const Json* list = nullptr;
  if (value.is_object()) {
    version = json_member(value, "version");
    list = json_member(value, "autorisations");
  } else if (value.is_array() && value.size() == 2) {
    version = &value[0];
    list = &value[1];
  }
  if (version == nullptr || list == nullptr || !list->is_array()) return std::nullopt;
  auto number = json_as_u32(*version);
  if (!number) return std::nullopt;
  Fichier fichier;
  fichier.version = *number;
  fichier.autorisations.reserve(list->size());
  for (const Json& element : *list) {
    auto record = read_record(element);
    if (!record) return std::nullopt;
    fichier.autorisations.push_back(std::move(*record));
  }
  return fichier;
}

// What stands at an account's file name: nothing, a file read and parsed, or something that exists
// but cannot be read or parsed (a read error, something else than a regular file, a file past the
// bound, bytes that are not a permission file, a symbolic link whose target is missing).
enum class Stored { missing, read, unreadable };

struct StoredFile {
  Stored state = Stored::missing;
  std::optional<Fichier> fichier;
};

// Whether anything at all is at `path`, a symbolic link included whatever it names; an entry that
// cannot be examined counts as one.
bool entry_exists(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (error) return error != std::errc::no_such_file_or_directory;
  return status.type() != fs::file_type::not_found;
}

StoredFile load_fichier(const fs::path& file) {
  auto bytes = platform::read_whole_file(file, kMaxAutorisationsFileBytes);
  if (!bytes) {
    const bool missing = bytes.error().code == ENOENT && !entry_exists(file);
    return {missing ? Stored::missing : Stored::unreadable, std::nullopt};
  }
  auto fichier = parse_fichier(*bytes);
  if (!fichier) return {Stored::unreadable, std::nullopt};
  return {Stored::read, std::move(fichier)};
}

bool is_existing_directory(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);  // follows links; any error counts as "no"
}

// The records of a stored file whose folder exists, at most kMaxRecords, in file order.
std::vector<Autorisation> records_in_force(StoredFile& stored) {
  // A file that cannot be read, or is larger than any list of records, holds none.
  if (!stored.fichier) return {};
  std::vector<Autorisation> kept;
  for (Autorisation& record : stored.fichier->autorisations) {
    if (kept.size() >= kMaxRecords) break;
    if (is_existing_directory(record.racine)) kept.push_back(std::move(record));
  }
  return kept;
}

// Replaces the account's file with `records`. `found` is what the read the records were built from found
// at the file's name: what it could not read is still the user's, and keeps a name of its own before
// this one is replaced.
std::expected<void, std::string> write_over(const fs::path& folder, std::string_view account_id,
                                            const std::vector<Autorisation>& records, Stored found) {
  if (account_id.empty()) return std::unexpected(std::string("Compte inconnu"));
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return std::unexpected(error.message());
  auto text = fichier_text(records);
  if (!text) return std::unexpected(text.error());
  const fs::path file = autorisations_file_path(folder, account_id);
  if (found == Stored::unreadable) {
    auto kept = platform::keep_beside(file, kUnreadableKeptTag);
    if (!kept) {
      return std::unexpected("Le fichier des permissions « " + utf8_lossy(file.native()) +
                             " » est illisible et n’a pas pu être mis de côté : " + kept.error() +
                             ". Il n’est pas remplacé.");
    }
  }
  return platform::write_file_atomically(file, *text);
}

// ---- Writing ----

OrderedJson record_value(const Autorisation& record) {
  OrderedJson value = OrderedJson::object();
  value["racine"] = record.racine.string();
  value["label"] = record.label;
  value["files"] = record.files;
  value["documents"] = record.documents;
  value["browser"] = record.browser;
  value["browser_mcp"] = record.browser_mcp;
  value["origins"] = record.origins;
  value["terminal"] = record.terminal;
  value["terminal_auto"] = record.terminal_auto;
  value["perimetre"] = std::string(perimetre_text(record.perimetre));
  value["tout"] = record.tout;
  return value;
}

// ---- Per-account locks ----

std::mutex& account_mutex(const fs::path& file) {
  // Never destroyed: threads may still write a file while the program exits.
  static std::mutex registry_mutex;
  static auto* registry = new std::map<std::string, std::unique_ptr<std::mutex>>();
  std::lock_guard<std::mutex> guard(registry_mutex);
  auto& slot = (*registry)[file.lexically_normal().string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

std::string origins_suffix(const std::vector<std::string>& origins) {
  if (origins.empty()) return {};
  std::string suffix = " (";
  for (std::size_t i = 0; i < origins.size(); ++i) {
    if (i > 0) suffix += ", ";
    suffix += origins[i];
  }
  suffix += ")";
  return suffix;
}

}  // namespace

std::string_view perimetre_text(Perimetre perimetre) {
  return perimetre == Perimetre::poste ? "poste" : "dossier";
}

Grant grant_from_autorisation(const Autorisation& record) {
  Grant grant;
  grant.origins = record.origins;
  grant.files = record.files;
  grant.documents = record.documents;
  grant.browser = record.browser;
  grant.browser_mcp = record.browser_mcp;
  grant.terminal = record.terminal;
  grant.terminal_auto = record.terminal_auto;
  grant.perimetre = record.perimetre;
  grant.tout = record.tout;
  return grant;
}

Autorisation autorisation_from_grant(const fs::path& root, const Grant& grant) {
  Autorisation record;
  record.racine = root;
  record.label = folder_label(root);
  record.origins = grant.origins;
  record.files = grant.files;
  record.documents = grant.documents;
  record.browser = grant.browser;
  record.browser_mcp = grant.browser_mcp;
  record.terminal = grant.terminal;
  record.terminal_auto = grant.terminal_auto;
  record.perimetre = grant.perimetre;
  record.tout = grant.tout;
  return record;
}

bool same_folder_windows(std::string_view a, std::string_view b) {
  return split_path(a, true) == split_path(b, true);
}

bool same_folder_posix(std::string_view a, std::string_view b) {
  return split_path(a, false) == split_path(b, false);
}

bool same_folder(const fs::path& a, const fs::path& b) {
#ifdef _WIN32
  return same_folder_windows(a.string(), b.string());
#else
  return same_folder_posix(a.native(), b.native());
#endif
}

fs::path autorisations_dir_in(const fs::path& roaming_app_dir) { return roaming_app_dir / "autorisations"; }

std::expected<fs::path, std::string> autorisations_dir(std::string_view app_identifier) {
  auto roaming = platform::roaming_data_dir(app_identifier);
  if (!roaming) return std::unexpected(roaming.error());
  return autorisations_dir_in(*roaming);
}

std::string account_file_name(std::string_view account_id) { return base64url_encode(account_id) + ".json"; }

fs::path autorisations_file_path(const fs::path& folder, std::string_view account_id) {
  return folder / account_file_name(account_id);
}

std::optional<Fichier> parse_fichier(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  auto value = parse_json_strict(text);
  if (!value) return std::nullopt;
  return read_fichier(*value);
}

std::expected<std::string, std::string> fichier_text(const std::vector<Autorisation>& records) {
  OrderedJson root = OrderedJson::object();
  root["version"] = 1;
  root["autorisations"] = OrderedJson::array();
  for (const Autorisation& record : records) root["autorisations"].push_back(record_value(record));
  std::string text;
  try {
    // The strict handler: a text that is not valid UTF-8 fails instead of being altered.
    text = root.dump(2, ' ', false, OrderedJson::error_handler_t::strict);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // A larger file would read back as no permission at all.
  if (text.size() > kMaxAutorisationsFileBytes) return std::unexpected(std::string(kAutorisationsTooLargeText));
  return text;
}

std::vector<Autorisation> read_autorisations(const fs::path& folder, std::string_view account_id) {
  if (account_id.empty()) return {};
  return read_autorisations_file(autorisations_file_path(folder, account_id));
}

std::vector<Autorisation> read_autorisations_file(const fs::path& file) {
  StoredFile stored = load_fichier(file);
  return records_in_force(stored);
}

std::expected<void, std::string> write_autorisations(const fs::path& folder, std::string_view account_id,
                                                     const std::vector<Autorisation>& records) {
  if (account_id.empty()) return std::unexpected(std::string("Compte inconnu"));
  return write_over(folder, account_id, records, load_fichier(autorisations_file_path(folder, account_id)).state);
}

std::unique_lock<std::mutex> lock_autorisations(const fs::path& folder, std::string_view account_id) {
  return std::unique_lock<std::mutex>(account_mutex(autorisations_file_path(folder, account_id)));
}

std::expected<bool, std::string> update_autorisations(const fs::path& folder, std::string_view account_id,
                                                      const std::function<bool(std::vector<Autorisation>&)>& change) {
  auto lock = lock_autorisations(folder, account_id);
  // One read: whether what is at the file's name is kept beside follows from the read the list was built
  // from, whatever another program puts there meanwhile.
  StoredFile stored = account_id.empty() ? StoredFile{} : load_fichier(autorisations_file_path(folder, account_id));
  auto records = records_in_force(stored);
  if (!change(records)) return false;
  auto written = write_over(folder, account_id, records, stored.state);
  if (!written) return std::unexpected(written.error());
  return true;
}

void merge_autorisation(std::vector<Autorisation>& records, Autorisation record) {
  auto existing = std::find_if(records.begin(), records.end(),
                               [&](const Autorisation& r) { return same_folder(r.racine, record.racine); });
  if (existing == records.end()) {
    records.insert(records.begin(), std::move(record));
    if (records.size() > kMaxRecords) records.resize(kMaxRecords);
    return;
  }
  Autorisation& kept = *existing;
  kept.files = kept.files || record.files;
  kept.documents = kept.documents || record.documents;
  kept.browser = kept.browser || record.browser;
  kept.browser_mcp = kept.browser_mcp || record.browser_mcp;
  kept.terminal = kept.terminal || record.terminal;
  kept.terminal_auto = kept.terminal_auto || record.terminal_auto;
  kept.tout = kept.tout || record.tout;
  if (record.perimetre == Perimetre::poste) kept.perimetre = Perimetre::poste;
  for (std::string& origin : record.origins) {
    if (std::find(kept.origins.begin(), kept.origins.end(), origin) == kept.origins.end()) {
      kept.origins.push_back(std::move(origin));
    }
  }
  kept.label = std::move(record.label);
}

void insert_autorisation_first(std::vector<Autorisation>& records, Autorisation record) {
  records.insert(records.begin(), std::move(record));
}

std::optional<Autorisation> forget_autorisation(std::vector<Autorisation>& records, std::string_view label) {
  auto found =
      std::find_if(records.begin(), records.end(), [&](const Autorisation& r) { return r.label == label; });
  if (found == records.end()) return std::nullopt;
  Autorisation removed = std::move(*found);
  records.erase(found);
  return removed;
}

bool move_autorisation_first(std::vector<Autorisation>& records, const fs::path& folder) {
  auto found = std::find_if(records.begin(), records.end(),
                            [&](const Autorisation& r) { return same_folder(r.racine, folder); });
  if (found == records.end()) return false;
  Autorisation record = std::move(*found);
  records.erase(found);
  insert_autorisation_first(records, std::move(record));
  return true;
}

bool autorisation_covers(const std::vector<Autorisation>& records, const fs::path& folder, const Grant& requested,
                         const std::vector<std::string>& origins) {
  for (const Autorisation& record : records) {
    if (!same_folder(record.racine, folder)) continue;
    if ((requested.files && !record.files) || (requested.documents && !record.documents) ||
        (requested.browser && !record.browser) || (requested.browser_mcp && !record.browser_mcp) ||
        (requested.terminal && !record.terminal) || (requested.terminal_auto && !record.terminal_auto)) {
      continue;
    }
    if (requested.perimetre == Perimetre::poste && record.perimetre != Perimetre::poste) continue;
    bool all_origins = std::all_of(origins.begin(), origins.end(), [&](const std::string& origin) {
      return std::find(record.origins.begin(), record.origins.end(), origin) != record.origins.end();
    });
    if (all_origins) return true;
  }
  return false;
}

std::string folder_label(const fs::path& path) {
  const std::string& text = path.native();
  SplitPath split = split_path(text, false);
  if (split.components.empty() || split.components.back() == "..") return utf8_lossy(text);
  return utf8_lossy(split.components.back());
}

std::string describe_autorisation(std::string_view account_email, const fs::path& folder, const Grant& requested,
                                  const std::vector<std::string>& origins) {
  const std::string suffix = origins_suffix(origins);
  const bool poste = requested.perimetre == Perimetre::poste;
  const std::string path_text = utf8_lossy(folder.native());
  const std::string label = folder_label(folder);

  std::vector<std::string> items;
  if (requested.files) {
    items.emplace_back("lire et modifier les fichiers de ce dossier (une copie est gardée avant chaque modification)");
  }
  if (requested.documents) {
    items.emplace_back("créer et modifier des documents Word, Excel, PowerPoint et lire Access");
  }
  if (requested.browser) items.push_back("utiliser un navigateur Edge séparé" + suffix);
  if (requested.browser_mcp) {
    items.push_back("utiliser Chrome avec un profil existant via MCP" + suffix +
                    " — ce profil peut contenir vos sessions ; fermez Chrome avant");
  }
  if (requested.terminal && poste) {
    items.emplace_back(
        "travailler PARTOUT sur ce PC : disques locaux et votre profil, en partant du dossier choisi. Les zones "
        "système (Windows, Program Files, ProgramData), les profils des autres comptes Windows et les dossiers "
        "d'identifiants (.ssh, profils de navigateur) restent REFUSÉS");
  }
  if (requested.terminal) {
    const std::string where = poste ? "" : " dans ce dossier";
    const std::string mode =
        requested.terminal_auto
            ? "SANS vous demander chaque commande (les commandes destructrices, les zones système, l'élévation et "
              "la persistance restent demandées)"
            : "chaque commande vous sera montrée avant de s'exécuter";
    items.push_back("lancer des commandes sur ce PC" + where + " (PowerShell, Git, npm, Docker, SSH…) avec vos droits : " +
                    mode + ". Les commandes ne sont pas couvertes par « Tout annuler » et sont journalisées");
  }

  std::string heading;
  std::string second_line;
  if (requested.terminal && poste) {
    heading = "Talvo (compte " + std::string(account_email) + ") demande l'accès à TOUT CE PC, en partant du dossier « " +
              label + " » (" + path_text + ") :";
  } else {
    heading = "Talvo (compte " + std::string(account_email) + ") demande l'accès au dossier « " + label + " » :";
    second_line = path_text;
  }

  std::string text = heading + "\n" + second_line + "\n\n— ";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += "\n— ";
    text += items[i];
  }
  text +=
      "\n\nCette autorisation reste mémorisée sur ce PC jusqu'à ce que vous la retiriez (Mon compte → Talvo Desktop, "
      "ou « Se déconnecter »). Chaque suppression, envoi ou paiement vous sera encore demandé.\n\nAutoriser ?";
  return text;
}

}  // namespace talvo
