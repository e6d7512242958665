// Permission cases need an unprivileged user: root passes every permission
// check. A test running as root runs itself again as "nobody", filtered to
// the cases at hand, and that run drops root's rights before anything else.
#pragma once

#include <string>

namespace https::testing {

// Call from a namespace-scope initializer of the test program: in the re-run
// it switches to "nobody" and returns true; otherwise it does nothing.
bool dropPrivilegesInRerun();

// Runs this test program again as "nobody" with --gtest_filter=`filter`;
// true when that run passed.
bool rerunUnprivileged(const std::string& filter);

}  // namespace https::testing
