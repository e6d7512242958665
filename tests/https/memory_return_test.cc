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

// A burst's buffers, allocated on a thread of their own (so from another
// arena, as a worker's are) and freed in a pattern that leaves every freed
// page inside the heap (one small block kept per 64): only a trim gives them
// back.
class BurstBuffers {
 public:
  static constexpr size_t kBlocks = 100000, kBlockSize = 2048;
  static constexpr size_t kFreed = kBlocks * kBlockSize * 63 / 64;

  BurstBuffers() {
    std::thread([&] {
      for (size_t i = 0; i < kBlocks; ++i) {
        blocks_.push_back(new char[kBlockSize]);
        for (size_t b = 0; b < kBlockSize; b += 512) blocks_.back()[b] = 1;
      }
    }).join();
  }
  ~BurstBuffers() {
    for (char* block : blocks_) delete[] block;
  }

  // Frees all but one block in 64; returns the resident bytes after.
  size_t freeMost() {
    size_t held = 0;
    std::thread([&] {
      std::vector<char*> kept;
      for (size_t i = 0; i < blocks_.size(); ++i) {
        if (i % 64 == 0) {
          kept.push_back(blocks_[i]);
        } else {
          delete[] blocks_[i];
        }
      }
      blocks_.swap(kept);
      held = residentBytes();
    }).join();
    return held;
  }

 private:
  std::vector<char*> blocks_;
};

// Connections open one by one up to `peak`, then close down to `open`.
void burstOfConnections(MemoryReturn& memory, int peak, int open) {
  for (int n = 1; n <= peak; ++n) memory.opened(n);
  for (int n = peak - 1; n >= open; --n) memory.closed(n);
}

TEST(MemoryReturn, BurstEndGivesFreedMemoryBack) {
  MemoryReturn& memory = MemoryReturn::process();
  BurstBuffers buffers;
  const size_t before = residentBytes();
  const size_t held = buffers.freeMost();
  if (kSystemAllocator) {
    ASSERT_GT(held + BurstBuffers::kFreed / 2, before) << "the allocator gave the memory back by itself";
  }

  const int requests = memory.requests();
  const int trims = memory.trims();
  burstOfConnections(memory, 300, 76);
  EXPECT_EQ(memory.requests(), requests) << "no trim while the burst lasts";
  memory.closed(75);
  EXPECT_EQ(memory.requests(), requests + 1);
  waitForTrims(trims + 1);
  EXPECT_EQ(memory.trims(), trims + 1);
  if (kSystemAllocator) {
    EXPECT_LT(residentBytes() + BurstBuffers::kFreed / 2, held) << "held " << held << ", now " << residentBytes();
  }

  // The next burst is measured from the count at the trim: 75 to 12 is none.
  for (int open = 74; open >= 12; --open) memory.closed(open);
  EXPECT_EQ(memory.requests(), requests + 1);
}

// The connections still open when the burst's trim runs free their buffers
// later: one more trim, once no other came for a while, gives those back.
TEST(MemoryReturn, WhatTheBurstsLastConnectionsFreeLaterGoesBackToo) {
  MemoryReturn& memory = MemoryReturn::process();
  BurstBuffers lastConnections;
  const int trims = memory.trims();
  burstOfConnections(memory, 200, 50);
  waitForTrims(trims + 1);
  ASSERT_EQ(memory.trims(), trims + 1);

  const size_t held = lastConnections.freeMost();
  for (int open = 49; open >= 0; --open) memory.closed(open);  // too few for a burst of their own
  waitForTrims(trims + 2);
  EXPECT_EQ(memory.trims(), trims + 2);
  if (kSystemAllocator) {
    EXPECT_LT(residentBytes() + BurstBuffers::kFreed / 2, held) << "held " << held << ", now " << residentBytes();
  }
}

// A burst's tail may close slowly, long after its trim (connections that
// finish their last responses, hoarders dropped one by one): the tail's trim
// waits until no connection has closed for a while.
TEST(MemoryReturn, ATailThatClosesSlowlyIsGivenBackOnceItHasClosed) {
  MemoryReturn& memory = MemoryReturn::process();
  BurstBuffers tail;
  const int trims = memory.trims();
  burstOfConnections(memory, 200, 50);
  waitForTrims(trims + 1);
  ASSERT_EQ(memory.trims(), trims + 1);

  // One close a second, past the time a trim of the tail would have run.
  const int kSlowCloses = 2 * static_cast<int>((MemoryReturn::kMinimumInterval + MemoryReturn::kSettleDelay).count());
  for (int i = 0; i < kSlowCloses; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    memory.closed(49 - i);
  }
  const size_t held = tail.freeMost();
  for (int open = 49 - kSlowCloses; open >= 0; --open) memory.closed(open);
  waitForTrims(trims + 2);
  EXPECT_EQ(memory.trims(), trims + 2);
  if (kSystemAllocator) {
    EXPECT_LT(residentBytes() + BurstBuffers::kFreed / 2, held) << "held " << held << ", now " << residentBytes();
  }
}

// A straggler (a hoarder dropped after its timeout, a slow client's last
// response) closes long after the tail's trim: what it frees goes back too.
TEST(MemoryReturn, AStragglerClosingAfterTheTailsTrimIsGivenBackToo) {
  MemoryReturn& memory = MemoryReturn::process();
  BurstBuffers straggler;
  const int trims = memory.trims();
  burstOfConnections(memory, 200, 50);
  waitForTrims(trims + 1);
  for (int open = 49; open >= 1; --open) memory.closed(open);
  waitForTrims(trims + 2);
  ASSERT_EQ(memory.trims(), trims + 2);

  const size_t held = straggler.freeMost();
  memory.closed(0);
  waitForTrims(trims + 3);
  EXPECT_EQ(memory.trims(), trims + 3);
  if (kSystemAllocator) {
    EXPECT_LT(residentBytes() + BurstBuffers::kFreed / 2, held) << "held " << held << ", now " << residentBytes();
  }
}

}  // namespace
}  // namespace https
