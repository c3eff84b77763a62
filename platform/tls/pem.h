// PEM decoding as the services read certificate and key files: blocks one
// after another, text between them ignored, a malformed block skipped over.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::tls {

struct PemBlock {
  std::string type;          // the label after "-----BEGIN "
  bool has_headers = false;  // "Key: value" lines before the base64 body
  std::string bytes;         // the decoded body
};

// The next well-formed block of data, advancing data past it; nullopt (data
// untouched) when no further block is found. A block is well formed when
// its BEGIN line starts a line and ends in "-----", a matching END line
// follows, and the body between is strict base64 (padding required; blanks,
// tabs and line ends ignored).
std::optional<PemBlock> DecodePem(std::string_view& data);

// Every well-formed block of data, in order.
std::vector<PemBlock> DecodeAllPem(std::string_view data);

}  // namespace platform::tls
