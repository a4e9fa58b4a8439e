// RingBuffer::Sha1 throughput over 1 MiB blocks (the block size of a typical game), the
// figure that bench/sha1_bench.sh sets beside `openssl speed -evp sha1`.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "buffer/ring_buffer.h"

namespace {

void BM_RingBufferSha1(benchmark::State& state) {
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  std::vector<uint8_t> block(size);
  for (uint32_t i = 0; i < size; ++i) block[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
  RingBuffer buf;
  buf.Add(block.data(), size);
  uint8_t digest[kTeeSha1Len];
  for (auto _ : state) {
    if (buf.Sha1(digest) != 0) state.SkipWithError("Sha1 failed");
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}
BENCHMARK(BM_RingBufferSha1)->Arg(1 << 20)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
