/*
 * Picks a media type by trying ordered signatures against the start of a body and returning the
 * type of the first row that matches. detectContentType cuts the input, makes a second view
 * without leading white space, and lets each row choose its view and its matcher. Order matters:
 * the plain-text row accepts whatever holds no binary byte, empty input included, so it has to
 * come last. The tables are compile-time constants, so concurrent calls share nothing that
 * changes.
 */
#include "https/http/sniff.h"

#include <cstdint>
#include <iterator>

namespace https {
namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";

bool isSniffWhiteSpace(unsigned char b) {
  return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20;
}

// Tab, LF, FF, CR and 0x1B are left out of the set, as is everything from 0x20 up, so escape
// sequences and UTF-8 text pass as text while a single NUL makes the data binary.
constexpr bool isBinaryByteSlow(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

// The plain-text row scans up to 512 bytes; a table keeps that scan cheap.
struct BinaryByteTable {
  bool binary[256] = {};
  constexpr BinaryByteTable() {
    for (int b = 0; b < 256; ++b) binary[b] = isBinaryByteSlow(static_cast<unsigned char>(b));
  }
};
constexpr BinaryByteTable kBinaryBytes;

// The parameter is unsigned so that the index stays within 0 to 255; a plain char may be negative,
// hence the cast at the call.
bool isBinaryByte(unsigned char b) { return kBinaryBytes.binary[b]; }

enum class Kind { MarkupTag, Masked, ExactPrefix, Mp4Box, PlainText };

struct Signature {
  Kind kind;
  std::string_view pattern;  // tag text, masked pattern or prefix
  std::string_view mask;     // masked patterns only
  bool skipWhiteSpace;
  std::string_view type;
};

using namespace std::string_view_literals;

// Rows holding NUL bytes need the sv suffix, since a view made from a plain literal stops at the
// first NUL. The literal before "AIFF" is split because a hex escape swallows every hex digit
// after it, and A and F are hex digits.
constexpr Signature kSignatures[] = {
    {Kind::MarkupTag, "<!DOCTYPE HTML", {}, true, kHtml},
    {Kind::MarkupTag, "<HTML", {}, true, kHtml},
    {Kind::MarkupTag, "<HEAD", {}, true, kHtml},
    {Kind::MarkupTag, "<SCRIPT", {}, true, kHtml},
    {Kind::MarkupTag, "<IFRAME", {}, true, kHtml},
    {Kind::MarkupTag, "<H1", {}, true, kHtml},
    {Kind::MarkupTag, "<DIV", {}, true, kHtml},
    {Kind::MarkupTag, "<FONT", {}, true, kHtml},
    {Kind::MarkupTag, "<TABLE", {}, true, kHtml},
    {Kind::MarkupTag, "<A", {}, true, kHtml},
    {Kind::MarkupTag, "<STYLE", {}, true, kHtml},
    {Kind::MarkupTag, "<TITLE", {}, true, kHtml},
    {Kind::MarkupTag, "<B", {}, true, kHtml},
    {Kind::MarkupTag, "<BODY", {}, true, kHtml},
    {Kind::MarkupTag, "<BR", {}, true, kHtml},
    {Kind::MarkupTag, "<P", {}, true, kHtml},
    {Kind::MarkupTag, "<!--", {}, true, kHtml},
    {Kind::Masked, "<?xml", "\xFF\xFF\xFF\xFF\xFF", true, "text/xml; charset=utf-8"},
    {Kind::ExactPrefix, "%PDF-", {}, false, "application/pdf"},
    {Kind::ExactPrefix, "%!PS-Adobe-", {}, false, "application/postscript"},
    {Kind::Masked, "\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"},
    {Kind::Masked, "\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16le"},
    {Kind::Masked, "\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, false, "text/plain; charset=utf-8"},
    {Kind::ExactPrefix, "GIF87a", {}, false, "image/gif"},
    {Kind::ExactPrefix, "GIF89a", {}, false, "image/gif"},
    {Kind::ExactPrefix, "\x89PNG\x0D\x0A\x1A\x0A", {}, false, "image/png"},
    {Kind::ExactPrefix, "\xFF\xD8\xFF", {}, false, "image/jpeg"},
    {Kind::ExactPrefix, "BM", {}, false, "image/bmp"},
    {Kind::Masked, "RIFF\x00\x00\x00\x00WEBPVP"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/webp"},
    {Kind::ExactPrefix, "\x00\x00\x01\x00"sv, {}, false, "image/vnd.microsoft.icon"},
    {Kind::Masked, "RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false,
     "audio/wave"},
    {Kind::Masked,
     "FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/aiff"},
    {Kind::Masked, ".snd", "\xFF\xFF\xFF\xFF", false, "audio/basic"},
    {Kind::Masked, "OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF", false, "application/ogg"},
    {Kind::Masked, "MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", false, "audio/midi"},
    {Kind::Masked, "ID3", "\xFF\xFF\xFF", false, "audio/mpeg"},
    {Kind::Masked,
     "RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "video/avi"},
    {Kind::ExactPrefix, "\x1A\x45\xDF\xA3", {}, false, "video/webm"},
    {Kind::ExactPrefix, "Rar \x1A\x07\x00"sv, {}, false, "application/x-rar-compressed"},
    {Kind::ExactPrefix, "PK\x03\x04", {}, false, "application/zip"},
    {Kind::ExactPrefix, "\x1F\x8B\x08", {}, false, "application/x-gzip"},
    {Kind::Mp4Box, {}, {}, false, "video/mp4"},
    {Kind::PlainText, {}, {}, true, "text/plain; charset=utf-8"},
};
static_assert(std::size(kSignatures) == 43);

// The tag must be followed by a space or '>', so the data needs one byte more than the tag. That
// keeps "<B" from claiming "<body>": the byte after "<b" is 'o', and the later "<BODY" row matches
// instead.
bool matchesMarkupTag(std::string_view tag, std::string_view data) {
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char want = static_cast<unsigned char>(tag[i]);
    unsigned char have = static_cast<unsigned char>(data[i]);
    // Clearing bit 0x20 folds lower case to upper, 'h' 0x68 to 'H' 0x48. It is done for letters
    // only: '<' 0x3C would become 0x1C and no longer match.
    if (want >= 'A' && want <= 'Z') have &= 0xDF;
    if (have != want) return false;
  }
  const char closing = data[tag.size()];
  return closing == ' ' || closing == '>';
}

// The mask gives the length compared, so the pattern must be at least as long. Where a mask byte
// is 0 the pattern byte must be 0 too, which lets the data hold anything there, such as the four
// bytes after "RIFF".
bool matchesMasked(std::string_view pattern, std::string_view mask, std::string_view data) {
  if (data.size() < mask.size()) return false;
  for (size_t i = 0; i < mask.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i])) {
      return false;
    }
  }
  return true;
}

// Reads a big-endian box size, then looks for a brand starting with "mp4" in a leading "ftyp" box.
// The whole box must lie within the sniffed bytes, so one larger than 512 bytes does not match.
bool matchesMp4Box(std::string_view data) {
  if (data.size() < 12) return false;
  const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(data[i])); };
  const uint32_t boxSize = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  if (boxSize % 4 != 0 || boxSize > data.size()) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // With a box size of 24 the offsets tried are 8, 16 and 20. Since the size is a multiple of 4
  // and no larger than the data, the three bytes read are in range; a size of 0 or 8 tries none.
  for (uint32_t offset = 8; offset < boxSize; offset += 4) {
    if (offset == 12) continue;  // the minor version, not a brand
    if (data.substr(offset, 3) == "mp4") return true;
  }
  return false;
}

bool matchesPlainText(std::string_view data) {
  for (char c : data) {
    if (isBinaryByte(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

std::string_view detectContentType(std::string_view data) {
  if (data.size() > kSniffLength) data = data.substr(0, kSniffLength);
  size_t firstNonWhite = 0;
  while (firstNonWhite < data.size() && isSniffWhiteSpace(static_cast<unsigned char>(data[firstNonWhite]))) {
    ++firstNonWhite;
  }
  // For input that is all white space, or empty, this view is empty and only the plain-text row
  // can match it.
  const std::string_view trimmed = data.substr(firstNonWhite);

  for (const Signature& sig : kSignatures) {
    const std::string_view d = sig.skipWhiteSpace ? trimmed : data;
    bool matched = false;
    switch (sig.kind) {
      case Kind::MarkupTag: matched = matchesMarkupTag(sig.pattern, d); break;
      case Kind::Masked: matched = matchesMasked(sig.pattern, sig.mask, d); break;
      // substr stops at the end of the data, so data shorter than the prefix compares unequal
      // rather than failing.
      case Kind::ExactPrefix: matched = d.substr(0, sig.pattern.size()) == sig.pattern; break;
      case Kind::Mp4Box: matched = matchesMp4Box(d); break;
      case Kind::PlainText: matched = matchesPlainText(d); break;
    }
    if (matched) return sig.type;
  }
  return "application/octet-stream";
}

}  // namespace https
