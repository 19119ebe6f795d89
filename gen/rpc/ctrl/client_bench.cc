// Per-call cost of the control-plane client on loopback, against the Node Connect peer
// answering at once. Compares the whole stack (traced wrapper, Connect client, header
// injector, pooled libcurl transport) with the reference: one bare libcurl easy handle
// POSTing the same bytes with the same headers over a kept-alive connection.
//
//   out/gen/rpc/ctrl/ctrl_client_bench [calls]
//
// Prints, per call: wall time (round trip, peer included) and this thread's CPU time (the
// client's own work; the peer is another process), for both, and their ratios.
#include <curl/curl.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "gen/proto/ctrl/v1/ctrlv1connect/deployment.connect.h"
#include "gen/rpc/ctrl/connect_client.h"
#include "gen/rpc/ctrl/ctrltest/peer.h"
#include "pkg/rpc/interceptor/interceptor.h"

namespace velto::ctrl {
namespace {

constexpr int kDefaultCalls = 20000;
constexpr int kWarmup = 500;

double ThreadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Figure {
  double wallUs = 0;
  double cpuUs = 0;
  int failures = 0;
};

template <class Fn>
Figure Measure(int calls, Fn&& call) {
  Figure f;
  for (int i = 0; i < kWarmup; ++i) f.failures += call() ? 0 : 1;
  auto wall0 = std::chrono::steady_clock::now();
  double cpu0 = ThreadCPUSeconds();
  for (int i = 0; i < calls; ++i) f.failures += call() ? 0 : 1;
  double cpu = ThreadCPUSeconds() - cpu0;
  std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wall0;
  f.wallUs = wall.count() * 1e6 / calls;
  f.cpuUs = cpu * 1e6 / calls;
  return f;
}

size_t Discard(char*, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append("", 0);
  return size * n;
}

ctrlv1::CreateDeploymentRequest Request() {
  ctrlv1::CreateDeploymentRequest req;
  req.set_project_id("proj_1");
  req.set_environment_slug("production");
  req.set_docker_image("nginx:1");
  req.mutable_git_commit()->set_branch("main");
  req.set_app_id("app_1");
  req.set_trigger(ctrlv1::DEPLOYMENT_TRIGGER_API);
  req.set_triggered_by("key_1");
  return req;
}

int Run(int calls) {
  auto peer = ctrltest::Peer::Start();
  if (!peer.ok()) {
    std::fprintf(stderr, "%s\n", peer.error().Text().c_str());
    return 1;
  }
  const std::string base = (*peer)->url();
  const ctrlv1::CreateDeploymentRequest req = Request();

  // Reference: bare libcurl.
  std::string body = req.SerializeAsString();
  std::string url = base + "/ctrl.v1.DeployService/CreateDeployment";
  std::string sink;
  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;
  for (const char* h : {"Content-Type: application/proto", "Connect-Protocol-Version: 1",
                        "Authorization: Bearer tok", "Expect:"}) {
    headers = curl_slist_append(headers, h);
  }
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Discard);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  Figure ref = Measure(calls, [&] {
    long status = 0;
    bool ok = curl_easy_perform(easy) == CURLE_OK;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    return ok && status == 200;
  });
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);

  // Our stack, with and without a deadline (the deadline adds the Context's timer).
  auto auth = interceptor::NewHeaderInjector({{"Authorization", "Bearer tok"}});
  auto client = NewConnectDeployServiceClient(ctrlv1connect::NewDeployServiceClient(
      connect::NewHTTPClient(), base, {connect::WithInterceptors({*auth})}));
  Figure stack = Measure(calls, [&] {
    auto resp = client->CreateDeployment(Context::Background(), req);
    return resp.ok() && resp->deployment_id() == "dep_proj_1";
  });
  Figure withDeadline = Measure(calls, [&] {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
    auto resp = client->CreateDeployment(ctx, req);
    cancel();
    return resp.ok();
  });

  std::printf("calls per variant: %d (after %d warm-up calls), peer: Node Connect on loopback\n",
              calls, kWarmup);
  std::printf("%-34s %12s %12s %9s\n", "variant", "wall us/call", "cpu us/call", "failures");
  auto row = [](const char* name, const Figure& f) {
    std::printf("%-34s %12.1f %12.1f %9d\n", name, f.wallUs, f.cpuUs, f.failures);
  };
  row("reference: bare libcurl easy", ref);
  row("ctrl client (no deadline)", stack);
  row("ctrl client (60 s deadline)", withDeadline);
  std::printf(
      "client overhead over bare libcurl: cpu %+.1f us/call (ratio %.2f), wall ratio %.2f\n",
      stack.cpuUs - ref.cpuUs, stack.cpuUs / ref.cpuUs, stack.wallUs / ref.wallUs);
  std::printf("with deadline: cpu ratio %.2f, wall ratio %.2f\n", withDeadline.cpuUs / ref.cpuUs,
              withDeadline.wallUs / ref.wallUs);
  return ref.failures + stack.failures + withDeadline.failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace velto::ctrl

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::atoi(argv[1]) : velto::ctrl::kDefaultCalls;
  if (calls <= 0) calls = velto::ctrl::kDefaultCalls;
  return velto::ctrl::Run(calls);
}
