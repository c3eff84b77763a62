/*
 * Checks DetectContentType with a table of named inputs and the media type expected for each. One
 * loop runs them all, and a mismatch is reported with the case's name without stopping the rest.
 * Besides plain signature hits, the cases cover near misses, the fallbacks to text and binary, and
 * the length limit.
 */
#include "platform/http/sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::http {
namespace {

using namespace std::string_literals;

struct SniffCase {
  const char* name;
  // A std::string can hold NUL bytes, but a literal with an embedded NUL needs the s suffix,
  // because conversion from a plain char pointer stops at the first NUL.
  std::string data;
  const char* want;
};

TEST(DetectContentType, Table) {
  // In the mp4 hit the length 0x18 is 24 and mp42 stands at offset 8. In the version slot case the
  // length is 16, abcd at offset 8 fails and offset 12 is skipped; the leading zeros then rule out
  // text. The eot filler is 34 control bytes, so without the masked entry the result would be
  // binary. The last two cases place 0x01 at index 512, which is cut off, and at index 511, which
  // still counts.
  const SniffCase cases[] = {
      {"empty", "", "text/plain; charset=utf-8"},
      {"binary zeros", std::string(16, '\0'), "application/octet-stream"},
      {"plain text", "Hello, world.\n", "text/plain; charset=utf-8"},
      {"text with ESC and high bytes", "a\x1b[1m\xff\xfe", "text/plain; charset=utf-8"},
      {"control byte makes binary", "abc\x01", "application/octet-stream"},
      {"vertical tab is binary", "abc\x0b", "application/octet-stream"},
      {"html after whitespace", " \t\n<HTML><body>", "text/html; charset=utf-8"},
      {"html lower case", "<html>", "text/html; charset=utf-8"},
      {"html needs terminator", "<htmlx>", "text/plain; charset=utf-8"},
      {"html at end of data", "<html", "text/plain; charset=utf-8"},
      {"comment", "<!-- x -->", "text/html; charset=utf-8"},
      {"short tag B", "<b>bold</b>", "text/html; charset=utf-8"},
      {"xml", "\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"pdf", "%PDF-1.4", "application/pdf"},
      {"pdf not after whitespace", " %PDF-1.4", "text/plain; charset=utf-8"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"utf-16be bom", "\xfe\xff\x00\x41"s, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xff\xfe\x41\x00"s, "text/plain; charset=utf-16le"},
      {"utf-16 bom needs 4 bytes", "\xfe\xff"s, "text/plain; charset=utf-8"},
      {"utf-8 bom", "\xef\xbb\xbfhi", "text/plain; charset=utf-8"},
      {"ico", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"bmp", "BMxxxx", "image/bmp"},
      {"gif", "GIF89a...", "image/gif"},
      {"webp", "RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"png", "\x89PNG\r\n\x1a\n...."s, "image/png"},
      {"jpeg", "\xff\xd8\xff\xe0"s, "image/jpeg"},
      {"aiff",
       "FORM\x00\x00\x00\x00"
       "AIFF"s,
       "audio/aiff"},
      {"mp3", "ID3\x03", "audio/mpeg"},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"avi",
       "RIFF\x00\x00\x00\x00"
       "AVI LIST"s,
       "video/avi"},
      {"wave", "RIFF\x00\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"mp4",
       "\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00mp42isom"s,
       "video/mp4"},
      {"mp4 brand only in version slot",
       "\x00\x00\x00\x10"
       "ftypabcdmp4 "s,
       "application/octet-stream"},
      {"webm", "\x1a\x45\xdf\xa3\x01"s, "video/webm"},
      {"eot", std::string(34, '\x01') + "LP", "application/vnd.ms-fontobject"},
      {"ttf", "\x00\x01\x00\x00\x00"s, "font/ttf"},
      {"otf", "OTTO\x00"s, "font/otf"},
      {"ttc", "ttcf\x00"s, "font/collection"},
      {"woff", "wOFF\x00"s, "font/woff"},
      {"woff2", "wOF2\x00"s, "font/woff2"},
      {"gzip", "\x1f\x8b\x08\x00"s, "application/x-gzip"},
      {"zip", "PK\x03\x04"s, "application/zip"},
      {"rar4", "Rar!\x1a\x07\x00"s, "application/x-rar-compressed"},
      {"rar5", "Rar!\x1a\x07\x01\x00"s, "application/x-rar-compressed"},
      {"wasm",
       "\x00"
       "asm\x01"s,
       "application/wasm"},
      {"snd is no longer special", ".snd\x00\x00\x00\x18"s, "application/octet-stream"},
      {"only 512 bytes count", std::string(512, 'a') + "\x01", "text/plain; charset=utf-8"},
      {"binary byte within 512", std::string(511, 'a') + "\x01", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    // The left side is a std::string, so this compares characters and not pointers.
    EXPECT_EQ(DetectContentType(c.data), c.want) << c.name;
  }
}

}  // namespace
}  // namespace platform::http
