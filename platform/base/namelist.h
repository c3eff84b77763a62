// A list of names given as one comma-separated text ("sdb,sdc"), used to
// restrict a service to the devices an operator names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace platform {

class NameList {
 public:
  // The empty list: every name is allowed.
  NameList() = default;

  // Parses "a,b,c": blanks around a name are dropped, and so are empty
  // elements. Each name must be a single path element: "/", NUL, "." and
  // ".." are refused ("invalid name \"a/b\""). The empty text is the empty
  // list; any other text must name at least one name (" , " is refused).
  static Result<NameList> Parse(std::string_view text);

  // Whether name is allowed: always for the empty list, else when listed.
  bool Allows(std::string_view name) const;
  bool empty() const { return names_.empty(); }
  // The names in the order given, duplicates dropped.
  const std::vector<std::string>& names() const { return names_; }

 private:
  std::vector<std::string> names_;
};

}  // namespace platform
