// The disk query and raw read handlers behind the real router and server
// (mutual TLS on loopback, libcurl as the client), over hand-made volumes in
// the process registry: the states a checksumming run passes through, change
// detection against an earlier state, and the exact bodies and headers.
// Real disks are covered by the lab's end-to-end tests.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/http/server.h"
#include "platform/http/testing/client.h"
#include "platform/tls/tls.h"
#include "tests/testcerts/testcerts.h"
#include "vantor-replicator/routers/routers.h"
#include "vantor-replicator/storage/registry.h"
#include "vantor-replicator/storage/storage.h"
#include "vantor-replicator/worker/testing_util.h"

namespace replicator::controllers {
namespace {

namespace http = platform::http;
using http::testing::ClientOptions;
using http::testing::Proto;
using http::testing::Response;
using storage::BlockVolume;
using storage::ChecksumStatus;
using storage::DiskChunk;
using ::testing::HasSubstr;
using testing_util::StderrCapture;

constexpr const char* kTextPlain = "text/plain; charset=utf-8";

// The indented form of a chunk list, as the API writes it.
std::string ChunksJson(const std::vector<DiskChunk>& chunks) {
  return storage::MarshalIndent(chunks);
}

class HandlersTest : public ::testing::TestWithParam<Proto> {
 protected:
  static void SetUpTestSuite() {
    const auto& certs = testcerts::Get().main;
    auto tls = platform::tls::NewServerConfig(certs.ca_cert, certs.srv_cert, certs.srv_key,
                                              "failed to parse root certificate");
    ASSERT_TRUE(tls.ok()) << tls.error().message();
    server_ = new http::Server("127.0.0.1:0", routers::GetRouter(), tls.value());
    platform::Error err = server_->Listen();
    ASSERT_FALSE(err) << err.message();
    serve_ = new std::thread([] { (void)server_->Serve(); });
  }
  static void TearDownTestSuite() {
    if (server_ != nullptr) {
      (void)server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(20));
    }
    if (serve_ != nullptr) {
      serve_->join();
      delete serve_;
    }
    delete server_;
    server_ = nullptr;
    serve_ = nullptr;
  }
  void TearDown() override {
    for (const auto& name : added_) storage::GetVolumeRegistry().Delete(name);
  }

  Response Get(const std::string& path, const std::string& method = "GET",
               std::vector<std::string> headers = {}) {
    const auto& certs = testcerts::Get().main;
    ClientOptions o;
    o.proto = GetParam();
    o.ca_file = certs.ca_cert;
    o.cert_file = certs.client_cert;
    o.key_file = certs.client_key;
    o.headers = std::move(headers);
    Response r = http::testing::Do(o, method, http::testing::Url(server_->Port(), path));
    EXPECT_TRUE(r.ok()) << r.error;
    return r;
  }

  // A registered volume named name, of size bytes with chunks of chunk;
  // setup changes its fixed fields before it is shared.
  std::shared_ptr<BlockVolume> Add(const std::string& name, int64_t size, int64_t chunk,
                                   const std::function<void(BlockVolume&)>& setup = nullptr) {
    auto v = std::make_shared<BlockVolume>();
    v->Name = name;
    v->Path = "/dev/" + name;
    v->Size = size;
    v->ChunkSize = chunk;
    v->ChecksumAlgo = "sha256";
    ChecksumStatus st;
    st.TotalChunks = v->chunkCount();
    v->SetChecksumStatus(st);
    if (setup) setup(*v);
    EXPECT_FALSE(storage::GetVolumeRegistry().Add(v));
    added_.push_back(name);
    return v;
  }

  static http::Server* server_;
  static std::thread* serve_;
  std::vector<std::string> added_;
};

http::Server* HandlersTest::server_ = nullptr;
std::thread* HandlersTest::serve_ = nullptr;

// A run's life as the chunk and change endpoints see it: no chunks yet, all
// handed out but results outstanding, failed at the end, and done.
TEST_P(HandlersTest, ChunksAndChangesFollowTheRun) {
  auto vol = Add("hta", 3 * 4096, 4096);
  const std::vector<DiskChunk> chunks = {{0, 4096, "a"}, {4096, 4096, "b"}, {8192, 4096, "c"}};
  struct Stage {
    const char* name;
    int64_t percentage;
    bool published;
    long changes_status;
    std::string changes_error;  // logged, quoted; never sent
  };
  const std::vector<Stage> stages = {
      {"not started", 0, false, 500, "\"Disk (/dev/hta) not yet checksummed\""},
      {"two of three handed out", 66, false, 500, "\"Disk (/dev/hta) not yet checksummed\""},
      {"all handed out, results outstanding", 100, false, 500, "\"No chunks found for /dev/hta\""},
      {"done", 100, true, 200, ""},
  };
  for (const Stage& s : stages) {
    SCOPED_TRACE(s.name);
    vol->UpdateChecksumStatus([&](ChecksumStatus& st) { st.Percentage = s.percentage; });
    if (s.published) vol->PublishChunks(chunks);

    Response c = Get("/api/v1/dev/hta/chunks");
    EXPECT_EQ(c.status, 200);
    EXPECT_EQ(c.body, s.published ? ChunksJson(chunks) : "[]");
    EXPECT_EQ(c.header.Get("Content-Type"), kTextPlain);

    StderrCapture log;
    Response ch = Get("/api/v1/dev/hta/chunks/changes");
    EXPECT_EQ(ch.status, s.changes_status);
    if (s.changes_status == 500) {
      EXPECT_EQ(ch.body, "");
      EXPECT_EQ(ch.header.Get("Content-Type"), "");
      EXPECT_THAT(log.Text(), HasSubstr(s.changes_error));
    } else {
      // no earlier state: every chunk counts as changed
      EXPECT_EQ(ch.body, ChunksJson(chunks));
    }
  }
}

// Changes against an earlier state, by position of the checksum texts only.
TEST_P(HandlersTest, ChangesAgainstTheEarlierState) {
  struct Case {
    const char* name;
    std::vector<std::string> now, before;
    std::vector<int> want;  // indexes of the chunks reported
  };
  const std::vector<Case> cases = {
      {"unchanged", {"a", "b", "c"}, {"a", "b", "c"}, {}},
      {"changed in the middle", {"a", "X", "c"}, {"a", "b", "c"}, {1}},
      {"grown", {"a", "X", "c", "d"}, {"a", "b"}, {1, 2, 3}},
      {"shrunk", {"X", "b"}, {"a", "b", "c", "d"}, {0}},
      {"earlier state without chunks", {"a", "b"}, {}, {0, 1}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "htc" + std::to_string(n++);
    std::vector<DiskChunk> now, before;
    for (size_t i = 0; i < c.now.size(); ++i) now.push_back({int64_t(i) * 512, 512, c.now[i]});
    // offsets and lengths of the earlier chunks play no part
    for (size_t i = 0; i < c.before.size(); ++i) before.push_back({7, 1, c.before[i]});
    auto prev = std::make_shared<BlockVolume>();
    prev->Path = "/dev/earlier";
    if (!before.empty()) prev->PublishChunks(before);
    auto vol = Add(name, static_cast<int64_t>(c.now.size()) * 512, 512,
                   [&](BlockVolume& v) { v.SetPreviousState(prev); });
    vol->PublishChunks(now);
    vol->UpdateChecksumStatus([](ChecksumStatus& st) { st.Percentage = 100; });

    std::vector<DiskChunk> want;
    for (int i : c.want) want.push_back(now[static_cast<size_t>(i)]);
    Response r = Get("/api/v1/dev/" + name + "/chunks/changes/");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, ChunksJson(want));
  }
}

// skipZeros leaves out full chunks of zeros only; its value is a boolean in
// the strict sense, first value counting.
TEST_P(HandlersTest, SkipZerosLeavesOutFullZeroChunksOnly) {
  auto vol = Add("htz", 2 * 4096 + 100, 4096);
  auto hasher = crypt::NewHash("sha256");
  ASSERT_TRUE(hasher.ok());
  const std::string zeros(4096, '\0');
  (void)(*hasher)->Write(zeros.data(), zeros.size());
  const std::string zero = (*hasher)->Checksum();
  // the short last chunk of zeros has another checksum and is always kept
  const std::vector<DiskChunk> chunks = {{0, 4096, zero}, {4096, 4096, "data"}, {8192, 100, "z"}};
  vol->PublishChunks(chunks);
  vol->UpdateChecksumStatus([](ChecksumStatus& st) { st.Percentage = 100; });
  const std::vector<DiskChunk> skipped(chunks.begin() + 1, chunks.end());
  struct Case {
    const char* query;
    bool skip;
  };
  for (const Case& c : std::vector<Case>{{"", false},
                                         {"?skipZeros=1", true},
                                         {"?skipZeros=True", true},
                                         {"?skipZeros=yes", false},
                                         {"?skipZeros=0&skipZeros=1", false},
                                         {"?skipzeros=1", false}}) {
    SCOPED_TRACE(c.query);
    Response r = Get(std::string("/api/v1/dev/htz/chunks") + c.query);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, ChunksJson(c.skip ? skipped : chunks));
  }
}

// What a client can put into a record (hints and error texts from a state
// file or the system) comes back escaped and byte for byte, never treated as
// a format.
TEST_P(HandlersTest, RecordTextsAreDeliveredAsEncoded) {
  auto vol = Add("htp", 4096, 4096, [](BlockVolume& v) {
    v.Hints = {{"b", "100%s <x> & \"q\""}, {"a", "%d"}};
  });
  vol->UpdateChecksumStatus([](ChecksumStatus& st) {
    st.Status = "error";
    st.ErrorMessage = "failed to read disk at pos 0: %v";
  });
  Response r = Get("/api/v1/dev/htp");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, storage::MarshalIndent(vol->Snapshot()));
  EXPECT_THAT(r.body, HasSubstr("\"hints\": {\n        \"a\": \"%d\",\n        \"b\": \"100%s "
                                "\\u003cx\\u003e \\u0026 \\\"q\\\"\"\n    },"));
  EXPECT_THAT(r.body, HasSubstr("\"error-message\": \"failed to read disk at pos 0: %v\""));
  EXPECT_EQ(r.header.Get("Content-Type"), kTextPlain);
}

// Names that are not registered, and a registered device whose node cannot
// be opened.
TEST_P(HandlersTest, UnknownNamesAndUnopenableDevices) {
  for (const char* path : {"/api/v1/dev/htnone", "/api/v1/dev/htnone/", "/api/v1/dev/htnone/chunks",
                           "/api/v1/dev/htnone/chunks/changes", "/device/htnone"}) {
    SCOPED_TRACE(path);
    Response r = Get(path);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "resource not found");
    EXPECT_EQ(r.header.Get("Content-Type"), kTextPlain);
  }
  Add("htgone", 4096, 4096,
      [](BlockVolume& v) { v.Path = "/nonexistent-dir-for-handlers-test/htgone"; });
  StderrCapture log;
  for (const char* method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    Response r = Get("/device/htgone", method);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "");
  }
  // the open error as the system spells it elsewhere in the log
  EXPECT_EQ(log.CountLines("failed to open device /nonexistent-dir-for-handlers-test/htgone: "
                           "\"open /nonexistent-dir-for-handlers-test/htgone: no such file or "
                           "directory\""),
            2);
}

// The raw read serves the registered path (here a plain file standing in
// for a device node), whole or in ranges.
TEST_P(HandlersTest, RawReadServesTheRegisteredPath) {
  char tmpl[] = "/tmp/handlers-test-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::string data;
  for (int i = 0; i < 3000; ++i) data.push_back(static_cast<char>(i * 7 % 251));
  std::ofstream(tmpl, std::ios::binary) << data;
  Add("htraw", static_cast<int64_t>(data.size()), 1024, [&](BlockVolume& v) { v.Path = tmpl; });

  Response whole = Get("/device/htraw");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, data);
  Response head = Get("/device/htraw/", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header.Get("Content-Length"), "3000");
  EXPECT_EQ(head.header.Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(head.body, "");
  Response chunk = Get("/device/htraw", "GET", {"Range: bytes=1024-2047"});
  EXPECT_EQ(chunk.status, 206);
  EXPECT_EQ(chunk.header.Get("Content-Range"), "bytes 1024-2047/3000");
  EXPECT_EQ(chunk.body, data.substr(1024, 1024));
  ::unlink(tmpl);
}

INSTANTIATE_TEST_SUITE_P(Both, HandlersTest, ::testing::Values(Proto::kHttp1, Proto::kHttp2),
                         [](const auto& info) {
                           return std::string(info.param == Proto::kHttp1 ? "HTTP1" : "HTTP2");
                         });

}  // namespace
}  // namespace replicator::controllers
