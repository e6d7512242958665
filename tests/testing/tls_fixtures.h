// Test fixtures for the TLS tests and benchmarks: key and certificate files
// made with the openssl command in a temporary directory, and helpers to run
// commands and to read and write whole files.
#pragma once

#include <string>

namespace https::testing {

// Runs a shell command and returns its standard output and error.
std::string runCommand(const std::string& command, int* status = nullptr);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);

// A directory of keys and certificates, made once per program and removed
// at its exit:
//   rsa.key (PKCS #8), rsa1.key (PKCS #1), rsa.cert, other_rsa.key,
//   ec.key (SEC 1), ec8.key (PKCS #8), ec.cert, ed.key (PKCS #8 Ed25519),
//   ed.cert, chain.cert (rsa.cert followed by ca.cert), ca.cert.
const std::string& fixtureDir();

// The path of one file of fixtureDir().
std::string fixture(const std::string& name);

}  // namespace https::testing
