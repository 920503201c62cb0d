#include "operations/helper_process.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace talvo {

struct JobWatchdog::Channel {
  std::mutex lock;
  std::condition_variable wake;
  bool dismissed = false;
  bool fired = false;
};

std::expected<std::filesystem::path, std::string> resolve_resource_path(const AppHandlePtr& app,
                                                                        std::string_view relative) {
  if (!app) return std::unexpected(std::string("Application indisponible"));
  auto folder = app->resource_dir();
  if (!folder) return std::unexpected(folder.error());
  std::filesystem::path full = *folder / std::filesystem::path(std::string(relative));
  return std::filesystem::path(strip_local_verbatim_prefix(full.string()));
}

std::string io_error_to_string(int error_number) { return platform::os_error_text(error_number); }

std::string exit_status_text(std::int32_t code) {
  auto value = static_cast<std::uint32_t>(code);
  if (value & 0x80000000u) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return "exit code: 0x" + std::string(text);
  }
  return "exit code: " + std::to_string(code);
}

JobWatchdog& JobWatchdog::operator=(JobWatchdog&& other) noexcept {
  if (this != &other) {
    dismiss();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

JobWatchdog::~JobWatchdog() { dismiss(); }

void JobWatchdog::dismiss() {
  if (!channel_) return;
  {
    std::lock_guard guard(channel_->lock);
    channel_->dismissed = true;
  }
  channel_->wake.notify_all();
  channel_.reset();
}

bool JobWatchdog::fired() const {
  if (!channel_) return false;
  std::lock_guard guard(channel_->lock);
  return channel_->fired;
}

JobWatchdog spawn_job_watchdog(platform::JobHandle job, std::chrono::milliseconds timeout) {
  JobWatchdog handle;
  handle.channel_ = std::make_shared<JobWatchdog::Channel>();
  auto channel = handle.channel_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto body = [channel, job = std::move(job), deadline]() mutable {
    bool expired = false;
    {
      std::unique_lock guard(channel->lock);
      expired = !channel->wake.wait_until(guard, deadline, [&] { return channel->dismissed; });
      if (expired) channel->fired = true;
    }
    if (expired && job) job->terminate();
    job.reset();
  };
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::exception& error) {
    // A request without its watchdog could hold its caller for ever: this is as fatal as any thread
    // that cannot start.
    std::fprintf(stderr, "Talvo Desktop: failed to spawn thread: %s\n", error.what());
    platform::kill_all_jobs();
    std::exit(101);
  }
  return handle;
}

}  // namespace talvo
