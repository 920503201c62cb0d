// The program as shipped, built with test settings: a loopback service origin, a test certificate
// the web view and the client accept, and a record of the menu's check marks for the GUI test.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/app_main.hpp"
#include "platform/gtk_shell.hpp"

int main() {
  if (const char* path = std::getenv("TALVO_GUI_MENU_STATE")) {
    std::string file = path;
    talvo::platform::set_menu_observer([file](const std::vector<std::pair<std::string, bool>>& checks) {
      std::string text;
      for (const auto& [id, checked] : checks) text += id + (checked ? "=1\n" : "=0\n");
      std::string temporary = file + ".tmp";
      if (FILE* out = std::fopen(temporary.c_str(), "w")) {
        std::fputs(text.c_str(), out);
        std::fclose(out);
        std::rename(temporary.c_str(), file.c_str());
      }
    });
  }
  return talvo::program_entry();
}
