// Feeds arbitrary bytes to the safety policy: the relative-path rule on a real folder tree, the
// operation check, the confirmation texts, the work-folder rule, the zone and command classifiers.
// Any crash, sanitizer report or escaping exception is a finding.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

#include "operations/policy/command_risk.hpp"
#include "operations/policy/operation_check.hpp"
#include "operations/policy/paths.hpp"
#include "operations/policy/prompts.hpp"
#include "operations/terminal/args.hpp"
#include "platform/real_fs.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace {

using namespace talvo;
namespace fs = std::filesystem;

class WindowsLikeEnvironment final : public Environment {
 public:
  std::optional<std::string> get(std::string_view name) const override {
    static const std::map<std::string, std::string> vars = {
        {"SystemDrive", "C:"},           {"SystemRoot", "C:\\Windows"},
        {"ProgramFiles", "C:\\Program Files"}, {"ProgramData", "C:\\ProgramData"},
        {"UserProfile", "C:\\Users\\ana"}, {"LOCALAPPDATA", "C:\\Users\\ana\\AppData\\Local"},
        {"APPDATA", "C:\\Users\\ana\\AppData\\Roaming"}};
    for (const auto& [key, value] : vars)
      if (equals_ignore_ascii_case(key, name)) return value;
    return std::nullopt;
  }
};

// A small real tree, made once and removed when the run ends: a folder, a file, a link inside the root.
struct FuzzTree {
  fs::path base = fs::temp_directory_path() / ("talvo-policy-fuzz-" + new_uuid_v4());
  FuzzTree() {
    fs::create_directories(base / "docs");
    std::ofstream(base / "docs" / "a.xlsx") << "x";
    fs::create_directory_symlink(base / "docs", base / "lien");
  }
  ~FuzzTree() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

const std::string& fuzz_root() {
  static const FuzzTree tree;
  static const std::string root = tree.base.string();
  return root;
}

constexpr std::string_view kActions[] = {
    "files.list",         "files.read",          "files.write",           "files.mkdir",
    "files.copy",         "files.move",          "files.delete",          "files.open",
    "document.inspect",   "document.excel_tcd",  "document.excel_macro",  "document.access_requete",
    "browser.click",      "browser.mcp",         "terminal.run",          "terminal.start",
    "terminal.read",      "terminal.stop",       "mcp.local.start",       "ui.invoke",
    "deploy.run",         "terminal.foo",        "files.rename",          "document.excel_patch"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t mode = data[0];
  const std::uint8_t caps = data[1];
  const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);

  static const WindowsLikeEnvironment env;
  const PathContext paths{env, platform::real_file_system(), "fr.talvo.desktop.test"};
  const std::string& root = fuzz_root();

  (void)check_relative_path(paths, root, text);
  (void)check_work_folder(paths, root, text, caps & 1);
  (void)classify_system_path(paths, text);
  (void)classify_command_risk(env, text);
  (void)is_destructive_command(text);

  // The operation: arguments parsed from the input when it is JSON, else the input as a path.
  Json args;
  if (auto parsed = parse_json(text)) {
    args = std::move(*parsed);
  } else {
    args = Json{{"path", text}, {"command", text}, {"cwd", text}, {"from", text}, {"to", text}, {"output", text}};
  }
  Mission mission;
  mission.id = "fuzz";
  mission.root = root;
  mission.files = caps & 2;
  mission.documents = caps & 4;
  mission.browser = caps & 8;
  mission.terminal = caps & 16;
  mission.terminal_auto = caps & 32;
  mission.poste = caps & 64;
  mission.deploy = caps & 128;
  if (mission.deploy) mission.deploy_target = DeployTarget{text, 22, text, text, text, text};
  mission.windows[1234] = Json{{"pid", 1234}};
  const auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  mission.deadline = now + std::chrono::seconds(1);
  const CheckContext ctx{paths, [now] { return now; }, [](const Availability&) { return true; }};

  const Operation op{"fuzz", std::string(kActions[mode % std::size(kActions)]), std::move(args)};
  (void)check_operation(ctx, mission, op);
  (void)confirmation_text(paths, mission, op);
  (void)is_mission_approvable_command(ctx, mission, op);
  return 0;
}
