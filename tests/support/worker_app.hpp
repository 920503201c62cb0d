#pragma once

// The program folder laid out by the build whose Node worker is the fake one of tests/fixtures
// (resources/node.exe and sidecar/worker.mjs).

#include <filesystem>

#include "support/resource_app.hpp"

namespace talvo::testing {

inline std::filesystem::path fake_worker_app_dir() { return TALVO_FAKE_WORKER_APP_DIR; }

}  // namespace talvo::testing
