// How the task stack pool grows with demand and gives back only the stacks
// that stay unused through a whole trim period.
#include "https/runtime/stack_pool.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace https {
namespace {

// Takes `n` stacks and gives them all back.
void burst(StackPool& pool, size_t n) {
  std::vector<char*> held;
  for (size_t i = 0; i < n; ++i) held.push_back(pool.take());
  for (char* low : held) pool.give(low);
}

TEST(StackPool, AStackIsUsableAndReusedWithoutANewMapping) {
  StackPool pool;
  char* low = pool.take();
  std::memset(low, 1, StackPool::kStackSize);  // the whole stack is writable
  pool.give(low);
  EXPECT_EQ(pool.take(), low);
  EXPECT_EQ(pool.mapped(), 1u);
  pool.give(low);
}

#if defined(__SANITIZE_ADDRESS__)
// Frames that never returned leave their red zones marked: a stack must come
// back wholly usable, whether it is reused from the pool or newly mapped
// where a marked one was unmapped.
void markLikeDeadFrames(char* low) {
  __asan_poison_memory_region(low + 4096, 64);
  __asan_poison_memory_region(low + StackPool::kStackSize - 64, 64);
}

TEST(StackPool, AReusedStackCarriesNoMarksOfItsLastTask) {
  StackPool pool;
  char* low = pool.take();
  markLikeDeadFrames(low);
  pool.give(low);
  ASSERT_EQ(pool.take(), low);
  EXPECT_EQ(__asan_region_is_poisoned(low, StackPool::kStackSize), nullptr);
  pool.give(low);
}

TEST(StackPool, ANewStackMappedWhereAMarkedOneWasCarriesNoMarks) {
  // A mapping of a stack's size, marked and unmapped the way the sanitizer
  // leaves it; the next mapping of that size usually lands in the same place.
  const size_t total = StackPool::kStackSize + StackPool::kGuardSize;
  void* old = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(old, MAP_FAILED);
  char* oldLow = static_cast<char*>(old) + StackPool::kGuardSize;
  markLikeDeadFrames(oldLow);
  ::munmap(old, total);
  StackPool pool;
  char* low = pool.take();
  if (low != oldLow) {
    __asan_unpoison_memory_region(oldLow, StackPool::kStackSize);
    pool.give(low);
    GTEST_SKIP() << "the new stack was mapped elsewhere";
  }
  EXPECT_EQ(__asan_region_is_poisoned(low, StackPool::kStackSize), nullptr);
  pool.give(low);
}
#endif

TEST(StackPool, ABurstMapsEachStackOnceAndRepeatsWithoutMapping) {
  StackPool pool;
  burst(pool, 1000);
  EXPECT_EQ(pool.mapped(), 1000u);
  EXPECT_EQ(pool.pooled(), 1000u);
  burst(pool, 1000);
  EXPECT_EQ(pool.mapped(), 1000u);
}

struct TrimCase {
  const char* name;
  size_t burstBeforeFirstTrim;
  size_t takenInSecondPeriod;  // taken and given back between the two trims
  size_t releasedByFirstTrim;
  size_t releasedBySecondTrim;
};

TEST(StackPool, TrimGivesBackOnlyStacksUnusedForAWholePeriod) {
  const TrimCase cases[] = {
      // Stacks given back during the period were used in it: kept.
      {"burst then quiet", 500, 0, 0, 500 - StackPool::kKept},
      {"burst then steady use", 500, 100, 0, 400},
      {"steady use of all", 500, 500, 0, 0},
      {"never more than kept", StackPool::kKept, 0, 0, 0},
  };
  for (const TrimCase& c : cases) {
    SCOPED_TRACE(c.name);
    StackPool pool;
    burst(pool, c.burstBeforeFirstTrim);
    EXPECT_EQ(pool.trim(), c.releasedByFirstTrim);
    burst(pool, c.takenInSecondPeriod);
    EXPECT_EQ(pool.trim(), c.releasedBySecondTrim);
    EXPECT_EQ(pool.mapped(), c.burstBeforeFirstTrim - c.releasedBySecondTrim);
    EXPECT_EQ(pool.pooled(), pool.mapped());
    EXPECT_EQ(pool.holdsSurplus(), pool.pooled() > StackPool::kKept);
  }
}

TEST(StackPool, TheWarmestStacksStayAfterATrim) {
  StackPool pool;
  burst(pool, 100);
  (void)pool.trim();
  char* warm = pool.take();  // the last given back
  pool.give(warm);
  (void)pool.trim();
  EXPECT_EQ(pool.pooled(), StackPool::kKept);
  EXPECT_EQ(pool.take(), warm);
  pool.give(warm);
}

TEST(StackPool, BeyondTheBoundStacksAreUnmappedAsTheyComeBack) {
  StackPool pool;
  burst(pool, StackPool::kMaxPooled + 10);
  EXPECT_EQ(pool.pooled(), StackPool::kMaxPooled);
  EXPECT_EQ(pool.mapped(), StackPool::kMaxPooled);
}

}  // namespace
}  // namespace https
