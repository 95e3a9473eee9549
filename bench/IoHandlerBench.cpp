// ReadLine over one long line that arrives in small blocks.
//
// A line of N bytes (no maximum length) reaches the handler in blocks of 64 bytes from the
// memory-backed test handler, so ReadLine runs N/64 passes. Each pass searches only the bytes
// added since the previous one, so the whole read is linear in N: the reported complexity is O(N)
// and the bytes per second stay flat from 64 KiB to 4 MiB. RescanReference is the loop that
// searches the whole buffer again on every pass, the quadratic cost the incremental search avoids
// (kept to smaller sizes, it grows too fast).

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "Core/IdBuffer.h"
#include "tests/support/MemoryIOHandler.h"

using namespace quill;
using quill::test::TMemoryIOHandler;

namespace {

constexpr std::size_t kBlock = 64;

std::string Line(std::size_t length) {
  std::string line(length, 'x');
  for (std::size_t i = 0; i < length; ++i) line[i] = static_cast<char>('a' + i % 26);
  line += "\r\n";
  return line;
}

void BM_ReadLineLongLineSmallBlocks(benchmark::State& state) {
  const auto length = static_cast<std::size_t>(state.range(0));
  const std::string input = Line(length);
  for (auto _ : state) {
    state.PauseTiming();
    auto io = std::make_unique<TMemoryIOHandler>();
    io->SetMaxLineLength(0);
    io->SetInput(input, kBlock);
    io->OpenHandler();
    state.ResumeTiming();
    const std::string line = io->ReadLine();
    benchmark::DoNotOptimize(line.data());
    state.PauseTiming();
    if (line.size() != length) state.SkipWithError("wrong line");
    io.reset();
    state.ResumeTiming();
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadLineLongLineSmallBlocks)
    ->RangeMultiplier(2)
    ->Range(64 << 10, 4 << 20)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);

// The same passes with a search from the start of the buffer each time.
void BM_RescanReference(benchmark::State& state) {
  const auto length = static_cast<std::size_t>(state.range(0));
  const std::string input = Line(length);
  for (auto _ : state) {
    TIdBuffer buffer;
    int32_t found = -1;
    for (std::size_t i = 0; i < input.size() && found < 0; i += kBlock) {
      const std::string block = input.substr(i, kBlock);
      buffer.Append(TBytes(block.begin(), block.end()));
      found = buffer.FindText("\n", 0);
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RescanReference)
    ->RangeMultiplier(2)
    ->Range(16 << 10, 256 << 10)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oNSquared);

}  // namespace

BENCHMARK_MAIN();
