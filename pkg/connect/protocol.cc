/*
 * Turns URLs, remaining time and response headers into the values a Connect call needs, with no
 * I/O or shared state. MediaType feeds both answer readers: CheckSuccessAnswer uses it to compare
 * the content type and compression of a successful answer, and DecodeErrorAnswer to decide whether
 * the body is worth parsing as JSON. Both report failures as RPC errors, and DecodeErrorAnswer
 * also keeps the answer's headers in its error.
 */
#include "pkg/connect/protocol.h"

#include <algorithm>
#include <memory>

#include "pkg/base/strings.h"
#include "pkg/connect/code.h"
#include "pkg/connect/error.h"
#include "pkg/json/json.h"

namespace velto::connect {

std::string TrimTrailingSlashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

std::string ProcedureFromURL(std::string_view url) {
  // Skip "scheme://authority" so that a host never counts as a segment.
  size_t start = 0;
  if (size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    start = url.find('/', scheme + 3);
    if (start == std::string_view::npos) return "";
  }
  std::string_view path = url.substr(start);
  if (size_t q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
  // For "/api/svc/Do", last is 8 and prev is 4, so the result is "/svc/Do". A single leading slash
  // means one segment, which is no procedure.
  size_t last = path.rfind('/');
  if (last == std::string_view::npos || last == 0) return "";
  size_t prev = path.rfind('/', last - 1);
  if (prev == std::string_view::npos) return "";
  std::string_view proc = path.substr(prev);
  // Both segments must be non-empty: "/a//Do" and "/svc/" give nothing.
  if (proc.size() < 4 || last - prev < 2 || last + 1 == path.size()) return "";
  return std::string(proc);
}

std::string EncodeTimeout(std::chrono::nanoseconds remaining) {
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(remaining).count();
  // Time already past, such as -5 ms, also comes out as "1".
  ms = std::clamp<int64_t>(ms, 1, kMaxTimeoutMs);
  return std::to_string(ms);
}

std::string MediaType(std::string_view contentType) {
  std::string_view base = contentType.substr(0, contentType.find(';'));
  base = Trim(base, kBlanks);
  std::string out(base);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    // Only ASCII letters are folded, so the result does not depend on the locale.
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

Error CheckSuccessAnswer(const Header& header) {
  std::string raw(header.Get("Content-Type"));
  std::string media = MediaType(raw);
  if (media != kContentTypeProto) {
    // A proxy's HTML page is not a Connect answer at all; a Connect server that answers
    // with another codec is one, but broken.
    Code code = media.starts_with("application/") ? Code::kInternal : Code::kUnknown;
    return NewError(code, "invalid content-type: \"" + raw + "\"; expecting \"" +
                              std::string(kContentTypeProto) + "\"");
  }
  std::string encoding = MediaType(header.Get("Content-Encoding"));
  if (!encoding.empty() && encoding != "identity") {
    // We never offer a compression, so a compressed body cannot be read.
    return NewError(Code::kInternal, "unsupported response compression \"" + encoding + "\"");
  }
  return Error();
}

Error DecodeErrorAnswer(int status, const Header& header, std::string_view body) {
  if (MediaType(header.Get("Content-Type")) == kContentTypeJSON) {
    auto parsed = json::Parse(body);
    if (parsed.ok() && parsed->is_object()) {
      const auto& obj = *parsed;
      auto codeIt = obj.find("code");
      if (codeIt != obj.end() && codeIt->is_string()) {
        if (auto code = ParseCode(codeIt->get_ref<const std::string&>())) {
          std::string message;
          // A missing or non-string message leaves the text empty; the code alone still decides.
          if (auto m = obj.find("message"); m != obj.end() && m->is_string()) {
            message = m->get<std::string>();
          }
          return Error(std::make_shared<RPCError>(*code, std::move(message), Error(), header));
        }
      }
    }
  }
  // Every failed test above falls through to here, so a broken or foreign body still yields an
  // error with the headers attached.
  return Error(std::make_shared<RPCError>(
      CodeFromHTTPStatus(status), "HTTP status " + std::to_string(status), Error(), header));
}

}  // namespace velto::connect
