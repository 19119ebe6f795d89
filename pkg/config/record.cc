/*
 * Builds the texts that record.h's templates need but that depend on no record type: key paths,
 * decode errors and hints for unknown keys. For an unknown table FindUnknownKeys tries
 * MisplacedTableHint first and falls back on NearestKey.
 */
#include "pkg/config/record.h"

#include <algorithm>
#include <cctype>

namespace velto::config::internal {

std::string ChildKey(std::string_view parent, std::string_view key) {
  return parent.empty() ? std::string(key) : std::string(parent) + "." + std::string(key);
}

Error DecodeError(const Value& v, std::string_view keyPath, std::string_view message) {
  return errors::New("line " + std::to_string(v.line) + ", column " + std::to_string(v.column) +
                     ": " + std::string(keyPath) + ": " + std::string(message));
}

Error WrongKind(const Value& v, std::string_view keyPath, std::string_view want) {
  // Names the kinds only: the value itself may be a secret.
  return DecodeError(v, keyPath,
                     "expected " + std::string(want) + ", got " + std::string(KindName(v.kind)));
}

std::string NearestKey(std::string_view key, const std::vector<std::string_view>& known) {
  // Taking unsigned char matters: std::tolower is undefined for negative values, which a plain
  // char may hold for non-ASCII bytes.
  const auto lower = [](unsigned char c) { return std::tolower(c); };
  std::string_view best;
  size_t bestDistance = 0;
  // Levenshtein distance, one row at a time.
  std::vector<size_t> row, next;
  for (std::string_view candidate : known) {
    row.resize(candidate.size() + 1);
    next.resize(candidate.size() + 1);
    // Building the candidate's first j letters from nothing takes j insertions. An empty `key`
    // skips the next loop, leaving the candidate's length as the distance.
    for (size_t j = 0; j <= candidate.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= key.size(); ++i) {
      next[0] = i;
      for (size_t j = 1; j <= candidate.size(); ++j) {
        const size_t substitute =
            row[j - 1] + (lower(key[i - 1]) == lower(candidate[j - 1]) ? 0 : 1);
        next[j] = std::min({row[j] + 1, next[j - 1] + 1, substitute});
      }
      std::swap(row, next);
    }
    const size_t distance = row[candidate.size()];
    if (best.empty() || distance < bestDistance) {
      best = candidate;
      bestDistance = distance;
    }
  }
  const size_t longer = std::max(key.size(), best.size());
  // "http_prot" against "http_port" is 2 edits; the longer has 9 letters, so the limit is max(2, 9
  // / 2 = 4) = 4 and the hint stands.
  if (bestDistance > std::max(kAlwaysNearEdits, longer / kLettersPerEdit)) return {};
  return std::string(best);
}

std::string MisplacedTableHint(std::string_view key, const std::vector<std::string>& tablePaths) {
  for (const std::string& path : tablePaths) {
    // "observability.logging" gives "logging"; a path without a dot is compared whole.
    const size_t dot = path.rfind('.');
    const std::string_view last =
        dot == std::string::npos ? std::string_view(path) : std::string_view(path).substr(dot + 1);
    if (last == key) return "[" + path + "]";
  }
  return {};
}

}  // namespace velto::config::internal
