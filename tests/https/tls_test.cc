// The TLS listener end to end at library level: real servers on ephemeral
// ports, driven by the openssl command-line client and by raw sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "https/listener.h"
#include "https/tls_settings.h"
#include "https/tls_fixtures.h"

namespace https {
namespace {

using testing::fixture;
using testing::runCommand;

// Everything the server logs goes to standard error; the tests send it to
// a file and look for their lines there.
class LogCapture {
 public:
  static LogCapture& instance() {
    static LogCapture capture;
    return capture;
  }
  std::string contents() const { return testing::readFile(path_); }

  // Waits until a line containing `needle` appears; returns that line.
  std::string waitForLine(const std::string& needle) const {
    for (int i = 0; i < 200; ++i) {
      std::string all = contents();
      size_t at = all.find(needle);
      if (at != std::string::npos) {
        size_t start = all.rfind('\n', at);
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
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  std::string path_;
};

// A trivial HTTP/1.1 responder: answers each request head with "ok".
void answerOk(Stream& stream, const ConnectionInfo& info) {
  std::string in;
  char buf[4096];
  while (true) {
    auto n = stream.read(buf, sizeof buf);
    if (!n.ok() || n.value() == 0) return;
    in.append(buf, n.value());
    size_t end;
    while ((end = in.find("\r\n\r\n")) != std::string::npos) {
      in.erase(0, end + 4);
      std::string body = "ok " + info.tls.negotiatedProtocol;
      std::string response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\n\r\n" + body;
      if (!stream.write(response).ok()) return;
    }
  }
}

// Starts a server with these files once per process and returns its port.
uint16_t serverPort(const std::string& cert, const std::string& key, bool http2 = false) {
  static std::mutex mu;
  static std::map<std::string, uint16_t> ports;
  std::lock_guard<std::mutex> lock(mu);
  LogCapture::instance();
  std::string id = cert + "|" + key + (http2 ? "|h2" : "");
  auto found = ports.find(id);
  if (found != ports.end()) return found->second;
  auto ready = std::make_shared<std::promise<uint16_t>>();
  std::future<uint16_t> port = ready->get_future();
  std::thread([=] {
    ConnectionHandlers handlers;
    handlers.http1 = answerOk;
    if (http2) handlers.http2 = answerOk;
    support::Error e = serveTls(":0", fixture(cert), fixture(key), handlers,
                                [ready](uint16_t p) { ready->set_value(p); });
    ready->set_value(0);  // reached only when serving ends
    (void)e;
  }).detach();
  uint16_t p = port.get();
  ports[id] = p;
  return p;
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

std::string negotiatedCipher(const std::string& out) { return field(out, "Cipher is "); }

// ---- versions ----

struct VersionCase {
  std::string options;
  std::string protocol;  // s_client's "Protocol" line, or "<none>" when refused
};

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
    std::string protocol = field(out, "    Protocol  ");
    if (c.protocol == "<none>") {
      EXPECT_NE(out.find("alert protocol version"), std::string::npos) << c.options << "\n" << out;
    } else {
      EXPECT_EQ(protocol, c.protocol) << c.options << "\n" << out;
    }
  }
}

}  // namespace
}  // namespace https
