// What every fuzz target uses to state an invariant: a failed check prints
// what was expected and aborts, which libFuzzer records as a crash together
// with the input that caused it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzz {

[[noreturn]] inline void fail(const char* file, int line, const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
  if (!detail.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// The bytes of a fuzz input as text.
inline std::string_view asText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace fuzz

#define FUZZ_CHECK(cond) \
  do { \
    if (!(cond)) ::fuzz::fail(__FILE__, __LINE__, #cond, {}); \
  } while (0)

#define FUZZ_CHECK_MSG(cond, detail) \
  do { \
    if (!(cond)) ::fuzz::fail(__FILE__, __LINE__, #cond, (detail)); \
  } while (0)
