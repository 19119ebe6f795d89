/*
 * Keeps each refusal error in a function-local static, built on first call, so later calls return
 * the same object.
 */
#include "pkg/circuitbreaker/circuitbreaker.h"

namespace velto::circuitbreaker {

const Error& ErrTripped() {
  static const Error err = errors::New("circuit breaker is open");
  return err;
}

const Error& ErrTooManyRequests() {
  static const Error err = errors::New("too many requests during half open state");
  return err;
}

}  // namespace velto::circuitbreaker
