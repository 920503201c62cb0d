#include "operations/policy/paths.hpp"

#include <array>
#include <vector>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace talvo {
namespace {

constexpr std::string_view kRelativeRequired = "Chemin relatif requis (séparateurs /)";
constexpr std::string_view kForbidden = "Chemin interdit";

bool is_ascii_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_separator(char c) { return c == '/' || c == '\\'; }

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool holds_forbidden_character(std::string_view piece) {
  auto decoded = utf8_decode(piece);
  // Text that is not UTF-8 cannot name a Windows file.
  if (!decoded) return true;
  for (char32_t cp : *decoded) {
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
    if (cp == U'"' || cp == U'<' || cp == U'>' || cp == U'|' || cp == U'?' || cp == U'*') return true;
  }
  return false;
}

bool is_reserved_name(std::string_view piece) {
  std::string_view stem = piece.substr(0, piece.find('.'));
  std::string upper;
  for (char c : stem) upper.push_back(ascii_upper(c));
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && is_ascii_digit(upper[3]);
}

// The key lies in `zone` when it equals it or continues below it.
bool lies_in(std::string_view key, const std::optional<std::string>& zone) {
  if (!zone) return false;
  if (!key.starts_with(*zone)) return false;
  return key.size() == zone->size() || key[zone->size()] == '\\';
}

// The pieces of the key after its first '\': the first folder under the drive, and what follows.
struct UnderDrive {
  std::optional<std::string_view> first;
  std::optional<std::string_view> second;
};

UnderDrive pieces_under_drive(std::string_view key) {
  UnderDrive out;
  std::size_t a = key.find('\\');
  if (a == std::string_view::npos) return out;
  std::string_view rest = key.substr(a + 1);
  std::size_t b = rest.find('\\');
  out.first = rest.substr(0, b);
  if (b == std::string_view::npos) return out;
  rest = rest.substr(b + 1);
  out.second = rest.substr(0, rest.find('\\'));
  return out;
}

// Drive letter followed by a separator, or a UNC / device prefix.
bool is_absolute_windows_path(std::string_view text) {
  if (text.size() >= 3 && is_ascii_alpha(text[0]) && text[1] == ':' && is_separator(text[2])) return true;
  return text.size() >= 2 && text[0] == '\\' && text[1] == '\\';
}

bool second_character_is_colon(std::string_view text) {
  if (text.empty()) return false;
  std::size_t first = 1;
  while (first < text.size() && (static_cast<unsigned char>(text[first]) & 0xC0) == 0x80) ++first;
  return first < text.size() && text[first] == ':';
}

constexpr std::array<std::string_view, 10> kSystemFolders = {
    "efi",      "boot",     "windows.old", "$recycle.bin", "documents and settings",
    "recovery", "perflogs", "msocache",    "config.msi",   "system volume information"};

constexpr std::array<std::string_view, 15> kSecretFolders = {
    "\\.ssh",
    "\\.aws",
    "\\.azure",
    "\\.gnupg",
    "\\.config\\gcloud",
    "\\.kube",
    "\\.docker\\config.json",
    "\\.git-credentials",
    "\\_netrc",
    "\\appdata\\local\\microsoft\\credentials",
    "\\appdata\\roaming\\microsoft\\credentials",
    "\\appdata\\local\\google\\chrome\\user data",
    "\\appdata\\local\\microsoft\\edge\\user data",
    "\\appdata\\local\\mozilla",
    "\\appdata\\roaming\\mozilla"};

constexpr std::array<std::string_view, 16> kOfficeExtensions = {"md",  "doc", "xls", "csv", "ppt",  "pdf",
                                                                "txt", "odt", "ods", "odp", "rtf",  "docx",
                                                                "xlsx", "xlsm", "pptx", "accdb"};

// This platform's protected zones, beside the Windows ones. Paths are case-sensitive here and only
// '/' separates their components.
constexpr std::array<std::string_view, 12> kPosixSystemFolders = {"etc", "usr", "boot", "bin", "sbin", "opt",
                                                                   "var", "run", "srv", "dev", "proc", "sys"};

constexpr std::array<std::string_view, 14> kPosixSecretFolders = {
    "/.ssh",          "/.aws",  "/.azure",          "/.gnupg",           "/.config/gcloud",
    "/.kube",         "/.docker/config.json",       "/.git-credentials", "/.netrc",
    "/.local/share/keyrings",   "/.config/google-chrome", "/.config/chromium", "/.config/microsoft-edge",
    "/.mozilla"};

// '/'-separated pieces of an absolute path, empty and "." pieces dropped.
std::vector<std::string_view> posix_pieces(std::string_view path) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(start, end - start);
    if (!piece.empty() && piece != ".") pieces.push_back(piece);
    start = end + 1;
  }
  return pieces;
}

std::string posix_key(std::string_view path) {
  std::string key;
  for (std::string_view piece : posix_pieces(path)) {
    key.push_back('/');
    key.append(piece);
  }
  return key;
}

bool posix_lies_in(std::string_view key, std::string_view zone) {
  if (zone.empty() || !key.starts_with(zone)) return false;
  return key.size() == zone.size() || key[zone.size()] == '/' || zone == "/";
}

// The signed-in user's home folder as a key: HOME, absolute, not "/" itself; none otherwise.
std::optional<std::string> posix_home_key(const Environment& env) {
  auto home = env.get("HOME");
  if (!home || !is_valid_utf8(*home) || !home->starts_with('/')) return std::nullopt;
  std::string key = posix_key(*home);
  if (key.empty()) return std::nullopt;
  return key;
}

// An XDG base folder: its variable when set to an absolute path, else `fallback` under the home folder.
std::optional<std::string> posix_xdg_key(const Environment& env, const char* name, std::string_view fallback) {
  if (auto value = env.get(name); value && is_valid_utf8(*value) && value->starts_with('/')) {
    std::string key = posix_key(*value);
    if (!key.empty()) return key;
  }
  auto home = posix_home_key(env);
  if (!home) return std::nullopt;
  return *home + std::string(fallback);
}

std::optional<std::string> classify_posix_path(const PathContext& ctx, std::string_view path) {
  const std::string text = utf8_lossy(trim(path));
  if (text.empty()) return "chemin vide";
  const std::string key = posix_key(text);
  if (key.empty()) return "la racine du disque système";
  const auto pieces = posix_pieces(key);
  const auto home = posix_home_key(ctx.env);
  // The user's own home folder is no system zone, wherever it lies (root's is /root).
  const bool in_own_home = home && posix_lies_in(key, *home);
  if (!in_own_home) {
    for (std::string_view folder : kPosixSystemFolders)
      if (pieces[0] == folder) return "un dossier système";
    if (pieces[0].starts_with("lib")) return "un dossier système";
    if (pieces[0] == "home" && pieces.size() == 1) return "le dossier des profils Linux";
    if (pieces[0] == "home" || pieces[0] == "root") return "le profil d'un autre compte Linux";
  }
  for (std::string_view secret : kPosixSecretFolders) {
    if (key.ends_with(secret)) return "un dossier d'identifiants ou de secrets";
    if (key.find(std::string(secret) + '/') != std::string::npos) return "un dossier d'identifiants ou de secrets";
  }
  const std::string own = "/" + ctx.app_identifier;
  for (auto base : {posix_xdg_key(ctx.env, "XDG_CONFIG_HOME", "/.config"),
                    posix_xdg_key(ctx.env, "XDG_DATA_HOME", "/.local/share")}) {
    if (base && posix_lies_in(key, *base + own)) return "le dossier de Talvo Desktop";
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::string, std::string> check_relative_path(const PathContext& ctx, std::string_view root,
                                                            std::string_view path) {
  if (path.empty() || path.size() > kMaxAgentPathBytes || path.front() == '/' ||
      path.find(':') != std::string_view::npos || path.find('\\') != std::string_view::npos) {
    return std::unexpected(std::string(kRelativeRequired));
  }
  auto canonical_root = ctx.fs.canonical(std::string(root));
  if (!canonical_root) return std::unexpected(canonical_root.error());

  std::string running = *canonical_root;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(start, end - start);
    start = end + 1;

    if (piece.empty() || piece == ".") continue;
    if (piece.front() == '.') return std::unexpected(std::string(kForbidden));
    if (piece.back() == ' ' || piece.back() == '.') return std::unexpected(std::string(kForbidden));
    if (holds_forbidden_character(piece)) return std::unexpected(std::string(kForbidden));
    if (is_reserved_name(piece)) return std::unexpected(std::string("Nom réservé"));
    running = ctx.fs.join(running, std::string(piece));
    if (ctx.fs.is_reparse_point(running)) return std::unexpected(std::string("Jonction ou lien refusé"));
  }
  return running;
}

std::expected<std::string, std::string> check_work_folder(const PathContext& ctx, std::string_view root,
                                                          std::string_view folder, bool whole_pc) {
  if (!whole_pc) return check_relative_path(ctx, root, folder);

  const std::string text = strip_verbatim_prefix(folder);
  if (text.empty()) return std::unexpected(std::string("Dossier de travail requis"));
  if (text.size() > kMaxAgentPathBytes || text.find('\0') != std::string::npos) {
    return std::unexpected(std::string("Chemin de travail invalide (512 caractères au plus)"));
  }
  // Two separators of either kind open a network share or a device path.
  if (text.size() >= 2 && is_separator(text[0]) && is_separator(text[1])) {
    return std::unexpected(std::string(
        "Partage réseau ou chemin d'appareil refusé : le périmètre « poste entier » couvre les disques locaux"));
  }
  const bool absolute = is_absolute_windows_path(text) || second_character_is_colon(text) ||
                        (ctx.platform == PolicyPlatform::posix && text.front() == '/');
  // A relative folder is joined as it was received, untrimmed: that is the text the operation check
  // walked, so the folder that runs is the folder that was checked.
  const std::string candidate = absolute ? text : ctx.fs.join(std::string(root), std::string(folder));
  auto canonical = ctx.fs.canonical(candidate);
  if (!canonical) return std::unexpected("Dossier introuvable sur ce PC : " + text);
  if (!ctx.fs.is_directory(*canonical)) return std::unexpected("Ce n'est pas un dossier : " + text);
  if (auto zone = classify_system_path(ctx, *canonical)) {
    return std::unexpected("Zone protégée (" + *zone +
                           ") : l'agent n'y travaille pas, même avec le périmètre « poste entier ». Choisissez un "
                           "dossier de travail (Documents, Bureau, un projet, un disque de données).");
  }
  return *canonical;
}

std::optional<std::string> classify_system_path(const PathContext& ctx, std::string_view path) {
  if (ctx.platform == PolicyPlatform::posix) return classify_posix_path(ctx, path);
  std::string text = utf8_lossy(path);
  for (char& c : text)
    if (c == '/') c = '\\';
  while (!text.empty() && text.back() == '\\') text.pop_back();
  const std::string key = normalise_path_separators(strip_verbatim_prefix(text));

  if (key.empty()) return "chemin vide";
  if (auto drive = env_path_key(ctx.env, "SystemDrive"); drive && key == *drive) return "la racine du disque système";
  auto windows = env_path_key(ctx.env, "SystemRoot");
  if (!windows) windows = env_path_key(ctx.env, "WINDIR");
  if (lies_in(key, windows)) return "Windows";
  if (lies_in(key, env_path_key(ctx.env, "ProgramFiles"))) return "Program Files";
  if (lies_in(key, env_path_key(ctx.env, "ProgramFiles(x86)"))) return "Program Files (x86)";
  if (lies_in(key, env_path_key(ctx.env, "ProgramData"))) return "ProgramData";
  if (lies_in(key, env_path_key(ctx.env, "CommonProgramFiles"))) return "Program Files communs";

  const UnderDrive under = pieces_under_drive(key);
  if (under.first) {
    for (std::string_view folder : kSystemFolders)
      if (*under.first == folder) return "un dossier système";
    if (*under.first == "users") {
      if (!under.second) return "le dossier des profils Windows";
      auto profile = env_path_key(ctx.env, "UserProfile");
      if (!profile || *under.second != last_backslash_piece(*profile)) return "le profil d'un autre compte Windows";
    }
  }

  for (std::string_view secret : kSecretFolders) {
    if (key.ends_with(secret)) return "un dossier d'identifiants ou de secrets";
    std::string below = std::string(secret) + '\\';
    if (key.find(below) != std::string::npos) return "un dossier d'identifiants ou de secrets";
  }

  const std::string own = "\\" + to_lower(ctx.app_identifier);
  for (const char* name : {"LOCALAPPDATA", "APPDATA"}) {
    if (auto base = env_path_key(ctx.env, name); base && lies_in(key, *base + own)) return "le dossier de Talvo Desktop";
  }
  return std::nullopt;
}

bool is_office_document(std::string_view text) {
  std::size_t dot = text.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string extension = to_lower(text.substr(dot + 1));
  for (std::string_view allowed : kOfficeExtensions)
    if (extension == allowed) return true;
  return false;
}

bool is_ignored_system_file(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string piece = to_lower(path.substr(start, end - start));
    if (piece == "thumbs.db" || piece == "desktop.ini") return true;
    start = end + 1;
  }
  return false;
}

std::size_t trim_dots_and_slashes(std::string_view text) {
  auto trimmed = [](char c) { return c == '.' || c == '/'; };
  while (!text.empty() && trimmed(text.front())) text.remove_prefix(1);
  while (!text.empty() && trimmed(text.back())) text.remove_suffix(1);
  return text.size();
}

bool is_long_running_office_operation(std::string_view name) {
  return name == "document.excel_tcd" || name == "document.excel_graphique" || name == "document.excel_recalculer" ||
         name == "document.access_schema" || name == "document.access_requete";
}

bool account_id_matches(const Json& object, std::string_view account_id, bool when_missing) {
  if (account_id.empty()) return false;
  const Json* member = json_member(object, "accountId");
  if (!member) return when_missing;
  return member->is_string() && member->get_ref<const std::string&>() == account_id;
}

std::string strip_verbatim_prefix(std::string_view text) {
  std::string_view t = trim(text);
  if (t.starts_with("\\\\?\\UNC\\")) return "\\\\" + std::string(t.substr(8));
  if (t.starts_with("\\\\?\\")) return std::string(t.substr(4));
  return std::string(t);
}

std::string normalise_path_separators(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '/') c = '\\';
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return to_lower(out);
}

std::optional<std::string> env_path_key(const Environment& env, std::string_view name) {
  auto value = env.get(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  std::string key = normalise_path_separators(*value);
  if (key.empty()) return std::nullopt;
  return key;
}

std::string last_backslash_piece(std::string_view text) {
  std::size_t slash = text.rfind('\\');
  return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

}  // namespace talvo
