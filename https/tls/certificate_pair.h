// The server's certificate chain and private key, loaded once at start and
// shared read-only by every handshake.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace https {

enum class KeyKind { Rsa, Ecdsa, Other };

struct CertificatePair {
  std::vector<std::string> chain;  // DER of each certificate, leaf first, in file order
  std::shared_ptr<X509> leaf;      // the parsed first certificate
  std::shared_ptr<EVP_PKEY> key;   // the private key (RSA or ECDSA)

  KeyKind keyKind() const;
};

// Reads both PEM files (the certificate file first) and builds the pair.
support::Result<CertificatePair> loadCertificatePair(std::string_view certFile, std::string_view keyFile);

// Builds the pair from two PEM texts, with the same checks as the file form.
support::Result<CertificatePair> certificatePairFromPem(std::string_view certPem, std::string_view keyPem);

}  // namespace https
