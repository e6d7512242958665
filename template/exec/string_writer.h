// A Writer that collects everything written into one text.
#pragma once

#include <string>

#include "template/exec/writer.h"

namespace tmpl {

class StringWriter : public Writer {
 public:
  support::Status write(std::string_view bytes) override {
    text.append(bytes);
    return {};
  }
  std::string text;
};

}  // namespace tmpl
