/*
 * Maps a numeric error code to its name by table lookup, and prints codes past the table's end in
 * hex.
 */
#include "https/http2/error_code.h"

#include <cstdio>

namespace https::http2 {

std::string errorCodeName(uint32_t code) {
  // The code itself is the index, so the order must follow ErrorCode: 0x8 gives "CANCEL".
  static constexpr const char* kNames[] = {
      "NO_ERROR",
      "PROTOCOL_ERROR",
      "INTERNAL_ERROR",
      "FLOW_CONTROL_ERROR",
      "SETTINGS_TIMEOUT",
      "STREAM_CLOSED",
      "FRAME_SIZE_ERROR",
      "REFUSED_STREAM",
      "CANCEL",
      "COMPRESSION_ERROR",
      "CONNECT_ERROR",
      "ENHANCE_YOUR_CALM",
      "INADEQUATE_SECURITY",
      "HTTP_1_1_REQUIRED",
  };
  if (code < sizeof kNames / sizeof kNames[0]) return kNames[code];
  char text[40];
  std::snprintf(text, sizeof text, "unknown error code 0x%x", code);
  return text;
}

}  // namespace https::http2
