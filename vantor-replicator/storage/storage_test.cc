/*
 * Checks the volume record in memory, with no disk, mount or state file involved. Volumes and
 * snapshots are filled by hand, passed through one operation and compared with expected values.
 * The first tests use tables of cases for chunk counting and mount detection. The later ones
 * follow published chunks and status into snapshots and copies, filter chunks of zeros, and
 * compare JSON text byte for byte. The JSON tests share two sample records and their expected
 * texts, so a change to a sample needs the same change in its text.
 */
#include "vantor-replicator/storage/storage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vantor-replicator/crypt/hash.h"

namespace replicator::storage {
namespace {

// --- chunkCount, SetDefaults, hasMountedPartitions ---

TEST(ChunkCountTest, Table) {
  struct Case {
    int64_t size, chunk_size, want;
  };
  // Equals kDefaultChunkSize, which the rows with chunk size 0 rely on: size 2 * M10 + 1 with no
  // chunk size must give 3.
  const int64_t M10 = 10485760;
  // The count rounds up, so one byte past a chunk border adds a chunk, while an empty volume has
  // none. The last row guards the rounding: adding chunk size minus one to INT64_MAX before
  // dividing would overflow.
  const std::vector<Case> cases = {
      {0, M10, 0},
      {1, M10, 1},
      {M10 - 1, M10, 1},
      {M10, M10, 1},
      {M10 + 1, M10, 2},
      {3 * M10, M10, 3},
      {0, 0, 0},
      {2 * M10, 0, 2},
      {2 * M10 + 1, 0, 3},
      {7, 3, 3},
      {INT64_MAX, 1, INT64_MAX},
      {INT64_MAX, INT64_MAX, 1},
  };
  for (const Case& c : cases) {
    BlockVolume v;
    v.Size = c.size;
    v.ChunkSize = c.chunk_size;
    EXPECT_EQ(v.chunkCount(), c.want) << "size " << c.size << " chunk size " << c.chunk_size;
    EXPECT_EQ(v.ChunkSize, c.chunk_size);  // never changed
  }
}

TEST(SetDefaultsTest, FillsOnlyUnsetValues) {
  config::Config cfg;
  cfg.ChunkSize = 10485760;
  cfg.HashAlgo = "sha256";
  // A zero ChunkSize and an empty ChecksumAlgo are what count as unset.
  BlockVolume unset;
  unset.SetDefaults(cfg);
  EXPECT_EQ(unset.ChunkSize, 10485760);
  EXPECT_EQ(unset.ChecksumAlgo, "sha256");

  BlockVolume set;
  set.ChunkSize = 4096;
  set.ChecksumAlgo = "xxhash";
  // Size has no counterpart among the defaults and must come through untouched.
  set.Size = 99;
  set.SetDefaults(cfg);
  EXPECT_EQ(set.ChunkSize, 4096);
  EXPECT_EQ(set.ChecksumAlgo, "xxhash");
  EXPECT_EQ(set.Size, 99);
}

TEST(HasMountedPartitionsTest, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> partitions;
    bool initially;
    MountTable mounts;
    HolderTable holders;
    // Expected both as the return value and as the field afterwards.
    bool want;
  };
  // In the device-mapper rows the lookup takes two steps: sdb1 leads to dm-0 in the holders, then
  // /dev/dm-0 is sought in the mounts. Only one such step is made, so dm-0 being a member of the
  // mounted dm-1 does not count.
  const std::vector<Case> cases = {
      {"partition mounted", {"sdb1", "sdb2"}, false, {{"/dev/sdb2", "/mnt"}}, {}, true},
      {"member of a mounted device-mapper device",
       {"sdb1"},
       false,
       {{"/dev/dm-0", "/srv"}},
       {{"sdb1", "dm-0"}},
       true},
      {"member of an unmounted device-mapper device",
       {"sdb1"},
       false,
       {{"/dev/dm-1", "/srv"}},
       {{"sdb1", "dm-0"}},
       false},
      {"nothing mounted", {"sdb1"}, false, {{"/dev/sda1", "/"}}, {}, false},
      {"the disk itself mounted does not count", {}, false, {{"/dev/sdb", "/mnt"}}, {}, false},
      {"the disk as a member does not count",
       {"sdb1"},
       false,
       {{"/dev/dm-0", "/"}},
       {{"sdb", "dm-0"}},
       false},
      {"only one level of stacking",
       {"sdb1"},
       false,
       {{"/dev/dm-1", "/"}},
       {{"sdb1", "dm-0"}, {"dm-0", "dm-1"}},
       false},
      {"empty partition names are skipped", {""}, false, {{"/dev/", "/"}}, {{"", "x"}}, false},
      {"no partitions keeps true", {}, true, {}, {}, true},
      {"never set back to false", {"sdb1"}, true, {}, {}, true},
      {"empty tables", {"sdb1"}, false, {}, {}, false},
  };
  for (const Case& c : cases) {
    BlockVolume v;
    // The name and path of the disk are set so that the rows which mount or stack the whole disk
    // would match if anything but the partitions were looked up.
    v.Name = "sdb";
    v.Path = "/dev/sdb";
    for (const auto& name : c.partitions) {
      Partition p;
      p.Name = name;
      v.Partitions.push_back(p);
    }
    // Rows that start at true find nothing mounted and still expect true, since the call only ever
    // raises the flag.
    v.HasMountedPartitions = c.initially;
    EXPECT_EQ(v.hasMountedPartitions(c.mounts, c.holders), c.want) << c.name;
    EXPECT_EQ(v.HasMountedPartitions, c.want) << c.name;
  }
}

// --- publication and copies ---

TEST(PublicationTest, SnapshotAndCopySeeOnePublishedState) {
  BlockVolume v;
  v.Path = "/dev/sdb";
  v.Name = "sdb";
  EXPECT_FALSE(v.HasChunks());
  // A volume that was never hashed already hands out a list, so readers can dereference it
  // unchecked.
  EXPECT_NE(v.Chunks(), nullptr);
  EXPECT_EQ(v.Status(), "idle");

  // The four fields change under one hold of the publication lock, so no reader sees the new
  // status with the old counts.
  v.UpdateChecksumStatus([](ChecksumStatus& s) {
    s.Status = "running";
    s.TotalChunks = 2;
    s.CompletedChunks = 1;
    s.Percentage = 50;
  });
  // Taken between the two states, with a run half done and no chunks published.
  VolumeSnapshot before = v.Snapshot();
  v.PublishChunks(std::vector<DiskChunk>{{0, 5, "a"}, {5, 5, "b"}});
  v.SetChecksumStatus({"idle", 2, 2, 100, std::nullopt});

  // An earlier snapshot keeps its values.
  EXPECT_EQ(before.ChecksumStatus.Percentage, 50);
  // Publishing swaps in a new list instead of changing the old one, so the snapshot still points
  // at the empty list.
  EXPECT_TRUE(before.Chunks->empty());

  const VolumeSnapshot after = v.Snapshot();
  EXPECT_EQ(after.Chunks->size(), 2u);
  EXPECT_EQ(after.ChecksumStatus.Percentage, 100);

  // A copy shares the published list; the original stays usable.
  BlockVolume copy = v;
  // Compares addresses, not contents: a copied volume must not duplicate a list that can be long.
  EXPECT_EQ(copy.Chunks().get(), v.Chunks().get());
  EXPECT_EQ(copy.GetChecksumStatus(), v.GetChecksumStatus());
  BlockVolume moved = std::move(copy);
  EXPECT_EQ(moved.Chunks()->size(), 2u);
  EXPECT_EQ(moved.Name, "sdb");

  // Null is turned into the empty list, which also withdraws the chunks published before.
  v.PublishChunks(nullptr);
  EXPECT_FALSE(v.HasChunks());
  EXPECT_NE(v.Chunks(), nullptr);
}

// --- GetChunks ---

std::string Sum(const std::string& algo, const std::string& data) {
  // Checksums are computed instead of written out, so the same chunk list serves both algorithms.
  auto h = crypt::NewHash(algo);
  EXPECT_TRUE(h.ok());
  (*h)->Write(data.data(), data.size());
  return (*h)->Checksum();
}

TEST(GetChunksTest, SkipsFullChunksOfZeros) {
  constexpr int64_t kChunk = 4096;
  const std::string zeros(kChunk, '\0');
  std::string ones(kChunk, '\0');
  // A single non-zero byte is enough to make the chunk worth keeping.
  ones[100] = 1;
  const std::string short_zeros(100, '\0');
  for (const std::string algo : {"sha256", "xxhash"}) {
    SCOPED_TRACE(algo);
    BlockVolume v;
    v.ChunkSize = kChunk;
    v.ChecksumAlgo = algo;
    // Chunks lie at 0, 4096, 8192 and 12288. The first and third are full chunks of zeros and go.
    // The last holds zeros too, but its 100 bytes hash differently from 4096 zeros.
    v.PublishChunks(std::vector<DiskChunk>{{0, kChunk, Sum(algo, zeros)},
                                           {kChunk, kChunk, Sum(algo, ones)},
                                           {2 * kChunk, kChunk, Sum(algo, zeros)},
                                           {3 * kChunk, 100, Sum(algo, short_zeros)}});
    const ChunkList all = v.GetChunks(false);
    // Without skipping, the published list itself comes back, not a copy of it.
    EXPECT_EQ(all.get(), v.Chunks().get());
    const ChunkList kept = v.GetChunks(true);
    ASSERT_EQ(kept->size(), 2u);
    EXPECT_EQ((*kept)[0].Offset, kChunk);
    EXPECT_EQ((*kept)[1].Offset, 3 * kChunk);  // a short last chunk is always kept
    // The cached zero checksum gives the same answer again.
    EXPECT_EQ(v.GetChunks(true)->size(), 2u);
  }
}

TEST(GetChunksTest, AllChunksWhenNoZeroChecksumCanBeMade) {
  // Ten zero bytes hashed with xxhash: with chunk size 10 and that algorithm the chunk would be
  // skipped. Each row spoils one of the two settings, and the chunk must then be kept rather than
  // cause a failure.
  const std::vector<DiskChunk> chunks = {{0, 10, Sum("xxhash", std::string(10, '\0'))}};
  struct Case {
    const char* name;
    int64_t chunk_size;
    std::string algo;
  };
  for (const Case& c : std::vector<Case>{{"no chunk size", 0, "xxhash"},
                                         {"no algorithm", 10, ""},
                                         {"unsupported algorithm", 10, "md5"}}) {
    BlockVolume v;
    v.ChunkSize = c.chunk_size;
    v.ChecksumAlgo = c.algo;
    v.PublishChunks(chunks);
    EXPECT_EQ(v.GetChunks(true)->size(), 1u) << c.name;
  }
  // Valid settings but nothing published, so the result is empty either way.
  BlockVolume empty;
  empty.ChunkSize = 10;
  empty.ChecksumAlgo = "xxhash";
  EXPECT_TRUE(empty.GetChunks(true)->empty());
  EXPECT_TRUE(empty.GetChunks(false)->empty());
}

// --- JSON form ---

VolumeSnapshot Minimal() {
  // Everything but the path and name stays at its default, so a test can change one field and see
  // its effect alone.
  VolumeSnapshot v;
  v.Path = "/dev/sdb";
  v.Name = "sdb";
  return v;
}

// Zero numbers, false and an empty algorithm are written, while empty chunks, hints and partitions
// and an absent error message are left out.
const char kMinimalJSON[] = R"({
    "device-path": "/dev/sdb",
    "device-name": "sdb",
    "size": 0,
    "checksum-algorithm": "",
    "chunk-size": 0,
    "logical-sector-size": 0,
    "physical-sector-size": 0,
    "alignment-offset": 0,
    "has-mounted-partitions": false,
    "checksum-status": {
        "status": "idle",
        "total-chunks": 0,
        "completed-chunks": 0,
        "percentage": 0
    }
})";

VolumeSnapshot Full() {
  VolumeSnapshot v;
  v.Path = "/dev/sdc";
  v.Name = "sdc";
  // One full chunk of 10485760 bytes and one byte more, hence the second chunk of length 1.
  v.Size = 10485761;
  v.ChecksumAlgo = "xxhash";
  v.ChunkSize = 10485760;
  v.Chunks = std::make_shared<const std::vector<DiskChunk>>(
      std::vector<DiskChunk>{{0, 10485760, "17241709254077376921"}, {10485760, 1, "-1"}});
  // Given out of order on purpose: the output sorts keys by byte value, so "10" precedes "9" and
  // "B" precedes "a".
  v.Hints = {{"b", "2"}, {"a", "1"}, {"B", "<&>"}, {"9", ""}, {"10", "x"}};
  v.LogicalSectorSize = 512;
  v.PhysicalSectorSize = 4096;
  v.Partitions = {{"sdc1", 2048, "1b2c-3D", "vfat", 2048, 4095, 0},
                  {"sdc2", 1, "", "", 4096, 4096, -512}};
  v.AlignmentOffset = 3;
  v.HasMountedPartitions = true;
  v.ChecksumStatus = {"error", 2, 1, 50, "Device /dev/sdc disappeared"};
  return v;
}

const char kFullJSON[] = R"({
    "device-path": "/dev/sdc",
    "device-name": "sdc",
    "size": 10485761,
    "checksum-algorithm": "xxhash",
    "chunk-size": 10485760,
    "chunks": [
        {
            "offset": 0,
            "length": 10485760,
            "checksum": "17241709254077376921"
        },
        {
            "offset": 10485760,
            "length": 1,
            "checksum": "-1"
        }
    ],
    "hints": {
        "10": "x",
        "9": "",
        "B": "\u003c\u0026\u003e",
        "a": "1",
        "b": "2"
    },
    "logical-sector-size": 512,
    "physical-sector-size": 4096,
    "partitions": [
        {
            "name": "sdc1",
            "sectors": 2048,
            "uuid": "1b2c-3D",
            "fs": "vfat",
            "start-sector": 2048,
            "end-sector": 4095,
            "alignment-offset": 0
        },
        {
            "name": "sdc2",
            "sectors": 1,
            "uuid": "",
            "fs": "",
            "start-sector": 4096,
            "end-sector": 4096,
            "alignment-offset": -512
        }
    ],
    "alignment-offset": 3,
    "has-mounted-partitions": true,
    "checksum-status": {
        "status": "error",
        "total-chunks": 2,
        "completed-chunks": 1,
        "percentage": 50,
        "error-message": "Device /dev/sdc disappeared"
    }
})";

TEST(MarshalIndentTest, Volumes) {
  struct Case {
    const char* name;
    VolumeSnapshot vol;
    std::string want;
  };
  VolumeSnapshot empty_error = Minimal();
  // An empty message is present, unlike the absent one in the minimal record, and must be written.
  empty_error.ChecksumStatus.ErrorMessage = "";
  std::string want_empty_error = kMinimalJSON;
  // The 15 characters replaced are the whole of "percentage": 0, quotes included.
  want_empty_error.replace(want_empty_error.find("\"percentage\": 0"), 15,
                           "\"percentage\": 0,\n        \"error-message\": \"\"");
  VolumeSnapshot escapes = Minimal();
  // The length of 23 bytes is passed explicitly and must follow any change to the literal.
  escapes.Name =
      std::string("q\"b\\n\n\r\t\x01\x1f\x7f<>&\xe2\x80\xa8\xe2\x80\xa9\xff\xc3\xa9", 23);
  std::string want_escapes = kMinimalJSON;
  // Byte 0x7f and the valid two-byte character pass through unchanged, while the stray 0xff
  // becomes the replacement character.
  want_escapes.replace(want_escapes.find("\"sdb\""), 5,
                       "\"q\\\"b\\\\n\\n\\r\\t\\u0001\\u001f\x7f\\u003c\\u003e\\u0026\\u2028"
                       "\\u2029\\ufffd\xc3\xa9\"");
  VolumeSnapshot empty_lists = Minimal();  // present but empty: still left out
  empty_lists.Chunks = std::make_shared<const std::vector<DiskChunk>>();
  empty_lists.Hints.clear();
  empty_lists.Partitions.clear();
  VolumeSnapshot null_chunks = Minimal();
  null_chunks.Chunks = nullptr;

  const std::vector<Case> cases = {
      {"minimal record leaves out empty members", Minimal(), kMinimalJSON},
      {"full record", Full(), kFullJSON},
      {"empty error message is written", empty_error, want_empty_error},
      {"every kind of escape", escapes, want_escapes},
      {"empty lists", empty_lists, kMinimalJSON},
      {"null chunk list", null_chunks, kMinimalJSON},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MarshalIndent(c.vol), c.want) << c.name;
  }
}

// Indents a document by one level, as it appears inside an array.
std::string Nest(const std::string& doc) {
  // The first line has no line break before it, so its indent is written up front.
  std::string out = "    ";
  for (char ch : doc) {
    out += ch;
    if (ch == '\n') out += "    ";
  }
  return out;
}

TEST(MarshalIndentTest, Lists) {
  // An empty list is still written at top level, whereas an empty list inside a volume is left
  // out.
  EXPECT_EQ(MarshalIndent(std::vector<VolumeSnapshot>{}), "[]");
  EXPECT_EQ(MarshalIndent(std::vector<VolumeSnapshot>{Minimal(), Full()}),
            "[\n" + Nest(kMinimalJSON) + ",\n" + Nest(kFullJSON) + "\n]");
  EXPECT_EQ(MarshalIndent(std::vector<DiskChunk>{}), "[]");
  EXPECT_EQ(MarshalIndent(std::vector<DiskChunk>{{1, 2, "c"}}),
            "[\n    {\n        \"offset\": 1,\n        \"length\": 2,\n        \"checksum\": "
            "\"c\"\n    }\n]");
}

}  // namespace
}  // namespace replicator::storage
