// Command-line flags with the semantics and texts of Go's flag package:
// one or two dashes, the value after "=" or as the next argument (booleans
// only with "="), parsing stopping at the first non-flag or after "--", the
// same error texts and the same usage layout.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace platform::flag {

enum class ErrorHandling {
  // Parse returns the error (after printing it and the usage).
  kContinueOnError,
  // Parse prints the error and the usage and ends the process with status 2;
  // the help flags (-h, -help, when not defined) end it with status 2 too.
  kExitOnError,
};

// The error kind of a help request; its text is "flag: help requested".
inline constexpr std::string_view kErrHelpKind = "flag.ErrHelp";
bool IsErrHelp(const Error& err);

// The parse errors of the built-in numeric and boolean values.
inline constexpr std::string_view kErrParse = "parse error";
inline constexpr std::string_view kErrRange = "value out of range";

// Go's strconv.ParseInt(s, 0, 64): optional sign, then decimal, "0x" hex,
// "0b" binary, "0o" or a leading "0" octal, underscores between digits.
// Errors are kErrParse or kErrRange.
Result<int64_t> ParseInt(std::string_view s);
// Go's strconv.ParseBool: 1 t T TRUE true True, 0 f F FALSE false False.
Result<bool> ParseBool(std::string_view s);

class FlagSet {
 public:
  explicit FlagSet(std::string name, ErrorHandling handling = ErrorHandling::kExitOnError);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;
  ~FlagSet();

  // Define a flag and return where its value lives (owned by the set, valid
  // as long as it). Defining a name twice, or a name that starts with "-" or
  // holds "=", is a programming error: the message goes to the output and
  // the process aborts. A back-quoted word in usage names the value in the
  // usage text ("path to `file`" shows "-x file").
  std::string* String(std::string name, std::string value, std::string usage);
  int64_t* Int64(std::string name, int64_t value, std::string usage);
  int64_t* Int(std::string name, int64_t value, std::string usage) {  // Go's int: 64 bits
    return Int64(std::move(name), value, std::move(usage));
  }
  bool* Bool(std::string name, bool value, std::string usage);
  // A repeatable string flag: every occurrence appends its value, in order
  // (Go's flag.Var with a list Value). Starts empty; the usage shows no
  // default and names the value "value" unless back quotes name it.
  std::vector<std::string>* StringList(std::string name, std::string usage);

  // Parses args (without the program name). On a flag error prints the
  // error line and the usage to the output; on -h/-help (when not defined)
  // prints only the usage. Then, by the set's ErrorHandling, returns the
  // error (the help request as an IsErrHelp error) or exits with status 2.
  Error Parse(const std::vector<std::string>& args);
  bool Parsed() const { return parsed_; }
  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }

  const std::string& Name() const { return name_; }
  // Where usage and errors go; std::cerr unless set. Not owned.
  void SetOutput(std::ostream* out) { out_ = out; }
  std::ostream& Output() const { return *out_; }
  // Replaces the usage printer (the default prints "Usage of <name>:\n", or
  // "Usage:\n" for an unnamed set, then PrintDefaults).
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  void Usage() const;
  // One block per flag in name order: "  -name type\n    \tusage (default v)\n".
  void PrintDefaults() const;
  std::string DefaultsText() const;

  // Sets a defined flag as if it were given on the command line.
  Error Set(std::string_view name, std::string_view value);

 private:
  struct Flag;
  Flag* define(std::string name, std::string usage, std::string def_value, int kind);
  // One step of parsing; true when a flag was consumed.
  bool parseOne(Error* err);
  Error failf(std::string message);

  std::string name_;
  ErrorHandling handling_;
  std::ostream* out_;
  std::function<void()> usage_;
  std::map<std::string, std::unique_ptr<Flag>, std::less<>> formal_;
  std::vector<std::string> args_;
  bool parsed_ = false;
};

}  // namespace platform::flag
