// Loading the certificate chain and private key: every input mistake has
// its own message, and the three key formats load.
#include "https/tls/certificate_pair.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "https/tls/pem_blocks.h"
#include "tests/testing/tls_fixtures.h"

namespace https {
namespace {

using testing::fixture;
using testing::readFile;

// Wraps the payload as given, without checking or re-wrapping it, so callers must pass valid
// base64 that fits on one line. The type goes into both the BEGIN and END lines, so these blocks
// always match; mismatched ones are written out by hand in the PemBlocks test.
std::string block(const std::string& type, const std::string& base64) {
  return "-----BEGIN " + type + "-----\n" + base64 + "\n-----END " + type + "-----\n";
}

struct PairCase {
  std::string name;
  std::string cert;   // PEM text
  std::string key;    // PEM text
  std::string error;  // "" when the pair loads
  // Compared only when `error` is empty; rows that expect one certificate can leave it out.
  size_t chainLength = 1;
};

TEST(CertificatePair, MessagesForEveryInputMistake) {
  const std::string rsaCert = readFile(fixture("rsa.cert"));
  const std::string rsaKey = readFile(fixture("rsa.key"));
  const std::string ecCert = readFile(fixture("ec.cert"));
  const std::string ecKey = readFile(fixture("ec.key"));
  // Well-formed PEM of a type that is neither certificate nor key, so it gets as far as the
  // skipping logic and shows up in the list of skipped types.
  const std::string junk = block("FOO", "anVuaw==");
  // Errors are compared whole, so any rewording must be repeated here. A lone key in the
  // certificate input gets the "switched" hint, but a key followed by FOO gets the list of skipped
  // types, in input order and separated by spaces: [EC PRIVATE KEY FOO] is two types. "XPRIVATE
  // KEY" is skipped although it ends in "PRIVATE KEY", while "EC PRIVATE KEY" loads: a prefix
  // needs a space after it.
  const PairCase cases[] = {
      {"RSA, PKCS #8", rsaCert, rsaKey, ""},
      {"RSA, PKCS #1", rsaCert, readFile(fixture("rsa1.key")), ""},
      {"ECDSA, SEC 1", ecCert, ecKey, ""},
      {"ECDSA, PKCS #8", ecCert, readFile(fixture("ec8.key")), ""},
      {"chain of two", readFile(fixture("chain.cert")), rsaKey, "", 2},
      {"text around blocks, CRLF", "intro\r\n" + rsaCert + "outro\r\n", "x\n" + rsaKey + "y", ""},
      {"blocks before the key are skipped", rsaCert, junk + rsaKey, ""},
      {"empty certificate input", "", rsaKey, "tls: failed to find any PEM data in certificate input"},
      {"garbage certificate input", "hello world\n", rsaKey,
       "tls: failed to find any PEM data in certificate input"},
      {"switched inputs", rsaKey, rsaCert,
       "tls: failed to find certificate PEM data in certificate input, but did find a private key; "
       "PEM inputs may have been switched"},
      {"other blocks only", ecKey + junk, rsaKey,
       "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
       "blocks of the following types: [EC PRIVATE KEY FOO]"},
      {"empty key input", rsaCert, "", "tls: failed to find any PEM data in key input"},
      {"certificate as key", rsaCert, rsaCert,
       "tls: found a certificate rather than a key in the PEM for the private key"},
      {"no key block", rsaCert, rsaCert + block("XPRIVATE KEY", "anVuaw=="),
       "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
       "skipping PEM blocks of the following types: [CERTIFICATE XPRIVATE KEY]"},
      {"unparseable key", rsaCert, block("PRIVATE KEY", "anVuaw=="), "tls: failed to parse private key"},
      {"Ed25519 key in PKCS #8", rsaCert, readFile(fixture("ed.key")),
       "tls: found unknown private key type in PKCS#8 wrapping"},
      {"unparseable leaf", block("CERTIFICATE", "anVuaw=="), rsaKey, "x509: malformed certificate"},
      {"key of another type", rsaCert, ecKey, "tls: private key type does not match public key type"},
      {"key of another type, EC leaf", ecCert, rsaKey,
       "tls: private key type does not match public key type"},
      {"other RSA key", rsaCert, readFile(fixture("other_rsa.key")),
       "tls: private key does not match public key"},
      {"Ed25519 leaf", readFile(fixture("ed.cert")), rsaKey, "tls: unknown public key algorithm"},
  };
  for (const PairCase& c : cases) {
    auto pair = certificatePairFromPem(c.cert, c.key);
    if (c.error.empty()) {
      // Must be an ASSERT, because the next line dereferences the pair. The streamed `error()` is
      // evaluated only on failure, when there is an error to read.
      ASSERT_TRUE(pair.ok()) << c.name << ": " << pair.error().text();
      EXPECT_EQ(pair->chain.size(), c.chainLength) << c.name;
    } else {
      ASSERT_FALSE(pair.ok()) << c.name;
      EXPECT_EQ(pair.error().text(), c.error) << c.name;
    }
  }
}

// Goes through files rather than PEM text, and pairs each kind of key with its other encoding, so
// the kind must not depend on how the key is wrapped.
TEST(CertificatePair, KeyKindAndChainBytesAsInTheFile) {
  auto rsa = loadCertificatePair(fixture("chain.cert"), fixture("rsa1.key"));
  ASSERT_TRUE(rsa.ok()) << rsa.error().text();
  EXPECT_EQ(rsa->keyKind(), KeyKind::Rsa);
  std::string pem = readFile(fixture("chain.cert"));
  // A view into `pem` that each `nextPemBlock` call moves past the block it returns, so the loop
  // meets the certificates in file order and `pem` must outlive it.
  std::string_view rest = pem;
  for (size_t i = 0; i < 2; ++i) {
    auto b = nextPemBlock(rest);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(rsa->chain[i], b->bytes);
  }
  // A PKCS #8 PEM label does not name the algorithm, so Ecdsa has to come from the decoded key.
  auto ec = loadCertificatePair(fixture("ec.cert"), fixture("ec8.key"));
  ASSERT_TRUE(ec.ok()) << ec.error().text();
  EXPECT_EQ(ec->keyKind(), KeyKind::Ecdsa);
}

TEST(CertificatePair, FileErrorsNameTheOperationAndPath) {
  // The directory may remain from an earlier run, in which case mkdir fails harmlessly. Opening a
  // directory for reading succeeds on Linux and only the read fails, hence "read" rather than
  // "open" in its message.
  std::string dir = testing::fixtureDir() + "/a_directory";
  ::mkdir(dir.c_str(), 0700);
  // Relative paths resolve against the working directory, so these names must not exist where the
  // test runs. Messages repeat the path exactly as passed.
  const struct {
    std::string cert, key, error;
  } cases[] = {
      {"certs/localhost.cert", fixture("rsa.key"), "open certs/localhost.cert: no such file or directory"},
      {fixture("rsa.cert"), "certs/localhost.key", "open certs/localhost.key: no such file or directory"},
      {dir, fixture("rsa.key"), "read " + dir + ": is a directory"},
      // The certificate file is read first.
      {"missing.cert", "missing.key", "open missing.cert: no such file or directory"},
  };
  for (const auto& c : cases) {
    auto pair = loadCertificatePair(c.cert, c.key);
    ASSERT_FALSE(pair.ok()) << c.cert;
    EXPECT_EQ(pair.error().text(), c.error);
  }
}

TEST(PemBlocks, WalkSkipsMalformedBlocksAndReadsHeaders) {
  // BROKEN has a body that is not base64, MISMATCH ends with another type, and NOTATLINESTART has
  // a space before its dashes. Each sits before a good block, which shows that the walk resumes
  // after a bad one instead of stopping. B has CRLF line ends and headers closed by a blank line;
  // C ends without a newline.
  const std::string text =
      "lead\n"
      "-----BEGIN A-----\nYQ==\n-----END A-----\n"
      "-----BEGIN BROKEN-----\n!!!!\n-----END BROKEN-----\n"
      "-----BEGIN MISMATCH-----\nYQ==\n-----END OTHER-----\n"
      "-----BEGIN B-----\r\nProc-Type: 4,ENCRYPTED\r\nDEK-Info: X\r\n\r\nYmM=\r\n-----END B-----\r\n"
      " -----BEGIN NOTATLINESTART-----\nYQ==\n-----END NOTATLINESTART-----\n"
      "-----BEGIN C-----\nZGVm\nZ2g=\n-----END C-----";
  std::string_view rest = text;
  std::vector<std::pair<std::string, std::string>> found;
  while (auto b = nextPemBlock(rest)) found.emplace_back(b->type, b->bytes);
  // B yields only its body, without the header lines, and C's two body lines are joined: ZGVm and
  // Z2g= give "defgh".
  std::vector<std::pair<std::string, std::string>> expected = {{"A", "a"}, {"B", "bc"}, {"C", "defgh"}};
  EXPECT_EQ(found, expected);
}

}  // namespace
}  // namespace https
