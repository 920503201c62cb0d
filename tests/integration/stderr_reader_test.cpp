// The worker's error-output reader when keeping a line fails (memory exhausted): nothing leaves its
// thread, and the worker never blocks on a full pipe nor meets a closed one.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "operations/node_worker.hpp"
#include "platform/pipes.hpp"

namespace {

// Allocations through operator new left on this thread before one fails; -1: none fails.
thread_local int g_allocations_before_failure = -1;

}  // namespace

void* operator new(std::size_t size) {
  if (g_allocations_before_failure == 0) {
    g_allocations_before_failure = -1;
    throw std::bad_alloc();
  }
  if (g_allocations_before_failure > 0) --g_allocations_before_failure;
  if (void* block = std::malloc(size ? size : 1)) return block;
  throw std::bad_alloc();
}

void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }

namespace talvo {
namespace {

TEST(WorkerStderrReader, ALineThatCannotBeKeptIsDroppedAndThePipeDrained) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  platform::Fd read_end(fds[0]), write_end(fds[1]);
  // More than a pipe holds: a writer the reader stopped draining would block.
  std::string text = "une première ligne bien plus longue qu’un petit texte\n";
  while (text.size() < (1u << 20)) text += "ligne suivante de la sortie d’erreur\n";
  std::expected<void, std::string> written;
  std::thread writer([&] {
    written = platform::write_all(write_end, text);
    write_end.reset();
  });
  auto tail = std::make_shared<Locked<std::string>>();
  g_allocations_before_failure = 0;  // the reader's first allocation fails
  EXPECT_NO_THROW(read_worker_stderr(std::move(read_end), tail));
  g_allocations_before_failure = -1;
  writer.join();
  EXPECT_TRUE(written) << written.error();
}

}  // namespace
}  // namespace talvo
