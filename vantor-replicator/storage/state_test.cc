/*
 * Checks how saved disk state is read, matched and compared, from JSON text to the list of changed
 * chunks. Tables of documents go through ParseStateFile, and files and a pipe in a temporary
 * directory go through LoadStateFile and SetStorageConfig. Records built in memory then drive
 * FindMatch, SetPreviousState and Changes, in the order in which a volume finds its old record,
 * takes over its settings and is compared with it. The last tests use documents of several
 * megabytes and compare re-encoded text with the input, so that a record or chunk in the wrong
 * place shows up. The process-wide storageConf is the one shared object that a test changes, and
 * that test puts the old value back at its end.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "vantor-replicator/errors/error.h"
#include "vantor-replicator/storage/storage.h"

namespace replicator::storage {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// --- decoding ---

struct DocCase {
  // Passed to SCOPED_TRACE, so a failure inside the loop or inside a check names the case it
  // belongs to.
  const char* name;
  // The raw text handed to the parser, not a file path. It is a std::string so that cases can hold
  // invalid UTF-8 and generated text.
  std::string doc;
  // Empty: the document must load. Otherwise the error text must start with it.
  std::string err;
  // Runs only after a successful parse. Left null where loading without an error is all that is
  // asked, as in the case with moderate nesting.
  std::function<void(const std::vector<BlockVolume>&)> check = nullptr;
};

const char kFullRecord[] = R"([
  {
    "device-path": "/dev/sdb",
    "device-name": "sdb",
    "size": 21474836480,
    "checksum-algorithm": "xxhash",
    "chunk-size": 1048576,
    "chunks": [
      {"offset": 0, "length": 1048576, "checksum": "123"},
      {"offset": 1048576, "length": 10, "checksum": "4\u00e9\"5"}
    ],
    "hints": {"serial": "S1", "wwn": "0x5"},
    "logical-sector-size": 512,
    "physical-sector-size": 4096,
    "partitions": [
      {"name": "sdb1", "sectors": 2048, "uuid": "U-1", "fs": "ext4",
       "start-sector": 2048, "end-sector": 4095, "alignment-offset": 0}
    ],
    "alignment-offset": 7,
    "has-mounted-partitions": true,
    "checksum-status": {"status": "idle", "total-chunks": 2, "completed-chunks": 2,
                        "percentage": 100, "error-message": "boom"}
  }
])";

// The size assertions come before the indexing because a failed ASSERT returns at once, which
// keeps an empty list from being indexed. It returns only from this function, so the loop that
// called it goes on with the next document.
void CheckFull(const std::vector<BlockVolume>& v) {
  ASSERT_EQ(v.size(), 1u);
  // Works on a snapshot because it exposes the chunk list and the checksum status as plain fields,
  // whereas the other checks reach them on a BlockVolume through Chunks() and GetChecksumStatus().
  const VolumeSnapshot s = v[0].Snapshot();
  EXPECT_EQ(s.Path, "/dev/sdb");
  EXPECT_EQ(s.Name, "sdb");
  EXPECT_EQ(s.Size, 21474836480);
  EXPECT_EQ(s.ChecksumAlgo, "xxhash");
  EXPECT_EQ(s.ChunkSize, 1048576);
  ASSERT_EQ(s.Chunks->size(), 2u);
  EXPECT_EQ((*s.Chunks)[1], (DiskChunk{1048576, 10, "4\xc3\xa9\"5"}));
  EXPECT_EQ(s.Hints, (std::map<std::string, std::string>{{"serial", "S1"}, {"wwn", "0x5"}}));
  EXPECT_EQ(s.LogicalSectorSize, 512);
  EXPECT_EQ(s.PhysicalSectorSize, 4096);
  ASSERT_EQ(s.Partitions.size(), 1u);
  EXPECT_EQ(s.Partitions[0], (Partition{"sdb1", 2048, "U-1", "ext4", 2048, 4095, 0}));
  EXPECT_EQ(s.AlignmentOffset, 7);
  EXPECT_TRUE(s.HasMountedPartitions);
  EXPECT_EQ(s.ChecksumStatus,
            (ChecksumStatus{"idle", 2, 2, 100, std::optional<std::string>("boom")}));
}

// Puts the brackets under a key that no record has, so the value is skipped rather than stored and
// the depth limit must hold there too. Nested(2) gives [{"x": [[]]}], so the real depth is two
// more than the argument.
std::string Nested(int depth) {
  return R"([{"x": )" + std::string(depth, '[') + std::string(depth, ']') + "}]";
}

// The cases fix an order among faults. Malformed text is reported as a syntax error even when a
// wrong type comes before it, so a type error is reported only for a document that is well formed
// throughout, and then it is the first one. Type errors name the field with its path, as in
// DiskChunk.chunks.checksum. Empty or blank input has a message of its own, while a document cut
// off in the middle counts as invalid JSON.
std::vector<DocCase> DocCases() {
  return {
      {"full record", kFullRecord, "", CheckFull},
      {"top-level null", " null\n", "", [](auto& v) { EXPECT_TRUE(v.empty()); }},
      {"empty array", "[]", "", [](auto& v) { EXPECT_TRUE(v.empty()); }},
      {"null element is a zero record", "[null]", "",
       [](auto& v) {
         // A null in the list still takes up a place, so the result has one record with empty
         // fields and no chunk list, unlike a top-level null, which gives no records.
         ASSERT_EQ(v.size(), 1u);
         EXPECT_EQ(v[0].Path, "");
         EXPECT_FALSE(v[0].HasChunks());
       }},
      {"top-level null without line end", "null", "", [](auto& v) { EXPECT_TRUE(v.empty()); }},
      {"top-level bool", "true\n",
       "json: cannot unmarshal bool into Go value of type []storage.BlockVolume"},
      {"top-level number", "12 ",
       "json: cannot unmarshal number into Go value of type []storage.BlockVolume"},
      {"top-level bad literal", "nul", "invalid JSON"},
      {"empty file", "", "unexpected end of JSON input"},
      {"only whitespace", " \n\t ", "unexpected end of JSON input"},
      {"object instead of array", R"({"device-path": "/dev/sda"})",
       "json: cannot unmarshal object into Go value of type []storage.BlockVolume"},
      {"string instead of array", R"("x")",
       "json: cannot unmarshal string into Go value of type []storage.BlockVolume"},
      {"number element", "[5]",
       "json: cannot unmarshal number into Go value of type storage.BlockVolume"},
      {"keys in any letter case",
       R"([{"DEVICE-PATH": "/dev/sdc", "Size": 5, "Chunk-Size": 4, "CHUNKS": [{"Offset": 1,
           "LENGTH": 2, "checkSUM": "c"}], "Checksum-Status": {"PERCENTAGE": 100}}])",
       "",
       [](auto& v) {
         // Letter case is ignored at each level tried here: in the record, in a chunk and in the
         // status object.
         ASSERT_EQ(v.size(), 1u);
         EXPECT_EQ(v[0].Path, "/dev/sdc");
         EXPECT_EQ(v[0].Size, 5);
         EXPECT_EQ(v[0].ChunkSize, 4);
         ASSERT_EQ(v[0].Chunks()->size(), 1u);
         EXPECT_EQ((*v[0].Chunks())[0], (DiskChunk{1, 2, "c"}));
         EXPECT_EQ(v[0].Percentage(), 100);
       }},
      {"Kelvin sign folds to k, long s to s",
       "[{\"chun\xe2\x84\xaa-size\": 7, \"\xc5\xbfize\": 9}]", "",
       [](auto& v) {
         // The bytes E2 84 AA are U+212A and C5 BF are U+017F. Folding only ASCII letters would
         // leave both keys unknown, and both fields would silently stay 0.
         ASSERT_EQ(v.size(), 1u);
         EXPECT_EQ(v[0].ChunkSize, 7);
         EXPECT_EQ(v[0].Size, 9);
       }},
      {"escaped key", R"([{"\u0073ize": 3}])", "", [](auto& v) { EXPECT_EQ(v[0].Size, 3); }},
      {"unknown keys ignored",
       R"([{"x": {"a": [1, {"b": null}, "s", true]}, "size": 3, "partitions": [{"zz": 1,
           "uuid": "u"}]}])",
       "",
       [](auto& v) {
         // The skipped value holds nested lists, objects, strings and a null, and the size that
         // follows it must still be read. That shows the skipping ends exactly at the end of the
         // unknown value.
         EXPECT_EQ(v[0].Size, 3);
         ASSERT_EQ(v[0].Partitions.size(), 1u);
         EXPECT_EQ(v[0].Partitions[0].UUID, "u");
       }},
      {"nulls leave zero values",
       R"([{"size": null, "device-path": null, "chunks": null, "hints": null,
           "partitions": null, "has-mounted-partitions": null, "checksum-status": null}])",
       "",
       [](auto& v) {
         EXPECT_EQ(v[0].Size, 0);
         EXPECT_EQ(v[0].Path, "");
         EXPECT_FALSE(v[0].HasChunks());
         EXPECT_TRUE(v[0].Hints.empty());
         EXPECT_FALSE(v[0].GetChecksumStatus().ErrorMessage.has_value());
       }},
      {"null error message is absent, empty one present",
       R"([{"checksum-status": {"error-message": null}},
           {"checksum-status": {"error-message": ""}}])",
       "",
       [](auto& v) {
         // The message is optional, so null gives no value while "" gives a present but empty one.
         // Code that tests only for empty text would mix up the two.
         EXPECT_FALSE(v[0].GetChecksumStatus().ErrorMessage.has_value());
         EXPECT_EQ(v[1].GetChecksumStatus().ErrorMessage, std::optional<std::string>(""));
       }},
      {"duplicate keys: the last wins, a list is replaced",
       R"([{"size": 1, "size": 2, "chunks": [{"checksum": "a"}, {"checksum": "b"}],
           "chunks": [{"checksum": "c"}]}])",
       "",
       [](auto& v) {
         // The second list has one element and the first had two. A size of 1 with checksum "c"
         // rules out both appending to the first list and overwriting only its first element.
         EXPECT_EQ(v[0].Size, 2);
         ASSERT_EQ(v[0].Chunks()->size(), 1u);
         EXPECT_EQ((*v[0].Chunks())[0].Checksum, "c");
       }},
      {"int64 bounds", R"([{"size": 9223372036854775807, "chunk-size": -9223372036854775808,
           "alignment-offset": -0}])",
       "",
       [](auto& v) {
         // Both limits of the 64-bit range must load exactly. The two cases that follow go one
         // step beyond each limit and must fail rather than wrap or be clamped.
         EXPECT_EQ(v[0].Size, INT64_MAX);
         EXPECT_EQ(v[0].ChunkSize, INT64_MIN);
         EXPECT_EQ(v[0].AlignmentOffset, 0);
       }},
      {"overflowing number", R"([{"size": 9223372036854775808}])",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field "
       "BlockVolume.size of type int64"},
      {"underflowing number", R"([{"size": -9223372036854775809}])",
       "json: cannot unmarshal number -9223372036854775809 into Go struct field "
       "BlockVolume.size of type int64"},
      {"fraction", R"([{"chunk-size": 1.5}])",
       "json: cannot unmarshal number 1.5 into Go struct field BlockVolume.chunk-size of type "
       "int64"},
      {"exponent", R"([{"size": 1e2}])",
       "json: cannot unmarshal number 1e2 into Go struct field BlockVolume.size of type int64"},
      {"string for a number", R"([{"size": "5"}])",
       "json: cannot unmarshal string into Go struct field BlockVolume.size of type int64"},
      {"number for a string", R"([{"device-path": 5}])",
       "json: cannot unmarshal number into Go struct field BlockVolume.device-path of type "
       "string"},
      {"number for a bool", R"([{"has-mounted-partitions": 1}])",
       "json: cannot unmarshal number into Go struct field BlockVolume.has-mounted-partitions "
       "of type bool"},
      {"object for the chunk list", R"([{"chunks": {}}])",
       "json: cannot unmarshal object into Go struct field BlockVolume.chunks of type "
       "[]storage.DiskChunk"},
      {"null chunk is a zero chunk", R"([{"chunks": [null, {"checksum": "a"}]}])", "",
       [](auto& v) {
         // A null chunk is kept as a zero chunk and not dropped. Dropping it would move "a" from
         // index 1 to index 0, and Changes compares chunks by their index.
         ASSERT_EQ(v[0].Chunks()->size(), 2u);
         EXPECT_EQ((*v[0].Chunks())[0], DiskChunk{});
         EXPECT_EQ((*v[0].Chunks())[1].Checksum, "a");
       }},
      {"number for a chunk", R"([{"chunks": [{"checksum": "a"}, 5]}])",
       "json: cannot unmarshal number into Go struct field BlockVolume.chunks of type "
       "storage.DiskChunk"},
      {"wrong type inside a chunk", R"([{"chunks": [{"checksum": 5}]}])",
       "json: cannot unmarshal number into Go struct field DiskChunk.chunks.checksum of type "
       "string"},
      {"wrong type inside the status", R"([{"checksum-status": {"percentage": true}}])",
       "json: cannot unmarshal bool into Go struct field ChecksumStatus.checksum-status."
       "percentage of type int64"},
      {"wrong type for a hint", R"([{"hints": {"a": 1}}])",
       "json: cannot unmarshal number into Go struct field BlockVolume.hints of type string"},
      {"the first type error is reported", R"([{"size": "x", "chunk-size": "y"}])",
       "json: cannot unmarshal string into Go struct field BlockVolume.size"},
      {"a syntax error wins over an earlier type error", R"([{"size": "x"}, tru])", "invalid JSON"},
      {"syntax error in an ignored value", R"([{"x": [1 2]}])", "invalid JSON"},
      {"bad literal in an ignored value", R"([{"x": nul}])", "invalid JSON"},
      {"leading zero in an ignored value", R"([{"x": 01}])", "invalid JSON"},
      {"bad escape in an ignored value", R"([{"x": "\q"}])", "invalid JSON"},
      {"raw control character in a string", "[{\"device-path\": \"a\nb\"}]", "invalid JSON"},
      {"trailing data", "[] x", "invalid JSON"},
      {"second document", "null null", "invalid JSON"},
      {"truncated", R"([{"size": 1)", "invalid JSON"},
      {"invalid UTF-8 in a string becomes U+FFFD", "[{\"device-path\": \"/dev/s\xff\"}]", "",
       [](auto& v) { EXPECT_EQ(v[0].Path, "/dev/s\xef\xbf\xbd"); }},
      {"invalid UTF-8 outside strings", "[\xff]", "invalid JSON"},
      {"moderate nesting in an ignored key", Nested(500), ""},
      {"excessive nesting", Nested(5000), "exceeded max depth"},
  };
}

// Successful and failing documents share one loop, and an empty err selects the successful branch.
// An ASSERT that fails directly in the loop ends the whole test, so the cases after it are not
// run.
TEST(LoadStateFileTest, Documents) {
  for (const DocCase& c : DocCases()) {
    SCOPED_TRACE(c.name);
    auto got = ParseStateFile(c.doc);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      if (c.check) c.check(*got);
    } else {
      ASSERT_FALSE(got.ok());
      // Compares only the start of the message, so a case may leave out the end, as the one for
      // the first type error does by stopping before the type name.
      EXPECT_THAT(got.error().message(), StartsWith(c.err));
    }
  }
}

// GoogleTest builds a new fixture object for each test, so each gets its own empty directory and
// tests may reuse file names. The aliases below name this same class, which gives their tests
// separate suite names without further code.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/state_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Returns the full path, ready to be passed to LoadStateFile or stored in a config.
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    // The stream is a temporary that is destroyed at the end of this statement, so the text is
    // flushed and the file closed before the path is returned. Binary mode keeps the bytes as
    // given.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string dir_;
};

using LoadStateFileFiles = TempDir;

// An empty path means that no state file is configured and is a success without records. That
// differs from an existing file with no content, which the parser rejects.
TEST_F(LoadStateFileFiles, EmptyPathGivesNoState) {
  auto got = LoadStateFile("");
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());
}

TEST_F(LoadStateFileFiles, ReadErrorsCarryTheSystemText) {
  auto missing = LoadStateFile(dir_ + "/nope.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + dir_ + "/nope.json: no such file or directory");
  // A directory can be opened for reading on Linux and fails only at the first read, which is why
  // this message begins with "read" and the one above with "open".
  auto directory = LoadStateFile(dir_);
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().message(), "read " + dir_ + ": is a directory");
}

// What the disk list endpoint writes is a valid state file, and reading it
// back gives the same records.
TEST_F(LoadStateFileFiles, ListOutputRoundTrips) {
  VolumeSnapshot a;
  a.Path = "/dev/sda";
  a.Name = "sda";
  // Five bytes more than three full chunks, so the size is not a multiple of the chunk size.
  a.Size = 3 * 1048576 + 5;
  a.ChecksumAlgo = "sha256";
  a.ChunkSize = 1048576;
  // The second checksum puts the encoder's escaping to work: it has markup characters, the control
  // character 01, which JSON does not allow unescaped, and U+2028 as raw UTF-8 bytes.
  a.Chunks = std::make_shared<const std::vector<DiskChunk>>(std::vector<DiskChunk>{
      {0, 1048576, std::string(64, 'a')}, {1048576, 5, "<&>\x01\xe2\x80\xa8"}});
  a.Hints = {{"z", "1"}, {"a", "\t"}};
  a.Partitions = {{"sda1", 10, "U", "xfs", 1, 10, 0}};
  a.HasMountedPartitions = true;
  a.ChecksumStatus = {"error", 4, 2, 50, "failed to read disk at pos 0: EIO"};
  // Only the path and name are set here, so the default values of the other fields, among them the
  // chunk list, go through the round trip too.
  VolumeSnapshot b;
  b.Path = "/dev/sdb";
  b.Name = "sdb";
  const std::string path = Write("state.json", MarshalIndent(std::vector<VolumeSnapshot>{a, b}));
  auto got = LoadStateFile(path);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  // Encoding the loaded records again gives the same text.
  std::vector<VolumeSnapshot> again;
  for (const auto& v : *got) again.push_back(v.Snapshot());
  // Compares with the bytes on disk rather than with the string that was written, so the check
  // also covers what the load may have done to the file.
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(MarshalIndent(again), text);
}

// A pipe has no size to ask for and cannot be mapped or rewound, so loading has to read until the
// end of input. The 200,000 spaces exceed the usual 64 KiB pipe buffer on Linux, so a single read
// cannot return the whole document.
TEST_F(LoadStateFileFiles, ReadsFromAPipe) {
  const std::string path = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  std::string doc = "[" + std::string(200000, ' ') + R"({"size": 42}])";
  // Opening a pipe for writing blocks until a reader opens it, so writing from the test's own
  // thread would hang before LoadStateFile was reached.
  std::thread writer([&] { std::ofstream(path, std::ios::binary) << doc; });
  auto got = LoadStateFile(path);
  // Joined before the assertions, because a failed ASSERT returns from the test and destroying a
  // thread that is still joinable terminates the process.
  writer.join();
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Size, 42);
}

using SetStorageConfigTest = TempDir;

TEST_F(SetStorageConfigTest, KeepsStateAndConfigOnlyOnSuccess) {
  // storageConf outlives this test, so its value is copied here and assigned back in the last
  // statement, which keeps later tests in the same process from seeing this state.
  const storageConfig saved = storageConf;
  config::Config cfg;
  cfg.HashAlgo = "xxhash";
  cfg.ChunkSize = 4096;
  cfg.StateFile = Write("s.json", R"([{"device-path": "/dev/sda"}])");
  // An Error converts to true when it holds a failure, so false here means success.
  ASSERT_FALSE(SetStorageConfig(cfg));
  ASSERT_EQ(storageConf.State().size(), 1u);
  EXPECT_EQ(storageConf.State()[0].Path, "/dev/sda");
  EXPECT_EQ(storageConf.cfg.ChunkSize, 4096);

  // Differs from the accepted config in both the file and the chunk size. If the config were
  // stored before the file had been parsed, the chunk size would read 1 afterwards instead of
  // 4096, even with the old records still in place.
  config::Config bad = cfg;
  bad.StateFile = Write("bad.json", "{}");
  bad.ChunkSize = 1;
  platform::Error err = SetStorageConfig(bad);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "json: cannot unmarshal object into Go value of type []storage.BlockVolume");
  EXPECT_EQ(storageConf.State().size(), 1u);
  EXPECT_EQ(storageConf.cfg.ChunkSize, 4096);

  storageConf = saved;
}

// --- matching ---

BlockVolume Vol(std::string path, int64_t size, std::vector<std::string> uuids = {},
                std::map<std::string, std::string> hints = {}) {
  // Builds a volume with no more than FindMatch looks at: path, size, partition UUIDs and hints.
  // It has no chunk list until a caller publishes one.
  BlockVolume v;
  v.Path = std::move(path);
  // For "/dev/sdb" the last slash is at index 4, so the name starts at 5 and is "sdb". Without a
  // slash, npos + 1 wraps to 0 and the whole path becomes the name.
  v.Name = v.Path.substr(v.Path.rfind('/') + 1);
  v.Size = size;
  for (size_t i = 0; i < uuids.size(); ++i) {
    // Partitions are numbered from 1, so the second UUID of /dev/sdb belongs to sdb2. The other
    // fields are fixed, leaving the UUID as the part that a case controls.
    v.Partitions.push_back(Partition{v.Name + std::to_string(i + 1), 8, uuids[i], "ext4", 0, 7, 0});
  }
  v.Hints = std::move(hints);
  return v;
}

// One volume is looked up in one list of saved records. The records carry distinct paths or sizes
// where a case has more than one, so comparing those two fields tells which was returned.
struct MatchCase {
  const char* name;
  BlockVolume vol;
  std::vector<BlockVolume> state;
  int want;  // index into state, or -1 for no match
};

// Taken together, the cases say that a record matches on a shared non-empty UUID, on the same path
// if the volume is at least as large as the record, or on a hint with the same key and value.
// Records are tried in list order and the first that matches by any rule wins. With a record of
// size 50 at the volume's path in front of one with its UUID, the path match is returned.
TEST(FindMatchTest, Rules) {
  const std::vector<MatchCase> cases = {
      {"partition UUID after a rename",
       Vol("/dev/sdc", 100, {"", "U2"}),
       {Vol("/dev/sdb", 100, {"U1", "U2"})},
       0},
      {"UUIDs are case-sensitive", Vol("/dev/sdc", 100, {"u1"}), {Vol("/dev/sdb", 1, {"U1"})}, -1},
      {"empty UUIDs never match", Vol("/dev/sdc", 100, {""}), {Vol("/dev/sdb", 1, {""})}, -1},
      {"same path, smaller size", Vol("/dev/sdb", 99), {Vol("/dev/sdb", 100)}, -1},
      {"same path, same size", Vol("/dev/sdb", 100), {Vol("/dev/sdb", 100)}, 0},
      {"same path, larger size", Vol("/dev/sdb", 101), {Vol("/dev/sdb", 100)}, 0},
      {"other path, same size", Vol("/dev/sdc", 100), {Vol("/dev/sdb", 100)}, -1},
      {"hint with the same value",
       Vol("/dev/sdc", 1, {}, {{"serial", "X"}, {"a", "b"}}),
       {Vol("/dev/sdb", 100, {}, {{"wwn", "W"}, {"serial", "X"}})},
       0},
      {"hint with another value",
       Vol("/dev/sdc", 1, {}, {{"serial", "Y"}}),
       {Vol("/dev/sdb", 100, {}, {{"serial", "X"}})},
       -1},
      {"value under another key",
       Vol("/dev/sdc", 1, {}, {{"wwn", "X"}}),
       {Vol("/dev/sdb", 100, {}, {{"serial", "X"}})},
       -1},
      {"volume without hints",
       Vol("/dev/sdc", 1),
       {Vol("/dev/sdb", 100, {}, {{"serial", "X"}})},
       -1},
      {"earlier record wins: path before UUID",
       Vol("/dev/sdb", 100, {"U1"}),
       {Vol("/dev/sdb", 50), Vol("/dev/sdz", 100, {"U1"})},
       0},
      {"a later record matches when earlier ones do not",
       Vol("/dev/sdc", 100, {"U1"}),
       {Vol("/dev/sdb", 50), Vol("/dev/sdz", 100, {"U1"})},
       1},
      {"empty state", Vol("/dev/sdb", 100), {}, -1},
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = FindMatch(&c.vol, c.state);
    if (c.want < 0) {
      ASSERT_FALSE(got.ok());
      // Not finding a record is its own kind of error, which lets a caller tell a disk without
      // saved state from a wrong call.
      EXPECT_TRUE(errors::IsVolumeNotFound(got.error()));
      EXPECT_EQ(got.error().message(), "could not find matching volume for " + c.vol.Name);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->Path, c.state[c.want].Path);
      EXPECT_EQ(got->Size, c.state[c.want].Size);
    }
  }
}

TEST(FindMatchTest, NilVolume) {
  auto got = FindMatch(static_cast<const BlockVolume*>(nullptr), {Vol("/dev/sda", 1)});
  ASSERT_FALSE(got.ok());
  // A null volume is a misuse and must not be classed as not found, or a caller could take it for
  // a new disk.
  EXPECT_FALSE(errors::IsVolumeNotFound(got.error()));
  EXPECT_EQ(got.error().message(), "volume parameter is nil");
}

// One record may be the match of several volumes; each gets its own copy,
// sharing the record's chunk list.
TEST(FindMatchTest, OneRecordForSeveralVolumes) {
  std::vector<BlockVolume> state = {Vol("/dev/sdb", 10, {"U"})};
  state[0].PublishChunks(std::vector<DiskChunk>{{0, 10, "c"}});
  // v1 reaches the record through the UUID despite its other path. v2 has no partitions and
  // reaches it through the path, with 10 at least as large as the saved 10.
  const BlockVolume v1 = Vol("/dev/sdc", 10, {"U"});
  const BlockVolume v2 = Vol("/dev/sdb", 10);
  auto m1 = FindMatch(&v1, state);
  auto m2 = FindMatch(&v2, state);
  ASSERT_TRUE(m1.ok());
  ASSERT_TRUE(m2.ok());
  // Compares the pointers and not the contents, since equal contents would also pass if the chunk
  // list had been copied for each match.
  EXPECT_EQ(m1->Chunks().get(), state[0].Chunks().get());
  EXPECT_EQ(m2->Chunks().get(), state[0].Chunks().get());
  // Path belongs to the returned copy, so changing it must leave the saved record as it was for
  // the next lookup.
  m1->Path = "changed";
  EXPECT_EQ(state[0].Path, "/dev/sdb");
}

// --- previous state ---

std::shared_ptr<const BlockVolume> Prev(std::string path, int64_t chunk_size, std::string algo,
                                        std::vector<std::string> sums = {}) {
  auto v = std::make_shared<BlockVolume>(Vol(std::move(path), 100));
  v->ChunkSize = chunk_size;
  v->ChecksumAlgo = std::move(algo);
  std::vector<DiskChunk> chunks;
  // Chunks are 10 bytes long and lie end to end, so the sums {"a", "b"} get the offsets 0 and 10.
  // Without sums an empty list is published, which Changes must treat like having nothing to
  // compare with.
  for (size_t i = 0; i < sums.size(); ++i) chunks.push_back({int64_t(i) * 10, 10, sums[i]});
  v->PublishChunks(std::move(chunks));
  return v;
}

TEST(SetPreviousStateTest, TakesOverChunkSizeAndAlgorithm) {
  struct Case {
    const char* name;
    std::shared_ptr<const BlockVolume> prev;
    int64_t want_size;
    std::string want_algo;
    std::vector<std::string> want_lines;
  };
  // Both config values differ from those in the record, so the result shows which side supplied
  // each of them.
  config::Config cfg;
  cfg.ChunkSize = 10485760;
  cfg.HashAlgo = "sha256";
  const std::vector<Case> cases = {
      {"record supplies both",
       Prev("/dev/sdb", 1048576, "xxhash"),
       1048576,
       "xxhash",
       {"overwriting chunk-size with value from state file for /dev/sdc --> /dev/sdb\n",
        "overwriting checksum-algorithm with value from state file for /dev/sdc --> /dev/sdb\n"}},
      {"record without either", Prev("/dev/sdb", 0, ""), 10485760, "sha256", {}},
      {"no record", nullptr, 10485760, "sha256", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockVolume v = Vol("/dev/sdc", 100);
    ::testing::internal::CaptureStderr();
    // The saved record goes first and the defaults second. SetDefaults then finds 1048576 and
    // "xxhash" in place and leaves them, and it fills in 10485760 and "sha256" only where the
    // record had 0 or an empty name.
    v.SetPreviousState(c.prev);
    v.SetDefaults(cfg);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(v.ChunkSize, c.want_size);
    EXPECT_EQ(v.ChecksumAlgo, c.want_algo);
    // Compares pointers: the volume keeps the very record it was given, even if that record
    // supplied no values, and null stays null.
    EXPECT_EQ(v.PreviousState(), c.prev);
    size_t lines = 0;
    // Counts line ends. The ++p steps past the one just found; without it the search would find
    // the same one forever. The count catches additional log lines, which the substring checks
    // below would let through.
    for (size_t p = 0; (p = log.find('\n', p)) != std::string::npos; ++p) ++lines;
    EXPECT_EQ(lines, c.want_lines.size()) << log;
    for (const auto& line : c.want_lines) EXPECT_THAT(log, HasSubstr(line));
  }
}

// The log line announces a value being replaced, so a volume that already has the record's chunk
// size and algorithm must stay silent.
TEST(SetPreviousStateTest, SameValuesAreNotLogged) {
  BlockVolume v = Vol("/dev/sdc", 100);
  v.ChunkSize = 4096;
  v.ChecksumAlgo = "xxhash";
  ::testing::internal::CaptureStderr();
  v.SetPreviousState(Prev("/dev/sdb", 4096, "xxhash"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// --- change detection ---

// A checksummed volume with one chunk per checksum text.
std::shared_ptr<BlockVolume> Checksummed(std::vector<std::string> sums,
                                         const std::shared_ptr<const BlockVolume>& prev) {
  // Leaves the volume as a finished checksum run would, which Changes requires. The sums {"a",
  // "B", "c"} give a size of 30, chunks at 0, 10 and 20, and 3 of 3 chunks completed.
  auto v = std::make_shared<BlockVolume>(Vol("/dev/sdx", int64_t(sums.size()) * 10));
  v->ChunkSize = 10;
  v->ChecksumAlgo = "xxhash";
  // The records that the tests pass in have the same chunk size and algorithm as set above, so
  // nothing is overwritten and the offsets stay multiples of 10.
  v->SetPreviousState(prev);
  std::vector<DiskChunk> chunks;
  for (size_t i = 0; i < sums.size(); ++i) chunks.push_back({int64_t(i) * 10, 10, sums[i]});
  v->PublishChunks(std::move(chunks));
  v->UpdateChecksumStatus([&](ChecksumStatus& s) {
    s.TotalChunks = s.CompletedChunks = int64_t(sums.size());
    s.Percentage = 100;
  });
  return v;
}

// Reduces the changed chunks to their offsets, in the order returned, so that a case can list what
// it expects as plain numbers.
std::vector<int64_t> Offsets(const std::vector<DiskChunk>& chunks) {
  std::vector<int64_t> out;
  for (const auto& c : chunks) out.push_back(c.Offset);
  return out;
}

// Changes compares checksums index by index up to the shorter of the two lists and then adds each
// current chunk beyond the old end. In the grown case 4 chunks meet 2 old ones: index 0 differs
// and gives offset 0, index 1 is equal, and indexes 2 and 3 are new and give 20 and 30. Old chunks
// beyond the current end have no counterpart and are left out.
TEST(ChangesTest, ComparesByPosition) {
  struct Case {
    const char* name;
    std::vector<std::string> now;
    std::shared_ptr<const BlockVolume> prev;
    std::vector<int64_t> want_offsets;
    std::string want_log;  // "" for no log line
  };
  const std::vector<Case> cases = {
      {"unchanged",
       {"a", "b", "c"},
       Prev("/dev/sdx", 10, "xxhash", {"a", "b", "c"}),
       {},
       "comparing chunks for disk /dev/sdx up to 3. Total chunks: 3, prev chunks 3\n"},
      {"one changed",
       {"a", "B", "c"},
       Prev("/dev/sdx", 10, "xxhash", {"a", "b", "c"}),
       {10},
       "up to 3."},
      {"grown: changed below the old end, then every new chunk",
       {"A", "b", "c", "d"},
       Prev("/dev/sdx", 10, "xxhash", {"a", "b"}),
       {0, 20, 30},
       "comparing chunks for disk /dev/sdx up to 2. Total chunks: 4, prev chunks 2\n"},
      {"shrunk: old chunks past the end ignored",
       {"a", "X"},
       Prev("/dev/sdx", 10, "xxhash", {"a", "b", "c", "d"}),
       {10},
       "up to 2. Total chunks: 2, prev chunks 4"},
      {"unmatched: every chunk", {"a", "b"}, nullptr, {0, 10}, ""},
      {"previous state without chunks: every chunk",
       {"a", "b"},
       Prev("/dev/sdx", 10, "xxhash"),
       {0, 10},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = Checksummed(c.now, c.prev);
    ::testing::internal::CaptureStderr();
    auto got = v->Changes();
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(Offsets(*got), c.want_offsets);
    // Needs a branch of its own because every text contains the empty string, so HasSubstr("")
    // would accept unexpected output.
    if (c.want_log.empty()) {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_THAT(log, HasSubstr(c.want_log));
    }
  }
}

TEST(ChangesTest, BeforeTheRunHasFinished) {
  auto v = Checksummed({"a"}, Prev("/dev/sdx", 10, "xxhash", {"b"}));
  // One percent short of done must still be refused, even though a chunk list is already
  // published, since a comparison at that point could miss chunks.
  v->UpdateChecksumStatus([](ChecksumStatus& s) { s.Percentage = 99; });
  auto early = v->Changes();
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().message(), "Disk (/dev/sdx) not yet checksummed");

  v->UpdateChecksumStatus([](ChecksumStatus& s) { s.Percentage = 100; });
  // Removes the list while the status still says 100 percent, so the two conditions are tested
  // apart and each has its own message.
  v->PublishChunks(nullptr);
  auto none = v->Changes();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "No chunks found for /dev/sdx");
}

// --- large lists (decoded on several threads) ---

// A list of disks with enough chunks to make a large document.
std::vector<VolumeSnapshot> LargeList(int disks, int chunks) {
  std::vector<VolumeSnapshot> out;
  for (int d = 0; d < disks; ++d) {
    VolumeSnapshot v;
    v.Name = "sd" + std::string(1, char('a' + d));
    v.Path = "/dev/" + v.Name;
    // Adding the disk index gives each disk a different size, so fields mixed up between two
    // records would change the re-encoded text.
    v.Size = int64_t(chunks) * 4096 + d;
    v.ChunkSize = 4096;
    v.ChecksumAlgo = "sha256";
    v.Hints = {{"serial", "S" + std::to_string(d)}};
    // The list is filled through a pointer to a mutable vector and becomes read-only when it is
    // moved into the snapshot.
    auto list = std::make_shared<std::vector<DiskChunk>>();
    for (int i = 0; i < chunks; ++i) {
      // The checksum text starts with the disk index and ends with the chunk index, separated by
      // 60 letters f, so no two chunks in the list share one and a chunk decoded into the wrong
      // place cannot go unnoticed.
      list->push_back(
          {int64_t(i) * 4096, 4096, std::to_string(d) + std::string(60, 'f') + std::to_string(i)});
    }
    v.Chunks = std::move(list);
    out.push_back(std::move(v));
  }
  return out;
}

// Turns decoded volumes back into text for comparison with the input. An exact match can be
// expected only if the input itself came from MarshalIndent, because spacing and key order are
// part of the comparison.
std::string Reencode(const std::vector<BlockVolume>& vols) {
  std::vector<VolumeSnapshot> snaps;
  for (const auto& v : vols) snaps.push_back(v.Snapshot());
  return MarshalIndent(snaps);
}

// Replaces the first occurrence of from at or after the n-th occurrence of
// marker.
std::string ReplaceAfter(std::string doc, const std::string& marker, int n, const std::string& from,
                         const std::string& to) {
  size_t pos = 0;
  // The count starts at zero, so n = 0 stops at the first marker and n = 10 at the eleventh.
  // Starting each search at pos + 1 keeps it from finding the same marker again.
  for (int i = 0; i <= n; ++i) pos = doc.find(marker, i == 0 ? 0 : pos + 1);
  pos = doc.find(from, pos);
  // If from is not found, pos is npos and replace throws std::out_of_range, so a document without
  // the intended change cannot slip into the test.
  return doc.replace(pos, from.size(), to);
}

TEST(LargeStateFileTest, DecodesLikeOnePass) {
  const std::string doc = MarshalIndent(LargeList(12, 6000));
  // Guards the purpose of the test: 72,000 chunks must come to more than 9 MiB of text. Were the
  // output to become more compact, this would fail instead of the test quietly covering a smaller
  // document.
  ASSERT_GT(doc.size(), size_t{9} << 20);
  auto got = ParseStateFile(doc);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 12u);
  // Index 7 is the eighth disk, named "sd" plus the eighth letter, which shows that the order of
  // the list is kept.
  EXPECT_EQ((*got)[7].Name, "sdh");
  EXPECT_EQ((*got)[7].Chunks()->size(), 6000u);
  EXPECT_EQ(Reencode(*got), doc);
}

TEST(LargeStateFileTest, FaultsAreReportedAsInOnePass) {
  const std::string doc = MarshalIndent(LargeList(12, 6000));
  // Gives the eleventh disk a string as its size and moves the original number to the unknown key
  // "y". The text stays valid JSON, so the wrong type is its only fault.
  const std::string type_late =
      ReplaceAfter(doc, "\"device-name\"", 10, "\"size\": ", "\"size\": \"x\", \"y\": ");
  // Built on the text above, so it has two type errors: one in the third disk and one in the
  // eleventh. The error of the third disk must be reported, whichever part of the document is
  // decoded first.
  const std::string type_early = ReplaceAfter(type_late, "\"device-name\"", 2,
                                              "\"chunk-size\": ", "\"chunk-size\": true, \"z\": ");
  // Adds a second number without a comma in the twelfth disk, behind both type errors. The syntax
  // error must win although it comes last.
  const std::string syntax_late =
      ReplaceAfter(type_early, "\"device-name\"", 11, "\"offset\": 0", "\"offset\": 0 0");
  struct Case {
    const char* name;
    std::string doc;
    std::string err;
  };
  // The trailing data case continues after the closing bracket with text shaped like a break
  // between two records, so splitting there must not hide that the list has already ended.
  const std::vector<Case> cases = {
      {"a type error late in the list", type_late,
       "json: cannot unmarshal string into Go struct field BlockVolume.size of type int64"},
      {"the first of two type errors", type_early,
       "json: cannot unmarshal bool into Go struct field BlockVolume.chunk-size of type int64"},
      {"a later syntax error wins", syntax_late, "invalid JSON"},
      {"trailing data", doc + "\n    },\n    {}", "invalid JSON"},
  };
  for (const Case& c : cases) {
    auto got = ParseStateFile(c.doc);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_THAT(got.error().message(), StartsWith(c.err)) << c.name;
  }
}

// Text that looks like a break between list elements but lies deeper in the
// document must not change what is decoded.
TEST(LargeStateFileTest, BreakLookalikesInsideARecord) {
  // The first chunk is left open on purpose. Each piece added in the loop closes the chunk before
  // it and opens the next, and the final text closes the last chunk, the list and the record. The
  // breaks between chunks are indented exactly like the one before /dev/sdb, so only nesting tells
  // them apart.
  std::string doc =
      "[\n    {\"device-path\": \"/dev/sda\", \"chunks\": [\n    {\"checksum\": \"0\"";
  const int n = 120000;
  for (int i = 1; i < n; ++i) {
    doc += "\n    },\n    {\"offset\": " + std::to_string(i) + ", \"checksum\": \"" +
           std::string(40, 'c') + "\"";
  }
  doc += "}]},\n    {\"device-path\": \"/dev/sdb\"}\n]";
  // Each piece is roughly 85 bytes long, so 120,000 of them come to about 10 MB, which is well
  // above this bound.
  ASSERT_GT(doc.size(), size_t{8} << 20);
  auto got = ParseStateFile(doc);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Chunks()->size(), size_t(n));
  // The first chunk has no offset and the others carry their index, so the last one is 119999. A
  // list cut or reordered at a false break would end in another value.
  EXPECT_EQ((*got)[0].Chunks()->back().Offset, n - 1);
  EXPECT_EQ((*got)[1].Path, "/dev/sdb");
}

TEST_F(LoadStateFileFiles, LargeFileLoadsAndStaysUnchanged) {
  const std::string doc = MarshalIndent(LargeList(6, 12000));
  const std::string path = Write("large.json", doc);
  // Loads the same file twice: if the first load altered the file, the second would decode
  // something else or fail.
  for (int round = 0; round < 2; ++round) {
    auto got = LoadStateFile(path);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(Reencode(*got), doc);
  }
  std::ifstream in(path, std::ios::binary);
  const std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Compares inside EXPECT_TRUE because EXPECT_EQ would print both texts on failure, and each is
  // several megabytes long.
  EXPECT_TRUE(after == doc);
}

}  // namespace
}  // namespace replicator::storage
