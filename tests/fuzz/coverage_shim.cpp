// Edge coverage for libFuzzer from g++-instrumented code. g++ emits a call to
// __sanitizer_cov_trace_pc at every edge (-fsanitize-coverage=trace-pc); this shim folds the caller's
// address into a table of 8-bit counters that it registers with libFuzzer, which then steers the
// search exactly as with clang's inline counters. libFuzzer's own __sanitizer_cov_trace_pc is made
// weak when its archive is copied into the build, so this definition wins.

#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);
extern "C" void __sanitizer_cov_pcs_init(const std::uintptr_t* begin, const std::uintptr_t* end);

namespace {

constexpr std::size_t kSlots = std::size_t{1} << 16;
alignas(64) std::uint8_t counters[kSlots];
std::uintptr_t pc_table[2 * kSlots];

struct Register {
  Register() {
    for (std::size_t i = 0; i < kSlots; ++i) {
      pc_table[2 * i] = i + 1;  // one pseudo address per slot
      pc_table[2 * i + 1] = 0;
    }
    __sanitizer_cov_8bit_counters_init(counters, counters + kSlots);
    __sanitizer_cov_pcs_init(pc_table, pc_table + 2 * kSlots);
  }
} register_counters;

}  // namespace

extern "C" __attribute__((no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  ++counters[(pc ^ (pc >> 16)) & (kSlots - 1)];
}

// g++ also reports floating-point comparisons, which libFuzzer does not use.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
