// The error values of the command-line framework. Errors built on them wrap them, so
// callers test with errors::Is:
//
//   if (errors::Is(err, cli::ErrCommandNotFound)) { ... }
#pragma once

#include <string>
#include <vector>

#include "pkg/base/error.h"

namespace velto::cli {

extern const Error ErrNoArguments;           // "no arguments provided"
extern const Error ErrCommandNil;            // "command cannot be nil"
extern const Error ErrTemplateParseFailure;  // "failed to parse MDX template"
extern const Error ErrTemplateExecFailure;   // "failed to execute MDX template"
extern const Error ErrCommandNotFound;       // "command not found"
extern const Error ErrMDXGeneration;         // "failed to generate MDX"
extern const Error ErrValidationFailed;      // "validation failed"
extern const Error ErrInvalidBoolValue;      // "invalid boolean value"

namespace internal {
// An error with its own text that wraps every error in `causes` (for messages that name
// a package error value and a cause at once).
Error WrapAll(std::string text, std::vector<Error> causes);
}  // namespace internal

}  // namespace velto::cli
