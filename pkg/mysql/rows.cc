/*
 * Presents a flat, row-major array of cells as rows and converts single cells into typed
 * destinations. Next moves a cursor that selects one slice of the cells; the header's scan
 * templates run a ScanValue overload on each cell of that slice and pass a failure through
 * ScanError, which adds the column. The conversions here write the destination only when they
 * succeed. Close drops the cells, so a row must be scanned before it.
 */
#include "pkg/mysql/rows.h"

#include <charconv>
#include <limits>

namespace velto::mysql {

std::string_view Value::TypeName() const {
  // The case numbers follow the order of alternatives in Value::Variant, so a reordered or added
  // alternative needs a matching change here. Text and Blob share one name.
  switch (v_.index()) {
    case 0:
      return "<nil>";
    case 1:
      return "int64";
    case 2:
      return "uint64";
    case 3:
      return "float64";
    case 4:
    case 5:
      return "[]uint8";
    default:
      return "time.Time";
  }
}

Rows::Rows(std::vector<std::string> columns, std::vector<Value> cells)
    : columns_(std::make_shared<const std::vector<std::string>>(std::move(columns))),
      cells_(std::move(cells)) {}

// A null column list becomes an empty one, since the other methods dereference columns_ unchecked.
Rows::Rows(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> cells)
    : columns_(columns ? std::move(columns) : std::make_shared<const std::vector<std::string>>()),
      cells_(std::move(cells)) {}

bool Rows::Next() {
  // An empty column list ends iteration at once. Clearing onRow_ makes a Scan after the last row
  // fail instead of reading that row again.
  if (closed_ || columns_->empty() || next_ >= RowCount()) {
    onRow_ = false;
    return false;
  }
  ++next_;
  onRow_ = true;
  return true;
}

Error Rows::Close() {
  if (closed_) return Error();
  closed_ = true;
  onRow_ = false;
  // clear() alone would keep the capacity; shrink_to_fit asks for the memory back. The column
  // names stay, so Columns() still works after closing.
  cells_.clear();
  cells_.shrink_to_fit();
  return Error();
}

std::span<const Value> Rows::Current() const {
  if (!onRow_) return {};
  // next_ is already one past the current row: with 2 columns, the second Next leaves it at 2 and
  // the slice starts at cell (2 - 1) * 2 = 2. The span points into cells_, so Close invalidates
  // it.
  return std::span<const Value>(cells_).subspan((next_ - 1) * columns_->size(), columns_->size());
}

Error Rows::ScanError(size_t index, Error err) const {
  // The text must be built before the return, which moves err away.
  std::string text = "sql: Scan error on column index " + std::to_string(index) + ", name \"" +
                     (*columns_)[index] + "\": " + err.Text();
  return errors::WrapWithText(std::move(err), std::move(text));
}

namespace internal {
Error ScanCountError(size_t want, size_t got) {
  return errors::New("sql: expected " + std::to_string(want) +
                     " destination arguments in Scan, not " + std::to_string(got));
}
}  // namespace internal

namespace {

Error Unsupported(const Value& v, std::string_view target) {
  if (v.IsNull()) {
    return errors::New("converting NULL to " + std::string(target) + " is unsupported");
  }
  return errors::New("unsupported Scan, storing driver.Value type " + std::string(v.TypeName()) +
                     " into type *" + std::string(target));
}

template <class I>
Error ScanInteger(const Value& v, I& dst, std::string_view name) {
  const auto& var = v.get();
  auto outOfRange = [&](const std::string& shown) {
    return errors::New("converting driver.Value type " + std::string(v.TypeName()) + " (\"" +
                       shown + "\") to a " + std::string(name) + ": value out of range");
  };
  if (const auto* i = std::get_if<int64_t>(&var)) {
    if (*i < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
        (*i > 0 &&
         static_cast<uint64_t>(*i) > static_cast<uint64_t>(std::numeric_limits<I>::max()))) {
      return outOfRange(std::to_string(*i));
    }
    dst = static_cast<I>(*i);
    return Error();
  }
  if (const auto* u = std::get_if<uint64_t>(&var)) {
    if (*u > static_cast<uint64_t>(std::numeric_limits<I>::max()))
      return outOfRange(std::to_string(*u));
    dst = static_cast<I>(*u);
    return Error();
  }
  if (const auto* s = std::get_if<std::string>(&var)) {
    I out{};
    auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), out);
    if (ec != std::errc() || p != s->data() + s->size()) {
      return errors::New("converting driver.Value type []uint8 (\"" + *s + "\") to a " +
                         std::string(name) + ": invalid syntax");
    }
    dst = out;
    return Error();
  }
  return Unsupported(v, name);
}

}  // namespace

// Integers are written in decimal; NULL, doubles and times are refused.
Error ScanValue(const Value& v, std::string& dst) {
  const auto& var = v.get();
  if (const auto* s = std::get_if<std::string>(&var)) {
    dst = *s;
  } else if (const auto* b = std::get_if<Blob>(&var)) {
    dst = b->data;
  } else if (const auto* i = std::get_if<int64_t>(&var)) {
    dst = std::to_string(*i);
  } else if (const auto* u = std::get_if<uint64_t>(&var)) {
    dst = std::to_string(*u);
  } else {
    return Unsupported(v, "string");
  }
  return Error();
}

Error ScanValue(const Value& v, bool& dst) {
  const auto& var = v.get();
  if (const auto* i = std::get_if<int64_t>(&var)) {
    // Just 0 and 1 count as booleans; 2 is an error, not true.
    if (*i == 0 || *i == 1) {
      dst = *i == 1;
      return Error();
    }
    return errors::New("sql/driver: couldn't convert " + std::to_string(*i) + " into type bool");
  }
  if (const auto* u = std::get_if<uint64_t>(&var)) {
    if (*u <= 1) {
      dst = *u == 1;
      return Error();
    }
    return errors::New("sql/driver: couldn't convert " + std::to_string(*u) + " into type bool");
  }
  if (const auto* s = std::get_if<std::string>(&var)) {
    if (*s == "1" || *s == "true" || *s == "TRUE" || *s == "t" || *s == "T" || *s == "True") {
      dst = true;
      return Error();
    }
    if (*s == "0" || *s == "false" || *s == "FALSE" || *s == "f" || *s == "F" || *s == "False") {
      dst = false;
      return Error();
    }
    return errors::New("sql/driver: couldn't convert \"" + *s + "\" into type bool");
  }
  return Unsupported(v, "bool");
}

Error ScanValue(const Value& v, int16_t& dst) { return ScanInteger(v, dst, "int16"); }
Error ScanValue(const Value& v, int32_t& dst) { return ScanInteger(v, dst, "int32"); }
Error ScanValue(const Value& v, int64_t& dst) { return ScanInteger(v, dst, "int64"); }
Error ScanValue(const Value& v, uint16_t& dst) { return ScanInteger(v, dst, "uint16"); }
Error ScanValue(const Value& v, uint32_t& dst) { return ScanInteger(v, dst, "uint32"); }
Error ScanValue(const Value& v, uint64_t& dst) { return ScanInteger(v, dst, "uint64"); }

Error ScanValue(const Value& v, double& dst) {
  const auto& var = v.get();
  if (const auto* d = std::get_if<double>(&var)) {
    dst = *d;
  } else if (const auto* i = std::get_if<int64_t>(&var)) {
    dst = static_cast<double>(*i);
  } else if (const auto* u = std::get_if<uint64_t>(&var)) {
    // Integers beyond 2^53 may be rounded, without an error.
    dst = static_cast<double>(*u);
  } else if (const auto* s = std::get_if<std::string>(&var)) {
    double out = 0;
    auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), out);
    // As for integers, the whole text must be consumed; exponent forms such as "1e3" are accepted.
    if (ec != std::errc() || p != s->data() + s->size()) {
      return errors::New("converting driver.Value type []uint8 (\"" + *s +
                         "\") to a float64: invalid syntax");
    }
    dst = out;
  } else {
    return Unsupported(v, "float64");
  }
  return Error();
}

Error ScanValue(const Value& v, TimePoint& dst) {
  if (const auto* t = std::get_if<TimePoint>(&v.get())) {
    dst = *t;
    return Error();
  }
  return Unsupported(v, "time.Time");
}

Error ScanValue(const Value& v, Bytes& dst) {
  const auto& var = v.get();
  if (v.IsNull()) {
    // NULL is a valid result here, stored as an absent value, unlike in the string overload.
    dst.reset();
  } else if (const auto* s = std::get_if<std::string>(&var)) {
    dst = *s;
  } else if (const auto* b = std::get_if<Blob>(&var)) {
    dst = b->data;
  } else {
    std::string text;
    // Integers take the string overload's decimal form. What it refuses, doubles and times, is
    // reported anew so the error names this destination type.
    if (Error e = ScanValue(v, text)) return Unsupported(v, "[]uint8");
    dst = std::move(text);
  }
  return Error();
}

Error ScanValue(const Value& v, RawJSON& dst) {
  Bytes b;
  // Shares the Bytes rules, including NULL as absent, but names its own type in the error.
  if (Error e = ScanValue(v, b)) return Unsupported(v, "json.RawMessage");
  dst.bytes = std::move(b);
  return Error();
}

// Takes over the cell's buffer instead of copying it, leaving the cell's text unspecified. Other
// kinds of value, blobs included, go through the copying overload.
Error ScanValue(Value&& v, std::string& dst) {
  if (auto* s = std::get_if<std::string>(&v.get())) {
    dst = std::move(*s);
    return Error();
  }
  return ScanValue(static_cast<const Value&>(v), dst);
}

Error ScanValue(Value&& v, Bytes& dst) {
  if (auto* s = std::get_if<std::string>(&v.get())) {
    dst = std::move(*s);
    return Error();
  }
  return ScanValue(static_cast<const Value&>(v), dst);
}

Error ScanValue(Value&& v, RawJSON& dst) {
  if (auto* s = std::get_if<std::string>(&v.get())) {
    dst.bytes = std::move(*s);
    return Error();
  }
  return ScanValue(static_cast<const Value&>(v), dst);
}

// Accepts any cell, NULL included, and cannot report an error.
Error ScanValue(const Value& v, Value& dst) {
  dst = v;
  return Error();
}

}  // namespace velto::mysql
