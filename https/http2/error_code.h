// The error codes of RST_STREAM and GOAWAY frames and their names.
#pragma once

#include <cstdint>
#include <string>

namespace https::http2 {

enum class ErrorCode : uint32_t {
  noError = 0x0,
  protocolError = 0x1,
  internalError = 0x2,
  flowControlError = 0x3,
  settingsTimeout = 0x4,
  streamClosed = 0x5,
  frameSizeError = 0x6,
  refusedStream = 0x7,
  cancel = 0x8,
  compressionError = 0x9,
  connectError = 0xa,
  enhanceYourCalm = 0xb,
  inadequateSecurity = 0xc,
  http11Required = 0xd,
};

// "PROTOCOL_ERROR" and the like; a code without a name gives
// "unknown error code 0x<hex>".
std::string errorCodeName(uint32_t code);
inline std::string errorCodeName(ErrorCode code) { return errorCodeName(static_cast<uint32_t>(code)); }

}  // namespace https::http2
