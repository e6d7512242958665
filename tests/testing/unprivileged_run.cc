/*
 * Starts the running program a second time through /proc/self/exe with a marker variable in its
 * environment. The child sees the marker and gives up its rights, while the parent waits and turns
 * the exit status into a bool.
 */
#include "tests/testing/unprivileged_run.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

extern char** environ;

namespace https::testing {
namespace {

constexpr const char* kUnprivilegedRun = "HTTPS_TEST_UNPRIVILEGED";

}  // namespace

bool dropPrivilegesInRerun() {
  if (std::getenv(kUnprivilegedRun) == nullptr) return false;
  // The group goes first, because after setuid the process may no longer change it.
  if (setgid(65534) != 0 || setuid(65534) != 0) std::abort();
  return true;
}

bool rerunUnprivileged(const std::string& filter) {
  const std::string filterArg = "--gtest_filter=" + filter;
  char* argv[] = {const_cast<char*>("/proc/self/exe"), const_cast<char*>(filterArg.c_str()), nullptr};
  std::vector<std::string> env = {std::string(kUnprivilegedRun) + "=1"};
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  // These pointers refer into the strings of `env`, so they are taken once it has stopped growing.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace https::testing
