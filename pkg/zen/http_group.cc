#include "pkg/zen/http_group.h"

#include "pkg/logger/handler.h"
#include "pkg/zen/redact.h"

namespace velto::zen {
namespace {

// Redacted first, then cut: a secret that the cut would split is already gone.
std::string_view Logged(std::string_view body, std::string& scratch) {
  return logger::CutTextValue(Redact(body, scratch), kMaxLoggedBodyBytes, scratch);
}

// The `http` group of a request's event. It views the session, which outlives the event's
// record: the group is set after the steps returned and written by the End that follows.
class HttpMembers final : public logger::MemberList {
 public:
  explicit HttpMembers(const Session& s)
      : s_(s),
        location_(s.Location()),
        requestBody_(Logged(s.RequestBody(), requestScratch_)),
        responseBody_(Logged(s.ResponseBody(), responseScratch_)),
        status_(s.AnswerLost() ? 0 : s.StatusCode()) {}

  void Visit(Visitor& v) const override {
    const auto& r = s_.Request();
    v.Text("method", r.Method);
    v.Text("path", r.Path());
    v.Text("request_id", s_.RequestID());
    v.Text("host", r.Host);
    v.Text("user_agent", s_.UserAgent());
    v.Text("ip_address", location_);
    v.Int("status_code", status_);
    v.Text("request_body", requestBody_);
    v.Text("response_body", responseBody_);
  }

 private:
  const Session& s_;
  std::string location_;
  std::string requestScratch_, responseScratch_;  // bodies redacted or cut, when they were
  std::string_view requestBody_, responseBody_;
  int64_t status_;
};

}  // namespace

logger::Value HttpGroup(const Session& s) { return logger::Value::Members<HttpMembers>(s); }

}  // namespace velto::zen
