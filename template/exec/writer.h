// Where template execution sends its output. Each text and each printed value
// is one call to write(), made as the walk of the template reaches it.
#pragma once

#include <string_view>

#include "support/result.h"

namespace tmpl {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `bytes` or returns the error that stops the execution.
  virtual support::Status write(std::string_view bytes) = 0;
};

}  // namespace tmpl
