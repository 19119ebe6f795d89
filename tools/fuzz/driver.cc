// A small stand-in for libFuzzer's driver, for builds without it (g++; tools/fuzz/run.sh
// builds the targets with clang-16 and libFuzzer for coverage-guided runs).
// Runs LLVMFuzzerTestOneInput on the files named on the command line and on every file of the
// directories named there (a seed corpus, in name order), then on random inputs built from a
// dictionary of the syntax the target parses, for -max_total_time=N seconds (default 10) or
// -runs=N inputs, whichever ends first; -runs=0 runs the corpus only, as libFuzzer does. Build
// it with the sanitizers to catch faults.
//
// The corpus holds the shapes random bytes almost never make (deep nesting, thousands of
// members, numbers beyond a double, bad UTF-8, repeated keys): each is run on every start.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

// Defined by the fuzz target linked with this driver. Each target defines the same symbol, so a
// binary holds exactly one of them.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  int seconds = 10;
  int64_t maxRuns = -1;  // no bound
  // Used unless -seed= replaces it, so runs differ by default.
  uint64_t seed = std::random_device{}();
  std::vector<std::filesystem::path> inputs;
  // Flags and paths may be mixed in any order. All arguments are read before the first input runs,
  // so a bad one stops the program before any fuzzing.
  for (int i = 1; i < argc; ++i) {
    // 16 is the length of the prefix, so for "-max_total_time=30" the number is read from "30".
    // The two 6s below match "-runs=" and "-seed=" in the same way.
    if (std::strncmp(argv[i], "-max_total_time=", 16) == 0) {
      // Text that is not a number reads as 0, which leaves no time for random inputs; the corpus
      // still runs.
      seconds = std::atoi(argv[i] + 16);
    } else if (std::strncmp(argv[i], "-runs=", 6) == 0) {
      // A negative value means no bound, like the default, and 0 stops after the corpus.
      maxRuns = std::strtoll(argv[i] + 6, nullptr, 10);
    } else if (std::strncmp(argv[i], "-seed=", 6) == 0) {
      seed = std::strtoull(argv[i] + 6, nullptr, 10);
    } else if (std::filesystem::is_directory(argv[i])) {
      // Directory iteration has no defined order, so the files are gathered and sorted first. Each
      // directory is sorted on its own and appended in argument order. Subdirectories are not
      // entered.
      std::vector<std::filesystem::path> files;
      for (const auto& e : std::filesystem::directory_iterator(argv[i])) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
      std::sort(files.begin(), files.end());
      inputs.insert(inputs.end(), files.begin(), files.end());
    } else if (std::filesystem::is_regular_file(argv[i])) {
      inputs.emplace_back(argv[i]);
    } else {
      // Flags this driver does not know end up here as well: "-jobs=4" is looked up as a path and
      // ends the program with status 2.
      std::cerr << "no such file or directory: " << argv[i] << "\n";
      return 2;
    }
  }
  for (const auto& path : inputs) {
    // Binary mode keeps the bytes as stored, so line endings and zero bytes reach the target
    // unchanged.
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    // For an empty file this insertion sets the stream's fail bit, but ss.str() is still the empty
    // string, so the target gets an input of size 0.
    ss << f.rdbuf();
    std::string s = ss.str();
    // A failed Check traps inside this call and ends the process, so the lines below are reached
    // only when every corpus input has passed.
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  std::cout << "corpus: " << inputs.size() << " inputs\n";
  if (maxRuns == 0) return 0;
  // One list serves all targets, mixing pieces of headers, query strings, JSON, HTTP messages,
  // TOML and DSNs. Many sit on both sides of a limit, such as "i8=127" and "i8=128". The zero byte
  // is built by count because a "\0" literal would convert to an empty string; the 400 nines make
  // a number beyond a double, and the 64 brackets nest deeply in one step.
  static const std::vector<std::string> dict = {"Bearer ",
                                                "bearer ",
                                                " ",
                                                "\t",
                                                "\n",
                                                std::string(1, '\0'),
                                                ",",
                                                ";",
                                                "*/*",
                                                "application/*",
                                                "application/problem+json",
                                                "q=0.5",
                                                "&",
                                                "=",
                                                "%",
                                                "%2",
                                                "%zz",
                                                "%41",
                                                "+",
                                                "b=true",
                                                "i8=127",
                                                "i8=128",
                                                "i8=-129",
                                                "i64=9223372036854775808",
                                                "u32=-1",
                                                "u32=4294967296",
                                                "f=1e39",
                                                "f=nan",
                                                "f=inf",
                                                "list=1",
                                                "list=x",
                                                "names=",
                                                "{",
                                                "}",
                                                "[",
                                                "]",
                                                "\"",
                                                "\"a\":",
                                                "1",
                                                "-",
                                                "e",
                                                ".",
                                                "null",
                                                "true",
                                                "\\u0000",
                                                "\\ud800",
                                                "\xff",
                                                "\xc3\xa9",
                                                "[::1]:80",
                                                "1.2.3.4:5",
                                                "::",
                                                "1e999",
                                                "-1e999",
                                                "1e19",
                                                "9223372036854775808",
                                                std::string(400, '9'),
                                                std::string(64, '['),
                                                "\"deploymentId\":",
                                                "\"gitCommit\":{\"timestamp\":",
                                                "\"DEPLOYMENTID\":",
                                                "\xed\xa0\x80",
                                                "\xc0\xaf",
                                                "\r\n",
                                                "POST / HTTP/1.1\r\n",
                                                "Host: a\r\n",
                                                "Content-Length: 5\r\n",
                                                "Transfer-Encoding: chunked\r\n",
                                                "5;x=\"y\"\r\nhello\r\n",
                                                "0\r\n\r\n",
                                                "[database]\n",
                                                "redis_url = ",
                                                "http_port = ",
                                                "${HOME}",
                                                "tcp(",
                                                ")/",
                                                "?parseTime=true&",
                                                "application/proto",
                                                "application/json",
                                                "{\"code\":\"not_found\"}"};
  // The standard fixes this engine's output for a given seed. The code below takes remainders of
  // it instead of using a distribution class, whose results may differ between standard libraries.
  std::mt19937_64 rng(seed);
  // Passing this number back with -seed= repeats the same sequence of inputs, as long as the
  // dictionary and its order are unchanged.
  std::cout << "seed " << seed << "\n";
  // The time starts after the corpus, which therefore does not use up any of it. A steady clock is
  // not moved by changes to the system time.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  uint64_t runs = 0;
  std::string input;
  // The clock is read once per batch, not per input, so a run can pass its time limit by up to
  // 1000 inputs. The sign test comes before the cast because -1 as an unsigned number would be a
  // huge bound.
  while (std::chrono::steady_clock::now() < end &&
         (maxRuns < 0 || runs < static_cast<uint64_t>(maxRuns))) {
    // The bound is checked again per input so that it is met exactly: -runs=1500 gives one batch
    // of 1000 and one of 500.
    for (int batch = 0; batch < 1000 && (maxRuns < 0 || runs < static_cast<uint64_t>(maxRuns));
         ++batch, ++runs) {
      input.clear();
      // Between 0 and 23 parts; 0 gives the empty input.
      int parts = static_cast<int>(rng() % 24);
      for (int i = 0; i < parts; ++i) {
        // About one part in four is a single random byte and the rest are dictionary entries, so
        // inputs look partly valid and get past the first checks of a parser.
        if (rng() % 4 == 0) {
          input.push_back(static_cast<char>(rng() & 0xff));
        } else {
          input += dict[rng() % dict.size()];
        }
      }
      // The return value is not used: a target reports a failure by trapping. For an empty input,
      // data() is still a valid pointer.
      LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
    }
  }
  // Counts the random inputs only; the corpus has its own line above.
  std::cout << "done: " << runs << " runs\n";
  return 0;
}
