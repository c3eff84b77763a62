// The state file of an earlier run: loading, and matching volumes with it.
//
// Decoding follows the rules of a decoder into fixed records: keys match the
// record's keys regardless of letter case, unknown keys are ignored, missing
// keys and nulls leave zero values, a value of the wrong type or a number that
// is not a signed 64-bit integer makes the document invalid. The whole
// document is checked for syntax, ignored parts included; a syntax error wins
// over a type error, and of several type errors the first is reported.
#include <fcntl.h>
#include <sched.h>
#include <simdjson.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/fd.h"
#include "platform/base/format.h"
#include "vantor-replicator/errors/error.h"
#include "vantor-replicator/storage/storage.h"

namespace replicator::storage {

storageConfig storageConf;

namespace {

namespace sj = simdjson::ondemand;
using simdjson::error_code;

// Deeper nesting is refused, ignored parts included.
constexpr size_t kMaxDepth = 1024;

// Whether key equals name (lower-case ASCII) under simple case folding: ASCII
// letters of either case, and U+212A KELVIN SIGN for 'k', U+017F LATIN SMALL
// LETTER LONG S for 's'.
bool FoldEquals(std::string_view key, std::string_view name) {
  size_t i = 0;
  for (char want : name) {
    if (i >= key.size()) return false;
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + ('a' - 'A'));
      if (c != static_cast<unsigned char>(want)) return false;
      ++i;
    } else if (want == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else if (want == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else {
      return false;
    }
  }
  return i == key.size();
}

// Index of key in names (matched by FoldEquals), or -1.
template <size_t N>
int MatchKey(std::string_view key, const std::string_view (&names)[N]) {
  for (size_t i = 0; i < N; ++i) {
    if (key.size() == names[i].size() && key[0] == names[i][0] && key == names[i]) {
      return static_cast<int>(i);
    }
  }
  for (size_t i = 0; i < N; ++i) {
    if (FoldEquals(key, names[i])) return static_cast<int>(i);
  }
  return -1;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// Whether s is a number by the JSON grammar; *integer tells whether it has
// neither fraction nor exponent.
bool IsJSONNumber(std::string_view s, bool* integer) {
  size_t i = 0;
  const auto digit = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  *integer = true;
  if (i < s.size() && s[i] == '-') ++i;
  if (!digit(i)) return false;
  if (s[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < s.size() && s[i] == '.') {
    *integer = false;
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    *integer = false;
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == s.size();
}

const char* KindName(sj::json_type t) {
  switch (t) {
    case sj::json_type::array:
      return "array";
    case sj::json_type::object:
      return "object";
    case sj::json_type::number:
      return "number";
    case sj::json_type::string:
      return "string";
    case sj::json_type::boolean:
      return "bool";
    case sj::json_type::null:
      return "null";
  }
  return "value";
}

// The text of a syntax error of the document.
platform::Error SyntaxError(error_code code) {
  switch (code) {
    case simdjson::EMPTY:
    case simdjson::INCOMPLETE_ARRAY_OR_OBJECT:
    case simdjson::UNCLOSED_STRING:
      return platform::Error::New("unexpected end of JSON input");
    case simdjson::DEPTH_ERROR:
      return platform::Error::New("exceeded max depth");
    default:
      return platform::Error::New(std::string("invalid JSON: ") + simdjson::error_message(code));
  }
}

// Keys of the records, in field order.
constexpr std::string_view kVolumeKeys[] = {"device-path",
                                            "device-name",
                                            "size",
                                            "checksum-algorithm",
                                            "chunk-size",
                                            "chunks",
                                            "hints",
                                            "logical-sector-size",
                                            "physical-sector-size",
                                            "partitions",
                                            "alignment-offset",
                                            "has-mounted-partitions",
                                            "checksum-status"};
constexpr std::string_view kPartitionKeys[] = {
    "name", "sectors", "uuid", "fs", "start-sector", "end-sector", "alignment-offset"};
constexpr std::string_view kChunkKeys[] = {"offset", "length", "checksum"};
constexpr std::string_view kStatusKeys[] = {"status", "total-chunks", "completed-chunks",
                                            "percentage", "error-message"};

// One decoding pass over a document. Every method returns false on a syntax
// error (kept in syntax_), after which decoding stops.
class Decoder {
 public:
  // Decodes the document into out; returns the error to report, if any.
  platform::Error Run(sj::document& doc, std::string_view text, std::vector<BlockVolume>& out);
  Decoder() {
    structs_.reserve(8);
    path_.reserve(8);
  }

 private:
  bool Fail(error_code code) {
    if (syntax_ == simdjson::SUCCESS) syntax_ = code;
    return false;
  }
  // Records a type mismatch (the first one wins) and checks the value's syntax.
  bool Mismatch(sj::value v, std::string_view what, std::string_view type);
  // Consumes v, checking its syntax only.
  bool Skip(sj::value v, size_t depth);
  // 1 for null, 0 for another type (*t set), -1 on a syntax error.
  int NullOrType(sj::value v, sj::json_type* t);

  bool Int(sj::value v, int64_t& dst);
  bool Str(sj::value v, std::string& dst, std::string_view type = "string");
  bool OptStr(sj::value v, std::optional<std::string>& dst);
  bool Bool(sj::value v, bool& dst);
  bool Hints(sj::value v, std::map<std::string, std::string>& dst, size_t depth);

  // An object decoded into a record: on_field(index of the key, value) for
  // each known key; unknown keys are checked and ignored; null leaves the
  // record as it is.
  template <size_t N, typename OnField>
  bool Record(sj::value v, std::string_view struct_name, std::string_view go_type,
              const std::string_view (&keys)[N], size_t depth, OnField&& on_field);
  // An array decoded into a list (reset first); null empties the list.
  template <typename T, typename OnElem>
  bool List(sj::value v, std::string_view go_type, std::vector<T>& dst, size_t depth,
            OnElem&& on_elem);

  bool Volume(sj::value v, BlockVolume& dst, size_t depth);
  // The common case of a chunk: an object. False with no error (and nothing
  // consumed) when the value is not an object.
  bool ChunkObject(sj::value v, DiskChunk& c, size_t depth);
  bool SyntaxFailed() const { return syntax_ != simdjson::SUCCESS; }
  // Checks a scalar document (type t) and that nothing follows it; a value
  // other than null is a mismatch with go_type.
  void ScalarRoot(sj::document& doc, std::string_view text, sj::json_type t,
                  std::string_view go_type);
  platform::Error Result() const;

  // Where decoding is, for type error texts: the record names entered and the
  // keys from the root.
  std::vector<std::string_view> structs_;
  std::vector<std::string_view> path_;
  error_code syntax_ = simdjson::SUCCESS;
  platform::Error type_err_;
};

// The key of a field: its raw text when it holds no escape (the common case,
// and no copy), else the unescaped text.
error_code Key(sj::field& field, std::string_view& key) {
  const char* p = field.key().raw();
  const char* q = p;
  while (*q != '"' && *q != '\\') ++q;  // the string was validated by stage 1
  if (*q == '"') {
    key = std::string_view(p, static_cast<size_t>(q - p));
    return simdjson::SUCCESS;
  }
  return field.unescaped_key().get(key);
}

// The content of a string value: its raw text when it holds no escape, else
// the unescaped text.
error_code StringContent(sj::value v, std::string_view& out) {
  const std::string_view raw = TrimSpace(v.raw_json_token());
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"' &&
      raw.find('\\') == std::string_view::npos) {
    out = raw.substr(1, raw.size() - 2);
    return simdjson::SUCCESS;
  }
  return v.get_string().get(out);
}

bool Decoder::Mismatch(sj::value v, std::string_view what, std::string_view type) {
  if (!type_err_) {
    std::string msg = "json: cannot unmarshal ";
    msg += what;
    if (structs_.empty()) {
      msg += " into Go value of type ";
    } else {
      msg += " into Go struct field ";
      msg += structs_.back();
      for (size_t i = 0; i < path_.size(); ++i) {
        msg += '.';
        msg += path_[i];
      }
      msg += " of type ";
    }
    msg += type;
    type_err_ = platform::Error::New(std::move(msg));
  }
  return Skip(v, path_.size() + 1);
}

bool Decoder::Skip(sj::value v, size_t depth) {
  if (depth > kMaxDepth) return Fail(simdjson::DEPTH_ERROR);
  sj::json_type t;
  if (auto e = v.type().get(t)) return Fail(e);
  switch (t) {
    case sj::json_type::array: {
      sj::array a;
      if (auto e = v.get_array().get(a)) return Fail(e);
      for (auto el : a) {
        sj::value ev;
        if (auto e = el.get(ev)) return Fail(e);
        if (!Skip(ev, depth + 1)) return false;
      }
      return true;
    }
    case sj::json_type::object: {
      sj::object o;
      if (auto e = v.get_object().get(o)) return Fail(e);
      for (auto f : o) {
        sj::field fld;
        if (auto e = std::move(f).get(fld)) return Fail(e);
        std::string_view key;
        if (auto e = Key(fld, key)) return Fail(e);
        sj::value fv = fld.value();
        if (!Skip(fv, depth + 1)) return false;
      }
      return true;
    }
    case sj::json_type::number: {
      bool integer;
      if (!IsJSONNumber(TrimSpace(v.raw_json_token()), &integer)) {
        return Fail(simdjson::NUMBER_ERROR);
      }
      return true;
    }
    case sj::json_type::string: {
      std::string_view s;
      if (auto e = v.get_string().get(s)) return Fail(e);
      return true;
    }
    case sj::json_type::boolean: {
      bool b;
      if (auto e = v.get_bool().get(b)) return Fail(e);
      return true;
    }
    case sj::json_type::null: {
      bool null = false;
      if (auto e = v.is_null().get(null)) return Fail(e);
      if (!null) return Fail(simdjson::N_ATOM_ERROR);
      return true;
    }
  }
  return Fail(simdjson::TAPE_ERROR);
}

int Decoder::NullOrType(sj::value v, sj::json_type* t) {
  if (auto e = v.type().get(*t)) return Fail(e), -1;
  if (*t != sj::json_type::null) return 0;
  bool null = false;
  if (auto e = v.is_null().get(null)) return Fail(e), -1;
  if (!null) return Fail(simdjson::N_ATOM_ERROR), -1;
  return 1;
}

bool Decoder::Int(sj::value v, int64_t& dst) {
  // The common case first: a plain integer.
  int64_t n = 0;
  if (v.get_int64().get(n) == simdjson::SUCCESS) {
    dst = n;
    return true;
  }
  sj::json_type t;
  switch (NullOrType(v, &t)) {
    case -1:
      return false;
    case 1:
      return true;
  }
  if (t != sj::json_type::number) return Mismatch(v, KindName(t), "int64");
  // Not a plain integer for simdjson: decide by the number's own text.
  const std::string_view raw = TrimSpace(v.raw_json_token());
  bool integer;
  if (!IsJSONNumber(raw, &integer)) return Fail(simdjson::NUMBER_ERROR);
  if (integer) {
    auto r = std::from_chars(raw.data(), raw.data() + raw.size(), n);
    if (r.ec == std::errc() && r.ptr == raw.data() + raw.size()) {
      dst = n;
      return true;
    }
  }
  return Mismatch(v, "number " + std::string(raw), "int64");
}

// The content of a string token without escapes, or false.
inline bool PlainString(std::string_view raw, std::string_view& out) {
  raw = TrimSpace(raw);
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return false;
  raw = raw.substr(1, raw.size() - 2);
  if (raw.find('\\') != std::string_view::npos) return false;
  out = raw;
  return true;
}

bool Decoder::Str(sj::value v, std::string& dst, std::string_view type) {
  std::string_view s;
  if (PlainString(v.raw_json_token(), s)) {  // the common case
    dst.assign(s);
    return true;
  }
  sj::json_type t;
  switch (NullOrType(v, &t)) {
    case -1:
      return false;
    case 1:
      return true;
  }
  if (t != sj::json_type::string) return Mismatch(v, KindName(t), type);
  if (auto e = v.get_string().get(s)) return Fail(e);
  dst.assign(s);
  return true;
}

bool Decoder::OptStr(sj::value v, std::optional<std::string>& dst) {
  sj::json_type t;
  switch (NullOrType(v, &t)) {
    case -1:
      return false;
    case 1:
      dst.reset();
      return true;  // null: absent
  }
  if (t != sj::json_type::string) return Mismatch(v, KindName(t), "string");
  std::string_view s;
  if (auto e = StringContent(v, s)) return Fail(e);
  dst.emplace(s);
  return true;
}

bool Decoder::Bool(sj::value v, bool& dst) {
  sj::json_type t;
  switch (NullOrType(v, &t)) {
    case -1:
      return false;
    case 1:
      return true;
  }
  if (t != sj::json_type::boolean) return Mismatch(v, KindName(t), "bool");
  if (auto e = v.get_bool().get(dst)) return Fail(e);
  return true;
}

bool Decoder::Hints(sj::value v, std::map<std::string, std::string>& dst, size_t depth) {
  if (depth > kMaxDepth) return Fail(simdjson::DEPTH_ERROR);
  sj::json_type t;
  switch (NullOrType(v, &t)) {
    case -1:
      return false;
    case 1:
      dst.clear();
      return true;
  }
  if (t != sj::json_type::object) return Mismatch(v, KindName(t), "map[string]string");
  sj::object o;
  if (auto e = v.get_object().get(o)) return Fail(e);
  for (auto f : o) {
    sj::field fld;
    if (auto e = std::move(f).get(fld)) return Fail(e);
    std::string_view key;
    if (auto e = Key(fld, key)) return Fail(e);
    std::string k(key);
    sj::value fv = fld.value();
    std::string val;
    if (!Str(fv, val)) return false;
    dst.insert_or_assign(std::move(k), std::move(val));
  }
  return true;
}

template <size_t N, typename OnField>
bool Decoder::Record(sj::value v, std::string_view struct_name, std::string_view go_type,
                     const std::string_view (&keys)[N], size_t depth, OnField&& on_field) {
  if (depth > kMaxDepth) return Fail(simdjson::DEPTH_ERROR);
  sj::json_type t;
  switch (NullOrType(v, &t)) {
    case -1:
      return false;
    case 1:
      return true;
  }
  if (t != sj::json_type::object) return Mismatch(v, KindName(t), go_type);
  sj::object o;
  if (auto e = v.get_object().get(o)) return Fail(e);
  structs_.push_back(struct_name);
  for (auto f : o) {
    sj::field fld;
    if (auto e = std::move(f).get(fld)) return Fail(e);
    std::string_view key;
    if (auto e = Key(fld, key)) return Fail(e);
    const int idx = MatchKey(key, keys);
    sj::value fv = fld.value();
    if (idx < 0) {
      if (!Skip(fv, depth + 1)) return false;
      continue;
    }
    path_.push_back(keys[idx]);
    if (!on_field(idx, fv)) return false;
    path_.pop_back();
  }
  structs_.pop_back();
  return true;
}

template <typename T, typename OnElem>
bool Decoder::List(sj::value v, std::string_view go_type, std::vector<T>& dst, size_t depth,
                   OnElem&& on_elem) {
  if (depth > kMaxDepth) return Fail(simdjson::DEPTH_ERROR);
  sj::json_type t;
  switch (NullOrType(v, &t)) {
    case -1:
      return false;
    case 1:
      dst.clear();
      return true;
  }
  if (t != sj::json_type::array) return Mismatch(v, KindName(t), go_type);
  sj::array a;
  if (auto e = v.get_array().get(a)) return Fail(e);
  dst.clear();
  size_t n = 0;
  if (auto e = a.count_elements().get(n)) return Fail(e);
  dst.reserve(n);
  for (auto el : a) {
    sj::value ev;
    if (auto e = el.get(ev)) return Fail(e);
    dst.emplace_back();
    if (!on_elem(ev, dst.back())) return false;
  }
  return true;
}

bool Decoder::ChunkObject(sj::value v, DiskChunk& c, size_t depth) {
  if (depth > kMaxDepth) return Fail(simdjson::DEPTH_ERROR);
  sj::object o;
  if (v.get_object().get(o) != simdjson::SUCCESS) return false;
  structs_.push_back("DiskChunk");
  for (auto f : o) {
    sj::field fld;
    if (auto e = std::move(f).get(fld)) return Fail(e);
    std::string_view key;
    if (auto e = Key(fld, key)) return Fail(e);
    int idx;
    if (key == "checksum") {
      idx = 2;
    } else if (key == "offset") {
      idx = 0;
    } else if (key == "length") {
      idx = 1;
    } else {
      idx = MatchKey(key, kChunkKeys);
    }
    sj::value fv = fld.value();
    if (idx < 0) {
      if (!Skip(fv, depth + 1)) return false;
      continue;
    }
    path_.push_back(kChunkKeys[idx]);
    const bool ok = idx == 0   ? Int(fv, c.Offset)
                    : idx == 1 ? Int(fv, c.Length)
                               : Str(fv, c.Checksum);
    if (!ok) return false;
    path_.pop_back();
  }
  structs_.pop_back();
  return true;
}

bool Decoder::Volume(sj::value v, BlockVolume& vol, size_t depth) {
  // The chunk list of a record is built here and published once, whole.
  std::vector<DiskChunk> chunks;
  bool have_chunks = false;
  ChecksumStatus status;
  status.Status.clear();  // the zero value, not a live "idle"
  const bool ok = Record(
      v, "BlockVolume", "storage.BlockVolume", kVolumeKeys, depth, [&](int idx, sj::value fv) {
        switch (idx) {
          case 0:
            return Str(fv, vol.Path);
          case 1:
            return Str(fv, vol.Name);
          case 2:
            return Int(fv, vol.Size);
          case 3:
            return Str(fv, vol.ChecksumAlgo, "crypt.HashType");
          case 4:
            return Int(fv, vol.ChunkSize);
          case 5:
            have_chunks = true;
            return List(fv, "[]storage.DiskChunk", chunks, depth + 1,
                        [&](sj::value ev, DiskChunk& c) {
                          if (ChunkObject(ev, c, depth + 2)) return true;
                          if (SyntaxFailed()) return false;
                          return Record(ev, "DiskChunk", "storage.DiskChunk", kChunkKeys, depth + 2,
                                        [&](int ci, sj::value cv) {
                                          switch (ci) {
                                            case 0:
                                              return Int(cv, c.Offset);
                                            case 1:
                                              return Int(cv, c.Length);
                                            default:
                                              return Str(cv, c.Checksum);
                                          }
                                        });
                        });
          case 6:
            return Hints(fv, vol.Hints, depth + 1);
          case 7:
            return Int(fv, vol.LogicalSectorSize);
          case 8:
            return Int(fv, vol.PhysicalSectorSize);
          case 9:
            return List(fv, "[]storage.Partition", vol.Partitions, depth + 1,
                        [&](sj::value ev, Partition& p) {
                          return Record(ev, "Partition", "storage.Partition", kPartitionKeys,
                                        depth + 2, [&](int pi, sj::value pv) {
                                          switch (pi) {
                                            case 0:
                                              return Str(pv, p.Name);
                                            case 1:
                                              return Int(pv, p.Sectors);
                                            case 2:
                                              return Str(pv, p.UUID);
                                            case 3:
                                              return Str(pv, p.FilesystemType);
                                            case 4:
                                              return Int(pv, p.StartSector);
                                            case 5:
                                              return Int(pv, p.EndSector);
                                            default:
                                              return Int(pv, p.AlignmentOffset);
                                          }
                                        });
                        });
          case 10:
            return Int(fv, vol.AlignmentOffset);
          case 11:
            return Bool(fv, vol.HasMountedPartitions);
          default:
            return Record(fv, "ChecksumStatus", "storage.ChecksumStatus", kStatusKeys, depth + 1,
                          [&](int si, sj::value sv) {
                            switch (si) {
                              case 0:
                                return Str(sv, status.Status, "storage.ChecksumStatusType");
                              case 1:
                                return Int(sv, status.TotalChunks);
                              case 2:
                                return Int(sv, status.CompletedChunks);
                              case 3:
                                return Int(sv, status.Percentage);
                              default:
                                return OptStr(sv, status.ErrorMessage);
                            }
                          });
        }
      });
  if (!ok) return false;
  // A record read from a file starts with the zero status, not "idle".
  vol.SetChecksumStatus(std::move(status));
  if (have_chunks) vol.PublishChunks(std::move(chunks));
  return true;
}

platform::Error Decoder::Run(sj::document& doc, std::string_view text,
                             std::vector<BlockVolume>& out) {
  sj::json_type t;
  if (auto e = doc.type().get(t)) {
    Fail(e);
  } else if (t == sj::json_type::array || t == sj::json_type::object) {
    sj::value v;
    if (auto e = doc.get_value().get(v)) {
      Fail(e);
    } else if (t == sj::json_type::object) {
      // Of the wrong type; its syntax is still checked.
      Mismatch(v, "object", "[]storage.BlockVolume");
    } else {
      sj::array a;
      size_t n = 0;
      if (auto e = v.get_array().get(a)) {
        Fail(e);
      } else if (auto e2 = a.count_elements().get(n)) {
        Fail(e2);
      } else {
        out.reserve(n);
        for (auto el : a) {
          sj::value ev;
          if (auto e3 = el.get(ev)) {
            Fail(e3);
            break;
          }
          out.emplace_back();
          if (!Volume(ev, out.back(), 1)) break;
        }
      }
    }
    if (syntax_ == simdjson::SUCCESS && doc.current_location().error() != simdjson::OUT_OF_BOUNDS) {
      Fail(simdjson::TRAILING_CONTENT);
    }
  } else {
    ScalarRoot(doc, text, t, "[]storage.BlockVolume");  // top-level null: no records
  }
  return Result();
}

platform::Error Decoder::Result() const {
  if (syntax_ != simdjson::SUCCESS) return SyntaxError(syntax_);
  return type_err_;
}

void Decoder::ScalarRoot(sj::document& doc, std::string_view text, sj::json_type t,
                         std::string_view go_type) {
  // Checked on its own text: simdjson's root scalar getters refuse some
  // valid documents (a null followed by a line end).
  std::string_view raw;
  if (auto e = doc.raw_json_token().get(raw)) {
    Fail(e);
    return;
  }
  const size_t end = static_cast<size_t>(raw.data() - text.data()) + raw.size();
  for (size_t i = end; i < text.size(); ++i) {
    if (!IsSpace(text[i])) {
      Fail(simdjson::TRAILING_CONTENT);
      return;
    }
  }
  raw = TrimSpace(raw);
  bool integer;
  if (t == sj::json_type::null) {
    if (raw != "null") Fail(simdjson::N_ATOM_ERROR);
    return;
  } else if (t == sj::json_type::boolean) {
    if (raw != "true" && raw != "false") Fail(simdjson::T_ATOM_ERROR);
  } else if (t == sj::json_type::number) {
    if (!IsJSONNumber(raw, &integer)) Fail(simdjson::NUMBER_ERROR);
  } else {
    std::string_view s;
    if (auto e = doc.get_string().get(s)) Fail(e);
  }
  if (syntax_ == simdjson::SUCCESS && !type_err_) {
    type_err_ = platform::Error::New(std::string("json: cannot unmarshal ") + KindName(t) +
                                     " into Go value of type " + std::string(go_type));
  }
}

// A copy of text with each byte that is not part of valid UTF-8 replaced by
// U+FFFD. Inside strings this is what a decoder does with such bytes;
// anywhere else the replacement is as much a syntax error as the byte was.
simdjson::padded_string ReplaceInvalidUTF8(std::string_view in) {
  std::string out;
  out.reserve(in.size() + in.size() / 8);
  size_t i = 0;
  while (i < in.size()) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t len = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
    }
    bool ok = len > 0 && i + len <= in.size();
    for (size_t k = 1; ok && k < len; ++k) {
      ok = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
    }
    if (ok && len >= 3) {
      const unsigned char c1 = static_cast<unsigned char>(in[i + 1]);
      if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) ||
          (c == 0xF4 && c1 > 0x8F)) {
        ok = false;
      }
    }
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return simdjson::padded_string(out);
}

// Logical processors this process may run on.
unsigned AvailableProcessors() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// Large lists are decoded by several threads, each a run of elements.
constexpr size_t kParallelBytes = size_t{8} << 20;
constexpr unsigned kMaxDecodeThreads = 4;

// Where one element of a list ends and the next begins, as the indented
// list form has it: a line holding only "}," at the first level of
// indentation, followed by the next element's "{". Such text cannot lie
// inside a string, since a string holds no raw line end.
constexpr std::string_view kElementBreak = "\n    },\n    {";

platform::Result<std::vector<BlockVolume>> ParseOne(simdjson::padded_string_view text,
                                                    bool utf8_checked);

// Decodes a large list as several documents, one per thread: the text is
// cut at element breaks, and each run of elements is made a list of its own
// by turning the comma after its last element into "]" and the blank before
// its first element into "[" (restored afterwards). When every run decodes
// as a list, the whole text is the list of all their elements, in order.
// Returns nothing when the text has no such breaks or any run fails to
// decode; the caller then decodes the text in one pass, which reports the
// fault as it always would.
std::optional<std::vector<BlockVolume>> ParseRuns(char* data, size_t len, size_t capacity) {
  const unsigned threads = std::min(AvailableProcessors(), kMaxDecodeThreads);
  if (threads < 2) return std::nullopt;
  const std::string_view all(data, len);
  std::vector<size_t> breaks;  // offsets of kElementBreak
  size_t from = 0;
  for (unsigned k = 1; k < threads; ++k) {
    const size_t pos = all.find(kElementBreak, std::max(from, len / threads * k));
    if (pos == std::string_view::npos) break;
    breaks.push_back(pos);
    from = pos + kElementBreak.size();
  }
  if (breaks.empty()) return std::nullopt;
  // Run i spans [begin, end): the comma at break + 6 closes it, the blank at
  // break + 11 opens the next.
  struct Run {
    size_t begin, end;
  };
  std::vector<Run> runs;
  std::vector<std::pair<size_t, char>> saved;
  size_t begin = 0;
  for (size_t pos : breaks) {
    runs.push_back({begin, pos + 7});
    saved.push_back({pos + 6, data[pos + 6]});
    saved.push_back({pos + 11, data[pos + 11]});
    data[pos + 6] = ']';
    data[pos + 11] = '[';
    begin = pos + 11;
  }
  runs.push_back({begin, len});

  std::vector<std::vector<BlockVolume>> outs(runs.size());
  std::vector<char> failed(runs.size(), 0);
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < runs.size();) {
      const Run& r = runs[i];
      auto got = ParseOne(
          simdjson::padded_string_view(data + r.begin, r.end - r.begin, capacity - r.begin),
          /*utf8_checked=*/true);
      if (got.ok()) {
        outs[i] = std::move(got).value();
      } else {
        failed[i] = 1;
      }
    }
  };
  {
    std::vector<std::jthread> pool;
    for (size_t i = 1; i < std::min<size_t>(threads, runs.size()); ++i) pool.emplace_back(work);
    work();
  }
  for (const auto& [off, c] : saved) data[off] = c;
  for (char f : failed) {
    if (f) return std::nullopt;
  }
  std::vector<BlockVolume> out;
  size_t n = 0;
  for (const auto& o : outs) n += o.size();
  out.reserve(n);
  for (auto& o : outs) {
    for (auto& v : o) out.push_back(std::move(v));
  }
  return out;
}

platform::Result<std::vector<BlockVolume>> ParseOne(simdjson::padded_string_view text,
                                                    bool utf8_checked) {
  sj::parser parser;
  if (auto e = parser.allocate(text.size(), kMaxDepth + 1)) return SyntaxError(e);
  sj::document doc;
  if (auto e = parser.iterate(text).get(doc)) {
    if (e == simdjson::UTF8_ERROR && !utf8_checked) {
      simdjson::padded_string fixed = ReplaceInvalidUTF8(text);
      return ParseOne(fixed, true);
    }
    return SyntaxError(e);
  }
  std::vector<BlockVolume> out;
  Decoder d;
  if (platform::Error err = d.Run(doc, std::string_view(text.data(), text.size()), out)) {
    return err;
  }
  return out;
}

// Decodes the text in data[0, len), readable up to capacity (at least len +
// SIMDJSON_PADDING). data is modified while decoding and restored.
platform::Result<std::vector<BlockVolume>> Parse(char* data, size_t len, size_t capacity) {
  if (len >= kParallelBytes) {
    if (auto got = ParseRuns(data, len, capacity)) return std::move(*got);
  }
  return ParseOne(simdjson::padded_string_view(data, len, capacity), false);
}

}  // namespace

platform::Result<std::vector<BlockVolume>> ParseStateFile(std::string_view document) {
  simdjson::padded_string text(document);
  return Parse(text.data(), text.size(), text.size() + simdjson::SIMDJSON_PADDING);
}

// Files at least this large are read by several threads.
constexpr size_t kParallelReadMin = size_t{16} << 20;

platform::Result<std::vector<BlockVolume>> LoadStateFile(const std::string& stateFile) {
  if (stateFile.empty()) return std::vector<BlockVolume>();
  const platform::UniqueFd file(::open(stateFile.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return platform::Error::FromErrno("open " + stateFile, errno);
  const int fd = file.get();
  struct stat st;
  if (::fstat(fd, &st) != 0) return platform::Error::FromErrno("stat " + stateFile, errno);
  size_t size = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  if (S_ISREG(st.st_mode) && size >= kParallelReadMin) {
    // A large file is read by a few threads at once, each into its own part
    // of the buffer: touching fresh memory, not copying, is what a single
    // reader waits for.
    // The buffer is anonymous memory with the parser's padding, asked for in
    // huge pages where the system allows, so filling it costs a few hundred
    // page faults rather than one per 4 KiB.
    const size_t total = size + simdjson::SIMDJSON_PADDING;
    void* base = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return platform::Error::FromErrno("read " + stateFile, errno);
    struct Unmap {
      void* base;
      size_t len;
      ~Unmap() { ::munmap(base, len); }
    } unmap{base, total};
    (void)::madvise(base, total, MADV_HUGEPAGE);
    struct {
      char* p;
      char* data() { return p; }
    } text{static_cast<char*>(base)};
    const size_t parts = 4;
    const size_t step = (size + parts - 1) / parts;
    std::atomic<bool> short_read{false};
    std::atomic<int> read_errno{0};
    std::vector<std::thread> readers;
    for (size_t i = 0; i < parts; ++i) {
      const size_t begin = std::min(size, i * step);
      const size_t end = std::min(size, begin + step);
      readers.emplace_back([&, begin, end] {
        size_t at = begin;
        while (at < end) {
          const ssize_t n = ::pread(fd, text.data() + at, end - at, static_cast<off_t>(at));
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) {
            read_errno.store(errno);
            return;
          }
          if (n == 0) {
            short_read.store(true);
            return;
          }
          at += static_cast<size_t>(n);
        }
      });
    }
    for (auto& t : readers) t.join();
    if (int e = read_errno.load()) return platform::Error::FromErrno("read " + stateFile, e);
    char probe;
    if (!short_read.load() && ::pread(fd, &probe, 1, static_cast<off_t>(size)) == 0) {
      return Parse(text.data(), size, size + simdjson::SIMDJSON_PADDING);
    }
    // The file changed size while it was read: read it again, as it is now.
  }
  // The whole file, read into a buffer with the parser's padding (read,
  // not mapped: a file truncated while it loads is then a short read, not
  // a SIGBUS). Files whose size the system does not know (pipes, /proc)
  // are read until EOF.
  simdjson::padded_string text(size);
  size_t got = 0;
  for (;;) {
    if (got == size) {
      // Check for more than fstat said (or for anything, when it said 0).
      char probe[65536];
      const ssize_t n = ::read(fd, probe, sizeof probe);
      if (n < 0) {
        if (errno == EINTR) continue;
        return platform::Error::FromErrno("read " + stateFile, errno);
      }
      if (n == 0) break;
      std::string data(text.data(), got);
      data.append(probe, static_cast<size_t>(n));
      char buf[65536];
      for (;;) {
        const ssize_t m = ::read(fd, buf, sizeof buf);
        if (m < 0) {
          if (errno == EINTR) continue;
          return platform::Error::FromErrno("read " + stateFile, errno);
        }
        if (m == 0) break;
        data.append(buf, static_cast<size_t>(m));
      }
      simdjson::padded_string all(data);
      return Parse(all.data(), all.size(), all.size() + simdjson::SIMDJSON_PADDING);
    }
    const ssize_t n = ::read(fd, text.data() + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::Error::FromErrno("read " + stateFile, errno);
    }
    if (n == 0) break;  // shorter than fstat said
    got += static_cast<size_t>(n);
  }
  return Parse(text.data(), got, size + simdjson::SIMDJSON_PADDING);
}

platform::Error SetStorageConfig(const config::Config& cfg) {
  auto state = LoadStateFile(cfg.StateFile);
  if (!state.ok()) return state.error();
  storageConf.previousState = std::move(state).value();
  storageConf.cfg = cfg;
  return {};
}

bool comparePartitions(const std::vector<Partition>& src, const std::vector<Partition>& dst) {
  for (const Partition& s : src) {
    if (s.UUID.empty()) continue;
    for (const Partition& d : dst) {
      if (!d.UUID.empty() && d.UUID == s.UUID) return true;
    }
  }
  return false;
}

platform::Result<BlockVolume> FindMatch(const BlockVolume* vol,
                                        const std::vector<BlockVolume>& prevState) {
  if (vol == nullptr) return platform::Error::New("volume parameter is nil");
  for (const BlockVolume& r : prevState) {
    if (comparePartitions(vol->Partitions, r.Partitions)) return r;
    for (const auto& [k, v] : r.Hints) {
      auto it = vol->Hints.find(k);
      if (it != vol->Hints.end() && it->second == v) return r;
    }
    if (vol->Path == r.Path && vol->Size >= r.Size) return r;
  }
  return errors::NewVolumeNotFoundErr(
      platform::Sprintf("could not find matching volume for %s", vol->Name.c_str()));
}

}  // namespace replicator::storage
