// Cost of validating, against the API's document, the bodies of the two deployment operations,
// valid and invalid, on one core. The figure of interest is the valid create body: the validator
// should add at most a few microseconds to a request.
#include <benchmark/benchmark.h>

#include "pkg/zen/validation/validator.h"
#include "svc/api/openapi/document.h"

namespace velto::validation {
namespace {

const Validator& TheValidator() {
  static const std::unique_ptr<Validator> v = std::move(*New(openapi::Document()));
  return *v;
}

void Run(benchmark::State& state, std::string_view path, std::string_view body, bool wantOk) {
  const Validator& v = TheValidator();
  Request req{.method = "POST",
              .path = path,
              .headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer k"}},
              .body = body};
  for (auto _ : state) {
    auto result = v.Validate(Context::Background(), req);
    if (result.first != wantOk) state.SkipWithError("unexpected outcome");
    benchmark::DoNotOptimize(result);
  }
}

constexpr std::string_view kCreate = "/v1/deploy.createDeployment";
constexpr std::string_view kGet = "/v1/deploy.getDeployment";

void BM_CreateValid(benchmark::State& s) {
  Run(s, kCreate,
      R"({"project":"my-project","app":"default","branch":"main","environmentSlug":"production",)"
      R"("dockerImage":"registry.example.com/acme/api:v1.0.0","gitCommit":{"commitSha":"a1b2c3d",)"
      R"("commitMessage":"feat: add user authentication","authorHandle":"octocat",)"
      R"("authorAvatarUrl":"https://avatars.example.com/u/1234","timestamp":1704067200000}})",
      true);
}
// The body the command-line client sends for an image deployment, without commit details.
void BM_CreateValidTypical(benchmark::State& s) {
  Run(s, kCreate,
      R"({"project":"my-project","app":"default","branch":"main","environmentSlug":"production",)"
      R"("dockerImage":"registry.example.com/acme/api:v1.0.0"})",
      true);
}
void BM_CreateInvalid(benchmark::State& s) {
  Run(s, kCreate, R"({"project":"","app":7,"branch":"main","environmentSlug":"production"})",
      false);
}
void BM_GetValid(benchmark::State& s) { Run(s, kGet, R"({"deploymentId":"d_abc123xyz"})", true); }
void BM_GetInvalid(benchmark::State& s) { Run(s, kGet, R"({"deploymentId":"dep_1"})", false); }

BENCHMARK(BM_CreateValid);
BENCHMARK(BM_CreateValidTypical);
BENCHMARK(BM_CreateInvalid);
BENCHMARK(BM_GetValid);
BENCHMARK(BM_GetInvalid);

}  // namespace
}  // namespace velto::validation

BENCHMARK_MAIN();
