/*
 * Turns two PEM texts into a checked certificate chain and private key. The certificate text is
 * scanned first, then the key text; the key is decoded by trying several encodings, and finally
 * the leaf is parsed and its public key compared with the private one. The first failing step
 * decides the error returned, and a pair comes back only when all steps pass. OpenSSL objects are
 * held by shared pointers with matching free functions, so early returns release them.
 */
#include "https/tls/certificate_pair.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>

#include "https/tls/pem_blocks.h"
#include "support/read_file.h"

namespace https {
namespace {

using support::Error;

std::string typeList(const std::vector<std::string>& types) {
  std::string s = "[";
  for (size_t i = 0; i < types.size(); ++i) {
    if (i > 0) s += ' ';
    s += types[i];
  }
  s += ']';
  return s;
}

// The space before the suffix matters: "EC PRIVATE KEY" matches, "EC PARAMETERS" does not.
bool isKeyBlockType(std::string_view type) { return type == "PRIVATE KEY" || type.ends_with(" PRIVATE KEY"); }

// Takes over the caller's reference; the key is freed with the last copy of the pointer.
std::shared_ptr<EVP_PKEY> ownKey(EVP_PKEY* key) { return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free); }

// Decodes DER of one type-specific structure ("RSA" gives PKCS #1, "EC" gives SEC 1).
std::shared_ptr<EVP_PKEY> decodeTypeSpecific(const std::string& der, const char* keyType) {
  EVP_PKEY* key = nullptr;
  OSSL_DECODER_CTX* ctx = OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "type-specific", keyType,
                                                        EVP_PKEY_KEYPAIR, nullptr, nullptr);
  if (ctx == nullptr) return nullptr;
  const unsigned char* data = reinterpret_cast<const unsigned char*>(der.data());
  size_t len = der.size();
  int ok = OSSL_DECODER_from_data(ctx, &data, &len);
  OSSL_DECODER_CTX_free(ctx);
  // A failed decode may still have set key, so it is freed here; EVP_PKEY_free accepts null.
  if (!ok || key == nullptr) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return ownKey(key);
}

support::Result<std::shared_ptr<EVP_PKEY>> parsePrivateKey(const std::string& der) {
  // The PEM label is not consulted: the bytes are tried as PKCS #1, then PKCS #8, then SEC 1, and
  // the first that decodes wins.
  if (auto rsa = decodeTypeSpecific(der, "RSA")) return rsa;

  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (info != nullptr) {
    EVP_PKEY* key = EVP_PKCS82PKEY(info);
    PKCS8_PRIV_KEY_INFO_free(info);
    if (key != nullptr) {
      int id = EVP_PKEY_get_base_id(key);
      // Only RSA and EC keys pass, the two types checkKeyMatchesLeaf can compare. Another type
      // inside valid PKCS #8 ends the search with its own error instead of falling through to the
      // EC attempt.
      if (id == EVP_PKEY_RSA || id == EVP_PKEY_EC) return ownKey(key);
      EVP_PKEY_free(key);
      return Error("tls: found unknown private key type in PKCS#8 wrapping");
    }
  }

  if (auto ec = decodeTypeSpecific(der, "EC")) return ec;
  return Error("tls: failed to parse private key");
}

bool sameBignumParam(const EVP_PKEY* a, const EVP_PKEY* b, const char* name) {
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  // A parameter missing from either key counts as a mismatch. The && may stop before y is set,
  // which is fine because BN_free accepts null.
  bool same = EVP_PKEY_get_bn_param(a, name, &x) && EVP_PKEY_get_bn_param(b, name, &y) && BN_cmp(x, y) == 0;
  BN_free(x);
  BN_free(y);
  return same;
}

support::Status checkKeyMatchesLeaf(X509* leaf, EVP_PKEY* key) {
  EVP_PKEY* pub = X509_get0_pubkey(leaf);
  // A leaf whose public key cannot be extracted gets EVP_PKEY_NONE and so ends at the unknown
  // algorithm error below.
  int pubType = pub == nullptr ? EVP_PKEY_NONE : EVP_PKEY_get_base_id(pub);
  int keyType = EVP_PKEY_get_base_id(key);
  if (pubType == EVP_PKEY_RSA) {
    if (keyType != EVP_PKEY_RSA) return Error("tls: private key type does not match public key type");
    // RSA keys are matched by modulus alone.
    if (!sameBignumParam(pub, key, OSSL_PKEY_PARAM_RSA_N)) {
      return Error("tls: private key does not match public key");
    }
    return {};
  }
  if (pubType == EVP_PKEY_EC) {
    if (keyType != EVP_PKEY_EC) return Error("tls: private key type does not match public key type");
    // For EC both coordinates of the public point must agree, since two opposite points share the
    // same X.
    if (!sameBignumParam(pub, key, OSSL_PKEY_PARAM_EC_PUB_X) ||
        !sameBignumParam(pub, key, OSSL_PKEY_PARAM_EC_PUB_Y)) {
      return Error("tls: private key does not match public key");
    }
    return {};
  }
  return Error("tls: unknown public key algorithm");
}

}  // namespace

KeyKind CertificatePair::keyKind() const {
  // A default-constructed pair has no key yet and reports Other.
  if (!key) return KeyKind::Other;
  switch (EVP_PKEY_get_base_id(key.get())) {
    case EVP_PKEY_RSA: return KeyKind::Rsa;
    case EVP_PKEY_EC: return KeyKind::Ecdsa;
    default: return KeyKind::Other;
  }
}

support::Result<CertificatePair> certificatePairFromPem(std::string_view certPem, std::string_view keyPem) {
  CertificatePair pair;
  std::vector<std::string> skipped;

  std::string_view rest = certPem;
  while (auto block = nextPemBlock(rest)) {
    if (block->type == "CERTIFICATE") {
      pair.chain.push_back(std::move(block->bytes));
    } else {
      // Other blocks do not fail the load; their types are kept only for the error texts below.
      skipped.push_back(std::move(block->type));
    }
  }
  if (pair.chain.empty()) {
    if (skipped.empty()) return Error("tls: failed to find any PEM data in certificate input");
    // The hint about switched inputs needs exactly one skipped block. A lone "RSA PRIVATE KEY"
    // gets it, while "EC PARAMETERS" followed by "EC PRIVATE KEY" gets the general text listing
    // [EC PARAMETERS EC PRIVATE KEY].
    if (skipped.size() == 1 && skipped[0].ends_with("PRIVATE KEY")) {
      return Error(
          "tls: failed to find certificate PEM data in certificate input, but did find a private "
          "key; PEM inputs may have been switched");
    }
    return Error(
        "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
        "blocks of the following types: " +
        typeList(skipped));
  }

  // Cleared so that a key error lists only blocks from the key input.
  skipped.clear();
  std::optional<PemBlock> keyBlock;
  rest = keyPem;
  while (auto block = nextPemBlock(rest)) {
    if (isKeyBlockType(block->type)) {
      // The first key block is used and the scan stops, so later blocks are never looked at.
      keyBlock = std::move(block);
      break;
    }
    skipped.push_back(std::move(block->type));
  }
  if (!keyBlock) {
    if (skipped.empty()) return Error("tls: failed to find any PEM data in key input");
    if (skipped.size() == 1 && skipped[0] == "CERTIFICATE") {
      return Error("tls: found a certificate rather than a key in the PEM for the private key");
    }
    return Error(
        "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
        "skipping PEM blocks of the following types: " +
        typeList(skipped));
  }

  auto key = parsePrivateKey(keyBlock->bytes);
  if (!key.ok()) return key.error();
  pair.key = std::move(key.value());

  // Only the leaf is parsed; later chain entries stay as raw DER, so a malformed one is not
  // noticed here. d2i_X509 advances the pointer it is given, hence the separate p.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(pair.chain[0].data());
  X509* leaf = d2i_X509(nullptr, &p, static_cast<long>(pair.chain[0].size()));
  if (leaf == nullptr) return Error("x509: malformed certificate");
  // Ownership moves into the pair before the match check, so a mismatch frees the leaf too; the
  // raw pointer stays valid while pair lives.
  pair.leaf = std::shared_ptr<X509>(leaf, X509_free);

  support::Status match = checkKeyMatchesLeaf(leaf, pair.key.get());
  if (!match.ok()) return match.error();
  return pair;
}

support::Result<CertificatePair> loadCertificatePair(std::string_view certFile, std::string_view keyFile) {
  auto cert = support::readWholeFile(certFile);
  if (!cert.ok()) return cert.error();
  auto key = support::readWholeFile(keyFile);
  if (!key.ok()) return key.error();
  return certificatePairFromPem(cert.value(), key.value());
}

}  // namespace https
