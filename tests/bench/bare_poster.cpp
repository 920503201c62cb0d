// Baseline of the idle benchmark: the bare poster in a process of its own.
// Usage: talvo_bench_poster URL CA_FILE COOKIE BODY_FILE

#include "bench/bare_poster.hpp"

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  talvo::bench::post_every_second(argv[1], argv[2], argv[3], argv[4]);
}
