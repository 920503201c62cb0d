#include "config/build_settings.hpp"
#include "config/extra_trust.hpp"

#include "talvo_build_settings.hpp"

namespace talvo {

const BuildSettings& build_settings() {
  // Never destroyed: threads may still read the settings while the program exits.
  static const BuildSettings* settings = new BuildSettings{TALVO_SERVICE_ORIGIN_VALUE, TALVO_APP_IDENTIFIER_VALUE,
                                                           TALVO_PRIVILEGED_EMAIL_VALUE, TALVO_UPDATER_PUBKEY_VALUE};
  return *settings;
}

const ExtraTrust* extra_trust() {
#ifdef TALVO_TEST_TRUST_DIR
  static const ExtraTrust* trust = new ExtraTrust{TALVO_TEST_TRUST_DIR "/ca.pem", TALVO_TEST_TRUST_DIR "/server.pem",
                                                  TALVO_TEST_TRUST_HOST};
  return trust;
#else
  return nullptr;
#endif
}

}  // namespace talvo
