// Free memory goes back to the system when a burst of connections ends.
#include "https/runtime/memory_return.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace https {
namespace {

// The address sanitizer's allocator holds freed memory in its quarantine,
// which no trim gives back: there only the decisions are checked.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSystemAllocator = false;
#else
constexpr bool kSystemAllocator = true;
#endif

TEST(MemoryReturn, BurstEndsAtAQuarterOfThePeakAndADropOfSixtyFour) {
  struct Case {
    int peak, open;
    bool ended;
  };
  const Case cases[] = {
      {4000, 1000, true}, {4000, 1001, false}, {4000, 0, true},  {256, 64, true},
      {255, 64, false},   {100, 25, true},     {100, 26, false}, {80, 20, false},
      {80, 16, true},     {63, 0, false},      {0, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MemoryReturn::burstEnded(c.peak, c.open), c.ended) << c.peak << " -> " << c.open;
  }
}

size_t residentBytes() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

void waitForTrims(int count) {
  // The trim runs on a thread of its own; give it ample time on a busy machine.
  for (int i = 0; i < 1000 && MemoryReturn::process().trims() < count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A burst's buffers freed in a pattern that leaves every freed page inside
// the heap (one small block kept per 64): only a trim gives them back.
TEST(MemoryReturn, BurstEndGivesFreedMemoryBack) {
  constexpr size_t kBlocks = 100000, kBlockSize = 2048;
  MemoryReturn& memory = MemoryReturn::process();
  std::vector<char*> kept;
  size_t before = 0, held = 0;
  std::thread([&] {  // a thread of its own, so its blocks come from another arena, as a worker's do
    std::vector<char*> blocks;
    for (size_t i = 0; i < kBlocks; ++i) {
      blocks.push_back(new char[kBlockSize]);
      for (size_t b = 0; b < kBlockSize; b += 512) blocks.back()[b] = 1;
    }
    before = residentBytes();
    for (size_t i = 0; i < kBlocks; ++i) {
      if (i % 64 == 0) {
        kept.push_back(blocks[i]);
      } else {
        delete[] blocks[i];
      }
    }
    held = residentBytes();
  })
      .join();
  const size_t freed = kBlocks * kBlockSize * 63 / 64;
  if (kSystemAllocator) {
    ASSERT_GT(held + freed / 2, before) << "the allocator gave the memory back by itself";
  }

  const int requests = memory.requests();
  const int trims = memory.trims();
  for (int open = 1; open <= 300; ++open) memory.opened(open);
  for (int open = 299; open > 75; --open) memory.closed(open);
  EXPECT_EQ(memory.requests(), requests) << "no trim while the burst lasts";
  memory.closed(75);
  EXPECT_EQ(memory.requests(), requests + 1);
  waitForTrims(trims + 1);
  EXPECT_EQ(memory.trims(), trims + 1);
  if (kSystemAllocator) {
    EXPECT_LT(residentBytes() + freed / 2, held) << "held " << held << ", now " << residentBytes();
  }

  // The next burst is measured from the count at the trim: 75 to 12 is none.
  for (int open = 74; open >= 12; --open) memory.closed(open);
  EXPECT_EQ(memory.requests(), requests + 1);
  for (char* block : kept) delete[] block;
}

}  // namespace
}  // namespace https
