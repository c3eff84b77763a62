// Feeds the flag parser argument lists (the input split at NUL bytes) and
// checks what it promises: it returns, the remaining arguments are a suffix
// of the input, and an error is printed as its text followed by the usage.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "platform/flag/flag.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string cur;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur += static_cast<char>(data[i]);
    }
  }
  args.push_back(cur);

  std::ostringstream out;
  platform::flag::FlagSet fs("fuzz", platform::flag::ErrorHandling::kContinueOnError);
  fs.SetOutput(&out);
  fs.String("s", "default", "a string\nover two lines");
  fs.Int64("n", 10, "a number");
  fs.Bool("b", true, "a bool");
  fs.Bool("v", false, "another");
  platform::Error err = fs.Parse(args);

  std::ostringstream usage_out;
  fs.SetOutput(&usage_out);
  fs.Usage();
  const std::string usage = usage_out.str();
  if (!err) {
    if (!out.str().empty()) std::abort();
    const auto& rest = fs.Args();
    if (rest.size() > args.size()) std::abort();
    for (size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] != args[args.size() - rest.size() + i]) std::abort();
    }
  } else if (platform::flag::IsErrHelp(err)) {
    if (out.str() != usage) std::abort();
  } else {
    if (out.str() != err.message() + "\n" + usage) std::abort();
  }

  // Integers: a value that parses prints back to the same number.
  auto n = platform::flag::ParseInt(cur);
  if (n.ok()) {
    auto again = platform::flag::ParseInt(std::to_string(*n));
    if (!again.ok() || *again != *n) std::abort();
  } else if (n.error().message() != "parse error" && n.error().message() != "value out of range") {
    std::abort();
  }
  return 0;
}
