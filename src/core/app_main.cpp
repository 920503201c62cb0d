#include "core/app_main.hpp"

#include "config/context.hpp"

namespace talvo {

void app_main() {
  AppContext context = create_context_or_exit(compiled_page_assets());
  (void)context;
}

int program_entry() {
  app_main();
  return 0;
}

}  // namespace talvo
