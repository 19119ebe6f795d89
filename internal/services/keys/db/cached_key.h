// CachedKey: a verification row with its permissions decoded, as the verification-key cache
// holds it.
//
//   db::CachedKey key(row, {"project.*.read_deployment"});
//   if (key) { auto r = key.Row(); auto p = key.Permissions(); }
//
// The cache holds up to a million keys, so a value is one immutable, reference-counted block:
// a handle is one pointer, and the row's texts, numbers and flags and the permissions are
// packed behind an eight-byte header (lengths and numbers as variable-length integers, absent
// values as flag bits). Reading rebuilds the row and the list, which the verification copied
// out of the cache anyway. The row's raw permissions column is not kept: the decoded list is.
//
// Thread-safe: a block never changes after it is built; handles may be copied and dropped on
// any thread.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/services/keys/db/querier_generated.h"
#include "pkg/base/error.h"
#include "pkg/json/json.h"

namespace velto::keys::db {

class CachedKey {
 public:
  CachedKey() = default;  // empty: no key
  CachedKey(const FindKeyForVerificationRow& row, const std::vector<std::string>& permissions);
  CachedKey(const CachedKey& other) noexcept;
  CachedKey(CachedKey&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
  CachedKey& operator=(CachedKey other) noexcept {
    std::swap(block_, other.block_);
    return *this;
  }
  ~CachedKey();

  explicit operator bool() const { return block_ != nullptr; }

  // The row as loaded, without its raw permissions column. Empty for an empty handle.
  FindKeyForVerificationRow Row() const;
  std::vector<std::string> Permissions() const;

 private:
  struct Block;
  Block* block_ = nullptr;
};

// The JSON form of a cached key inside a cache dump (never logged or sent to callers); an
// empty handle is null.
void ToJson(json::Writer& w, const CachedKey& key);
Error FromJson(const nlohmann::ordered_json& j, CachedKey& key);

// "Database" of the key layer: the read and write replicas of the platform database.
class Database {
 public:
  explicit Database(mysql::MySQL& db) : db_(&db) {}
  mysql::DBTX& RO() const { return db_->RO(); }
  mysql::DBTX& RW() const { return db_->RW(); }

 private:
  mysql::MySQL* db_;  // must outlive the database
};

}  // namespace velto::keys::db
