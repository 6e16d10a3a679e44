// What one parallel_for costs on the process-wide pool: a loop of back-to-back
// fork-joins, as the simulator's passes make them, each with a little work per
// chunk, against the same work on the calling thread alone.
//
//   pool_dispatch [iterations]
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "support/pool.hpp"
#include "timing.hpp"

namespace {

std::atomic<unsigned long long> sink{0};

// About `units` ns of arithmetic that the compiler cannot drop.
void spin_work(std::size_t units) {
  unsigned long long x = units;
  for (std::size_t i = 0; i < units; ++i) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
  sink.fetch_add(x, std::memory_order_relaxed);
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 20000;
  const std::size_t threads = zelvara_support::thread_count();
  std::printf("pool threads %zu, %d fork-joins per figure\n", threads, iterations);
  std::printf("%8s %8s %14s %14s\n", "chunks", "work/ch", "pool us/join", "serial us/join");
  for (const std::size_t chunks : {threads, 4 * threads}) {
    for (const std::size_t work : {std::size_t{0}, std::size_t{1000}, std::size_t{10000}}) {
      const double pool = zelvara_bench::best_of(3, [&] {
        for (int i = 0; i < iterations; ++i)
          zelvara_support::parallel_for(chunks, 1, [&](std::size_t b, std::size_t e) {
            for (std::size_t c = b; c < e; ++c) spin_work(work);
          });
      });
      const double serial = zelvara_bench::best_of(3, [&] {
        for (int i = 0; i < iterations; ++i)
          for (std::size_t c = 0; c < chunks; ++c) spin_work(work);
      });
      std::printf("%8zu %8zu %14.2f %14.2f\n", chunks, work, pool / iterations * 1e6, serial / iterations * 1e6);
    }
  }
  return 0;
}
