/*
 * Formats the whole line before taking the lock, so threads wait for each other only while
 * writing; lines may therefore appear slightly out of time order.
 */
#include "https/runtime/logger.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>

namespace https {
namespace {
std::mutex logMutex;

// Pads to two digits, so 7 becomes "07".
void put2(std::string& s, int v) {
  s += static_cast<char>('0' + v / 10 % 10);
  s += static_cast<char>('0' + v % 10);
}
}  // namespace

void logLine(std::string_view message) {
  time_t now = ::time(nullptr);
  struct tm local;
  ::localtime_r(&now, &local);
  std::string line;
  line.reserve(20 + message.size() + 1);
  int year = local.tm_year + 1900;
  line += std::to_string(year);
  line += '/';
  put2(line, local.tm_mon + 1);
  line += '/';
  put2(line, local.tm_mday);
  line += ' ';
  put2(line, local.tm_hour);
  line += ':';
  put2(line, local.tm_min);
  line += ':';
  put2(line, local.tm_sec);
  line += ' ';
  line += message;
  // The timestamp is already there, so back() is valid even for an empty message.
  if (line.back() != '\n') line += '\n';

  std::lock_guard<std::mutex> lock(logMutex);
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(2, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // standard error is gone or full: the line is dropped
    // After a partial write the loop sends the remainder under the same lock, keeping other
    // threads' lines out of the middle.
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace https
