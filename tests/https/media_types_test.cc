/*
 * Checks the two ways a content type is found: by file extension and by the first bytes of the
 * data. The extension tests fill tables of their own from built-in rows, temporary type files and
 * direct registrations, then look extensions up in them. Registered types are normalised on the
 * way in, which is also tested by itself. The process-wide table behind typeByExtension depends on
 * the files of the host, so its answers are compared with each other or with a table loaded from
 * the same paths. The sniffing tests need no table and pass raw bytes to detectContentType.
 */
#include "https/files/media_types.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "https/files/media_type_table.h"
#include "https/http/sniff.h"

namespace https {
namespace {

using namespace std::string_literals;

// A type file in a temporary directory, removed at the end of the test.
class TypeFile {
 public:
  // mkdtemp writes the final name into its argument, so the template must be a writable array and
  // not a string literal. The stream is a temporary that closes at the end of its statement, so
  // the content is on file before a test loads the path.
  explicit TypeFile(const std::string& content) {
    char dir[] = "/tmp/media_types_test.XXXXXX";
    dir_ = mkdtemp(dir);
    path_ = dir_ + "/mime.types";
    std::ofstream(path_, std::ios::binary) << content;
  }
  // The file goes first, because rmdir removes only an empty directory.
  ~TypeFile() {
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  // The pointer is valid only while this object lives.
  const char* path() const { return path_.c_str(); }

 private:
  std::string dir_, path_;
};

// No type file is loaded, so the answers come from the built-in rows alone. The leading dot is
// part of the key: ".css" is found and "css" is not. An unknown extension gives an empty string,
// and letter case does not matter.
TEST(ExtensionTable, BuiltinRowsAndFolding) {
  const ExtensionTable table;
  const struct {
    std::string ext, type;
  } cases[] = {
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpg", "image/jpeg"},
      {".js", "application/x-javascript"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".xml", "text/xml; charset=utf-8"},
      {".HTML", "text/html; charset=utf-8"},
      {".Js", "application/x-javascript"},
      {"", ""},
      {".txt", ""},
      {"css", ""},
      {".CSSX", ""},
      {".PNG", "image/png"},
  };
  for (const auto& c : cases) EXPECT_EQ(table.lookup(c.ext), c.type) << c.ext;
}

TEST(ExtensionTable, HostFileRows) {
  // The rows cover the syntax of a type file. A field that starts with # ends the row, so
  // "image/png png # comment words" registers .png but not .comment. A type without extensions
  // registers nothing, nor does one that fails to parse, such as "bad/". Tabs and runs of spaces
  // separate fields, and a carriage return before the line feed is dropped.
  TypeFile file(
      "# a comment line registers nothing\n"
      "#image/x-hash hash\n"
      "application/javascript js\n"
      "text/plain txt text\r\n"
      "image/png png # comment words\n"
      "application/x-lonely\n"
      "text/X-Foo foo\n"
      "text/html; charset=latin1 latin\n"
      "Text/Upper upper\n"
      "bad/ slash\n"
      "application/x-many  a1\tb2   c3\n"
      "application/x-Ext ExT\n"
      "application/x-last last");  // the last line needs no line feed
  ExtensionTable table;
  // File rows go on top of the built-in ones: .js changes to application/javascript, while .css,
  // which the file does not name, keeps its type.
  table.loadTypeFile(file.path());
  const struct {
    std::string ext, type;
  } cases[] = {
      {".js", "application/javascript"},
      {".txt", "text/plain; charset=utf-8"},
      {".text", "text/plain; charset=utf-8"},
      {".png", "image/png"},
      {".#", ""},
      {".comment", ""},
      {".words", ""},
      {".hash", ""},
      {".a", ""},
      {".foo", "text/x-foo; charset=utf-8"},
      {".upper", "Text/Upper"},
      {".slash", ""},
      {".a1", "application/x-many"},
      {".b2", "application/x-many"},
      {".c3", "application/x-many"},
      {".ExT", "application/x-Ext"},
      {".ext", "application/x-Ext"},
      {".EXT", "application/x-Ext"},
      {".last", "application/x-last"},
      {".css", "text/css; charset=utf-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(table.lookup(c.ext), c.type) << c.ext;
}

TEST(ExtensionTable, ExactMapWinsOverFoldedMap) {
  ExtensionTable table;
  table.registerType(".Q", "application/x-upper");
  table.registerType(".q", "application/x-lower");
  // Both spellings fold to ".q", where the later registration wins. With the folded map alone,
  // ".Q" would answer application/x-lower.
  EXPECT_EQ(table.lookup(".Q"), "application/x-upper");
  EXPECT_EQ(table.lookup(".q"), "application/x-lower");
  // Not in the exact map: the folded map holds the later registration.
  table.registerType(".R", "application/x-r");
  EXPECT_EQ(table.lookup(".r"), "application/x-r");
}

TEST(ExtensionTable, LaterFileOverridesEarlierOne) {
  TypeFile first("application/x-one dup\n");
  TypeFile second("application/x-two dup\n");
  ExtensionTable table;
  table.loadTypeFile(first.path());
  table.loadTypeFile(second.path());
  // A file that cannot be opened leaves the rows loaded so far as they are.
  table.loadTypeFile("/nonexistent/mime.types");
  EXPECT_EQ(table.lookup(".dup"), "application/x-two");
}

TEST(ExtensionTable, OverlongLineEndsTheFile) {
  // The middle line is just over 70000 bytes long, which is more than the reader accepts. Reading
  // stops there: rows before it stay registered, rows after it are not reached.
  TypeFile file("application/x-before before\n" + std::string(70000, 'x') +
                " long\napplication/x-after after\n");
  ExtensionTable table;
  table.loadTypeFile(file.path());
  EXPECT_EQ(table.lookup(".before"), "application/x-before");
  EXPECT_EQ(table.lookup(".after"), "");
}

TEST(ExtensionTable, NonAsciiExtensionsFoldByUnicodeRules) {
  ExtensionTable table;
  // In UTF-8 the capital is C3 89 and the small letter C3 A9, so folding only A to Z would miss
  // the match. The mixed spelling is in neither form as registered and is found through the folded
  // map.
  table.registerType(".\xC3\x89T\xC3\x89", "application/x-ete");       // ".ÉTÉ"
  EXPECT_EQ(table.lookup(".\xC3\xA9t\xC3\xA9"), "application/x-ete");  // ".été"
  EXPECT_EQ(table.lookup(".\xC3\x89t\xC3\xA9"), "application/x-ete");
  table.registerType(".verylongextension", "application/x-long");
  EXPECT_EQ(table.lookup(".VeryLongExtension"), "application/x-long");
}

// A type that begins with "text/" in lower case gets charset=utf-8 unless it names a charset, and
// is written out again with its type and parameter names in lower case: "text/html;Level=1"
// becomes "text/html; charset=utf-8; level=1". Other valid types, "Text/plain" among them, come
// back unchanged. The errors are an empty or extra part around the slash, a parameter without name
// or value, a repeated parameter, an open quote and a character not allowed in a name.
TEST(RegistrableMediaType, Forms) {
  const struct {
    std::string in;
    std::string out;  // "" for a parse error
  } cases[] = {
      {"text/plain", "text/plain; charset=utf-8"},
      {"text/X-Foo", "text/x-foo; charset=utf-8"},
      {"text/html; charset=latin1", "text/html; charset=latin1"},
      {"text/html;Level=1", "text/html; charset=utf-8; level=1"},
      {"text/html; z=\"a b\"", "text/html; charset=utf-8; z=\"a b\""},
      {"text/html;", "text/html; charset=utf-8"},
      {"application/X-Thing", "application/X-Thing"},
      {"image/png", "image/png"},
      {"Text/plain", "Text/plain"},
      {"application", "application"},
      {"", ""},
      {"/plain", ""},
      {"text/", ""},
      {"text/a/b", ""},
      {"text/plain; =x", ""},
      {"text/plain; a", ""},
      {"text/plain; a=1; a=2", ""},
      {"text/plain; a=\"open", ""},
      {"text(x)/plain", ""},
  };
  for (const auto& c : cases) {
    auto r = registrableMediaType(c.in);
    EXPECT_EQ(r.ok() ? r.value() : "", c.out) << c.in;
  }
}

TEST(TypeByExtension, ProcessTableAnswers) {
  // The host's type files may change what these extensions map to, so the test compares spellings
  // with each other and does not expect fixed types.
  EXPECT_EQ(typeByExtension(".HTML"), typeByExtension(".html"));
  EXPECT_EQ(typeByExtension(""), "");
  EXPECT_EQ(typeByExtension(".Js"), typeByExtension(".js"));
  EXPECT_FALSE(typeByExtension(".js").empty());
  EXPECT_EQ(typeByExtension(".no-such-extension-here"), "");
}

// Eight threads make the first lookups of the process at once and compare
// each answer with a table built here from the same files; exits 0 when all
// agree.
[[noreturn]] void firstLookupsFromManyThreads() {
  // The paths must come in the order the process table uses, since a later file overrides an
  // earlier one.
  ExtensionTable expected;
  for (const char* path : {"/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types"}) {
    expected.loadTypeFile(path);
  }
  // .css and .HTML have built-in rows, but .txt has none. If a host file supplies it, a caller
  // that saw the table before the files were loaded would answer differently.
  const char* exts[] = {".css", ".HTML", ".txt", ".json", ".mp4", ".woff2", ".no-such-extension"};
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop changes it. The rest is captured by
    // reference, which holds because the threads are joined before this function ends.
    callers.emplace_back([&, t] {
      ready.fetch_add(1);
      // Spins until all eight threads are running, so thread start-up time does not spread out the
      // first lookups. The sleep then sets them 40 microseconds apart, from 0 to 280.
      while (ready.load() < kThreads) {}
      // Staggered, so that some callers arrive while the build is running.
      std::this_thread::sleep_for(std::chrono::microseconds(40 * t));
      for (const char* ext : exts) {
        // Mismatches are only counted here, because the parent process sees nothing but the exit
        // code.
        if (typeByExtension(ext) != expected.lookup(ext)) wrong.fetch_add(1);
      }
    });
  }
  for (auto& c : callers) c.join();
  std::exit(wrong.load() == 0 ? 0 : 1);
}

// Every caller sees the table complete, host files included. In a process of
// its own, so that these really are the first lookups.
TEST(TypeByExtensionDeathTest, ConcurrentFirstLookupsSeeTheWholeTable) {
  // The "threadsafe" style runs the test binary again for the child. A plain fork would copy this
  // process, where an earlier test may already have built the table.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(firstLookupsFromManyThreads(), ::testing::ExitedWithCode(0), "");
}

// One fixture per signature row (and the edge cases around them).
TEST(Sniff, SignatureRows) {
  // Data with a zero byte needs the s suffix, as a plain literal would end at the first zero. Some
  // literals are split because a hex escape takes in every hex digit that follows: "\x1B" next to
  // "b" would otherwise read as one escape.
  const struct {
    std::string data;
    std::string type;
  } cases[] = {
      // 1-17 markup tags, letter case free, after white space, closed by space or ">".
      {"<!DOCTYPE HTML>", "text/html; charset=utf-8"},
      {"<!doctype html ", "text/html; charset=utf-8"},
      {"   <html>", "text/html; charset=utf-8"},
      {"<HtMl x", "text/html; charset=utf-8"},
      {"<htmlx", "text/plain; charset=utf-8"},
      {"<html", "text/plain; charset=utf-8"},  // needs a byte after the tag
      {"<head>", "text/html; charset=utf-8"},
      {"<script>", "text/html; charset=utf-8"},
      {"<iframe>", "text/html; charset=utf-8"},
      {"<h1>", "text/html; charset=utf-8"},
      {"<div>", "text/html; charset=utf-8"},
      {"<font>", "text/html; charset=utf-8"},
      {"<table>", "text/html; charset=utf-8"},
      {"<a>", "text/html; charset=utf-8"},
      {"<style>", "text/html; charset=utf-8"},
      {"<title>", "text/html; charset=utf-8"},
      {"<b>", "text/html; charset=utf-8"},
      {"<body>", "text/html; charset=utf-8"},
      {"<br>", "text/html; charset=utf-8"},
      {"<p>", "text/html; charset=utf-8"},
      {"<!-- x", "text/html; charset=utf-8"},
      {"\t\n\x0C\r <p>", "text/html; charset=utf-8"},
      {"\x0B<p>", "application/octet-stream"},  // vertical tab: not white space, a binary byte
      // 18 XML declaration, also after white space.
      {"<?xml version", "text/xml; charset=utf-8"},
      {"  <?xml", "text/xml; charset=utf-8"},
      {"<?XML", "text/plain; charset=utf-8"},
      // 19, 20
      {"%PDF-1.4", "application/pdf"},
      {" %PDF-1.4", "text/plain; charset=utf-8"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      // 21-23 byte order marks need four bytes.
      {"\xFE\xFF\x00\x41"s, "text/plain; charset=utf-16be"},
      {"\xFE\xFF", "text/plain; charset=utf-8"},
      {"\xFF\xFE\x41\x00"s, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF\x41", "text/plain; charset=utf-8"},
      {"\xEF\xBB\xBF\x01", "text/plain; charset=utf-8"},
      // 24-28 images
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\x89PNG\r\n\x1A\n", "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"BM", "image/bmp"},
      // 29 webp, 30 icon, 31 wave, 32 aiff, 33 basic
      {"RIFF\x01\x02\x03\x04WEBPVP8 ", "image/webp"},
      {"RIFF\x01\x02\x03\x04WEBPV", "application/octet-stream"},
      {"RIFF    WEBPV", "text/plain; charset=utf-8"},
      {"\x00\x00\x01\x00"s, "image/vnd.microsoft.icon"},
      {"RIFF\x00\x00\x00\x00WAVE"s, "audio/wave"},
      {"FORM\xFF\xFF\xFF\xFF"
       "AIFF",
       "audio/aiff"},
      {".snd", "audio/basic"},
      // 34 ogg, 35 midi, 36 mpeg, 37 avi, 38 webm
      {"OggS\x00"s, "application/ogg"},
      {"oggs\x00"s, "application/octet-stream"},
      {"OggS", "text/plain; charset=utf-8"},
      {"MThd\x00\x00\x00\x06"s, "audio/midi"},
      {"MThd\x00\x00\x00\x07"s, "application/octet-stream"},
      {"ID3\x03", "audio/mpeg"},
      {"RIFF\x10\x00\x00\x00"
       "AVI "s,
       "video/avi"},
      {"\x1A\x45\xDF\xA3", "video/webm"},
      // 39-41 archives
      {"Rar \x1A\x07\x00"s, "application/x-rar-compressed"},
      {"PK\x03\x04", "application/zip"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      // 42 MP4 box
      {"\x00\x00\x00\x10"
       "ftyp"
       "isom"
       "\x00\x00\x00\x00"s,
       "application/octet-stream"},
      {"\x00\x00\x00\x10"
       "ftyp"
       "mp42"
       "\x00\x00\x00\x00"s,
       "video/mp4"},
      {"\x00\x00\x00\x10"
       "ftyp"
       "isom"
       "mp41"s,
       "application/octet-stream"},  // offset 12 skipped
      {"\x00\x00\x00\x14"
       "ftyp"
       "isom"
       "\x00\x00\x00\x00"
       "mp41"s,
       "video/mp4"},
      {"\x00\x00\x00\x14"
       "ftyp"
       "mp42"
       "\x00\x00\x00\x00"s,
       "application/octet-stream"},  // box too big
      {"\x00\x00\x00\x0E"
       "ftyp"
       "mp42"
       "\x00\x00\x00\x00"s,
       "application/octet-stream"},  // not a multiple of 4
      // 43 plain text, otherwise octet-stream
      {"", "text/plain; charset=utf-8"},
      {"hello, world\n", "text/plain; charset=utf-8"},
      {"   ", "text/plain; charset=utf-8"},
      {"a\x1B"
       "b",
       "text/plain; charset=utf-8"},
      {"\x00"s, "application/octet-stream"},
      {"text\x7F", "text/plain; charset=utf-8"},
      {"ab\x1A", "application/octet-stream"},
  };
  // The MP4 rows show how the box is read. The first four bytes are its size, big-endian, which
  // must be a multiple of 4 and no larger than the data. Brands are then tried every four bytes
  // from offset 8, except at 12, where the version stands. With size 0x14, or 20, "mp41" at offset
  // 16 matches; the same size with only 16 bytes of data does not.
  for (const auto& c : cases) {
    EXPECT_EQ(detectContentType(c.data), c.type) << testing::PrintToString(c.data);
  }
}

TEST(Sniff, OnlyTheFirst512BytesCount) {
  std::string text(600, 'a');
  text[599] = '\0';
  EXPECT_EQ(detectContentType(text), "text/plain; charset=utf-8");
  // Index 511 is the last byte examined, so a zero there makes the data binary, while the one at
  // 599 went unseen.
  text[511] = '\0';
  EXPECT_EQ(detectContentType(text), "application/octet-stream");

  // The tag starts at offset 520, past the examined part. What is left is only spaces, which count
  // as plain text, although leading white space is otherwise skipped to find a tag.
  std::string late(520, ' ');
  late += "<html>";
  EXPECT_EQ(detectContentType(late), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace https
