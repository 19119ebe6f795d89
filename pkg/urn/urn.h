// Resource URNs: names of resources, or with wildcards sets of resources, inside one
// workspace.
//
//   velto:v1:<workspace id>:<resource path>
//
// The resource path is a "/"-separated list of segments: a specific segment (any text
// without "/", ":", "#" or "*"), "*" (any one segment) or "**" (any number of trailing
// segments, zero included; only as the last segment). Below a "*" only segments that are
// followed by another wildcard may appear, so a pattern never pins a resource it cannot
// reach (project/*/app/* is valid, project/*/app is not).
//
//   auto pattern = urn::ParseV1("velto:v1:ws_1:project/**");
//   auto target = urn::ParseV1("velto:v1:ws_1:project/p_1/app/a_1");
//   if (pattern.ok() && target.ok() && pattern->Covers(*target)) { ... }
//
// Parsing is pure and allocation-free until it returns; `Covers` never allocates. Errors
// wrap `ErrInvalidResourceName()`, so callers test for a malformed name with errors::Is.
// Everything here is thread-safe (no shared mutable state).
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace velto::urn {

inline constexpr std::string_view kPrefix = "velto";
inline constexpr std::string_view kVersion1 = "v1";
// The segment that matches any one segment, and the one that matches every tail.
inline constexpr std::string_view kAnySegment = "*";
inline constexpr std::string_view kAnyTail = "**";

// The sentinel every parse error wraps; its text is "invalid resource name".
const Error& ErrInvalidResourceName();

// A borrowed view of a version-1 URN; the text it was parsed from must outlive it.
struct V1View {
  std::string_view WorkspaceID;
  std::string_view Resource;

  // True when this pattern covers `target`: same workspace (exact), and every pattern
  // segment is "*" or equal (case-sensitive) to the target's segment at its position; a
  // trailing "**" also takes any number of further target segments, none included.
  // Neither side is validated.
  bool Covers(V1View target) const;
};

// A parsed version-1 URN.
struct V1 {
  std::string WorkspaceID;
  std::string Resource;  // segments separated by "/"

  // See V1View::Covers.
  bool Covers(const V1& target) const { return view().Covers(target.view()); }
  // The URN text: "velto:v1:" + WorkspaceID + ":" + Resource.
  std::string String() const;

  V1View view() const { return V1View{WorkspaceID, Resource}; }
  friend bool operator==(const V1&, const V1&) = default;
};

// Parses a URN text. Errors read "invalid resource name: " and the reason, for example
// `invalid resource name: version must be "v1"`.
Result<V1> ParseV1(std::string_view text);

// Why a text is not a valid URN: `field` is empty for a whole-text fault, else the part
// that failed ("workspace id" or "resource path"); `reason` is the rule's text.
struct ParseFailure {
  std::string_view field;
  std::string_view reason;
  bool Failed() const { return !reason.empty(); }
};

// Parses without allocating: on success fills `out` with views into `text` and returns a
// failure whose `reason` is empty. For hot paths that only need validity (permission
// matching); ParseV1 turns the failure into an error.
ParseFailure ParseV1View(std::string_view text, V1View& out);

}  // namespace velto::urn
