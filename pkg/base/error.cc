/*
 * Builds error chains from immutable nodes and searches them. Plain errors are leaves, wraps hold
 * one inner error and joins hold several. The searches follow single links in a loop and recurse
 * into the branches of a join, taking the first match in order.
 */
#include "pkg/base/error.h"

namespace velto {

// These defaults describe a leaf that matches by identity alone; wrapping kinds override the
// accessor that fits them.
Error ErrorNode::Unwrap() const { return Error(); }
std::vector<Error> ErrorNode::UnwrapAll() const { return {}; }
bool ErrorNode::Is(const Error&) const { return false; }

namespace errors {
namespace {

class TextError final : public ErrorNode {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

class WrapError final : public ErrorNode {
 public:
  WrapError(std::string text, Error inner) : text_(std::move(text)), inner_(std::move(inner)) {}
  std::string Text() const override { return text_; }
  Error Unwrap() const override { return inner_; }

 private:
  std::string text_;
  Error inner_;
};

class JoinError final : public ErrorNode {
 public:
  explicit JoinError(std::vector<Error> errs) : errs_(std::move(errs)) {}
  std::string Text() const override {
    std::string out;
    for (size_t i = 0; i < errs_.size(); ++i) {
      if (i) out += '\n';
      out += errs_[i].Text();
    }
    return out;
  }
  std::vector<Error> UnwrapAll() const override { return errs_; }

 private:
  std::vector<Error> errs_;
};

}  // namespace

Error New(std::string text) { return Error(std::make_shared<TextError>(std::move(text))); }

Error Wrap(Error inner, std::string message) {
  if (!inner) return Error();
  std::string text = std::move(message);
  text += ": ";
  // The inner text is copied into the new one before inner is moved away, so the order of these
  // statements matters.
  text += inner.Text();
  return Error(std::make_shared<WrapError>(std::move(text), std::move(inner)));
}

Error WrapWithText(Error inner, std::string text) {
  return Error(std::make_shared<WrapError>(std::move(text), std::move(inner)));
}

Error Join(std::vector<Error> errs) {
  std::vector<Error> kept;
  kept.reserve(errs.size());
  for (auto& e : errs) {
    if (e) kept.push_back(std::move(e));
  }
  // A single remaining error still gets a join node, so it is reached through UnwrapAll, not
  // Unwrap.
  if (kept.empty()) return Error();
  return Error(std::make_shared<JoinError>(std::move(kept)));
}

Error Unwrap(const Error& err) { return err ? err.node()->Unwrap() : Error(); }

bool Is(const Error& err, const Error& target) {
  // Nil matches only nil.
  if (!err) return !target;
  if (!target) return false;
  Error cur = err;
  while (cur) {
    // Identity is tried first, then the node's own claim to match.
    if (cur == target || cur.node()->Is(target)) return true;
    auto all = cur.node()->UnwrapAll();
    if (!all.empty()) {
      for (const auto& e : all) {
        if (Is(e, target)) return true;
      }
      // A join's branches stand for its whole remainder, so Unwrap is not consulted after them.
      return false;
    }
    cur = cur.node()->Unwrap();
  }
  return false;
}

namespace internal {
// Returns a pointer without ownership; match decides the kind, which lets the As template keep its
// cast outside this function.
const ErrorNode* FindNode(const Error& err, bool (*match)(const ErrorNode*)) {
  Error cur = err;
  while (cur) {
    if (match(cur.node())) return cur.node();
    auto all = cur.node()->UnwrapAll();
    if (!all.empty()) {
      for (const auto& e : all) {
        // The returned node is owned by `err`'s chain, which outlives this call.
        if (const ErrorNode* n = FindNode(e, match)) return n;
      }
      return nullptr;
    }
    cur = cur.node()->Unwrap();
  }
  return nullptr;
}
}  // namespace internal

}  // namespace errors
}  // namespace velto
