// The writer's answers to uploads it refuses before reading their body, over
// HTTP/2 with a 2 MiB body still on its way: clients that send the whole body
// before they read the answer (libcurl) and clients that stop at the answer
// (nghttp) both get the exact status and text, and nothing is written.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "tests/disklab/guard.h"
#include "tests/e2e/services.h"

DISKLAB_GUARD_ALL_TESTS();

namespace e2e {
namespace {

constexpr size_t kDisk = 8 << 20;
constexpr size_t kBody = 2 << 20;

struct NghttpResult {
  int exit = -1;
  long status = 0;
  std::string body;
};

// One POST through nghttp: the body from a file, the response body from its
// standard output, the status from its HAR record.
NghttpResult Nghttp(const Certs& certs, int port, const std::string& path,
                    const std::vector<std::string>& headers, const std::string& body_file,
                    const TempDir& dir) {
  std::string har = dir / "har.json";
  std::string cmd = "nghttp -r '" + har + "' -d '" + body_file + "' --cert '" +
                    (certs / "client-cert.pem") + "' --key '" + (certs / "client-key.pem") + "'";
  for (const auto& h : headers) cmd += " -H '" + h + "'";
  cmd += " 'https://127.0.0.1:" + std::to_string(port) + path + "' 2>/dev/null";
  NghttpResult r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.body.append(buf, n);
  r.exit = pclose(p);
  std::string record = ReadWhole(har);
  size_t at = record.find("\"status\": ");
  if (at != std::string::npos) r.status = strtol(record.c_str() + at + 10, nullptr, 10);
  return r;
}

TEST(WriterEarlyAnswers, Http2ClientsReadThemWithTheBodyUnsent) {
  Certs certs;
  Writer writer(certs);
  ASSERT_TRUE(writer.Ready()) << writer.child().Stderr();
  Client owner(certs, writer.port(), Proto::kH2);
  ASSERT_EQ(owner.Get("/api/v1/dev/sdb/acquire", {Tok("owner")}).status, 200);
  const std::string before = DeviceBytes("/dev/sdb", kDisk);

  const std::string body(kBody, 'w');
  TempDir dir;
  const std::string body_file = dir / "body";
  {
    FILE* fp = fopen(body_file.c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    ASSERT_EQ(fwrite(body.data(), 1, body.size(), fp), body.size());
    fclose(fp);
  }
  struct {
    const char* what;
    std::string path;
    std::vector<std::string> headers;
    long status;
    std::string text;
  } cases[] = {
      {"no token", "/api/v1/dev/sdb", {}, 400, "missing X-Client-Token"},
      {"another client's token",
       "/api/v1/dev/sdb",
       {Tok("intruder")},
       400,
       "\"disk already acquired by other client\""},
      {"a disk not acquired", "/api/v1/dev/sdc", {Tok("owner")}, 400, "\"disk not acquired\""},
      {"an offset that is no number",
       "/api/v1/dev/sdb",
       {Tok("owner"), "X-Write-Offset: 12abc"},
       400,
       "X-Write-Offset must be int: \"strconv.ParseInt: parsing \\\"12abc\\\": invalid syntax\""},
      {"a negative offset",
       "/api/v1/dev/sdb",
       {Tok("owner"), "X-Write-Offset: -1"},
       500,
       "server encountered an error: seek /dev/sdb: invalid argument"},
      {"an offset past the end",
       "/api/v1/dev/sdb",
       {Tok("owner"), "X-Write-Offset: " + std::to_string(kDisk + 1)},
       500,
       "server encountered an error: seek /dev/sdb: invalid argument"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Client c(certs, writer.port(), Proto::kH2);
    Response r = c.Post(k.path, k.headers, body);
    EXPECT_EQ(r.code, CURLE_OK) << r.error;
    EXPECT_EQ(r.http_version, "2");
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.body, k.text);

    NghttpResult n = Nghttp(certs, writer.port(), k.path, k.headers, body_file, dir);
    EXPECT_EQ(n.exit, 0);
    EXPECT_EQ(n.status, k.status);
    EXPECT_EQ(n.body, k.text);
  }
  EXPECT_TRUE(DeviceBytes("/dev/sdb", kDisk) == before) << "a refused write reached the disk";
  // The connection that acquired the disk still serves.
  EXPECT_EQ(owner.Get("/api/v1/dev/sdb/release", {Tok("owner")}).status, 200);
}

}  // namespace
}  // namespace e2e
