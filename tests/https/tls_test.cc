// The TLS listener end to end at library level: real servers on ephemeral
// ports, driven by the openssl command-line client and by raw sockets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "https/tls/listener.h"
#include "https/runtime/runtime.h"
#include "https/tls/settings.h"
#include "tests/testing/tls_client.h"
#include "tests/testing/tls_fixtures.h"

namespace https {
namespace {

using testing::fixture;
using testing::runCommand;

// Everything the server logs goes to standard error; the tests send it to
// a file and look for their lines there.
class LogCapture {
 public:
  // The first call redirects standard error for the rest of the process. serverPort makes that
  // call before it starts a server, so no server logs ahead of the redirection.
  static LogCapture& instance() {
    static LogCapture capture;
    return capture;
  }
  std::string contents() const { return testing::readFile(path_); }

  // Waits until a line containing `needle` appears; returns that line.
  std::string waitForLine(const std::string& needle) const {
    // 200 rounds of 10 ms give the server about two seconds to write the line. After that the
    // result is an empty string, which callers test for.
    for (int i = 0; i < 200; ++i) {
      std::string all = contents();
      size_t at = all.find(needle);
      if (at != std::string::npos) {
        size_t start = all.rfind('\n', at);
        // With no newline before the match the line is the first in the file. If the line isn't
        // ended yet, end is npos and the substr below takes everything that is there.
        start = start == std::string::npos ? 0 : start + 1;
        size_t end = all.find('\n', at);
        return all.substr(start, end - start);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
  }

 private:
  LogCapture() : path_(testing::fixtureDir() + "/server.log") {
    // Truncation drops the lines of an earlier run. In append mode each write goes to the current
    // end of the file.
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  std::string path_;
};

// A trivial HTTP/1.1 responder: answers each request head with "ok", the
// negotiated protocol and the server name.
void answerOk(Stream& stream, const ConnectionInfo& info) {
  testing::answerRequestHeads(stream, "ok " + info.tls.negotiatedProtocol + " " + info.tls.serverName);
}

// Reads on a task of its own while writing: the client first sends
// kDuplexUpload bytes and then reads; the server writes kDuplexDownload bytes
// meanwhile, so its writes stall until its reader has taken the upload. Then
// it closes its sending side and reads on until the client's close_notify.
constexpr size_t kDuplexUpload = 2 << 20;
// 64 blocks of 65536 bytes, so the write loop in duplex sends exactly this amount.
constexpr size_t kDuplexDownload = 4 << 20;

// Exercises one stream from two tasks: a spawned one reads while this one writes. Two events order
// them: the summary line waits for the whole upload, and the function waits for the reader before
// it returns.
void duplex(Stream& stream, const ConnectionInfo&) {
  size_t received = 0;
  bool readerDone = false;
  Event uploadTaken;
  Event readerEnded;
  // The lambda captures locals of this function by reference. They must outlive the task, which
  // the wait on readerEnded at the end makes sure of.
  spawn([&] {
    char buf[16384];
    while (true) {
      auto n = stream.read(buf, sizeof buf);
      // A read of 0 bytes is the client's end of stream; an error ends the loop in the same way.
      if (!n.ok() || n.value() == 0) break;
      received += n.value();
      // The reader doesn't stop here. It has to go on to the client's close_notify, which comes
      // after closeWrite.
      if (received >= kDuplexUpload) uploadTaken.set();
    }
    readerDone = true;
    readerEnded.set();
  });
  std::string block(65536, 'd');
  for (size_t sent = 0; sent < kDuplexDownload; sent += block.size()) {
    if (!stream.write(block).ok()) break;
  }
  // Without this wait the number in the next line could be too small. The client sends nothing
  // beyond the upload until it has seen the end of the download, so the count is exactly 2097152.
  uploadTaken.wait();
  (void)stream.write("received " + std::to_string(received) + "\n");
  // Ends only the sending direction, and the client may still write. The wait that follows
  // therefore lasts until the client closes its side too.
  stream.closeWrite();
  readerEnded.wait();
  EXPECT_TRUE(readerDone);
}

// Reads one request head, then watches for a hang-up for up to a second
// and reports what it saw: "hung up", or "open" and the next bytes read.
std::mutex watchMu;
// Guarded by watchMu, since handlers append here while the test takes reports from the front.
std::vector<std::string> watchReports;

void watchAfterRequest(Stream& stream, const ConnectionInfo&) {
  std::string in;
  char buf[4096];
  // The head may arrive in pieces, so this reads until the blank line. Bytes read beyond it would
  // stay in this buffer, which is why the test sends its extra bytes later and separately.
  while (in.find("\r\n\r\n") == std::string::npos) {
    auto n = stream.read(buf, sizeof buf);
    if (!n.ok() || n.value() == 0) return;
    in.append(buf, n.value());
  }
  bool hungUp = false;
  std::string report;
  // The callback is a plain function with a context pointer, so the lambda captures nothing and
  // gets the address of hungUp instead.
  if (!stream.watchHangUp([](void* flag) { *static_cast<bool*>(flag) = true; }, &hungUp)) {
    report = "cannot watch";
  } else {
    // At most 100 rounds of 10 ms, one second in total, and it stops early on a hang-up.
    for (int i = 0; i < 100 && !hungUp; ++i) sleepFor(std::chrono::milliseconds(10));
    if (hungUp) {
      report = "hung up";
    } else {
      // Reading after the watch shows that the watch left arriving bytes in place: the sendMore
      // case expects them in the report.
      auto n = stream.read(buf, sizeof buf);
      report = "open " + (n.ok() ? std::string(buf, n.value()) : n.error().text());
    }
  }
  std::lock_guard<std::mutex> lock(watchMu);
  watchReports.push_back(report);
}

// The numeric value becomes part of the key under which serverPort remembers a running server.
enum class Handler { kAnswerOk, kDuplex, kWatch };

// Starts a server with these files once per process and returns its port.
uint16_t serverPort(const std::string& cert, const std::string& key, bool http2 = false,
                    Handler handler = Handler::kAnswerOk) {
  // Held for the whole call, so two callers can't both start a server for the same key.
  static std::mutex mu;
  static std::map<std::string, uint16_t> ports;
  std::lock_guard<std::mutex> lock(mu);
  LogCapture::instance();
  // The HTTP/2 server with the RSA files has the key "rsa.cert|rsa.key|h2|0". Any new option that
  // changes how a server behaves must go into this string, or tests would share the wrong server.
  std::string id = cert + "|" + key + (http2 ? "|h2" : "") + "|" + std::to_string(static_cast<int>(handler));
  auto found = ports.find(id);
  if (found != ports.end()) return found->second;
  ConnectionHandlers handlers;
  handlers.http1 = handler == Handler::kDuplex  ? duplex
                   : handler == Handler::kWatch ? watchAfterRequest
                                                : answerOk;
  // Having an http2 handler is what lets a server offer h2; the ALPN test compares a server with
  // it to one without.
  if (http2) handlers.http2 = answerOk;
  // The server keeps running in the background, and later calls with the same key get the stored
  // port.
  return ports[id] = testing::serveTlsInBackground(":0", fixture(cert), fixture(key), handlers);
}

uint16_t rsaServer() { return serverPort("rsa.cert", "rsa.key"); }
uint16_t ecServer() { return serverPort("ec.cert", "ec.key"); }

// Runs openssl s_client against the port with extra options; stdin is empty,
// so the client ends right after the handshake.
std::string sClient(uint16_t port, const std::string& options) {
  return runCommand("openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                    " -servername localhost " + options + " </dev/null");
}

// The value after "<key>:" on the first line of `output` that has it.
std::string field(const std::string& output, const std::string& key) {
  size_t at = output.find(key);
  if (at == std::string::npos) return "<none>";
  size_t start = at + key.size();
  size_t end = output.find('\n', start);
  std::string v = output.substr(start, end - start);
  while (!v.empty() && (v.front() == ' ' || v.front() == ':')) v.erase(0, 1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\r')) v.pop_back();
  return v;
}

// Takes the rest of s_client's line "New, TLSv1.2, Cipher is ...", which holds just the suite
// name.
std::string negotiatedCipher(const std::string& out) { return field(out, "Cipher is "); }

// ---- versions ----

struct VersionCase {
  std::string options;
  std::string protocol;  // s_client's "Protocol" line, or "<none>" when refused
};

// SECLEVEL=0 lifts limits on the client's side that could stop the old versions before the server
// gets to decide. The client that offers 1.3 and 1.2 must end up at 1.2, whereas one that insists
// on 1.3 gets an alert.
TEST(TlsVersions, ServerSpeaksTls10To12Only) {
  const VersionCase cases[] = {
      {"-tls1 -cipher DEFAULT@SECLEVEL=0", "TLSv1"},
      {"-tls1_1 -cipher DEFAULT@SECLEVEL=0", "TLSv1.1"},
      {"-tls1_2", "TLSv1.2"},
      {"", "TLSv1.2"},  // offers TLS 1.3 and 1.2
      {"-tls1_3", "<none>"},
  };
  for (const VersionCase& c : cases) {
    std::string out = sClient(rsaServer(), c.options);
    // The blanks belong to the key: they pick the line in the session summary and not some other
    // mention of the word.
    std::string protocol = field(out, "    Protocol  ");
    if (c.protocol == "<none>") {
      EXPECT_NE(out.find("alert protocol version"), std::string::npos) << c.options << "\n" << out;
    } else {
      EXPECT_EQ(protocol, c.protocol) << c.options << "\n" << out;
    }
  }
}

// ---- cipher suites and the server's order ----

struct SuiteCase {
  // Picks the certificate's key type. An ECDSA key rules out suites that need RSA and the other
  // way round.
  bool ecdsaServer;
  std::string options;
  std::string cipher;  // expected, "" when the handshake must fail
  std::string logged;  // the error logged when it fails
};

// Most offers name the suites in another order than the server's, so a result that followed the
// client would show. Refused offers are checked on both ends: the alert in the client's output and
// the reason in the server's log.
TEST(TlsSuites, ServerOrderWinsAndKeyTypeDecides) {
  // The first suite case has both ChaCha20 and AES-GCM on offer, so its result depends on the
  // machine running the test.
  const std::string aesFirst =
      processorHasAes() ? "ECDHE-RSA-AES128-GCM-SHA256" : "ECDHE-RSA-CHACHA20-POLY1305";
  const SuiteCase cases[] = {
      {false, "-tls1_2 -cipher ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256", aesFirst, ""},
      {false, "-tls1_2 -cipher ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256",
       "ECDHE-RSA-AES128-GCM-SHA256", ""},
      {false, "-tls1_2 -cipher AES256-SHA:ECDHE-RSA-AES128-SHA", "ECDHE-RSA-AES128-SHA", ""},
      {false, "-tls1_2 -cipher AES256-SHA:AES128-SHA", "AES128-SHA", ""},
      {false, "-tls1_2 -cipher AES256-GCM-SHA384:AES128-SHA", "AES256-GCM-SHA384", ""},
      // TLS 1.2-only suites are not used below TLS 1.2.
      {false, "-tls1_1 -cipher AES128-GCM-SHA256:AES256-SHA@SECLEVEL=0", "AES256-SHA", ""},
      // A client without a usable curve cannot get ECDHE.
      {false, "-tls1_2 -curves P-224 -cipher ECDHE-RSA-AES128-GCM-SHA256:AES128-SHA@SECLEVEL=0", "AES128-SHA",
       ""},
      {true, "-tls1_2 -cipher ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256",
       "ECDHE-ECDSA-AES128-GCM-SHA256", ""},
      {true, "-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-SHA", "ECDHE-ECDSA-AES256-SHA",
       ""},
      {true, "-tls1_2 -cipher AES128-GCM-SHA256:AES128-SHA", "",
       "tls: no cipher suite supported by both client and server"},
      {true, "-tls1_2 -curves P-224 -cipher ECDHE-ECDSA-AES128-GCM-SHA256@SECLEVEL=0", "",
       "tls: no cipher suite supported by both client and server"},
  };
  for (const SuiteCase& c : cases) {
    uint16_t port = c.ecdsaServer ? ecServer() : rsaServer();
    std::string out = sClient(port, c.options);
    if (!c.cipher.empty()) {
      EXPECT_EQ(negotiatedCipher(out), c.cipher) << c.options << "\n" << out;
    } else {
      EXPECT_NE(out.find("alert handshake failure"), std::string::npos) << c.options << "\n" << out;
      EXPECT_NE(LogCapture::instance().waitForLine(c.logged), "") << c.options;
    }
  }
}

// Both lists hold the same 14 suites. Without AES instructions just 0xCCA8 and 0xCCA9 move, from
// behind the four ECDHE GCM suites to the front; the others keep their relative order.
TEST(TlsSuites, OrderFollowsTheProcessorsAesFlag) {
  std::vector<uint16_t> withAes, withoutAes;
  for (const CipherSuite* s : suiteOrder(true)) withAes.push_back(s->code);
  for (const CipherSuite* s : suiteOrder(false)) withoutAes.push_back(s->code);
  EXPECT_EQ(withAes, (std::vector<uint16_t>{0xC02F, 0xC030, 0xC02B, 0xC02C, 0xCCA8, 0xCCA9, 0xC013, 0xC009,
                                            0xC014, 0xC00A, 0x009C, 0x009D, 0x002F, 0x0035}));
  EXPECT_EQ(withoutAes, (std::vector<uint16_t>{0xCCA8, 0xCCA9, 0xC02F, 0xC030, 0xC02B, 0xC02C, 0xC013, 0xC009,
                                               0xC014, 0xC00A, 0x009C, 0x009D, 0x002F, 0x0035}));
  std::string cpuinfo = testing::readFile("/proc/cpuinfo");
  // The blanks around the word keep it from matching inside a longer flag such as vaes.
  bool flag = cpuinfo.find(" aes ") != std::string::npos;
  EXPECT_EQ(processorHasAes(), flag);
}

// ---- curves and signature hashes ----

struct ParameterCase {
  std::string options;
  std::string key;       // line of s_client's output to look at
  std::string expected;  // its value
};

// Curves follow the server: P-256:X25519 gives X25519. Hashes follow the client: with an RSA key
// ECDSA+SHA256 can't be used and RSA+SHA512 is passed over, so SHA1 is taken ahead of the later
// SHA256. A client with only an RSA-PSS scheme gets no signature.
TEST(TlsKeyExchange, CurveInServerOrderAndClientsFirstUsableHash) {
  const ParameterCase cases[] = {
      {"-tls1_2 -curves P-256:X25519", "Server Temp Key", "X25519, 253 bits"},
      {"-tls1_2 -curves P-384:P-256", "Server Temp Key", "ECDH, prime256v1, 256 bits"},
      {"-tls1_2 -curves P-521:P-384", "Server Temp Key", "ECDH, secp384r1, 384 bits"},
      {"-tls1_2 -curves P-521", "Server Temp Key", "ECDH, secp521r1, 521 bits"},
      {"-tls1_2 -sigalgs RSA+SHA384:RSA+SHA256", "Peer signing digest", "SHA384"},
      {"-tls1_2 -cipher DEFAULT@SECLEVEL=0 -sigalgs ECDSA+SHA256:RSA+SHA512:RSA+SHA1:RSA+SHA256",
       "Peer signing digest", "SHA1"},
      {"-tls1_2 -sigalgs rsa_pss_rsae_sha256:RSA+SHA256", "Peer signing digest", "SHA256"},
      {"-tls1_2 -sigalgs rsa_pss_rsae_sha256", "Peer signing digest", "<none>"},
  };
  for (const ParameterCase& c : cases) {
    std::string out = sClient(rsaServer(), c.options);
    EXPECT_EQ(field(out, c.key), c.expected) << c.options << "\n" << out;
  }
  EXPECT_NE(LogCapture::instance().waitForLine("tls: client doesn't support any common hash functions"), "");
}

// ---- application protocols ----

TEST(TlsProtocols, AlpnInServerOrderAndNpnWithoutAlpn) {
  uint16_t http1Only = rsaServer();
  // Same certificate as the other server; only the HTTP/2 handler differs, so differing results
  // come from that.
  uint16_t withHttp2 = serverPort("rsa.cert", "rsa.key", true);
  const struct {
    uint16_t port;
    std::string options;
    std::string key;
    std::string expected;
  } cases[] = {
      {http1Only, "-alpn h2,http/1.1", "ALPN protocol", "http/1.1"},
      {http1Only, "-alpn h2", "No ALPN negotiated", ""},
      {http1Only, "-alpn foo", "No ALPN negotiated", ""},
      {http1Only, "-nextprotoneg h2,http/1.1", "Next protocol", "(1) http/1.1"},
      {withHttp2, "-alpn http/1.1,h2", "ALPN protocol", "h2"},
      {withHttp2, "-alpn http/1.1", "ALPN protocol", "http/1.1"},
      {withHttp2, "-nextprotoneg h2", "Next protocol", "(1) h2"},
  };
  // The NPN rows send no ALPN option, since the server offers NPN only to clients without ALPN.
  // From a server limited to HTTP/1.1 a client listing h2 and http/1.1 therefore arrives at
  // http/1.1.
  for (const auto& c : cases) {
    std::string out = sClient(c.port, c.options);
    EXPECT_EQ(field(out, c.key), c.expected) << c.options << "\n" << out;
  }
}

// ---- sessions ----

TEST(TlsSessions, ResumedByTicketOnlyWhenVersionAndSuiteStillFit) {
  std::string ticket = testing::fixtureDir() + "/ticket.sess";
  // The -msg option prints the handshake messages in hex, which the search for the ticket's
  // lifetime below needs. The session goes to a file that the later cases load.
  std::string first = sClient(rsaServer(), "-tls1_2 -msg -sess_out " + ticket);
  EXPECT_EQ(negotiatedCipher(first), "ECDHE-RSA-AES128-GCM-SHA256") << first;
  EXPECT_NE(first.find("TLS session ticket:"), std::string::npos) << first;
  // NewSessionTicket: type 4, a three-byte length, then the lifetime hint.
  std::smatch hint;
  ASSERT_TRUE(std::regex_search(first, hint,
                                std::regex("NewSessionTicket\\s+04 [0-9a-f]{2} [0-9a-f]{2} [0-9a-f]{2} "
                                           "([0-9a-f]{2} [0-9a-f]{2} [0-9a-f]{2} [0-9a-f]{2})")))
      << first;
  // A hint of zero leaves the lifetime unspecified, so the client decides how long it keeps the
  // ticket.
  EXPECT_EQ(hint[1].str(), "00 00 00 00");

  // The ticket belongs to TLS 1.2 with ECDHE-RSA-AES128-GCM-SHA256. Offering another suite or
  // going down to TLS 1.1 gives a full handshake and no error. In the last row TLSv1.0 is the
  // version s_client lists for the suite, not the one negotiated.
  const struct {
    std::string options;
    std::string expected;
  } cases[] = {
      {"-tls1_2", "Reused, TLSv1.2, Cipher is ECDHE-RSA-AES128-GCM-SHA256"},
      {"-tls1_2 -cipher ECDHE-RSA-AES256-GCM-SHA384", "New, TLSv1.2, Cipher is ECDHE-RSA-AES256-GCM-SHA384"},
      {"-tls1_1 -cipher ALL@SECLEVEL=0", "New, TLSv1.0, Cipher is ECDHE-RSA-AES128-SHA"},
  };
  for (const auto& c : cases) {
    std::string out = sClient(rsaServer(), c.options + " -sess_in " + ticket);
    EXPECT_NE(out.find(c.expected), std::string::npos) << c.options << "\n" << out;
  }
}

TEST(TlsSessions, NoSessionIdWithoutTickets) {
  std::string out = sClient(rsaServer(), "-tls1_2 -no_ticket");
  // The newline straight after the label shows that the ID is empty. Without tickets or a session
  // ID the client has nothing to resume by.
  EXPECT_NE(out.find("    Session-ID: \n"), std::string::npos) << out;
  EXPECT_EQ(out.find("TLS session ticket:"), std::string::npos) << out;
}

// ---- downgrade, renegotiation, certificates ----

TEST(TlsHandshake, FallbackBelowTls12IsRefused) {
  // -fallback_scsv adds the signal that the client retried with a lower version than it could use.
  // The server speaks 1.2, so at 1.1 it refuses; the second connection, at 1.2, sends the same
  // signal and succeeds.
  std::string out = sClient(rsaServer(), "-tls1_1 -cipher ALL@SECLEVEL=0 -fallback_scsv");
  EXPECT_NE(out.find("alert inappropriate fallback"), std::string::npos) << out;
  out = sClient(rsaServer(), "-tls1_2 -fallback_scsv");
  EXPECT_EQ(field(out, "    Protocol  "), "TLSv1.2") << out;
}

TEST(TlsHandshake, RenegotiationIsAnsweredWithUnexpectedMessage) {
  // A line with R makes s_client renegotiate. The first pause lets the handshake finish, and the
  // second keeps its input open until the server's alert has arrived. sClient wouldn't do here, as
  // it gives the client no input.
  std::string out = runCommand("(sleep 0.5; echo R; sleep 1) | openssl s_client -connect 127.0.0.1:" +
                               std::to_string(rsaServer()) + " -tls1_2");
  EXPECT_NE(out.find("RENEGOTIATING"), std::string::npos) << out;
  EXPECT_NE(out.find("alert unexpected message"), std::string::npos) << out;
}

TEST(TlsHandshake, WholeChainIsSentInFileOrder) {
  std::string out = sClient(serverPort("chain.cert", "rsa.key"), "-showcerts");
  size_t leaf = out.find(" 0 s:CN = localhost");
  size_t ca = out.find(" 1 s:CN = ca");
  EXPECT_NE(leaf, std::string::npos) << out;
  EXPECT_NE(ca, std::string::npos) << out;
  // Compares positions in the output, since finding both certificates alone wouldn't show their
  // order.
  EXPECT_LT(leaf, ca);
}

TEST(TlsHandshake, ClientAlertIsLoggedAsRemoteError) {
  // With -verify_return_error the client breaks off when verification fails and sends an alert.
  // The server has to log that alert as coming from the other side.
  std::string out = sClient(rsaServer(), "-verify_return_error -CAfile " + fixture("ca.cert"));
  EXPECT_NE(LogCapture::instance().waitForLine(": remote error: tls: unknown certificate authority"), "")
      << out;
}

TEST(TlsStream, RequestAndAnswerOverTheConnection) {
  // The pause keeps the client's input open until the answer is back. -quiet would make s_client
  // ignore the end of input, so -no_ign_eof restores it and the command can finish.
  std::string out = runCommand(
      "(printf 'GET / HTTP/1.1\\r\\n\\r\\n'; sleep 1) | openssl s_client -quiet -no_ign_eof "
      "-alpn http/1.1 -servername example.test -connect 127.0.0.1:" +
      std::to_string(ecServer()));
  // The length is that of the body: "ok", a blank, 8 characters of protocol, a blank and 12 of
  // server name make 24.
  EXPECT_NE(out.find("HTTP/1.1 200 OK\r\nContent-Length: 24\r\n\r\nok http/1.1 example.test"),
            std::string::npos)
      << out;
}

// The stream's own hang-up watch (no task): what the client does after its
// request decides between a hang-up and bytes kept for the next read.
TEST(TlsStream, HangUpWatchSeesTheEndAndKeepsArrivingBytes) {
  uint16_t port = serverPort("ec.cert", "ec.key", false, Handler::kWatch);
  // What the client does once the server is watching. The first four must count as a hang-up, with
  // or without a close_notify; the last must not.
  enum Then { kCloseTcp, kCloseNotifyAndClose, kCloseNotifyOnly, kReset, kSendMore };
  const struct {
    Then then;
    std::string report;
  } cases[] = {
      {kCloseTcp, "hung up"}, {kCloseNotifyAndClose, "hung up"}, {kCloseNotifyOnly, "hung up"},
      {kReset, "hung up"},    {kSendMore, "open next bytes"},
  };
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  for (size_t i = 0; i < std::size(cases); ++i) {
    int fd = testing::connectLoopback(port);
    ASSERT_GE(fd, 0);
    SSL* ssl = testing::clientHandshake(ctx, fd);
    ASSERT_NE(ssl, nullptr);
    // 18 is the length of the whole request head, including the blank line that ends it.
    ASSERT_GT(SSL_write(ssl, "GET / HTTP/1.1\r\n\r\n", 18), 0);
    // Let the server read the head and start watching first.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    switch (cases[i].then) {
      // Nothing to do yet: the close at the end of the loop body ends the connection without a
      // close_notify.
      case kCloseTcp: break;
      case kCloseNotifyAndClose:
      // Both send a close_notify here. They differ in the pause below, which decides whether the
      // TCP connection ends right after it.
      case kCloseNotifyOnly: SSL_shutdown(ssl); break;
      case kReset: {
        // Lingering switched on with a time of zero makes close send a reset instead of an orderly
        // end.
        linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        break;
      }
      case kSendMore: ASSERT_GT(SSL_write(ssl, "next bytes", 10), 0); break;
    }
    // 1.5 seconds outlast the handler's one second of watching. Its report is then made while the
    // socket is still open, so a hang-up can only come from the close_notify, and the extra bytes
    // are read from a live connection.
    if (cases[i].then == kCloseNotifyOnly || cases[i].then == kSendMore) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    SSL_free(ssl);
    ::close(fd);
    std::string report;
    // Up to 300 rounds of 10 ms. The lock is taken after the sleep and dropped at the end of each
    // round, so the handler can add its report in between.
    for (int wait = 0; wait < 300 && report.empty(); ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::lock_guard<std::mutex> lock(watchMu);
      if (!watchReports.empty()) {
        report = watchReports.front();
        // Removed so that the next case starts with an empty list and can't pick up this report.
        watchReports.erase(watchReports.begin());
      }
    }
    EXPECT_EQ(report, cases[i].report) << "case " << i;
  }
  SSL_CTX_free(ctx);
}

TEST(TlsStream, ReadAndWriteFromTwoTasksAndCloseWrite) {
  uint16_t port = serverPort("ec.cert", "ec.key", false, Handler::kDuplex);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  int fd = testing::connectLoopback(port);
  ASSERT_GE(fd, 0);
  SSL* ssl = testing::clientHandshake(ctx, fd);
  ASSERT_NE(ssl, nullptr);

  std::string chunk(16384, 'u');
  // 128 chunks of 16384 bytes make up the upload. The client reads nothing meanwhile, so the
  // server must take these bytes even while its own writes are stalled; otherwise both sides would
  // wait for each other.
  for (size_t sent = 0; sent < kDuplexUpload; sent += chunk.size()) {
    ASSERT_GT(SSL_write(ssl, chunk.data(), static_cast<int>(chunk.size())), 0);
  }
  std::string tail;
  size_t downloaded = 0;
  char buf[16384];
  int n;
  while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) {
    for (int i = 0; i < n; ++i) {
      // The letter alone can't tell data from the closing line, as "received" ends in a d. Once 4
      // MiB have been counted, further bytes go to the tail whatever they are.
      if (downloaded < kDuplexDownload && buf[i] == 'd') {
        ++downloaded;
      } else {
        tail.push_back(buf[i]);
      }
    }
  }
  // The server's close_notify ended the download; the client can still send.
  EXPECT_EQ(SSL_get_error(ssl, n), SSL_ERROR_ZERO_RETURN);
  EXPECT_EQ(downloaded, kDuplexDownload);
  EXPECT_EQ(tail, "received " + std::to_string(kDuplexUpload) + "\n");
  // The server closed only its sending side, so this write must still succeed.
  EXPECT_GT(SSL_write(ssl, "late", 4), 0);
  // Sends the client's close_notify, which ends the server's reading task and lets the handler
  // return.
  SSL_shutdown(ssl);
  SSL_free(ssl);
  ::close(fd);
  SSL_CTX_free(ctx);
}

// ---- raw records: exact alerts and log lines ----

std::string u16(unsigned v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }
// Three bytes, highest first, as the length of a handshake message needs: 45 becomes 00 00 2d.
std::string u24(unsigned v) { return static_cast<char>(v >> 16) + u16(v & 0xffff); }

// Type and length take two bytes each: type 10 with the body 00 02 00 1d becomes 00 0a 00 04 00 02
// 00 1d.
std::string extension(unsigned type, const std::string& body) { return u16(type) + u16(body.size()) + body; }

// A ClientHello record built by hand.
std::string clientHello(unsigned version, const std::vector<unsigned>& suites, const std::string& compression,
                        const std::string& extensions) {
  // Version, then 32 filler bytes in place of the random value, then a zero byte as the length of
  // an empty session ID.
  std::string body = u16(version) + std::string(32, 'r') + std::string(1, '\0');
  std::string list;
  for (unsigned s : suites) list += u16(s);
  body += u16(list.size()) + list;
  // The compression list has a one-byte length, unlike the two-byte length of the suites above.
  body += static_cast<char>(compression.size()) + compression;
  // With no extensions the whole block is left out, its length field included, as old clients do.
  if (!extensions.empty()) body += u16(extensions.size()) + extensions;
  // Handshake type 1 is the ClientHello. Its length covers the body only, while the record length
  // below also counts these four header bytes.
  std::string handshake = std::string(1, '\x01') + u24(body.size()) + body;
  // The record header carries 0x0301 even for a TLS 1.2 hello, since the version offered is inside
  // the hello. Only the SSL 3.0 hello uses its own version here as well.
  return std::string(1, '\x16') + u16(version == 0x0300 ? 0x0300 : 0x0301) + u16(handshake.size()) +
         handshake;
}

// Sends `bytes` and returns everything the server writes until it closes.
// The client ends its sending side after the bytes when `thenEnd` is set
// (always when there are none).
std::string exchange(uint16_t port, const std::string& bytes, uint16_t* localPort, bool thenEnd = false) {
  // The local port goes back to the caller, who finds the server's log line for this connection by
  // it.
  int fd = testing::connectLoopback(port, localPort);
  if (fd < 0) return "<no connection>";
  if (!bytes.empty()) (void)::write(fd, bytes.data(), bytes.size());
  // Ends only the sending direction, so the server sees the end of the stream while its answer can
  // still be read.
  if (bytes.empty() || thenEnd) ::shutdown(fd, SHUT_WR);
  // Bounds each read at five seconds, so a server that doesn't close the connection can't hang the
  // test.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return reply;
}

// Shared by two tests: one sends broken or unacceptable first records, the other sends alerts
// ahead of the hello.
struct RawCase {
  std::string name;
  std::string sent;
  std::string alert;   // level and description of the expected alert, "" for none
  std::string logged;  // the error text of the log line
};

TEST(TlsRecords, RefusedFirstFlightsGetTheirAlertAndLogLine) {
  const std::vector<unsigned> suites = {0xC02F, 0x002F};
  // Extension 10 lists curve 29 and extension 11 the uncompressed point format, which together
  // make ECDHE possible. The zero byte is added as a string of its own because a plain literal
  // would end there.
  const std::string groups = extension(10, u16(2) + u16(29)) + extension(11, "\x01" + std::string(1, '\0'));
  // In the alerts 2 is the fatal level and the second byte the description, so 0x28 is 40,
  // handshake failure. The fallback row offers 0x002F, which works at TLS 1.1, to get past the
  // suite choice. The GCM row offers only suites that need TLS 1.2 and fails at that choice.
  const RawCase cases[] = {
      {"plain HTTP", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", "\x02\x0a",
       "tls: first record does not look like a TLS handshake"},
      {"plain HTTP POST", "POST / HTTP/1.1\r\nHost: localhost\r\n\r\n", "\x02\x0a",
       "tls: first record does not look like a TLS handshake"},
      {"SSL 2 hello", std::string("\x80\x2e\x01\x00\x02\x00\x15\x00\x00\x00\x10", 11) + std::string(37, 'x'),
       "\x02\x46", "tls: unsupported SSLv2 handshake received"},
      {"oversized", std::string("\x16\x03\x01\x48\x01", 5) + std::string(100, 'x'), "\x02\x16",
       "tls: oversized record received with length 18433"},
      {"SSL 3.0 client", clientHello(0x0300, suites, std::string(1, '\0'), ""), "\x02\x46",
       "tls: client offered an unsupported, maximum protocol version of 300"},
      {"compression only", clientHello(0x0303, suites, "\x01", groups), "\x02\x28",
       "tls: client does not support uncompressed connections"},
      {"renegotiation info",
       clientHello(0x0303, suites, std::string(1, '\0'),
                   groups + extension(0xff01, std::string("\x01\x00", 2))),
       "\x02\x28", "tls: initial handshake had non-empty renegotiation extension"},
      {"fallback", clientHello(0x0302, {0x002F, 0x5600}, std::string(1, '\0'), ""), "\x02\x56",
       "tls: client using inappropriate protocol fallback"},
      {"GCM below TLS 1.2", clientHello(0x0301, {0xC02F, 0x009C}, std::string(1, '\0'), groups), "\x02\x28",
       "tls: no cipher suite supported by both client and server"},
      {"closed at once", "", "", "EOF"},
  };
  for (const RawCase& c : cases) {
    uint16_t localPort = 0;
    std::string reply = exchange(rsaServer(), c.sent, &localPort);
    if (c.alert.empty()) {
      EXPECT_EQ(reply, "") << c.name;
    } else {
      // An alert record is five header bytes plus level and description. The size is asserted
      // because the lines below index into the reply.
      ASSERT_EQ(reply.size(), 7u) << c.name;
      EXPECT_EQ(reply[0], '\x15') << c.name;
      EXPECT_EQ(reply.substr(3, 2), std::string("\x00\x02", 2)) << c.name;
      EXPECT_EQ(reply.substr(5), c.alert) << c.name;
    }
    std::string expected =
        "http: TLS handshake error from 127.0.0.1:" + std::to_string(localPort) + ": " + c.logged;
    // The colon after the port keeps a shorter number from matching the start of a longer one,
    // such as 4012 in 40123.
    std::string line = LogCapture::instance().waitForLine("127.0.0.1:" + std::to_string(localPort) + ":");
    ASSERT_GE(line.size(), 20u) << c.name;
    // The first 20 characters stand before the message and are left out of the comparison. The
    // assertion above is needed because substr throws when the line is shorter.
    EXPECT_EQ(line.substr(20), expected) << c.name;
  }
}

// Alerts before the hello: a close_notify is the end of the stream, a fatal
// alert the client's error; a warning is passed over.
TEST(TlsRecords, AlertsBeforeTheHelloEndAsTheClientSays) {
  // The alert field stays empty in these rows because the server must not answer an alert with one
  // of its own. Numbers without a name are logged as such: 0xc8 gives alert(200).
  const RawCase cases[] = {
      {"close notify", std::string("\x15\x03\x01\x00\x02\x01\x00", 7), "", "EOF"},
      {"fatal handshake failure", std::string("\x15\x03\x01\x00\x02\x02\x28", 7), "",
       "remote error: tls: handshake failure"},
      {"fatal unknown CA", std::string("\x15\x03\x03\x00\x02\x02\x30", 7), "",
       "remote error: tls: unknown certificate authority"},
      {"fatal without a name", std::string("\x15\x03\x01\x00\x02\x02\xc8", 7), "",
       "remote error: tls: alert(200)"},
      {"warning, then the end", std::string("\x15\x03\x01\x00\x02\x01\x5a", 7), "", "EOF"},
  };
  for (const RawCase& c : cases) {
    uint16_t localPort = 0;
    // The client ends its side after the bytes. In the warning row the server passes over the
    // alert and keeps waiting for a hello, so it is this end that brings the logged EOF.
    EXPECT_EQ(exchange(rsaServer(), c.sent, &localPort, true), "") << c.name;
    std::string line = LogCapture::instance().waitForLine("127.0.0.1:" + std::to_string(localPort) + ":");
    ASSERT_GE(line.size(), 20u) << c.name;
    EXPECT_EQ(line.substr(20),
              "http: TLS handshake error from 127.0.0.1:" + std::to_string(localPort) + ": " + c.logged)
        << c.name;
  }
}

// Sends `bytes` and reads until the first record of the answer is whole;
// returns that record.
std::string firstAnswerRecord(uint16_t port, const std::string& bytes) {
  // Needed for the call only; unlike exchange, this function doesn't hand the port on.
  uint16_t localPort = 0;
  int fd = testing::connectLoopback(port, &localPort);
  if (fd < 0) return "<no connection>";
  (void)::write(fd, bytes.data(), bytes.size());
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string reply;
  char buf[4096];
  // Waits for the header first, then for as many bytes as its fourth and fifth byte announce: a
  // length of 0x004a, or 74, means 79 bytes in all. The casts to uint8_t keep bytes above 0x7f
  // from turning negative.
  while (reply.size() < 5 || reply.size() < 5 + static_cast<size_t>(static_cast<uint8_t>(reply[3]) << 8 |
                                                                    static_cast<uint8_t>(reply[4]))) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A close, an error or the five-second timeout ends the wait, and the caller gets whatever has
    // arrived.
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (reply.size() < 5) return reply;
  // Cuts off later records that came in the same read, and copes with a first record that stayed
  // incomplete.
  return reply.substr(0,
                      std::min(reply.size(), 5 + (static_cast<size_t>(static_cast<uint8_t>(reply[3])) << 8 |
                                                  static_cast<uint8_t>(reply[4]))));
}

// Records before the hello that must not stop it: warning alerts, and a
// record version that is plausible but no TLS version.
TEST(TlsRecords, HelloAfterWarningsAndOddRecordVersionsIsServed) {
  const std::vector<unsigned> suites = {0xC02F, 0x002F};
  const std::string groups = extension(10, u16(2) + u16(29)) + extension(11, "\x01" + std::string(1, '\0'));
  const std::string hello = clientHello(0x0303, suites, std::string(1, '\0'), groups);
  // Takes the record by value and overwrites its second and third byte. The hello inside still
  // offers 0x0303, so only the record header is odd.
  auto withRecordVersion = [](std::string record, unsigned version) {
    record[1] = static_cast<char>(version >> 8);
    record[2] = static_cast<char>(version & 0xff);
    return record;
  };
  const std::string warning = std::string("\x15\x03\x01\x00\x02\x01\x5a", 7);  // user canceled
  const struct {
    std::string name;
    std::string sent;
  } cases[] = {
      {"plain hello", hello},
      {"one warning first", warning + hello},
      {"three warnings first", warning + warning + std::string("\x15\x03\x01\x00\x02\x01\x64", 7) + hello},
      {"record version 0x0fff", withRecordVersion(hello, 0x0fff)},
      {"record version 0x0002", withRecordVersion(hello, 0x0002)},
      {"record version 0x0300", withRecordVersion(hello, 0x0300)},
      {"warning with version 0x0a0a", withRecordVersion(warning, 0x0a0a) + hello},
  };
  for (const auto& c : cases) {
    // Each row ends with the same acceptable hello. What precedes it, or its record version, must
    // make no difference to the answer.
    std::string record = firstAnswerRecord(rsaServer(), c.sent);
    // Six bytes are the header and the first byte of the message, which is read below.
    ASSERT_GE(record.size(), 6u) << c.name;
    EXPECT_EQ(record.substr(0, 3), std::string("\x16\x03\x03", 3)) << c.name;
    // Handshake type 2 follows directly after the five header bytes.
    EXPECT_EQ(record[5], '\x02') << c.name << ": a ServerHello";
  }
}

TEST(TlsRecords, PlainTextAnswerIsTheExactUnexpectedMessageAlert) {
  uint16_t localPort = 0;
  std::string reply = exchange(rsaServer(), "GET / HTTP/1.1\r\n\r\n", &localPort);
  // Compares the whole record, including the version bytes that the table of refused first flights
  // leaves unchecked. With no version agreed yet, the alert goes out as 0x0301.
  EXPECT_EQ(reply, std::string("\x15\x03\x01\x00\x02\x02\x0a", 7));
}

// ---- listener errors ----

TEST(TlsListener, ErrorsBeforeAndAtTheSocket) {
  ConnectionHandlers handlers;
  handlers.http1 = answerOk;
  bool listened = false;
  // The callback runs once a server listens. In this test serveTls has to return an error each
  // time, so the flag must stay false to the end.
  auto mark = [&](uint16_t) { listened = true; };
  // The address would work, so this error comes from the certificate file. It carries the path as
  // it was given.
  support::Error missing = serveTls(":0", "certs/none.cert", fixture("rsa.key"), handlers, mark);
  EXPECT_EQ(missing.text(), "open certs/none.cert: no such file or directory");
  EXPECT_EQ(missing.code(), support::ErrorCode::kOs);
  EXPECT_FALSE(listened);

  // This server keeps running, so its port stays occupied for both attempts that follow.
  uint16_t taken = rsaServer();
  support::Error inUse =
      serveTls("127.0.0.1:" + std::to_string(taken), fixture("rsa.cert"), fixture("rsa.key"), handlers, mark);
  EXPECT_EQ(inUse.text(), "listen tcp 127.0.0.1:" + std::to_string(taken) + ": bind: address already in use");
  EXPECT_EQ(inUse.code(), support::ErrorCode::kOs);
  // The same port without a host is refused too, and the text repeats the address in the form the
  // caller used.
  support::Error allInUse =
      serveTls(":" + std::to_string(taken), fixture("rsa.cert"), fixture("rsa.key"), handlers, mark);
  EXPECT_EQ(allInUse.text(), "listen tcp :" + std::to_string(taken) + ": bind: address already in use");
  EXPECT_FALSE(listened);
}

}  // namespace
}  // namespace https
