// A suite of tests against one writer: the program started once for the
// suite (in the disk lab), each test talking to it with libcurl over the
// suite's protocol, HTTP/1.1 or HTTP/2.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "tests/e2e/services.h"

namespace e2e {

// The fixture of a suite parameterised by protocol: Suite is the suite's
// own class (class WriterApi : public WriterSuite<WriterApi> {}), so that
// each suite has a writer of its own.
template <class Suite>
class WriterSuite : public ::testing::TestWithParam<Proto> {
 protected:
  static void SetUpTestSuite() {
    certs_ = new Certs();
    writer_ = new Writer(*certs_);
    ASSERT_TRUE(writer_->Ready()) << writer_->child().Stderr();
  }
  static void TearDownTestSuite() {
    writer_->child().Signal(SIGTERM);
    EXPECT_EQ(writer_->child().Wait(20s), 0) << writer_->child().Stderr();
    delete writer_;
    delete certs_;
    writer_ = nullptr;
    certs_ = nullptr;
  }

  Client NewClient() { return Client(*certs_, writer_->port(), GetParam()); }

  // A token of this test and protocol, so that no two tests, nor the two
  // runs of one, share one.
  std::string Token() const {
    return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
           ProtoName(GetParam());
  }

  // A response to a request the writer may answer before reading its body
  // (see e2e::ExpectResponse).
  static void ExpectResponse(const Response& r, long status, const std::string& body,
                             const std::string& what) {
    e2e::ExpectResponse(GetParam(), writer_->child(), r, status, body, what);
  }

  static inline Certs* certs_ = nullptr;
  static inline Writer* writer_ = nullptr;
};

}  // namespace e2e
