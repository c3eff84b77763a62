// The gzip response compressor.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/http/http.h"

namespace platform::http {

// Bodies shorter than this (declared by Content-Length, or buffered when
// none is declared) are sent as they are.
inline constexpr size_t kGzipMinSize = 1400;

// Wraps h so that its responses are gzip-compressed (level 6) when the
// request accepts gzip:
//  - "Vary: Accept-Encoding" is added to every response;
//  - only the first "Accept-Encoding" line counts, and gzip must have a
//    quality above 0 in it (AcceptsGzip);
//  - then the status h sets is held back and its writes are buffered until
//    the decision: plain as soon as h has set a Content-Encoding of its own
//    or declares a Content-Length below kGzipMinSize; compressed as soon as
//    the declared length or the buffered bytes reach kGzipMinSize (a
//    missing Content-Type is first sniffed from the buffered bytes);
//  - compressed responses get "Content-Encoding: gzip" and lose their
//    Content-Length; the stream ends when h returns;
//  - a response still undecided when h returns (no body at all, or a short
//    one) is sent plain with its headers unchanged.
// Flush does nothing before the decision.
//
// A request that also carries "X-Vantor-Compression: adaptive" asks for
// compression only where it pays: once the rules above choose gzip, the
// first kAdaptiveProbe bytes (or the whole body, when shorter) are
// deflated on trial by ISA-L at level 1, and a body whose trial does not
// come below kAdaptivePlainPercent of its size goes out plain, its headers
// otherwise as set (Content-Length kept). The others are compressed as one
// gzip member by ISA-L on the shared deflate pool, in blocks of
// kAdaptiveBlock: at level 1 when the trial came below
// kAdaptiveRedundantPercent (zeros, repeated records: level 1 is as small
// there and ten times faster), at level 3 otherwise (closer to zlib's
// default level on ordinary text).
Handler Gzip(Handler h);

inline constexpr std::string_view kCompressionHeader = "X-Vantor-Compression";
inline constexpr std::string_view kCompressionAdaptive = "adaptive";
inline constexpr size_t kAdaptiveProbe = 64 * 1024;
inline constexpr size_t kAdaptivePlainPercent = 97;
inline constexpr size_t kAdaptiveRedundantPercent = 10;
inline constexpr size_t kAdaptiveBlock = 256 * 1024;

// True when the request asks for adaptive compression (the value compared
// without regard to case or surrounding white space).
bool WantsAdaptive(const Request& r);

// The ISA-L level the adaptive rule compresses a body that begins with head
// at, or 0 when the body goes out plain.
int AdaptiveLevel(std::string_view head);

// The codings of an Accept-Encoding value and their qualities: items split
// on ',', parameters on ';', every part trimmed; the coding lowercased; a
// "q=" parameter parsed as a float and clamped to [0, 1], the quality going
// back to 1 at every later parameter; an item with an empty coding or an
// unparsable quality is left out; the last of duplicates wins.
std::map<std::string, double> ParseAcceptEncoding(std::string_view value);

// True when the first Accept-Encoding line gives "gzip" a quality above 0.
bool AcceptsGzip(const Request& r);

}  // namespace platform::http
