/*
 * Makes keys and certificates by running shell commands in a fresh temporary directory. The first
 * call of `fixtureDir` or `fixture` does the work, and later calls reuse the path.
 */
#include "tests/testing/tls_fixtures.h"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace https::testing {
namespace {

// Runs at exit and asks `fixtureDir` for the path again, so that string must still exist then.
void removeFixtureDir() { runCommand("rm -rf " + fixtureDir()); }

}  // namespace

// `status` receives the raw wait status from pclose, so on Linux an exit code of 1 shows as 256.
// If the shell cannot be started, the output is empty and `status` is left untouched.
std::string runCommand(const std::string& command, int* status) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  if (status != nullptr) *status = rc;
  return out;
}

// A file that cannot be opened reads as empty text.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

const std::string& fixtureDir() {
  // Never destroyed, so that the clean-up at exit still knows it.
  static const std::string& dir = *new std::string([] {
    // mkdtemp writes the final name into this array, so it cannot be a string literal.
    char tmpl[] = "/tmp/tls_fixtures_XXXXXX";
    std::string d = ::mkdtemp(tmpl);
    // Each command gets a shell of its own, so the change of directory has to be repeated in front
    // of each.
    std::string cd = "cd " + d + " && ";
    const char* subj = " -subj /CN=localhost -days 2";
    runCommand(cd + "openssl req -x509 -newkey rsa:2048 -nodes -keyout rsa.key -out rsa.cert" + subj);
    runCommand(cd + "openssl rsa -in rsa.key -traditional -out rsa1.key");
    runCommand(cd + "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out other_rsa.key");
    runCommand(cd + "openssl ecparam -name prime256v1 -genkey -noout -out ec.key");
    runCommand(cd + "openssl pkcs8 -topk8 -nocrypt -in ec.key -out ec8.key");
    runCommand(cd + "openssl req -x509 -new -key ec.key -out ec.cert" + subj);
    runCommand(cd + "openssl genpkey -algorithm ed25519 -out ed.key");
    runCommand(cd + "openssl req -x509 -new -key ed.key -out ed.cert" + subj);
    runCommand(cd +
               "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.cert -subj /CN=ca -days 2");
    // Uses the two certificates made above, so it comes after them.
    runCommand(cd + "cat rsa.cert ca.cert > chain.cert");
    std::atexit(removeFixtureDir);
    return d;
  }());
  return dir;
}

std::string fixture(const std::string& name) { return fixtureDir() + "/" + name; }

}  // namespace https::testing
