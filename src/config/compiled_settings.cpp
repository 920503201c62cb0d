#include "config/build_settings.hpp"

#include "talvo_build_settings.hpp"

namespace talvo {

const BuildSettings& build_settings() {
  static const BuildSettings settings{TALVO_SERVICE_ORIGIN_VALUE, TALVO_APP_IDENTIFIER_VALUE,
                                      TALVO_PRIVILEGED_EMAIL_VALUE, TALVO_UPDATER_PUBKEY_VALUE};
  return settings;
}

}  // namespace talvo
