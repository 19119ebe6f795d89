// How keys and values of a cache are written by Dump and read back by Restore.
//
// Keys become JSON member names: text keys unchanged, integer keys in decimal. Values use
// their type's own JSON form: texts, numbers and booleans directly; a shared pointer as its
// pointee (null when empty); any other type through two functions found by argument-
// dependent lookup beside the type:
//
//   void ToJson(json::Writer& w, const Row& row);
//   Error FromJson(const nlohmann::ordered_json& j, Row& row);
#pragma once

#include <charconv>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>

#include "pkg/base/result.h"
#include "pkg/json/json.h"

namespace velto::cache {

inline std::string KeyText(const std::string& key) { return key; }

template <class K, std::enable_if_t<std::is_integral_v<K>, int> = 0>
std::string KeyText(K key) {
  return std::to_string(key);
}

template <class K>
Result<K> KeyFromText(const std::string& text) {
  if constexpr (std::is_same_v<K, std::string>) {
    return text;
  } else {
    static_assert(std::is_integral_v<K>, "cache keys are texts or integers");
    K v{};
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) {
      return errors::New("invalid cache key \"" + text + "\"");
    }
    return v;
  }
}

template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {
  using Element = std::remove_const_t<T>;
};

template <class V>
void EncodeValue(json::Writer& w, const V& value) {
  if constexpr (std::is_same_v<V, std::string>) {
    w.String(value);
  } else if constexpr (std::is_same_v<V, bool>) {
    w.Bool(value);
  } else if constexpr (std::is_integral_v<V> && std::is_signed_v<V>) {
    w.Int(value);
  } else if constexpr (std::is_integral_v<V>) {
    w.Uint(value);
  } else if constexpr (std::is_floating_point_v<V>) {
    w.Double(value);
  } else if constexpr (IsSharedPtr<V>::value) {
    if (!value) {
      w.Null();
    } else {
      EncodeValue(w, *value);
    }
  } else {
    ToJson(w, value);
  }
}

template <class V>
Result<V> DecodeValue(const nlohmann::ordered_json& j) {
  try {
    if constexpr (std::is_same_v<V, std::string> || std::is_arithmetic_v<V>) {
      return j.get<V>();
    } else if constexpr (IsSharedPtr<V>::value) {
      if (j.is_null()) return V{};
      auto inner = DecodeValue<typename IsSharedPtr<V>::Element>(j);
      if (!inner.ok()) return inner.error();
      return V(std::make_shared<typename IsSharedPtr<V>::Element>(std::move(*inner)));
    } else {
      V v{};
      if (Error err = FromJson(j, v)) return err;
      return v;
    }
  } catch (const nlohmann::json::exception& e) {
    return errors::New(e.what());
  }
}

}  // namespace velto::cache
