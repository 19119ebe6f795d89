// Results of statements: the execution result, row sets and single rows, and the scanning of
// cells into typed destinations.
//
//   Result<Rows> rows = replica.QueryContext(ctx, "SELECT id, created_at FROM apps", {});
//   if (!rows.ok()) return rows.error();
//   while (rows->Next()) {
//     std::string id; int64_t createdAt;
//     if (Error e = rows->Scan(id, createdAt)) return e;
//   }
//   if (Error e = rows->Close()) return e;
//
// A row set is read completely from the server before the statement returns, so it holds no
// connection and closing it cannot block. `Row` is the single-row result: its error,
// including `ErrNoRows()`, appears when it is scanned.
//
// Destinations: std::string, bool, int16/32/64, uint16/32/64, double, Null<T>, Bytes,
// RawJSON, TimePoint, and any type with a member `Error Scan(const mysql::Value&)`.
// Thread-compatible; a row set belongs to the caller that received it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/result.h"
#include "pkg/mysql/errors.h"
#include "pkg/mysql/value.h"

namespace velto::mysql {

// What a statement that returns no rows reports.
struct ExecResult {
  int64_t RowsAffected = 0;
  int64_t LastInsertId = 0;
};

// ---- Scanning of one cell ----------------------------------------------------------------

Error ScanValue(const Value& v, std::string& dst);
Error ScanValue(const Value& v, bool& dst);
Error ScanValue(const Value& v, int16_t& dst);
Error ScanValue(const Value& v, int32_t& dst);
Error ScanValue(const Value& v, int64_t& dst);
Error ScanValue(const Value& v, uint16_t& dst);
Error ScanValue(const Value& v, uint32_t& dst);
Error ScanValue(const Value& v, uint64_t& dst);
Error ScanValue(const Value& v, double& dst);
Error ScanValue(const Value& v, TimePoint& dst);
Error ScanValue(const Value& v, Bytes& dst);
Error ScanValue(const Value& v, RawJSON& dst);
Error ScanValue(const Value& v, Value& dst);
// Moving forms for the types that own memory.
Error ScanValue(Value&& v, std::string& dst);
Error ScanValue(Value&& v, Bytes& dst);
Error ScanValue(Value&& v, RawJSON& dst);

template <class T>
concept SelfScanning = requires(T& t, const Value& v) {
  { t.Scan(v) } -> std::same_as<Error>;
};

template <SelfScanning T>
Error ScanValue(const Value& v, T& dst) {
  return dst.Scan(v);
}

template <class T>
Error ScanValue(Value&& v, Null<T>& dst) {
  if (v.IsNull()) {
    dst = Null<T>();
    return Error();
  }
  T tmp{};
  if (Error e = ScanValue(std::move(v), tmp)) return e;
  dst = Null<T>(std::move(tmp));
  return Error();
}

template <class T>
Error ScanValue(const Value& v, Null<T>& dst) {
  if (v.IsNull()) {
    dst = Null<T>();
    return Error();
  }
  T tmp{};
  if (Error e = ScanValue(v, tmp)) return e;
  dst = Null<T>(std::move(tmp));
  return Error();
}

// ---- Row sets ----------------------------------------------------------------------------

class Rows {
 public:
  Rows() = default;
  Rows(std::vector<std::string> columns, std::vector<Value> cells);
  // Column names shared by every row set of one prepared statement.
  Rows(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> cells);

  // Advances to the next row; false after the last one (or once closed).
  bool Next();
  // Scans the current row into `dst...`, one destination per column, in column order.
  template <class... T>
  Error Scan(T&... dst);
  // The error met while iterating (always nil: rows are read before the statement returns).
  Error Err() const { return Error(); }
  // Releases the rows; a second call does nothing. Always nil.
  Error Close();

  const std::vector<std::string>& Columns() const { return *columns_; }
  size_t RowCount() const { return columns_->empty() ? 0 : cells_.size() / columns_->size(); }
  // Scans the current row moving the cells out (they cannot be scanned again).
  template <class... T>
  Error ScanConsume(T&... dst);
  // The cells of the current row.
  std::span<const Value> Current() const;

 private:
  Error ScanError(size_t index, Error err) const;

  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<Value> cells_;  // row-major
  size_t next_ = 0;           // index of the row Next() makes current
  bool closed_ = false;
  bool onRow_ = false;
};

// The result of a single-row query; its error is reported by Scan.
class Row {
 public:
  explicit Row(Result<Rows> rows) : rows_(std::move(rows)) {}
  // Scans the first row; ErrNoRows() when there is none, else the statement's error.
  template <class... T>
  Error Scan(T&... dst);
  // The statement's error (nil also when there is no row).
  Error Err() const { return rows_.error(); }

 private:
  Result<Rows> rows_;
};

// ---- Templates ---------------------------------------------------------------------------

namespace internal {
Error ScanCountError(size_t want, size_t got);
}  // namespace internal

template <class... T>
Error Rows::Scan(T&... dst) {
  if (closed_) return errors::New("sql: Rows are closed");
  if (!onRow_) return errors::New("sql: Scan called without calling Next");
  if (sizeof...(T) != columns_->size())
    return internal::ScanCountError(columns_->size(), sizeof...(T));
  std::span<const Value> row = Current();
  size_t i = 0;
  Error err;
  (
      [&] {
        if (err) return;
        if (Error e = ScanValue(row[i], dst)) err = ScanError(i, std::move(e));
        ++i;
      }(),
      ...);
  return err;
}

template <class... T>
Error Rows::ScanConsume(T&... dst) {
  if (closed_) return errors::New("sql: Rows are closed");
  if (!onRow_) return errors::New("sql: Scan called without calling Next");
  if (sizeof...(T) != columns_->size())
    return internal::ScanCountError(columns_->size(), sizeof...(T));
  Value* row = cells_.data() + (next_ - 1) * columns_->size();
  size_t i = 0;
  Error err;
  (
      [&] {
        if (err) return;
        if (Error e = ScanValue(std::move(row[i]), dst)) err = ScanError(i, std::move(e));
        ++i;
      }(),
      ...);
  return err;
}

template <class... T>
Error Row::Scan(T&... dst) {
  if (!rows_.ok()) return rows_.error();
  Rows& rows = *rows_;
  if (!rows.Next()) {
    rows.Close().Ignore();
    return ErrNoRows();
  }
  Error err = rows.ScanConsume(dst...);
  rows.Close().Ignore();
  return err;
}

}  // namespace velto::mysql
