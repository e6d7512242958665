// Where template execution sends its output. Each text and each printed value
// is one call to write(), made as the walk of the template reaches it, or,
// where the writer offers room for it, one placement in that room.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

#include "support/result.h"

namespace tmpl {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `bytes` or returns the error that stops the execution.
  virtual support::Status write(std::string_view bytes) = 0;

  // Copies `bytes` into the room the writer offers and returns true, or
  // returns false, copying nothing, when it offers none or they do not fit;
  // the caller then calls write(). Bytes placed in the room are written as
  // surely as by write(): a writer offers room only where write() would
  // do nothing but keep the bytes, and its write() takes what the room
  // holds before the bytes it is given.
  bool placeInRoom(std::string_view bytes) {
    if (roomNext_ == nullptr || bytes.size() > static_cast<std::size_t>(roomEnd_ - roomNext_)) return false;
    copySmallOrLarge(roomNext_, bytes.data(), bytes.size());
    roomNext_ += bytes.size();
    return true;
  }

 protected:
  // Offers [begin, end) for placeInRoom(), ending any earlier offer.
  void offerRoom(char* begin, char* end) {
    roomBegin_ = roomNext_ = begin;
    roomEnd_ = end;
  }
  // Ends the offer and returns how many bytes were placed in the room.
  std::size_t withdrawRoom() {
    const auto placed = static_cast<std::size_t>(roomNext_ - roomBegin_);
    roomBegin_ = roomNext_ = roomEnd_ = nullptr;
    return placed;
  }
  bool roomOffered() const { return roomBegin_ != nullptr; }

 private:
  // Most texts and values are a few bytes long: those are copied by
  // fixed-size moves (two that may overlap) instead of a library call.
  static void copySmallOrLarge(char* to, const char* from, std::size_t n) {
    if (n >= 8 && n <= 16) {
      std::memcpy(to, from, 8);
      std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4 && n < 8) {
      std::memcpy(to, from, 4);
      std::memcpy(to + n - 4, from + n - 4, 4);
    } else if (n < 4) {
      for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
    } else {
      std::memcpy(to, from, n);
    }
  }

  char* roomBegin_ = nullptr;
  char* roomNext_ = nullptr;
  char* roomEnd_ = nullptr;
};

}  // namespace tmpl
