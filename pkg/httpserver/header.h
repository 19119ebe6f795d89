// Header: the fields of an HTTP request or response, with case-insensitive names.
//
//   httpserver::Header h;
//   h.Add("content-type", "application/json");   // stored as "Content-Type"
//   h.Get("CONTENT-TYPE");                        // "application/json"
//   h.Set("Allow", "GET, HEAD");                  // replaces every earlier value
//
// Names are stored in their canonical form (each dash-separated word capitalised, the rest
// lower case), which is how HTTP/1.1 answers are written; HTTP/2 writes them in lower case.
// Fields keep their insertion order, and `Set` moves a name to the end: a response's fields are
// written in this order. (`connect::Header` shares the names and lookup but replaces in place
// and tells an absent field from an empty one, which its client relies on.) Thread-compatible.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/httpheader/httpheader.h"

namespace velto::httpserver {

// "content-type" -> "Content-Type"; a name with characters outside the token set is
// returned unchanged.
using httpheader::CanonicalHeaderKey;

class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`, or "" when absent.
  std::string_view Get(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Appends a value (the name is canonicalised).
  void Add(std::string_view name, std::string_view value);
  // Replaces every value of `name` with one value.
  void Set(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  void Clear() { fields_.clear(); }
  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }

  // The fields in insertion order (canonical names).
  const std::vector<Field>& fields() const { return fields_; }
  // Appends a field whose name is already canonical (fast path for parsers).
  void AddCanonical(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
  }

 private:
  std::vector<Field> fields_;
};

}  // namespace velto::httpserver
