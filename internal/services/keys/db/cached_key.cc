/*
 * Packs a database row and its permissions into one reference-counted heap block, and converts
 * that to and from JSON for dumps. The constructor measures the fields, allocates once and writes
 * them in a fixed order; Row() and Permissions() walk the same bytes in that order, with the flags
 * telling which optional fields are there. Copying a key shares the block and adds a reference,
 * and the last destructor frees it. ToJson works from the unpacked row, while FromJson fills a row
 * and packs it again.
 */
#include "internal/services/keys/db/cached_key.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <string_view>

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
    // The same unit Take() assumes when it rebuilds the time point.
    w.Int(std::chrono::duration_cast<std::chrono::microseconds>(v.V.time_since_epoch()).count());
  } else {
    w.Int(v.V);
  }
}

// A member of a dump that is not a number its field can hold: a dump comes from outside,
// and a fraction or a number beyond the type has no value to convert to.
struct NotAnInteger {
  std::string text;
};

// The member `key` as an integer of type T: a JSON integer within T's range, nothing else
// (nlohmann would convert 1e30 or -1 all the same, to no defined value).
template <class T>
T Integer(const nlohmann::ordered_json& j, const char* key) {
  const nlohmann::ordered_json& v = j.at(key);
  // This test goes first because nlohmann's is_number_integer() is also true for unsigned values.
  // The parser stores non-negative integers as unsigned, so 9223372036854775808 arrives here,
  // exceeds the int64_t maximum and falls through to the throw.
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(u);
  } else if (v.is_number_integer()) {
    const auto i = v.get<int64_t>();
    // A parsed number that reaches this branch is negative: -1 is kept for int64_t and refused for
    // uint64_t. Fractions and numbers too big for 64 bits are stored as floating point and match
    // neither branch.
    if (i >= 0 || std::numeric_limits<T>::is_signed) return static_cast<T>(i);
  }
  throw NotAnInteger{std::string("\"") + key + "\" is not " +
                     (std::numeric_limits<T>::is_signed ? "an int64" : "a uint64") + ": " +
                     v.dump()};
}

template <class T>
void Take(const nlohmann::ordered_json& j, const char* key, mysql::Null<T>& dst) {
  // A missing member counts as null. contains() has to come first, since operator[] on a const
  // object requires the key to exist.
  if (!j.contains(key) || j[key].is_null()) {
    dst = mysql::Null<T>();
  } else if constexpr (std::is_same_v<T, mysql::TimePoint>) {
    dst = mysql::Null<T>(mysql::TimePoint(std::chrono::microseconds(Integer<int64_t>(j, key))));
  } else if constexpr (std::is_same_v<T, int64_t>) {
    dst = mysql::Null<T>(Integer<int64_t>(j, key));
  } else {
    // A value of the wrong JSON type makes get() throw, which FromJson turns into an error.
    dst = mysql::Null<T>(j[key].get<T>());
  }
}

// Flag bits of a block: which nullable values are present, and the booleans.
enum : uint16_t {
  kForWorkspaceID = 1 << 0,
  kName = 1 << 1,
  kMeta = 1 << 2,
  kExpires = 1 << 3,
  kDeletedAtM = 1 << 4,
  kEnabled = 1 << 5,
  // A nullable boolean takes two bits, one for being present and one for its value, so null and
  // false stay distinct.
  kWorkspaceEnabledValid = 1 << 6,
  kWorkspaceEnabled = 1 << 7,
  kForWorkspaceEnabledValid = 1 << 8,
  kForWorkspaceEnabled = 1 << 9,
};

// Seven bits of the value go in each byte, so 127 takes one byte, 128 takes two and the largest
// value ten. The result must match what PutVarint writes, because the constructor allocates
// exactly the measured size.
size_t VarintSize(uint64_t v) {
  size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

char* PutVarint(char* p, uint64_t v) {
  // Low bits come first, and a set high bit means another byte follows: 300 becomes 0xAC 0x02.
  for (; v >= 0x80; v >>= 7) *p++ = static_cast<char>((v & 0x7f) | 0x80);
  *p++ = static_cast<char>(v);
  return p;
}

// Leaves p just past the number, ready for the next field. It stops at the first byte without the
// high bit and takes no end pointer, so p must stand where PutVarint began a number.
uint64_t GetVarint(const char*& p) {
  uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    auto b = static_cast<uint8_t>(*p++);
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (b < 0x80) return v;
  }
}

// Maps small negative numbers to small unsigned ones so that they stay short as varints: 0, -1, 1,
// -2 become 0, 1, 2, 3. Without it, -1 would take ten bytes.
uint64_t ZigZag(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}
// The lowest bit carries the sign: 3 gives 1 ^ -1, which is -2.
int64_t UnZigZag(uint64_t v) { return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1); }

// A 200-byte text takes 202 bytes, two of them for the length.
size_t TextSize(const std::string& s) { return VarintSize(s.size()) + s.size(); }

char* PutText(char* p, const std::string& s) {
  p = PutVarint(p, s.size());
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

std::string GetText(const char*& p) {
  auto n = static_cast<size_t>(GetVarint(p));
  std::string s(p, n);
  p += n;
  return s;
}

int64_t Micros(const mysql::TimePoint& t) { return t.time_since_epoch().count(); }

}  // namespace

// The row's fields, each one packed by the constructor, read back by Row() and written by the
// dump; the raw Permissions column is kept as the decoded list. A column added to the
// statement must be packed as well: until it is added here, this file does not compile.
constexpr std::array<std::string_view, 12> kPackedFields{
    "ID",         "WorkspaceID",      "ForWorkspaceID",      "Name",
    "Meta",       "Expires",          "DeletedAtM",          "Enabled",
    "LastUsedAt", "WorkspaceEnabled", "ForWorkspaceEnabled", "Permissions"};
// Names and order are both compared, so reordering the row's field list also stops the build.
static_assert(FindKeyForVerificationRow::kFields == kPackedFields,
              "a field of FindKeyForVerificationRow is not packed by CachedKey");

// Header of a single allocation whose body starts right behind it. The count starts at one for the
// key that creates the block; the body is written once by the constructor and only read
// afterwards, which lets copies share it.
struct CachedKey::Block {
  std::atomic<uint32_t> refs{1};
  uint16_t flags = 0;
  // The packed body follows: ID, WorkspaceID, then ForWorkspaceID, Name, Meta, Expires,
  // DeletedAtM when their flags are set, LastUsedAt, the number of permissions and each
  // permission. Texts are a length and the bytes.
  const char* body() const { return reinterpret_cast<const char*>(this + 1); }
  char* body() { return reinterpret_cast<char*>(this + 1); }
};

// Works in two passes, measuring and then writing. Both must test the same conditions and cover
// the same fields, or the writes would not fit the allocation.
CachedKey::CachedKey(const FindKeyForVerificationRow& row,
                     const std::vector<std::string>& permissions) {
  uint16_t flags = 0;
  size_t size = TextSize(row.ID) + TextSize(row.WorkspaceID);
  if (row.ForWorkspaceID.Valid) {
    flags |= kForWorkspaceID;
    size += TextSize(row.ForWorkspaceID.V);
  }
  if (row.Name.Valid) {
    flags |= kName;
    size += TextSize(row.Name.V);
  }
  if (row.Meta.Valid) {
    flags |= kMeta;
    size += TextSize(row.Meta.V);
  }
  if (row.Expires.Valid) {
    flags |= kExpires;
    size += VarintSize(ZigZag(Micros(row.Expires.V)));
  }
  if (row.DeletedAtM.Valid) {
    flags |= kDeletedAtM;
    size += VarintSize(ZigZag(row.DeletedAtM.V));
  }
  // Booleans live in the flags alone and add nothing to the size.
  if (row.Enabled) flags |= kEnabled;
  if (row.WorkspaceEnabled.Valid) {
    flags |= kWorkspaceEnabledValid;
    if (row.WorkspaceEnabled.V) flags |= kWorkspaceEnabled;
  }
  if (row.ForWorkspaceEnabled.Valid) {
    flags |= kForWorkspaceEnabledValid;
    if (row.ForWorkspaceEnabled.V) flags |= kForWorkspaceEnabled;
  }
  size += VarintSize(row.LastUsedAt) + VarintSize(permissions.size());
  for (const auto& p : permissions) size += TextSize(p);

  // sizeof(Block) covers the header with its padding, and size covers the body to the byte.
  void* memory = ::operator new(sizeof(Block) + size);
  block_ = new (memory) Block;
  block_->flags = flags;
  char* p = block_->body();
  p = PutText(p, row.ID);
  p = PutText(p, row.WorkspaceID);
  if (row.ForWorkspaceID.Valid) p = PutText(p, row.ForWorkspaceID.V);
  if (row.Name.Valid) p = PutText(p, row.Name.V);
  if (row.Meta.Valid) p = PutText(p, row.Meta.V);
  if (row.Expires.Valid) p = PutVarint(p, ZigZag(Micros(row.Expires.V)));
  if (row.DeletedAtM.Valid) p = PutVarint(p, ZigZag(row.DeletedAtM.V));
  p = PutVarint(p, row.LastUsedAt);
  p = PutVarint(p, permissions.size());
  for (const auto& perm : permissions) p = PutText(p, perm);
}

CachedKey::CachedKey(const CachedKey& other) noexcept : block_(other.block_) {
  // Relaxed order is enough, as the key being copied already holds a reference and the count
  // cannot reach zero meanwhile.
  if (block_ != nullptr) block_->refs.fetch_add(1, std::memory_order_relaxed);
}

CachedKey::~CachedKey() {
  // fetch_sub returns the count before the decrement, so 1 means this was the last reference. The
  // acquire-release order makes the other owners' use of the block happen before it is freed.
  if (block_ != nullptr && block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    // The block was built by placement new in raw memory, so destroying it and releasing the
    // memory are separate steps.
    block_->~Block();
    ::operator delete(block_);
  }
}

FindKeyForVerificationRow CachedKey::Row() const {
  FindKeyForVerificationRow row;
  // An empty key gives a default row.
  if (block_ == nullptr) return row;
  uint16_t flags = block_->flags;
  const char* p = block_->body();
  // Each read moves p to the next field, so these calls must keep the constructor's write order; a
  // skipped or swapped one would misread everything after it.
  row.ID = GetText(p);
  row.WorkspaceID = GetText(p);
  if (flags & kForWorkspaceID) row.ForWorkspaceID = mysql::Null<std::string>(GetText(p));
  if (flags & kName) row.Name = mysql::Null<std::string>(GetText(p));
  if (flags & kMeta) row.Meta = mysql::Null<std::string>(GetText(p));
  if (flags & kExpires) {
    row.Expires = mysql::Null<mysql::TimePoint>(
        mysql::TimePoint(std::chrono::microseconds(UnZigZag(GetVarint(p)))));
  }
  if (flags & kDeletedAtM) row.DeletedAtM = mysql::Null<int64_t>(UnZigZag(GetVarint(p)));
  row.Enabled = (flags & kEnabled) != 0;
  row.LastUsedAt = GetVarint(p);
  if (flags & kWorkspaceEnabledValid) {
    row.WorkspaceEnabled = mysql::Null<bool>((flags & kWorkspaceEnabled) != 0);
  }
  if (flags & kForWorkspaceEnabledValid) {
    row.ForWorkspaceEnabled = mysql::Null<bool>((flags & kForWorkspaceEnabled) != 0);
  }
  return row;
}

// Steps over the fields ahead of the list without building strings for them. The skips follow the
// same order and flags as Row(), so a change to the layout has to be made here too.
std::vector<std::string> CachedKey::Permissions() const {
  std::vector<std::string> out;
  if (block_ == nullptr) return out;
  uint16_t flags = block_->flags;
  const char* p = block_->body();
  auto skipText = [&p] {
    auto n = static_cast<size_t>(GetVarint(p));
    p += n;
  };
  skipText();
  skipText();
  if (flags & kForWorkspaceID) skipText();
  if (flags & kName) skipText();
  if (flags & kMeta) skipText();
  if (flags & kExpires) GetVarint(p);
  if (flags & kDeletedAtM) GetVarint(p);
  // LastUsedAt has no flag and is present in each block.
  GetVarint(p);
  auto n = static_cast<size_t>(GetVarint(p));
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(GetText(p));
  return out;
}

// Times are written as microseconds since the epoch: a dump is read back only by this
// program, and integers round-trip exactly.
void ToJson(json::Writer& w, const CachedKey& key) {
  // Null stands for an empty key, and FromJson reads it back as one.
  if (!key) {
    w.Null();
    return;
  }
  const auto r = key.Row();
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
  for (const auto& p : key.Permissions()) w.String(p);
  w.EndArray();
  w.EndObject();
}

// The key is assigned only after the whole object has been read, so on an error it keeps its
// former value.
Error FromJson(const nlohmann::ordered_json& j, CachedKey& key) {
  if (j.is_null()) {
    key = CachedKey();
    return Error();
  }
  if (!j.is_object()) return errors::New("cached key: expected an object");
  try {
    FindKeyForVerificationRow r;
    // Members read with at() are required and throw when missing, while those read through Take()
    // may be left out and become null.
    r.ID = j.at("id").get<std::string>();
    r.WorkspaceID = j.at("workspace_id").get<std::string>();
    Take(j, "for_workspace_id", r.ForWorkspaceID);
    Take(j, "name", r.Name);
    Take(j, "meta", r.Meta);
    Take(j, "expires", r.Expires);
    Take(j, "deleted_at_m", r.DeletedAtM);
    r.Enabled = j.at("enabled").get<bool>();
    r.LastUsedAt = Integer<uint64_t>(j, "last_used_at");
    Take(j, "workspace_enabled", r.WorkspaceEnabled);
    Take(j, "for_workspace_enabled", r.ForWorkspaceEnabled);
    // The list must be a JSON array of strings, even when empty; null is refused.
    key = CachedKey(r, j.at("permissions").get<std::vector<std::string>>());
  } catch (const nlohmann::json::exception& e) {
    return errors::New(std::string("cached key: ") + e.what());
  } catch (const NotAnInteger& e) {
    return errors::New("cached key: " + e.text);
  }
  return Error();
}

}  // namespace velto::keys::db
