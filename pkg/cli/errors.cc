/*
 * Defines the framework's error values and an error node that carries one message over several
 * causes, so a caller can test for any of them.
 */
#include "pkg/cli/errors.h"

namespace velto::cli {

const Error ErrNoArguments = errors::New("no arguments provided");
const Error ErrCommandNil = errors::New("command cannot be nil");
const Error ErrTemplateParseFailure = errors::New("failed to parse MDX template");
const Error ErrTemplateExecFailure = errors::New("failed to execute MDX template");
const Error ErrCommandNotFound = errors::New("command not found");
const Error ErrMDXGeneration = errors::New("failed to generate MDX");
const Error ErrValidationFailed = errors::New("validation failed");
const Error ErrInvalidBoolValue = errors::New("invalid boolean value");

namespace internal {
namespace {

// UnwrapAll hands out the whole list of causes, while the text is fixed at construction and not
// built from them.
class MultiWrapError final : public ErrorNode {
 public:
  MultiWrapError(std::string text, std::vector<Error> causes)
      : text_(std::move(text)), causes_(std::move(causes)) {}
  std::string Text() const override { return text_; }
  std::vector<Error> UnwrapAll() const override { return causes_; }

 private:
  std::string text_;
  std::vector<Error> causes_;
};

}  // namespace

// A failed validator, for example, passes ErrValidationFailed together with its own error.
Error WrapAll(std::string text, std::vector<Error> causes) {
  return Error(std::make_shared<MultiWrapError>(std::move(text), std::move(causes)));
}

}  // namespace internal
}  // namespace velto::cli
