/*
 * Reads a file in chunks of 16 KiB until read returns 0, retrying open and read when a signal
 * interrupts them.
 */
#include "support/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "support/os_error.h"

namespace support {

Result<std::string> readWholeFile(std::string_view path) {
  std::string p(path);
  int fd;
  do {
    fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return pathError("open", path, errno);
  std::string content;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may set errno itself and so change the reason reported.
      int err = errno;
      ::close(fd);
      return pathError("read", path, err);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace support
