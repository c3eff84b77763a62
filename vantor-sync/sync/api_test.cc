/*
 * Checks the parsers of disk arguments and JSON records, and the waits between polls, mostly with
 * tables of inputs and expected results. One full record, kDisk, serves both the test of single
 * fields and the test of lists. The short records elsewhere name only the members that matter to
 * their case, relying on the parser to leave the others at their defaults. The tests share no
 * state and can run in any order.
 */
#include "vantor-sync/sync/api.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vsync::sync {
namespace {

TEST(DiskSpecTest, Forms) {
  // source and dest are compared only where ok is true; the refused rows leave them empty.
  struct Case {
    const char* arg;
    bool ok;
    const char* source;
    const char* dest;
  };
  const Case cases[] = {
      {"sdb", true, "sdb", "sdb"},
      {"sdb:sdc", true, "sdb", "sdc"},
      {"nvme0n1:sdc", true, "nvme0n1", "sdc"},
      {"", false, "", ""},
      {":sdc", false, "", ""},
      {"sdb:", false, "", ""},
      {"sdb:sdc:sdd", false, "", ""},  // a name holds no colon
      {"/dev/sdb", false, "", ""},     // a name, never a path
      {"../sda", false, "", ""},
      {"sdb:..", false, "", ""},
      {".", false, "", ""},
      {"sd b", false, "", ""},
      {"sdb\n", false, "", ""},
  };
  for (const Case& c : cases) {
    auto r = ParseDiskSpec(c.arg);
    // ASSERT, since reading the result of a failed parse, or the error of a good one, would make
    // no sense below.
    ASSERT_EQ(r.ok(), c.ok) << c.arg;
    if (c.ok) {
      EXPECT_EQ(r->source, c.source);
      EXPECT_EQ(r->dest, c.dest);
    } else {
      EXPECT_NE(r.error().message().find("invalid disk"), std::string::npos);
    }
  }
}

TEST(DiskSpecTest, Lists) {
  auto r = ParseDiskSpecs({"sdb:sdd", "sdc"});
  ASSERT_TRUE(r.ok());
  // Order is kept, and "sdc" alone stands for both sides. The comparison uses DiskSpec's defaulted
  // operator==.
  EXPECT_EQ(*r, (std::vector<DiskSpec>{{"sdb", "sdd"}, {"sdc", "sdc"}}));
  // Two copies into one destination, or one source twice, or nothing.
  const std::vector<std::vector<std::string>> bad = {
      {"sdb:sdd", "sdc:sdd"}, {"sdb", "sdb:sdc"}, {}, {"sdb", "/x"}};
  // The last list fails on its second argument, after a good first one: no partial result comes
  // back.
  for (const auto& args : bad) EXPECT_FALSE(ParseDiskSpecs(args).ok()) << args.size();
}

// A record as the replicator writes it (indented, every key).
constexpr char kDisk[] = R"({
    "device-path": "/dev/sdb",
    "device-name": "sdb",
    "size": 10485761,
    "checksum-algorithm": "xxhash",
    "chunk-size": 10485760,
    "chunks": [
        {
            "offset": 0,
            "length": 10485760,
            "checksum": "18446744073709551615"
        },
        {
            "offset": 10485760,
            "length": 1,
            "checksum": "7"
        }
    ],
    "hints": {
        "a\u003cb": "x%sy"
    },
    "logical-sector-size": 512,
    "physical-sector-size": 4096,
    "partitions": [
        {
            "name": "sdb1",
            "sectors": 2048,
            "uuid": "u",
            "fs": "ext4",
            "start-sector": 2048,
            "end-sector": 4095,
            "alignment-offset": 0
        }
    ],
    "alignment-offset": 0,
    "has-mounted-partitions": true,
    "checksum-status": {
        "status": "idle",
        "total-chunks": 2,
        "completed-chunks": 2,
        "percentage": 100
    }
})";

// The disk is one byte longer than its 10485760-byte chunk size, so the second chunk starts at
// 10485760 and has length 1.
TEST(ApiTest, DiskRecord) {
  auto d = ParseDisk(kDisk);
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->name, "sdb");
  EXPECT_EQ(d->size, 10485761);
  EXPECT_EQ(d->algorithm, "xxhash");
  EXPECT_EQ(d->chunk_size, 10485760);
  ASSERT_EQ(d->chunks.size(), 2u);
  // The largest unsigned 64-bit value doesn't fit in an int64_t; it comes through whole because
  // checksums stay text.
  EXPECT_EQ(d->chunks[0].checksum, "18446744073709551615");
  EXPECT_EQ(d->chunks[1].offset, 10485760);
  EXPECT_EQ(d->chunks[1].length, 1);
  ASSERT_EQ(d->partitions.size(), 1u);
  EXPECT_EQ(d->partitions[0].fs, "ext4");
  EXPECT_TRUE(d->mounted);
  // Needs both the "idle" status and 100 percent from the record.
  EXPECT_TRUE(d->Checksummed());
  // The compact form keeps every member and the escapes' meaning.
  auto again = ParseDisk(d->json);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->chunks.size(), 2u);
  // No field of DiskInfo holds "hints", so finding it shows that the text comes from the whole
  // record and not from the parsed fields.
  EXPECT_NE(d->json.find("\"hints\""), std::string::npos);
  EXPECT_EQ(d->json.find('\n'), std::string::npos);
}

TEST(ApiTest, ChecksumStatusStates) {
  // These records have no size, chunks or partitions, which is accepted; only the device name is
  // required.
  auto running =
      ParseDisk(R"({"device-name":"sdb","checksum-status":{"status":"running","percentage":40}})");
  ASSERT_TRUE(running.ok());
  EXPECT_FALSE(running->Checksummed());
  EXPECT_EQ(running->percentage, 40);
  auto failed = ParseDisk(
      R"({"device-name":"sdb","checksum-status":{"status":"error","percentage":3,"error-message":"read /dev/sdb: input/output error"}})");
  ASSERT_TRUE(failed.ok());
  // A failed checksum pass is still a good record: the failure is told in its fields, not as a
  // parse error.
  EXPECT_EQ(failed->status, "error");
  EXPECT_EQ(failed->error_message, "read /dev/sdb: input/output error");
  // idle but not complete (a disk never checksummed yet)
  auto fresh =
      ParseDisk(R"({"device-name":"sdb","checksum-status":{"status":"idle","percentage":0}})");
  ASSERT_TRUE(fresh.ok());
  EXPECT_FALSE(fresh->Checksummed());
}

TEST(ApiTest, PollBackoff) {
  struct Case {
    double longest;
    std::vector<double> waits;
  };
  // Each wait doubles until the cap: with 0.3 the fourth would be 0.4 and is cut to 0.3. With 0
  // the first wait is already 0, and doubling keeps it there.
  const Case cases[] = {
      {0.5, {0.05, 0.1, 0.2, 0.4, 0.5, 0.5}},
      {0.3, {0.05, 0.1, 0.2, 0.3, 0.3}},
      {0.05, {0.05, 0.05}},
      {0.01, {0.01, 0.01}},  // a longest below the first wait caps it
      {0, {0, 0}},
  };
  for (const Case& c : cases) {
    // A new object for each case, as Next() moves the wait on with every call.
    PollBackoff b(c.longest);
    for (size_t i = 0; i < c.waits.size(); ++i) {
      EXPECT_DOUBLE_EQ(b.Next(), c.waits[i]) << "longest " << c.longest << " wait " << i;
    }
  }
}

TEST(ApiTest, BadDocumentsAreErrors) {
  // In order: no text, broken JSON, a string for a number, a length of 0, a negative offset, a
  // missing checksum, a missing device name, and an array where an object is due.
  const char* bad[] = {
      "",
      "[",
      R"({"device-name":"sdb","size":"big"})",
      R"({"device-name":"sdb","chunks":[{"offset":0,"length":0,"checksum":"x"}]})",
      R"({"device-name":"sdb","chunks":[{"offset":-1,"length":1,"checksum":"x"}]})",
      R"({"device-name":"sdb","chunks":[{"offset":0,"length":1}]})",
      R"({"size":1})",
      R"([1])",
  };
  for (const char* text : bad) EXPECT_FALSE(ParseDisk(text).ok()) << text;
  // Both of these are valid JSON, refused because the top level is an object instead of an array.
  EXPECT_FALSE(ParseChunks(R"({"offset":0})").ok());
  EXPECT_FALSE(ParseDiskList(R"({})").ok());
  // An empty list is a good answer, told apart from an error by ok().
  auto none = ParseChunks("[]");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // The same record twice gives two entries: the list parser doesn't look for repeated names, as
  // ParseDiskSpecs does for arguments.
  auto list = ParseDiskList(std::string("[") + kDisk + "," + kDisk + "]");
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), 2u);
}

}  // namespace
}  // namespace vsync::sync
