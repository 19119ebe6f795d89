/*
 * Converts database cells to the JSON column types and back. A Scan first settles NULL, empty text
 * and wrong cell kinds, then decodes the JSON; string lists and health checks try the fast readers
 * and fall back to the full parser, which also supplies the error. The Read helpers copy single
 * members out of a parsed object and leave the target alone when a member is absent or null.
 * Writing goes through json::Writer with members in a fixed order.
 */
#include "pkg/db/types/types.h"

#include "pkg/db/types/fastjson.h"
#include "pkg/json/json.h"

namespace velto::dbtype {
namespace {

using Json = nlohmann::ordered_json;

// The bytes of a text or binary cell; nullopt for any other kind (NULL included).
std::optional<std::string_view> TextOf(const mysql::Value& v) {
  // The view points into the cell's own storage, so it must not be used after `v` is gone.
  if (const auto* s = std::get_if<std::string>(&v.get())) return std::string_view(*s);
  if (const auto* b = std::get_if<mysql::Blob>(&v.get())) return std::string_view(b->data);
  return std::nullopt;
}

Error WrongType(std::string_view who, const mysql::Value& v) {
  return errors::New(std::string(who) + ": expected []byte or string, got " +
                     std::string(v.TypeName()));
}

std::string_view KindName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    // The remaining kinds that a parsed document can hold are signed, unsigned and floating-point
    // numbers, which share one name in error texts.
    default:
      return "number";
  }
}

Error Mismatch(const Json& j, std::string_view target) {
  return errors::New("json: cannot unmarshal " + std::string(KindName(j)) + " into value of type " +
                     std::string(target));
}

// Reads member `key` of `obj` into `dst` when present; members absent keep their value.
Error ReadInt(const Json& obj, const char* key, int64_t& dst) {
  auto it = obj.find(key);
  // Null is treated like an absent member, so it neither clears `dst` nor counts as a type error.
  if (it == obj.end() || it->is_null()) return Error();
  if (!it->is_number_integer()) return Mismatch(*it, "int64");
  dst = it->get<int64_t>();
  return Error();
}
template <class I>
Error ReadSmallInt(const Json& obj, const char* key, I& dst, std::string_view name) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  if (!it->is_number_integer()) return Mismatch(*it, name);
  int64_t v = it->get<int64_t>();
  if (v < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
      v > static_cast<int64_t>(std::numeric_limits<I>::max())) {
    return errors::New("json: cannot unmarshal number " + std::to_string(v) +
                       " into value of type " + std::string(name));
  }
  dst = static_cast<I>(v);
  return Error();
}
Error ReadString(const Json& obj, const char* key, std::string& dst) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  if (!it->is_string()) return Mismatch(*it, "string");
  dst = it->get<std::string>();
  return Error();
}

// Lets a JSON null through as well as an object, so callers must test is_object() before they look
// up members.
Result<Json> ParseObject(std::string_view data, std::string_view target) {
  auto parsed = json::Parse(data);
  if (!parsed.ok()) return parsed.error();
  if (!parsed->is_object() && !parsed->is_null()) return Mismatch(*parsed, target);
  return std::move(*parsed);
}

// The order of the calls fixes the order of members in the stored text, and zero values are
// written too, so all six members are present.
std::string EncodeHealthcheck(const Healthcheck& h) {
  json::Writer w;
  w.BeginObject();
  w.Key("method");
  w.String(h.Method);
  w.Key("path");
  w.String(h.Path);
  w.Key("intervalSeconds");
  w.Int(h.IntervalSeconds);
  w.Key("timeoutSeconds");
  w.Int(h.TimeoutSeconds);
  w.Key("failureThreshold");
  w.Int(h.FailureThreshold);
  w.Key("initialDelaySeconds");
  w.Int(h.InitialDelaySeconds);
  w.EndObject();
  return w.Take();
}

}  // namespace

namespace internal {
Error DecodeStringList(std::string_view data, std::vector<std::string>& out) {
  // A refusal here says only that the fast reader gave up, not that the text is bad; the full
  // parser below decides and words the error. `out` is still untouched at this point.
  if (FastStringArray(data, out)) return Error();
  auto parsed = json::Parse(data);
  if (!parsed.ok()) return parsed.error();
  if (!parsed->is_array()) return Mismatch(*parsed, "[]string");
  std::vector<std::string> list;
  list.reserve(parsed->size());
  for (const Json& item : *parsed) {
    // Null elements are errors as well: [null] fails with "cannot unmarshal null into value of
    // type string".
    if (!item.is_string()) return Mismatch(item, "string");
    list.push_back(item.get<std::string>());
  }
  // Assigned last, so an error in a late element leaves the caller's list as it was.
  out = std::move(list);
  return Error();
}
}  // namespace internal

// ---- StringSlice --------------------------------------------------------------------------

Error StringSlice::Scan(const mysql::Value& v) {
  if (v.IsNull()) {
    clear();
    return Error();
  }
  auto text = TextOf(v);
  if (!text) return WrongType("StringSlice.Scan", v);
  // Empty text is not valid JSON and would fail in the parser, so it is handled before decoding.
  if (text->empty()) {
    clear();
    return Error();
  }
  return UnmarshalJSON(*text);
}

Result<mysql::Value> StringSlice::Value() const { return mysql::Value(MarshalJSON()); }

std::string StringSlice::MarshalJSON() const {
  json::Writer w;
  w.BeginArray();
  for (const std::string& s : *this) w.String(s);
  w.EndArray();
  return w.Take();
}

Error StringSlice::UnmarshalJSON(std::string_view data) {
  if (data == "null") {
    clear();
    return Error();
  }
  std::vector<std::string> list;
  // Decodes into a separate list and replaces the content only on success, which keeps the old
  // list after an error.
  if (Error e = internal::DecodeStringList(data, list)) return e;
  assign(std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
  return Error();
}

// ---- NullHealthcheck ----------------------------------------------------------------------

Error NullHealthcheck::Scan(const mysql::Value& v) {
  if (v.IsNull()) {
    *this = NullHealthcheck();
    return Error();
  }
  auto text = TextOf(v);
  if (!text) return WrongType("NullHealthcheck.Scan", v);
  if (text->empty() || *text == "null") {
    *this = NullHealthcheck();
    return Error();
  }
  ::velto::dbtype::Healthcheck h;
  // The common case, a flat object of known members, without building a document. Members
  // are matched exactly; anything else (other spellings, wrong types) takes the full path.
  bool fast = internal::FastFlatObject(*text, [&h](std::string_view key, internal::FlatValue v) {
    if (std::holds_alternative<std::monostate>(v)) return true;  // null leaves the field
    // These helpers return false when the value has the wrong kind, which stops the fast reader. A
    // number given for "method" is then met again by ReadString, which reports the mismatch.
    auto str = [&](std::string& dst) {
      if (auto* s = std::get_if<std::string>(&v)) {
        dst = std::move(*s);
        return true;
      }
      return false;
    };
    auto num = [&](int64_t& dst) {
      if (auto* n = std::get_if<int64_t>(&v)) {
        dst = *n;
        return true;
      }
      return false;
    };
    if (key == "method") return str(h.Method);
    if (key == "path") return str(h.Path);
    if (key == "intervalSeconds") return num(h.IntervalSeconds);
    if (key == "timeoutSeconds") return num(h.TimeoutSeconds);
    if (key == "failureThreshold") return num(h.FailureThreshold);
    if (key == "initialDelaySeconds") return num(h.InitialDelaySeconds);
    // An unknown member also ends the fast route; the full route never looks it up and so ignores
    // it.
    return false;
  });
  if (fast) {
    Healthcheck = std::move(h);
    Valid = true;
    return Error();
  }
  // The fast reader may have filled some fields before it gave up:
  // {"method":"GET","intervalSeconds":1.5} sets Method and then stops at 1.5. Starting again from
  // zero keeps such leftovers out of the result. The type name is qualified because the member
  // Healthcheck hides it here.
  h = ::velto::dbtype::Healthcheck();
  auto obj = ParseObject(*text, "dbtype.Healthcheck");
  if (!obj.ok()) return obj.error();
  if (obj->is_object()) {
    if (Error e = ReadString(*obj, "method", h.Method)) return e;
    if (Error e = ReadString(*obj, "path", h.Path)) return e;
    if (Error e = ReadInt(*obj, "intervalSeconds", h.IntervalSeconds)) return e;
    if (Error e = ReadInt(*obj, "timeoutSeconds", h.TimeoutSeconds)) return e;
    if (Error e = ReadInt(*obj, "failureThreshold", h.FailureThreshold)) return e;
    if (Error e = ReadInt(*obj, "initialDelaySeconds", h.InitialDelaySeconds)) return e;
  }
  Healthcheck = std::move(h);
  Valid = true;
  return Error();
}

Result<mysql::Value> NullHealthcheck::Value() const {
  // Both conditions are needed, since the fields are public and Valid can be set without a health
  // check; dereferencing the empty optional would be undefined behaviour.
  if (!Valid || !Healthcheck) return mysql::Value();
  return mysql::Value(EncodeHealthcheck(*Healthcheck));
}

// ---- ContainerStatus ----------------------------------------------------------------------

Error ContainerStatus::Scan(const mysql::Value& v) {
  if (v.IsNull()) {
    *this = ContainerStatus();
    return Error();
  }
  auto text = TextOf(v);
  if (!text) return WrongType("ContainerStatus.Scan", v);
  if (text->empty() || *text == "null") {
    *this = ContainerStatus();
    return Error();
  }
  auto obj = ParseObject(*text, "dbtype.ContainerStatus");
  if (!obj.ok()) return obj.error();
  if (!obj->is_object()) return Error();
  if (Error e = ReadSmallInt(*obj, "restartCount", RestartCount, "uint32")) return e;
  if (auto it = obj->find("lastTerminationState"); it != obj->end()) {
    // An explicit null removes the state, while an absent member keeps it.
    if (it->is_null()) {
      LastTerminationState.reset();
    } else {
      if (!it->is_object()) return Mismatch(*it, "dbtype.TerminatedState");
      // Starts from the present state, so a nested object that holds only "exitCode" keeps the old
      // signal, reason and time. The copy is stored after all four members have been read, so a
      // bad one leaves the previous state whole.
      TerminatedState t = LastTerminationState.value_or(TerminatedState{});
      if (Error e = ReadSmallInt(*it, "exitCode", t.ExitCode, "int32")) return e;
      if (Error e = ReadSmallInt(*it, "signal", t.Signal, "int32")) return e;
      if (Error e = ReadString(*it, "reason", t.Reason)) return e;
      if (Error e = ReadInt(*it, "finishedAt", t.FinishedAt)) return e;
      LastTerminationState = std::move(t);
    }
  }
  if (auto it = obj->find("waiting"); it != obj->end()) {
    if (it->is_null()) {
      Waiting.reset();
    } else {
      if (!it->is_object()) return Mismatch(*it, "dbtype.WaitingState");
      // Merged the same way as the termination state: a copy is changed and stored only on
      // success.
      WaitingState w = Waiting.value_or(WaitingState{});
      if (Error e = ReadString(*it, "reason", w.Reason)) return e;
      Waiting = std::move(w);
    }
  }
  return Error();
}

std::string ContainerStatus::MarshalJSON() const {
  json::Writer w;
  w.BeginObject();
  w.Key("restartCount");
  w.Uint(RestartCount);
  // An empty optional leaves its key out altogether instead of writing null, and Scan treats a
  // missing key as "keep". Scanning this text into a used object therefore does not clear a state
  // it already has.
  if (LastTerminationState) {
    w.Key("lastTerminationState");
    w.BeginObject();
    w.Key("exitCode");
    w.Int(LastTerminationState->ExitCode);
    w.Key("signal");
    w.Int(LastTerminationState->Signal);
    w.Key("reason");
    w.String(LastTerminationState->Reason);
    w.Key("finishedAt");
    w.Int(LastTerminationState->FinishedAt);
    w.EndObject();
  }
  if (Waiting) {
    w.Key("waiting");
    w.BeginObject();
    w.Key("reason");
    w.String(Waiting->Reason);
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

Result<mysql::Value> ContainerStatus::Value() const { return mysql::Value(MarshalJSON()); }

}  // namespace velto::dbtype
