// Differential fuzzing of the write-body decoders: the same bytes go
// through the ISA-L engine and the zlib engine, fed in the same pieces;
// both must accept or both reject, and when they accept they must give the
// same bytes. The first input byte picks the format and the feeding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "vantor-writer/storage/inflate.h"
#include "vantor-writer/storage/testing.h"

namespace {

using writer::storage::Engine;
using writer::storage::Format;

struct Outcome {
  bool started = false;
  std::string start_err;
  std::string data;
  bool accepted = false;
  std::string err;
};

Outcome Decode(Format f, const std::string& body, size_t chunk, Engine e, bool ahead) {
  writer::storage::testing::StringBody src(body, chunk);
  Outcome o;
  auto d = writer::storage::NewDecoder(f, &src, e, ahead);
  if (!d.ok()) {
    o.start_err = d.error().message();
    return o;
  }
  o.started = true;
  std::vector<char> buf(1 << 16);
  for (;;) {
    auto r = (*d)->Read(buf.data(), buf.size());
    o.data.append(buf.data(), r.n);
    if (!r.err.ok()) {
      o.err = r.err.message();
      break;
    }
    if (r.eof) {
      o.accepted = true;
      break;
    }
    if (o.data.size() > (64u << 20)) break;  // a bomb: both engines stop here
  }
  (*d)->Close();
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t sel = data[0];
  const Format f = sel % 3 == 0 ? Format::kGzip : sel % 3 == 1 ? Format::kZlib : Format::kDeflate;
  static const size_t kChunks[] = {1u << 30, 1, 7, 300};
  const size_t chunk = kChunks[(sel / 3) % 4];
  const bool ahead = (sel / 12) % 2 == 1;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  Outcome isal = Decode(f, body, chunk, Engine::kIsal, ahead);
  Outcome zlib = Decode(f, body, chunk, Engine::kZlib, false);
  // Headers are parsed by the same code for both engines.
  if (isal.started != zlib.started || isal.start_err != zlib.start_err) abort();
  if (isal.accepted != zlib.accepted) abort();
  if (isal.accepted && isal.data != zlib.data) abort();
  return 0;
}
