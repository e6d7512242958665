/*
 * Builds the OpenSSL server context once and then steers each handshake through callbacks. The
 * ClientHello callback runs first: it parses the hello, lets negotiate() choose version, suite,
 * curve, signature scheme and protocol, and pins those choices on the connection. The ticket and
 * ALPN/NPN callbacks come later in the same handshake and only read that decision. They share it
 * through the HandshakeNotes attached to each SSL object, while the info callback records alerts
 * and completion there for the connection to read. Ticket encryption uses one random key held for
 * the whole process.
 */
#include "https/tls/context.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <mutex>

#include "https/tls/settings.h"

namespace https {
namespace {

using support::Error;

// How long a ticket stays good for resumption (the server's own rule; the
// lifetime hint sent to the client is 0, "unspecified").
constexpr long kTicketValiditySeconds = 7 * 24 * 3600;

// The slot number is requested once, by the static's initializer, so the code that stores the
// notes and the callbacks that fetch them agree on it.
int notesIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

HandshakeNotes* notesOf(SSL* ssl) { return static_cast<HandshakeNotes*>(SSL_get_ex_data(ssl, notesIndex())); }

// The app data is a raw pointer set in create(), so the TlsContext must outlive every connection
// made from it; a connection keeps the SSL_CTX alive by reference count, but not this object.
const TlsContext* contextOf(SSL* ssl) {
  return static_cast<const TlsContext*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
}

// The one ticket key of the process, made at the first handshake.
struct TicketKey {
  // True only when all three random draws succeeded; otherwise the fields below may be partly
  // filled and must not be used.
  bool enabled = false;
  unsigned char name[16];
  unsigned char aesKey[32];
  unsigned char hmacKey[32];
};

// Connections on several workers may get here at once; call_once lets one of them fill the key
// while the others wait, and afterwards it is only read.
const TicketKey& ticketKey() {
  static TicketKey key;
  static std::once_flag once;
  std::call_once(once, [] {
    key.enabled = RAND_bytes(key.name, sizeof key.name) == 1 &&
                  RAND_bytes(key.aesKey, sizeof key.aesKey) == 1 &&
                  RAND_bytes(key.hmacKey, sizeof key.hmacKey) == 1;
  });
  return key;
}

// A curve outside the table gives NID_undef, which SSL_set1_groups rejects, so applyDecision fails
// and the handshake ends with an internal_error alert.
int groupNid(uint16_t curve) {
  switch (curve) {
    case kCurveX25519: return NID_X25519;
    case kCurveP256: return NID_X9_62_prime256v1;
    case kCurveP384: return NID_secp384r1;
    case kCurveP521: return NID_secp521r1;
    default: return NID_undef;
  }
}

// The high byte is the hash and the low byte the key type: 0x0503 is 05 for SHA384 and 03 for
// ECDSA.
const char* signatureSchemeName(uint16_t scheme) {
  switch (scheme) {
    case 0x0401: return "RSA+SHA256";
    case 0x0403: return "ECDSA+SHA256";
    case 0x0501: return "RSA+SHA384";
    case 0x0503: return "ECDSA+SHA384";
    case 0x0201: return "RSA+SHA1";
    case 0x0203: return "ECDSA+SHA1";
    default: return nullptr;
  }
}

// Works only inside the ClientHello callback, because the library's accessors read the hello it is
// holding at that moment. What they return is borrowed, except the extension type array.
ClientHelloInfo readClientHello(SSL* ssl) {
  ClientHelloInfo hello;
  hello.legacyVersion = static_cast<uint16_t>(SSL_client_hello_get0_legacy_version(ssl));
  const unsigned char* p = nullptr;
  size_t n = SSL_client_hello_get0_ciphers(ssl, &p);
  // Suites are big-endian byte pairs: C0 2F 00 9C gives 0xC02F and 0x009C. The bound i + 1 < n
  // keeps an odd last byte from being read as half a pair.
  for (size_t i = 0; i + 1 < n; i += 2) {
    hello.cipherSuites.push_back(static_cast<uint16_t>(p[i] << 8 | p[i + 1]));
  }
  n = SSL_client_hello_get0_compression_methods(ssl, &p);
  hello.compressionMethods.assign(p, p + n);

  int* types = nullptr;
  size_t count = 0;
  if (SSL_client_hello_get1_extensions_present(ssl, &types, &count) == 1) {
    for (size_t i = 0; i < count; ++i) {
      const unsigned char* body = nullptr;
      size_t len = 0;
      unsigned type = static_cast<unsigned>(types[i]);
      if (SSL_client_hello_get0_ext(ssl, type, &body, &len) == 1) {
        addClientHelloExtension(hello, static_cast<uint16_t>(type),
                                std::string_view(reinterpret_cast<const char*>(body), len));
      }
    }
    // The get1 call allocated this array for the caller, unlike the get0 bodies above, so it has
    // to be freed here.
    OPENSSL_free(types);
  }
  return hello;
}

// Fixes the decision on the connection so that the library can only carry it out.
bool applyDecision(SSL* ssl, const Negotiation& d) {
  // Equal lower and upper bounds leave the library one version to choose, narrowing the 1.0 to 1.2
  // range set on the context.
  if (!SSL_set_min_proto_version(ssl, d.version) || !SSL_set_max_proto_version(ssl, d.version)) {
    return false;
  }
  // The context lists the suites in the server's order, and the library
  // walks that order with the same key, version and curve rules, so it picks
  // the decided suite by itself, except where a client that is not eligible
  // for ECDHE (no curve list, no uncompressed points) would still get it.
  // Setting a cipher list costs more than the rest of these choices, so it
  // is done only then.
  if (!d.ecdheAllowed && !SSL_set_cipher_list(ssl, d.suite->libraryName)) return false;
  // Zero means no curve was decided, and the context's own group list stays in force.
  if (d.curve != 0) {
    int nid = groupNid(d.curve);
    if (!SSL_set1_groups(ssl, &nid, 1)) return false;
  }
  if (d.signatureScheme != 0) {
    if (!SSL_set1_sigalgs_list(ssl, signatureSchemeName(d.signatureScheme))) return false;
  }
  return true;
}

// Returning an error makes the library send *alert and fail the handshake; notes->error carries
// the matching text for the log, so both are set on every failing path.
int onClientHello(SSL* ssl, int* alert, void*) {
  HandshakeNotes* notes = notesOf(ssl);
  // onInfo sets this flag when the first handshake completes. The test must precede the code
  // below, which would overwrite the notes of the established connection.
  if (notes->handshakeDone) {
    // A ClientHello on an established connection: renegotiation is refused.
    notes->error = alertText(kAlertUnexpectedMessage);
    *alert = SSL_AD_UNEXPECTED_MESSAGE;
    return SSL_CLIENT_HELLO_ERROR;
  }
  const TlsContext* context = contextOf(ssl);
  notes->hello = readClientHello(ssl);
  // Without a usable key, tickets are switched off for this connection, which then does full
  // handshakes.
  if (!ticketKey().enabled) SSL_set_options(ssl, SSL_OP_NO_TICKET);

  notes->decision = negotiate(notes->hello, context->keyKind(), serverSuiteOrder(), context->protocols());
  // Set even when the decision is a failure; onTicketDecrypted relies on it before reading the
  // decision.
  notes->decided = true;
  if (notes->decision.failed()) {
    notes->error = notes->decision.error;
    *alert = notes->decision.alert;
    return SSL_CLIENT_HELLO_ERROR;
  }
  if (!applyDecision(ssl, notes->decision)) {
    notes->error = alertText(kAlertInternalError);
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

// The client's list is not examined here, as the decision already settled the protocol. The result
// must point at memory that outlives the callback, hence the search for the equal string in the
// context's list.
int onAlpn(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char*, unsigned,
           void*) {
  HandshakeNotes* notes = notesOf(ssl);
  if (notes == nullptr || notes->decision.protocol.empty()) return SSL_TLSEXT_ERR_NOACK;
  for (const std::string& p : contextOf(ssl)->protocols()) {
    if (p == notes->decision.protocol) {
      *out = reinterpret_cast<const unsigned char*>(p.data());
      *outlen = static_cast<unsigned char>(p.size());
      return SSL_TLSEXT_ERR_OK;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

int onNpnAdvertise(SSL* ssl, const unsigned char** out, unsigned* outlen, void*) {
  HandshakeNotes* notes = notesOf(ssl);
  if (notes == nullptr || !notes->decision.offerNpn) return SSL_TLSEXT_ERR_NOACK;
  const std::string& wire = contextOf(ssl)->protocolsWire();
  *out = reinterpret_cast<const unsigned char*>(wire.data());
  *outlen = static_cast<unsigned>(wire.size());
  return SSL_TLSEXT_ERR_OK;
}

// Serves both issuing (encrypt nonzero) and opening a ticket. It returns 1 when cipher and MAC are
// ready, 0 to go on without a ticket, and -1 on an error that fails the handshake.
int onTicketKey(SSL* ssl, unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac,
                int encrypt) {
  const TicketKey& key = ticketKey();
  if (!key.enabled) return 0;
  // The parameters only point at the key bytes, which is fine because the key is static. Both
  // directions need the same MAC setup, or a ticket issued here would not verify later.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, const_cast<unsigned char*>(key.hmacKey),
                                        sizeof key.hmacKey),
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_end(),
  };
  if (encrypt) {
    // The session is already sealed into the ticket; what is left of it here
    // only gives the ticket's lifetime hint, which is 0 ("unspecified").
    SSL_SESSION* session = SSL_get_session(ssl);
    if (session != nullptr) SSL_SESSION_set_timeout(session, 0);
    // Each ticket needs a fresh IV, since all of them share one AES key; 16 bytes is the AES block
    // size that CBC requires.
    if (RAND_bytes(iv, 16) != 1) return -1;
    // The name travels in clear with the ticket and is what the comparison below uses to recognise
    // this process's own key.
    std::memcpy(name, key.name, sizeof key.name);
    if (!EVP_EncryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.aesKey, iv)) return -1;
    if (!EVP_MAC_CTX_set_params(mac, params)) return -1;
    return 1;
  }
  if (std::memcmp(name, key.name, sizeof key.name) != 0) return 0;  // another key: full handshake
  if (!EVP_MAC_CTX_set_params(mac, params)) return -1;
  if (!EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.aesKey, iv)) return -1;
  return 1;
}

// A ticket resumes only if its version and suite still fit this handshake;
// otherwise the handshake silently goes on in full.
SSL_TICKET_RETURN onTicketDecrypted(SSL* ssl, SSL_SESSION* session, const unsigned char*, size_t,
                                    SSL_TICKET_STATUS status, void*) {
  if (status != SSL_TICKET_SUCCESS && status != SSL_TICKET_SUCCESS_RENEW) {
    // Ignores the ticket but asks for a new one, so the client can resume next time.
    return SSL_TICKET_RETURN_IGNORE_RENEW;
  }
  HandshakeNotes* notes = notesOf(ssl);
  if (notes == nullptr || !notes->decided) return SSL_TICKET_RETURN_IGNORE_RENEW;
  const Negotiation& d = notes->decision;
  if (SSL_SESSION_get_protocol_version(session) != d.version) return SSL_TICKET_RETURN_IGNORE_RENEW;
  const SSL_CIPHER* cipher = SSL_SESSION_get0_cipher(session);
  if (cipher == nullptr) return SSL_TICKET_RETURN_IGNORE_RENEW;
  uint16_t code = SSL_CIPHER_get_protocol_id(cipher);
  const CipherSuite* suite = findCipherSuite(code);
  bool offered = false;
  // The ticket's suite must also be in the current hello: a client that used 0xC02F before but no
  // longer lists it gets a full handshake.
  for (uint16_t c : notes->hello.cipherSuites) offered = offered || c == code;
  if (suite == nullptr || !offered ||
      !suiteUsable(*suite, contextOf(ssl)->keyKind(), d.version, d.ecdheAllowed)) {
    return SSL_TICKET_RETURN_IGNORE_RENEW;
  }
  return SSL_TICKET_RETURN_USE;
}

void onInfo(const SSL* ssl, int where, int value) {
  HandshakeNotes* notes = notesOf(const_cast<SSL*>(ssl));
  if (notes == nullptr) return;
  // For alerts, value is level << 8 | description: a fatal handshake_failure is 2 << 8 | 40 = 552.
  // A received alert replaces the earlier one, while the -1 default lets only the first sent alert
  // be kept.
  if (where & SSL_CB_ALERT) {
    if (where & SSL_CB_READ) {
      notes->alertReceived = value;
    } else if (notes->alertSent < 0) {
      notes->alertSent = value;
    }
  }
  if (where & SSL_CB_HANDSHAKE_DONE) notes->handshakeDone = true;
}

// Takes the newest queued error, then empties this thread's queue so that leftovers cannot be
// mistaken for the failure of a later TLS call.
std::string openSslErrorText() {
  unsigned long e = ERR_peek_last_error();
  const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
  ERR_clear_error();
  return std::string("tls: ") + (reason != nullptr ? reason : "cannot set up the TLS context");
}

}  // namespace

support::Result<std::unique_ptr<TlsContext>> TlsContext::create(const CertificatePair& pair, bool http2) {
  std::unique_ptr<TlsContext> context(new TlsContext());
  context->key_ = pair.keyKind();
  context->protocols_ = applicationProtocols(http2);
  for (const std::string& p : context->protocols_) {
    // Each name is preceded by its length in one byte, so "h2" becomes 02 'h' '2'; a name must
    // therefore stay within 255 bytes.
    context->protocolsWire_ += static_cast<char>(p.size());
    context->protocolsWire_ += p;
  }

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return Error(openSslErrorText());
  // Ownership passes to the object before any step that can fail, so each early return below frees
  // the SSL_CTX through the destructor.
  context->ctx_ = ctx;
  SSL_CTX_set_app_data(ctx, context.get());

  // TLS 1.0 and 1.1 and SHA-1 signatures need the lowest security level.
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION |
                               SSL_OP_NO_EXTENDED_MASTER_SECRET | SSL_OP_NO_ENCRYPT_THEN_MAC |
                               SSL_OP_ALLOW_CLIENT_RENEGOTIATION);
  // Renegotiation stays permitted at the library level so that a second ClientHello reaches
  // onClientHello, which refuses it with its own alert; otherwise the library would answer it
  // itself.
  SSL_CTX_clear_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  // Record buffers stay while a connection is busy; the connection gives
  // them back itself when it goes idle.
  SSL_CTX_set_mode(ctx, SSL_MODE_NO_AUTO_CHAIN | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // The server keeps no sessions in memory, so tickets are the only way to resume.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);

  std::string ciphers;
  for (const CipherSuite* s : serverSuiteOrder()) {
    if (!ciphers.empty()) ciphers += ':';
    ciphers += s->libraryName;
  }
  if (!SSL_CTX_set_cipher_list(ctx, ciphers.c_str()) ||
      !SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384:P-521") ||
      !SSL_CTX_set1_sigalgs_list(ctx,
                                 "RSA+SHA256:ECDSA+SHA256:RSA+SHA384:ECDSA+SHA384:RSA+SHA1:ECDSA+SHA1")) {
    return Error(openSslErrorText());
  }

  if (SSL_CTX_use_certificate(ctx, pair.leaf.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, pair.key.get()) != 1) {
    return Error(openSslErrorText());
  }
  // Starts at 1 because the leaf is installed above. With automatic chain building off, the client
  // gets just these certificates, in this order. The error text counts from one, so entry 1 is
  // reported as certificate 2.
  for (size_t i = 1; i < pair.chain.size(); ++i) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(pair.chain[i].data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(pair.chain[i].size()));
    if (cert == nullptr) {
      ERR_clear_error();
      return Error("tls: failed to parse certificate " + std::to_string(i + 1) + " of the certificate chain");
    }
    // On success the context owns the certificate; on failure it still belongs to this code and
    // must be freed.
    if (SSL_CTX_add0_chain_cert(ctx, cert) != 1) {
      X509_free(cert);
      return Error(openSslErrorText());
    }
  }

  SSL_CTX_set_client_hello_cb(ctx, onClientHello, nullptr);
  SSL_CTX_set_alpn_select_cb(ctx, onAlpn, nullptr);
  SSL_CTX_set_next_protos_advertised_cb(ctx, onNpnAdvertise, nullptr);
  SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, onTicketKey);
  SSL_CTX_set_session_ticket_cb(ctx, nullptr, onTicketDecrypted, nullptr);
  SSL_CTX_set_timeout(ctx, kTicketValiditySeconds);
  SSL_CTX_set_info_callback(ctx, onInfo);
  notesIndex();
  return context;
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

// The caller owns the returned object, or gets null on failure. The notes are stored as a bare
// pointer, so they must stay in place for as long as callbacks can run on the connection.
SSL* TlsContext::newConnection(HandshakeNotes* notes) const {
  SSL* ssl = SSL_new(ctx_);
  if (ssl == nullptr) return nullptr;
  SSL_set_ex_data(ssl, notesIndex(), notes);
  SSL_set_accept_state(ssl);
  return ssl;
}

}  // namespace https
