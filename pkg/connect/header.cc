#include "pkg/connect/header.h"

#include <algorithm>

namespace velto::connect {
namespace {

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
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

bool SameName(std::string_view canonical, std::string_view name) {
  if (canonical.size() != name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char a = canonical[i], b = name[i];
    if (a == b) continue;
    if ((a | 0x20) != (b | 0x20) || !((a | 0x20) >= 'a' && (a | 0x20) <= 'z')) return false;
  }
  return true;
}

}  // namespace

bool ValidHeaderName(std::string_view name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return IsTokenChar(c); });
}

bool ValidHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    unsigned char c = ch;
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  if (!ValidHeaderName(name)) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

void Header::Set(std::string_view name, std::string value) {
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
    if (SameName(e.first, name)) return std::string_view(e.second);
  }
  return std::nullopt;
}

std::vector<std::string_view> Header::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& e : entries_) {
    if (SameName(e.first, name)) out.emplace_back(e.second);
  }
  return out;
}

void Header::Del(std::string_view name) {
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [&](const Entry& e) { return SameName(e.first, name); }),
                 entries_.end());
}

}  // namespace velto::connect
