// Panic: the one exception of the code base. It stands for a programming fault (a broken
// invariant), never for bad input, a peer's failure or the environment: those are `Error`
// values. The panic-recovery middleware and the supervisor catch it (and any other
// std::exception) and report it; everything else lets it pass.
#pragma once

#include <source_location>
#include <stdexcept>
#include <string>

namespace velto {

class PanicError : public std::runtime_error {
 public:
  PanicError(std::string message, std::source_location where)
      : std::runtime_error(std::move(message)), where_(where) {}
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

[[noreturn]] inline void Panic(std::string message,
                               std::source_location where = std::source_location::current()) {
  throw PanicError(std::move(message), where);
}

}  // namespace velto
