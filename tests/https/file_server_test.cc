// The resource file handler behind the real route table and HTTP/1.x
// connection loop, over a fixture tree in a temporary directory: answers are
// checked as the client receives them.
#include "https/files/file_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/testing/http1_exchange.h"
#include "tests/testing/unprivileged_run.h"
#include "https/http/http_date.h"
#include "https/files/media_types.h"
#include "https/http/router.h"

namespace https {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// The digit at each offset equals the offset, so the expected body of a range can be read off its
// numbers: bytes 2-3 are "23".
const std::string kTen = "0123456789";
// The 8-byte PNG signature and 24 zero bytes, 32 in all. It has no text in common with an
// extension, so "logo" can only be recognised by its content.
const std::string kPng = "\x89PNG\r\n\x1A\n"s + std::string(24, '\0');
// This is 14 November 2023, 22:13:20 GMT. The older date spellings in ConditionalRequests and
// IfRange are literals for this same second and must change together with it.
constexpr time_t kTenTime = 1700000000;  // ten.txt is modified half a second after this
// The call is made for its effect and the value is not read. As a namespace-scope initializer it
// runs ahead of SetUpTestSuite, so the fixture tree is built by the user that is in force
// afterwards.
[[maybe_unused]] const bool droppedPrivileges = testing::dropPrivilegesInRerun();

// One parsed answer. The fields stay in the order received, repeated names included, so tests can
// check the order as well as the values.
struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  bool complete = true;  // the body held every byte its framing announced

  // Returns the first field of that name. The comparison is case-sensitive, so it also pins the
  // server's spelling. The pointer refers into this object's own list and is valid only as long as
  // that is.
  const std::string* find(std::string_view name) const {
    for (const auto& [n, v] : fields) {
      if (n == name) return &v;
    }
    return nullptr;
  }
  // An absent field and an empty one both give "", which is what lets the tables write "" for "not
  // sent"; use has() where the difference matters.
  std::string field(std::string_view name) const {
    const std::string* v = find(name);
    return v ? *v : std::string();
  }
  bool has(std::string_view name) const { return find(name) != nullptr; }
  // Leaves out "Date" so that a test can compare the complete remaining list, in order, and notice
  // an extra field as well as a missing one.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& f : fields) {
      if (f.first != "Date") out.push_back(f.first);
    }
    return out;
  }
};

// HTTP gives 1xx, 204 and 304 answers no body, whatever their fields announce. Bytes after such a
// header belong to the next response.
bool allowsBody(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

// Reads the responses in `bytes` one after another; `heads[i]` tells whether
// the i-th answers a HEAD request.
std::vector<Response> parseResponses(std::string_view bytes, const std::vector<bool>& heads) {
  // The loop takes one response for each expected request and stops when the bytes run out. A
  // result shorter than `heads` therefore means that requests went unanswered.
  std::vector<Response> out;
  for (bool head : heads) {
    if (bytes.empty()) break;
    Response r;
    const size_t end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos) {
      ADD_FAILURE() << "no end of header in " << ::testing::PrintToString(std::string(bytes.substr(0, 200)));
      break;
    }
    // Keeping two of the four bytes leaves the last header line with its own CRLF, so each line in
    // the block ends alike and the loop below finishes exactly on an empty block.
    std::string_view block = bytes.substr(0, end + 2);
    bytes.remove_prefix(end + 4);
    const size_t lineEnd = block.find("\r\n");
    const std::string_view statusLine = block.substr(0, lineEnd);
    // In "HTTP/1.1 200 OK" the version and the space take 9 characters, so the three from offset 9
    // are the code.
    r.status = std::atoi(std::string(statusLine.substr(9, 3)).c_str());
    block.remove_prefix(lineEnd + 2);
    while (!block.empty()) {
      const size_t eol = block.find("\r\n");
      const std::string_view line = block.substr(0, eol);
      const size_t colon = line.find(": ");
      r.fields.emplace_back(line.substr(0, colon), line.substr(colon + 2));
      block.remove_prefix(eol + 2);
    }
    // The answer to a HEAD may carry the Content-Length of a body that is not sent; reading one
    // here would swallow the next response or mark this one as cut short.
    if (!head && allowsBody(r.status)) {
      if (r.field("Transfer-Encoding") == "chunked") {
        for (;;) {
          const size_t eol = bytes.find("\r\n");
          // Bytes that end where a chunk size is due mean the final zero chunk never came, so the
          // body is incomplete even if each chunk so far was whole.
          if (eol == std::string_view::npos) {
            r.complete = false;
            bytes = {};
            break;
          }
          // Chunk sizes are hexadecimal: a size line "1a" announces 26 bytes.
          const size_t size = std::stoul(std::string(bytes.substr(0, eol)), nullptr, 16);
          bytes.remove_prefix(eol + 2);
          if (size == 0) {
            // Drops the empty line after the zero chunk, assuming no trailer fields. The min is
            // needed because remove_prefix must not go past the end of the view.
            bytes.remove_prefix(std::min<size_t>(2, bytes.size()));
            break;
          }
          // A chunk counts as received only with the CRLF that follows its data, hence size + 2.
          // Otherwise what did arrive is kept for inspection and the response is marked
          // incomplete.
          if (bytes.size() < size + 2) {
            r.body.append(bytes);
            r.complete = false;
            bytes = {};
            break;
          }
          r.body.append(bytes.substr(0, size));
          bytes.remove_prefix(size + 2);
        }
      } else if (r.has("Content-Length")) {
        const size_t length = std::stoul(r.field("Content-Length"));
        // A body shorter than announced is kept as received and flagged, not reported as a failure
        // here, because ShrinkingFileEndsTheBodyEarly expects exactly that.
        r.complete = bytes.size() >= length;
        r.body = bytes.substr(0, std::min(length, bytes.size()));
        bytes.remove_prefix(r.body.size());
      } else {
        // With neither framing field the body runs to the end of the connection. `complete` stays
        // true, since nothing was announced that could be missing.
        r.body = bytes;
        bytes = {};
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

// An aggregate, so that tables can write {"/resource/img"} for a plain GET and add fields and
// method only when needed. The order of the members is part of that notation.
struct Call {
  std::string target;  // as sent, percent-encoded
  std::vector<std::pair<std::string, std::string>> fields = {};
  std::string method = "GET";
};

// Writes target and fields exactly as given: nothing is encoded, and no Content-Length is added
// for methods that may have a body. Cases that want one list it themselves.
std::string requestText(const Call& c) {
  std::string text = c.method + " " + c.target + " HTTP/1.1\r\nHost: test\r\n";
  for (const auto& [name, value] : c.fields) text += name + ": " + value + "\r\n";
  return text + "\r\n";
}

// Creates missing parent directories and replaces existing content. The stream is a temporary, so
// the file is flushed and closed on return, and a setModified afterwards is not undone by a late
// write.
void writeFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Sets access and modification time alike, with nanoseconds, and on a link itself instead of its
// target. ASSERT_EQ leaves only this helper on failure; the caller carries on.
void setModified(const fs::path& p, time_t sec, long nsec) {
  const timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// The string is built with an explicit length, so the buffer needs no terminating zero.
std::string httpDate(time_t t) {
  char buf[kHttpDateLength];
  formatHttpDate(t, buf);
  return std::string(buf, sizeof buf);
}

// The count includes the descriptor that the directory iterator itself holds. That is the same in
// every call, so only the difference between two counts means anything.
int openFdCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

std::string bigContent() {
  // The shift binds tighter than the "|", and 12345 lies below 2^20, so the two simply add up:
  // 1048576 + 12345 = 1060921 bytes, deliberately no multiple of a block size.
  std::string big(1 << 20 | 12345, '\0');
  // Stepping by 7 runs through all 26 letters, and i / 251 moves the sequence on by one every 251
  // bytes. Byte 251 is thus 'q' (1758 % 26 = 16), not the 'p' of a plain cycle. Blocks that are
  // swapped or sent from a wrong offset then show up in a comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return big;
}

// Every case runs twice: with the small-file cache off, and with every small
// file kept from its first request (its status counted as settled) and each
// request sent once beforehand, so that the answer checked comes from the
// cached copy wherever one can be kept.
enum class CacheMode { Off, Warm };

// A clock running 365 days ahead makes files that were written moments ago look a year old.
timespec farFuture() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  now.tv_sec += 365 * 24 * 3600;
  return now;
}

// Zero entries switches the cache off. In Warm mode only the clock is replaced; the other limits
// keep their defaults, so the tests exercise those.
FileCacheLimits limitsFor(CacheMode mode) {
  FileCacheLimits limits;
  if (mode == CacheMode::Off) {
    limits.maxEntries = 0;
  } else {
    limits.now = farFuture;
  }
  return limits;
}

// All cases in both modes share one tree and two pairs of routers, built once, and GetParam()
// picks the router. Tests must therefore leave the fixture files as they found them, and a test
// that adds entries removes them again, since it runs a second time in the other mode.
class FileServerTest : public ::testing::TestWithParam<CacheMode> {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the generated name over the X characters, so the template has to be a
    // writable array, not a string literal.
    char tmpl[] = "/tmp/file_server_test.XXXXXX";
    base_ = new fs::path(mkdtemp(tmpl));
    // mkdtemp creates the directory for its owner only; this opens it for reading and searching by
    // others.
    fs::permissions(*base_, fs::perms(0755));
    const fs::path root = *base_ / "root";
    const fs::path res = root / "resource";
    writeFile(*base_ / "outside.txt", "outside the root");
    writeFile(root / "beside.txt", "beside the resources");
    writeFile(res / "ten.txt", kTen);
    // The half second matters: HTTP dates have whole seconds, so a condition with the file's own
    // date holds only if the handler drops the fraction.
    setModified(res / "ten.txt", kTenTime, 500000000);
    writeFile(res / "a.css", "not css at all");
    writeFile(res / "logo", kPng);
    writeFile(res / "noext", "plain words");
    // The name has an extension that the type table may not know, and the content starts with the
    // gzip signature, so either way of finding the type has something to go on.
    writeFile(res / "a.tar.gz", "\x1F\x8B\x08 gzip");
    writeFile(res / ".profile", "dot file");
    writeFile(res / "empty.txt", "");
    writeFile(res / "epoch.txt", "epoch");
    // A modification time of zero is treated by the handler as "not known";
    // EpochTimeIgnoresDateConditions depends on this file.
    setModified(res / "epoch.txt", 0, 0);
    writeFile(res / "img/x.png", kPng);
    writeFile(res / "my dir/f.txt", "f");
    writeFile(res / "withindex/index.html", "<p>index</p>");
    setModified(res / "withindex/index.html", 1600000000, 0);
    // The names in this directory cover the listing's special cases: upper before lower case, a
    // space, characters special to HTML or to URLs, a colon, bytes outside ASCII and a leading
    // dot.
    writeFile(res / "list/B.txt", "");
    writeFile(res / "list/a b.txt", "");
    writeFile(res / "list/x&y", "");
    writeFile(res / "list/a:b", "");
    writeFile(res / "list/?", "");
    writeFile(res / "list/*", "");
    writeFile(res / "list/\"q'<>", "");
    writeFile(res / "list/caf\xC3\xA9", "");
    writeFile(res / "list/.hidden", "");
    writeFile(res / "list/sub/z", "");
    // The target is relative to the link's own directory, so this points to list/sub.
    fs::create_symlink("sub", res / "list/link");
    // Has to come after the last entry is created, because adding an entry to a directory updates
    // its modification time.
    setModified(res / "list", 1650000000, 250000000);
    fs::create_directories(res / "emptydir");
    setModified(res / "emptydir", 0, 0);
    // A link to itself: opening it fails with too many levels of links instead of "not found".
    fs::create_symlink("loop", res / "loop");
    // Nothing ever writes to this FIFO, so a handler that waited for a writer when opening it
    // would hang the test.
    mkfifo((res / "fifo").c_str(), 0644);
    writeFile(res / "locked.txt", "locked");
    fs::permissions(res / "locked.txt", fs::perms(0));
    writeFile(res / "unsearchable/f", "");
    // Read without search permission lets the names be listed while looking up any entry fails. It
    // is set after the file inside is written, since an ordinary user could not create it
    // afterwards.
    fs::permissions(res / "unsearchable", fs::perms(0444));
    writeFile(res / "big.txt", bigContent());

    for (CacheMode mode : {CacheMode::Off, CacheMode::Warm}) {
      // The enumerators 0 and 1 serve as array indexes; a third mode would need larger arrays.
      const size_t m = static_cast<size_t>(mode);
      routers_[m] = new Router;
      // The handler's root is the directory above "resource", and the route prefix stays part of
      // the name: "/resource/ten.txt" is root/resource/ten.txt. Each router gets a handler of its
      // own, with the limits of its mode.
      routers_[m]->handle("/resource/", fileServer(root.string(), limitsFor(mode)));
      // The whole tree under "/", for paths the program's table never passes.
      wholeTrees_[m] = new Router;
      wholeTrees_[m]->handle("/", fileServer(root.string(), limitsFor(mode)));
    }
  }

  static void TearDownTestSuite() {
    // Without search permission an ordinary user could not delete the file inside, and remove_all
    // would fail. locked.txt needs no such step, since deleting a file depends on its directory's
    // permissions.
    fs::permissions(*base_ / "root/resource/unsearchable", fs::perms(0755));
    fs::remove_all(*base_);
    delete base_;
  }

  static fs::path resourcePath(const std::string& rel) { return *base_ / "root/resource" / rel; }

  // GetParam() has a value only while a parameterized test is running, so this and the helpers
  // built on it cannot be used from the suite's set-up or tear-down.
  static Router& router() { return *routers_[static_cast<size_t>(GetParam())]; }
  static Router& wholeTree() { return *wholeTrees_[static_cast<size_t>(GetParam())]; }

  static Response get(const Call& c) { return get(c, router()); }
  static Response get(const Call& c, Router& router) {
    // The first answer is thrown away; it is only sent to fill the cache. The handler therefore
    // sees each request twice in Warm mode, which matters to anything that counts calls.
    if (GetParam() == CacheMode::Warm) (void)testing::exchange(router, requestText(c));
    return answerTo(c, testing::exchange(router, requestText(c)));
  }

  // For answers larger than the socket's buffers: the client keeps its
  // sending side open while it reads, as a TLS client does (a client that
  // closes it is gone, and its request is cancelled), and asks the server to
  // close after the answer.
  static Response getLarge(Call c) {
    // The client leaves its sending side open, so the server would otherwise keep the connection
    // for another request and the read to the end would not finish. The call is taken by value
    // because of this extra field.
    c.fields.emplace_back("Connection", "close");
    if (GetParam() == CacheMode::Warm) (void)testing::exchangeKeepingOpen(router(), requestText(c));
    return answerTo(c, testing::exchangeKeepingOpen(router(), requestText(c)));
  }

  static Response answerTo(const Call& c, const testing::ExchangeResult& result) {
    // The parser cannot tell from the bytes that they answer a HEAD, so the method is passed
    // along.
    std::vector<Response> responses = parseResponses(result.response, {c.method == "HEAD"});
    // On failure the caller gets an empty response with status 0, so its own checks fail with
    // their labels and nothing reads past an empty list.
    if (responses.size() != 1) {
      ADD_FAILURE() << c.method << " " << c.target.substr(0, 60) << ": no response";
      return {};
    }
    return responses.front();
  }

  static fs::path* base_;
  static Router* routers_[2];
  static Router* wholeTrees_[2];
};

fs::path* FileServerTest::base_ = nullptr;
Router* FileServerTest::routers_[2] = {};
Router* FileServerTest::wholeTrees_[2] = {};

// "Cache" and the suffixes "Off" and "Warm" become part of the test names. PermissionFailures
// selects itself by such a name, so a new prefix must be changed there too.
INSTANTIATE_TEST_SUITE_P(Cache, FileServerTest, ::testing::Values(CacheMode::Off, CacheMode::Warm),
                         [](const auto& info) { return info.param == CacheMode::Off ? "Off" : "Warm"; });

// Names the case in failure messages; the target is cut at 60 characters because some are
// thousands long.
std::string label(const Call& c) {
  std::string text = c.method + " " + c.target.substr(0, 60);
  for (const auto& [n, v] : c.fields) text += " [" + n + ": " + v + "]";
  return text;
}

// Locations are relative to the requested path: seen from "/resource/a.css/", "../a.css" is
// "/resource/a.css". A path ending in "/index.html" is redirected without a look at the disk, as
// the "nothere" case shows. A non-empty query is carried over, and a bare "?" is dropped.
TEST_P(FileServerTest, RedirectsToCanonicalForms) {
  const struct {
    Call call;
    std::string location;
  } cases[] = {
      {{"/resource/index.html"}, "./"},
      {{"/resource/index.html?a=1"}, "./?a=1"},
      {{"/resource/index.html?"}, "./"},
      {{"/resource/nothere/index.html"}, "./"},
      {{"/resource/withindex/index.html", {}, "HEAD"}, "./"},
      {{"/resource/img"}, "img/"},
      {{"/resource/img?v=2&w"}, "img/?v=2&w"},
      {{"/resource/a.css/"}, "../a.css"},
      {{"/resource/a.css/?q"}, "../a.css?q"},
      {{"/resource/my%20dir"}, "my dir/"},
      {{"/resource/list/link"}, "link/"},  // a link to a directory is followed when opened
      {{"/resource/img", {}, "POST"}, "img/"},
  };
  for (const auto& c : cases) {
    const Response r = get(c.call);
    EXPECT_EQ(r.status, 301) << label(c.call);
    EXPECT_EQ(r.field("Location"), c.location) << label(c.call);
    EXPECT_EQ(r.body, "") << label(c.call);
    EXPECT_EQ(r.field("Content-Length"), c.call.method == "HEAD" ? "" : "0") << label(c.call);
    // Even where a file or directory had to be examined to choose the redirect, its time is not
    // sent.
    EXPECT_FALSE(r.has("Last-Modified")) << label(c.call);
  }
}

TEST_P(FileServerTest, FailuresGetTheirAnswers) {
  std::string tooLongPath = "/resource";
  // 9 + 450 * 10 = 4509 bytes, more than the 4096 that Linux accepts for a path, although each
  // component on its own is short enough.
  for (int i = 0; i < 450; ++i) tooLongPath += "/abcdefghi";
  // Only a name that does not exist gives 404 here. Passing through a regular file, a zero byte, a
  // link loop, and a component (300 characters against the usual limit of 255) or path that is too
  // long all give 500. The "%00" case ends in "index.htm" so that the redirect for "index.html"
  // does not answer first.
  const struct {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/resource/missing.css", 404, "404 page not found\n"},
      {"/resource/img/missing/deeper.png", 404, "404 page not found\n"},
      {"/resource/a.css/x", 500, "500 Internal Server Error\n"},  // runs through a regular file
      {"/resource/a%00b", 500, "500 Internal Server Error\n"},
      {"/resource/%00/index.htm", 500, "500 Internal Server Error\n"},
      {"/resource/loop", 500, "500 Internal Server Error\n"},
      {"/resource/loop/x", 500, "500 Internal Server Error\n"},
      {"/resource/" + std::string(300, 'n'), 500, "500 Internal Server Error\n"},
      {tooLongPath, 500, "500 Internal Server Error\n"},
      {"/resource/fifo", 500, "seeker can't seek\n"},
  };
  for (const auto& c : cases) {
    const Response r = get({c.target});
    const std::string what = c.target.substr(0, 40);
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.body, c.body) << what;
    EXPECT_EQ(r.field("Content-Type"), "text/plain; charset=utf-8") << what;
    EXPECT_EQ(r.field("X-Content-Type-Options"), "nosniff") << what;
    EXPECT_FALSE(r.has("Accept-Ranges")) << what;
    // The FIFO can be opened and has a modification time, and fails only when its size is sought;
    // the other targets never get as far as an open file.
    EXPECT_EQ(r.has("Last-Modified"), c.target == "/resource/fifo") << what;
  }
}

// Permission failures need an unprivileged user: as root the test runs
// itself again as "nobody" with a tree of its own.
TEST_P(FileServerTest, PermissionFailures) {
  // Root passes permission checks, so the two modes 0 and 0444 set up in the fixture would have no
  // effect.
  if (geteuid() == 0) {
    EXPECT_TRUE(testing::rerunUnprivileged("Cache/FileServerTest.PermissionFailures/*"))
        << "the unprivileged run failed";
    return;
  }
  const Response locked = get({"/resource/locked.txt"});
  EXPECT_EQ(locked.status, 403);
  EXPECT_EQ(locked.body, "403 Forbidden\n");

  // The names can be read but not the entries' status.
  struct stat st;
  // The fixture sets no fixed time for this directory, so the expected one is read from disk. That
  // needs search permission on the parent only.
  ASSERT_EQ(stat(resourcePath("unsearchable").c_str(), &st), 0);
  const Response unlisted = get({"/resource/unsearchable/"});
  EXPECT_EQ(unlisted.status, 500);
  EXPECT_EQ(unlisted.body, "Error reading directory\n");
  // The error still carries the directory's time: the directory itself was opened, and only
  // reading the status of its entries failed.
  EXPECT_EQ(unlisted.field("Last-Modified"), httpDate(st.st_mtim.tv_sec));
}

TEST_P(FileServerTest, NothingOutsideTheRootIsReachable) {
  // The route table redirects these before the handler runs...
  for (const std::string target : {"/resource/../../outside.txt", "/resource/%2e%2e/%2E%2E/outside.txt",
                                   "/resource/..%2f..%2foutside.txt", "/resource//..//../outside.txt"}) {
    const Response r = get({target});
    // Percent-encoded dots and slashes are decoded before the path is cleaned, and ".." at the top
    // stays at the top, so all four spellings end up as "/outside.txt".
    EXPECT_EQ(r.status, 301) << target;
    EXPECT_EQ(r.field("Location"), "/outside.txt") << target;
  }
  // ...and CONNECT is looked up by its cleaned path without a redirect: the
  // handler still cleans the name itself and stays below its root.
  const struct {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/../outside.txt", 404, "404 page not found\n"},
      {"/resource/../../outside.txt", 404, "404 page not found\n"},
      {"/../../../../etc/passwd", 404, "404 page not found\n"},
      {"/resource/..%2F..%2F..%2Foutside.txt", 404, "404 page not found\n"},
      {"/resource/..\\..\\outside.txt", 404, "404 page not found\n"},
      {"/resource/../beside.txt", 200, "beside the resources"},
      {"/resource//ten.txt", 200, kTen},
      {"/resource/./img/../ten.txt", 200, kTen},
      {"/resource/ten.txt/.", 200, kTen},
      {"/resource/img/../../../resource/ten.txt", 200, kTen},
  };
  for (const auto& c : cases) {
    // Needs the router that maps "/", because several cleaned paths no longer lie under
    // "/resource/".
    const Response r = get({c.target, {}, "CONNECT"}, wholeTree());
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
}

TEST_P(FileServerTest, MediaTypes) {
  // Whether ".gz" has a type can depend on the type table in use. If it has none, the expected
  // type is the one sniffed from the signature in the fixture file.
  const std::string gz(typeByExtension(".gz"));
  const struct {
    std::string target;
    std::string type;
  } cases[] = {
      {"/resource/a.css", "text/css; charset=utf-8"},  // by extension, whatever it holds
      {"/resource/logo", "image/png"},                 // sniffed
      {"/resource/noext", "text/plain; charset=utf-8"},
      {"/resource/empty.txt", std::string(typeByExtension(".txt"))},
      {"/resource/a.tar.gz", gz.empty() ? "application/x-gzip" : gz},
      {"/resource/.profile", "text/plain; charset=utf-8"},
      {"/resource/withindex/", "text/html; charset=utf-8"},
      {"/resource/img/x.png", "image/png"},
  };
  for (const auto& c : cases) {
    const Response r = get({c.target});
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.field("Content-Type"), c.type) << c.target;
    EXPECT_EQ(r.field("Accept-Ranges"), "bytes") << c.target;
    EXPECT_EQ(r.field("Content-Length"), std::to_string(r.body.size())) << c.target;
  }
  // The sniffed file is sent from its first byte.
  EXPECT_EQ(get({"/resource/logo"}).body, kPng);
}

TEST_P(FileServerTest, FileAnswerHeadersAndBody) {
  const Response r = get({"/resource/ten.txt"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kTen);
  // Comparing the whole list also proves that no "ETag" is sent, which the results for entity tags
  // in the tests below rest on.
  EXPECT_EQ(r.names(),
            (std::vector<std::string>{"Accept-Ranges", "Content-Length", "Content-Type", "Last-Modified"}));
  EXPECT_EQ(r.field("Last-Modified"), httpDate(kTenTime));
  EXPECT_EQ(r.field("Content-Length"), "10");

  const Response head = get({"/resource/ten.txt", {}, "HEAD"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.names(), r.names());
  EXPECT_EQ(head.field("Content-Length"), "10");
  EXPECT_EQ(head.field("Content-Type"), r.field("Content-Type"));

  // For an existing file POST is answered like GET.
  const Response post = get({"/resource/ten.txt", {{"Content-Length", "0"}}, "POST"});
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.body, kTen);

  const Response empty = get({"/resource/empty.txt"});
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.field("Content-Length"), "0");
  EXPECT_EQ(empty.body, "");

  const Response epoch = get({"/resource/epoch.txt"});
  EXPECT_EQ(epoch.status, 200);
  // A time of zero counts as unknown, so no date is announced.
  EXPECT_FALSE(epoch.has("Last-Modified"));

  const Response index = get({"/resource/withindex/"});
  EXPECT_EQ(index.body, "<p>index</p>");
  EXPECT_EQ(index.field("Last-Modified"), httpDate(1600000000));
  EXPECT_EQ(index.field("Content-Length"), "12");
}

TEST_P(FileServerTest, LargeFileKeepsItsLength) {
  const std::string big = bigContent();
  const Response r = getLarge({"/resource/big.txt"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.field("Content-Length"), std::to_string(big.size()));
  EXPECT_FALSE(r.has("Transfer-Encoding"));
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of a megabyte each.
  EXPECT_TRUE(r.body == big);
}

TEST_P(FileServerTest, ListingIsByteExact) {
  const Response r = get({"/resource/list/"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.field("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.field("Last-Modified"), httpDate(1650000000));
  EXPECT_FALSE(r.has("Accept-Ranges"));
  // Entries are ordered by byte value, so "B.txt" precedes "a b.txt". The link is percent-encoded
  // and the text HTML-escaped, independently of each other. "./" before "a:b" keeps "a" from being
  // read as a URL scheme. The symbolic link is listed without a slash, since its target is not
  // looked at, although a request for it redirects to "link/".
  EXPECT_EQ(r.body,
            "<pre>\n"
            "<a href=\"%22q%27%3C%3E\">&#34;q&#39;&lt;&gt;</a>\n"
            "<a href=\"*\">*</a>\n"
            "<a href=\".hidden\">.hidden</a>\n"
            "<a href=\"%3F\">?</a>\n"
            "<a href=\"B.txt\">B.txt</a>\n"
            "<a href=\"a%20b.txt\">a b.txt</a>\n"
            "<a href=\"./a:b\">a:b</a>\n"
            "<a href=\"caf%C3%A9\">caf\xC3\xA9</a>\n"
            "<a href=\"link\">link</a>\n"
            "<a href=\"sub/\">sub/</a>\n"
            "<a href=\"x&y\">x&amp;y</a>\n"
            "</pre>\n");

  const Response head = get({"/resource/list/", {}, "HEAD"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.field("Content-Type"), "text/html; charset=utf-8");

  // A listing carries "Last-Modified" even for the epoch.
  const Response empty = get({"/resource/emptydir/"});
  EXPECT_EQ(empty.body, "<pre>\n</pre>\n");
  EXPECT_EQ(empty.field("Last-Modified"), "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST_P(FileServerTest, LargeListingIsStreamed) {
  const fs::path dir = resourcePath("many");
  std::string expected = "<pre>\n";
  for (int i = 0; i < 300; ++i) {
    char name[32];
    // Four digits with leading zeros make the order by bytes equal to the order of creation, so
    // `expected` can be built in the same loop.
    std::snprintf(name, sizeof name, "entry-%04d.txt", i);
    writeFile(dir / name, "");
    expected += "<a href=\""s + name + "\">" + name + "</a>\n";
  }
  expected += "</pre>\n";
  const Response r = getLarge({"/resource/many/"});
  EXPECT_EQ(r.status, 200);
  // Each entry takes 44 bytes, which makes 300 * 44 + 13 = 13219 for the page. At that size it
  // goes out in chunks, without a Content-Length.
  EXPECT_EQ(r.field("Transfer-Encoding"), "chunked");
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.body, expected);
  // Leaves the tree as it was, so that the run in the other mode starts without this directory.
  fs::remove_all(dir);
}

TEST_P(FileServerTest, ListingConditions) {
  const std::string same = httpDate(1650000000);
  const Call cases[] = {
      {"/resource/list/", {{"If-Modified-Since", same}}},
      {"/resource/list/", {{"If-Modified-Since", same}}, "HEAD"},
      {"/resource/list/", {{"If-Modified-Since", httpDate(1650000000 - 1)}}},
      {"/resource/list/", {{"If-Modified-Since", same}, {"Content-Length", "0"}}, "POST"},
      {"/resource/list/", {{"If-Match", "\"x\""}}},            // no other condition applies
      {"/resource/list/", {{"Range", "bytes=0-1"}}},           // nor a range
      {"/resource/emptydir/", {{"If-Modified-Since", same}}},  // an unset time
  };
  // Matched to the cases by position, so a new case needs its status at the same place. The
  // directory's time is a quarter second past `same` and still counts as unmodified; a date one
  // second earlier gives the full listing.
  const int statuses[] = {304, 304, 200, 200, 200, 200, 200};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Response r = get(cases[i]);
    EXPECT_EQ(r.status, statuses[i]) << label(cases[i]);
    if (statuses[i] == 304) {
      // Unlike the 304 for a file, the one for a listing does not even carry "Last-Modified".
      EXPECT_EQ(r.names(), std::vector<std::string>{}) << label(cases[i]);
    } else if (cases[i].method != "HEAD") {
      EXPECT_EQ(r.body.substr(0, 6), "<pre>\n") << label(cases[i]);
    }
  }
}

// Conditions are decided in two steps. If-Match, or without it If-Unmodified-Since, can end in
// 412. Then If-None-Match, or without it If-Modified-Since, can end in 304; the date counts only
// for GET and HEAD, and a matching tag gives other methods 412. An earlier If-Unmodified-Since
// together with If-None-Match "*" therefore gives 412: the second step is not reached.
TEST_P(FileServerTest, ConditionalRequests) {
  const std::string same = httpDate(kTenTime);
  const std::string earlier = httpDate(kTenTime - 1);
  const std::string later = httpDate(kTenTime + 1);
  // If-Modified-Since with this date would give 304 on its own. The 200 answers next to an
  // If-None-Match thus prove that the date is ignored once that field is present.
  const std::string future = httpDate(kTenTime + 86400);
  // No entity tag is sent for the file, so a listed tag never matches and only "*" does. Tag lists
  // are read from the left: "*" after a valid tag or a stray comma is found, while reading stops
  // at a malformed item, so "bad, *" does not match.
  const struct {
    std::string method;
    std::vector<std::pair<std::string, std::string>> fields;
    int status;
  } cases[] = {
      {"GET", {{"If-Modified-Since", same}}, 304},
      {"HEAD", {{"If-Modified-Since", same}}, 304},
      {"GET", {{"If-Modified-Since", "Tuesday, 14-Nov-23 22:13:20 GMT"}}, 304},
      {"GET", {{"If-Modified-Since", "Tue Nov 14 22:13:20 2023"}}, 304},
      {"GET", {{"If-Modified-Since", earlier}}, 200},
      {"GET", {{"If-Modified-Since", "not a date"}}, 200},
      {"POST", {{"If-Modified-Since", same}}, 200},
      {"GET", {{"If-None-Match", "*"}}, 304},
      {"HEAD", {{"If-None-Match", "*"}}, 304},
      {"PUT", {{"If-None-Match", "*"}}, 412},
      {"GET", {{"If-None-Match", "\"a\", W/\"b\","}, {"If-Modified-Since", future}}, 200},
      {"GET", {{"If-None-Match", "\"a\""}, {"If-Modified-Since", future}}, 200},
      {"GET", {{"If-None-Match", "garbage"}, {"If-Modified-Since", future}}, 200},
      {"GET", {{"If-None-Match", " , *"}}, 304},
      {"GET", {{"If-None-Match", "\"a\", *"}}, 304},
      {"GET", {{"If-Match", "*"}}, 200},
      {"GET", {{"If-Match", "\"a\""}}, 412},
      {"GET", {{"If-Match", "W/\"a\""}}, 412},
      {"GET", {{"If-Match", "\"a\", *"}}, 200},
      {"GET", {{"If-Match", "bad, *"}}, 412},
      {"GET", {{"If-Match", ","}}, 412},
      {"GET", {{"If-Match", "*"}, {"If-Unmodified-Since", earlier}}, 200},  // If-Match decides
      {"GET", {{"If-Unmodified-Since", same}}, 200},
      {"GET", {{"If-Unmodified-Since", later}}, 200},
      {"GET", {{"If-Unmodified-Since", earlier}}, 412},
      {"HEAD", {{"If-Unmodified-Since", earlier}}, 412},
      {"GET", {{"If-Unmodified-Since", "yesterday"}}, 200},
      {"GET", {{"If-Unmodified-Since", earlier}, {"If-None-Match", "*"}}, 412},
      {"GET", {{"If-None-Match", "*"}, {"If-Modified-Since", earlier}}, 304},
  };
  for (const auto& c : cases) {
    Call call{"/resource/ten.txt", c.fields, c.method};
    if (c.method == "POST" || c.method == "PUT") call.fields.emplace_back("Content-Length", "0");
    const Response r = get(call);
    EXPECT_EQ(r.status, c.status) << label(call);
    EXPECT_EQ(r.field("Last-Modified"), same) << label(call);
    if (c.status == 304) {
      // A 304 drops the fields that describe the body and keeps only the time.
      EXPECT_EQ(r.names(), std::vector<std::string>{"Last-Modified"}) << label(call);
    } else if (c.status == 412) {
      EXPECT_EQ(r.body, "") << label(call);
      EXPECT_FALSE(r.has("Accept-Ranges")) << label(call);
      EXPECT_FALSE(r.has("Content-Range")) << label(call);
    } else if (c.method != "HEAD") {
      EXPECT_EQ(r.body, kTen) << label(call);
    }
  }
}

// The route skips its precondition and range work for requests without
// such fields; every spelling of one, among other fields, must still count.
TEST_P(FileServerTest, ConditionalFieldsAmongOthers) {
  const std::string same = httpDate(kTenTime);
  const std::string earlier = httpDate(kTenTime - 1);
  // "Ifx", "If" and "Ranges" resemble the real names and must have no effect, while real names
  // count in any letter case and position. In the last row the If-Range date does not match the
  // file, so the range is dropped and the whole file sent.
  const struct {
    std::vector<std::pair<std::string, std::string>> fields;
    int status;
  } cases[] = {
      {{{"Accept", "*/*"}, {"User-Agent", "t"}}, 200},
      {{{"Referer", "/"}, {"Ifx", "*"}, {"If", "*"}, {"Ranges", "bytes=0-1"}}, 200},
      {{{"Accept", "*/*"}, {"if-none-match", "*"}}, 304},
      {{{"Zzz", "1"}, {"IF-MODIFIED-SINCE", same}}, 304},
      {{{"User-Agent", "t"}, {"if-match", "\"a\""}}, 412},
      {{{"Accept", "*/*"}, {"If-unmodified-since", earlier}}, 412},
      {{{"Accept", "*/*"}, {"range", "bytes=0-4"}}, 206},
      {{{"RANGE", "bytes=0-4"}, {"User-Agent", "t"}}, 206},
      {{{"Range", "bytes=0-4"}, {"if-range", earlier}}, 200},
  };
  for (const auto& c : cases) {
    const Call call{"/resource/ten.txt", c.fields};
    const Response r = get(call);
    EXPECT_EQ(r.status, c.status) << label(call);
    EXPECT_EQ(r.field("Last-Modified"), same) << label(call);
    if (c.status == 200) {
      EXPECT_EQ(r.body, kTen) << label(call);
    } else if (c.status == 206) {
      EXPECT_EQ(r.body, "01234") << label(call);
    }
  }
}

TEST_P(FileServerTest, EpochTimeIgnoresDateConditions) {
  for (const auto& field : {"If-Modified-Since", "If-Unmodified-Since"}) {
    // Were zero taken as a real time, If-Modified-Since with kTenTime would give 304, and
    // If-Unmodified-Since with -86400 would give 412, as the file would be a day newer.
    for (const time_t t : {time_t{0}, time_t{-86400}, kTenTime}) {
      const Response r = get({"/resource/epoch.txt", {{field, httpDate(t)}}});
      EXPECT_EQ(r.status, 200) << field << " " << t;
      EXPECT_EQ(r.body, "epoch");
    }
  }
}

TEST_P(FileServerTest, SingleRanges) {
  // Range ends are clamped to the file: "-3" starts at 10 - 3 = 7, and "5-100" ends at 9. A range
  // starting at or after byte 10 is skipped before its end is read, which is why "10-x" is no
  // syntax error. If ranges were given but none remains, the 416 reports the size in
  // Content-Range; malformed input gives a 416 without it.
  const struct {
    std::string range;
    int status;
    std::string contentRange;  // "" when absent
    std::string body;
  } cases[] = {
      {"bytes=0-4", 206, "bytes 0-4/10", "01234"},
      {"bytes=-3", 206, "bytes 7-9/10", "789"},
      {"bytes=7-", 206, "bytes 7-9/10", "789"},
      {"bytes=5-100", 206, "bytes 5-9/10", "56789"},
      {"bytes=-100", 206, "bytes 0-9/10", kTen},
      {"bytes= 2 - 3 ", 206, "bytes 2-3/10", "23"},
      {"bytes=+2-+3", 206, "bytes 2-3/10", "23"},
      {"bytes=10-,0-1", 206, "bytes 0-1/10", "01"},
      {"bytes=,,3-3,", 206, "bytes 3-3/10", "3"},
      {"bytes=10-x", 416, "bytes */10", "invalid range: failed to overlap\n"},
      {"bytes=10-", 416, "bytes */10", "invalid range: failed to overlap\n"},
      {"bytes=10-20,99-", 416, "bytes */10", "invalid range: failed to overlap\n"},
      {"bytes=-0", 416, "bytes */10", "invalid range: failed to overlap\n"},
      {"bytes=5-3", 416, "", "invalid range\n"},
      {"bytes=x-y", 416, "", "invalid range\n"},
      {"bytes=--3", 416, "", "invalid range\n"},
      {"bytes=3", 416, "", "invalid range\n"},
      {"bytes=-1-2", 416, "", "invalid range\n"},
      {"bytes=0-1,x", 416, "", "invalid range\n"},
      {"bytes=99999999999999999999-", 416, "", "invalid range\n"},
      {"items=0-1", 416, "", "invalid range\n"},
      {"Bytes=0-1", 416, "", "invalid range\n"},
      {"bytes =0-1", 416, "", "invalid range\n"},
      {"bytes=", 200, "", kTen},
      {"bytes=0-9,0-9", 200, "", kTen},
      {"bytes=0-5,-5", 200, "", kTen},
  };
  // Ranges that add up to more than the file are not worth separate parts, so the whole file is
  // sent: "0-5,-5" asks for 6 + 5 = 11 of 10 bytes and gets a 200.
  for (const auto& c : cases) {
    const Response r = get({"/resource/ten.txt", {{"Range", c.range}}});
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.field("Content-Range"), c.contentRange) << c.range;
    EXPECT_EQ(r.body, c.body) << c.range;
    EXPECT_EQ(r.field("Last-Modified"), httpDate(kTenTime)) << c.range;
    if (c.status == 416) {
      EXPECT_EQ(r.field("Content-Type"), "text/plain; charset=utf-8") << c.range;
      EXPECT_FALSE(r.has("Accept-Ranges")) << c.range;
    } else {
      EXPECT_EQ(r.field("Content-Type"), typeByExtension(".txt")) << c.range;
      EXPECT_EQ(r.field("Content-Length"), std::to_string(c.body.size())) << c.range;
      EXPECT_EQ(r.field("Accept-Ranges"), "bytes") << c.range;
    }
  }

  // In an empty file even offset 0 lies past the end, so an open range from the start cannot be
  // satisfied.
  const Response empty = get({"/resource/empty.txt", {{"Range", "bytes=0-"}}});
  EXPECT_EQ(empty.status, 416);
  EXPECT_EQ(empty.field("Content-Range"), "bytes */0");
  EXPECT_EQ(empty.body, "invalid range: failed to overlap\n");

  const Response head = get({"/resource/ten.txt", {{"Range", "bytes=2-5"}}, "HEAD"});
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.field("Content-Length"), "4");
  EXPECT_EQ(head.field("Content-Range"), "bytes 2-5/10");
}

TEST_P(FileServerTest, IfRange) {
  // A date must equal the file's second exactly; a later one fails too, unlike with
  // If-Unmodified-Since. A tag cannot match, as the file has none. A failed If-Range drops the
  // range and gives 200 with all ten bytes. For HEAD and POST the field is not evaluated, so the
  // range applies even with a value that would fail for GET.
  const struct {
    std::string method;
    std::string ifRange;
    int status;
  } cases[] = {
      {"GET", "\"etag\"", 200},
      {"GET", "W/\"etag\"", 200},
      {"GET", httpDate(kTenTime), 206},
      {"GET", "Tuesday, 14-Nov-23 22:13:20 GMT", 206},
      {"GET", httpDate(kTenTime - 1), 200},
      {"GET", httpDate(kTenTime + 1), 200},
      {"GET", "not a date", 200},
      {"HEAD", "\"etag\"", 206},
      {"POST", httpDate(kTenTime - 1), 206},
  };
  for (const auto& c : cases) {
    Call call{"/resource/ten.txt", {{"Range", "bytes=1-2"}, {"If-Range", c.ifRange}}, c.method};
    if (c.method == "POST") call.fields.emplace_back("Content-Length", "0");
    const Response r = get(call);
    EXPECT_EQ(r.status, c.status) << label(call);
    EXPECT_EQ(r.field("Content-Length"), c.status == 206 ? "2" : "10") << label(call);
  }
}

// A repeated header name overwrites the earlier one, so headers.size() counts distinct names.
struct Part {
  std::map<std::string, std::string> headers;
  std::string body;
};

// Splits a multipart document; fails the test on any framing fault.
std::vector<Part> parseMultipart(const std::string& doc, const std::string& boundary) {
  std::vector<Part> parts;
  // Only the opening boundary lacks a CRLF in front. In the other two that CRLF belongs to the
  // delimiter and must not end up in the part's body.
  const std::string first = "--" + boundary + "\r\n";
  const std::string next = "\r\n--" + boundary + "\r\n";
  const std::string last = "\r\n--" + boundary + "--\r\n";
  if (doc.compare(0, first.size(), first) != 0) {
    ADD_FAILURE() << "no opening boundary";
    return parts;
  }
  size_t pos = first.size();
  for (;;) {
    Part part;
    for (;;) {
      const size_t eol = doc.find("\r\n", pos);
      if (eol == std::string::npos) {
        ADD_FAILURE() << "unterminated part header";
        return parts;
      }
      const std::string line = doc.substr(pos, eol - pos);
      pos = eol + 2;
      // The empty line ends the part's headers, and `pos` already stands at the first byte of its
      // body.
      if (line.empty()) break;
      const size_t colon = line.find(": ");
      part.headers[line.substr(0, colon)] = line.substr(colon + 2);
    }
    // Searches for what the separating and the closing boundary have in common; which of them it
    // is gets decided after the body has been cut out.
    const size_t end = doc.find("\r\n--" + boundary, pos);
    if (end == std::string::npos) {
      ADD_FAILURE() << "no boundary after a part";
      return parts;
    }
    part.body = doc.substr(pos, end - pos);
    parts.push_back(part);
    if (doc.compare(end, next.size(), next) == 0) {
      pos = end + next.size();
      continue;
    }
    // Compares everything that is left, so bytes after the closing boundary fail the test as well.
    EXPECT_EQ(doc.substr(end), last);
    return parts;
  }
}

TEST_P(FileServerTest, MultipleRangesAsMultipartDocument) {
  const std::string big = bigContent();
  const int64_t bigLast = static_cast<int64_t>(big.size()) - 1;
  // Parts come in the order requested, with duplicates kept and unsatisfiable ranges left out:
  // "5-,0-1,20-" gives 5-9 and then 0-1. The total must not exceed the file's size, or the answer
  // would be a plain 200; "0-4,6-9" asks for 9 of 10 bytes.
  const struct {
    std::string target;
    std::string range;
    std::vector<std::pair<int64_t, int64_t>> parts;  // first, last
  } cases[] = {
      {"/resource/ten.txt", "bytes=0-4,6-9", {{0, 4}, {6, 9}}},
      {"/resource/ten.txt", "bytes=0-0,0-0", {{0, 0}, {0, 0}}},
      {"/resource/ten.txt", "bytes=8-,-2,1-1", {{8, 9}, {8, 9}, {1, 1}}},
      {"/resource/ten.txt", "bytes=5-,0-1,20-", {{5, 9}, {0, 1}}},
      {"/resource/big.txt", "bytes=100-70000,1000000-", {{100, 70000}, {1000000, bigLast}}},
  };
  for (const auto& c : cases) {
    const Response r = getLarge({c.target, {{"Range", c.range}}});
    // Fatal, unlike most checks here, because without a multipart answer there is no boundary to
    // split the body by.
    ASSERT_EQ(r.status, 206) << c.range;
    const std::string type = r.field("Content-Type");
    const std::string prefix = "multipart/byteranges; boundary=";
    ASSERT_EQ(type.substr(0, prefix.size()), prefix) << c.range;
    const std::string boundary = type.substr(prefix.size());
    EXPECT_EQ(boundary.size(), 60u);
    EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(r.field("Content-Length"), std::to_string(r.body.size())) << c.range;
    EXPECT_TRUE(r.complete);
    EXPECT_FALSE(r.has("Content-Range"));

    const std::string content = c.target == "/resource/ten.txt" ? kTen : big;
    const std::vector<Part> parts = parseMultipart(r.body, boundary);
    // Fatal as well, since the loop uses the same index for both lists.
    ASSERT_EQ(parts.size(), c.parts.size()) << c.range;
    for (size_t i = 0; i < parts.size(); ++i) {
      // Both ends are inclusive, so 6-9 is substr(6, 4).
      const auto [first, last] = c.parts[i];
      EXPECT_EQ(parts[i].headers.size(), 2u);
      EXPECT_EQ(parts[i].headers.at("Content-Range"), "bytes " + std::to_string(first) + "-" +
                                                          std::to_string(last) + "/" +
                                                          std::to_string(content.size()));
      EXPECT_EQ(parts[i].headers.at("Content-Type"), typeByExtension(".txt"));
      EXPECT_TRUE(parts[i].body == content.substr(first, last - first + 1)) << c.range << " part " << i;
    }
  }

  // A new boundary for every answer; HEAD gets the same length and no body.
  const Response a = get({"/resource/ten.txt", {{"Range", "bytes=0-1,3-4"}}});
  const Response b = get({"/resource/ten.txt", {{"Range", "bytes=0-1,3-4"}}, "HEAD"});
  EXPECT_NE(a.field("Content-Type"), b.field("Content-Type"));
  // The lengths can agree although the boundaries differ because a boundary always has 60
  // characters.
  EXPECT_EQ(a.field("Content-Length"), b.field("Content-Length"));
}

// A client that reads part of an answer and hangs up: the handler stops and
// the connection ends without a crash or a leak.
TEST_P(FileServerTest, ClientHangingUpEndsTheBody) {
  (void)get({"/resource/ten.txt"});  // the runtime's own descriptors exist from here on
  const int before = openFdCount();
  // The second request asks for 500001 + 460921 = 960922 of 1060921 bytes, few enough to remain a
  // multipart answer, so both ways of sending a body are interrupted.
  const std::pair<std::string, std::string> cases[] = {
      {requestText({"/resource/big.txt"}), "HTTP/1.1 200 OK\r\n"},
      {requestText({"/resource/big.txt", {{"Range", "bytes=0-500000,600000-"}}}),
       "HTTP/1.1 206 Partial Content\r\n"},
  };
  for (const auto& [request, statusLine] : cases) {
    const testing::ExchangeResult result = testing::exchange(router(), [&](int fd) {
      testing::writeAllFd(fd, request);
      std::string got;
      // A thousand bytes prove that the answer has begun, while about a megabyte is still to be
      // sent when the client leaves.
      testing::readAtLeastFd(fd, got, 1000);
      return got;
    });
    // How much arrives before the hang-up varies, so only the start of the answer can be checked.
    EXPECT_EQ(result.response.substr(0, statusLine.size()), statusLine);
  }
  EXPECT_EQ(openFdCount(), before);
}

// A file that shrinks while it is sent ends its body short of the announced
// length, and the connection is not used for the next request.
TEST_P(FileServerTest, ShrinkingFileEndsTheBodyEarly) {
  const fs::path p = resourcePath("shrinking.txt");
  // Four copies make 4243684 bytes. The file has to be large enough that the server is still well
  // short of the cut at 2 MiB when the client has read its first 64 KiB.
  const std::string content = bigContent() + bigContent() + bigContent() + bigContent();
  writeFile(p, content);
  const size_t kept = 2 << 20;
  const std::string request = requestText({"/resource/shrinking.txt"});
  const testing::ExchangeResult result = testing::exchange(router(), [&](int fd) {
    testing::writeAllFd(fd, request + request);  // the second may not be answered
    std::string got;
    testing::readAtLeastFd(fd, got, 65536);
    // Done only after part of the body has arrived, so the header with the full length is already
    // out and cannot be corrected.
    truncate(p.c_str(), static_cast<off_t>(kept));
    std::string rest = testing::readToEndFd(fd);
    return got + rest;
  });
  const std::vector<Response> responses = parseResponses(result.response, {false, false});
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].status, 200);
  EXPECT_EQ(responses[0].field("Content-Length"), std::to_string(content.size()));
  EXPECT_FALSE(responses[0].complete);
  // Also shows that the second request got no answer: its bytes would have been counted towards
  // the missing part of this body and made it longer than `kept`.
  EXPECT_EQ(responses[0].body.size(), kept);
  EXPECT_TRUE(responses[0].body == content.substr(0, kept));
  fs::remove(p);
}

TEST_P(FileServerTest, EveryOpenedFileIsClosed) {
  // The list takes the handler through its different ways out: failed opens, redirects, refused
  // conditions and ranges, 304 answers, listings, index pages, multipart and HEAD.
  const Call calls[] = {
      {"/resource/missing"},
      {"/resource/a.css/x"},
      {"/resource/loop"},
      {"/resource/fifo"},
      {"/resource/img"},
      {"/resource/a.css/"},
      {"/resource/ten.txt", {{"Range", "bytes=x"}}},
      {"/resource/ten.txt", {{"Range", "bytes=20-"}}},
      {"/resource/ten.txt", {{"If-Match", "\"a\""}}},
      {"/resource/ten.txt", {{"If-None-Match", "*"}}},
      {"/resource/list/"},
      {"/resource/withindex/"},
      {"/resource/withindex/", {{"If-Modified-Since", httpDate(1600000000)}}},
      {"/resource/ten.txt", {{"Range", "bytes=0-1,3-4"}}},
      {"/resource/list/", {{"If-Modified-Since", httpDate(1650000000)}}},
      {"/resource/a%00b"},
      {"/resource/big.txt", {}, "HEAD"},
  };
  (void)get(calls[0]);  // the runtime's own descriptors exist from here on
  const int before = openFdCount();
  // Repeating the list makes a descriptor lost by any one call add up to at least five, and since
  // the counts must be equal, even a single one fails the test.
  for (int round = 0; round < 5; ++round) {
    for (const Call& c : calls) (void)get(c);
  }
  EXPECT_EQ(openFdCount(), before);
}

}  // namespace
}  // namespace https
