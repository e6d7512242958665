/*
 * Hands bytes to write(2) until none are left or an error ends the loop.
 */
#include "template/exec/fd_writer.h"

#include <unistd.h>

#include <cerrno>

#include "support/os_error.h"

namespace tmpl {

support::Status FdWriter::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      // Interrupted before any byte was taken, so the same range is retried.
      if (errno == EINTR) continue;
      return support::pathError("write", name_, errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace tmpl
