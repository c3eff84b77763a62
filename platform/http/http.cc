/*
 * Implements header storage, query parsing and the plain-text error replies that handlers send.
 * Header methods pass the caller's key through CanonicalKey before touching the map, so lookups
 * and updates agree whatever case the caller used. ParseQuery splits the raw string first and
 * decodes each piece afterwards, dropping bad pieces instead of failing as a whole. NotFound goes
 * through Error, which drives the ResponseWriter in a fixed order: headers, status, body.
 */
#include "platform/http/http.h"

#include <cctype>

namespace platform::http {

namespace {

bool ValidHeaderFieldByte(unsigned char c) {
  // token characters of RFC 7230
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// Returns 0 to 15, or -1 for a non-hex character, which QueryUnescape turns into a failure.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes a query component ('+' is a space); false on a bad escape.
bool QueryUnescape(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the view: for "%41", i is 0 and 0 + 2 < 3 passes, while "%4"
      // is rejected before s[i + 2] is read.
      if (i + 2 >= s.size()) return false;
      int hi = Unhex(s[i + 1]), lo = Unhex(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // For "%2F", hi is 2 and lo is 15, giving 47, which is '/'.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

}  // namespace

std::string Header::CanonicalKey(std::string_view key) {
  for (unsigned char c : key) {
    // A key with a non-token byte, such as a space, is kept exactly as given, so its lookups stay
    // case-sensitive.
    if (!ValidHeaderFieldByte(c)) return std::string(key);
  }
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    // Each letter after a hyphen starts a new word: "x-FOO" becomes "X-Foo".
    upper = c == '-';
  }
  return out;
}

std::string Header::Get(std::string_view key) const {
  auto it = m_.find(CanonicalKey(key));
  // SetEmpty leaves a key with an empty list, where front() would be undefined.
  if (it == m_.end() || it->second.empty()) return {};
  return it->second.front();
}

// The pointer refers into the map itself, so it dangles once Del removes the key or the Header is
// destroyed.
const std::vector<std::string>* Header::Values(std::string_view key) const {
  auto it = m_.find(CanonicalKey(key));
  return it == m_.end() ? nullptr : &it->second;
}

bool Header::Has(std::string_view key) const { return m_.count(CanonicalKey(key)) > 0; }

void Header::Set(std::string_view key, std::string value) {
  m_[CanonicalKey(key)] = {std::move(value)};
}

void Header::Add(std::string_view key, std::string value) {
  m_[CanonicalKey(key)].push_back(std::move(value));
}

void Header::SetEmpty(std::string_view key) { m_[CanonicalKey(key)].clear(); }

void Header::Del(std::string_view key) { m_.erase(CanonicalKey(key)); }

Values ParseQuery(std::string_view q) {
  Values v;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view piece = q.substr(0, amp);
    // The last piece needs its own case: npos + 1 wraps to 0, so substr would return the same text
    // and the loop would never end.
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (piece.empty()) continue;
    // Tested before decoding, so an escaped "%3B" still gets through as a semicolon in the key or
    // value.
    if (piece.find(';') != std::string_view::npos) continue;  // Go rejects semicolons
    size_t eq = piece.find('=');
    std::string_view k = piece.substr(0, eq);
    // A piece without '=' is a key with an empty value; only the first '=' splits, so "a=b=c"
    // gives "a" the value "b=c".
    std::string_view val = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    std::string dk, dv;
    if (!QueryUnescape(k, dk) || !QueryUnescape(val, dv)) continue;
    v[dk].push_back(std::move(dv));
  }
  return v;
}

std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

void Error(ResponseWriter& w, std::string_view text, int code) {
  // Headers must be set before WriteHeader, since later changes have no effect.
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(text);
  body.push_back('\n');
  (void)w.Write(body);
}

void NotFound(ResponseWriter& w, Request&) { Error(w, "404 page not found", 404); }

}  // namespace platform::http
