#include "core/whole_pc_duration.hpp"

#include <charconv>
#include <system_error>

#include "config/build_settings.hpp"
#include "core/menu.hpp"
#include "platform/folders.hpp"
#include "platform/files.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"

namespace talvo {

constexpr std::uint64_t kMaxDurationFileBytes = 4 * 1024;
namespace fs = std::filesystem;

std::optional<fs::path> duration_preference_path(const AppHandlePtr&, std::string_view account_id) {
  auto roaming = platform::roaming_data_dir(build_settings().app_identifier);
  if (!roaming) return std::nullopt;
  return *roaming / "preferences" / (base64url_encode(account_id) + ".duree-tout");
}

std::uint32_t read_duration_text(std::optional<std::string_view> text) {
  constexpr std::uint32_t kDefault = 60;
  if (!text) return kDefault;
  std::string trimmed(trim(*text));
  if (trimmed.empty()) return kDefault;
  for (char c : trimmed)
    if (c < '0' || c > '9') return kDefault;
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
  if (error != std::errc() || end != trimmed.data() + trimmed.size()) return kDefault;
  for (std::uint32_t offered : kDurationMinutes)
    if (offered == value) return value;
  return kDefault;
}

void restore_whole_pc_duration(const AppHandlePtr& app, const State& state) {
  std::string account = state.account_id->get();
  std::optional<std::string> text;
  // The file holds a number of minutes: a larger one is left aside as an unreadable one is.
  if (auto path = duration_preference_path(app, account))
    if (auto read = platform::read_whole_file(*path, kMaxDurationFileBytes)) text = std::move(*read);
  std::uint32_t minutes = read_duration_text(text ? std::optional<std::string_view>(*text) : std::nullopt);
  state.whole_pc_minutes->set(minutes);
  if (app) mark_duration_in_menu(*app, minutes);
}

}  // namespace talvo
