// HTTP header tables for RPC requests and responses, with names in canonical form
// ("content-type" is stored as "Content-Type"), and the checks that keep a header from
// carrying another header inside it.
//
//   Header h;
//   h.Set("authorization", "Bearer " + token);   // replaces any earlier value
//   h.Get("Authorization");                      // "Bearer ..."
//   ValidHeaderValue("a\r\nX-Evil: 1");          // false
//
// Thread-compatible.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/httpheader/httpheader.h"

namespace velto::connect {

// Names are checked and stored in their canonical form by the shared header vocabulary.
using httpheader::CanonicalHeaderKey;
using httpheader::ValidHeaderName;
using httpheader::ValidHeaderValue;

// An ordered multimap from canonical header name to values. Unlike `httpserver::Header`, `Set`
// keeps the name where it first stood, and `Get` tells an absent field from an empty one.
class Header {
 public:
  using Entry = std::pair<std::string, std::string>;

  // Replaces every value stored under `name` by `value`.
  void Set(std::string_view name, std::string value);
  // Appends one more value under `name`.
  void Add(std::string_view name, std::string value);
  // The first value under `name`, if any.
  std::optional<std::string_view> Get(std::string_view name) const;
  // Every value under `name`, in the order added.
  std::vector<std::string_view> Values(std::string_view name) const;
  void Del(std::string_view name);

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }

 private:
  std::vector<Entry> entries_;  // names canonical
};

}  // namespace velto::connect
