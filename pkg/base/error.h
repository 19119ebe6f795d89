// Error values: the one error type of the code base.
//
// An `Error` is either nil (no failure) or a shared, immutable chain of nodes. Each node
// has a text and may wrap one inner error (or, for a join, several). Packages define their
// own node kinds (the layered error of pkg/fault, a MySQL error, an RPC error) by deriving
// from `ErrorNode`; callers test for a sentinel with `errors::Is` and reach a kind with
// `errors::As`, both of which see through every wrapping layer.
//
//   velto::Error err = errors::Wrap(ReadFile(path), "reading config");
//   if (errors::Is(err, kNotFound)) { ... }
//   if (const auto* my = errors::As<MySQLError>(err)) { Use(my->number); }
//
// Errors are cheap to copy (one shared pointer) and thread-safe: nodes never change after
// construction, so one error may be read from any number of threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

class Error;

// One link of an error chain. Derive to add fields; never mutate after construction.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  // The whole text of the error, inner errors included, as a caller would print it.
  virtual std::string Text() const = 0;
  // The single inner error, or nil.
  virtual Error Unwrap() const;
  // Several inner errors (a join); empty for single-cause errors.
  virtual std::vector<Error> UnwrapAll() const;
  // Extra equality for `errors::Is`: a node may claim to match a target (rarely needed).
  virtual bool Is(const Error& target) const;
};

// A nil-able, shared, immutable error value. Default-constructed means "no error".
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  // True when this holds an error.
  explicit operator bool() const { return node_ != nullptr; }
  bool IsNil() const { return node_ == nullptr; }

  // The error text; "<nil>" for no error.
  std::string Text() const { return node_ ? node_->Text() : std::string("<nil>"); }

  const ErrorNode* node() const { return node_.get(); }
  const std::shared_ptr<const ErrorNode>& shared_node() const { return node_; }

  // Identity: two errors are equal when they are the very same node (sentinels).
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

  // Marks an error as deliberately ignored.
  void Ignore() const {}

 private:
  std::shared_ptr<const ErrorNode> node_;
};

namespace errors {

// A plain error with a fixed text (Go's errors.New). Every call makes a distinct error, so
// the result can serve as a sentinel compared with `Is`.
Error New(std::string text);

// "message: inner" over `inner`, which stays reachable by Is/As (fmt.Errorf with %w).
// Returns nil when `inner` is nil.
Error Wrap(Error inner, std::string message);

// An error whose text is `text` and which unwraps to `inner` (for callers that need the
// exact text, such as "unable to load config: ..." built elsewhere). Nil inner gives a
// plain error.
Error WrapWithText(Error inner, std::string text);

// Joins the non-nil errors; nil when there are none. The text is the texts joined by "\n".
Error Join(std::vector<Error> errs);

// The single inner error of `err`, or nil.
Error Unwrap(const Error& err);

// True when `err` or anything it wraps (depth-first through joins) is `target`.
bool Is(const Error& err, const Error& target);

// The first node of kind T in the chain of `err` (depth-first through joins), or nullptr.
// The pointer lives as long as `err`.
template <class T>
const T* As(const Error& err);

namespace internal {
const ErrorNode* FindNode(const Error& err, bool (*match)(const ErrorNode*));
}  // namespace internal

template <class T>
const T* As(const Error& err) {
  return static_cast<const T*>(internal::FindNode(
      err, [](const ErrorNode* n) { return dynamic_cast<const T*>(n) != nullptr; }));
}

}  // namespace errors
}  // namespace velto
