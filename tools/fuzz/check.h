// What the fuzz targets share: a property that fails stops the run where libFuzzer (or the
// random driver) sees it, as a crash with the input that caused it.
//
//   velto::fuzz::Check(parsed->Port <= 65535);
#pragma once

namespace velto::fuzz {

// Traps when `ok` is false; a trap rather than an assert, so that release builds keep it.
inline void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace velto::fuzz
