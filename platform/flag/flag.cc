/*
 * Keeps a set of named flags, parses an argument list into them and prints their usage. Defining a
 * flag creates a heap object in a name-ordered map and hands out a pointer to the value inside it;
 * Parse later writes through the same object. Parse copies the arguments and calls parseOne until
 * it stops, each step taking consumed items off the front, so what remains is the rest list.
 * Errors found while parsing go through failf, which prints the message and usage before the error
 * is returned or the process exits.
 */
#include "platform/flag/flag.h"

#include <cstdlib>
#include <iostream>
#include <limits>

#include "platform/base/format.h"
#include "platform/base/parse.h"

namespace platform::flag {
namespace {

// FlagSet::define and Flag carry this as a plain int, because the enum is local to this file.
enum Kind { kString, kInt64, kBool, kStringList };

Error ParseError() { return Error::New(std::string(kErrParse)); }
Error RangeError() { return Error::New(std::string(kErrRange)); }

}  // namespace

// Compares the kind, not the message, so rewording the help text does not affect callers.
bool IsErrHelp(const Error& err) { return err.Is(kErrHelpKind); }

Result<int64_t> ParseInt(std::string_view s) {
  int64_t n = 0;
  // Base 0 lets the prefix choose: 0x10 gives 16 and 010 gives 8.
  switch (platform::ParseInt64(s, 0, &n)) {
    case ParseStatus::kOk:
      return n;
    case ParseStatus::kRange:
      return RangeError();
    case ParseStatus::kSyntax:
      break;
  }
  return ParseError();
}

Result<bool> ParseBool(std::string_view s) {
  if (std::optional<bool> b = platform::ParseBool(s)) return *b;
  return ParseError();
}

// Only the value field that matches kind is used. Callers hold pointers to these fields, so a Flag
// must stay at one address for the life of the set.
struct FlagSet::Flag {
  std::string name;
  std::string usage;
  std::string def_value;  // the default in text form
  int kind;
  std::string str;
  int64_t i64 = 0;
  bool b = false;
  std::vector<std::string> list;

  // A failed parse returns before the assignment, so the old value stays. Lists append instead of
  // replacing, and the default branch is the bool case.
  Error Set(std::string_view v) {
    switch (kind) {
      case kString:
        str = std::string(v);
        return {};
      case kStringList:
        list.emplace_back(v);
        return {};
      case kInt64: {
        auto r = ParseInt(v);
        if (!r.ok()) return r.error();
        i64 = *r;
        return {};
      }
      default: {
        auto r = ParseBool(v);
        if (!r.ok()) return r.error();
        b = *r;
        return {};
      }
    }
  }
  // Tells the usage text when to leave out the default. It compares text, so it relies on the
  // definers writing 0 and false in exactly this form.
  bool IsZeroDefault() const {
    switch (kind) {
      case kString:
        return def_value.empty();
      case kStringList:
        return true;
      case kInt64:
        return def_value == "0";
      default:
        return def_value == "false";
    }
  }
  // The value's name for the usage text and the usage without back quotes.
  void Unquote(std::string* word, std::string* text) const {
    *text = usage;
    // For "read from `path` now" the word is path and the text loses only the quotes. A single
    // unmatched back quote is kept, and the name falls back to the kind.
    size_t open = usage.find('`');
    if (open != std::string::npos) {
      size_t close = usage.find('`', open + 1);
      if (close != std::string::npos) {
        *word = usage.substr(open + 1, close - open - 1);
        *text = usage.substr(0, open) + *word + usage.substr(close + 1);
        return;
      }
    }
    switch (kind) {
      case kString:
        *word = "string";
        break;
      case kStringList:
        *word = "value";
        break;
      case kInt64:
        *word = "int";
        break;
      default:
        // A bool takes no separate value, so an empty word makes the usage line show the flag name
        // alone.
        word->clear();
        break;
    }
  }
};

FlagSet::FlagSet(std::string name, ErrorHandling handling)
    : name_(std::move(name)), handling_(handling), out_(&std::cerr) {}

FlagSet::~FlagSet() = default;

FlagSet::Flag* FlagSet::define(std::string name, std::string usage, std::string def_value,
                               int kind) {
  std::string problem;
  if (!name.empty() && name[0] == '-') {
    problem = Sprintf("flag %s begins with -", name.c_str());
  } else if (name.find('=') != std::string::npos) {
    problem = Sprintf("flag %s contains =", name.c_str());
  } else if (formal_.count(name)) {
    problem = name_.empty() ? Sprintf("flag redefined: %s", name.c_str())
                            : Sprintf("%s flag redefined: %s", name_.c_str(), name.c_str());
  }
  if (!problem.empty()) {
    *out_ << problem << "\n";
    // std::abort does not flush streams, so the message could be lost without this.
    out_->flush();
    std::abort();
  }
  auto f = std::make_unique<Flag>();
  f->name = name;
  f->usage = std::move(usage);
  f->def_value = std::move(def_value);
  f->kind = kind;
  // Taken before the unique_ptr moves into the map; the move leaves the Flag itself in place.
  Flag* p = f.get();
  formal_.emplace(std::move(name), std::move(f));
  return p;
}

std::string* FlagSet::String(std::string name, std::string value, std::string usage) {
  // value is copied here for the default text, since the next line moves it into the flag.
  Flag* f = define(std::move(name), std::move(usage), value, kString);
  f->str = std::move(value);
  return &f->str;
}

int64_t* FlagSet::Int64(std::string name, int64_t value, std::string usage) {
  Flag* f = define(std::move(name), std::move(usage), std::to_string(value), kInt64);
  f->i64 = value;
  return &f->i64;
}

std::vector<std::string>* FlagSet::StringList(std::string name, std::string usage) {
  Flag* f = define(std::move(name), std::move(usage), "", kStringList);
  return &f->list;
}

bool* FlagSet::Bool(std::string name, bool value, std::string usage) {
  Flag* f = define(std::move(name), std::move(usage), value ? "true" : "false", kBool);
  f->b = value;
  return &f->b;
}

std::string FlagSet::DefaultsText() const {
  std::string out;
  for (const auto& [name, f] : formal_) {
    std::string b = "  -" + name;
    std::string word, text;
    f->Unquote(&word, &text);
    if (!word.empty()) {
      b += " ";
      b += word;
    }
    // Two spaces, a dash and a one-letter name make 4 characters, so "  -v" keeps its usage on the
    // same line. Anything longer, including "  -b string", puts it on the next.
    b += b.size() <= 4 ? "\t" : "\n    \t";
    for (char c : text) {
      if (c == '\n') {
        b += "\n    \t";
      } else {
        b += c;
      }
    }
    if (!f->IsZeroDefault()) {
      b += " (default ";
      // Quoting keeps a default with a newline on one line and makes its spaces visible.
      b += f->kind == kString ? Quote(f->def_value) : f->def_value;
      b += ")";
    }
    out += b;
    out += "\n";
  }
  return out;
}

void FlagSet::PrintDefaults() const { *out_ << DefaultsText(); }

void FlagSet::Usage() const {
  if (usage_) {
    usage_();
    return;
  }
  if (name_.empty()) {
    *out_ << "Usage:\n";
  } else {
    *out_ << "Usage of " << name_ << ":\n";
  }
  PrintDefaults();
}

Error FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = formal_.find(name);
  if (it == formal_.end())
    return Error::New(Sprintf("no such flag -%.*s", int(name.size()), name.data()));
  return it->second->Set(value);
}

// The message is moved into the error only after it has been printed.
Error FlagSet::failf(std::string message) {
  *out_ << message << "\n";
  Usage();
  return Error::New(std::move(message));
}

// False means stop: with *err unset the flags ended normally, otherwise *err holds the failure.
bool FlagSet::parseOne(Error* err) {
  if (args_.empty()) return false;
  // A copy, because the erase below destroys the front element.
  const std::string s = args_.front();
  // An empty argument, a lone dash or a plain word ends the flags and stays in args_.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    ++minuses;
    if (s.size() == 2) {  // "--" ends the flags
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    *err = failf("bad flag syntax: " + s);
    return false;
  }
  args_.erase(args_.begin());
  bool has_value = false;
  std::string value;
  // Splits at the first equals sign, so name=a=b gives the value a=b.
  size_t eq = name.find('=', 1);
  if (eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }
  // The lookup comes before the help check, so a set may define its own h or help.
  auto it = formal_.find(name);
  if (it == formal_.end()) {
    if (name == "help" || name == "h") {
      Usage();
      *err = Error::WithKind("flag: help requested", kErrHelpKind);
      return false;
    }
    *err = failf("flag provided but not defined: -" + name);
    return false;
  }
  Flag& f = *it->second;
  // A bool never takes the next argument: in "-on false" the flag becomes true and false is left
  // over.
  if (f.kind == kBool) {
    if (has_value) {
      if (Error e = f.Set(value)) {
        *err =
            failf("invalid boolean value " + Quote(value) + " for -" + name + ": " + e.message());
        return false;
      }
    } else {
      (void)f.Set("true");
    }
    return true;
  }
  // The next argument is taken even if it starts with a dash, so "-name -size" sets name to -size.
  if (!has_value && !args_.empty()) {
    has_value = true;
    value = args_.front();
    args_.erase(args_.begin());
  }
  if (!has_value) {
    *err = failf("flag needs an argument: -" + name);
    return false;
  }
  if (Error e = f.Set(value)) {
    *err = failf("invalid value " + Quote(value) + " for flag -" + name + ": " + e.message());
    return false;
  }
  return true;
}

// Resets the argument list but not the flag values: those set by an earlier call, or before an
// error, remain, and lists keep growing.
Error FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  args_ = args;
  for (;;) {
    Error err;
    if (parseOne(&err)) continue;
    if (!err) return {};
    if (handling_ == ErrorHandling::kExitOnError) {
      // std::exit does not destroy local objects, so a buffered stream on the stack would lose its
      // text without the flush.
      out_->flush();
      std::exit(2);
    }
    return err;
  }
}

}  // namespace platform::flag
