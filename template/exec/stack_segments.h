// Deep recursion on any stack: a budget that tells when the current stack
// is nearly used up, and a way to continue the recursion on a fresh stack
// segment.
//
// Template execution recurses once per nested node and once per template
// invocation, up to 100000 invocations deep. That fits neither the small
// stacks of server tasks nor the 8 MiB of a main thread, so the walk checks
// its budget at each level and, when it runs low, runs the next level on a
// newly mapped segment (with a guard page below it). The segment is unmapped
// as soon as that level returns, so the memory is given back after a deep
// execution.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

namespace tmpl {

class StackBudget {
 public:
  // The caller's stack is trusted for `callerBytes` below the frame that
  // creates the budget; fresh segments are used beyond that.
  explicit StackBudget(std::size_t callerBytes);
  StackBudget(const StackBudget&) = delete;
  StackBudget& operator=(const StackBudget&) = delete;

  // True when the calling frame lies below the usable part of the current
  // stack (segment).
  bool low() const { return static_cast<const char*>(__builtin_frame_address(0)) < limit_; }

  // Runs `f` (returning bool) on a fresh segment and returns its result.
  // Returns false without running it when no segment can be mapped, after
  // setting `mapFailed`.
  template <class F>
  bool onFreshSegment(F&& f) {
    using Fn = std::remove_reference_t<F>;
    auto thunk = [](void* p) -> bool { return (*static_cast<Fn*>(p))(); };
    return runOnSegment(thunk, const_cast<void*>(static_cast<const void*>(&f)));
  }

  bool mapFailed() const { return mapFailed_; }

  // Size of each fresh segment and the part of it kept free for the leaf
  // work (printing, host functions) below the last check.
  static constexpr std::size_t kSegmentBytes = 1 << 20;
  static constexpr std::size_t kReserveBytes = 64 << 10;

 private:
  bool runOnSegment(bool (*fn)(void*), void* arg);

  const char* limit_;
  bool mapFailed_ = false;
};

}  // namespace tmpl
