// A stream port for tests of the response writer without a session: it
// records each header block it is given and refuses every write, so that a
// writer's response ends at its header block.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "https/http2/stream_port.h"

namespace https::http2 {

class BlockCapturingPort final : public StreamPort {
 public:
  // The header blocks, as "name: value" lines, each copied at once (the
  // views are only valid during the call).
  std::vector<std::vector<std::string>> blocks;

  support::Status writeHeaders(StreamRecord&, const HeaderField* fields, size_t count, std::string_view,
                               bool) override {
    std::vector<std::string> lines;
    for (size_t i = 0; i < count; ++i)
      lines.push_back(std::string(fields[i].name) + ": " + std::string(fields[i].value));
    blocks.push_back(std::move(lines));
    return support::Error("unused");
  }
  support::Status writeData(StreamRecord&, std::string_view, bool) override {
    return support::Error("unused");
  }
  void bodyConsumed(StreamRecord&, size_t) override {}
  void continueBeforeBody(StreamRecord&) override {}
};

}  // namespace https::http2
