#include "update/menu_text.hpp"

namespace talvo {

std::atomic<bool> update_in_progress{false};

std::string update_available_text(std::string_view version) {
  return "Mettre à jour vers " + std::string(version) + "…";
}

std::string download_progress_text(std::uint64_t pct) {
  return "Téléchargement de la mise à jour… " + std::to_string(pct) + " %";
}

void set_update_menu_text(AppHandle& app, std::string_view text) {
  app.update_menu([text](MenuBar& bar) {
    for (MenuItem& item : bar.items) {
      if (item.id != kUpdateItemId) continue;
      if (item.kind == MenuItem::Kind::Text) item.label = std::string(text);
      return;
    }
  });
}

}  // namespace talvo
