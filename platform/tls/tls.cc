/*
 * Builds the TLS server context that requires client certificates, and turns failed handshakes
 * into readable text. NewServerConfig loads the CA pool, then the server's key pair, then sets
 * protocol limits and callbacks. During a handshake VerifyClientChain checks the client's chain
 * and stores the reason for a failure on the SSL object; HandshakeErrorText later reads it from
 * there. OpenSSL's per-thread error queue is shared state, so helpers clear it after calls that
 * may fail, lest a later call report a stale error.
 */
#include "platform/tls/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include "platform/base/fd.h"
#include "platform/tls/pem.h"

namespace platform::tls {
namespace {

// Reads a whole file: "open <path>: ..." or "read <path>: ..." on failure.
Result<std::string> ReadFile(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Error::New("open " + path + ": " + ErrnoText(errno));
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is simply tried again.
      if (errno == EINTR) continue;
      return Error::New("read " + path + ": " + ErrnoText(errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

// Lets unique_ptr release a certificate through OpenSSL, which counts references: the object
// itself goes away only with its last holder.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
// The same for keys, which are reference counted as well.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A certificate parsed from DER that holds nothing after it.
X509Ptr ParseCertificate(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_X509 moves p past the bytes it has read, which is what the length check below relies on.
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  // Bytes left over after the certificate make the whole input malformed.
  if (x && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return nullptr;
  return x;
}

std::string JoinTypes(const std::vector<std::string>& types) {
  std::string s = "[";
  // Types A and B give "[A B]"; an empty list gives "[]".
  for (size_t i = 0; i < types.size(); i++) {
    if (i > 0) s += ' ';
    s += types[i];
  }
  return s + "]";
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The size is compared first because substr would throw on a start position that has wrapped
  // below zero.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Filled by LoadKeyPair. The chain keeps the order of the file, so the file has to begin with the
// server's own certificate; the key has been matched against that first one.
struct KeyPair {
  std::vector<X509Ptr> chain;  // leaf first
  PkeyPtr key;
};

// Picks the certificates and the first private key out of the two files, parses them and confirms
// that they belong together. Types of passed-over blocks are collected only to make the error
// texts more telling.
Result<KeyPair> LoadKeyPair(const std::string& cert_file, const std::string& key_file) {
  auto cert_pem = ReadFile(cert_file);
  if (!cert_pem.ok()) return cert_pem.error();
  auto key_pem = ReadFile(key_file);
  if (!key_pem.ok()) return key_pem.error();

  std::vector<std::string> ders;
  std::vector<std::string> skipped;
  for (PemBlock& b : DecodeAllPem(*cert_pem)) {
    if (b.type == "CERTIFICATE") {
      ders.push_back(std::move(b.bytes));
    } else {
      skipped.push_back(b.type);
    }
  }
  if (ders.empty()) {
    // Nothing found and nothing skipped means the file held no well-formed block at all, a
    // different mistake from holding blocks of the wrong kind.
    if (skipped.empty()) {
      return Error::New("tls: failed to find any PEM data in certificate input");
    }
    // A lone private key in the certificate file suggests swapped paths, so the text says so.
    if (skipped.size() == 1 && EndsWith(skipped[0], "PRIVATE KEY")) {
      return Error::New(
          "tls: failed to find certificate PEM data in certificate input, but did find a "
          "private key; PEM inputs may have been switched");
    }
    return Error::New(
        "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
        "blocks of the following types: " +
        JoinTypes(skipped));
  }

  skipped.clear();
  std::optional<PemBlock> key_block;
  for (PemBlock& b : DecodeAllPem(*key_pem)) {
    // The space in the suffix makes it a whole word: "EC PRIVATE KEY" matches, "XPRIVATE KEY" does
    // not. The first match wins, and blocks before it, such as "EC PARAMETERS", are skipped.
    if (b.type == "PRIVATE KEY" || EndsWith(b.type, " PRIVATE KEY")) {
      key_block = std::move(b);
      break;
    }
    skipped.push_back(b.type);
  }
  if (!key_block) {
    if (skipped.empty()) return Error::New("tls: failed to find any PEM data in key input");
    if (skipped.size() == 1 && skipped[0] == "CERTIFICATE") {
      return Error::New(
          "tls: found a certificate rather than a key in the PEM for the private key");
    }
    return Error::New(
        "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
        "skipping PEM blocks of the following types: " +
        JoinTypes(skipped));
  }

  KeyPair kp;
  for (const std::string& der : ders) {
    X509Ptr x = ParseCertificate(der);
    // One bad certificate fails the whole load here, whereas the CA pool passes over those it
    // cannot parse.
    if (!x) return Error::New("x509: malformed certificate");
    kp.chain.push_back(std::move(x));
  }
  const auto* p = reinterpret_cast<const unsigned char*>(key_block->bytes.data());
  // Accepts PKCS #1, PKCS #8 and SEC 1 (EC) forms.
  kp.key.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key_block->bytes.size())));
  // Wiped before the result is looked at, so the decoded key bytes are cleared on the failure path
  // too.
  OPENSSL_cleanse(key_block->bytes.data(), key_block->bytes.size());
  ERR_clear_error();
  if (!kp.key) return Error::New("tls: failed to parse private key");

  // A borrowed pointer: the key belongs to the certificate and must not be freed here.
  EVP_PKEY* pub = X509_get0_pubkey(kp.chain[0].get());
  if (pub == nullptr) {
    ERR_clear_error();
    return Error::New("tls: unknown public key algorithm");
  }
  // Only 1 means equal. Differing types or an unsupported comparison give negative values, so
  // testing for non-zero would accept them.
  int eq = EVP_PKEY_eq(pub, kp.key.get());
  ERR_clear_error();
  if (eq == 1) return kp;
  // Both outcomes are failures; the key types only decide which text describes the mismatch
  // better.
  if (EVP_PKEY_get_base_id(pub) != EVP_PKEY_get_base_id(kp.key.get())) {
    return Error::New("tls: private key type does not match public key type");
  }
  return Error::New("tls: private key does not match public key");
}

// ---- Client verification.

// An issuer is the issuer of x only if its key verified x's signature: a
// pool may hold several CAs of the same name and no key identifiers, which
// names alone cannot tell apart.
int CheckIssued(X509_STORE_CTX*, X509* x, X509* issuer) {
  // Names and identifiers are compared first, which spares the signature check for issuers that
  // cannot match.
  if (X509_check_issued(issuer, x) != X509_V_OK) return 0;
  EVP_PKEY* key = X509_get0_pubkey(issuer);
  // X509_verify can also return a negative value on error, hence the comparison with 1.
  int ok = key != nullptr && X509_verify(x, key) == 1;
  // A candidate that does not fit is normal while a chain is being built, so its error must not
  // stay in the queue.
  ERR_clear_error();
  return ok ? 1 : 0;
}

// Index of the per-connection failure text (a std::string*) on an SSL.
int VerifyTextIndex() {
  // A function-local static is initialised once even when threads race. The callback runs when an
  // SSL is freed and deletes the stored string; deleting null is harmless, so connections without
  // a failure need no special case.
  static const int index = SSL_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<std::string*>(ptr);
      });
  return index;
}

void SetVerifyText(SSL* ssl, std::string text) {
  if (ssl == nullptr) return;
  int idx = VerifyTextIndex();
  // Setting ex data does not release the old value, so an earlier text is deleted first.
  delete static_cast<std::string*>(SSL_get_ex_data(ssl, idx));
  SSL_set_ex_data(ssl, idx, new std::string(std::move(text)));
}

// Every certificate of the chain allows client authentication: it has no
// extended key usage, or "any", or clientAuth.
bool ChainAllowsClientAuth(STACK_OF(X509) * chain) {
  for (int i = 0; i < sk_X509_num(chain); i++) {
    X509* c = sk_X509_value(chain, i);
    // Without the extension a certificate carries no restriction on its use.
    if ((X509_get_extension_flags(c) & EXFLAG_XKUSAGE) == 0) continue;
    // Either bit is enough. One certificate with, say, only server usage makes the whole chain
    // unfit, even when the client's own certificate is fine.
    if (X509_get_extended_key_usage(c) & (XKU_SSL_CLIENT | XKU_ANYEKU)) continue;
    return false;
  }
  return true;
}

std::string RFC3339(time_t t, bool local) {
  struct tm tm;
  long offset = 0;
  if (local) {
    localtime_r(&t, &tm);
    // tm_gmtoff is in seconds, positive east of UTC.
    offset = tm.tm_gmtoff;
  } else {
    gmtime_r(&t, &tm);
  }
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string s = buf;
  // A local zone that currently equals UTC is also written as "Z".
  if (offset == 0) return s + "Z";
  char off[48];
  long a = offset < 0 ? -offset : offset;
  // An offset of -12600 seconds has the magnitude 12600, so 3 hours and 1800 / 60 = 30 minutes,
  // written "-03:30". Taking the sign off first keeps it out of both number fields.
  snprintf(off, sizeof off, "%c%02ld:%02ld", offset < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  return s + off;
}

time_t AsTime(const ASN1_TIME* t) {
  struct tm tm;
  // A missing or unreadable time becomes 0, which prints as the start of 1970.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  // The broken-down time is in UTC; mktime would read it as local time and shift the result.
  return timegm(&tm);
}

// The name shown for a candidate CA: its common name, else its first
// organization, else its serial.
std::string CertDisplayName(X509* x) {
  X509_NAME* n = X509_get_subject_name(x);
  for (int nid : {NID_commonName, NID_organizationName}) {
    // Starting at -1 makes the search include the first entry.
    int idx = X509_NAME_get_index_by_NID(n, nid, -1);
    if (idx < 0) continue;
    ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(n, idx));
    // The length is passed explicitly because ASN.1 strings may contain zero bytes.
    std::string v(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                  static_cast<size_t>(ASN1_STRING_length(s)));
    // An empty common name falls through to the organization, and an empty organization to the
    // serial.
    if (!v.empty()) return v;
  }
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  char* dec = bn ? BN_bn2dec(bn) : nullptr;
  std::string out = std::string("serial:") + (dec ? dec : "");
  // BN_bn2dec allocates the digits, so they are released through OpenSSL. Both frees accept null,
  // which covers a failed conversion.
  OPENSSL_free(dec);
  BN_free(bn);
  return out;
}

std::string QuoteSimple(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // Only the quote and the backslash are escaped, so a"b becomes "a\"b"; other characters pass
    // unchanged.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The x509 text of a failed chain verification.
std::string VerifyFailureText(X509_STORE_CTX* sctx, int err) {
  X509* cur = X509_STORE_CTX_get_current_cert(sctx);
  switch (err) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_CERT_UNTRUSTED: {
      std::string text = "x509: certificate signed by unknown authority";
      // A CA of the right name whose key did not sign the certificate.
      if (cur != nullptr) {
        // The returned stack holds its own references, hence the pop_free below. It may be null:
        // the count is then -1, the loop does not run and freeing does nothing.
        STACK_OF(X509)* cands = X509_STORE_CTX_get1_certs(sctx, X509_get_issuer_name(cur));
        ERR_clear_error();
        X509* last = nullptr;
        for (int i = 0; i < sk_X509_num(cands); i++) {
          X509* c = sk_X509_value(cands, i);
          // A self-signed certificate can turn up as its own candidate issuer and is passed over.
          // When several others share the name, the last one is shown.
          if (X509_cmp(c, cur) != 0) last = c;
        }
        if (last != nullptr) {
          text +=
              " (possibly because of \"crypto/rsa: verification error\" while trying to "
              "verify candidate authority certificate " +
              QuoteSimple(CertDisplayName(last)) + ")";
        }
        sk_X509_pop_free(cands, X509_free);
      }
      return text;
    }
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID: {
      std::string text = "x509: certificate has expired or is not yet valid: ";
      time_t now = time(nullptr);
      if (cur == nullptr) return text;
      if (err == X509_V_ERR_CERT_HAS_EXPIRED) {
        // The current time is written in the local zone and the certificate's limit in UTC. The
        // certificate concerned may be a CA in the chain rather than the client's own.
        return text + "current time " + RFC3339(now, true) + " is after " +
               RFC3339(AsTime(X509_get0_notAfter(cur)), false);
      }
      return text + "current time " + RFC3339(now, true) + " is before " +
             RFC3339(AsTime(X509_get0_notBefore(cur)), false);
    }
    // This is also the error VerifyClientChain sets when the usage check fails.
    case X509_V_ERR_INVALID_PURPOSE:
      return "x509: certificate specifies an incompatible key usage";
    default:
      return std::string("x509: ") + X509_verify_cert_error_string(err);
  }
}

// Runs in place of OpenSSL's own chain verification: it calls that first, then adds the usage
// check. Returning 1 accepts the client; 0 ends the handshake.
int VerifyClientChain(X509_STORE_CTX* sctx, void*) {
  // The store context knows its connection only through this ex data slot, which OpenSSL fills
  // before the callback.
  SSL* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(sctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  int ok = X509_verify_cert(sctx);
  if (ok == 1 && !ChainAllowsClientAuth(X509_STORE_CTX_get0_chain(sctx))) {
    // The chain itself was valid, so the current certificate and the error are set by hand;
    // otherwise the alert and the text would not reflect the refusal.
    X509_STORE_CTX_set_current_cert(sctx, X509_STORE_CTX_get0_cert(sctx));
    X509_STORE_CTX_set_error(sctx, X509_V_ERR_INVALID_PURPOSE);
    ok = 0;
  }
  if (ok != 1) {
    // The text is built and kept now because the store context is gone by the time the handshake
    // error is reported.
    SetVerifyText(ssl, "tls: failed to verify certificate: " +
                           VerifyFailureText(sctx, X509_STORE_CTX_get_error(sctx)));
  }
  return ok == 1 ? 1 : 0;
}

// ALPN: "h2" first, then "http/1.1". A client offering neither goes on
// without a protocol (and is served HTTP/1.1).
int SelectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  // The server's wishes form the outer loop, so h2 wins even when the client lists http/1.1 first.
  for (std::string_view want : {std::string_view("h2"), std::string_view("http/1.1")}) {
    for (unsigned int i = 0; i < inlen;) {
      // Each entry is a length byte followed by that many characters. For h2 then http/1.1 the
      // entries start at 0 and 3, and the second ends at 3 + 1 + 8 = 12, the full length.
      unsigned int len = in[i];
      // A length that points past the end stops the scan before anything beyond the list is read.
      if (i + 1 + len > inlen) break;
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == want) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  // This lets the handshake continue with no protocol chosen; a fatal result would end it.
  return SSL_TLSEXT_ERR_NOACK;
}

// Names the alert a peer sent, for the text of a remote error. The number comes from the peer, so
// one without a name is still shown, as "alert(99)" for 99.
std::string AlertName(int alert) {
  switch (alert) {
    case 0:
      return "close notify";
    case 10:
      return "unexpected message";
    case 20:
      return "bad record MAC";
    case 21:
      return "decryption failed";
    case 22:
      return "record overflow";
    case 30:
      return "decompression failure";
    case 40:
      return "handshake failure";
    case 42:
      return "bad certificate";
    case 43:
      return "unsupported certificate";
    case 44:
      return "revoked certificate";
    case 45:
      return "expired certificate";
    case 46:
      return "unknown certificate";
    case 47:
      return "illegal parameter";
    case 48:
      return "unknown certificate authority";
    case 49:
      return "access denied";
    case 50:
      return "error decoding message";
    case 51:
      return "error decrypting message";
    case 60:
      return "export restriction";
    case 70:
      return "protocol version not supported";
    case 71:
      return "insufficient security level";
    case 80:
      return "internal error";
    case 86:
      return "inappropriate fallback";
    case 90:
      return "user canceled";
    case 100:
      return "no renegotiation";
    case 109:
      return "missing extension";
    case 110:
      return "unsupported extension";
    case 111:
      return "certificate unobtainable";
    case 112:
      return "unrecognized name";
    case 113:
      return "bad certificate status response";
    case 114:
      return "bad certificate hash value";
    case 115:
      return "unknown PSK identity";
    case 116:
      return "certificate required";
    case 120:
      return "no application protocol";
    default:
      return "alert(" + std::to_string(alert) + ")";
  }
}

std::string SockAddrText(const sockaddr_storage& ss) {
  // The question mark stands in the buffer until an address is written over it, so it is what
  // shows if the conversion fails.
  char host[INET6_ADDRSTRLEN] = "?";
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    // Ports are stored in network byte order and have to be converted before printing.
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    // The brackets keep the colons of an IPv6 address apart from the one before the port, as in
    // "[::1]:443".
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return "?";
}

// The error number comes in as an argument because the address lookups below may overwrite errno.
std::string SocketErrorText(SSL* ssl, int sys_errno) {
  int fd = ssl ? SSL_get_fd(ssl) : -1;
  sockaddr_storage local{}, peer{};
  socklen_t ll = sizeof local, pl = sizeof peer;
  // Both addresses are shown or neither: without a descriptor, on a socket that is no longer
  // connected, or for another address family, the shorter text is used.
  if (fd >= 0 && getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) == 0 &&
      getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) == 0 &&
      (local.ss_family == AF_INET || local.ss_family == AF_INET6)) {
    return "read tcp " + SockAddrText(local) + "->" + SockAddrText(peer) +
           ": read: " + ErrnoText(sys_errno);
  }
  return "read: " + ErrnoText(sys_errno);
}

}  // namespace

Result<ServerConfig> NewServerConfig(const std::string& ca_file, const std::string& cert_file,
                                     const std::string& key_file,
                                     std::string_view no_certificate_error) {
  auto ca_pem = ReadFile(ca_file);
  if (!ca_pem.ok()) return ca_pem.error();

  // The context frees itself on each early return below, along with whatever has been handed over
  // to it.
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) {
    ERR_clear_error();
    return Error::New("tls: cannot create a TLS context");
  }
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return Error::New("tls: cannot create a certificate pool");
  SSL_CTX_set_cert_store(ctx.get(), store);  // the context owns it from here
  // OpenSSL asks this callback about candidate issuers while it builds a chain.
  X509_STORE_set_check_issued(store, CheckIssued);

  STACK_OF(X509_NAME)* ca_names = sk_X509_NAME_new_null();
  // Counts certificates that could be read, duplicates included; zero after the loop means the CA
  // file is unusable.
  int parsed = 0;
  std::vector<X509Ptr> pooled;
  for (const PemBlock& b : DecodeAllPem(*ca_pem)) {
    // Other blocks are passed over without an error, so a CA file may hold more than certificates.
    if (b.type != "CERTIFICATE" || b.has_headers) continue;
    X509Ptr x = ParseCertificate(b.bytes);
    if (!x) continue;
    parsed++;
    // A duplicate counts as parsed but is pooled, and listed, once.
    bool dup = false;
    for (const X509Ptr& p : pooled) dup = dup || X509_cmp(p.get(), x.get()) == 0;
    if (dup) continue;
    // The store takes its own reference, so the one in pooled can be dropped when the function
    // returns.
    if (X509_STORE_add_cert(store, x.get()) != 1) {
      ERR_clear_error();
      continue;
    }
    // The names list needs its own copy, because the subject name belongs to the certificate.
    X509_NAME* n = X509_NAME_dup(X509_get_subject_name(x.get()));
    // A failed push leaves the copy with the caller, so it is freed here.
    if (n && sk_X509_NAME_push(ca_names, n) <= 0) X509_NAME_free(n);
    pooled.push_back(std::move(x));
  }
  if (parsed == 0) {
    // The context does not own the list yet, so this return has to free it.
    sk_X509_NAME_pop_free(ca_names, X509_NAME_free);
    return Error::New(std::string(no_certificate_error));
  }
  SSL_CTX_set_client_CA_list(ctx.get(), ca_names);  // takes ownership

  auto kp = LoadKeyPair(cert_file, key_file);
  if (!kp.ok()) return kp.error();
  // The certificate goes in before the key, since OpenSSL checks a key against the certificate
  // already loaded. Both calls take their own references, so kp may go away afterwards.
  if (SSL_CTX_use_certificate(ctx.get(), kp->chain[0].get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), kp->key.get()) != 1) {
    // The error is only peeked at, so it is still in the queue for the second lookup.
    std::string reason = ERR_reason_error_string(ERR_peek_last_error())
                             ? ERR_reason_error_string(ERR_peek_last_error())
                             : "unusable key pair";
    ERR_clear_error();
    return Error::New("tls: " + reason);
  }
  // Starts at 1 because the first certificate has already been set as the server's own; the others
  // are sent along as its chain.
  for (size_t i = 1; i < kp->chain.size(); i++) {
    if (SSL_CTX_add1_chain_cert(ctx.get(), kp->chain[i].get()) != 1) {
      ERR_clear_error();
      return Error::New("tls: cannot use the certificate chain");
    }
  }

  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // TLS 1.2 suites with forward secrecy (ECDHE) and AEAD ciphers only: no
  // RSA or DH key exchange, no CBC. TLS 1.3's suites (set apart, by
  // SSL_CTX_set_ciphersuites) stay OpenSSL's defaults.
  if (SSL_CTX_set_cipher_list(ctx.get(), kTLS12CipherSuites) != 1) {
    ERR_clear_error();
    return Error::New("tls: cannot set the TLS 1.2 cipher suites");
  }
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  // Every pool certificate is a trust anchor; the purpose check is ours
  // (ChainAllowsClientAuth), since OpenSSL's refuses "any" usage.
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx.get());
  // Lets a chain end at an intermediate CA from the pool; without the flag OpenSSL would go on
  // looking for a self-signed root.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_ANY);
  // The first flag requests a client certificate, the second ends the handshake when none is sent.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx.get(), VerifyClientChain, nullptr);
  static const unsigned char kSessionContext[] = "vantor";
  // With client certificates requested, OpenSSL refuses to resume sessions unless a context id is
  // set. The terminating zero is left out of the length.
  SSL_CTX_set_session_id_context(ctx.get(), kSessionContext, sizeof kSessionContext - 1);
  SSL_CTX_set_alpn_select_cb(ctx.get(), SelectALPN, nullptr);
  VerifyTextIndex();  // allocate the index before any connection races for it
  return ServerConfig{std::move(ctx)};
}

// Picks the most telling cause first: a known TLS library error, an alert from the peer, any other
// library error, and only then the state of the socket. The caller passes in the codes it has
// collected, so the error queue and errno are not read here.
std::string HandshakeErrorText(SSL* ssl, int ssl_error, unsigned long err_code, int sys_errno) {
  // Reason numbers have meaning only within their own library, so the cases below apply to SSL
  // errors alone.
  if (err_code != 0 && ERR_GET_LIB(err_code) == ERR_LIB_SSL) {
    int reason = ERR_GET_REASON(err_code);
    switch (reason) {
      case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE:
        return "tls: client didn't provide a certificate";
      case SSL_R_CERTIFICATE_VERIFY_FAILED: {
        if (ssl != nullptr) {
          // Present when VerifyClientChain refused the client. The SSL object keeps the string, so
          // a copy is returned.
          if (auto* text = static_cast<std::string*>(SSL_get_ex_data(ssl, VerifyTextIndex()))) {
            return *text;
          }
          // Without a stored text, the bare verification result still gives a reason.
          long v = SSL_get_verify_result(ssl);
          return std::string("tls: failed to verify certificate: x509: ") +
                 X509_verify_cert_error_string(v);
        }
        return "tls: failed to verify certificate";
      }
      case SSL_R_UNEXPECTED_EOF_WHILE_READING:
        return "EOF";
      case SSL_R_WRONG_VERSION_NUMBER:
      case SSL_R_HTTP_REQUEST:
      case SSL_R_HTTPS_PROXY_REQUEST:
      case SSL_R_PACKET_LENGTH_TOO_LONG:
      case SSL_R_UNKNOWN_PROTOCOL:
      case SSL_R_RECORD_LENGTH_MISMATCH:
        return "tls: first record does not look like a TLS handshake";
      case SSL_R_NO_SHARED_CIPHER:
        return "tls: no cipher suite supported by both client and server";
      case SSL_R_UNSUPPORTED_PROTOCOL: {
        std::string list = "[";
        int max = ssl ? SSL_client_version(ssl) : 0;
        for (int v : {TLS1_3_VERSION, TLS1_2_VERSION, TLS1_1_VERSION, TLS1_VERSION}) {
          // Lists versions up to the highest the client offered: a maximum of TLS 1.1 gives "[302
          // 301]". Without an SSL object the maximum is 0 and the list stays empty.
          if (v > max) continue;
          char buf[8];
          snprintf(buf, sizeof buf, "%x", v);
          if (list.size() > 1) list += ' ';
          list += buf;
        }
        return "tls: client offered only unsupported versions: " + list + "]";
      }
      default:
        break;
    }
    // OpenSSL reports an alert received from the peer as this offset, 1000, plus the alert number:
    // reason 1048 is alert 48, an unknown certificate authority.
    if (reason >= SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256) {
      return "remote error: tls: " + AlertName(reason - SSL_AD_REASON_OFFSET);
    }
  }
  if (err_code != 0) {
    const char* r = ERR_reason_error_string(err_code);
    return std::string("tls: ") + (r ? r : "handshake failure");
  }
  if (ssl_error == SSL_ERROR_ZERO_RETURN) return "EOF";
  if (ssl_error == SSL_ERROR_SYSCALL || sys_errno != 0) {
    // A failed system call with no error number means that the peer closed the connection without
    // a TLS goodbye.
    if (sys_errno == 0) return "EOF";
    return SocketErrorText(ssl, sys_errno);
  }
  return "tls: handshake failure";
}

bool LooksLikeHTTPRequest(std::string_view b) {
  // The strings compared below are all five bytes long, so fewer bytes cannot decide anything.
  // "OPTIO" is simply the start of OPTIONS cut to that length.
  if (b.size() < 5) return false;
  std::string_view h = b.substr(0, 5);
  return h == "GET /" || h == "HEAD " || h == "POST " || h == "PUT /" || h == "OPTIO";
}

}  // namespace platform::tls
