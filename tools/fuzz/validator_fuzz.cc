// libFuzzer target: the document is fixed, the request (method, path, headers, body) comes
// from the fuzzer. The validator must never crash, and it must answer exactly one of
// "conforms" or a 400 with at least one error entry.
//
//   (see tools/fuzz/CMakeLists.txt for how it is built and run)
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/zen/validation/validator.h"
#include "svc/api/openapi/document.h"

namespace {

// Splits the input at NUL bytes: method, path, content type, authorization, then the body.
std::string_view Next(std::string_view& in) {
  size_t end = in.find('\0');
  std::string_view part = in.substr(0, end);
  in = end == std::string_view::npos ? std::string_view() : in.substr(end + 1);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto validator = std::move(*velto::validation::New(velto::openapi::Document()));
  std::string_view in(reinterpret_cast<const char*>(data), size);
  velto::validation::Request req;
  req.method = Next(in);
  req.path = Next(in);
  req.headers.push_back({"Content-Type", Next(in)});
  req.headers.push_back({"Authorization", Next(in)});
  req.body = in;
  auto [ok, answer] = validator->Validate(velto::Context::Background(), req);
  if (!ok && (answer.Error.Status != 400 || answer.Error.Errors.empty())) std::abort();
  return 0;
}
