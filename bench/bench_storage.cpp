// Table file cache and flush throughput, each beside a reference measured in
// the same run: random reads through a warm cache against a plain vector of
// pages, and a flush of 10,000 dirty blocks against pwrite of the same bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_folder.h"
#include "foundation/core/digest.h"
#include "foundation/files/memory_file_manager.h"
#include "foundation/files/os_file_manager.h"
#include "storage/files/table_file.h"
#include "storage/files/table_file_guards.h"
#include "storage_bench_host.h"

namespace brn {
namespace {

// 4096-byte blocks; a flush pass writes 10,000 of them, 40,960,000 bytes, which is the figure
// SetBytesProcessed reports for each iteration.
constexpr int32_t kBlockSize = 4096;
constexpr int32_t kCachedBlocks = 1024;
constexpr int32_t kFlushBlocks = 10000;

// Table file manager whose block size and buffer size both equal kBlockSize, with the cache
// capacity chosen per benchmark; ~BenchFile calls Close, so leaving the scope shuts the file.
class BenchFile : public TBRNTableFileManager {
 public:
  BenchFile(TBRNTableFileHost* host, TBRNFileManager* files, int32_t capacity)
      : TBRNTableFileManager(host, files), capacity_(capacity) {}
  ~BenchFile() override { Close(); }
  std::string GetFileExtension() const override { return ".BRNBch"; }
  int32_t GetHeaderAreaSize() const override { return 4096; }
  std::string GetBlockKindName() const override { return "block"; }
  int32_t GetCacheCapacity() const override { return capacity_; }
  int32_t GetBlockSize() const override { return kBlockSize; }
  int32_t GetBufferSize() const override { return kBlockSize; }
  // Pins block n through GetBuffer with fixed arguments and drops the restart flag it may set;
  // every pin must be paired with ReleaseBuffer.
  TBRNTableFileBuffer* Get(int32_t n) {
    bool restart = false;
    return GetBuffer(n, false, 0, 0, restart);
  }

 protected:
  TBRNTableFileBuffer* CreateBuffer() override { return new TBRNTableFileBuffer(); }

 private:
  int32_t capacity_;
};

// Draws 65,536 block numbers uniformly from 1 to count with a fixed seed, so both read benchmarks
// visit the same sequence; callers index it with i & 65535, which wraps because 65,536 is a power
// of two.
std::vector<int32_t> RandomBlocks(int32_t count) {
  std::mt19937 random(42);
  std::uniform_int_distribution<int32_t> pick(1, count);
  std::vector<int32_t> blocks(65536);
  for (int32_t& n : blocks) n = pick(random);
  return blocks;
}

// The folder of the files on disk, removed at the end of the run.
const std::string& BenchPath() {
  return ProcessBenchFolder("storage");
}

// Warm pins and releases inside one Read bracket, as a statement holds it
// around its operations: the memory file holds the blocks, the host's lock
// file is on disk.
void BM_CacheRandomReads(benchmark::State& state) {
  TBRNMemoryFileManager files(nullptr);
  BenchHost host(BenchPath(), ".BRNBch");
  // A capacity of 2,048 is twice the 1,024 blocks written and then read.
  BenchFile file(&host, &files, kCachedBlocks * 2);
  file.OpenOrCreate();
  // Blocks are numbered from 1. Byte 100 of each block holds n truncated to a byte, so block 300
  // stores 44; Flush writes every block before the timed loop starts.
  for (int32_t n = 1; n <= kCachedBlocks; ++n) {
    TBRNTableFileBuffer* buffer = file.Get(n);
    buffer->Data()[100] = uint8_t(n);
    buffer->MarkModified();
    file.ReleaseBuffer(buffer);
  }
  file.Flush(false);
  std::vector<int32_t> blocks = RandomBlocks(kCachedBlocks);
  size_t i = 0;
  uint32_t sum = 0;
  TableReadBracket statement(&host);
  for (auto _ : state) {
    TBRNTableFileBuffer* buffer = file.Get(blocks[i++ & 65535]);
    sum += buffer->Data()[100];
    file.ReleaseBuffer(buffer);
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheRandomReads);

void BM_VectorOfPagesRandomReads(benchmark::State& state) {
  // There are 1,025 pages, so block numbers 1 to 1,024 index the vector directly; page 0 is
  // unused.
  std::vector<std::vector<uint8_t>> pages(kCachedBlocks + 1, std::vector<uint8_t>(kBlockSize));
  for (int32_t n = 1; n <= kCachedBlocks; ++n) pages[size_t(n)][100] = uint8_t(n);
  std::vector<int32_t> blocks = RandomBlocks(kCachedBlocks);
  size_t i = 0;
  uint32_t sum = 0;
  for (auto _ : state) {
    const std::vector<uint8_t>& page = pages[size_t(blocks[i++ & 65535])];
    // Keeps the page load from being optimised away, so each iteration really touches a page, as
    // the cache read does.
    benchmark::DoNotOptimize(page.data());
    sum += page[100];
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VectorOfPagesRandomReads);

void BM_FlushDirtyBlocks(benchmark::State& state) {
  TBRNOSFileManager files(nullptr);
  BenchHost host(BenchPath(), ".BRNBch");
  {
    // A capacity of 10,016 holds all 10,000 dirtied blocks; the inner scope destroys, and so
    // closes, the file before DeleteFile removes it.
    BenchFile file(&host, &files, kFlushBlocks + 16);
    file.OpenOrCreate();
    for (auto _ : state) {
      // Dirtying the blocks is untimed; only the Flush of the 10,000 modified blocks is counted.
      state.PauseTiming();
      for (int32_t n = 1; n <= kFlushBlocks; ++n) {
        TBRNTableFileBuffer* buffer = file.Get(n);
        buffer->Data()[8] = uint8_t(n);
        buffer->MarkModified();
        file.ReleaseBuffer(buffer);
      }
      state.ResumeTiming();
      file.Flush(false);
    }
  }
  files.DeleteFile(BenchPath() + "Bench.BRNBch");
  state.SetBytesProcessed(state.iterations() * int64_t(kFlushBlocks) * kBlockSize);
}
BENCHMARK(BM_FlushDirtyBlocks)->Unit(benchmark::kMillisecond);

void BM_PwriteSameBytes(benchmark::State& state) {
  std::string name = BenchPath() + "bench_pwrite.bin";
  int fd = open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  std::vector<uint8_t> bytes(size_t(kFlushBlocks) * kBlockSize, 7);
  // Writes go in runs of 1,052,672 bytes; 38 full runs plus a last one of 958,464 bytes cover the
  // 40,960,000 bytes.
  constexpr size_t kRun = 1048576 + kBlockSize;
  for (auto _ : state) {
    for (size_t done = 0; done < bytes.size(); done += kRun) {
      size_t count = std::min(kRun, bytes.size() - done);
      // Data starts at offset 4096, past the 4096 bytes that BenchFile reports as its header area;
      // a short or failed write marks the benchmark as errored.
      if (pwrite(fd, bytes.data() + done, count, off_t(4096 + done)) != ssize_t(count)) {
        state.SkipWithError("pwrite failed");
      }
    }
    // Both 56-byte writes land at offset 0, inside that first 4096-byte area.
    if (pwrite(fd, bytes.data(), 56, 0) != 56) state.SkipWithError("pwrite failed");
    if (pwrite(fd, bytes.data(), 56, 0) != 56) state.SkipWithError("pwrite failed");
  }
  close(fd);
  unlink(name.c_str());
  state.SetBytesProcessed(state.iterations() * int64_t(bytes.size()));
}
BENCHMARK(BM_PwriteSameBytes)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brn
