// HTTP header fields, for the server (`httpserver::Header`) and the RPC client
// (`connect::Header`) alike: the `Header` class, what a valid name and value are, and the
// canonical form names are stored in. Lookups compare names with `EqualFold`
// (pkg/base/strings.h).
//
//   Header h;
//   h.Add("content-type", "application/json");   // stored as "Content-Type"
//   h.Get("CONTENT-TYPE");                        // "application/json"
//   h.Set("Allow", "GET, HEAD");                  // replaces every earlier value
//   CanonicalHeaderKey("with space")              // "with space" (not a token: left alone)
//   ValidHeaderValue("a\r\nX-Evil: 1")            // false
//
// The functions are pure and thread-safe; `Header` is thread-compatible.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto::httpheader {

// A header name must be a non-empty token (RFC 9110: letters, digits, !#$%&'*+-.^_`|~).
bool ValidHeaderName(std::string_view name);
// A header value must not contain control characters (CR, LF, NUL, ...) other than the
// horizontal tab, nor DEL: such a value could smuggle a second header or request.
bool ValidHeaderValue(std::string_view value);

// The canonical form of a header name: the first letter and every letter after a hyphen
// upper case, the others lower case. A name that is not a valid token is returned as is.
std::string CanonicalHeaderKey(std::string_view name);

// The fields of an HTTP request or response, with case-insensitive names.
//
// Names are stored in their canonical form (each dash-separated word capitalised, the rest
// lower case), which is how HTTP/1.1 answers are written; HTTP/2 writes them in lower case.
// Fields keep their insertion order, and `Set` moves a name to the end: a response's fields are
// written in this order.
class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`, or "" when absent (`Has` tells an absent field from an empty
  // one).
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

}  // namespace velto::httpheader
