/*
 * Heads get no allowance of their own beyond the shared budget.
 */
#include "https/http1/head_budget.h"

#include "https/runtime/unfinished_input_budget.h"

namespace https::http1 {

SharedByteBudget& unfinishedHeadBudget() { return unfinishedInputBudget(); }

}  // namespace https::http1
