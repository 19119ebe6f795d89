/*
 * Turns an exception from the inner steps into a logged, counted 500 answer. Its text is taken
 * inside the catch block; Recover then logs it with a stack, raises the counter and returns what
 * the answer writer returns. The result of a normal return passes through untouched.
 */
#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <exception>

#include "pkg/base/panic.h"
#include "pkg/codes/codes.h"
#include "pkg/fault/fault.h"
#include "pkg/logger/logger.h"
#include "pkg/prometheus/metrics/metrics.h"
#include "pkg/zen/middleware.h"
#include "pkg/zen/session.h"

namespace velto::zen {
namespace {

// Frames of the stack text of a recovered panic.
constexpr int kMaxStackFrames = 64;

// The current thread's stack, one frame a line.
std::string StackText() {
  void* frames[kMaxStackFrames];
  int n = backtrace(frames, kMaxStackFrames);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    // backtrace_symbols returns null when it cannot allocate; each frame then becomes "?".
    out += symbols ? symbols[i] : "?";
    out += '\n';
  }
  // One free is enough, as the strings lie in the same block as the array; null is allowed.
  std::free(symbols);
  return out;
}

// The panic value as text: the message of a panic or exception, and where a panic was raised.
std::string PanicText(std::exception_ptr p) {
  try {
    // Rethrowing gives access to the type behind the exception_ptr; a thrown value that matches
    // neither typed handler ends as "unknown panic".
    std::rethrow_exception(p);
  } catch (const PanicError& e) {
    return std::string(e.what()) + " (at " + e.where().file_name() + ":" +
           std::to_string(e.where().line()) + ")";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown panic";
  }
}

Error Recover(Session& s, const std::string& panic, const ProblemWriter& answer) {
  const auto& r = s.Request();
  logger::Error("panic recovered", "panic", panic, "requestId", s.RequestID(), "method", r.Method,
                "path", r.Path(), "stack", StackText());
  prommetrics::PanicsTotal.WithLabelValues("", r.Path()).Increment();

  // The panic text goes into the internal part alone; the client's detail is taken from
  // UserFacingMessage.
  Error err =
      fault::New("Internal Server Error", fault::Code(codes::App.Internal.UnexpectedError.URN()),
                 fault::Internal("panic: " + panic),
                 fault::Public("An unexpected error occurred while processing your request."));
  return answer(s, Problem{.RequestId = s.RequestID(),
                           .Detail = fault::UserFacingMessage(err),
                           .Status = 500,
                           .Title = "Internal Server Error",
                           .Type = codes::App.Internal.UnexpectedError.DocsURL()});
}

}  // namespace

Middleware WithPanicRecovery(ProblemWriter answer) {
  return [answer = std::move(answer)](HandleFunc next) -> HandleFunc {
    return [answer, next = std::move(next)](const Context& ctx, Session& s) -> Error {
      std::string panic;
      try {
        return next(ctx, s);
      } catch (abi::__forced_unwind&) {
        // Must come before the catch-all: the C library aborts the process if a forced unwind is
        // caught and not rethrown.
        throw;  // thread cancellation is not a panic
      } catch (...) {
        panic = PanicText(std::current_exception());
      }
      // Runs outside the try block, so an exception thrown by the answer writer is not caught here
      // and goes to the caller.
      return Recover(s, panic, answer);
    };
  };
}

}  // namespace velto::zen
