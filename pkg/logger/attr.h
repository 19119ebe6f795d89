// Log records and their parts: levels, values, attributes.
//
// A record is what one log call or one wide event hands to the handler chain: a time, a
// level, a message, the source location of the call and a list of attributes. An attribute
// is a key and a value; a value is a text, number, bool, duration, time, error, the steps
// of a layered error, or a group of further attributes.
//
//   logger::Attr a{"status", 200};
//   logger::Attr g = logger::Group("instance", "id", id, "region", region);
//
// Values are immutable once built and thread-compatible; records live for one Handle call.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "pkg/base/duration.h"
#include "pkg/base/error.h"
#include "pkg/fault/fault.h"

namespace velto::logger {

// Levels in increasing severity; the numbers leave room between them, as operators know
// from other structured loggers.
enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(Level level);

// The minimum level named by a setting such as VELTO_LOG_LEVEL: case and surrounding white
// space are ignored; "debug", "warn"/"warning" and "error" name their levels, anything
// else (empty included) gives info.
Level ParseLevel(std::string_view text);

using SystemTime = std::chrono::system_clock::time_point;

struct Attr;

// The members of a group as texts, integers, times and durations that a text line writes straight
// from where they are kept, without an Attr for each. Whatever else reads such a group
// (Value::group(), a copy of the value) gets ordinary members, made once on first use.
//
// A list may view storage it does not own, for a group built at the end of a request and
// written at once: the storage must then outlive every read of the value and of the record
// that holds it (copies own their members and may outlive it).
class MemberList {
 public:
  struct Visitor {
    virtual void Text(std::string_view key, std::string_view value) = 0;
    virtual void Int(std::string_view key, int64_t value) = 0;
    virtual void Time(std::string_view key, SystemTime value) = 0;
    virtual void Elapsed(std::string_view key, Duration value) = 0;

   protected:
    ~Visitor() = default;
  };
  virtual ~MemberList() = default;
  // Calls the visitor once per member, in order; the views stay valid for the call.
  virtual void Visit(Visitor& visitor) const = 0;
};

namespace internal {
// A MemberList and its members as Attrs once someone has asked for them.
class ListedGroup {
 public:
  ListedGroup() = default;
  ListedGroup(const ListedGroup&) = delete;
  ListedGroup& operator=(const ListedGroup&) = delete;
  const MemberList& list() const { return *list_; }
  const std::vector<Attr>& Members() const;

 protected:
  const MemberList* list_ = nullptr;  // set by the derived class that holds the list

 private:
  mutable std::once_flag once_;
  mutable std::vector<Attr> members_;  // set under once_
};

// The list lives in the same allocation as its group.
template <class L>
class ListedGroupOf final : public ListedGroup {
 public:
  template <class... Args>
  explicit ListedGroupOf(Args&&... args) : held_(std::forward<Args>(args)...) {
    list_ = &held_;
  }

 private:
  const L held_;
};
}  // namespace internal

class Value {
 public:
  enum class Kind {
    kEmpty,
    kString,
    kInt,
    kUint,
    kDouble,
    kBool,
    kDuration,
    kTime,
    kError,
    kGroup,
    kSteps
  };

  // The constructors are defined below Attr: building the variant needs every alternative
  // complete, std::vector<Attr> included, and some compilers check that where the
  // constructor is defined.
  Value();
  // Texts are built in place: a log call makes one copy of each, not two.
  Value(const std::string& v);
  Value(std::string&& v);
  Value(std::string_view v);
  Value(const char* v);
  Value(char* v) : Value(static_cast<const char*>(v)) {}
  // Other pointers would silently turn into bools: log what they point at instead.
  template <class T>
  Value(T*) = delete;
  Value(bool v);
  template <std::signed_integral T>
  requires(!std::same_as<T, bool>) Value(T v);
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Value(T v);
  Value(double v);
  Value(float v);
  template <class Rep, class Period>
  Value(std::chrono::duration<Rep, Period> v);
  template <class D>
  Value(std::chrono::time_point<std::chrono::system_clock, D> v);
  Value(velto::Error v);
  Value(std::vector<Attr> group);
  Value(std::vector<fault::Step> steps);
  // A group of the members of a MemberList of type L, made from `args` (see MemberList).
  template <class L, class... Args>
  requires std::derived_from<L, MemberList>
  static Value Members(Args&&... args);

  // A group of the members of `group`, which the caller keeps alive and unchanged while the
  // value or a record holding it is read (copies own their members).
  static Value MembersAt(const internal::ListedGroup& group);

  // A copy owns what it shows: a group of a MemberList is copied as its members.
  Value(const Value& other);
  Value& operator=(const Value& other);
  Value(Value&&) noexcept;
  Value& operator=(Value&&) noexcept;
  ~Value();

  Kind kind() const { return v_.index() == kListed ? Kind::kGroup : static_cast<Kind>(v_.index()); }
  // The MemberList of a group made from one, for writers that take its members as they are;
  // nullptr for every other value.
  const MemberList* memberList() const {
    const auto* listed = std::get_if<kListed>(&v_);
    return listed ? &(*listed)->list() : nullptr;
  }

  // Accessors; calling one that does not match kind() is a programming fault.
  const std::string& string() const { return std::get<std::string>(v_); }
  int64_t int64() const { return std::get<int64_t>(v_); }
  uint64_t uint64() const { return std::get<uint64_t>(v_); }
  double float64() const { return std::get<double>(v_); }
  bool boolean() const { return std::get<bool>(v_); }
  Duration duration() const { return std::get<Duration>(v_); }
  SystemTime time() const { return std::get<SystemTime>(v_); }
  const velto::Error& error() const { return std::get<velto::Error>(v_); }
  const std::vector<Attr>& group() const {
    if (const auto* listed = std::get_if<kListed>(&v_)) return (*listed)->Members();
    return std::get<std::vector<Attr>>(v_);
  }
  const std::vector<fault::Step>& steps() const { return std::get<std::vector<fault::Step>>(v_); }

  // The text a log line shows for a value that is not a group, before quoting: durations as
  // "1.5s", times as "2006-01-02T15:04:05.000Z" (UTC), floats in their shortest form,
  // errors by their text ("<nil>" for nil), steps as
  // "[{Message:a Location:f.cc:1} {Message: Location:f.cc:2}]".
  std::string Text() const;

 private:
  // The order matches Kind; a group of a MemberList comes last.
  using Variant =
      std::variant<std::monostate, std::string, int64_t, uint64_t, double, bool, Duration,
                   SystemTime, velto::Error, std::vector<Attr>, std::vector<fault::Step>,
                   std::shared_ptr<const internal::ListedGroup>>;
  static constexpr size_t kListed = 11;
  static Variant Owned(const Variant& v);
  Variant v_;
};

// Appends the text of a time value ("2006-01-02T15:04:05.000Z", UTC) to `out`.
void AppendTime(std::string& out, SystemTime t);

namespace internal {
// The most bytes FormatTime writes (years beyond four digits included).
inline constexpr size_t kMaxTimeText = 64;
// Writes the text AppendTime appends to out[0, kMaxTimeText) and returns its length.
size_t FormatTime(char* out, SystemTime t);
}  // namespace internal

struct Attr {
  std::string key;
  Value value;
};

inline Value::Value() = default;
inline Value::Value(const std::string& v) : v_(std::in_place_type<std::string>, v) {}
inline Value::Value(std::string&& v) : v_(std::in_place_type<std::string>, std::move(v)) {}
inline Value::Value(std::string_view v) : v_(std::in_place_type<std::string>, v) {}
inline Value::Value(const char* v) : v_(std::in_place_type<std::string>, v ? v : "") {}
inline Value::Value(bool v) : v_(v) {}
template <std::signed_integral T>
requires(!std::same_as<T, bool>) Value::Value(T v) : v_(static_cast<int64_t>(v)) {}
template <std::unsigned_integral T>
requires(!std::same_as<T, bool>) Value::Value(T v) : v_(static_cast<uint64_t>(v)) {}
inline Value::Value(double v) : v_(v) {}
inline Value::Value(float v) : v_(static_cast<double>(v)) {}
template <class Rep, class Period>
Value::Value(std::chrono::duration<Rep, Period> v) : v_(std::chrono::duration_cast<Duration>(v)) {}
template <class D>
Value::Value(std::chrono::time_point<std::chrono::system_clock, D> v)
    : v_(std::chrono::time_point_cast<SystemTime::duration>(v)) {}
inline Value::Value(velto::Error v) : v_(std::move(v)) {}
inline Value::Value(std::vector<Attr> group) : v_(std::move(group)) {}
inline Value::Value(std::vector<fault::Step> steps) : v_(std::move(steps)) {}
template <class L, class... Args>
requires std::derived_from<L, MemberList> Value Value::Members(Args&&... args) {
  Value v;
  v.v_.emplace<kListed>(
      std::make_shared<const internal::ListedGroupOf<L>>(std::forward<Args>(args)...));
  return v;
}
inline Value Value::MembersAt(const internal::ListedGroup& group) {
  Value v;
  v.v_.emplace<kListed>(std::shared_ptr<const internal::ListedGroup>(std::shared_ptr<const void>(),
                                                                     &group));  // owns nothing
  return v;
}
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;
inline Value::Variant Value::Owned(const Variant& v) {
  if (const auto* listed = std::get_if<kListed>(&v)) {
    return Variant(std::in_place_index<9>, (*listed)->Members());
  }
  return v;
}
inline Value::Value(const Value& other) : v_(Owned(other.v_)) {}
inline Value& Value::operator=(const Value& other) {
  if (this != &other) v_ = Owned(other.v_);
  return *this;
}

// A record as handlers receive it. `message` and the strings of `source` stay valid for the
// duration of the Handle call only; a handler that keeps a record copies what it needs.
struct Record {
  SystemTime time;
  Level level = Level::kInfo;
  std::string_view message;
  std::source_location source;
  std::vector<Attr> attrs;
};

// ---- Building attribute lists from alternating keys and values --------------------------

namespace internal {
template <class T>
inline constexpr bool kAlwaysFalse = false;

inline void AppendArgs(std::vector<Attr>&) {}
template <class... Rest>
void AppendArgs(std::vector<Attr>& out, Attr attr, Rest&&... rest);
template <class K, class V, class... Rest>
requires std::convertible_to<K, std::string_view>
void AppendArgs(std::vector<Attr>& out, K&& key, V&& value, Rest&&... rest);
template <class K>
requires std::convertible_to<K, std::string_view>
void AppendArgs(std::vector<Attr>&, K&&) {
  static_assert(kAlwaysFalse<K>, "a log key needs a value after it");
}

template <class... Rest>
void AppendArgs(std::vector<Attr>& out, Attr attr, Rest&&... rest) {
  out.push_back(std::move(attr));
  AppendArgs(out, std::forward<Rest>(rest)...);
}
template <class K, class V, class... Rest>
requires std::convertible_to<K, std::string_view>
void AppendArgs(std::vector<Attr>& out, K&& key, V&& value, Rest&&... rest) {
  // Built where it stays: no Attr or Value is made and then moved (types that only turn into
  // a string need the Value made first).
  if constexpr (std::is_convertible_v<V&&, Value>) {
    out.emplace_back(std::string(std::string_view(key)), std::forward<V>(value));
  } else {
    out.emplace_back(std::string(std::string_view(key)), Value(std::forward<V>(value)));
  }
  AppendArgs(out, std::forward<Rest>(rest)...);
}
}  // namespace internal

// Attributes from alternating keys and values, or ready Attrs, in order:
//   Attrs("status", 200, logger::Attr{"path", p}, "error", err)
template <class... Args>
std::vector<Attr> Attrs(Args&&... args) {
  std::vector<Attr> out;
  out.reserve(sizeof...(Args));
  internal::AppendArgs(out, std::forward<Args>(args)...);
  return out;
}

// A group attribute: its members are written under "key." in text lines.
template <class... Args>
Attr Group(std::string key, Args&&... args) {
  return Attr{std::move(key), Value(Attrs(std::forward<Args>(args)...))};
}

}  // namespace velto::logger
