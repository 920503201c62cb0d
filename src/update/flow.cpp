#include "update/flow.hpp"

#include <algorithm>
#include <new>
#include <thread>
#include <variant>

#include "operations/missions.hpp"
#include "update/menu_text.hpp"

namespace talvo {
namespace {

constexpr std::string_view kUpdateFailedText =
    "Mise à jour interrompue par une erreur interne. Rien n'a été modifié : réessayez plus tard.";
constexpr std::string_view kUpdateOutOfMemoryText =
    "Mise à jour interrompue : mémoire insuffisante. Rien n'a été modifié : réessayez plus tard.";

// How a flow ended.
struct UpToDate {};
struct Postponed {};
struct InstallerStarted {};
struct Failure {
  std::string text;
};
using UpdateOutcome = std::variant<UpToDate, Postponed, InstallerStarted, Failure>;

void write_item(const AppHandlePtr& app, std::string_view text) {
  if (app) set_update_menu_text(*app, text);
}

UpdateOutcome flow_body(const AppHandlePtr& app, const UpdateContext& context, const std::string& current,
                        std::optional<std::string>& restore_text) {
  if (!updater_key_configured(context.config))
    return Failure{"Mise à jour intégrée indisponible : cette version n'a pas de clé de vérification. Téléchargez "
                   "la dernière version sur " +
                   context.service_base_url + "/desktop."};

  const State mission_state = clone_state(context.state);
  std::function<void()> before_exit = [hook_state = clone_state(context.state), stop = context.stop_everything] {
    if (stop)
      stop(hook_state);
    else
      stop_everything(hook_state);
  };
  auto updater = Updater::build(updater_settings(context.config), context.current_version, std::move(before_exit),
                                context.updater);
  if (!updater) return Failure{"Mise à jour indisponible : " + updater.error()};

  auto checked = updater->check();
  if (!checked) return Failure{"Vérification impossible : " + checked.error()};
  if (!*checked) return UpToDate{};
  const AvailableUpdate& update = **checked;
  const std::string version = update.version.to_string();

  restore_text = update_available_text(version);
  write_item(app, *restore_text);
  const std::string refusal = "La version " + version +
                              " est disponible, mais une mission est en cours. L'installation ferme l'application : "
                              "arrêtez la mission, puis cliquez de nouveau sur « Mettre à jour… ».";
  auto mission_running = [&] { return context.mission_in_progress && context.mission_in_progress(mission_state); };
  if (mission_running()) return Failure{refusal};

  const std::string question = "La version " + version + " est disponible (installée : " + current +
                               ").\n\nTélécharger et installer maintenant ? L'application se fermera puis redémarrera.";
  if (!context.dialogs ||
      !context.dialogs->ask_yes_no(MessageLevel::Information, std::string(kUpdateTitle), question))
    return Postponed{};
  if (mission_running()) return Failure{refusal};

  DownloadProgress progress(app);
  auto installed = updater->download_and_install(update, [&progress](std::size_t length, std::optional<std::uint64_t> total) {
    progress.report_download_progress(length, total);
  });
  if (!installed)
    return Failure{"Installation impossible : " + without_final_full_stops(installed.error()) +
                   ". Rien n'a été modifié : la version installée reste " + current + "."};
  // The installer runs and the program is ending: it replaces the program and starts the new version.
  return InstallerStarted{};
}

}  // namespace

std::string without_final_full_stops(std::string_view text) {
  while (text.ends_with('.')) text.remove_suffix(1);
  return std::string(text);
}

void DownloadProgress::report_download_progress(std::size_t chunk_length, std::optional<std::uint64_t> total) {
  received_ += chunk_length;
  if (!total || *total == 0) return;
  const std::uint64_t pct = std::min<std::uint64_t>(received_ * 100 / *total, 100);
  const std::uint64_t bucket = pct / 5;
  if (bucket == last_bucket_) return;
  last_bucket_ = bucket;
  write_item(app_, download_progress_text(pct));
}

void run_interactive_update(const AppHandlePtr& app, const UpdateContext& context) {
  if (update_in_progress.exchange(true)) return;
  const std::string current = context.current_version.to_string();
  std::optional<std::string> restore_text;
  // Whatever ends the flow, updates stay available: a flow that throws fails as any other does.
  UpdateOutcome outcome = Failure{std::string(kUpdateFailedText)};
  try {
    outcome = flow_body(app, context, current, restore_text);
  } catch (const std::bad_alloc&) {
    outcome = Failure{std::string(kUpdateOutOfMemoryText)};
  } catch (...) {
  }
  if (std::holds_alternative<InstallerStarted>(outcome)) return;

  update_in_progress.store(false);
  if (const auto* failure = std::get_if<Failure>(&outcome)) {
    write_item(app, restore_text ? std::string_view(*restore_text) : kUpdateItemText);
    if (context.show_message) context.show_message(MessageLevel::Error, std::string(kUpdateTitle), failure->text);
  } else if (std::holds_alternative<UpToDate>(outcome)) {
    write_item(app, kUpdateItemText);
    if (context.show_message)
      context.show_message(MessageLevel::Information, "Talvo Desktop",
                           "Talvo Desktop est à jour (version " + current + ").");
  }
}

void check_for_update_silently(const AppHandlePtr& app, const UpdateContext& context) {
  if (!updater_key_configured(context.config)) return;
  auto updater = Updater::build(updater_settings(context.config), context.current_version, nullptr, context.updater);
  if (!updater) return;
  auto checked = updater->check();
  if (!checked || !*checked) return;
  if (!update_in_progress.load()) write_item(app, update_available_text((*checked)->version.to_string()));
}

void run_delayed_update_check(const AppHandlePtr& app, const UpdateContext& context) {
  if (context.sleep)
    context.sleep(kSilentCheckDelay);
  else
    std::this_thread::sleep_for(kSilentCheckDelay);
  check_for_update_silently(app, context);
}

}  // namespace talvo
