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
Handler Gzip(Handler h);

// The codings of an Accept-Encoding value and their qualities: items split
// on ',', parameters on ';', every part trimmed; the coding lowercased; a
// "q=" parameter parsed as a float and clamped to [0, 1], the quality going
// back to 1 at every later parameter; an item with an empty coding or an
// unparsable quality is left out; the last of duplicates wins.
std::map<std::string, double> ParseAcceptEncoding(std::string_view value);

// True when the first Accept-Encoding line gives "gzip" a quality above 0.
bool AcceptsGzip(const Request& r);

}  // namespace platform::http
