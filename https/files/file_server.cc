#include "https/files/file_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "https/http/clean_path.h"
#include "https/files/byte_ranges.h"
#include "https/files/conditional_request.h"
#include "https/http/default_answers.h"
#include "https/http/header_recycling.h"
#include "https/files/directory_listing.h"
#include "https/files/file_body.h"
#include "https/http/http_date.h"
#include "https/http/prepared_fields.h"
#include "https/files/media_types.h"
#include "https/files/multipart_byteranges.h"
#include "https/files/cancellable_steps.h"
#include "https/files/small_file_cache.h"
#include "https/http/router.h"
#include "https/http/sniff.h"
#include "support/number_text.h"
#include "support/os_error.h"

namespace https {
namespace {

constexpr std::string_view kIndexSuffix = "/index.html";

// An open file or directory, closed when it goes out of scope.
class OpenFile {
 public:
  OpenFile() = default;
  explicit OpenFile(int fd) : fd_(fd) {}
  // The source is left with -1, so the descriptor is closed once, by its last owner.
  OpenFile(OpenFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OpenFile& operator=(OpenFile&& other) noexcept {
    // Without this test, a self-move would close the descriptor and then keep nothing.
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~OpenFile() { reset(); }

  int fd() const { return fd_; }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd_ = -1;
};

// A file or directory as the request uses it: open, or (for a small file
// whose status still matches) a copy from the worker's cache.
struct OpenedEntry {
  OpenFile file;
  std::shared_ptr<const CachedFile> cached;  // set instead of `file`
  struct stat info {};
  std::string path;  // as opened, for error texts and as the cache key
};

// The last element of a path once trailing slashes are removed.
std::string_view lastElement(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // The loop keeps a lone "/", which is returned whole; otherwise "/a/b/" gives "b".
  if (p == "/") return p;
  const size_t slash = p.find_last_of('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// From the last "." of a base name on; "" without one.
std::string_view extensionOf(std::string_view baseName) {
  const size_t dot = baseName.find_last_of('.');
  return dot == std::string_view::npos ? std::string_view() : baseName.substr(dot);
}

std::string httpDate(time_t t) {
  char buf[kHttpDateLength];
  formatHttpDate(t, buf);
  return std::string(buf, sizeof buf);
}

// Only absence and lack of permission get their own status. Other failures, such as ENOTDIR or
// ELOOP, fall to 500.
void answerOpenFailure(ResponseWriter& w, int err) {
  switch (err) {
    case ENOENT: errorAnswer(w, "404 page not found", 404); return;
    case EACCES:
    case EPERM: errorAnswer(w, "403 Forbidden", 403); return;
    default: errorAnswer(w, "500 Internal Server Error", 500); return;
  }
}

// Redirect to a target relative to the request path, keeping the query.
void relativeRedirect(ResponseWriter& w, const Request& r, std::string_view target) {
  std::string location(target);
  if (!r.url.rawQuery.empty()) {
    location += '?';
    location += r.url.rawQuery;
  }
  w.header().set("Location", std::move(location));
  w.writeHeader(301);
}

class FileServer {
 public:
  FileServer(std::string root, const FileCacheLimits& cache) : root_(std::move(root)), caches_(cache) {
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
    if (root_.empty()) root_ = ".";
  }

  void serve(ResponseWriter& w, Request& r) const;

 private:
  // The path below the root for a request name cleaned lexically (rooted,
  // so that ".." cannot climb above the root).
  std::string fileSystemPath(std::string_view clean) const {
    if (clean == "/") return root_;
    if (root_ == ".") return std::string(clean.substr(1));
    if (root_ == "/") return std::string(clean);
    std::string path;
    path.reserve(root_.size() + clean.size());
    path += root_;
    path += clean;
    return path;
  }

  // Opens `name` (cleaned and rooted) and reads its status, or takes the
  // cached copy that the path's status still matches; the errno of the
  // failure otherwise.
  int open(std::string_view name, OpenedEntry& entry) const {
    if (name.find('\0') != std::string_view::npos) return EINVAL;  // refused, answered 500
    entry.path = fileSystemPath(name);
    if ((entry.cached = caches_.forThisThread().find(entry.path))) {
      entry.info = entry.cached->info;
      return 0;
    }
    // Non-blocking, so that a named pipe cannot hold the worker; regular
    // files and directories read as usual.
    const int fd = ::open(entry.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno;
    entry.file = OpenFile(fd);
    if (fstat(fd, &entry.info) != 0) return errno;
    return 0;
  }

  void serveDirectory(ResponseWriter& w, const Request& r, const OpenedEntry& dir) const;
  void serveContent(ResponseWriter& w, const Request& r, const OpenedEntry& file,
                    std::string_view baseName) const;
  std::shared_ptr<const CachedFile> keepCopy(const OpenedEntry& file, std::string_view baseName) const;

  std::string root_;
  mutable PerThreadFileCaches caches_;
};

// The media type the route gives the file: by the base name's extension,
// else judged from its first bytes. Empty when the seek back after reading
// them fails.
std::string mediaTypeOf(std::string_view baseName, FileBody& body) {
  std::string type(typeByExtension(extensionOf(baseName)));
  if (!type.empty()) return type;
  char head[kSniffLength];
  size_t got = 0;
  if (!body.readHead(head, sizeof head, got)) return {};
  return std::string(detectContentType(std::string_view(head, got)));
}

// Reads the whole of a small regular file into memory with the header values
// for it. Null when the file did not read as large as its status said.
std::shared_ptr<CachedFile> readWhole(int fd, const struct stat& info, std::string_view baseName) {
  auto copy = std::make_shared<CachedFile>();
  copy->identity = FileIdentity::of(info);
  copy->info = info;
  copy->body.resize(static_cast<size_t>(info.st_size));
  size_t got = 0;
  while (got < copy->body.size()) {
    const ssize_t n = ::pread(fd, copy->body.data() + got, copy->body.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return nullptr;
    got += static_cast<size_t>(n);
  }
  FileBody body = FileBody::fromMemory(copy->body);
  copy->contentType = mediaTypeOf(baseName, body);
  if (!isUnsetTime(info.st_mtim)) copy->lastModified = httpDate(info.st_mtim.tv_sec);
  const std::string length = support::decimal(info.st_size);
  PreparedFields::Field fields[] = {
      {"Accept-Ranges", "bytes"},
      {"Content-Length", length},
      {"Content-Type", copy->contentType},
      {"Last-Modified", copy->lastModified},
  };
  const size_t count = copy->lastModified.empty() ? 3 : 4;  // no Last-Modified for an unset time
  copy->wholeFileFields = PreparedFields(std::span<const PreparedFields::Field>(fields, count));
  return copy;
}

void FileServer::serve(ResponseWriter& w, Request& r) const {
  if (r.url.path.empty() || r.url.path.front() != '/') r.url.path.insert(0, "/");
  const std::string& p = r.url.path;

  // An index file is only ever served under its directory's name.
  if (p.ends_with(kIndexSuffix)) {
    relativeRedirect(w, r, "./");
    return;
  }
  // Most paths arrive clean (the route table redirects to clean forms) and
  // are used as they are, less a trailing slash.
  std::string cleaned;
  std::string_view name = p;
  if (isCanonicalPath(p)) {
    if (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  } else {
    cleaned = cleanLexically(p);
    name = cleaned;
  }

  OpenedEntry entry;
  if (const int err = open(name, entry); err != 0) {
    answerOpenFailure(w, err);
    return;
  }

  const bool isDirectory = S_ISDIR(entry.info.st_mode);
  const bool slashed = p.ends_with('/');
  if (isDirectory && !slashed) {
    relativeRedirect(w, r, std::string(lastElement(p)) + "/");
    return;
  }
  if (!isDirectory && slashed) {
    relativeRedirect(w, r, "../" + std::string(lastElement(p)));
    return;
  }

  std::string_view baseName = lastElement(name);
  OpenedEntry index;
  const OpenedEntry* served = &entry;
  if (isDirectory) {
    std::string indexName = name == "/" ? std::string() : std::string(name);
    indexName += kIndexSuffix;
    if (open(indexName, index) == 0) {
      served = &index;
      baseName = "index.html";
    }
  }

  if (S_ISDIR(served->info.st_mode)) {
    serveDirectory(w, r, *served);
  } else {
    serveContent(w, r, *served, baseName);
  }
}

void FileServer::serveDirectory(ResponseWriter& w, const Request& r, const OpenedEntry& dir) const {
  if (checkIfModifiedSince(r, dir.info.st_mtim) == Condition::False) {
    writeNotModified(w);
    return;
  }
  w.header().set("Last-Modified", httpDate(dir.info.st_mtim.tv_sec));
  auto entries = readDirectoryEntries(dir.file.fd(), r.cancel);
  if (!entries.ok()) {
    if (entries.error().code() == support::ErrorCode::kCancelled) return;  // nobody to answer
    errorAnswer(w, "Error reading directory", 500);
    return;
  }
  writeDirectoryListing(w, entries.value(), r.cancel);
}

std::shared_ptr<const CachedFile> FileServer::keepCopy(const OpenedEntry& file,
                                                       std::string_view baseName) const {
  SmallFileCache& cache = caches_.forThisThread();
  if (!cache.admits(file.info)) return nullptr;
  std::shared_ptr<const CachedFile> copy = readWhole(file.file.fd(), file.info, baseName);
  if (copy) cache.insert(file.path, copy);
  return copy;
}

void FileServer::serveContent(ResponseWriter& w, const Request& r, const OpenedEntry& opened,
                              std::string_view baseName) const {
  std::shared_ptr<const CachedFile> cached = opened.cached ? opened.cached : keepCopy(opened, baseName);
  FileBody file =
      cached ? FileBody::fromMemory(cached->body, cached) : FileBody::fromDescriptor(opened.file.fd());
  const timespec modified = opened.info.st_mtim;
  const int64_t size = opened.info.st_size;
  Header& h = w.header();

  std::string modifiedText;
  if (!cached && !isUnsetTime(modified)) modifiedText = httpDate(modified.tv_sec);
  const std::string_view lastModified = cached ? std::string_view(cached->lastModified) : modifiedText;
  // Every answer from here on carries Last-Modified: an answer that ends
  // early gets it before its own fields, the full answer after the others,
  // which it sets in name order so that each lands at the end of the list.
  const auto setLastModified = [&] {
    if (!lastModified.empty()) setRawField(h, "Last-Modified", lastModified);
  };

  const bool conditional = mayBeConditional(r);
  switch (conditional ? evaluatePreconditions(r, modified) : PreconditionOutcome::Proceed) {
    case PreconditionOutcome::PreconditionFailed:
      setLastModified();
      writePreconditionFailed(w);
      return;
    case PreconditionOutcome::NotModified:
      setLastModified();
      writeNotModified(w);
      return;
    case PreconditionOutcome::Proceed: break;
  }

  std::string foundType;
  if (!cached) foundType = mediaTypeOf(baseName, file);
  const std::string& type = cached ? cached->contentType : foundType;
  if (type.empty()) {
    setLastModified();
    errorAnswer(w, "seeker can't seek", 500);
    return;
  }

  std::string_view rangeValue = conditional ? r.header.value("Range") : std::string_view();
  if (!rangeValue.empty() && checkIfRange(r, modified) == Condition::False) rangeValue = {};
  auto parsed = parseByteRanges(rangeValue, size);
  if (!parsed.ok()) {
    setLastModified();
    if (parsed.error().code() == support::ErrorCode::kOutOfRange)
      h.set("Content-Range", "bytes */" + support::decimal(size));
    errorAnswer(w, parsed.error().text(), 416);
    return;
  }
  std::vector<ByteRange> ranges = std::move(parsed).value();
  if (rangesExceedSize(ranges, size)) ranges.clear();

  int status = 200;
  std::string contentLength;
  std::string contentRange;   // of a single range
  std::string documentType;   // of a multipart document
  std::optional<MultipartByteranges> document;
  if (ranges.empty()) {
    if (!cached) contentLength = support::decimal(size);  // a cached file's fields are ready-made
  } else if (ranges.size() == 1) {
    const ByteRange& range = ranges.front();
    if (!file.seek(range.start)) {
      setLastModified();
      errorAnswer(w, support::pathError("seek", opened.path, errno).text(), 416);
      return;
    }
    status = 206;
    contentLength = support::decimal(range.length);
    contentRange = contentRangeValue(range, size);
  } else {
    auto boundary = newMultipartBoundary();
    if (!boundary.ok()) {
      setLastModified();
      errorAnswer(w, "500 Internal Server Error", 500);
      return;
    }
    document.emplace(std::move(boundary).value(), type, size, ranges);
    status = 206;
    contentLength = support::decimal(document->length());
    documentType = document->contentType();
  }

  if (cached && ranges.empty()) {
    // The whole of a cached file: its ready-made fields in one step.
    h.adopt(std::shared_ptr<const PreparedFields>(cached, &cached->wholeFileFields));
  } else {
    setRawField(h, "Accept-Ranges", "bytes");
    setRawField(h, "Content-Length", contentLength);
    if (!contentRange.empty()) setRawField(h, "Content-Range", contentRange);
    setRawField(h, "Content-Type", document ? std::string_view(documentType) : std::string_view(type));
    setLastModified();
  }
  w.writeHeader(status);
  if (r.method == "HEAD") return;

  // A failure from here on only ends the body early: the status is sent.
  if (!document) {
    (void)file.copy(ranges.empty() ? size : ranges.front().length, w, r.cancel);
    return;
  }
  std::string framing;
  CancellableSteps steps(r.cancel);  // a Range header can ask for a great many parts
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (!steps.next()) return;
    document->partHeader(i, framing);
    if (!w.write(framing).ok()) return;
    if (!file.seek(ranges[i].start)) return;
    if (!file.copy(ranges[i].length, w, r.cancel).ok()) return;
  }
  document->closing(framing);
  (void)w.write(framing);
}

}  // namespace

Handler fileServer(std::string root, const FileCacheLimits& cache) {
  auto server = std::make_shared<const FileServer>(std::move(root), cache);
  return [server](ResponseWriter& w, Request& r) { server->serve(w, r); };
}

}  // namespace https
