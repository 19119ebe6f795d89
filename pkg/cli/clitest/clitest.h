// Test helpers: capture what the framework prints and stop `Exit` from ending the process.
#pragma once

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>

#include "pkg/cli/command.h"

namespace velto::clitest {

// Replaces the global Output and ExitFunc for its own lifetime, so nested captures must end in
// reverse order of creation.
class CaptureOutput {
 public:
  CaptureOutput() : previousOut_(cli::Output), previousExit_(cli::ExitFunc) {
    cli::Output = &buffer_;
    // This replacement returns, so code after a call to Exit keeps running; a second exit
    // overwrites the first status.
    cli::ExitFunc = [this](int status) { exitStatus_ = status; };
  }
  ~CaptureOutput() {
    cli::Output = previousOut_;
    cli::ExitFunc = previousExit_;
  }
  std::string Text() const { return buffer_.str(); }
  std::optional<int> ExitStatus() const { return exitStatus_; }

 private:
  std::ostringstream buffer_;
  std::ostream* previousOut_;
  std::function<void(int)> previousExit_;
  std::optional<int> exitStatus_;
};

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // A null `value` removes the variable for the scope. The old value is copied first, because
  // changing the environment may invalidate the pointer from getenv.
  ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value, 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  // Empty when the variable was unset before, which differs from set to an empty string.
  std::optional<std::string> old_;
};

}  // namespace velto::clitest
