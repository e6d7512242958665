/*
 * Builds a text trace of the calling thread's stack with libbacktrace and, for a fatal error,
 * writes it to standard error and ends the process. The library calls onFrame from the innermost
 * frame outwards, and the TraceState passed along collects the text and counts down the frames to
 * drop. Errors of the library itself are ignored.
 */
#include "support/abnormal_exit.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

namespace support {
namespace {

struct TraceState {
  std::string out;
  int skip = 0;
};

std::string demangle(const char* name) {
  if (name == nullptr) return "?";
  int status = 0;
  // The demangler allocates with malloc, hence the deleter; a name it cannot decode is used as it
  // is.
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && d ? std::string(d.get()) : std::string(name);
}

int onFrame(void* data, uintptr_t pc, const char* file, int line, const char* function) {
  auto* st = static_cast<TraceState*>(data);
  if (st->skip > 0) {
    --st->skip;
    return 0;
  }
  if (function == nullptr && file == nullptr) return 0;  // frames without symbols say nothing
  st->out += demangle(function);
  st->out += "\n\t";
  st->out += file ? file : "?";
  st->out += ':';
  st->out += std::to_string(line);
  char pcText[32];
  snprintf(pcText, sizeof pcText, " pc=0x%lx\n", static_cast<unsigned long>(pc));
  st->out += pcText;
  // A nonzero result ends the walk, so the start-up frames that called main are left out.
  return std::string_view(function ? function : "") == "main" ? 1 : 0;
}

void onError(void*, const char*, int) {}

backtrace_state* sharedState() {
  // libbacktrace has no call to free a state, so one is made and reused.
  static backtrace_state* state = backtrace_create_state(nullptr, 1, onError, nullptr);
  return state;
}

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string currentStackTrace(int skip) {
  TraceState st;
  st.skip = skip + 1;  // this function itself
  st.out = "thread " + std::to_string(::gettid()) + " [running]:\n";
  backtrace_full(sharedState(), 0, onFrame, onError, &st);
  return st.out;
}

void abnormalExit(std::string_view text) {
  std::string report = "panic: ";
  report += text;
  report += "\n\n";
  // Leaves out abnormalExit too: the 1 becomes 2 inside, so the trace starts at its caller.
  report += currentStackTrace(1);
  writeAll(2, report);
  std::_Exit(2);
}

}  // namespace support
