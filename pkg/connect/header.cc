/*
 * Keeps headers as an ordered list of name and value pairs in entries_. Set and Add store the
 * canonical name, while Get, Values and Del compare without regard to case, so they accept any
 * spelling. Get and Values hand out views into the stored strings, which a later Set, Add or Del
 * can leave dangling.
 */
#include "pkg/connect/header.h"

#include <algorithm>

#include "pkg/base/strings.h"

namespace velto::connect {
void Header::Set(std::string_view name, std::string value) {
  // The == tests below compare exact text, so the name must be canonical before the search.
  std::string key = CanonicalHeaderKey(name);
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.first == key; });
  if (it == entries_.end()) {
    entries_.emplace_back(std::move(key), std::move(value));
    return;
  }
  it->second = std::move(value);
  // Drop any further values so the name ends up with exactly one.
  entries_.erase(
      std::remove_if(it + 1, entries_.end(), [&](const Entry& e) { return e.first == key; }),
      entries_.end());
}

void Header::Add(std::string_view name, std::string value) {
  entries_.emplace_back(CanonicalHeaderKey(name), std::move(value));
}

std::optional<std::string_view> Header::Get(std::string_view name) const {
  for (const auto& e : entries_) {
    if (EqualFold(e.first, name)) return std::string_view(e.second);
  }
  return std::nullopt;
}

std::vector<std::string_view> Header::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& e : entries_) {
    if (EqualFold(e.first, name)) out.emplace_back(e.second);
  }
  return out;
}

void Header::Del(std::string_view name) {
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [&](const Entry& e) { return EqualFold(e.first, name); }),
                 entries_.end());
}

}  // namespace velto::connect
