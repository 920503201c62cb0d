#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace talvo {

// When the agent may work on this PC, and for how long. Fields in the order they are written.
struct Availability {
  std::uint32_t idleMinutes = 60;
  std::uint32_t activeMinutes = 0;
  std::string mode = "always";
  std::vector<std::uint32_t> days{0, 1, 2, 3, 4};
  std::uint32_t start = 480;
  std::uint32_t end = 1020;
  std::int64_t from = 0;
  std::int64_t until = 0;

  bool operator==(const Availability&) const = default;
};

Availability default_availability();

// nullopt when valid, otherwise one of the two French error texts.
std::optional<std::string> validate_availability(const Availability& schedule);

// Pure evaluation: `unix_ms` for one-time ranges, the local weekday (0 Monday .. 6 Sunday) and the
// local minute of the day for weekly ones, all from one reading of the clock.
bool is_available_at(const Availability& schedule, std::int64_t unix_ms, unsigned local_weekday,
                     unsigned local_minute);
// Against the current time in the PC's time zone.
bool is_available_now(const Availability& schedule);

std::string write_availability_json(const Availability& schedule);
std::expected<Availability, std::string> read_availability_text(std::string_view text);
std::expected<Availability, std::string> read_availability_value(const Json& value);
Json availability_to_value(const Availability& schedule);

}  // namespace talvo
