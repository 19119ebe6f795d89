// ContextKey: a named, typed key for request-context values.
//
//   inline const zen::ContextKey<std::string> kTenant("tenant");
//   Context ctx2 = kTenant.WithValue(ctx, "acme");
//   auto [tenant, ok] = kTenant.FromContext(ctx2);   // "acme", true
//
// Two keys are equal when they have the same value type and the same name, so a value stored
// under one key is found under any equal key. Thread-safe.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "pkg/base/context.h"

namespace velto::zen {

template <class T>
class ContextKey {
 public:
  explicit ContextKey(std::string name) : name_(std::move(name)), key_(&Intern(name_)) {}

  const std::string& name() const { return name_; }
  Context WithValue(const Context& ctx, T value) const {
    return velto::WithValue(ctx, *key_, std::move(value));
  }
  // The value and true, or T{} and false.
  std::pair<T, bool> FromContext(const Context& ctx) const {
    if (const T* v = ctx.Value(*key_)) return {*v, true};
    return {T{}, false};
  }

 private:
  // One base key per (type, name), for the life of the process.
  static const velto::ContextKey<T>& Intern(const std::string& name) {
    static std::mutex mu;
    static std::map<std::string, std::unique_ptr<velto::ContextKey<T>>>* keys =
        new std::map<std::string, std::unique_ptr<velto::ContextKey<T>>>();
    std::lock_guard lock(mu);
    auto& slot = (*keys)[name];
    if (!slot) slot = std::make_unique<velto::ContextKey<T>>();
    return *slot;
  }

  std::string name_;
  const velto::ContextKey<T>* key_;
};

}  // namespace velto::zen
