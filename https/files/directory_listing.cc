#include "https/files/directory_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "https/files/cancellable_steps.h"
#include "support/html_escape.h"
#include "support/os_error.h"

namespace https {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

bool isUnescapedPathByte(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@': return true;
    default: return false;
  }
}

std::string entryText(const DirectoryEntry& entry) {
  std::string text = entry.name;
  if (entry.isDirectory) text += '/';
  return text;
}

// Sorts by name in runs of a few thousand entries, then merges the runs in
// passes, so that a cancelled request stops between two short pieces of
// work; false when it was cancelled.
bool sortByName(std::vector<DirectoryEntry>& entries, CancellableSteps& steps) {
  constexpr size_t kRun = 4096;
  auto byName = [&steps](const DirectoryEntry& a, const DirectoryEntry& b) {
    steps.next();  // only for the turns: the runs are short
    return a.name < b.name;
  };
  const size_t n = entries.size();
  const auto at = [&entries, n](size_t i) {
    return entries.begin() + static_cast<std::ptrdiff_t>(std::min(i, n));
  };
  for (size_t i = 0; i < n; i += kRun) {
    if (steps.cancelled()) return false;
    std::sort(at(i), at(i + kRun), byName);
  }
  for (size_t width = kRun; width < n; width *= 2) {
    for (size_t i = 0; i + width < n; i += 2 * width) {
      if (steps.cancelled()) return false;
      std::inplace_merge(at(i), at(i + width), at(i + 2 * width), byName);
    }
  }
  return true;
}

}  // namespace

support::Result<std::vector<DirectoryEntry>> readDirectoryEntries(int dirFd, const CancelSignal* cancel) {
  // The stream owns and closes a duplicate; the caller's descriptor stays open.
  const int listFd = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (listFd < 0) return support::Error("readdir: " + support::osErrorText(errno));
  std::unique_ptr<DIR, DirCloser> dir(fdopendir(listFd));
  if (!dir) {
    const int err = errno;
    close(listFd);
    return support::Error("readdir: " + support::osErrorText(err));
  }

  // A directory may hold any number of entries: reading their status,
  // sorting and writing them give the worker's other tasks their turns, and
  // stop as soon as the request is cancelled.
  CancellableSteps steps(cancel);
  std::vector<DirectoryEntry> entries;
  for (;;) {
    if (!steps.next()) return requestCancelled();
    errno = 0;
    const dirent* d = readdir(dir.get());
    if (d == nullptr) {
      if (errno != 0) return support::Error("readdir: " + support::osErrorText(errno));
      break;
    }
    if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
    struct stat st;
    if (fstatat(listFd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed since the names were read
      return support::Error("lstat: " + support::osErrorText(errno));
    }
    entries.push_back({d->d_name, S_ISDIR(st.st_mode)});
  }
  if (!sortByName(entries, steps)) return requestCancelled();
  return entries;
}

std::string listingLink(const DirectoryEntry& entry) {
  const std::string text = entryText(entry);
  if (text == "*") return text;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string link;
  link.reserve(text.size());
  for (unsigned char c : text) {
    if (isUnescapedPathByte(c)) {
      link += static_cast<char>(c);
    } else {
      // High half first: a space, 0x20, becomes "%20".
      link += '%';
      link += kHex[c >> 4];
      link += kHex[c & 0x0F];
    }
  }
  // "a:b" would read as a URL with the scheme "a".
  const size_t colon = link.find(':');
  // With no slash, find gives npos, which is greater than any position, so "a:b" becomes "./a:b";
  // the directory form "a:b/" gets the prefix too.
  if (colon != std::string::npos && link.find('/') > colon) link.insert(0, "./");
  return link;
}

std::string listingShownName(const DirectoryEntry& entry) { return support::htmlEscaped(entryText(entry)); }

void writeDirectoryListing(ResponseWriter& w, const std::vector<DirectoryEntry>& entries,
                           const CancelSignal* cancel) {
  w.header().set("Content-Type", "text/html; charset=utf-8");
  constexpr size_t kFlushAt = 4096;
  std::string out = "<pre>\n";
  CancellableSteps steps(cancel);
  for (const DirectoryEntry& entry : entries) {
    if (!steps.next()) return;
    out += "<a href=\"";
    out += listingLink(entry);
    out += "\">";
    out += listingShownName(entry);
    out += "</a>\n";
    if (out.size() >= kFlushAt) {
      if (!w.write(out).ok()) return;
      out.clear();
    }
  }
  out += "</pre>\n";
  (void)w.write(out);
}

}  // namespace https
