// Typed command-line flags: each takes its value from the command line, else from an
// environment variable, else from its default.
//
//   auto config = cli::String("config", "Path to a TOML config file",
//                             cli::Default("velto.toml"), cli::EnvVar("VELTO_CONFIG"));
//   cli::Command cmd{.Name = "api", .Flags = {config}};
//
// Kinds: `StringFlag`, `BoolFlag`, `IntFlag`, `Int64Flag`, `FloatFlag`, `DurationFlag` and
// `StringSliceFlag`, built by `String`, `Bool`, `Int`, `Int64`, `Float`, `DurationFlagOf`
// and `StringSlice`. Options run in the order given; then a non-empty environment variable
// replaces the default (an empty one counts as absent). A default of the wrong type, or an
// environment value the flag refuses, is a start-up fault: the process ends through `Exit`
// with status 1.
//
// Flags are thread-compatible: built and parsed on one thread before the action runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/base/duration.h"
#include "pkg/base/error.h"

namespace velto::cli {

// Checks a flag's value text; a non-nil error refuses it.
using ValidateFunc = std::function<Error(std::string_view value)>;

// What every flag answers, whatever its kind.
class Flag {
 public:
  virtual ~Flag() = default;
  // The flag holds a usable value (given, from the environment, or a meaningful default).
  virtual bool HasValue() const = 0;
  // The flag was given on the command line.
  virtual bool IsSet() const = 0;
  virtual const std::string& Name() const = 0;
  // Takes a value text from the command line.
  [[nodiscard]] virtual Error Parse(std::string_view value) = 0;
  virtual bool Required() const = 0;
  virtual const std::string& Usage() const = 0;
};

// A default value as handed to `Default`, with the type it was given as. Values of types
// that no flag kind takes keep only their type name, for the error message.
struct DefaultValue {
  struct Other {
    std::string typeName;
  };
  std::variant<std::string, bool, int, int64_t, double, Duration, std::vector<std::string>, Other>
      value;
  // The type's name as the configuration error reports it ("string", "int", "float64").
  std::string TypeName() const;
};

class BaseFlag;
// Applied to a flag while it is constructed.
using FlagOption = std::function<void(BaseFlag&)>;

namespace internal {
template <class T>
DefaultValue MakeDefault(T value) {
  using U = std::decay_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return {value};
  } else if constexpr (std::is_same_v<U, int>) {
    return {value};
  } else if constexpr (std::is_same_v<U, int64_t> || std::is_same_v<U, long long>) {
    return {static_cast<int64_t>(value)};
  } else if constexpr (std::is_same_v<U, double>) {
    return {value};
  } else if constexpr (std::is_same_v<U, Duration>) {
    return {value};
  } else if constexpr (std::is_convertible_v<U, std::string_view>) {
    return {std::string(std::string_view(value))};
  } else if constexpr (std::is_same_v<U, std::vector<std::string>>) {
    return {std::move(value)};
  } else if constexpr (std::is_same_v<U, float>) {
    return {DefaultValue::Other{"float32"}};
  } else if constexpr (std::is_unsigned_v<U>) {
    return {DefaultValue::Other{sizeof(U) == 8 ? "uint64" : "uint"}};
  } else if constexpr (std::is_integral_v<U>) {
    return {DefaultValue::Other{"int" + std::to_string(sizeof(U) * 8)}};
  } else {
    return {DefaultValue::Other{"unknown"}};
  }
}
}  // namespace internal

// Stores `value` as the flag's value. Its type must match the flag kind: text for
// `StringFlag`, bool, int, int64_t, double, Duration, or a list of texts.
template <class T>
FlagOption Default(T value);

// Names the environment variable that may supply the value.
FlagOption EnvVar(std::string name);

// Marks the flag required: the command refuses to run without a value for it.
FlagOption Required();

// Installs a validator for the flag's value texts (command line and environment).
FlagOption Validate(ValidateFunc validate);

// The shared part of every flag kind.
class BaseFlag : public Flag {
 public:
  BaseFlag(std::string name, std::string usage)
      : name_(std::move(name)), usage_(std::move(usage)) {}

  const std::string& Name() const override { return name_; }
  const std::string& Usage() const override { return usage_; }
  bool Required() const override { return required_; }
  bool IsSet() const override { return set_; }
  const std::string& EnvVar() const { return envVar_; }

  // The default as the help screen shows it, or nothing when this kind shows none now.
  virtual std::optional<std::string> DefaultText() const = 0;
  // The kind as documentation pages name it ("string", "boolean", ...).
  virtual std::string DocType() const = 0;

  // Used by the options.
  void SetEnvVar(std::string name) { envVar_ = std::move(name); }
  void SetRequired(bool required) { required_ = required; }
  void SetValidate(ValidateFunc validate) { validate_ = std::move(validate); }
  virtual void SetDefault(DefaultValue value) = 0;

 protected:
  // Runs the validator on `value`; the error names the flag.
  [[nodiscard]] Error RunValidate(std::string_view value) const;
  // Reads the environment variable after the options ran; ends the process when the
  // value is refused. Kinds call it from their constructor functions.
  void LoadEnv();
  // Takes a value text from the environment (no `set`).
  [[nodiscard]] virtual Error ParseEnv(std::string_view value) = 0;

  std::string name_;
  std::string usage_;
  std::string envVar_;
  bool required_ = false;
  bool set_ = false;
  ValidateFunc validate_;

  template <class F>
  friend std::shared_ptr<F> MakeFlag(std::string name, std::string usage,
                                     std::vector<FlagOption> options);
};

// A flag holding a value of type T; the kinds below are its instances.
template <class T>
class ValueFlag final : public BaseFlag {
 public:
  using BaseFlag::BaseFlag;

  bool HasValue() const override;
  [[nodiscard]] Error Parse(std::string_view value) override;
  std::optional<std::string> DefaultText() const override;
  std::string DocType() const override;
  void SetDefault(DefaultValue value) override;

  const T& Value() const { return value_; }
  // The value came from the environment.
  bool HasEnvValue() const { return hasEnvValue_; }

 private:
  [[nodiscard]] Error ParseEnv(std::string_view value) override;
  // Converts a value text to T (without validation).
  [[nodiscard]] Error Convert(std::string_view text, T& out) const;

  T value_{};
  bool hasEnvValue_ = false;
};

// Defined in flag.cc for exactly these types.
extern template class ValueFlag<std::string>;
extern template class ValueFlag<bool>;
extern template class ValueFlag<int>;
extern template class ValueFlag<int64_t>;
extern template class ValueFlag<double>;
extern template class ValueFlag<Duration>;
extern template class ValueFlag<std::vector<std::string>>;

using StringFlag = ValueFlag<std::string>;
using BoolFlag = ValueFlag<bool>;
using IntFlag = ValueFlag<int>;
using Int64Flag = ValueFlag<int64_t>;
using FloatFlag = ValueFlag<double>;
using DurationFlag = ValueFlag<Duration>;
using StringSliceFlag = ValueFlag<std::vector<std::string>>;

template <class F>
std::shared_ptr<F> MakeFlag(std::string name, std::string usage, std::vector<FlagOption> options) {
  auto flag = std::make_shared<F>(std::move(name), std::move(usage));
  for (const auto& option : options) option(*flag);
  flag->LoadEnv();
  return flag;
}

template <class... Options>
std::shared_ptr<StringFlag> String(std::string name, std::string usage, Options... options) {
  return MakeFlag<StringFlag>(std::move(name), std::move(usage), {std::move(options)...});
}
template <class... Options>
std::shared_ptr<BoolFlag> Bool(std::string name, std::string usage, Options... options) {
  return MakeFlag<BoolFlag>(std::move(name), std::move(usage), {std::move(options)...});
}
template <class... Options>
std::shared_ptr<IntFlag> Int(std::string name, std::string usage, Options... options) {
  return MakeFlag<IntFlag>(std::move(name), std::move(usage), {std::move(options)...});
}
template <class... Options>
std::shared_ptr<Int64Flag> Int64(std::string name, std::string usage, Options... options) {
  return MakeFlag<Int64Flag>(std::move(name), std::move(usage), {std::move(options)...});
}
template <class... Options>
std::shared_ptr<FloatFlag> Float(std::string name, std::string usage, Options... options) {
  return MakeFlag<FloatFlag>(std::move(name), std::move(usage), {std::move(options)...});
}
// Named apart from the `Duration` type of pkg/base.
template <class... Options>
std::shared_ptr<DurationFlag> DurationFlagOf(std::string name, std::string usage,
                                             Options... options) {
  return MakeFlag<DurationFlag>(std::move(name), std::move(usage), {std::move(options)...});
}
template <class... Options>
std::shared_ptr<StringSliceFlag> StringSlice(std::string name, std::string usage,
                                             Options... options) {
  return MakeFlag<StringSliceFlag>(std::move(name), std::move(usage), {std::move(options)...});
}

template <class T>
FlagOption Default(T value) {
  DefaultValue def = internal::MakeDefault(std::move(value));
  return [def = std::move(def)](BaseFlag& flag) { flag.SetDefault(def); };
}

}  // namespace velto::cli
