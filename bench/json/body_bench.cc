// Request-body cost against body size: time and peak memory of parsing a body and validating
// it against the API's document (json::ParseDocument + Validator::Validate, as a request
// does), for bodies of 1 KiB to 10 MiB in the shapes an attacker would pick. Each case runs
// in a child process of its own, so the peak it reports is its own.
//
//   out/bench/json/json_body_bench            # the table below, for the decoder in use
//   out/bench/json/json_body_bench --compare  # also the other parsers measured for the choice
//   out/bench/json/json_body_bench --burst    # 16 bodies of 10 MiB validated at once
//
// Columns: shape, body size, time per body (median of the runs), processor time per body in
// the program itself and the throughput it gives, peak memory
// above the body itself while parsing and validating (bytes of resident memory, and that
// figure divided by the body size), resident memory left after the body was released.
// Tables of 128 KiB and more come fresh from the system for every body (and go back to it),
// so above that size the time includes first touching their pages, which costs far more on
// some virtual machines than the parse itself.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/heap.h"
#include "pkg/json/document.h"
#include "pkg/json/json.h"
#include "pkg/zen/validation/validator.h"
#include "svc/api/openapi/document.h"

#if __has_include(<simdjson.h>) && defined(VELTO_BENCH_SIMDJSON)
#include <simdjson.h>
#define HAVE_SIMDJSON 1
#endif
#if __has_include(<rapidjson/document.h>)
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#define HAVE_RAPIDJSON 1
#endif

namespace {

using namespace velto;

// ---- shapes -----------------------------------------------------------------------------------

// Every body is a valid get-deployment request whose extra member "x" carries the shape,
// so validation passes and the whole body is read.
std::string Wrap(const std::string& x) { return R"({"deploymentId":"d_1","x":)" + x + "}"; }

std::string Numbers(size_t size) {  // [0,1,2,...]: the most values per byte
  std::string s = "[";
  for (size_t i = 0; s.size() < size; ++i) s += std::to_string(i % 10) + ",";
  s.back() = ']';
  return Wrap(s);
}

std::string Members(size_t size) {  // {"deploymentId":"d_1","m0":0,"m1":1,...}
  std::string s = R"({"deploymentId":"d_1")";
  for (size_t i = 0; s.size() < size; ++i) s += ",\"m" + std::to_string(i) + "\":" + "0";
  return s + "}";
}

std::string Strings(size_t size) {  // ["a\u00e9\n...", ...]: strings that need decoding
  std::string s = "[";
  while (s.size() < size) s += "\"caf\\u00e9 \\\"quoted\\\" \xc3\xa9\",";
  s.back() = ']';
  return Wrap(s);
}

std::string Deep(size_t size) {  // nesting just under the limit, again and again
  const size_t depth = json::kMaxNestingDepth - 3;
  const std::string one = std::string(depth, '[') + std::string(depth, ']');
  std::string s = "[";
  while (s.size() < size) s += one + ",";
  s.back() = ']';
  return Wrap(s);
}

struct Shape {
  const char* name;
  std::function<std::string(size_t)> make;
};

const std::vector<Shape> kShapes = {
    {"numbers", Numbers}, {"members", Members}, {"strings", Strings}, {"deep", Deep}};
const std::vector<size_t> kSizes = {1 << 10, 16 << 10, 256 << 10, 1 << 20, 4 << 20, 10 << 20};

// ---- measuring ------------------------------------------------------------------------------

long ReadStatusKiB(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

void ResetPeak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

double UserSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec) + static_cast<double>(u.ru_utime.tv_usec) / 1e6;
}

struct Result {
  double seconds = 0;      // median per body
  double userSeconds = 0;  // processor time in the program itself per body: no page faults
  long peakKiB = 0;        // above the resident memory before the first run
  long leftKiB = 0;        // resident memory left after the runs, above that same base
  bool ok = true;
};

// Runs `fn` on `body` a few times in this process; reports per-body time and memory.
Result Measure(const std::string& body, const std::function<bool(const std::string&)>& fn) {
  Result r;
  (void)fn(body);  // once before measuring: what the first call sets up is not the body's cost
  malloc_trim(0);
  const long base = ReadStatusKiB("VmRSS:");
  ResetPeak();
  std::vector<double> times;
  const double user0 = UserSeconds();
  const int runs = body.size() >= (4u << 20) ? 3 : body.size() >= (256u << 10) ? 7 : 100;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    r.ok = fn(body) && r.ok;
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  r.userSeconds = (UserSeconds() - user0) / runs;
  r.peakKiB = ReadStatusKiB("VmHWM:") - base;
  r.leftKiB = ReadStatusKiB("VmRSS:") - base;
  std::sort(times.begin(), times.end());
  r.seconds = times[times.size() / 2];
  return r;
}

// In a child process, so that peaks do not carry over between cases.
void RunCase(const char* decoder, const Shape& shape, size_t size,
             const std::function<bool(const std::string&)>& fn) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    const std::string body = shape.make(size);
    Result r = Measure(body, fn);
    const double mib = static_cast<double>(body.size()) / (1 << 20);
    std::printf(
        "%-10s %-8s %9zu  %10.3f ms  user %9.3f ms  %7.1f MiB/s  peak %8ld KiB  (%5.2fx body)  "
        "left %6ld KiB%s\n",
        decoder, shape.name, body.size(), r.seconds * 1e3, r.userSeconds * 1e3, mib / r.userSeconds,
        r.peakKiB, static_cast<double>(r.peakKiB) * 1024 / static_cast<double>(body.size()),
        r.leftKiB, r.ok ? "" : "  (rejected)");
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
}

// `threads` bodies parsed at once, each on a thread of its own (as concurrent requests are):
// peak resident memory above the shared body, and what stays once all are done.
void RunBurst(const char* decoder, const Shape& shape, size_t size, int threads,
              const std::function<bool(const std::string&)>& fn) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    const std::string body = shape.make(size);
    malloc_trim(0);
    const long base = ReadStatusKiB("VmRSS:");
    ResetPeak();
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) pool.emplace_back([&] { (void)fn(body); });
    for (auto& t : pool) t.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ReleaseFreeHeap();  // what the server's background heap release does within a second
    std::printf("%-10s %-8s %2d x %9zu  %10.1f ms  peak %9ld KiB  left %8ld KiB\n", decoder,
                shape.name, threads, body.size(), seconds * 1e3, ReadStatusKiB("VmHWM:") - base,
                ReadStatusKiB("VmRSS:") - base);
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
  const bool compare = argc > 1 && std::strcmp(argv[1], "--compare") == 0;
  auto validator = validation::New(openapi::Document());
  if (!validator.ok()) {
    std::fprintf(stderr, "%s\n", validator.error().Text().c_str());
    return 1;
  }
  const validation::Validator& v = **validator;
  const std::vector<validation::HeaderField> headers = {{"Content-Type", "application/json"},
                                                        {"Authorization", "Bearer k"}};

  const bool burst = argc > 1 && std::strcmp(argv[1], "--burst") == 0;
  std::printf("parse + validate (the request path)\n");
  for (const Shape& shape : kShapes) {
    for (size_t size : kSizes) {
      if (burst) break;
      RunCase("validate", shape, size, [&](const std::string& body) {
        return v
            .Validate(Context::Background(), {"POST", "/v1/deploy.getDeployment", headers, body})
            .first;
      });
    }
  }
  if (argc > 1 && std::strcmp(argv[1], "--burst") == 0) {
    auto validate = [&](const std::string& body) {
      return v.Validate(Context::Background(), {"POST", "/v1/deploy.getDeployment", headers, body})
          .first;
    };
    std::printf("\n16 bodies at once\n");
    for (const Shape& shape : kShapes) RunBurst("validate", shape, 10 << 20, 16, validate);
    // Mid-sized tables, which the allocator keeps in its arenas rather than unmapping.
    for (int round = 0; round < 2; ++round) {
      RunBurst("validate", kShapes[0], 1 << 20, 16, validate);
    }
    // The former body path, on a smaller body: a tree of 32 bytes and more per value.
    RunBurst("nlohmann", kShapes[0], 2 << 20, 16,
             [](const std::string& body) { return json::Parse(body).ok(); });
    return 0;
  }
  if (!compare) return 0;

  std::printf("\nparse only, by parser\n");
  for (const Shape& shape : kShapes) {
    for (size_t size : kSizes) {
      RunCase("document", shape, size,
              [](const std::string& body) { return json::ParseDocument(body).ok(); });
      // The tree the body path used before: quadratic in the members of an object.
      if (!(shape.name == std::string("members") && size > (256u << 10))) {
        RunCase("nlohmann", shape, size,
                [](const std::string& body) { return json::Parse(body).ok(); });
      }
#ifdef HAVE_RAPIDJSON
      RunCase("rapidjson", shape, size, [](const std::string& body) {
        rapidjson::Document d;
        d.Parse<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag>(
            body.data(), body.size());
        return !d.HasParseError();
      });
#endif
#ifdef HAVE_SIMDJSON
      RunCase("simdjson", shape, size, [](const std::string& body) {
        simdjson::dom::parser parser;  // a parser per body, as a request would hold one
        simdjson::dom::element e;
        return parser.parse(body).get(e) == simdjson::SUCCESS;
      });
#endif
    }
  }
  return 0;
}
