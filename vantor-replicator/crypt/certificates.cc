/*
 * Creates a private certificate authority plus one server and one client certificate, and writes
 * the three keys and three certificates as PEM files. The directory entry point checks its input
 * and builds the paths; generate then makes the CA first, because its key signs all three
 * certificates. For each of the three, the key file is written before the certificate is built. A
 * failure in generate travels back as an Error, and GenerateCertificates then removes the six
 * files.
 */
#include "vantor-replicator/crypt/certificates.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "platform/base/fd.h"
#include "platform/base/format.h"
#include "vantor-replicator/util/util.h"

namespace replicator::crypt {

using platform::ErrnoText;
using platform::Error;
using platform::Quote;
using platform::Result;
using platform::Sprintf;
using util::IP;

namespace {

// Gives the form "open /tmp/a: <system text>". Callers pass errno as an argument, so it is read
// before the strings are built.
std::string PathError(const char* op, const std::string& path, int errnum) {
  return std::string(op) + " " + path + ": " + ErrnoText(errnum);
}

// The oldest queued OpenSSL error's text, emptying the queue.
std::string OpenSSLError(const char* what) {
  // The queue is per thread and keeps old entries, so it is cleared here; otherwise a later
  // failure would report this one's cause. With an empty queue the caller's text stands alone.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return what;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct BNDeleter {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct NameDeleter {
  void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using BNPtr = std::unique_ptr<BIGNUM, BNDeleter>;
using NamePtr = std::unique_ptr<X509_NAME, NameDeleter>;

// Writes data in full; 0 or the errno of the failing write.
int WriteAll(int fd, const std::string& data) {
  // write may take fewer bytes than offered. If 1000 of 1700 bytes go out, off becomes 1000 and
  // the next call offers the remaining 700. On EINTR nothing was written, so the same range is
  // tried again.
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    off += static_cast<size_t>(n);
  }
  return 0;
}

// Opens path with flags/perm and writes the PEM text of block. open_cause
// renders the open failure's cause in the message.
Error writePemFile(const std::string& path, int flags, mode_t perm, const PemBlock& block,
                   bool quote_open_cause) {
  platform::UniqueFd f(::open(path.c_str(), flags | O_CLOEXEC, perm));
  if (!f.valid()) {
    // The cause is built first, while errno still belongs to open.
    std::string cause = PathError("open", path, errno);
    return Error::New(Sprintf("failed to open %s for writing: %s", path.c_str(),
                              quote_open_cause ? Quote(cause).c_str() : cause.c_str()));
  }
  if (int e = WriteAll(f.get(), EncodePem(block))) {
    return Error::New(Sprintf("failed to write data to %s: %s", path.c_str(),
                              PathError("write", path, e).c_str()));
  }
  // The file is closed explicitly because some file systems report a failed write only at close,
  // and a destructor could not return that error.
  if (int e = f.Close()) {
    return Error::New(
        Sprintf("error closing %s: %s", path.c_str(), PathError("close", path, e).c_str()));
  }
  return Error();
}

// A uniform random integer in [0, 2^128).
Result<BNPtr> randomSerial() {
  unsigned char buf[16];
  if (RAND_bytes(buf, sizeof buf) != 1) {
    return Error::New(Sprintf("failed to generate serial number: %s",
                              OpenSSLError("random source unavailable").c_str()));
  }
  // The 16 bytes are read as one big-endian number, which gives the 128-bit range. Leading zero
  // bytes simply make the number smaller.
  BNPtr bn(BN_bin2bn(buf, sizeof buf, nullptr));
  if (!bn) return Error::New(OpenSSLError("failed to generate serial number"));
  return bn;
}

// PrintableString where every character allows it, UTF8String otherwise:
// the usual choice for directory strings.
int DirectoryStringType(std::string_view s) {
  // "Root CA" passes as PrintableString, while "replicator_client" becomes UTF8String because of
  // its underscore. The separate test for zero is needed since strchr also finds the terminating
  // NUL of its list.
  for (unsigned char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::strchr(" '()+,-./:=?", c) != nullptr;
    if (!ok || c == 0) return V_ASN1_UTF8STRING;
  }
  return V_ASN1_PRINTABLESTRING;
}

// The subject "O=<organization>, CN=<common name>", one attribute per RDN.
NamePtr MakeName(std::string_view organization, std::string_view common_name) {
  NamePtr name(X509_NAME_new());
  if (!name) return nullptr;
  // Location -1 appends the entry and set 0 starts a new RDN, so the order of the calls is the
  // order in the name. An issuer must match its CA's subject, and building both here keeps them
  // alike.
  auto add = [&](int nid, std::string_view v) {
    return X509_NAME_add_entry_by_NID(name.get(), nid, DirectoryStringType(v),
                                      reinterpret_cast<const unsigned char*>(v.data()),
                                      static_cast<int>(v.size()), -1, 0) == 1;
  };
  if (!add(NID_organizationName, organization) || !add(NID_commonName, common_name)) {
    return nullptr;
  }
  return name;
}

constexpr std::string_view kOrganization = "Quorvex";

// What a certificate says; every one is signed with SHA-256 by the CA key.
struct Profile {
  // The text and the serial are borrowed, so their owners must outlive the createCertificate call.
  // The serial has no usable default and must be set.
  std::string_view common_name;
  const BIGNUM* serial = nullptr;
  bool is_ca = false;
  std::vector<int> key_usage_bits;  // bit numbers of the KeyUsage BIT STRING
  std::vector<int> ext_key_usage;   // NIDs, in order
  std::vector<std::string> dns_names;
  std::vector<IP> ip_addresses;
};

// Bit 0 of a BIT STRING is the highest bit of its first byte. The server's bits 0 and 2 therefore
// encode as 0x80 + 0x20 = 0xA0, and the CA's bit 5 as 0x04.
constexpr int kDigitalSignature = 0;
constexpr int kKeyEncipherment = 2;
constexpr int kKeyCertSign = 5;

// x509: a DNS name must be IA5 (ASCII) text.
Error CheckIA5(const std::string& s) {
  // The unsigned type matters: as signed char, a byte above 0x7f would be negative and pass the
  // comparison.
  for (unsigned char c : s) {
    if (c > 0x7f) {
      return Error::New(Sprintf("x509: %s cannot be encoded as an IA5String", Quote(s).c_str()));
    }
  }
  return Error();
}

// Builds and signs a certificate; returns its DER bytes. Extensions, in
// order: key usage (critical), extended key usage, basic constraints
// (critical), subject alternative names when there are any. Nothing else:
// no key identifiers.
Result<std::string> createCertificate(const Profile& p, std::string_view issuer_cn, EVP_PKEY* pub,
                                      EVP_PKEY* signer, time_t not_before, time_t not_after) {
  // The names are checked before an OpenSSL object is created, so a bad one is reported by its own
  // text.
  for (const std::string& d : p.dns_names) {
    if (Error e = CheckIA5(d)) return e;
  }
  X509Ptr x(X509_new());
  NamePtr subject = MakeName(kOrganization, p.common_name);
  NamePtr issuer = MakeName(kOrganization, issuer_cn);
  if (!x || !subject || !issuer) return Error::New(OpenSSLError("x509: out of memory"));
  // The chain stops at the first failing call, and the error below then carries that call's
  // reason.
  bool ok = X509_set_version(x.get(), X509_VERSION_3) == 1 &&
            BN_to_ASN1_INTEGER(p.serial, X509_get_serialNumber(x.get())) != nullptr &&
            X509_set_subject_name(x.get(), subject.get()) == 1 &&
            X509_set_issuer_name(x.get(), issuer.get()) == 1 &&
            ASN1_TIME_set(X509_getm_notBefore(x.get()), not_before) != nullptr &&
            ASN1_TIME_set(X509_getm_notAfter(x.get()), not_after) != nullptr &&
            X509_set_pubkey(x.get(), pub) == 1;
  if (!ok) return Error::New(OpenSSLError("x509: cannot fill certificate"));

  {
    // A flag collects the results instead of early returns, so the free below runs on success and
    // failure alike. X509_add1_ext_i2d stores an encoded copy, which leaves ku ours to free. The
    // argument 1 after ku marks the extension critical.
    ASN1_BIT_STRING* ku = ASN1_BIT_STRING_new();
    bool kok = ku != nullptr;
    for (int bit : p.key_usage_bits) kok = kok && ASN1_BIT_STRING_set_bit(ku, bit, 1) == 1;
    kok = kok && X509_add1_ext_i2d(x.get(), NID_key_usage, ku, 1, X509V3_ADD_DEFAULT) == 1;
    ASN1_BIT_STRING_free(ku);
    if (!kok) return Error::New(OpenSSLError("x509: cannot add key usage"));
  }
  {
    EXTENDED_KEY_USAGE* eku = sk_ASN1_OBJECT_new_null();
    bool eok = eku != nullptr;
    for (int nid : p.ext_key_usage) {
      eok = eok && sk_ASN1_OBJECT_push(eku, OBJ_nid2obj(nid)) > 0;
    }
    eok = eok && X509_add1_ext_i2d(x.get(), NID_ext_key_usage, eku, 0, X509V3_ADD_DEFAULT) == 1;
    // OBJ_nid2obj returns entries of OpenSSL's built-in table. ASN1_OBJECT_free leaves such static
    // objects alone, so freeing the whole stack this way is correct.
    sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
    if (!eok) return Error::New(OpenSSLError("x509: cannot add extended key usage"));
  }
  {
    BASIC_CONSTRAINTS* bc = BASIC_CONSTRAINTS_new();
    bool bok = bc != nullptr;
    // 0xff is the DER value for TRUE. FALSE is the default and is left out of the encoding, so the
    // server and client certificates carry an empty sequence here.
    if (bok) bc->ca = p.is_ca ? 0xff : 0;
    bok = bok && X509_add1_ext_i2d(x.get(), NID_basic_constraints, bc, 1, X509V3_ADD_DEFAULT) == 1;
    BASIC_CONSTRAINTS_free(bc);
    if (!bok) return Error::New(OpenSSLError("x509: cannot add basic constraints"));
  }
  // The server profile alone fills these lists, so the CA and client certificates get no such
  // extension.
  if (!p.dns_names.empty() || !p.ip_addresses.empty()) {
    GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
    bool sok = names != nullptr;
    // Ownership moves in steps. Until GENERAL_NAME_set0_value, s and gn are separate and both need
    // freeing; after it gn owns s, so freeing gn is enough. Once the push succeeds, names owns gn
    // and the final GENERAL_NAMES_free releases it.
    auto push = [&](int type, int asn1_type, const void* data, size_t len) {
      ASN1_STRING* s = ASN1_STRING_type_new(asn1_type);
      GENERAL_NAME* gn = GENERAL_NAME_new();
      if (!s || !gn || ASN1_STRING_set(s, data, static_cast<int>(len)) != 1) {
        ASN1_STRING_free(s);
        GENERAL_NAME_free(gn);
        return false;
      }
      GENERAL_NAME_set0_value(gn, type, s);
      if (sk_GENERAL_NAME_push(names, gn) <= 0) {
        GENERAL_NAME_free(gn);
        return false;
      }
      return true;
    };
    for (const std::string& d : p.dns_names) {
      sok = sok && push(GEN_DNS, V_ASN1_IA5STRING, d.data(), d.size());
    }
    for (const IP& ip : p.ip_addresses) {
      // IPv4 addresses are written in their 4-byte form.
      if (auto v4 = ip.To4()) {
        sok = sok && push(GEN_IPADD, V_ASN1_OCTET_STRING, v4->data(), v4->size());
      } else {
        sok = sok && push(GEN_IPADD, V_ASN1_OCTET_STRING, ip.bytes().data(), ip.bytes().size());
      }
    }
    sok =
        sok && X509_add1_ext_i2d(x.get(), NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1;
    GENERAL_NAMES_free(names);
    if (!sok) return Error::New(OpenSSLError("x509: cannot add subject alternative names"));
  }

  // Signing must come last, since the signature covers the fields and extensions set above. With
  // the CA's own key as signer and its own name as issuer, the result is self-signed.
  if (X509_sign(x.get(), signer, EVP_sha256()) <= 0) {
    return Error::New(OpenSSLError("x509: signing failed"));
  }
  // A null pointer tells i2d_X509 to allocate the buffer, which then has to be released with
  // OPENSSL_free after the copy.
  unsigned char* der = nullptr;
  int len = i2d_X509(x.get(), &der);
  if (len <= 0) return Error::New(OpenSSLError("x509: cannot encode certificate"));
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

// Go's path cleaning: "." and empty elements dropped, ".." resolved
// lexically, no trailing slash; "" becomes ".".
std::string CleanPath(const std::string& p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  // "/a/./b/../c/" gives the parts a and b, drops b at "..", adds c, and ends as "/a/c". The <=
  // admits the empty element after a trailing slash; i then becomes size + 1 and the loop ends.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string elem = p.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." removes the part before it unless that is itself a kept "..". With nothing to
      // remove, a relative path keeps it, as in "../../x", while a rooted one drops it: "/../x"
      // becomes "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
      continue;
    }
    parts.push_back(std::move(elem));
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // A path such as "a/.." cancels out completely and becomes ".".
  return out.empty() ? "." : out;
}

// A directory "." and the name "x.pem" give "x.pem". An empty directory would give "/x.pem", a
// path at the root, so the caller must reject it first.
std::string JoinPath(const std::string& dir, std::string_view name) {
  return CleanPath(dir + "/" + std::string(name));
}

// Runs in the order CA, server, client and returns at the first error. Files written up to then
// stay in place, since cleaning up is the caller's task.
Error generate(const std::string& rootKey, const std::string& rootCert, const std::string& srvKey,
               const std::string& srvCert, const std::string& cliKey, const std::string& cliCert,
               const std::vector<std::string>& extraHosts) {
  auto addrs = util::GetLocalIPAddresses();
  if (!addrs.ok()) return addrs.error();

  // The array is zeroed and its last byte is withheld from gethostname, so a name that fills the
  // space is still terminated.
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host - 1) != 0) {
    return Error::New("hostname: " + ErrnoText(errno));
  }
  const std::string hostname = host;

  auto ca_key = GenerateRSAKey();
  if (!ca_key.ok()) return ca_key.error();
  if (Error e = writeKeyFile(rootKey, ca_key->get())) return e;

  // Starting a day back lets a peer whose clock runs up to a day behind accept the certificates.
  // The 87600 hours are 3650 days counted from that start, which leaves 3649 days from now.
  const time_t not_before = time(nullptr) - 24 * 3600;
  const time_t not_after = not_before + time_t{87600} * 3600;

  // The result owns the number that ca.serial points to, so it has to stay in scope until the
  // certificate is built.
  auto ca_serial = randomSerial();
  if (!ca_serial.ok()) return ca_serial.error();
  Profile ca;
  ca.common_name = "Root CA";
  ca.serial = ca_serial->get();
  ca.is_ca = true;
  ca.key_usage_bits = {kKeyCertSign};
  // Verifiers that apply a CA's extended key usage to its whole chain need both purposes here,
  // because this CA issues a server and a client certificate.
  ca.ext_key_usage = {NID_client_auth, NID_server_auth};
  Pkey ca_pub = publicKey(ca_key->get());
  if (!ca_pub) return Error::New(OpenSSLError("x509: cannot extract public key"));
  auto ca_der =
      createCertificate(ca, ca.common_name, ca_pub.get(), ca_key->get(), not_before, not_after);
  if (!ca_der.ok()) return ca_der.error();
  // The CA key stays in memory after this, as it signs the two certificates below.
  if (Error e = writeCertFile(rootCert, *ca_der)) return e;

  auto srv_key = GenerateRSAKey();
  if (!srv_key.ok()) return srv_key.error();
  if (Error e = writeKeyFile(srvKey, srv_key->get())) return e;
  auto srv_serial = randomSerial();
  if (!srv_serial.ok()) return srv_serial.error();
  Profile srv;
  srv.common_name = "replicator";
  srv.serial = srv_serial->get();
  srv.key_usage_bits = {kDigitalSignature, kKeyEncipherment};
  srv.ext_key_usage = {NID_server_auth};
  // A host called node1 is listed as "node1", "node1.local" and "localhost".
  srv.dns_names = {hostname, Sprintf("%s.local", hostname.c_str()), "localhost"};
  srv.ip_addresses = *addrs;
  for (const std::string& h : extraHosts) {
    if (h.empty()) continue;  // names nothing
    // TLS clients match a literal address against the address entries, not the DNS names, so each
    // extra host has to land in the right list.
    if (auto ip = IP::Parse(h)) {
      srv.ip_addresses.push_back(*ip);
    } else {
      srv.dns_names.push_back(h);
    }
  }
  Pkey srv_pub = publicKey(srv_key->get());
  if (!srv_pub) return Error::New(OpenSSLError("x509: cannot extract public key"));
  auto srv_der =
      createCertificate(srv, ca.common_name, srv_pub.get(), ca_key->get(), not_before, not_after);
  // An extra host with non-ASCII characters is refused here, and the prefix tells which stage the
  // x509 text came from.
  if (!srv_der.ok()) {
    return Error::New(
        Sprintf("Failed to create certificate: %s", srv_der.error().message().c_str()));
  }
  if (Error e = writeCertFile(srvCert, *srv_der)) return e;

  auto cli_key = GenerateRSAKey();
  if (!cli_key.ok()) return cli_key.error();
  if (Error e = writeKeyFile(cliKey, cli_key->get())) return e;
  BNPtr four(BN_new());
  if (!four || BN_set_word(four.get(), 4) != 1) return Error::New(OpenSSLError("bn"));
  Profile cli;
  cli.common_name = "replicator_client";
  cli.serial = four.get();
  cli.key_usage_bits = {kDigitalSignature};
  cli.ext_key_usage = {NID_client_auth};
  Pkey cli_pub = publicKey(cli_key->get());
  if (!cli_pub) return Error::New(OpenSSLError("x509: cannot extract public key"));
  auto cli_der =
      createCertificate(cli, ca.common_name, cli_pub.get(), ca_key->get(), not_before, not_after);
  if (!cli_der.ok()) return cli_der.error();
  return writeCertFile(cliCert, *cli_der);
}

}  // namespace

std::string EncodePem(const PemBlock& block) {
  std::string out = "-----BEGIN " + block.type + "-----\n";
  const auto* in = reinterpret_cast<const unsigned char*>(block.bytes.data());
  // 48 input bytes make one 64-character line.
  for (size_t off = 0; off < block.bytes.size(); off += 48) {
    size_t n = std::min<size_t>(48, block.bytes.size() - off);
    // 64 characters and the NUL that EVP_EncodeBlock appends need 65 bytes. Its return value
    // leaves out the NUL. A block of 100 bytes is cut into 48, 48 and 4, giving lines of 64, 64
    // and 8 characters.
    unsigned char line[65];
    int len = EVP_EncodeBlock(line, in + off, static_cast<int>(n));
    out.append(reinterpret_cast<char*>(line), static_cast<size_t>(len));
    out += '\n';
  }
  out += "-----END " + block.type + "-----\n";
  return out;
}

Result<Pkey> GenerateRSAKey() {
  Pkey key(EVP_RSA_gen(2048));
  if (!key) return Error::New(OpenSSLError("crypto/rsa: key generation failed"));
  return key;
}

// A null key, a key of another type and a failed encoding all give nullopt, which writeKeyFile
// reports with one message.
std::optional<PemBlock> pemBlockForKey(EVP_PKEY* key) {
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return std::nullopt;
  // For an RSA key the traditional form is PKCS #1 RSAPrivateKey.
  unsigned char* der = nullptr;
  int len = i2d_PrivateKey(key, &der);
  if (len <= 0) {
    // The failure is reported through nullopt, so its queue entry is dropped; it would otherwise
    // appear as the cause in a later OpenSSLError.
    ERR_clear_error();
    return std::nullopt;
  }
  PemBlock block{"RSA PRIVATE KEY", std::string(reinterpret_cast<char*>(der), len)};
  // This buffer holds the private key, so it is wiped before being freed. The copy in block is
  // wiped by writeKeyFile.
  OPENSSL_cleanse(der, static_cast<size_t>(len));
  OPENSSL_free(der);
  return block;
}

// Encodes the public half to DER and parses it back, which gives a separate key object without the
// private numbers. A null result means a null key, another key type or a failed conversion.
Pkey publicKey(EVP_PKEY* key) {
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return nullptr;
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(key, &der);
  if (len <= 0) return nullptr;
  // d2i_PUBKEY moves the pointer it is given past the data, so der itself is kept for the free.
  const unsigned char* p = der;
  Pkey pub(d2i_PUBKEY(nullptr, &p, len));
  OPENSSL_free(der);
  return pub;
}

Error writeKeyFile(const std::string& path, EVP_PKEY* key) {
  std::optional<PemBlock> block = pemBlockForKey(key);
  if (!block) return Error::New("unsupported private key type");
  Error err = writePemFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600, *block, true);
  // This runs whether or not the write succeeded, which is why err is held and returned
  // afterwards.
  OPENSSL_cleanse(block->bytes.data(), block->bytes.size());
  return err;
}

// The process umask reduces the 0666 mode when the file is created.
Error writeCertFile(const std::string& path, const std::string& certBytes) {
  return writePemFile(path, O_RDWR | O_CREAT | O_TRUNC, 0666, PemBlock{"CERTIFICATE", certBytes},
                      false);
}

Error GenerateCertificates(const std::string& rootKey, const std::string& rootCert,
                           const std::string& srvKey, const std::string& srvCert,
                           const std::string& cliKey, const std::string& cliCert,
                           const std::vector<std::string>& extraHosts) {
  // The cleanup also runs when generate fails before writing a file. The unlink results are
  // ignored, because some of the paths may not exist.
  Error err = generate(rootKey, rootCert, srvKey, srvCert, cliKey, cliCert, extraHosts);
  if (err) {
    // Leave no partial set behind, not even files of an earlier run.
    for (const std::string* p : {&rootKey, &rootCert, &srvKey, &srvCert, &cliKey, &cliCert}) {
      ::unlink(p->c_str());
    }
  }
  return err;
}

Error GenerateCertificatesInDir(const std::string& outputDir, const std::string& extraHosts) {
  if (outputDir.empty()) return Error::New("output-dir is required");
  struct stat st;
  if (::stat(outputDir.c_str(), &st) != 0) {
    return Error::New(Sprintf("folder %s does not exist", outputDir.c_str()));
  }
  std::vector<std::string> hosts;
  size_t start = 0;
  // "a,,b" yields "a", "" and "b", and an empty string yields one empty entry; generate skips the
  // empty ones. After the last comma, substr gets npos and takes the rest.
  for (;;) {
    size_t comma = extraHosts.find(',', start);
    hosts.push_back(extraHosts.substr(start, comma == std::string::npos ? comma : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // The six paths share one type, so the compiler would not notice a swap. The order is CA,
  // server, client, with the key before the certificate.
  return GenerateCertificates(
      JoinPath(outputDir, kCAKeyFile), JoinPath(outputDir, kCACertFile),
      JoinPath(outputDir, kServerKeyFile), JoinPath(outputDir, kServerCertFile),
      JoinPath(outputDir, kClientKeyFile), JoinPath(outputDir, kClientCertFile), hosts);
}

}  // namespace replicator::crypt
