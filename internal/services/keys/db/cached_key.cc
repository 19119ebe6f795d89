#include "internal/services/keys/db/cached_key.h"

#include <chrono>

namespace velto::keys::db {
namespace {

template <class T>
void Put(json::Writer& w, const mysql::Null<T>& v) {
  if (!v.Valid) {
    w.Null();
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.String(v.V);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v.V);
  } else if constexpr (std::is_same_v<T, mysql::TimePoint>) {
    w.Int(std::chrono::duration_cast<std::chrono::microseconds>(v.V.time_since_epoch()).count());
  } else {
    w.Int(v.V);
  }
}

template <class T>
void Take(const nlohmann::ordered_json& j, const char* key, mysql::Null<T>& dst) {
  if (!j.contains(key) || j[key].is_null()) {
    dst = mysql::Null<T>();
  } else if constexpr (std::is_same_v<T, mysql::TimePoint>) {
    dst = mysql::Null<T>(mysql::TimePoint(std::chrono::microseconds(j[key].get<int64_t>())));
  } else {
    dst = mysql::Null<T>(j[key].get<T>());
  }
}

}  // namespace

std::shared_ptr<const CachedKeyData> NewCachedKey(FindKeyForVerificationRow row,
                                                  std::vector<std::string> permissions) {
  auto data = std::make_shared<CachedKeyData>();
  data->Row = std::move(row);
  data->Permissions = std::move(permissions);
  return data;
}

// Times are written as microseconds since the epoch: a dump is read back only by this
// program, and integers round-trip exactly.
void ToJson(json::Writer& w, const CachedKeyData& key) {
  const auto& r = key.Row;
  w.BeginObject();
  w.Key("id");
  w.String(r.ID);
  w.Key("workspace_id");
  w.String(r.WorkspaceID);
  w.Key("for_workspace_id");
  Put(w, r.ForWorkspaceID);
  w.Key("name");
  Put(w, r.Name);
  w.Key("meta");
  Put(w, r.Meta);
  w.Key("expires");
  Put(w, r.Expires);
  w.Key("deleted_at_m");
  Put(w, r.DeletedAtM);
  w.Key("enabled");
  w.Bool(r.Enabled);
  w.Key("last_used_at");
  w.Uint(r.LastUsedAt);
  w.Key("workspace_enabled");
  Put(w, r.WorkspaceEnabled);
  w.Key("for_workspace_enabled");
  Put(w, r.ForWorkspaceEnabled);
  w.Key("permissions");
  w.BeginArray();
  for (const auto& p : key.Permissions) w.String(p);
  w.EndArray();
  w.EndObject();
}

Error FromJson(const nlohmann::ordered_json& j, CachedKeyData& key) {
  if (!j.is_object()) return errors::New("cached key: expected an object");
  try {
    auto& r = key.Row;
    r.ID = j.at("id").get<std::string>();
    r.WorkspaceID = j.at("workspace_id").get<std::string>();
    Take(j, "for_workspace_id", r.ForWorkspaceID);
    Take(j, "name", r.Name);
    Take(j, "meta", r.Meta);
    Take(j, "expires", r.Expires);
    Take(j, "deleted_at_m", r.DeletedAtM);
    r.Enabled = j.at("enabled").get<bool>();
    r.LastUsedAt = j.at("last_used_at").get<uint64_t>();
    Take(j, "workspace_enabled", r.WorkspaceEnabled);
    Take(j, "for_workspace_enabled", r.ForWorkspaceEnabled);
    key.Permissions = j.at("permissions").get<std::vector<std::string>>();
  } catch (const nlohmann::json::exception& e) {
    return errors::New(std::string("cached key: ") + e.what());
  }
  return Error();
}

}  // namespace velto::keys::db
