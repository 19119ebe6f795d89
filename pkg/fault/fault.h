// Layered errors: internal message, public message, error code and source location.
//
// Every failure that crosses a package travels as a `velto::Error`. Code that fails wraps
// the error in a layer that says, for the logs, what it was doing (`Internal`), for the
// API caller, what went wrong (`Public`), and, where the caller must react, which error
// code applies (`Code`). Each layer records the file and line of the code that made it.
//
//   Error err = fault::New("key has expired",
//                          fault::Code(codes::Auth.Authorization.KeyDisabled.URN()),
//                          fault::Public("The key has expired."));
//   err = fault::Wrap(err, fault::Internal("verifying key"));
//   fault::GetCode(err);              // "err:velto:authentication:key_disabled"
//   fault::UserFacingMessage(err);    // "The key has expired."
//   fault::InternalMessage(err);      // "verifying key: key has expired"
//   err.Text();                       // the same, plus the text of a plain inner error
//
// Layers are immutable once made and may be shared between threads freely (thread-safe).
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/codes/codes.h"

namespace velto::fault {

// One layer as Flatten reports it: its internal message (possibly empty) and where it was
// made ("<file>:<line>").
struct Step {
  std::string Message;
  std::string Location;
  friend bool operator==(const Step&, const Step&) = default;
};

// An option of New and Wrap. Applied to nil it returns nil; applied to an error it returns a
// layer over it carrying only its own field. Wrap merges that field into the layer it makes;
// anything a wrapper returns that is not a layer is ignored.
using Wrapper = std::function<Error(Error)>;

// Options: a log-only message, a message safe to show to an API caller, an error code.
Wrapper Internal(std::string message);
Wrapper Public(std::string message);
Wrapper Code(codes::URN code);

// The message of New together with the call site; converts implicitly from text so that
// the caller's location is captured without macros.
struct MessageAt {
  MessageAt(const char* m, std::source_location w = std::source_location::current())
      : text(m), where(w) {}
  MessageAt(std::string m, std::source_location w = std::source_location::current())
      : text(std::move(m)), where(w) {}
  MessageAt(std::string_view m, std::source_location w = std::source_location::current())
      : text(m), where(w) {}
  std::string text;
  std::source_location where;
};

// The error of Wrap together with the call site.
struct ErrorAt {
  ErrorAt(Error e, std::source_location w = std::source_location::current())
      : err(std::move(e)), where(w) {}
  Error err;
  std::source_location where;
};

namespace internal {
Error NewImpl(MessageAt message, std::initializer_list<Wrapper> opts);
Error WrapImpl(ErrorAt err, std::initializer_list<Wrapper> opts);
}  // namespace internal

// A root layer with `message` as internal message, then one further layer per option, in
// order, each recording the caller's location. Never nil.
template <class... Opts>
Error New(MessageAt message, Opts&&... opts) {
  return internal::NewImpl(std::move(message), {Wrapper(std::forward<Opts>(opts))...});
}

// Nil for a nil error; otherwise exactly one new layer over `err` at the caller's location,
// filled from the options: the first code wins; internal messages of later options go in
// front ("b: a"), public messages likewise joined by a space ("b a").
template <class... Opts>
Error Wrap(ErrorAt err, Opts&&... opts) {
  return internal::WrapImpl(std::move(err), {Wrapper(std::forward<Opts>(opts))...});
}

// The code of the outermost layer that carries one, walking through layers and through
// any error with a single inner error (joins are not searched); nullopt when none.
std::optional<codes::URN> GetCode(const Error& err);

// The layers of `err`, innermost first; stops at the first inner error that is not a
// layer. Empty when `err` is not itself a layer.
std::vector<Step> Flatten(const Error& err);

// The non-empty public messages, outermost first, joined by " "; empty when `err` is not
// itself a layer.
std::string UserFacingMessage(const Error& err);

// The non-empty internal messages, outermost first, joined by ": " (the text of a plain
// inner error is left out); empty when `err` is not itself a layer.
std::string InternalMessage(const Error& err);

// True when `err` is itself a layer (not merely wrapping one).
bool IsFault(const Error& err);

}  // namespace velto::fault
