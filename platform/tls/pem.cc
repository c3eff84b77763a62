/*
 * Scans text for PEM blocks and decodes their bodies. DecodePem works on its own view of the
 * input: it finds a BEGIN line, then checks label, headers, END line and body in turn, and resumes
 * the scan behind that BEGIN line when the label, END line or body fails. The caller's view moves
 * only on success, which is what lets DecodeAllPem call it in a loop until nothing is found.
 */
#include "platform/tls/pem.h"

namespace platform::tls {
namespace {

std::string_view TrimRight(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// The next line without its end and trailing blanks, and the rest.
std::pair<std::string_view, std::string_view> GetLine(std::string_view data) {
  size_t i = data.find('\n');
  std::string_view line, rest;
  if (i == std::string_view::npos) {
    line = data;
    rest = {};
  } else {
    line = data.substr(0, i);
    rest = data.substr(i + 1);
  }
  return {TrimRight(line, " \t\r"), rest};
}

// Strict standard base64 with padding; line ends are ignored.
bool DecodeBase64(std::string_view in, std::string& out) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string clean;
  clean.reserve(in.size());
  for (char c : in) {
    if (c != '\r' && c != '\n') clean += c;
  }
  // Counted without line ends: "aGk" has 3 characters and is refused, while an empty body passes
  // and decodes to nothing.
  if (clean.size() % 4 != 0) return false;
  out.clear();
  for (size_t i = 0; i < clean.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; k++) {
      char c = clean[i + k];
      if (c == '=') {
        // Padding may stand only in the last group, as its third or fourth character.
        if (i + 4 != clean.size() || k < 2) return false;
        v[k] = 0;
        pad++;
      } else {
        // Nothing but padding may follow padding, so "aG=k" is refused.
        if (pad > 0) return false;
        v[k] = val(c);
        if (v[k] < 0) return false;
      }
    }
    // Four 6-bit values make 24 bits. For "aGk=" they are 26, 6, 36 and 0, giving 0x686900: bytes
    // 0x68 and 0x69 are "hi", and the one pad drops the third byte.
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return true;
}

}  // namespace

// Decodes the next well-formed block of data, advancing data past it.
// nullopt when no further block is found.
std::optional<PemBlock> DecodePem(std::string_view& data) {
  constexpr std::string_view kStart = "\n-----BEGIN ";
  constexpr std::string_view kEnd = "\n-----END ";
  constexpr std::string_view kDashes = "-----";
  std::string_view rest = data;
  for (;;) {
    // kStart begins with a line end so that BEGIN counts only at a line start. The start of the
    // view has no line end before it, hence this comparison without it.
    if (rest.substr(0, kStart.size() - 1) == kStart.substr(1)) {
      rest.remove_prefix(kStart.size() - 1);
    } else if (size_t i = rest.find(kStart); i != std::string_view::npos) {
      rest.remove_prefix(i + kStart.size());
    } else {
      return std::nullopt;
    }
    auto [type_line, after_type] = GetLine(rest);
    rest = after_type;
    if (type_line.size() < kDashes.size() ||
        type_line.substr(type_line.size() - kDashes.size()) != kDashes) {
      continue;
    }
    type_line.remove_suffix(kDashes.size());
    PemBlock block;
    block.type = std::string(type_line);
    bool truncated = false;
    for (;;) {
      if (rest.empty()) {
        truncated = true;
        break;
      }
      auto [line, next] = GetLine(rest);
      // The first line without a colon ends the headers and stays in rest, since it may already be
      // body. A blank line after the headers stays too and is dropped when decoding.
      if (line.find(':') == std::string_view::npos) break;
      block.has_headers = true;
      rest = next;
    }
    if (truncated) return std::nullopt;

    size_t end_index, end_trailer_index;
    // With an empty body, END directly follows the BEGIN line, whose line end is already consumed,
    // so searching for kEnd would miss it.
    if (!block.has_headers && rest.substr(0, kEnd.size() - 1) == kEnd.substr(1)) {
      end_index = 0;
      end_trailer_index = kEnd.size() - 1;
    } else {
      end_index = rest.find(kEnd);
      // Trying again cannot loop forever, because rest already lies behind this BEGIN line.
      if (end_index == std::string_view::npos) continue;
      end_trailer_index = end_index + kEnd.size();
    }
    std::string_view trailer = rest.substr(end_trailer_index);
    size_t trailer_len = type_line.size() + kDashes.size();
    if (trailer.size() < trailer_len) continue;
    std::string_view rest_of_end_line = trailer.substr(trailer_len);
    trailer = trailer.substr(0, trailer_len);
    if (trailer.substr(0, type_line.size()) != type_line ||
        trailer.substr(type_line.size()) != kDashes) {
      continue;
    }
    if (!GetLine(rest_of_end_line).first.empty()) continue;
    std::string b64;
    // Blanks and tabs are dropped here because DecodeBase64 drops only line ends and fails on
    // other foreign characters.
    for (char c : rest.substr(0, end_index)) {
      if (c != ' ' && c != '\t') b64 += c;
    }
    if (!DecodeBase64(b64, block.bytes)) continue;
    // The offset lands on the END line whether or not a line end preceded it, so GetLine steps to
    // the line after it.
    data = GetLine(rest.substr(end_index + kEnd.size() - 1)).second;
    return block;
  }
}

std::vector<PemBlock> DecodeAllPem(std::string_view data) {
  std::vector<PemBlock> out;
  while (auto b = DecodePem(data)) out.push_back(std::move(*b));
  return out;
}

}  // namespace platform::tls
