// Throughput of the byte buffer: appending, consuming, searching and draining into a stream.
//
// The Append/SmallBlocks family appends 64-byte blocks until the buffer holds N bytes: with a
// linear cost its bytes per second stay flat as N grows. ExactAllocation is the same loop over a
// plain array whose allocation is exactly the length the growth rule gives (a new allocation and
// a copy of everything every 2048 bytes), shown as the reference that grows quadratically.
// Consume/SmallPieces reads a full buffer of N bytes in 64-byte pieces; each reclaim past 2048
// bytes moves the unread rest to the front, so its cost per byte grows with N.
//
// Copies dominate several of these figures. On AMD EPYC machines with glibc 2.36, memcpy of a few
// KiB up to about 512 KiB between blocks that sit at nearly the same offset within a page (as
// consecutive heap blocks of page-multiple size do) takes glibc's "rep movsb" path and runs at
// about 2.5 GB/s instead of 30-40; GLIBC_TUNABLES=glibc.cpu.x86_rep_movsb_threshold=2147483647
// shows the difference.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "Core/IdBuffer.h"
#include "System/IdStreams.h"

using namespace quill;

namespace {

constexpr int64_t kSmallBlock = 64;

TBytes Pattern(std::size_t count) {
  TBytes bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>('a' + i % 26);
  return bytes;
}

void BM_AppendSmallBlocks(benchmark::State& state) {
  const int64_t total = state.range(0);
  const TBytes block = Pattern(kSmallBlock);
  for (auto _ : state) {
    TIdBuffer buffer;
    for (int64_t held = 0; held < total; held += kSmallBlock) buffer.Append(block);
    benchmark::DoNotOptimize(buffer.ByteCount());
  }
  state.SetBytesProcessed(state.iterations() * total);
}
BENCHMARK(BM_AppendSmallBlocks)->RangeMultiplier(8)->Range(64 << 10, 16 << 20);

// The same appends with an allocation that is exactly the rule's length: the quadratic reference.
void BM_AppendSmallBlocksExactAllocation(benchmark::State& state) {
  const int64_t total = state.range(0);
  const TBytes block = Pattern(kSmallBlock);
  for (auto _ : state) {
    TBytes storage;
    std::size_t count = 0;
    for (int64_t held = 0; held < total; held += kSmallBlock) {
      if (count + block.size() > storage.size()) {
        TBytes grown;
        grown.reserve(count + block.size() + 2048);
        grown.assign(storage.begin(), storage.begin() + static_cast<std::ptrdiff_t>(count));
        grown.resize(count + block.size() + 2048);
        storage.swap(grown);
      }
      std::memcpy(storage.data() + count, block.data(), block.size());
      count += block.size();
    }
    benchmark::DoNotOptimize(storage.data());
  }
  state.SetBytesProcessed(state.iterations() * total);
}
BENCHMARK(BM_AppendSmallBlocksExactAllocation)->RangeMultiplier(8)->Range(64 << 10, 4 << 20);

// The socket handler's pattern: a received block is appended to the drained buffer (taken over,
// not copied) and read out whole.
void BM_AppendTakeOverAndDrain(benchmark::State& state) {
  const std::size_t blockSize = static_cast<std::size_t>(state.range(0));
  const TBytes block = Pattern(blockSize);
  TIdBuffer buffer;
  TBytes dest;
  for (auto _ : state) {
    TBytes received = block;  // the receive fills a fresh block
    buffer.Append(std::move(received));
    dest.clear();
    buffer.TakeBytes(dest);
    benchmark::DoNotOptimize(dest.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(blockSize));
}
BENCHMARK(BM_AppendTakeOverAndDrain)->Arg(4 << 10)->Arg(32 << 10)->Arg(1 << 20);

void BM_TakeToNullStream(benchmark::State& state) {
  const std::size_t blockSize = static_cast<std::size_t>(state.range(0));
  const TBytes block = Pattern(blockSize);
  TIdBuffer buffer;
  TNullStream sink;
  for (auto _ : state) {
    buffer.Append(block);
    buffer.TakeToStream(sink);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(blockSize));
}
BENCHMARK(BM_TakeToNullStream)->Arg(32 << 10)->Arg(1 << 20);

void BM_ConsumeSmallPieces(benchmark::State& state) {
  const int64_t total = state.range(0);
  const TBytes full = Pattern(static_cast<std::size_t>(total));
  TBytes piece;
  for (auto _ : state) {
    state.PauseTiming();
    TIdBuffer buffer;
    buffer.Append(full);
    state.ResumeTiming();
    while (buffer.ByteCount() > 0) {
      piece.clear();
      buffer.TakeBytes(piece, static_cast<int32_t>(std::min<int64_t>(kSmallBlock, buffer.ByteCount())));
    }
    benchmark::DoNotOptimize(piece.data());
  }
  state.SetBytesProcessed(state.iterations() * total);
}
BENCHMARK(BM_ConsumeSmallPieces)->RangeMultiplier(8)->Range(32 << 10, 2 << 20);

// Line reading as the I/O handler does it: find the line end, take the line and its terminator.
void BM_FindAndTakeLines(benchmark::State& state) {
  const int64_t lineLength = state.range(0);
  std::string text;
  while (static_cast<int64_t>(text.size()) < (32 << 10)) {
    text += std::string(static_cast<std::size_t>(lineLength) - 2, 'x') + "\r\n";
  }
  const TBytes block(text.begin(), text.end());
  int64_t lines = 0;
  for (auto _ : state) {
    TIdBuffer buffer;
    buffer.Append(block);
    while (buffer.ByteCount() > 0) {
      const int32_t end = buffer.FindText("\n", 0);
      benchmark::DoNotOptimize(buffer.TakeText(end + 1));
      ++lines;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(block.size()));
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FindAndTakeLines)->Arg(80)->Arg(1024);

// A search through a full buffer for a terminator that is not there (a long header line waiting
// for its end), with one and two byte patterns.
void BM_FindNoMatch(benchmark::State& state) {
  const int64_t total = state.range(0);
  TIdBuffer buffer;
  buffer.Append(Pattern(static_cast<std::size_t>(total)));
  const std::string pattern = state.range(1) == 1 ? std::string("\n") : std::string("\r\n");
  for (auto _ : state) {
    benchmark::DoNotOptimize(buffer.FindText(pattern, 0));
  }
  state.SetBytesProcessed(state.iterations() * total);
}
BENCHMARK(BM_FindNoMatch)->Args({1 << 20, 1})->Args({1 << 20, 2});

// A pattern whose first byte occurs everywhere: the worst case of the first-byte scan.
void BM_FindFrequentFirstByte(benchmark::State& state) {
  const int64_t total = state.range(0);
  TIdBuffer buffer;
  buffer.Append(TBytes(static_cast<std::size_t>(total), '\r'));
  for (auto _ : state) {
    benchmark::DoNotOptimize(buffer.FindText("\r\n", 0));
  }
  state.SetBytesProcessed(state.iterations() * total);
}
BENCHMARK(BM_FindFrequentFirstByte)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
