/*
 * Keeps header fields in a list where a name may repeat, matching names without regard to case;
 * the views that lookups return point into that list, so use them before changing it.
 */
#include "pkg/httpserver/header.h"

#include <algorithm>

#include "pkg/base/strings.h"

namespace velto::httpserver {

std::string_view Header::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  // An absent field looks the same as one with an empty value; Has tells them apart.
  return {};
}

std::vector<std::string_view> Header::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) out.emplace_back(v);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualFold(f.first, name); });
}

void Header::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(CanonicalHeaderKey(name), std::string(value));
}

void Header::Set(std::string_view name, std::string_view value) {
  // Deleting first drops all duplicates, so one field remains, now last in the list.
  Del(name);
  Add(name, value);
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

}  // namespace velto::httpserver
