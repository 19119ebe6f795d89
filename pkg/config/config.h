// Loading a TOML configuration file into a record of the caller's type.
//
//   auto cfg = config::Load<api::Config>("velto.toml");
//   if (!cfg.ok()) return errors::Wrap(cfg.error(), "unable to load config");
//
// `Load` accepts only paths ending in ".toml", reads the file, logs "using config" and
// then does what `LoadBytes` does: expands environment variables over the whole text
// (expand.h), decodes it (keys no field bears are ignored, each after one warning,
// "unknown configuration key ignored", naming the key, its table and what was likely
// meant, so that a typo is seen: a known table's path for a table written in the wrong
// place, else the nearest known key, else nothing (UnknownKey in record.h); a value of
// the wrong TOML type fails with its line and column), fills defaults from the `default`
// directives (a value equal to its type's zero counts as absent; absent optional tables
// get none), checks
// every directive rule and then every `Validate` hook. All rule violations come back at
// once, joined by line breaks, directive messages first, each naming the field path
// (Database.Primary), never the value. Records are declared with record.h.
//
// Reading, decoding and a broken default are single layered errors ("failed to read
// config file: <path>: ...", "failed to unmarshal TOML config: ...", "failed to apply
// defaults: ..."). Every call makes a fresh record; thread-safe while nothing changes the
// environment.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/config/document.h"
#include "pkg/config/expand.h"
#include "pkg/config/record.h"
#include "pkg/fault/fault.h"

namespace velto::config {

namespace internal {
// Checks the extension, reads the file and logs "using config".
[[nodiscard]] Result<std::string> ReadConfigFile(std::string_view path);
// Logs the warning of each unknown key.
void WarnUnknownKeys(const std::vector<UnknownKey>& keys);
}  // namespace internal

// Decodes a configuration text into a new R, as `Load` does after reading the file.
template <ConfigRecord R>
[[nodiscard]] Result<R> LoadBytes(std::string_view data) {
  const std::string text = ExpandEnv(data);
  auto doc = ParseDocument(text);
  if (!doc.ok())
    return fault::Wrap(doc.error(), fault::Internal("failed to unmarshal TOML config"));
  internal::WarnUnknownKeys(UnknownKeys<R>(*doc));
  R record{};
  if (Error err = internal::DecodeRecord(*doc, record, "")) {
    return fault::Wrap(err, fault::Internal("failed to unmarshal TOML config"));
  }
  if (Error err = internal::ApplyDefaults(record)) {
    return fault::Wrap(err, fault::Internal("failed to apply defaults"));
  }
  std::vector<Error> errs;
  internal::CheckRecord(record, "", errs);
  internal::RunValidators(record, errs);
  if (Error err = errors::Join(std::move(errs))) return err;
  return record;
}

// Reads the ".toml" file at `path` and loads it into a new R.
template <ConfigRecord R>
[[nodiscard]] Result<R> Load(std::string_view path) {
  auto data = internal::ReadConfigFile(path);
  if (!data.ok()) return data.error();
  return LoadBytes<R>(*data);
}

}  // namespace velto::config
