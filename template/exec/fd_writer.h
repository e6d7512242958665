// A Writer onto a file descriptor, unbuffered: every write() is one write(2)
// (repeated only for a partial write). Failures read "write <name>: <reason>".
#pragma once

#include <string>

#include "template/exec/writer.h"

namespace tmpl {

class FdWriter : public Writer {
 public:
  FdWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  support::Status write(std::string_view bytes) override;

 private:
  int fd_;
  std::string name_;
};

}  // namespace tmpl
