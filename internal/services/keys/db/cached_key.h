// CachedKeyData: a verification row with its permissions decoded, as the verification-key
// cache holds it.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/services/keys/db/querier_generated.h"
#include "pkg/base/error.h"
#include "pkg/json/json.h"

namespace velto::keys::db {

struct CachedKeyData {
  FindKeyForVerificationRow Row;
  std::vector<std::string> Permissions;
};

// The cache's value for a loaded row and its decoded permissions.
std::shared_ptr<const CachedKeyData> NewCachedKey(FindKeyForVerificationRow row,
                                                  std::vector<std::string> permissions);

// The JSON form of a cached key inside a cache dump (never logged or sent to callers).
void ToJson(json::Writer& w, const CachedKeyData& key);
Error FromJson(const nlohmann::ordered_json& j, CachedKeyData& key);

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
