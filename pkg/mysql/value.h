// Values that cross the wire: statement arguments and the cells of result rows.
//
//   std::vector<mysql::Value> args{mysql::Value("dep_123"), mysql::Value(int64_t{42})};
//   mysql::NullString name;            // NULL reads as {.Valid = false}
//   mysql::Bytes config;               // NULL reads as std::nullopt
//
// A `Value` is SQL NULL, a signed or unsigned 64-bit integer, a double, a text, a binary
// blob or a UTC time point. Result cells use the same type: every text or binary column
// arrives as `std::string` bytes, integer columns as int64 or (unsigned columns) uint64,
// DATETIME/TIMESTAMP/DATE columns as a UTC time point.
//
// The nullable wrappers (`Null<T>`) pair a value with a validity flag, as the row records
// use them. Thread-compatible value types.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace velto::mysql {

// A point in UTC with microsecond precision (the finest MySQL stores).
using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;

// Binary data bound as a BLOB (never converted between character sets).
struct Blob {
  std::string data;
  friend bool operator==(const Blob&, const Blob&) = default;
};

class Value {
 public:
  using Variant =
      std::variant<std::monostate, int64_t, uint64_t, double, std::string, Blob, TimePoint>;

  Value() = default;                          // NULL
  Value(std::nullptr_t) {}                    // NOLINT(google-explicit-constructor)
  Value(bool v) : v_(int64_t{v ? 1 : 0}) {}   // NOLINT
  Value(int16_t v) : v_(int64_t{v}) {}        // NOLINT
  Value(int32_t v) : v_(int64_t{v}) {}        // NOLINT
  Value(int64_t v) : v_(v) {}                 // NOLINT
  Value(uint16_t v) : v_(uint64_t{v}) {}      // NOLINT
  Value(uint32_t v) : v_(uint64_t{v}) {}      // NOLINT
  Value(uint64_t v) : v_(v) {}                // NOLINT
  Value(double v) : v_(v) {}                  // NOLINT
  Value(std::string v) : v_(std::move(v)) {}  // NOLINT
  Value(std::string_view v) : v_(std::in_place_type<std::string>, v) {}  // NOLINT
  Value(const char* v) : v_(std::in_place_type<std::string>, v) {}       // NOLINT
  Value(Blob v) : v_(std::move(v)) {}                                    // NOLINT
  Value(TimePoint v) : v_(v) {}                                          // NOLINT

  bool IsNull() const { return v_.index() == 0; }
  const Variant& get() const { return v_; }
  Variant& get() { return v_; }

  // The Go spelling of the held type, used in scan error texts ("<nil>", "[]uint8",
  // "int64", "uint64", "float64", "time.Time").
  std::string_view TypeName() const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  Variant v_;
};

// A value of T that may be SQL NULL. `Valid` false reads and writes as NULL.
template <class T>
struct Null {
  T V{};
  bool Valid = false;

  Null() = default;
  Null(T v) : V(std::move(v)), Valid(true) {}  // NOLINT(google-explicit-constructor)
  Null(std::nullopt_t) {}                      // NOLINT
  friend bool operator==(const Null&, const Null&) = default;
};

using NullString = Null<std::string>;
using NullBool = Null<bool>;
using NullInt16 = Null<int16_t>;
using NullInt32 = Null<int32_t>;
using NullInt64 = Null<int64_t>;
using NullTime = Null<TimePoint>;

// A byte sequence read and written unchanged; NULL reads as absent and absent writes NULL.
using Bytes = std::optional<std::string>;

// A JSON document held as its bytes, neither parsed nor validated; NULL reads as absent.
struct RawJSON {
  std::optional<std::string> bytes;
  RawJSON() = default;
  RawJSON(std::string b) : bytes(std::move(b)) {}  // NOLINT(google-explicit-constructor)
  friend bool operator==(const RawJSON&, const RawJSON&) = default;
};

}  // namespace velto::mysql
