/*
 * Decodes Huffman-coded header strings that may arrive in pieces cut at any byte. The code list is
 * turned once into look-up tables, shared by all decoders, which map the next 30 bits of input to
 * a symbol and its length. For each string, feed() takes the pieces in order and leaves fewer than
 * 30 bits undecoded in held_ and bits_; finish() then decodes these and checks the padding. Both
 * clear that state when they report failure, and finish() also on success, so one decoder can
 * serve string after string.
 */
#include "https/http2/huffman.h"

#include <array>

namespace https::http2 {

// RFC 7541 Appendix B, by symbol.
const HuffmanCode kHuffmanCodes[257] = {
    {0x1ff8, 13},    {0x7fffd8, 23},   {0xfffffe2, 28}, {0xfffffe3, 28}, {0xfffffe4, 28},
    {0xfffffe5, 28},  // 0-5
    {0xfffffe6, 28}, {0xfffffe7, 28},  {0xfffffe8, 28}, {0xffffea, 24},  {0x3ffffffc, 30},
    {0xfffffe9, 28},  // 6-11
    {0xfffffea, 28}, {0x3ffffffd, 30}, {0xfffffeb, 28}, {0xfffffec, 28}, {0xfffffed, 28},
    {0xfffffee, 28},  // 12-17
    {0xfffffef, 28}, {0xffffff0, 28},  {0xffffff1, 28}, {0xffffff2, 28}, {0x3ffffffe, 30},
    {0xffffff3, 28},  // 18-23
    {0xffffff4, 28}, {0xffffff5, 28},  {0xffffff6, 28}, {0xffffff7, 28}, {0xffffff8, 28},
    {0xffffff9, 28},  // 24-29
    {0xffffffa, 28}, {0xffffffb, 28},  {0x14, 6},       {0x3f8, 10},     {0x3f9, 10},
    {0xffa, 12},  // 30-35
    {0x1ff9, 13},    {0x15, 6},        {0xf8, 8},       {0x7fa, 11},     {0x3fa, 10},
    {0x3fb, 10},  // 36-41
    {0xf9, 8},       {0x7fb, 11},      {0xfa, 8},       {0x16, 6},       {0x17, 6},
    {0x18, 6},  // 42-47
    {0x0, 5},        {0x1, 5},         {0x2, 5},        {0x19, 6},       {0x1a, 6},
    {0x1b, 6},  // 48-53
    {0x1c, 6},       {0x1d, 6},        {0x1e, 6},       {0x1f, 6},       {0x5c, 7},
    {0xfb, 8},  // 54-59
    {0x7ffc, 15},    {0x20, 6},        {0xffb, 12},     {0x3fc, 10},     {0x1ffa, 13},
    {0x21, 6},  // 60-65
    {0x5d, 7},       {0x5e, 7},        {0x5f, 7},       {0x60, 7},       {0x61, 7},
    {0x62, 7},  // 66-71
    {0x63, 7},       {0x64, 7},        {0x65, 7},       {0x66, 7},       {0x67, 7},
    {0x68, 7},  // 72-77
    {0x69, 7},       {0x6a, 7},        {0x6b, 7},       {0x6c, 7},       {0x6d, 7},
    {0x6e, 7},  // 78-83
    {0x6f, 7},       {0x70, 7},        {0x71, 7},       {0x72, 7},       {0xfc, 8},
    {0x73, 7},  // 84-89
    {0xfd, 8},       {0x1ffb, 13},     {0x7fff0, 19},   {0x1ffc, 13},    {0x3ffc, 14},
    {0x22, 6},  // 90-95
    {0x7ffd, 15},    {0x3, 5},         {0x23, 6},       {0x4, 5},        {0x24, 6},
    {0x5, 5},  // 96-101
    {0x25, 6},       {0x26, 6},        {0x27, 6},       {0x6, 5},        {0x74, 7},
    {0x75, 7},  // 102-107
    {0x28, 6},       {0x29, 6},        {0x2a, 6},       {0x7, 5},        {0x2b, 6},
    {0x76, 7},  // 108-113
    {0x2c, 6},       {0x8, 5},         {0x9, 5},        {0x2d, 6},       {0x77, 7},
    {0x78, 7},  // 114-119
    {0x79, 7},       {0x7a, 7},        {0x7b, 7},       {0x7ffe, 15},    {0x7fc, 11},
    {0x3ffd, 14},  // 120-125
    {0x1ffd, 13},    {0xffffffc, 28},  {0xfffe6, 20},   {0x3fffd2, 22},  {0xfffe7, 20},
    {0xfffe8, 20},  // 126-131
    {0x3fffd3, 22},  {0x3fffd4, 22},   {0x3fffd5, 22},  {0x7fffd9, 23},  {0x3fffd6, 22},
    {0x7fffda, 23},  // 132-137
    {0x7fffdb, 23},  {0x7fffdc, 23},   {0x7fffdd, 23},  {0x7fffde, 23},  {0xffffeb, 24},
    {0x7fffdf, 23},  // 138-143
    {0xffffec, 24},  {0xffffed, 24},   {0x3fffd7, 22},  {0x7fffe0, 23},  {0xffffee, 24},
    {0x7fffe1, 23},  // 144-149
    {0x7fffe2, 23},  {0x7fffe3, 23},   {0x7fffe4, 23},  {0x1fffdc, 21},  {0x3fffd8, 22},
    {0x7fffe5, 23},  // 150-155
    {0x3fffd9, 22},  {0x7fffe6, 23},   {0x7fffe7, 23},  {0xffffef, 24},  {0x3fffda, 22},
    {0x1fffdd, 21},  // 156-161
    {0xfffe9, 20},   {0x3fffdb, 22},   {0x3fffdc, 22},  {0x7fffe8, 23},  {0x7fffe9, 23},
    {0x1fffde, 21},  // 162-167
    {0x7fffea, 23},  {0x3fffdd, 22},   {0x3fffde, 22},  {0xfffff0, 24},  {0x1fffdf, 21},
    {0x3fffdf, 22},  // 168-173
    {0x7fffeb, 23},  {0x7fffec, 23},   {0x1fffe0, 21},  {0x1fffe1, 21},  {0x3fffe0, 22},
    {0x1fffe2, 21},  // 174-179
    {0x7fffed, 23},  {0x3fffe1, 22},   {0x7fffee, 23},  {0x7fffef, 23},  {0xfffea, 20},
    {0x3fffe2, 22},  // 180-185
    {0x3fffe3, 22},  {0x3fffe4, 22},   {0x7ffff0, 23},  {0x3fffe5, 22},  {0x3fffe6, 22},
    {0x7ffff1, 23},  // 186-191
    {0x3ffffe0, 26}, {0x3ffffe1, 26},  {0xfffeb, 20},   {0x7fff1, 19},   {0x3fffe7, 22},
    {0x7ffff2, 23},  // 192-197
    {0x3fffe8, 22},  {0x1ffffec, 25},  {0x3ffffe2, 26}, {0x3ffffe3, 26}, {0x3ffffe4, 26},
    {0x7ffffde, 27},  // 198-203
    {0x7ffffdf, 27}, {0x3ffffe5, 26},  {0xfffff1, 24},  {0x1ffffed, 25}, {0x7fff2, 19},
    {0x1fffe3, 21},  // 204-209
    {0x3ffffe6, 26}, {0x7ffffe0, 27},  {0x7ffffe1, 27}, {0x3ffffe7, 26}, {0x7ffffe2, 27},
    {0xfffff2, 24},  // 210-215
    {0x1fffe4, 21},  {0x1fffe5, 21},   {0x3ffffe8, 26}, {0x3ffffe9, 26}, {0xffffffd, 28},
    {0x7ffffe3, 27},  // 216-221
    {0x7ffffe4, 27}, {0x7ffffe5, 27},  {0xfffec, 20},   {0xfffff3, 24},  {0xfffed, 20},
    {0x1fffe6, 21},  // 222-227
    {0x3fffe9, 22},  {0x1fffe7, 21},   {0x1fffe8, 21},  {0x7ffff3, 23},  {0x3fffea, 22},
    {0x3fffeb, 22},  // 228-233
    {0x1ffffee, 25}, {0x1ffffef, 25},  {0xfffff4, 24},  {0xfffff5, 24},  {0x3ffffea, 26},
    {0x7ffff4, 23},  // 234-239
    {0x3ffffeb, 26}, {0x7ffffe6, 27},  {0x3ffffec, 26}, {0x3ffffed, 26}, {0x7ffffe7, 27},
    {0x7ffffe8, 27},  // 240-245
    {0x7ffffe9, 27}, {0x7ffffea, 27},  {0x7ffffeb, 27}, {0xffffffe, 28}, {0x7ffffec, 27},
    {0x7ffffed, 27},                                                                        // 246-251
    {0x7ffffee, 27}, {0x7ffffef, 27},  {0x7fffff0, 27}, {0x3ffffee, 26}, {0x3fffffff, 30},  // 252-256
};

namespace {

// With this many bits at hand, any code can be recognised without knowing where it ends.
constexpr unsigned kLongestCode = 30;
// Codes up to this length are found with one look-up of the leading bits;
// they are all the letters, digits and common punctuation.
constexpr unsigned kFastBits = 11;

struct Symbol {
  // Wider than a byte, since the end-of-string symbol comes after the 256 byte values.
  uint16_t value;
  uint8_t length;  // 0 in the fast table: a longer code
};

// Decoding tables made from the code list. The code is canonical (codes of
// one length are consecutive numbers in symbol order, each length starting
// where the shorter ones end), so a longer code is found by its length alone.
struct DecodingTables {
  std::array<Symbol, 1u << kFastBits> fast{};
  // For each length: the first code, the number of codes, and where their
  // symbols start in `bySize`.
  std::array<uint32_t, kLongestCode + 1> first{};
  std::array<uint32_t, kLongestCode + 1> count{};
  std::array<uint16_t, kLongestCode + 1> offset{};
  // Symbols ordered by code length, then by value, which is also the order of their codes.
  std::array<uint16_t, 257> bySize{};

  DecodingTables() {
    for (unsigned s = 0; s < 257; ++s) ++count[kHuffmanCodes[s].length];
    uint16_t at = 0;
    for (unsigned len = 1; len <= kLongestCode; ++len) {
      // There are 10 codes of 5 bits, 26 of 6 and 32 of 7, so the symbols of 6-bit codes start at
      // 10, those of 7-bit codes at 36 and those of 8-bit codes at 68.
      offset[len] = at;
      at = static_cast<uint16_t>(at + count[len]);
    }
    // A write position for each length, advanced as symbols are placed, while `offset` keeps the
    // starts that find() needs.
    std::array<uint16_t, kLongestCode + 1> next = offset;
    std::array<bool, kLongestCode + 1> seen{};
    for (unsigned s = 0; s < 257; ++s) {
      const HuffmanCode c = kHuffmanCodes[s];
      // Symbols are visited in ascending order, so the first one met of a length has that length's
      // lowest code.
      if (!seen[c.length]) first[c.length] = c.bits;
      seen[c.length] = true;
      bySize[next[c.length]++] = static_cast<uint16_t>(s);
      if (c.length <= kFastBits) {
        // A short code fills every slot that begins with it, whatever bits follow. The letter "a"
        // has the 5-bit code 3, so spread is 6 and it takes slots 192 to 255.
        const unsigned spread = kFastBits - c.length;
        for (uint32_t i = c.bits << spread; i < ((c.bits + 1) << spread); ++i) {
          fast[i] = Symbol{static_cast<uint16_t>(s), c.length};
        }
      }
    }
  }

  // The symbol whose code starts `top`, the next 30 bits of input.
  Symbol find(uint32_t top) const {
    // Only the leading values 0x7fd to 0x7ff have no short code and go on to the search by length.
    const Symbol quick = fast[top >> (kLongestCode - kFastBits)];
    if (quick.length != 0) return quick;
    for (unsigned len = kFastBits + 1; len <= kLongestCode; ++len) {
      const uint32_t code = top >> (kLongestCode - len);
      // One unsigned comparison tests both ends of the range, and a length without codes has count
      // 0 and never matches. For the 12-bit code 0xffb, first is 0xffa and count is 2, so the
      // difference 1 picks the second symbol of that length, 62 (">").
      if (code - first[len] < count[len]) {
        return Symbol{bySize[offset[len] + (code - first[len])], static_cast<uint8_t>(len)};
      }
    }
    return Symbol{kHuffmanEos, kLongestCode};  // not reached: the code is complete
  }
};

const DecodingTables& tables() {
  // Built on the first call; C++ makes the initialization of a local static happen once even if
  // several threads arrive together.
  static const DecodingTables t;
  return t;
}

// held_ still carries bits already decoded above the ones that count; the mask removes them from
// the 30 looked up.
constexpr uint32_t kTopMask = (uint32_t{1} << kLongestCode) - 1;

}  // namespace

// `out` needs room for (29 + 8 * n) / 5 symbols: up to 29 bits may be left from the piece before,
// and the shortest code has 5 bits. For 1024 bytes that is 1644.
size_t HuffmanDecoder::feed(const uint8_t* in, size_t n, char* out) {
  const DecodingTables& t = tables();
  const uint8_t* end = in + n;
  char* o = out;
  for (;;) {
    // Stopping above 56 keeps the count at 64 bits or fewer after a whole byte is added.
    while (bits_ <= 56 && in != end) {
      held_ = (held_ << 8) | *in++;
      bits_ += 8;
    }
    // Reached only once the input is used up, as the loop above otherwise leaves at least 57 bits.
    // The rest waits for the next piece or for finish(), since a code could run past it.
    if (bits_ < kLongestCode) return static_cast<size_t>(o - out);
    do {
      const Symbol s = t.find(static_cast<uint32_t>(held_ >> (bits_ - kLongestCode)) & kTopMask);
      // The end-of-string symbol inside a string is a decoding error in HPACK; symbols already
      // written to `out` are then not reported.
      if (s.value == kHuffmanEos) {
        held_ = 0;
        bits_ = 0;
        return kFailed;
      }
      *o++ = static_cast<char>(s.value);
      bits_ -= s.length;
    } while (bits_ >= kLongestCode);
  }
}

// Expects the fewer than 30 bits that feed() leaves, which hold at most 5 symbols, so a small
// `out` is enough.
size_t HuffmanDecoder::finish(char* out) {
  const DecodingTables& t = tables();
  char* o = out;
  size_t result = kFailed;
  for (;;) {
    if (bits_ == 0) {
      result = static_cast<size_t>(o - out);
      break;
    }
    // Fewer than 30 bits are left: fill up with ones, the bits of padding.
    const unsigned fill = kLongestCode - bits_;
    const uint64_t ones = (uint64_t{1} << fill) - 1;
    const Symbol s = t.find(static_cast<uint32_t>((held_ << fill) | ones) & kTopMask);
    // The match relies on filled-in ones, so no whole code is left and the rest must be padding:
    // at most 7 bits, all ones. The byte 0x07 gives "0" (00000) and the padding 111; 0x06 leaves
    // 110 and fails, as does a lone 0xff, whose 8 ones are too many.
    if (s.length > bits_) {
      const uint64_t rest = held_ & ((uint64_t{1} << bits_) - 1);
      if (bits_ < 8 && rest == (uint64_t{1} << bits_) - 1) result = static_cast<size_t>(o - out);
      break;
    }
    *o++ = static_cast<char>(s.value);  // never the end-of-string symbol: it needs 30 bits
    bits_ -= s.length;
  }
  // Cleared on failure too, so that no bits of this string run into the next, such as from a
  // field's name into its value.
  held_ = 0;
  bits_ = 0;
  return result;
}

}  // namespace https::http2
