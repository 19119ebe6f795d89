/*
 * Builds errors as a chain of layers, each holding an optional code, a public text, an internal
 * text and a source location around an inner error. Wrapper options do not change a layer
 * directly: each returns a temporary layer, whose fields WrapImpl merges into the one it is
 * building. The readers at the end walk the chain from the outside in, and public and internal
 * texts are collected separately, so internal details stay out of the user-facing message.
 */
#include "pkg/fault/fault.h"

#include <algorithm>

namespace velto::fault {
namespace {

// One layer. Only this file builds or reads it; everyone else sees an Error.
class Layer final : public ErrorNode {
 public:
  Error inner;
  std::optional<std::source_location> where;  // empty for the transient layer of an option
  codes::URN code;
  std::string publicMessage;
  std::string internalMessage;

  std::string Text() const override {
    std::string out;
    auto append = [&out](std::string_view s) {
      if (!out.empty()) out += ": ";
      out += s;
    };
    // Walks the layers in a loop and skips empty messages, so no stray separators appear. The
    // first error that is not a Layer contributes its whole text, which covers anything it wraps,
    // and ends the walk.
    const Layer* cur = this;
    while (cur) {
      if (!cur->internalMessage.empty()) append(cur->internalMessage);
      if (!cur->inner) break;
      const auto* next = dynamic_cast<const Layer*>(cur->inner.node());
      if (!next) {
        append(cur->inner.Text());
        break;
      }
      cur = next;
    }
    return out;
  }

  Error Unwrap() const override { return inner; }

  std::string Location() const {
    if (!where) return "";
    std::string out = where->file_name();
    out += ':';
    out += std::to_string(where->line());
    return out;
  }
};

const Layer* AsLayer(const Error& err) {
  return err ? dynamic_cast<const Layer*>(err.node()) : nullptr;
}

// Makes an option that puts a new layer with just one field set around the error. The value is
// copied on each call, not moved, so the same Wrapper can be applied repeatedly. A null error
// stays null.
Wrapper FieldWrapper(std::string Layer::*field, std::string value) {
  return [field, value = std::move(value)](Error err) -> Error {
    if (!err) return Error();
    auto layer = std::make_shared<Layer>();
    layer->inner = std::move(err);
    (*layer).*field = value;
    return Error(std::move(layer));
  };
}

// Walks the layers from the outermost inwards.
template <class Fn>
void ForEachLayer(const Error& err, Fn&& fn) {
  // Stops at the first error that is not a Layer; layers hidden beneath one are not visited.
  for (const Layer* cur = AsLayer(err); cur; cur = AsLayer(cur->inner)) fn(*cur);
}

std::string JoinLayers(const Error& err, std::string Layer::*field, std::string_view sep) {
  std::string out;
  ForEachLayer(err, [&](const Layer& l) {
    const std::string& s = l.*field;
    if (s.empty()) return;
    if (!out.empty()) out += sep;
    out += s;
  });
  return out;
}

}  // namespace

Wrapper Internal(std::string message) {
  return FieldWrapper(&Layer::internalMessage, std::move(message));
}
Wrapper Public(std::string message) {
  return FieldWrapper(&Layer::publicMessage, std::move(message));
}
// Passing this field to FieldWrapper works because codes::URN is the same type as std::string.
Wrapper Code(codes::URN code) { return FieldWrapper(&Layer::code, std::move(code)); }

namespace internal {

// Folds all options into one layer. The first code given wins, while later messages go in front of
// earlier ones: Internal("a"), Internal("b") gives "b: a". Wrapping a null error gives null, so
// success passes through.
Error WrapImpl(ErrorAt err, std::initializer_list<Wrapper> opts) {
  if (!err.err) return Error();
  auto layer = std::make_shared<Layer>();
  layer->inner = std::move(err.err);
  layer->where = err.where;
  for (const Wrapper& opt : opts) {
    if (!opt) continue;
    Error got = opt(Error(layer));
    const Layer* from = AsLayer(got);
    // Skips an option that returned no layer or handed back the same one; merging the layer into
    // itself would double its messages.
    if (!from || from == layer.get()) continue;
    if (!from->code.empty() && layer->code.empty()) layer->code = from->code;
    if (!from->internalMessage.empty()) {
      layer->internalMessage = layer->internalMessage.empty()
                                   ? from->internalMessage
                                   : from->internalMessage + ": " + layer->internalMessage;
    }
    if (!from->publicMessage.empty()) {
      layer->publicMessage = layer->publicMessage.empty()
                                 ? from->publicMessage
                                 : from->publicMessage + " " + layer->publicMessage;
    }
  }
  return Error(std::move(layer));
}

Error NewImpl(MessageAt message, std::initializer_list<Wrapper> opts) {
  auto root = std::make_shared<Layer>();
  root->internalMessage = std::move(message.text);
  root->where = message.where;
  Error cur(std::move(root));
  // Unlike WrapImpl with several options, each option gets its own layer here, all with the
  // location of the message.
  for (const Wrapper& opt : opts) cur = WrapImpl(ErrorAt(std::move(cur), message.where), {opt});
  return cur;
}

}  // namespace internal

std::optional<codes::URN> GetCode(const Error& err) {
  // Follows Unwrap through errors of any type, so a code below a foreign error is still found. The
  // outermost code wins.
  for (Error cur = err; cur; cur = cur.node()->Unwrap()) {
    if (const Layer* l = AsLayer(cur); l && !l->code.empty()) return l->code;
  }
  return std::nullopt;
}

std::vector<Step> Flatten(const Error& err) {
  std::vector<Step> steps;
  ForEachLayer(err, [&](const Layer& l) {
    steps.push_back(Step{l.internalMessage, l.Location()});
  });
  // The walk runs from the outside in; reversing puts the innermost layer first.
  std::reverse(steps.begin(), steps.end());
  return steps;
}

std::string UserFacingMessage(const Error& err) {
  return JoinLayers(err, &Layer::publicMessage, " ");
}

std::string InternalMessage(const Error& err) {
  // Text of a foreign inner error is left out here, whereas Layer::Text includes it.
  return JoinLayers(err, &Layer::internalMessage, ": ");
}

// Looks at the outermost error only.
bool IsFault(const Error& err) { return AsLayer(err) != nullptr; }

}  // namespace velto::fault
