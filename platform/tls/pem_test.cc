/*
 * Checks the PEM decoder on small literal inputs. Blocks flattens the result of DecodeAllPem into
 * strings, so a table can state the expected outcome of each input, including those where
 * malformed blocks must be skipped. A second test calls DecodePem directly to check how far it
 * moves the caller's view.
 */
#include "platform/tls/pem.h"

#include <gtest/gtest.h>

namespace platform::tls {
namespace {

// "TYPE:bytes" for each block found, "+h" marking headers.
std::vector<std::string> Blocks(std::string_view data) {
  std::vector<std::string> out;
  for (const PemBlock& b : DecodeAllPem(data)) {
    // A block of type A with headers and body "hi" becomes "A+h:hi"; without headers it is "A:hi".
    out.push_back(b.type + (b.has_headers ? "+h" : "") + ":" + b.bytes);
  }
  return out;
}

TEST(PemTest, DecodesBlocksAndSkipsMalformedOnes) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string in;
    V want;
  };
  // The body "aGVsbG8=" decodes to "hello" and "aGk=" to "hi". An empty want means that no block
  // is found, which the decoder does not report as an error. Where a bad block precedes a good
  // one, the good one must still come out.
  const Case cases[] = {
      {"one block", "-----BEGIN A-----\naGVsbG8=\n-----END A-----\n", V{"A:hello"}},
      {"no final line end", "-----BEGIN A-----\naGVsbG8=\n-----END A-----", V{"A:hello"}},
      {"text around",
       "intro\n-----BEGIN A-----\naGk=\n-----END A-----\nmiddle\n"
       "-----BEGIN B-----\naGk=\n-----END B-----\noutro",
       V{"A:hi", "B:hi"}},
      {"empty body", "-----BEGIN A-----\n-----END A-----\n", V{"A:"}},
      {"CRLF and trailing blanks", "-----BEGIN A-----  \r\naGVs\r\nbG8=\r\n-----END A-----\r\n",
       V{"A:hello"}},
      {"blanks and tabs inside the body", "-----BEGIN A-----\naGV s\tbG8=\n-----END A-----\n",
       V{"A:hello"}},
      {"headers", "-----BEGIN A-----\nProc-Type: 4,ENCRYPTED\nX: y\n\naGk=\n-----END A-----\n",
       V{"A+h:hi"}},
      {"BEGIN not at a line start", "x-----BEGIN A-----\naGk=\n-----END A-----\n", V{}},
      {"END of another type",
       "-----BEGIN A-----\naGk=\n-----END B-----\n"
       "-----BEGIN C-----\naGk=\n-----END C-----\n",
       V{"C:hi"}},
      {"text after END on its line", "-----BEGIN A-----\naGk=\n-----END A----- x\n", V{}},
      {"bad base64",
       "-----BEGIN A-----\naGk\n-----END A-----\n-----BEGIN B-----\naGk=\n"
       "-----END B-----\n",
       V{"B:hi"}},
      {"padding in the middle", "-----BEGIN A-----\naGk=aGk=\n-----END A-----\n", V{}},
      {"no END", "-----BEGIN A-----\naGk=\n", V{}},
      {"BEGIN line without dashes", "-----BEGIN A\naGk=\n-----END A-----\n", V{}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Blocks(c.in), c.want) << c.name;
  }
}

TEST(PemTest, AdvancesPastEachBlockOnly) {
  std::string_view data = "-----BEGIN A-----\naGk=\n-----END A-----\nrest";
  auto b = DecodePem(data);
  ASSERT_TRUE(b.has_value());
  // The line end after END is consumed with the block, so the view starts exactly at the following
  // text.
  EXPECT_EQ(data, "rest");
  EXPECT_FALSE(DecodePem(data).has_value());
  // A call that finds nothing must leave the view as it was, so the caller still holds the unread
  // text.
  EXPECT_EQ(data, "rest");
}

}  // namespace
}  // namespace platform::tls
