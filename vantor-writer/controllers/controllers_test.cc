/*
 * Checks the handlers' answers without a network. Table tests cover the number parser and the
 * error mapping; then a fixture with a started worker over an empty directory passes built
 * requests to the handlers and compares what a recorder received. No disk is ever acquired, so a
 * write that passes the handler's own checks ends in "disk not acquired", and the tests read that
 * answer as proof that the request got as far as the worker.
 */
#include "vantor-writer/controllers/controllers.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/http/testing/recorder.h"
#include "vantor-writer/errors/errors.h"

namespace writer::controllers {
namespace {

using platform::http::testing::RequestBuilder;
using platform::http::testing::ResponseRecorder;

TEST(GetHeaderValueAsInt, Table) {
  struct {
    std::string in;
    int64_t want;
    // Empty for a row that must parse; otherwise the whole error text, and want is not looked at.
    std::string err;
  } cases[] = {
      {"", 0, ""},
      {"0", 0, ""},
      {"1048576", 1048576, ""},
      {"+17", 17, ""},
      {"-1", -1, ""},
      {"007", 7, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808", 0,
       "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", 0,
       "strconv.ParseInt: parsing \"-9223372036854775809\": value out of range"},
      // As strconv: the digit that overflows decides, before the "x".
      {"99999999999999999999x", 0,
       "strconv.ParseInt: parsing \"99999999999999999999x\": value out of range"},
      {"12abc", 0, "strconv.ParseInt: parsing \"12abc\": invalid syntax"},
      {" 1", 0, "strconv.ParseInt: parsing \" 1\": invalid syntax"},
      {"1 ", 0, "strconv.ParseInt: parsing \"1 \": invalid syntax"},
      {"+", 0, "strconv.ParseInt: parsing \"+\": invalid syntax"},
      {"-", 0, "strconv.ParseInt: parsing \"-\": invalid syntax"},
      {"0x10", 0, "strconv.ParseInt: parsing \"0x10\": invalid syntax"},
      {"1_000", 0, "strconv.ParseInt: parsing \"1_000\": invalid syntax"},
      {"1e3", 0, "strconv.ParseInt: parsing \"1e3\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto r = getHeaderValueAsInt(c.in);
    if (c.err.empty()) {
      // A failed ASSERT leaves the test at once, so the value is not read from a failed result,
      // but the rows after it do not run either.
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

// Pins that errors are recognised by identity or kind, not by text: the shared ErrChecksumMismatch
// gives 400, while a new error reading "checksum mismatch" gives 500. It also pins the quoting,
// which the acquire and access errors get and the others do not. ErrTimeout has no status of its
// own and falls through to 500.
TEST(WriteWorkerError, StatusAndBody) {
  struct {
    platform::Error err;
    int status;
    std::string body;
  } cases[] = {
      {errors::ErrAlreadyAcquired, 400, "\"disk already acquired by other client\""},
      {errors::ErrNotAcquired, 400, "\"disk not acquired\""},
      {errors::ErrAccessDenied, 401, "\"access denied\""},
      {errors::ErrTimeout, 500, "server encountered an error: timeout error"},
      {errors::ErrChecksumMismatch, 400, "checksum mismatch"},
      {errors::ErrTooLarge, 413, "request body too large for a checksummed write (64 MiB at most)"},
      {platform::Error::WithKind("invalid X-Checksum-Xxhash header", errors::kBadChecksumHeader),
       400, "invalid X-Checksum-Xxhash header"},
      {platform::Error::New("checksum mismatch"), 500,
       "server encountered an error: checksum mismatch"},
      // Same text as a shared value, but not that value.
      {platform::Error::New("disk not acquired"), 500,
       "server encountered an error: disk not acquired"},
      {platform::Error::New("100% \"done\""), 500, "server encountered an error: 100% \"done\""},
  };
  for (const auto& c : cases) {
    ResponseRecorder w;
    WriteWorkerError(w, c.err);
    EXPECT_EQ(w.code, c.status) << c.body;
    EXPECT_EQ(w.body, c.body);
  }
}

// Requests the handlers refuse before the worker has anything to do with
// the disk (the worker's device directory is empty).
class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        std::filesystem::temp_directory_path() / ("writer-controllers-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    storage::WorkerOptions o;
    // Disk names are looked up below this directory, so "sdb" in a request means dir_/sdb and not
    // a device of the machine running the test.
    o.dev_dir = dir_.string();
    worker_ = storage::NewWriterWorker(o);
    ASSERT_TRUE(worker_->Start().ok());
    // The handlers only borrow the pointer. The fixture's worker_ keeps ownership and outlives the
    // test body, where the calls through h_ are made.
    h_.Worker = worker_.get();
  }
  void TearDown() override {
    // Stopped first, while the directory the worker was given still exists.
    EXPECT_TRUE(worker_->Stop().ok());
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
  std::unique_ptr<storage::WriterWorker> worker_;
  DiskHandlers h_;
};

// Calls three handlers through member pointers with one table, and compares the process log as
// well as the response. Failed logs only statuses of 500 and up, so the rows answered with 200 or
// 400 expect an empty log.
TEST_F(HandlerTest, Refusals) {
  using Fn =
      void (DiskHandlers::*)(platform::http::ResponseWriter&, platform::http::Request&) const;
  struct {
    const char* name;
    Fn fn;
    std::string method, disk, token, offset, length;
    int status;
    std::string body;
    std::string logged = "";  // the process log line (after the date), only for a 5xx
  } cases[] = {
      {"write without token", &DiskHandlers::RawDiskHandler, "POST", "sdb", "", "", "", 400,
       "missing X-Client-Token"},
      {"acquire without token", &DiskHandlers::RawDiskAqcuire, "GET", "sdb", "", "", "", 400,
       "missing X-Client-Token"},
      {"release without token", &DiskHandlers::RawDiskRelease, "GET", "sdb", "", "", "", 400,
       "missing X-Client-Token"},
      {"write without disk", &DiskHandlers::RawDiskHandler, "POST", "", "t", "", "", 400,
       "missing diskName"},
      {"acquire without disk", &DiskHandlers::RawDiskAqcuire, "GET", "", "t", "", "", 400,
       "missing diskName"},
      {"offset not a number", &DiskHandlers::RawDiskHandler, "POST", "sdb", "t", "12abc", "", 400,
       "X-Write-Offset must be int: \"strconv.ParseInt: parsing \\\"12abc\\\": invalid syntax\""},
      {"length not a number", &DiskHandlers::RawDiskHandler, "POST", "sdb", "t", "5", "five", 400,
       "invalid content-length"},
      {"write to a disk not acquired", &DiskHandlers::RawDiskHandler, "POST", "sdb", "t", "", "4",
       400, "\"disk not acquired\""},
      {"release of a disk never acquired", &DiskHandlers::RawDiskRelease, "GET", "sdb", "t", "", "",
       200, ""},
      {"acquire of a missing disk", &DiskHandlers::RawDiskAqcuire, "GET", "sdb", "t", "", "", 500,
       "server encountered an error: stat " + dir_.string() + "/sdb: no such file or directory",
       "acquire of \"sdb\" from 192.0.2.1:1234 failed (500): \"stat " + dir_.string() +
           "/sdb: no such file or directory\"\n"},
      // A name from the URL ("%0A" decoded) stays on its one log line.
      {"acquire of a name holding a line end", &DiskHandlers::RawDiskAqcuire, "GET", "sd\nb", "t",
       "", "", 500,
       "server encountered an error: stat " + dir_.string() + "/sd\nb: no such file or directory",
       "acquire of \"sd\\nb\" from 192.0.2.1:1234 failed (500): \"stat " + dir_.string() +
           "/sd\\nb: no such file or directory\"\n"},
  };
  for (const auto& c : cases) {
    std::string path = "/api/v1/dev/";
    // Only the line end is escaped, since a URL cannot hold a raw one: "sd\nb" becomes "sd%0Ab".
    // The handler does not parse this path; it takes the name from vars, where it is already
    // decoded.
    for (char ch : c.disk) path += ch == '\n' ? std::string("%0A") : std::string(1, ch);
    RequestBuilder rb(c.method, path);
    // An empty field leaves its part out of the request altogether, so the rows without a disk or
    // token test a missing entry, not an empty one.
    if (!c.disk.empty()) rb.get().vars["diskName"] = c.disk;
    if (!c.token.empty()) rb.Header("X-Client-Token", c.token);
    if (!c.offset.empty()) rb.Header("X-Write-Offset", c.offset);
    // RawDiskHandler parses the length from the header text itself, which is why "five" can reach
    // it and "4" needs no matching body.
    if (!c.length.empty()) rb.Header("Content-Length", c.length);
    ResponseRecorder w;
    ::testing::internal::CaptureStderr();
    (h_.*c.fn)(w, rb);
    // Ends the capture begun just before the call. GoogleTest allows one stderr capture at a time,
    // so each round must finish its own before the next begins.
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(w.code, c.status) << c.name;
    EXPECT_EQ(w.body, c.body) << c.name;
    // Respond sets no type for its plain-text bodies, unlike the JSON answers of DiskInfo and
    // DiskChecksums.
    EXPECT_FALSE(w.header().Has("Content-Type")) << c.name;
    // The first 20 characters are the date prefix, which differs from run to run, so they are cut
    // off. A log of 20 characters or fewer is compared whole, which also keeps substr from
    // starting past the end of an empty one.
    EXPECT_EQ(log.size() > 20 ? log.substr(20) : log, c.logged) << c.name;
  }
}

// "X-Write-Durable" asks with "1" and not with "0" or nothing; any other value
// is refused before the worker sees the write, since the client may have
// meant durability by it.
TEST_F(HandlerTest, DurableHeaderValues) {
  struct {
    std::vector<std::string> values;  // one header line each
    int status;
    std::string body;
  } cases[] = {
      {{}, 400, "\"disk not acquired\""},
      {{""}, 400, "\"disk not acquired\""},
      {{"0"}, 400, "\"disk not acquired\""},
      {{"1"}, 400, "\"disk not acquired\""},
      {{"1", "yes"}, 400, "\"disk not acquired\""},  // the first value counts
      {{"yes"}, 400, "X-Write-Durable must be 0 or 1"},
      {{"true"}, 400, "X-Write-Durable must be 0 or 1"},
      {{"2"}, 400, "X-Write-Durable must be 0 or 1"},
      {{"01"}, 400, "X-Write-Durable must be 0 or 1"},
  };
  // Both outcomes are 400, so the body tells them apart: a value the handler takes leads on to the
  // worker's "disk not acquired", a refused one to the text about the header.
  for (const auto& c : cases) {
    RequestBuilder rb("POST", "/api/v1/dev/sdb");
    rb.get().vars["diskName"] = "sdb";
    rb.Header("X-Client-Token", "t");
    // Adds one header line per value. For {"1", "yes"} the handler's FirstValue returns "1", and
    // "yes" is not examined.
    for (const auto& v : c.values) rb.Header("X-Write-Durable", v);
    ResponseRecorder w;
    h_.RawDiskHandler(w, rb);
    // Calling front() on an empty vector is undefined, so the row without the header gets a label
    // of its own.
    const std::string what = c.values.empty() ? "(none)" : c.values.front();
    EXPECT_EQ(w.code, c.status) << what;
    EXPECT_EQ(w.body, c.body) << what;
  }
}

// A malformed or doubled checksum header is refused only after the checks
// every write passes first: the token, the offset, the length and the disk.
TEST_F(HandlerTest, ChecksumHeadersAfterTheOtherChecks) {
  // RawDiskHandler copies both checksum headers into the payload unparsed and leaves judging them
  // to the worker. Each row therefore sends checksum headers, most of them malformed or doubled,
  // and still expects the text of an earlier check.
  const std::string sha = "X-Checksum-Sha256", xxh = "X-Checksum-Xxhash";
  struct {
    const char* name;
    std::string token, offset, length;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  } cases[] = {
      {"no token", "", "", "", {{sha, "XYZ"}}, 400, "missing X-Client-Token"},
      {"bad offset",
       "t",
       "x",
       "",
       {{sha, "XYZ"}, {xxh, "1"}},
       400,
       "X-Write-Offset must be int: \"strconv.ParseInt: parsing \\\"x\\\": invalid syntax\""},
      {"bad length", "t", "", "x", {{xxh, "-1"}}, 400, "invalid content-length"},
      {"disk not acquired", "t", "", "", {{sha, "XYZ"}}, 400, "\"disk not acquired\""},
      {"both, disk not acquired",
       "t",
       "",
       "",
       {{sha, std::string(64, 'a')}, {xxh, "1"}},
       400,
       "\"disk not acquired\""},
  };
  for (const auto& c : cases) {
    RequestBuilder rb("POST", "/api/v1/dev/sdb");
    // Set in every row, as the router would do, so that TokenAndDisk can refuse only for the
    // token.
    rb.get().vars["diskName"] = "sdb";
    if (!c.token.empty()) rb.Header("X-Client-Token", c.token);
    if (!c.offset.empty()) rb.Header("X-Write-Offset", c.offset);
    if (!c.length.empty()) rb.Header("Content-Length", c.length);
    for (const auto& [k, v] : c.headers) rb.Header(k, v);
    ResponseRecorder w;
    h_.RawDiskHandler(w, rb);
    EXPECT_EQ(w.code, c.status) << c.name;
    EXPECT_EQ(w.body, c.body) << c.name;
  }
}

}  // namespace
}  // namespace writer::controllers
