// Fuzz target for the request parsing of the session: bearer tokens, the Accept rule, query
// binding and body binding. Each input is split at the first two zero bytes into an
// Authorization value, an Accept value and a query string; the rest is the body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/zen/bearer.h"
#include "pkg/zen/session.h"
#include "svc/api/openapi/types.h"
#include "tools/fuzz/check.h"

namespace {

using namespace velto;

class NullWriter final : public zen::ResponseWriter {
 public:
  zen::Header& Header() override { return h_; }
  void WriteHeader(int) override {}
  Error Write(std::string_view) override { return Error(); }
  void Flush() override {}

 private:
  zen::Header h_;
};

struct Params {
  bool b = false;
  int8_t i8 = 0;
  int64_t i64 = 0;
  uint32_t u32 = 0;
  float f = 0;
  std::string s;
  std::vector<int16_t> list;
  std::vector<std::string> names;
  static constexpr auto QueryFields() {
    return std::make_tuple(zen::QueryField("b", &Params::b), zen::QueryField("i8", &Params::i8),
                           zen::QueryField("i64", &Params::i64),
                           zen::QueryField("u32", &Params::u32), zen::QueryField("f", &Params::f),
                           zen::QueryField("s", &Params::s), zen::QueryField("list", &Params::list),
                           zen::QueryField("names", &Params::names));
  }
};

std::string_view Next(std::string_view& in) {
  size_t z = in.find('\0');
  std::string_view part = in.substr(0, z);
  in = z == std::string_view::npos ? std::string_view() : in.substr(z + 1);
  return part;
}

using velto::fuzz::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view auth = Next(in);
  std::string_view accept = Next(in);
  std::string_view query = Next(in);
  std::string_view body = in;

  auto token = zen::ParseBearer(auth);
  if (token.ok()) {
    Check(!token->empty());
    Check(token->front() != ' ' && token->back() != ' ');
  } else {
    Check(fault::GetCode(token.error()).has_value());
  }
  std::string_view type = zen::ProblemContentType(accept);
  Check(type == "application/json" || type == "application/problem+json");

  Params p;
  Error qerr = zen::BindQueryString(query, p);
  Check(!qerr || !fault::UserFacingMessage(qerr).empty());

  zen::Request r;
  r.Method = "POST";
  r.SetPath("/");
  r.RemoteAddr = std::string(accept);
  r.Header.Add("Authorization", auth);
  r.Header.Add("X-Forwarded-For", query);
  r.Body() = httpserver::Body(std::string(body), Error());
  NullWriter w;
  zen::Session s;
  Error ierr = s.Init(w, r, 64);
  Check(body.size() > 64 ? static_cast<bool>(ierr) : !ierr);
  (void)s.Location();
  auto viaSession = zen::Bearer(&s);
  Check(viaSession.ok() == token.ok());
  // The records the API's routes bind; a body either binds or fails with invalid input.
  auto create = zen::BindBody<openapi::V1DeployCreateDeploymentRequestBody>(s);
  auto get = zen::BindBody<openapi::V1DeployGetDeploymentRequestBody>(s);
  for (const Error& berr : {create.error, get.error}) {
    if (berr) {
      Check(fault::UserFacingMessage(berr) ==
            "The request body is invalid. The request body was not valid JSON.");
    } else {
      Check(!s.RequestBody().empty());
    }
  }
  return 0;
}
