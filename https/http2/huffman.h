// The Huffman code of HPACK string literals (RFC 7541 Appendix B) and a
// decoder that takes the encoded bytes in pieces, as header block fragments
// arrive.
#pragma once

#include <cstddef>
#include <cstdint>

namespace https::http2 {

struct HuffmanCode {
  uint32_t bits;   // the code, right-aligned
  uint8_t length;  // in bits, 5 to 30
};

// The code of every byte value, and at index 256 the end-of-string symbol,
// which never appears in a string (its leading bits pad the last byte).
extern const HuffmanCode kHuffmanCodes[257];
constexpr unsigned kHuffmanEos = 256;

class HuffmanDecoder {
 public:
  static constexpr size_t kFailed = static_cast<size_t>(-1);

  // The most bytes that the next `n` encoded bytes can decode to (the
  // shortest code has 5 bits), bits held from earlier pieces included.
  size_t maxOutput(size_t n) const { return (bits_ + 8 * n) / 5; }

  // Decodes the next piece of a string into `out`, which has room for
  // maxOutput(n) bytes. Returns the bytes written, or kFailed when the piece
  // holds the end-of-string symbol. Bits of an unfinished code are kept.
  size_t feed(const uint8_t* in, size_t n, char* out);

  // Ends the string: decodes the codes left in the held bits into `out`
  // (room for 6 bytes) and checks that what remains is padding: fewer than
  // 8 bits, all ones. Returns the bytes written or kFailed; either way the
  // decoder is ready for the next string.
  size_t finish(char* out);

 private:
  uint64_t held_ = 0;  // the low bits_ bits are input not yet decoded
  unsigned bits_ = 0;
};

}  // namespace https::http2
