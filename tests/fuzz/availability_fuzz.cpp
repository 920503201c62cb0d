// The availability file's reader on arbitrary bytes. Invariant: a schedule it accepts, written out
// again, reads back as the same schedule and the same text; validating and evaluating it cannot fail.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/availability.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvo;
  auto schedule = read_availability_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!schedule) return 0;
  const std::string written = write_availability_json(*schedule);
  auto again = read_availability_text(written);
  fuzz::require(again.has_value(), "a written schedule reads back");
  fuzz::require(*again == *schedule, "the schedule survives the round trip");
  fuzz::require(write_availability_json(*again) == written, "write, read, write gives the same text");
  fuzz::require(to_json_text(availability_to_value(*schedule)) == to_json_text(*parse_json(written)),
                "its two JSON forms hold the same value");
  (void)validate_availability(*schedule);
  std::int64_t now = 0;
  if (size >= sizeof now) std::memcpy(&now, data, sizeof now);
  for (unsigned day = 0; day < 7; ++day) (void)is_available_at(*schedule, now, day, static_cast<unsigned>(now & 0x7ff));
  return 0;
}
