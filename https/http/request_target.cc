/*
 * Splits a request target into the parts of a Url, working on views and copying only the finished
 * pieces. parseRequestTarget() rejects control bytes, handles "*" and CONNECT apart, then peels
 * off scheme, query, authority and path in that order. Syntax errors come back as a Status, and
 * `url` may then be partly filled. The escaping half, appendEscapedPath(), also serves to decide
 * whether the sent path must be kept.
 */
#include "https/http/request_target.h"

#include <array>

#include "support/ascii.h"

namespace https {
namespace {

using support::Error;
using support::Status;

bool hasControlByte(std::string_view s) {
  for (char c : s) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return true;
  }
  return false;
}

constexpr bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Evaluated at compile time for the tables below. With 256 entries, an index taken from an
// unsigned char is in range; a plain char could be negative.
constexpr std::array<bool, 256> makeTable(std::string_view extra) {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = isAlnum(static_cast<unsigned char>(c));
  for (char c : extra) t[static_cast<unsigned char>(c)] = true;
  return t;
}

// "%" and "?" are missing here, so in a decoded path they are escaped again and cannot be read as
// an escape or the start of a query.
constexpr auto kPathKeeps = makeTable("-_.~$&+,/:;=@");
// Bytes a host may hold as they are (besides %XX and bytes above 0x7f).
constexpr auto kHostKeeps = makeTable("-_.~!$&'()*+,;=:[]<>\"");
constexpr auto kUserinfoKeeps = makeTable("-._:~!$&'()*+,;=%@");

// Splits "scheme:rest"; an empty scheme when the target does not start with one.
Status splitScheme(std::string_view target, std::string_view& scheme, std::string_view& rest) {
  scheme = {};
  rest = target;
  for (size_t i = 0; i < target.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(target[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme starts with a letter, so "1a:b" has none and stays whole in `rest`.
      if (i == 0) return {};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error("missing protocol scheme");
      scheme = target.substr(0, i);
      rest = target.substr(i + 1);
    }
    return {};
  }
  return {};
}

// Accepts nothing, a lone ":" or ":" with digits; the size of the number is not looked at.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Status checkHostBytes(std::string_view host) {
  for (size_t i = 0; i < host.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(host[i]);
    if (c == '%') {
      // Both digits must lie inside the text: in "a%4", i = 1 and i + 2 equals the size 3, so it
      // fails before reading past the end.
      if (i + 2 >= host.size()) return Error("invalid URL escape");
      if (support::hexDigitValue(host[i + 1]) < 0 || support::hexDigitValue(host[i + 2]) < 0)
        return Error("invalid URL escape");
      i += 2;
      continue;
    }
    if (c < 0x80 && !kHostKeeps[c]) return Error("invalid character in host name");
  }
  return {};
}

Status checkHost(std::string_view host) {
  // Colons within brackets belong to the address, so the port is sought after "]": "[::1]:8443"
  // leaves ":8443".
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
    if (!validOptionalPort(host.substr(close + 1))) return Error("invalid port after host");
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return Error("invalid port after host");
  }
  return checkHostBytes(host);
}

Status parseAuthority(std::string_view authority, std::string& host) {
  // The last "@" ends the userinfo, which may itself hold one: "a@b@host" gives "host". The
  // userinfo is checked and then dropped.
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    for (char c : authority.substr(0, at)) {
      if (!kUserinfoKeeps[static_cast<unsigned char>(c)]) return Error("invalid userinfo");
    }
    authority = authority.substr(at + 1);
  }
  if (Status s = checkHost(authority); !s) return s;
  // The host keeps its port and its percent escapes as sent.
  host.assign(authority);
  return {};
}

}  // namespace

// `in` must not be a view of `out`, which is cleared first. After an error `out` holds the part
// decoded so far.
Status percentDecodePath(std::string_view in, std::string& out) {
  out.clear();
  size_t i = 0;
  while (i < in.size()) {
    size_t pct = in.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(in.substr(i));
      break;
    }
    out.append(in.substr(i, pct - i));
    if (pct + 2 >= in.size()) return Error("invalid URL escape");
    int hi = support::hexDigitValue(in[pct + 1]);
    int lo = support::hexDigitValue(in[pct + 2]);
    if (hi < 0 || lo < 0) return Error("invalid URL escape");
    out += static_cast<char>(hi * 16 + lo);
    i = pct + 3;
  }
  return {};
}

void appendEscapedPath(std::string& out, std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : path) {
    unsigned char b = static_cast<unsigned char>(c);
    if (kPathKeeps[b]) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
}

Status parseRequestTarget(std::string_view method, std::string_view target, Url& url) {
  // Clears what an earlier target left, since the paths below each set only some members.
  url.scheme.clear();
  url.host.clear();
  url.path.clear();
  url.rawPath.clear();
  url.rawQuery.clear();
  url.forceQuery = false;

  if (hasControlByte(target)) return Error("invalid control character in URL");
  if (target.empty()) return Error("empty url");
  if (target == "*") {
    url.path = "*";
    return {};
  }

  // CONNECT names only host and port: "host:port".
  if (method == "CONNECT" && target[0] != '/') {
    if (Status s = parseAuthority(target.substr(0, target.find('/')), url.host); !s) return s;
    // Without a "/" the position is npos; the minimum turns it into the size, giving an empty rest
    // where substr() would throw.
    std::string_view rest = target.substr(std::min(target.find('/'), target.size()));
    return percentDecodePath(rest, url.path);
  }

  std::string_view scheme, rest;
  if (Status s = splitScheme(target, scheme, rest); !s) return s;

  // The query goes first, so that a "/" or "@" inside it is not taken for part of the path or
  // authority.
  size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    if (question == rest.size() - 1) {
      url.forceQuery = true;
    } else {
      url.rawQuery.assign(rest.substr(question + 1));
    }
    rest = rest.substr(0, question);
  }

  if (rest.empty() || rest[0] != '/') {
    if (scheme.empty()) return Error("invalid URI for request");
    // An opaque target such as "scheme:text": no host and no path.
    url.scheme.assign(scheme);
    for (char& c : url.scheme) c = support::lowerAscii(c);
    return {};
  }

  // An authority is looked for only after a scheme. Thus "//a/b" alone is a path, and "https:/p"
  // has a path but no host.
  if (!scheme.empty()) {
    url.scheme.assign(scheme);
    for (char& c : url.scheme) c = support::lowerAscii(c);
    if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
      rest.remove_prefix(2);
      size_t slash = rest.find('/');
      std::string_view authority = rest.substr(0, slash);
      if (Status s = parseAuthority(authority, url.host); !s) return s;
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
  }

  if (Status s = percentDecodePath(rest, url.path); !s) return s;
  // Keep the sent form when decoding and re-escaping would not give it back.
  if (rest.find('%') != std::string_view::npos) {
    std::string reescaped;
    appendEscapedPath(reescaped, url.path);
    // "/a%20b" comes back unchanged, so rawPath stays empty. "/a%2Fb" decodes to "/a/b", which
    // re-escapes without the "%2F", so the sent form is kept.
    if (reescaped != rest) url.rawPath.assign(rest);
  }
  return {};
}

}  // namespace https
