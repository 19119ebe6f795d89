// Configuration records: one declarative field table per record, read by decoding,
// defaults, rule checks and documentation alike.
//
//   struct LoggingConfig {  // (each line of the #define but the last ends in a backslash)
//   #define VELTO_LOGGING_FIELDS(F)
//     F(double, SampleRate, "sample_rate", "default=1.0,min=0,max=1")
//     F(velto::Duration, SlowThreshold, "slow_threshold", "default=1s")
//     VELTO_CONFIG_FIELDS(LoggingConfig, VELTO_LOGGING_FIELDS)
//   };
//
// Each F line is one field: its C++ type, its name (also the name in rule messages, such
// as Observability.Logging.SampleRate), its TOML key and its directives (directive.h).
// VELTO_CONFIG_FIELDS declares the members (value-initialised) and the static table
// `ConfigFields()`. Adding a field is one line. A record may also have a member
// `Error Validate() const`, called after the directive rules (see `Validator`).
//
// Field types: std::string, bool, integers, floating point, velto::Duration (a TOML text
// such as "1s"), nested records, std::optional<record> (an optional TOML table: absent
// leaves it empty and its feature off), std::vector<T> and std::map<std::string, T>.
//
// The templates below walk a record's table; load.h puts them together. Thread-compatible.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/base/duration.h"
#include "pkg/base/error.h"
#include "pkg/config/directive.h"
#include "pkg/config/document.h"

namespace velto::config {

// One entry of a record's field table.
template <class R, class T>
struct FieldDef {
  using Record = R;
  using Type = T;
  std::string_view name;  // the record field's name, used in rule messages
  std::string_view key;   // the TOML key
  T R::*member;
  std::string_view tag;  // directives, "" for none
};

// Closes a field table (lets the macro end every entry with a comma).
struct FieldsEnd {};

#define VELTO_CONFIG_MEMBER_(type, name, key, tag) type name{};
#define VELTO_CONFIG_ENTRY_(type, name, key, tag) \
  ::velto::config::FieldDef<VeltoConfigSelf_, type>{#name, key, &VeltoConfigSelf_::name, tag},
#define VELTO_CONFIG_FIELDS(Record, LIST)                                          \
  LIST(VELTO_CONFIG_MEMBER_)                                                       \
  static auto ConfigFields() {                                                     \
    using VeltoConfigSelf_ = Record;                                               \
    return std::make_tuple(LIST(VELTO_CONFIG_ENTRY_)::velto::config::FieldsEnd{}); \
  }

// A record with a field table.
template <class T>
concept ConfigRecord = requires {
  T::ConfigFields();
};

// A record that checks itself after the directive rules.
template <class T>
concept Validator = requires(const T& t) {
  { t.Validate() } -> std::same_as<Error>;
};

// A key of the text that no field of the record bears (decoding ignores it).
struct UnknownKey {
  std::string key;    // as written, e.g. "http_prot"
  std::string table;  // the dotted path of its table, "" at the top level
  // The hint of what was meant: for a table whose name ends a known table's path
  // elsewhere, that path in brackets ("[observability.logging]" for a top-level
  // [logging]); otherwise the known key of its table nearest to it ("http_port"); empty
  // when no known key is near (NearestKey).
  std::string nearest;
  int line = 0;
  int column = 0;
  friend bool operator==(const UnknownKey&, const UnknownKey&) = default;
};

namespace internal {

template <class T>
struct IsOptionalRecord : std::false_type {};
template <ConfigRecord R>
struct IsOptionalRecord<std::optional<R>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<std::map<std::string, T>> : std::true_type {};

template <class T>
constexpr bool kIsInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// Calls fn(def) for every entry of R's table, in declaration order.
template <ConfigRecord R, class F>
void ForEachField(F&& fn) {
  std::apply(
      [&](const auto&... defs) {
        (
            [&](const auto& def) {
              if constexpr (!std::is_same_v<std::decay_t<decltype(def)>, FieldsEnd>) fn(def);
            }(defs),
            ...);
      },
      R::ConfigFields());
}

std::string ChildKey(std::string_view parent, std::string_view key);
Error DecodeError(const Value& v, std::string_view keyPath, std::string_view message);
Error WrongKind(const Value& v, std::string_view keyPath, std::string_view want);

// ---- decoding ---------------------------------------------------------------------------

template <class T>
Error Decode(const Value& v, T& out, const std::string& keyPath);

template <ConfigRecord R>
Error DecodeRecord(const Value& v, R& out, const std::string& keyPath) {
  if (v.kind != Value::Kind::kTable) return WrongKind(v, keyPath, "table");
  Error err;
  ForEachField<R>([&](const auto& def) {
    if (err) return;
    if (const Value* child = v.Find(def.key)) {
      err = Decode(*child, out.*def.member, ChildKey(keyPath, def.key));
    }
  });
  return err;
}

template <class T>
Error Decode(const Value& v, T& out, const std::string& keyPath) {
  if constexpr (ConfigRecord<T>) {
    return DecodeRecord(v, out, keyPath);
  } else if constexpr (IsOptionalRecord<T>::value) {
    if (v.kind != Value::Kind::kTable) return WrongKind(v, keyPath, "table");
    out.emplace();
    return DecodeRecord(v, *out, keyPath);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.kind != Value::Kind::kString) return WrongKind(v, keyPath, "string");
    out = v.text;
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.kind != Value::Kind::kBoolean) return WrongKind(v, keyPath, "boolean");
    out = v.boolean;
    return {};
  } else if constexpr (std::is_same_v<T, Duration>) {
    if (v.kind != Value::Kind::kString)
      return WrongKind(v, keyPath, "duration text such as \"1s\"");
    auto d = ParseDuration(v.text);
    if (!d.ok()) return DecodeError(v, keyPath, d.error().Text());
    out = *d;
    return {};
  } else if constexpr (kIsInteger<T>) {
    if (v.kind != Value::Kind::kInteger) return WrongKind(v, keyPath, "integer");
    if constexpr (std::is_unsigned_v<T>) {
      if (v.integer < 0 || static_cast<uint64_t>(v.integer) > std::numeric_limits<T>::max()) {
        return DecodeError(v, keyPath, "integer out of range");
      }
    } else {
      if (v.integer < std::numeric_limits<T>::min() || v.integer > std::numeric_limits<T>::max()) {
        return DecodeError(v, keyPath, "integer out of range");
      }
    }
    out = static_cast<T>(v.integer);
    return {};
  } else if constexpr (std::is_floating_point_v<T>) {
    if (v.kind == Value::Kind::kFloat) {
      out = static_cast<T>(v.number);
    } else if (v.kind == Value::Kind::kInteger) {
      out = static_cast<T>(v.integer);
    } else {
      return WrongKind(v, keyPath, "number");
    }
    return {};
  } else if constexpr (IsVector<T>::value) {
    if (v.kind != Value::Kind::kArray) return WrongKind(v, keyPath, "array");
    T items(v.items.size());
    for (size_t i = 0; i < v.items.size(); ++i) {
      if (Error err = Decode(v.items[i], items[i], keyPath + "[" + std::to_string(i) + "]")) {
        return err;
      }
    }
    out = std::move(items);
    return {};
  } else if constexpr (IsMap<T>::value) {
    if (v.kind != Value::Kind::kTable) return WrongKind(v, keyPath, "table");
    T members;
    for (const auto& [key, child] : v.members) {
      if (Error err = Decode(child, members[key], ChildKey(keyPath, key))) return err;
    }
    out = std::move(members);
    return {};
  } else {
    static_assert(sizeof(T) == 0, "unsupported configuration field type");
  }
}

// ---- zero values ------------------------------------------------------------------------

template <class T>
bool IsZero(const T& value) {
  if constexpr (ConfigRecord<T>) {
    bool zero = true;
    ForEachField<T>([&](const auto& def) { zero = zero && IsZero(value.*def.member); });
    return zero;
  } else if constexpr (IsOptionalRecord<T>::value) {
    return !value.has_value();
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value || IsMap<T>::value) {
    return value.empty();
  } else if constexpr (std::is_same_v<T, Duration>) {
    return value.count() == 0;
  } else {
    return value == T{};
  }
}

// ---- defaults ---------------------------------------------------------------------------

template <class T>
Error SetFromText(std::string_view text, T& out) {
  if constexpr (std::is_same_v<T, Duration>) {
    auto d = ParseDuration(text);
    if (!d.ok()) return d.error();
    out = *d;
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    return ParseBoolText(text, out);
  } else if constexpr (kIsInteger<T> && std::is_signed_v<T>) {
    int64_t v = 0;
    if (Error err =
            ParseSigned(text, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), v)) {
      return err;
    }
    out = static_cast<T>(v);
    return {};
  } else if constexpr (kIsInteger<T>) {
    uint64_t v = 0;
    if (Error err = ParseUnsigned(text, std::numeric_limits<T>::max(), v)) return err;
    out = static_cast<T>(v);
    return {};
  } else if constexpr (std::is_floating_point_v<T>) {
    double v = 0;
    if (Error err = ParseNumber(text, v)) return err;
    out = static_cast<T>(v);
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    out = std::string(text);
    return {};
  } else if constexpr (IsMap<T>::value) {
    return errors::New("unsupported kind map");
  } else if constexpr (IsOptionalRecord<T>::value) {
    return errors::New("unsupported kind ptr");
  } else {
    return errors::New("unsupported kind struct");
  }
}

template <ConfigRecord R>
Error ApplyDefaults(R& record) {
  Error err;
  ForEachField<R>([&](const auto& def) {
    if (err) return;
    using T = typename std::decay_t<decltype(def)>::Type;
    T& value = record.*def.member;
    if constexpr (ConfigRecord<T>) {
      err = ApplyDefaults(value);
    } else if constexpr (IsOptionalRecord<T>::value) {
      if (value.has_value()) err = ApplyDefaults(*value);
    } else if constexpr (!IsVector<T>::value) {
      for (const Directive& d : ParseDirectives(def.tag)) {
        if (d.name != "default" || d.value.empty() || !IsZero(value)) continue;
        if (Error cause = SetFromText(d.value, value)) {
          err = InvalidDefault(def.name, d.value, cause);
          return;
        }
      }
    }
  });
  return err;
}

// ---- directive rules --------------------------------------------------------------------

template <ConfigRecord R>
bool DeclaresDirectives() {
  bool declares = false;
  ForEachField<R>([&](const auto& def) {
    using T = typename std::decay_t<decltype(def)>::Type;
    if (!def.tag.empty()) {
      declares = true;
    } else if constexpr (ConfigRecord<T>) {
      declares = declares || DeclaresDirectives<T>();
    } else if constexpr (IsOptionalRecord<T>::value) {
      declares = declares || DeclaresDirectives<typename T::value_type>();
    }
  });
  return declares;
}

inline std::string ChildPath(std::string_view prefix, std::string_view name) {
  return prefix.empty() ? std::string(name) : std::string(prefix) + "." + std::string(name);
}

template <class T>
void CheckField(const T& value, std::string_view path, std::string_view tag,
                std::vector<Error>& errs) {
  constexpr bool kSized = std::is_same_v<T, std::string> || IsVector<T>::value || IsMap<T>::value;
  constexpr bool kNumber =
      kIsInteger<T> || std::is_floating_point_v<T> || std::is_same_v<T, Duration>;
  for (const Directive& d : ParseDirectives(tag)) {
    if (d.name == "required") {
      if (IsZero(value)) errs.push_back(RequiredNotSet(path));
    } else if (d.name == "nonempty") {
      if constexpr (kSized) {
        if (value.empty()) errs.push_back(MustNotBeEmpty(path));
      }
    } else if (d.name == "min" || d.name == "max") {
      if constexpr (kNumber) {
        if constexpr (std::is_same_v<T, Duration>) {
          CheckNumberBound(d, path, static_cast<double>(value.count()),
                           std::to_string(value.count()), errs);
        } else if constexpr (std::is_floating_point_v<T>) {
          CheckNumberBound(d, path, static_cast<double>(value),
                           FormatFloat(static_cast<double>(value)), errs);
        } else {
          CheckNumberBound(d, path, static_cast<double>(value), std::to_string(value), errs);
        }
      } else if constexpr (kSized) {
        CheckLengthBound(d, path, value.size(), errs);
      } else {
        double ignored = 0;
        ParseBound(d, path, ignored, errs);
      }
    } else if (d.name == "oneof") {
      if constexpr (std::is_same_v<T, std::string>) CheckOneOf(d, path, value, errs);
    }
  }
}

template <ConfigRecord R>
void CheckRecord(const R& record, std::string_view prefix, std::vector<Error>& errs) {
  ForEachField<R>([&](const auto& def) {
    using T = typename std::decay_t<decltype(def)>::Type;
    const T& value = record.*def.member;
    const std::string path = ChildPath(prefix, def.name);
    if constexpr (ConfigRecord<T>) {
      if (DeclaresDirectives<T>()) {
        CheckRecord(value, path, errs);
      } else if (!def.tag.empty()) {
        CheckField(value, path, def.tag, errs);
      }
    } else if constexpr (IsOptionalRecord<T>::value) {
      if (!value.has_value()) {
        if (HasDirective(def.tag, "required")) errs.push_back(RequiredNotSet(path));
      } else if (DeclaresDirectives<typename T::value_type>()) {
        CheckRecord(*value, path, errs);
      }
    } else if (!def.tag.empty()) {
      CheckField(value, path, def.tag, errs);
    }
  });
}

// ---- Validate hooks ---------------------------------------------------------------------

template <ConfigRecord R>
void RunValidators(const R& record, std::vector<Error>& errs) {
  if constexpr (Validator<R>) {
    if (Error err = record.Validate()) errs.push_back(std::move(err));
  }
  ForEachField<R>([&](const auto& def) {
    using T = typename std::decay_t<decltype(def)>::Type;
    const T& value = record.*def.member;
    if constexpr (ConfigRecord<T>) {
      RunValidators(value, errs);
    } else if constexpr (IsOptionalRecord<T>::value) {
      if (value.has_value()) RunValidators(*value, errs);
    }
  });
}

// ---- unknown keys -----------------------------------------------------------------------

// Of `known`, the key nearest to `key` by edit distance (letter case aside); the first
// declared wins a tie. Empty when `known` is, or when even the nearest is far: more than
// kAlwaysNearEdits edits and more than one edit for every kLettersPerEdit letters of the
// longer of the two, so "prot" gets "port" and "user" "username", but "zzzzzzzz" nothing.
inline constexpr size_t kAlwaysNearEdits = 2;  // a transposition costs two
inline constexpr size_t kLettersPerEdit = 2;
std::string NearestKey(std::string_view key, const std::vector<std::string_view>& known);

// The dotted path of every table of fields under R, in declaration order, a table before
// its own ("observability", "observability.tracing", ...).
template <ConfigRecord R>
void CollectTablePaths(const std::string& prefix, std::vector<std::string>& out) {
  ForEachField<R>([&](const auto& def) {
    using T = typename std::decay_t<decltype(def)>::Type;
    if constexpr (ConfigRecord<T>) {
      const std::string path = ChildKey(prefix, def.key);
      out.push_back(path);
      CollectTablePaths<T>(path, out);
    } else if constexpr (IsOptionalRecord<T>::value) {
      const std::string path = ChildKey(prefix, def.key);
      out.push_back(path);
      CollectTablePaths<typename T::value_type>(path, out);
    }
  });
}

// The hint for an unknown table named `key`: "[path]" of the first known table whose path
// ends in it, or "" when none does. Names compare exactly: this finds a table written in
// the wrong place, while NearestKey finds one spelt wrongly.
std::string MisplacedTableHint(std::string_view key, const std::vector<std::string>& tablePaths);

template <ConfigRecord R>
std::vector<std::string_view> KnownKeys() {
  std::vector<std::string_view> keys;
  ForEachField<R>([&](const auto& def) { keys.push_back(def.key); });
  return keys;
}

// `tablePaths` (CollectTablePaths) are those of the whole record, for the hints.
template <ConfigRecord R>
void FindUnknownKeys(const Value& v, const std::string& table,
                     const std::vector<std::string>& tablePaths, std::vector<UnknownKey>& out);

// Looks into a known key's value for unknown keys of its own, when it is a table of fields.
template <class T>
void FindUnknownKeysIn(const Value& v, const std::string& keyPath,
                       const std::vector<std::string>& tablePaths, std::vector<UnknownKey>& out) {
  if constexpr (ConfigRecord<T>) {
    FindUnknownKeys<T>(v, keyPath, tablePaths, out);
  } else if constexpr (IsOptionalRecord<T>::value) {
    FindUnknownKeys<typename T::value_type>(v, keyPath, tablePaths, out);
  } else if constexpr (IsVector<T>::value) {
    if constexpr (ConfigRecord<typename T::value_type>) {
      for (size_t i = 0; i < v.items.size(); ++i) {
        FindUnknownKeys<typename T::value_type>(v.items[i], keyPath + "[" + std::to_string(i) + "]",
                                                tablePaths, out);
      }
    }
  }
  // Maps take any key; plain values have none.
}

template <ConfigRecord R>
void FindUnknownKeys(const Value& v, const std::string& table,
                     const std::vector<std::string>& tablePaths, std::vector<UnknownKey>& out) {
  if (v.kind != Value::Kind::kTable) return;  // decoding reports the wrong kind
  for (const auto& [key, child] : v.members) {
    bool known = false;
    ForEachField<R>([&](const auto& def) {
      if (known || def.key != key) return;
      known = true;
      FindUnknownKeysIn<typename std::decay_t<decltype(def)>::Type>(child, ChildKey(table, key),
                                                                    tablePaths, out);
    });
    if (known) continue;
    std::string hint;
    if (child.kind == Value::Kind::kTable) hint = MisplacedTableHint(key, tablePaths);
    if (hint.empty()) hint = NearestKey(key, KnownKeys<R>());
    out.push_back(UnknownKey{key, table, std::move(hint), child.line, child.column});
  }
}

// ---- documentation ----------------------------------------------------------------------

template <class T>
std::string_view TypeName() {
  if constexpr (ConfigRecord<T>) {
    return "table";
  } else if constexpr (IsOptionalRecord<T>::value) {
    return "optional table";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "boolean";
  } else if constexpr (std::is_same_v<T, Duration>) {
    return "duration";
  } else if constexpr (kIsInteger<T>) {
    return "integer";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "float";
  } else if constexpr (IsVector<T>::value) {
    return "array";
  } else {
    return "table of values";
  }
}

}  // namespace internal

// One configuration key as documentation shows it.
struct FieldDoc {
  std::string key;         // TOML key path, e.g. "observability.tracing.sample_rate"
  std::string path;        // field path of rule messages, e.g. "Observability.Tracing.SampleRate"
  std::string type;        // "string", "integer", "float", "boolean", "duration", "table", ...
  std::string directives;  // as declared, e.g. "default=0.25,min=0,max=1"
  friend bool operator==(const FieldDoc&, const FieldDoc&) = default;
};

// Every key of R in declaration order, a table's row before its keys.
template <ConfigRecord R>
std::vector<FieldDoc> Describe(std::string_view keyPrefix = "", std::string_view pathPrefix = "") {
  std::vector<FieldDoc> docs;
  internal::ForEachField<R>([&](const auto& def) {
    using T = typename std::decay_t<decltype(def)>::Type;
    FieldDoc doc{internal::ChildKey(keyPrefix, def.key), internal::ChildPath(pathPrefix, def.name),
                 std::string(internal::TypeName<T>()), std::string(def.tag)};
    docs.push_back(doc);
    std::vector<FieldDoc> children;
    if constexpr (ConfigRecord<T>) {
      children = Describe<T>(doc.key, doc.path);
    } else if constexpr (internal::IsOptionalRecord<T>::value) {
      children = Describe<typename T::value_type>(doc.key, doc.path);
    }
    docs.insert(docs.end(), children.begin(), children.end());
  });
  return docs;
}

// Every key of `doc` that R does not declare, in the order of the text. A table that is
// itself unknown is one entry; its members are not looked into. Keys of a map field are
// all known.
template <ConfigRecord R>
std::vector<UnknownKey> UnknownKeys(const Value& doc) {
  std::vector<UnknownKey> out;
  std::vector<std::string> tablePaths;
  internal::CollectTablePaths<R>("", tablePaths);
  internal::FindUnknownKeys<R>(doc, "", tablePaths, out);
  std::stable_sort(out.begin(), out.end(), [](const UnknownKey& a, const UnknownKey& b) {
    return std::tie(a.line, a.column) < std::tie(b.line, b.column);
  });
  return out;
}

}  // namespace velto::config
