/*
 * Reads the JSON records of source and destination into plain structs, and parses the disk
 * arguments of the command line. Each Parse function for JSON runs a parser of its own and copies
 * what it needs, since simdjson's elements point into that parser and end with it. ParseDisk and
 * ParseDiskList share diskOf, which in turn uses chunksOf and chunkOf. The helper get lets missing
 * members pass, so a member that must be there is checked by its value afterwards. The first error
 * ends the whole parse.
 */
#include "vantor-sync/sync/api.h"

#include <simdjson.h>

#include <set>

namespace vsync::sync {
namespace {

namespace dom = simdjson::dom;

Error jsonError(const char* what, simdjson::error_code ec) {
  return Error::New(std::string("bad ") + what +
                    " from the source: " + simdjson::error_message(ec));
}

// Reads an optional member: absent or null leaves the value as it is.
template <typename T>
bool get(dom::object o, std::string_view key, T* out) {
  dom::element e;
  // False is kept for a value of the wrong type. A caller can't tell a missing member from one
  // that equals the default.
  if (o.at_key(key).get(e) != simdjson::SUCCESS || e.is_null()) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    std::string_view s;
    if (e.get_string().get(s) != simdjson::SUCCESS) return false;
    *out = std::string(s);
  } else if constexpr (std::is_same_v<T, bool>) {
    return e.get_bool().get(*out) == simdjson::SUCCESS;
  } else {
    // Fractions, numbers in quotes and values beyond int64 fail here.
    return e.get_int64().get(*out) == simdjson::SUCCESS;
  }
  return true;
}

Result<Chunk> chunkOf(dom::element e) {
  dom::object o;
  if (e.get_object().get(o) != simdjson::SUCCESS)
    return Error::New("bad chunk record from the source");
  Chunk c;
  // A missing length stays 0 and a missing checksum stays empty, so the range checks refuse both.
  // A missing offset stays 0 and is accepted. The checksum must be a JSON string.
  if (!get(o, "offset", &c.offset) || !get(o, "length", &c.length) ||
      !get(o, "checksum", &c.checksum) || c.offset < 0 || c.length <= 0 || c.checksum.empty()) {
    return Error::New("bad chunk record from the source");
  }
  return c;
}

Result<std::vector<Chunk>> chunksOf(dom::element e) {
  std::vector<Chunk> out;
  // A null list is an empty one, not an error.
  if (e.is_null()) return out;
  dom::array a;
  if (e.get_array().get(a) != simdjson::SUCCESS)
    return Error::New("bad chunk list from the source");
  out.reserve(a.size());
  for (dom::element c : a) {
    auto r = chunkOf(c);
    if (!r.ok()) return r.error();
    out.push_back(std::move(*r));
  }
  return out;
}

Result<DiskInfo> diskOf(dom::element e) {
  dom::object o;
  if (e.get_object().get(o) != simdjson::SUCCESS)
    return Error::New("bad disk record from the source");
  DiskInfo d;
  bool ok = get(o, "device-name", &d.name) && get(o, "device-path", &d.path) &&
            get(o, "size", &d.size) && get(o, "checksum-algorithm", &d.algorithm) &&
            get(o, "chunk-size", &d.chunk_size) && get(o, "has-mounted-partitions", &d.mounted);
  if (!ok) return Error::New("bad disk record from the source");
  dom::element chunks;
  // Without this member the disk simply has no chunks; when it is there, one bad chunk fails the
  // whole disk.
  if (o.at_key("chunks").get(chunks) == simdjson::SUCCESS) {
    auto r = chunksOf(chunks);
    if (!r.ok()) return r.error();
    d.chunks = std::move(*r);
  }
  dom::array parts;
  if (o.at_key("partitions").get_array().get(parts) == simdjson::SUCCESS) {
    for (dom::element p : parts) {
      dom::object po;
      if (p.get_object().get(po) != simdjson::SUCCESS)
        return Error::New("bad partition record from the source");
      PartitionInfo pi;
      if (!get(po, "name", &pi.name) || !get(po, "sectors", &pi.sectors) ||
          !get(po, "fs", &pi.fs)) {
        return Error::New("bad partition record from the source");
      }
      d.partitions.push_back(std::move(pi));
    }
  }
  dom::object st;
  // Without a status object, status stays empty and percentage 0, so Checksummed() is false.
  if (o.at_key("checksum-status").get_object().get(st) == simdjson::SUCCESS) {
    if (!get(st, "status", &d.status) || !get(st, "total-chunks", &d.total_chunks) ||
        !get(st, "completed-chunks", &d.completed_chunks) ||
        !get(st, "percentage", &d.percentage) || !get(st, "error-message", &d.error_message)) {
      return Error::New("bad checksum status from the source");
    }
  }
  // get passed a missing name as success; this is where it is caught.
  if (d.name.empty()) return Error::New("disk record without a device name from the source");
  // Made from the whole element, so members that have no field in DiskInfo are kept, and the text
  // can go through ParseDisk again.
  d.json = simdjson::minify(e);
  return d;
}

}  // namespace

Result<DiskInfo> ParseDisk(std::string_view json) {
  dom::parser parser;
  dom::element e;
  // SUCCESS is 0, so the condition holds only on an error. This overload of parse copies the text
  // into a padded buffer when needed, so the caller's view needs no padding.
  if (auto ec = parser.parse(json.data(), json.size()).get(e)) return jsonError("disk record", ec);
  return diskOf(e);
}

Result<std::vector<DiskInfo>> ParseDiskList(std::string_view json) {
  dom::parser parser;
  dom::element e;
  if (auto ec = parser.parse(json.data(), json.size()).get(e)) return jsonError("disk list", ec);
  dom::array a;
  // Unlike ParseChunks, a null document is an error here.
  if (e.get_array().get(a) != simdjson::SUCCESS) return Error::New("bad disk list from the source");
  std::vector<DiskInfo> out;
  for (dom::element d : a) {
    auto r = diskOf(d);
    if (!r.ok()) return r.error();
    out.push_back(std::move(*r));
  }
  return out;
}

Result<std::vector<Chunk>> ParseChunks(std::string_view json) {
  dom::parser parser;
  dom::element e;
  if (auto ec = parser.parse(json.data(), json.size()).get(e)) return jsonError("chunk list", ec);
  return chunksOf(e);
}

Result<DestInfo> ParseDestInfo(std::string_view json) {
  dom::parser parser;
  dom::element e;
  dom::object o;
  if (parser.parse(json.data(), json.size()).get(e) || e.get_object().get(o)) {
    return Error::New("bad disk record from the destination");
  }
  DestInfo d;
  // Starts at -1 so that a missing size fails the check below, while a reported size of 0 passes.
  // Missing sector sizes stay 0.
  d.size = -1;
  if (!get(o, "device-name", &d.name) || !get(o, "size", &d.size) ||
      !get(o, "logical-sector-size", &d.logical_sector_size) ||
      !get(o, "physical-sector-size", &d.physical_sector_size) || d.size < 0) {
    return Error::New("bad disk record from the destination");
  }
  return d;
}

namespace {
bool goodName(std::string_view n) {
  if (n.empty() || n == "." || n == "..") return false;
  // Unsigned, so that bytes from 0x80 up, as in UTF-8 names, don't turn negative and fall under
  // the test for blanks.
  for (unsigned char c : n) {
    if (c == '/' || c == ':' || c <= ' ' || c == 0x7f) return false;
  }
  return true;
}
}  // namespace

Result<DiskSpec> ParseDiskSpec(std::string_view arg) {
  size_t colon = arg.find(':');
  DiskSpec s;
  // Without a colon, substr runs to the end and takes the whole argument.
  s.source = std::string(arg.substr(0, colon));
  // Split at the first colon only: "sdb:sdc:sdd" gives the destination "sdc:sdd", which goodName
  // refuses for its colon. "sdb:" gives an empty destination and is refused too, not read as
  // "sdb".
  s.dest = colon == std::string_view::npos ? s.source : std::string(arg.substr(colon + 1));
  if (!goodName(s.source) || !goodName(s.dest)) {
    return Error::New("invalid disk " + std::string(arg) +
                      ": want a device name (sdb) or source:destination (sdb:sdc)");
  }
  return s;
}

Result<std::vector<DiskSpec>> ParseDiskSpecs(const std::vector<std::string>& args) {
  std::vector<DiskSpec> out;
  // Two separate sets, as a name may be a source in one argument and a destination in another:
  // "sdb:sdc" with "sdc:sdb" passes.
  std::set<std::string> sources, dests;
  for (const std::string& a : args) {
    auto s = ParseDiskSpec(a);
    if (!s.ok()) return s.error();
    if (!sources.insert(s->source).second)
      return Error::New("source disk " + s->source + " named twice");
    if (!dests.insert(s->dest).second)
      return Error::New("destination disk " + s->dest + " named twice");
    // Moved only after both names went into the sets, which hold copies.
    out.push_back(std::move(*s));
  }
  if (out.empty()) return Error::New("no disk given (-disk sdb or -disk sdb:sdc)");
  return out;
}

}  // namespace vsync::sync
