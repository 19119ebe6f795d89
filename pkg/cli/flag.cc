/*
 * Turns flag texts into typed values and keeps track of where each value came from. Options first
 * store the default, validator and variable name; LoadEnv then lets the environment replace the
 * default, and Parse lets the command line replace both. Convert does the text conversion for both
 * sources and leaves the flag unchanged on failure. The current value, set_ and hasEnvValue_
 * together decide what HasValue and DefaultText answer. Faults in defaults or environment values
 * go to Exit, command-line faults are returned.
 */
#include "pkg/cli/flag.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "pkg/base/parse.h"
#include "pkg/base/quote.h"
#include "pkg/cli/command.h"
#include "pkg/cli/errors.h"

namespace velto::cli {
namespace {

// Joins several lambdas into one callable, so std::visit picks a lambda by the type held.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// The system's bool rule (pkg/base/parse.h), and a bare flag ("--verbose") is true.
Error ParseBoolText(std::string_view text, bool& out) {
  // An empty environment value does not reach this point, because LoadEnv returns first.
  if (text.empty()) {
    out = true;
    return {};
  }
  if (ParseBool(text, out) == ParseOutcome::kOk) return {};
  // Keeps ErrInvalidBoolValue as the wrapped error, so callers can match it although the text
  // names the value.
  return errors::WrapWithText(ErrInvalidBoolValue, "invalid boolean value: " + std::string(text));
}

template <class I>
Error ParseInteger(std::string_view text, const std::string& flagName, I& out) {
  // Parses at full 64-bit width and narrows afterwards. For an int flag, 3000000000 parses but
  // exceeds 2147483647 and is reported as out of range.
  int64_t value = 0;
  const ParseOutcome o = ParseInt(text, value);
  if (o == ParseOutcome::kSyntax) {
    return errors::New("invalid integer " + Quote(text) + " for flag " + flagName);
  }
  if (o == ParseOutcome::kRange || value < std::numeric_limits<I>::min() ||
      value > std::numeric_limits<I>::max()) {
    return errors::New("integer " + Quote(text) + " out of range for flag " + flagName);
  }
  out = static_cast<I>(value);
  return {};
}

Error ParseFloatText(std::string_view text, const std::string& flagName, double& out) {
  // strtod needs a terminated string, which a string_view does not promise.
  std::string s(text);
  char* end = nullptr;
  // strtod does not clear errno on success, so an old ERANGE would be mistaken for this call's.
  errno = 0;
  const double value = std::strtod(s.c_str(), &end);
  // The end check refuses trailing text such as "1.5x". strtod skips leading blanks, so these are
  // refused separately; the cast keeps isspace defined for negative char values.
  if (s.empty() || end != s.c_str() + s.size() || std::isspace(static_cast<unsigned char>(s[0]))) {
    return errors::New("invalid number " + Quote(text) + " for flag " + flagName);
  }
  // Overflow alone is an error: "1e999" is refused, while a number too small to represent keeps
  // the tiny or zero result.
  if (errno == ERANGE && std::isinf(value)) {
    return errors::New("number " + Quote(text) + " out of range for flag " + flagName);
  }
  out = value;
  return {};
}

std::vector<std::string> SplitComma(std::string_view text) {
  std::vector<std::string> items;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    // At the last item comma is npos and the oversized count is cut at the end of the text. Empty
    // items are kept: "a,,b" gives three, and an empty text gives one empty item.
    items.emplace_back(text.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return items;
}

// Go-style names of the value types a default must have, by flag kind.
template <class T>
struct KindInfo;
// The general template has no definition, so a new flag type does not compile until it has its
// names here. kKind and kType go into the configuration error, kDoc into documentation pages.
template <>
struct KindInfo<std::string> {
  static constexpr const char* kKind = "string";
  static constexpr const char* kType = "string";
  static constexpr const char* kDoc = "string";
};
template <>
struct KindInfo<bool> {
  static constexpr const char* kKind = "bool";
  static constexpr const char* kType = "bool";
  static constexpr const char* kDoc = "boolean";
};
template <>
struct KindInfo<int> {
  static constexpr const char* kKind = "int";
  static constexpr const char* kType = "int";
  static constexpr const char* kDoc = "integer";
};
template <>
struct KindInfo<int64_t> {
  static constexpr const char* kKind = "int64";
  static constexpr const char* kType = "int64";
  static constexpr const char* kDoc = "integer";
};
template <>
struct KindInfo<double> {
  static constexpr const char* kKind = "float";
  static constexpr const char* kType = "float64";
  static constexpr const char* kDoc = "float";
};
template <>
struct KindInfo<Duration> {
  static constexpr const char* kKind = "duration";
  static constexpr const char* kType = "time.Duration";
  static constexpr const char* kDoc = "duration";
};
template <>
struct KindInfo<std::vector<std::string>> {
  static constexpr const char* kKind = "string slice";
  static constexpr const char* kType = "[]string";
  static constexpr const char* kDoc = "string[]";
};

}  // namespace

std::string DefaultValue::TypeName() const {
  // There is one lambda for each alternative, so a bool or int is not converted to reach another
  // one's name. Other returns the name stored when the default was made.
  return std::visit(Overloaded{
                        [](const std::string&) -> std::string { return "string"; },
                        [](bool) -> std::string { return "bool"; },
                        [](int) -> std::string { return "int"; },
                        [](int64_t) -> std::string { return "int64"; },
                        [](double) -> std::string { return "float64"; },
                        [](Duration) -> std::string { return "time.Duration"; },
                        [](const std::vector<std::string>&) -> std::string { return "[]string"; },
                        [](const Other& o) -> std::string { return o.typeName; },
                    },
                    value);
}

FlagOption EnvVar(std::string name) {
  // Only records the name. LoadEnv reads the variable after all options ran, so the order of
  // EnvVar, Default and Validate does not matter.
  return [name = std::move(name)](BaseFlag& flag) { flag.SetEnvVar(name); };
}

FlagOption Required() {
  return [](BaseFlag& flag) { flag.SetRequired(true); };
}

FlagOption Validate(ValidateFunc validate) {
  // A second Validate on the same flag replaces the first. Defaults do not pass through the
  // validator.
  return [validate = std::move(validate)](BaseFlag& flag) { flag.SetValidate(validate); };
}

Error BaseFlag::RunValidate(std::string_view value) const {
  if (!validate_) return {};
  Error cause = validate_(value);
  if (!cause) return {};
  // Wraps both errors, so callers can match the general failure or the validator's own error.
  return internal::WrapAll("validation failed for flag " + name_ + ": " + cause.Text(),
                           {ErrValidationFailed, cause});
}

void BaseFlag::LoadEnv() {
  if (envVar_.empty()) return;
  const char* raw = std::getenv(envVar_.c_str());
  // An empty variable counts as absent, so it cannot clear a default.
  if (raw == nullptr || *raw == '\0') return;
  const std::string value(raw);
  // Calls the validator directly instead of RunValidate, so the message names the variable and its
  // value. Here it sees the text before conversion; Parse converts first.
  if (validate_) {
    if (Error cause = validate_(value)) {
      Exit("Environment variable error: validation failed for " + envVar_ + "=" + Quote(value) +
               ": " + cause.Text(),
           1)
          .Ignore();
      // Reached when a replaced ExitFunc returns; the refused value is then not stored and the
      // default stays.
      return;
    }
  }
  if (Error err = ParseEnv(value)) {
    Exit("Environment variable error: invalid value for " + envVar_ + "=" + Quote(value) + ": " +
             err.Text(),
         1)
        .Ignore();
  }
}

// Writes the result to out alone. The last branch serves int and int64, and duration errors are
// passed on without the flag's name.
template <class T>
Error ValueFlag<T>::Convert(std::string_view text, T& out) const {
  if constexpr (std::is_same_v<T, std::string>) {
    out = std::string(text);
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    return ParseBoolText(text, out);
  } else if constexpr (std::is_same_v<T, double>) {
    return ParseFloatText(text, name_, out);
  } else if constexpr (std::is_same_v<T, Duration>) {
    auto d = ParseDuration(text);
    if (!d.ok()) return d.error();
    out = *d;
    return {};
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    out = SplitComma(text);
    return {};
  } else {
    return ParseInteger(text, name_, out);
  }
}

template <class T>
Error ValueFlag<T>::Parse(std::string_view value) {
  // Conversion and validation work on a temporary, so a refused text leaves the earlier value and
  // set_ as they were.
  T parsed{};
  if (Error err = Convert(value, parsed)) return err;
  if (Error err = RunValidate(value)) return err;
  if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    // The first occurrence on the command line replaces the default; later ones add.
    if (!set_) value_.clear();
    // With default a,b, the texts "x" and then "y,z" leave x, y, z.
    value_.insert(value_.end(), parsed.begin(), parsed.end());
  } else {
    value_ = std::move(parsed);
  }
  // Comes after the list branch, which needs the old state to recognize the first occurrence.
  set_ = true;
  return {};
}

template <class T>
Error ValueFlag<T>::ParseEnv(std::string_view value) {
  T parsed{};
  if (Error err = Convert(value, parsed)) return err;
  // Replaces a default list as a whole. set_ stays false, so the first occurrence on the command
  // line discards the environment's list in turn.
  value_ = std::move(parsed);
  hasEnvValue_ = true;
  return {};
}

template <class T>
bool ValueFlag<T>::HasValue() const {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::vector<std::string>>) {
    // An empty text is no usable value, even when given ("--config=").
    return !value_.empty() || hasEnvValue_;
  } else if constexpr (std::is_same_v<T, bool>) {
    // An explicit false counts as a value, so "--wait=false" satisfies a required flag.
    return set_ || hasEnvValue_ || value_;
  } else {
    // A default of 0 alone is no value, but a 0 given on the command line or by the environment
    // is.
    return set_ || hasEnvValue_ || value_ != T{};
  }
}

// Reads the current value, so after parsing it returns the parsed one rather than the original
// default.
template <class T>
std::optional<std::string> ValueFlag<T>::DefaultText() const {
  if constexpr (std::is_same_v<T, std::string>) {
    if (value_.empty()) return std::nullopt;
    return "\"" + value_ + "\"";
  } else if constexpr (std::is_same_v<T, bool>) {
    return value_ ? "true" : "false";
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    if (value_.empty()) return std::nullopt;
    std::string out = "[";
    for (size_t i = 0; i < value_.size(); ++i) {
      if (i) out += ", ";
      out += "\"" + value_[i] + "\"";
    }
    return out + "]";
  } else {
    // Zero is hidden unless the environment supplied it; then it is shown as a deliberate setting.
    if (value_ == T{} && !hasEnvValue_) return std::nullopt;
    if constexpr (std::is_same_v<T, double>) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.2f", value_);
      return std::string(buf);
    } else if constexpr (std::is_same_v<T, Duration>) {
      return FormatDuration(value_);
    } else {
      return std::to_string(value_);
    }
  }
}

template <class T>
std::string ValueFlag<T>::DocType() const {
  return KindInfo<T>::kDoc;
}

template <class T>
void ValueFlag<T>::SetDefault(DefaultValue def) {
  // The held type must match exactly, without numeric conversion. Default(10) on an int64 flag
  // holds an int and ends in "must be int64, got int".
  if (auto* v = std::get_if<T>(&def.value)) {
    value_ = std::move(*v);
    return;
  }
  Exit(std::string("Configuration error: default value for ") + KindInfo<T>::kKind + " flag '" +
           name_ + "' must be " + KindInfo<T>::kType + ", got " + def.TypeName(),
       1)
      .Ignore();
}

// The member templates are defined here, so other files link against these instances. The list
// must match the extern declarations in flag.h, and a new kind needs an entry in both.
template class ValueFlag<std::string>;
template class ValueFlag<bool>;
template class ValueFlag<int>;
template class ValueFlag<int64_t>;
template class ValueFlag<double>;
template class ValueFlag<Duration>;
template class ValueFlag<std::vector<std::string>>;

}  // namespace velto::cli
