// A small stand-in for libFuzzer's driver, for compilers without -fsanitize=fuzzer support
// of this code base (Debian's clang 14 cannot compile std::source_location with libstdc++ 12).
// Runs LLVMFuzzerTestOneInput on the files named on the command line, then on random
// inputs built from a dictionary of the syntax the target parses, for -max_total_time=N
// seconds (default 10). Build it with the sanitizers to catch faults.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

// The target under test, supplied at link time. Its return value is ignored below, so a fault
// shows only by ending the process.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  int seconds = 10;
  uint64_t seed = std::random_device{}();
  // Arguments are handled in order, and a file is run as soon as it is met. An argument that is
  // neither of the two options counts as a file name.
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "-max_total_time=", 16) == 0) {
      // The offset 16 is the length of the option text, so "-max_total_time=60" leaves "60". Text
      // that is not a number gives 0, which skips the random phase.
      seconds = std::atoi(argv[i] + 16);
    } else if (std::strncmp(argv[i], "-seed=", 6) == 0) {
      seed = std::strtoull(argv[i] + 6, nullptr, 10);
    } else {
      // Binary mode keeps the bytes as they are. A file that cannot be opened yields an empty
      // string, so the target then runs on zero bytes.
      std::ifstream f(argv[i], std::ios::binary);
      std::stringstream ss;
      ss << f.rdbuf();
      std::string s = ss.str();
      LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    }
  }
  // Fragments are joined without separators, so valid and broken syntax both arise. Several sit on
  // a limit: 127 is the largest signed 8-bit value and 128 is one past it, 4294967296 is 2^32, and
  // 1e39 exceeds the range of a 32-bit float. The NUL entry is built by count because a plain "\0"
  // literal would convert to an empty string.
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
                                                "::"};
  std::mt19937_64 rng(seed);
  // Printing the seed lets a failing run be repeated: the same -seed gives the same sequence of
  // inputs, though the time limit decides how many of them run.
  std::cout << "seed " << seed << "\n";
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  uint64_t runs = 0;
  std::string input;
  while (std::chrono::steady_clock::now() < end) {
    // The clock is read once per 1000 inputs, so a run can pass its limit by up to one batch.
    for (int batch = 0; batch < 1000; ++batch, ++runs) {
      input.clear();
      // Gives 0 to 23 parts; with 0 the target gets an empty input.
      int parts = static_cast<int>(rng() % 24);
      for (int i = 0; i < parts; ++i) {
        // About one part in four is a random byte, the rest are dictionary entries.
        if (rng() % 4 == 0) {
          input.push_back(static_cast<char>(rng() & 0xff));
        } else {
          input += dict[rng() % dict.size()];
        }
      }
      LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
    }
  }
  std::cout << "done: " << runs << " runs\n";
  return 0;
}
