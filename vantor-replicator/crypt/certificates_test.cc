/*
 * Runs the certificate generator against real temporary directories and checks its output from
 * outside, by parsing the PEM files with OpenSSL and comparing extension values as raw DER in hex.
 * One fixture generates a single set for its suite and shares the parsed certificates among the
 * tests, which must leave that set unchanged: those that overwrite or remove files work on copies
 * in sibling directories. A second fixture gives each error test a new empty directory. The
 * remaining tests call the PEM encoder, the file writer and the key helpers directly, without a
 * generated set.
 */
#include "vantor-replicator/crypt/certificates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "vantor-replicator/util/util.h"

namespace replicator::crypt {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace fs = std::filesystem;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Reads the whole file as bytes. A file that cannot be opened gives the same empty string as an
// empty one.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The caller owns the result, which is null when the file cannot be opened or holds no parsable
// certificate.
X509Ptr ReadCert(const std::string& path) {
  BIO* b = BIO_new_file(path.c_str(), "r");
  X509Ptr x(b ? PEM_read_bio_X509(b, nullptr, nullptr, nullptr) : nullptr);
  BIO_free(b);
  return x;
}

std::string Hex(const unsigned char* p, int n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < n; i++) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// The bytes are the number's magnitude without the zero byte DER puts before a set top bit. Serial
// 4 gives "04".
std::string SerialHex(X509* x) {
  const ASN1_INTEGER* s = X509_get0_serialNumber(x);
  return Hex(ASN1_STRING_get0_data(s), ASN1_STRING_length(s));
}

// OpenSSL allocates the number because n starts null, so it is freed here, as is the hex text once
// it has been copied.
std::string KeyModulus(EVP_PKEY* k) {
  BIGNUM* n = nullptr;
  EVP_PKEY_get_bn_param(k, "n", &n);
  char* hex = BN_bn2hex(n);
  std::string s = hex;
  OPENSSL_free(hex);
  BN_free(n);
  return s;
}

// One extension as it is encoded: its name, criticality and value (hex DER).
struct Ext {
  std::string name;
  bool critical;
  std::string value;
  bool operator==(const Ext&) const = default;
};
// GoogleTest finds this by argument-dependent lookup, so a failed match prints the extension
// readably.
void PrintTo(const Ext& e, std::ostream* os) {
  *os << e.name << (e.critical ? " critical " : " ") << e.value;
}

// Keeps the order in the certificate, which the tests compare too. The value is the content of the
// extension's OCTET STRING, without that wrapper's own tag and length.
std::vector<Ext> Extensions(X509* x) {
  std::vector<Ext> out;
  for (int i = 0; i < X509_get_ext_count(x); i++) {
    X509_EXTENSION* e = X509_get_ext(x, i);
    ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(e);
    out.push_back({OBJ_nid2sn(OBJ_obj2nid(X509_EXTENSION_get_object(e))),
                   X509_EXTENSION_get_critical(e) == 1,
                   Hex(ASN1_STRING_get0_data(v), ASN1_STRING_length(v))});
  }
  return out;
}

// "O:PRINTABLESTRING:Quorvex", one entry per attribute in order.
std::vector<std::string> NameEntries(X509_NAME* n) {
  std::vector<std::string> out;
  for (int i = 0; i < X509_NAME_entry_count(n); i++) {
    X509_NAME_ENTRY* e = X509_NAME_get_entry(n, i);
    ASN1_STRING* d = X509_NAME_ENTRY_get_data(e);
    out.push_back(std::string(OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)))) + ":" +
                  ASN1_tag2str(ASN1_STRING_type(d)) + ":" +
                  std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(d)),
                              ASN1_STRING_length(d)));
  }
  return out;
}

// Verifies leaf against ca for an SSL purpose ("sslserver", "sslclient").
int Verify(X509* ca, X509* leaf, const char* purpose) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, nullptr);
  // The lookup gives an index into OpenSSL's purpose table, while the setter wants an identifier.
  // For the built-in purposes these are one apart: "sslclient" is index 0 and identifier 1.
  if (purpose) X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_get_by_sname(purpose) + 1);
  int ok = X509_verify_cert(ctx);
  int err = ok == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  // A failed verification may leave entries in the thread's error queue, which would otherwise
  // carry over into later OpenSSL calls.
  ERR_clear_error();
  return err;
}

// A DER length and content, both in hex.
std::string WithLength(const std::string& hexbytes) {
  size_t n = hexbytes.size() / 2;
  char len[24];
  if (n < 128) {
    snprintf(len, sizeof len, "%02zx", n);
  } else if (n < 256) {
    snprintf(len, sizeof len, "81%02zx", n);
  } else {
    snprintf(len, sizeof len, "82%04zx", n);
  }
  return len + hexbytes;
}

// The buffer is zeroed and its last byte is withheld from gethostname, so the result is terminated
// even if the name is cut short.
std::string Hostname() {
  char h[HOST_NAME_MAX + 1] = {};
  gethostname(h, sizeof h - 1);
  return h;
}

// Spelled out instead of taken from the header's constants, so a changed constant makes these
// tests fail. The tests tell key files from certificates by "-key" in the name.
const char* kFiles[] = {"ca-key.pem",   "ca-cert.pem",    "srv-key.pem",
                        "srv-cert.pem", "client-key.pem", "client-cert.pem"};

// One generated set shared by the tests (RSA key generation is the slow
// part), made with the extra hosts below.
constexpr const char* kExtraHosts = "10.0.0.5,gateway, 10.0.0.6,,::ffff:192.0.2.9,2001:db8::1";

// The static members are filled once before the suite's first test and are read-only from then on.
class GeneratedSet : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string t = fs::temp_directory_path() / "certs_test-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs the writable buffer of t and not a
    // temporary's.
    root_ = mkdtemp(t.data());
    dir_ = root_ + "/set";
    fs::create_directory(dir_);
    // The umask can be read only by setting it, so the second call puts the old value back before
    // files are created.
    umask_ = umask(0);
    umask(umask_);
    // The two clock readings bracket the generation, which lets the validity test bound a start
    // time it cannot know exactly.
    time_t before = time(nullptr);
    Error err = GenerateCertificatesInDir(dir_, kExtraHosts);
    time_t after = time(nullptr);
    ASSERT_FALSE(err) << err.message();
    generated_from_ = before;
    generated_to_ = after;
    ca_.reset(ReadCert(dir_ + "/ca-cert.pem").release());
    srv_.reset(ReadCert(dir_ + "/srv-cert.pem").release());
    cli_.reset(ReadCert(dir_ + "/client-cert.pem").release());
  }
  // The certificates are released here because static destructors can run after OpenSSL's own
  // cleanup at process exit. Removing root_ also removes the directories that single tests made
  // beside the set.
  static void TearDownTestSuite() {
    ca_.reset();
    srv_.reset();
    cli_.reset();
    fs::remove_all(root_);
  }
  static std::string P(const char* name) { return dir_ + "/" + name; }

  using Error = platform::Error;
  static inline std::string root_, dir_;
  static inline mode_t umask_;
  static inline time_t generated_from_, generated_to_;
  static inline X509Ptr ca_, srv_, cli_;
};

TEST_F(GeneratedSet, SixFilesWithTheirPermissions) {
  for (const char* f : kFiles) {
    SCOPED_TRACE(f);
    struct stat st;
    ASSERT_EQ(stat(P(f).c_str(), &st), 0);
    bool key = std::string(f).find("-key") != std::string::npos;
    // With a umask of 022 a certificate file is 0644. The key's 0600 is compared without the
    // umask, which holds as long as the umask leaves the owner's read and write bits alone.
    EXPECT_EQ(st.st_mode & 0777, key ? 0600u : (0666u & ~umask_));
  }
}

TEST_F(GeneratedSet, EachFileHoldsOnePEMBlock) {
  for (const char* f : kFiles) {
    SCOPED_TRACE(f);
    std::string text = Slurp(P(f));
    bool key = std::string(f).find("-key") != std::string::npos;
    std::string type = key ? "RSA PRIVATE KEY" : "CERTIFICATE";
    std::string begin = "-----BEGIN " + type + "-----\n";
    std::string end = "-----END " + type + "-----\n";
    ASSERT_EQ(text.substr(0, begin.size()), begin);
    // Must come before the subtractions below: sizes are unsigned, so a text shorter than both
    // markers would wrap around to a huge length.
    ASSERT_GE(text.size(), begin.size() + end.size());
    ASSERT_EQ(text.substr(text.size() - end.size()), end);
    std::istringstream body(text.substr(begin.size(), text.size() - begin.size() - end.size()));
    std::vector<size_t> lens;
    for (std::string line; std::getline(body, line);) lens.push_back(line.size());
    ASSERT_FALSE(lens.empty());
    // Every line but the last must be full. The last may be shorter but not empty, so content that
    // exactly fills its lines must not be followed by a blank one.
    for (size_t i = 0; i + 1 < lens.size(); i++) EXPECT_EQ(lens[i], 64u) << "line " << i;
    EXPECT_LE(lens.back(), 64u);
    EXPECT_GT(lens.back(), 0u);
  }
}

TEST_F(GeneratedSet, KeysArePKCS1RSA2048WithExponent65537MatchingTheirCertificates) {
  const std::pair<const char*, X509*> pairs[] = {
      {"ca-key.pem", ca_.get()}, {"srv-key.pem", srv_.get()}, {"client-key.pem", cli_.get()}};
  std::set<std::string> moduli;
  for (auto [file, cert] : pairs) {
    SCOPED_TRACE(file);
    // PKCS #1 DER parses as RSAPrivateKey itself, not as PKCS #8.
    BIO* b = BIO_new_file(P(file).c_str(), "r");
    // The generic PEM reader hands back label, headers and DER separately, so the label and the
    // absence of headers can be checked before the key is decoded.
    char *name = nullptr, *header = nullptr;
    unsigned char* der = nullptr;
    long len = 0;
    ASSERT_EQ(PEM_read_bio(b, &name, &header, &der, &len), 1);
    BIO_free(b);
    EXPECT_STREQ(name, "RSA PRIVATE KEY");
    EXPECT_STREQ(header, "");
    // The decoder advances p past what it consumed. der keeps the start, both for freeing and for
    // checking that no bytes follow the key.
    const unsigned char* p = der;
    Pkey key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len));
    EXPECT_EQ(p, der + len);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(der);
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
    BIGNUM* e = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), "e", &e), 1);
    EXPECT_EQ(BN_get_word(e), 65537u);
    BN_free(e);
    BIGNUM* p2 = nullptr;  // two primes
    // A key with more than two primes would have this parameter. Asking for an absent one fails
    // and may queue an error, hence the clearing below.
    EXPECT_EQ(EVP_PKEY_get_bn_param(key.get(), "rsa-factor3", &p2), 0);
    BN_free(p2);
    ERR_clear_error();
    // Compares the public parts only, which ties each private key file to its certificate.
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert), key.get()), 1);
    moduli.insert(KeyModulus(key.get()));
  }
  // A set drops duplicates, so three entries mean that no two certificates share a key.
  EXPECT_EQ(moduli.size(), 3u);
}

TEST_F(GeneratedSet, NamesSerialsAndValidity) {
  const std::vector<std::string> ca_name = {"O:PRINTABLESTRING:Quorvex",
                                            "CN:PRINTABLESTRING:Root CA"};
  EXPECT_EQ(NameEntries(X509_get_subject_name(ca_.get())), ca_name);
  EXPECT_THAT(NameEntries(X509_get_subject_name(srv_.get())),
              ElementsAre("O:PRINTABLESTRING:Quorvex", "CN:PRINTABLESTRING:replicator"));
  // "_" is not a PrintableString character.
  EXPECT_THAT(NameEntries(X509_get_subject_name(cli_.get())),
              ElementsAre("O:PRINTABLESTRING:Quorvex", "CN:UTF8STRING:replicator_client"));
  for (X509* x : {ca_.get(), srv_.get(), cli_.get()}) {
    EXPECT_EQ(X509_get_version(x), X509_VERSION_3);
    EXPECT_EQ(X509_get_signature_nid(x), NID_sha256WithRSAEncryption);
    // The CA is in the loop too, so this also requires it to name itself as issuer.
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(x), X509_get_subject_name(ca_.get())), 0);
  }
  // The client's serial is a fixed 4, while those of the CA and the server are only bounded in
  // size here and must differ from each other.
  EXPECT_EQ(SerialHex(cli_.get()), "04");
  for (X509* x : {ca_.get(), srv_.get()}) {
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
    EXPECT_LE(BN_num_bits(bn), 128);
    EXPECT_FALSE(BN_is_negative(bn));
    BN_free(bn);
  }
  EXPECT_NE(SerialHex(ca_.get()), SerialHex(srv_.get()));

  // One period for all three: from a day before generation, 87,600 hours long.
  struct tm nb, na;
  ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notBefore(ca_.get()), &nb), 1);
  ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(ca_.get()), &na), 1);
  // ASN.1 times are UTC, so timegm is used: mktime would shift them by the local time zone.
  time_t not_before = timegm(&nb), not_after = timegm(&na);
  EXPECT_GE(not_before, generated_from_ - 24 * 3600);
  EXPECT_LE(not_before, generated_to_ - 24 * 3600);
  // 87,600 hours are 3,650 days, or 315,360,000 seconds, so leap days make the end fall short of
  // ten calendar years.
  EXPECT_EQ(not_after - not_before, 87600L * 3600);
  for (X509* x : {srv_.get(), cli_.get()}) {
    EXPECT_EQ(ASN1_TIME_compare(X509_get0_notBefore(x), X509_get0_notBefore(ca_.get())), 0);
    EXPECT_EQ(ASN1_TIME_compare(X509_get0_notAfter(x), X509_get0_notAfter(ca_.get())), 0);
  }
}

TEST_F(GeneratedSet, EachCertificateHasExactlyItsProfilesExtensions) {
  // Each is a complete DER object identifier: tag 06, length 08 and eight bytes, ten in all. A
  // sequence of one therefore starts "300a" and one of both starts "3014".
  const std::string client_auth = "06082b06010505070302", server_auth = "06082b06010505070301";
  // In a key usage value, 03 02 is a two-byte BIT STRING, then come the count of unused bits and
  // the bits from the top. "03020204" has two unused bits and sets bit 5; "030205a0" has five and
  // sets bits 0 and 2.
  EXPECT_THAT(Extensions(ca_.get()),
              ElementsAre(Ext{"keyUsage", true, "03020204"},  // certificate signing
                          Ext{"extendedKeyUsage", false, "3014" + client_auth + server_auth},
                          Ext{"basicConstraints", true, "30030101ff"}));  // CA, no length limit

  // The server's names, in order: host names, then extra hosts that are not
  // addresses (a blank keeps " 10.0.0.6" a name; the empty piece is gone);
  // addresses: local ones, then the extra ones (IPv4 in four bytes).
  std::string san;
  // 82 is the context tag for a DNS name and 87 the one for an address. "gateway" becomes "8207"
  // and its seven bytes.
  auto dns = [&](const std::string& n) {
    san += "82" + WithLength(Hex(reinterpret_cast<const unsigned char*>(n.data()), n.size()));
  };
  auto ip = [&](const std::string& hexbytes) { san += "87" + WithLength(hexbytes); };
  for (const std::string& n : {Hostname(), Hostname() + ".local", std::string("localhost"),
                               std::string("gateway"), std::string(" 10.0.0.6")}) {
    dns(n);
  }
  // The addresses are queried again, so the comparison needs the machine to report the same ones
  // in the same order as during generation.
  auto local = util::GetLocalIPAddresses();
  ASSERT_TRUE(local.ok());
  for (const util::IP& a : *local) {
    if (auto v4 = a.To4()) {
      ip(Hex(v4->data(), 4));
    } else {
      ip(Hex(a.bytes().data(), 16));
    }
  }
  ip("0a000005");                          // 10.0.0.5
  ip("c0000209");                          // ::ffff:192.0.2.9
  ip("20010db8000000000000000000000001");  // 2001:db8::1
  EXPECT_THAT(Extensions(srv_.get()),
              ElementsAre(Ext{"keyUsage", true, "030205a0"},  // digital signature, key encipherment
                          Ext{"extendedKeyUsage", false, "300a" + server_auth},
                          Ext{"basicConstraints", true, "3000"},
                          Ext{"subjectAltName", false, "30" + WithLength(san)}));

  EXPECT_THAT(Extensions(cli_.get()),
              ElementsAre(Ext{"keyUsage", true, "03020780"},  // digital signature
                          Ext{"extendedKeyUsage", false, "300a" + client_auth},
                          Ext{"basicConstraints", true, "3000"}));
}

TEST_F(GeneratedSet, ChainVerifiesForEachCertificatesOwnPurposeOnly) {
  // Checks just the self-signature with the CA's own key; the calls below build and check whole
  // chains.
  EXPECT_EQ(X509_verify(ca_.get(), X509_get0_pubkey(ca_.get())), 1);
  EXPECT_EQ(Verify(ca_.get(), ca_.get(), nullptr), X509_V_OK);
  EXPECT_EQ(Verify(ca_.get(), srv_.get(), "sslserver"), X509_V_OK);
  // The server certificate's extended key usage lacks client authentication, so the chain is sound
  // but the purpose is refused. The client certificate is the mirror case.
  EXPECT_EQ(Verify(ca_.get(), srv_.get(), "sslclient"), X509_V_ERR_INVALID_PURPOSE);
  EXPECT_EQ(Verify(ca_.get(), cli_.get(), "sslclient"), X509_V_OK);
  EXPECT_EQ(Verify(ca_.get(), cli_.get(), "sslserver"), X509_V_ERR_INVALID_PURPOSE);
  EXPECT_EQ(X509_check_host(srv_.get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(srv_.get(), "10.0.0.5", 0), 1);
}

// A second run over the first run's files: new keys and serials, client
// serial still 4, and files that exist keep their permission bits.
TEST_F(GeneratedSet, ASecondRunOverwritesAndKeepsPermissions) {
  std::string dir = root_ + "/again";
  fs::create_directory(dir);
  for (const char* f : kFiles) fs::copy_file(P(f), dir + "/" + f);
  // Both modes differ from what a newly created file would get, so deleting and recreating the
  // files instead of truncating them would show.
  chmod((dir + "/ca-key.pem").c_str(), 0640);
  chmod((dir + "/ca-cert.pem").c_str(), 0600);
  // Splitting an empty string gives one empty piece, which must add no name.
  ASSERT_FALSE(GenerateCertificatesInDir(dir, ""));
  struct stat st;
  stat((dir + "/ca-key.pem").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  stat((dir + "/ca-cert.pem").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const char* f : kFiles) EXPECT_NE(Slurp(P(f)), Slurp(dir + "/" + f)) << f;
  X509Ptr ca2 = ReadCert(dir + "/ca-cert.pem"), srv2 = ReadCert(dir + "/srv-cert.pem"),
          cli2 = ReadCert(dir + "/client-cert.pem");
  EXPECT_NE(SerialHex(ca2.get()), SerialHex(ca_.get()));
  EXPECT_NE(SerialHex(srv2.get()), SerialHex(srv_.get()));
  EXPECT_EQ(SerialHex(cli2.get()), "04");
  // With no extra hosts the names are the host's alone: no empty DNS name.
  GENERAL_NAMES* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(srv2.get(), NID_subject_alt_name, nullptr, nullptr));
  std::vector<std::string> dns;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); i++) {
    GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    // Address entries are passed over because they depend on the machine.
    if (gn->type == GEN_DNS) {
      dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                       ASN1_STRING_length(gn->d.dNSName));
    }
  }
  GENERAL_NAMES_free(names);
  EXPECT_THAT(dns, ElementsAre(Hostname(), Hostname() + ".local", "localhost"));
}

// A failure part-way removes all six paths, including an earlier run's.
TEST_F(GeneratedSet, AFailureLeavesNoneOfTheSixFiles) {
  std::string dir = root_ + "/fail";
  fs::create_directory(dir);
  // With all six files in place beforehand, the removal is also checked for paths the failing run
  // may never have written.
  for (const char* f : kFiles) fs::copy_file(P(f), dir + "/" + f);
  // The bytes c3 a9 lie outside ASCII, and an IA5String, the type of a DNS name, cannot hold them.
  // The valid name before it shows that one bad piece fails the whole run.
  Error err = GenerateCertificatesInDir(dir, "ok.example,h\xc3\xa9llo");
  EXPECT_EQ(err.message(),
            "Failed to create certificate: x509: \"h\xc3\xa9llo\" cannot be encoded as an "
            "IA5String");
  for (const char* f : kFiles) EXPECT_FALSE(fs::exists(dir + "/" + f)) << f;
}

class GenerateErrorsTest : public ::testing::Test {
 protected:
  // Runs before each test, so no test sees files left by another.
  void SetUp() override {
    std::string t = fs::temp_directory_path() / "certs_err-XXXXXX";
    dir_ = mkdtemp(t.data());
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(GenerateErrorsTest, OutputDirectoryChecksWriteNothing) {
  EXPECT_EQ(GenerateCertificatesInDir("", "").message(), "output-dir is required");
  std::string missing = dir_ + "/missing";
  EXPECT_EQ(GenerateCertificatesInDir(missing, "x").message(),
            "folder " + missing + " does not exist");
  // Also shows that the missing folder was not created.
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(GenerateErrorsTest, OpenFailuresNameThePathAndCause) {
  // A plain file as the output directory passes the existence check; the
  // joined path is cleaned.
  std::ofstream(dir_ + "/afile") << "x";
  std::string key = dir_ + "/afile/ca-key.pem";
  EXPECT_EQ(GenerateCertificatesInDir(dir_ + "/./afile", "").message(),
            "failed to open " + key + " for writing: \"open " + key + ": not a directory\"");

  // A certificate file's cause is not quoted. The key written before the
  // failure is removed again.
  std::string cert = dir_ + "/none/ca-cert.pem";
  // Passing six separate paths lets the second one alone fail: its directory does not exist, while
  // k1 can already be written.
  std::string p = dir_ + "/";
  platform::Error err =
      GenerateCertificates(p + "k1", cert, p + "k2", p + "c2", p + "k3", p + "c3", {});
  EXPECT_EQ(err.message(), "failed to open " + cert + " for writing: open " + cert +
                               ": no such file or directory");
  EXPECT_FALSE(fs::exists(p + "k1"));
  EXPECT_EQ(fs::directory_iterator(dir_)->path().filename(), "afile");
}

TEST(WriteFileTest, WriteFailureNamesThePath) {
  // This Linux device opens normally but fails each write with "no space left", which reaches the
  // write error without filling a disk.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  EXPECT_EQ(writeCertFile("/dev/full", "abc").message(),
            "failed to write data to /dev/full: write /dev/full: no space left on device");
}

TEST(EncodePemTest, LinesOf64Characters) {
  struct Case {
    size_t n;
    std::vector<size_t> line_lengths;
  };
  // 48 bytes encode to exactly 64 characters, so 47 (with padding) and 48 fill one line, 49 spills
  // one byte into a padded group of four, and 97 is 48 + 48 + 1. No bytes give no line at all.
  const Case cases[] = {{0, {}},    {1, {4}},      {47, {64}},
                        {48, {64}}, {49, {64, 4}}, {97, {64, 64, 4}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    std::string bytes;
    for (size_t i = 0; i < c.n; i++) bytes += static_cast<char>(i * 37);
    std::string text = EncodePem({"TEST", bytes});
    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front(), "-----BEGIN TEST-----");
    EXPECT_EQ(lines.back(), "-----END TEST-----");
    std::vector<size_t> lens;
    // Starts at 1 and stops before the last entry to leave out the two marker lines.
    for (size_t i = 1; i + 1 < lines.size(); i++) lens.push_back(lines[i].size());
    EXPECT_EQ(lens, c.line_lengths);
    if (c.n == 0) continue;
    // OpenSSL reads back the same bytes.
    BIO* b = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    char *name, *header;
    unsigned char* data;
    long len;
    ASSERT_EQ(PEM_read_bio(b, &name, &header, &data, &len), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), len), bytes);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    BIO_free(b);
  }
}

// An EC key stands for the other key types. Both helpers report it by an empty result, and
// pemBlockForKey does the same for null.
TEST(KeyHelpersTest, OnlyRSAKeysAreHandled) {
  Pkey ec(EVP_EC_gen("P-256"));
  EXPECT_FALSE(pemBlockForKey(ec.get()).has_value());
  EXPECT_EQ(publicKey(ec.get()), nullptr);
  EXPECT_FALSE(pemBlockForKey(nullptr).has_value());
}

}  // namespace
}  // namespace replicator::crypt
