#include "pkg/urn/urn.h"

#include <cstddef>

namespace velto::urn {
namespace {

// Splits a text at `sep` one piece at a time, like a forward iterator over the pieces. An
// empty text yields one empty piece, as the URN grammar counts it.
class Splitter {
 public:
  Splitter(std::string_view text, char sep) : rest_(text), sep_(sep) {}
  bool Next(std::string_view& piece) {
    if (done_) return false;
    size_t at = rest_.find(sep_);
    if (at == std::string_view::npos) {
      piece = rest_;
      done_ = true;
    } else {
      piece = rest_.substr(0, at);
      rest_.remove_prefix(at + 1);
    }
    return true;
  }
  // True once the last piece was handed out.
  bool done() const { return done_; }
  // The text not yet handed out (empty once the last piece was taken).
  std::string_view rest() const { return done_ ? std::string_view() : rest_; }

 private:
  std::string_view rest_;
  char sep_;
  bool done_ = false;
};

bool IsWildcard(std::string_view segment) { return segment == kAnySegment || segment == kAnyTail; }

constexpr std::string_view kWorkspaceField = "workspace id";
constexpr std::string_view kResourceField = "resource path";

std::string_view CheckWorkspaceID(std::string_view id) {
  if (id.empty()) return "must not be empty";
  if (id.find_first_of(":#/") != std::string_view::npos) {
    return R"(must not contain ":", "#", or "/")";
  }
  return {};
}

std::string_view CheckResourcePath(std::string_view path) {
  Splitter segments(path, '/');
  std::string_view segment;
  bool wildcardSeen = false;
  while (segments.Next(segment)) {
    bool last = segments.done();
    if (segment.empty()) return "must not contain empty segments";
    if (segment.find_first_of(":#") != std::string_view::npos) {
      return R"(must not contain ":" or "#")";
    }
    if (segment == kAnySegment) {
      wildcardSeen = true;
      continue;
    }
    if (segment == kAnyTail) {
      if (!last) return R"("**" must be the last segment)";
      wildcardSeen = true;
      continue;
    }
    if (segment.find('*') != std::string_view::npos) return R"("*" must be a whole segment)";
    if (wildcardSeen) {
      // A specific segment below a wildcard must itself lead to another wildcard.
      std::string_view rest = segments.rest();
      std::string_view next = rest.substr(0, rest.find('/'));
      if (last || !IsWildcard(next)) return R"(specific selectors must not appear below "*")";
    }
  }
  return {};
}

}  // namespace

const Error& ErrInvalidResourceName() {
  static const Error err = errors::New("invalid resource name");
  return err;
}

ParseFailure ParseV1View(std::string_view text, V1View& out) {
  // At most four fields; the fourth keeps any further colons (and then fails the path
  // rules), so a resource path can never smuggle in a second workspace.
  std::string_view fields[4];
  size_t count = 0;
  std::string_view rest = text;
  while (count < 3) {
    size_t at = rest.find(':');
    if (at == std::string_view::npos) break;
    fields[count++] = rest.substr(0, at);
    rest.remove_prefix(at + 1);
  }
  if (count < 3) return {{}, "expected 4 colon-separated fields"};
  fields[3] = rest;

  if (fields[0] != kPrefix) return {{}, R"(prefix must be "velto")"};
  if (fields[1] != kVersion1) return {{}, R"(version must be "v1")"};
  if (auto reason = CheckWorkspaceID(fields[2]); !reason.empty()) {
    return {kWorkspaceField, reason};
  }
  if (auto reason = CheckResourcePath(fields[3]); !reason.empty()) {
    return {kResourceField, reason};
  }
  out = V1View{fields[2], fields[3]};
  return {};
}

Result<V1> ParseV1(std::string_view text) {
  V1View view;
  ParseFailure failure = ParseV1View(text, view);
  if (failure.Failed()) {
    std::string message(ErrInvalidResourceName().Text());
    message += ": ";
    if (!failure.field.empty()) {
      message += "invalid ";
      message += failure.field;
      message += ": ";
    }
    message += failure.reason;
    return errors::WrapWithText(ErrInvalidResourceName(), std::move(message));
  }
  return V1{std::string(view.WorkspaceID), std::string(view.Resource)};
}

bool V1View::Covers(V1View target) const {
  if (WorkspaceID != target.WorkspaceID) return false;
  Splitter pattern(Resource, '/');
  Splitter subject(target.Resource, '/');
  std::string_view want;
  std::string_view have;
  while (pattern.Next(want)) {
    bool lastPattern = pattern.done();
    if (lastPattern && want == kAnyTail) return true;  // any tail, the empty one included
    if (!subject.Next(have)) return false;             // target is shorter
    if (want != kAnySegment && want != have) return false;
  }
  std::string_view extra;
  return !subject.Next(extra);  // same length, unless the target is longer
}

std::string V1::String() const {
  std::string out;
  out.reserve(kPrefix.size() + kVersion1.size() + WorkspaceID.size() + Resource.size() + 3);
  out.append(kPrefix).append(":").append(kVersion1).append(":");
  out.append(WorkspaceID).append(":").append(Resource);
  return out;
}

}  // namespace velto::urn
