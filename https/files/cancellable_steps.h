// The steps of file work whose size the client decides (reading, sorting and
// writing a listing, copying a file, producing a multipart answer). Each step
// spends a unit of the yield budget, so the worker's other tasks run, among
// them the ones that notice a reset stream or a closed connection and cancel
// the request; then the work learns whether it is still wanted, and a
// cancelled request stops at that step and lets go of what it holds.
#pragma once

#include "https/http/request.h"
#include "https/runtime/cooperative_yield.h"
#include "support/result.h"

namespace https {

class CancellableSteps {
 public:
  // `cancel` may be null: nothing calls the work off.
  explicit CancellableSteps(const CancelSignal* cancel) : cancel_(cancel) {}

  // One step done; false once the request is cancelled.
  bool next() {
    budget_.spend();
    return !cancelled();
  }
  bool cancelled() const { return cancel_ != nullptr && cancel_->cancelled; }

 private:
  const CancelSignal* cancel_;
  YieldBudget budget_;
};

// What cancelled work returns.
inline support::Error requestCancelled() {
  return support::Error("request cancelled", support::ErrorCode::kCancelled);
}

}  // namespace https
