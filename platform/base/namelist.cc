#include "platform/base/namelist.h"

#include <algorithm>

#include "platform/base/format.h"

namespace platform {

Result<NameList> NameList::Parse(std::string_view text) {
  NameList list;
  const bool given = !text.empty();
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view name = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    if (name.empty()) continue;
    if (name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
      return Error::New("invalid name " + Quote(name));
    }
    if (std::find(list.names_.begin(), list.names_.end(), name) == list.names_.end()) {
      list.names_.emplace_back(name);
    }
  }
  // Only the empty text means every name: a list that an operator wrote
  // but that names nothing (" , ") must not turn into the widest setting.
  if (given && list.names_.empty()) return Error::New("no name in the list");
  return list;
}

bool NameList::Allows(std::string_view name) const {
  return names_.empty() || std::find(names_.begin(), names_.end(), name) != names_.end();
}

}  // namespace platform
