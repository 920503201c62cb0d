#pragma once

// What the fuzz targets share: a check that stops the run (libFuzzer then keeps the input as a crash)
// with a line saying which invariant failed.

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace talvo::fuzz {

inline void require(bool holds, std::string_view invariant) {
  if (holds) return;
  std::fprintf(stderr, "invariant broken: %.*s\n", static_cast<int>(invariant.size()), invariant.data());
  std::abort();
}

}  // namespace talvo::fuzz
