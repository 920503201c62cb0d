#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/app_handle.hpp"
#include "platform/jobs.hpp"

namespace talvo {

// The answer to a reply of the Node worker or the UI-automation helper longer than 128 000 bytes.
inline constexpr std::string_view kReplyTooLargeText = "Réponse trop volumineuse";

// The full path of `relative` ("resources/node.exe", "sidecar/worker.mjs", ...) under the
// application's resource folder, or the resolver's error text.
std::expected<std::filesystem::path, std::string> resolve_resource_path(const AppHandlePtr& app,
                                                                        std::string_view relative);

// The text of a system error number.
std::string io_error_to_string(int error_number);

// "exit code: {code}", the code in decimal, or in hexadecimal with "0x" when its highest bit is set.
std::string exit_status_text(std::int32_t code);

// Ends a job when its time runs out. Dismissed by `dismiss()` or by dropping the handle; either way
// its thread lets go of its job owner.
class JobWatchdog {
 public:
  JobWatchdog() = default;
  JobWatchdog(JobWatchdog&&) noexcept = default;
  JobWatchdog& operator=(JobWatchdog&&) noexcept;
  JobWatchdog(const JobWatchdog&) = delete;
  JobWatchdog& operator=(const JobWatchdog&) = delete;
  ~JobWatchdog();
  void dismiss();
  // True once the time ran out and the job was terminated.
  bool fired() const;

  struct Channel;

 private:
  friend JobWatchdog spawn_job_watchdog(platform::JobHandle job, std::chrono::milliseconds timeout);
  std::shared_ptr<Channel> channel_;
};

// Starts a detached thread that terminates `job` (exit code 1) after `timeout` unless dismissed first.
JobWatchdog spawn_job_watchdog(platform::JobHandle job, std::chrono::milliseconds timeout);

}  // namespace talvo
