/*
 * Checks the form of the identifiers, the spread of their characters and their distinctness across
 * threads. As the ids are random, exact texts are expected only where the random part is empty;
 * elsewhere sizes, prefixes, the alphabet and wide statistical bounds are tested.
 */
#include "pkg/uid/uid.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>
#include <vector>

namespace velto::uid {
namespace {

bool AllFromAlphabet(std::string_view s) {
  return s.find_first_not_of(kAlphabet) == std::string_view::npos;
}

TEST(Uid, Forms) {
  std::string req = New(kRequest);
  // "req" is 3 characters, the underscore 1 and the default length 9.
  ASSERT_EQ(req.size(), 13u);
  EXPECT_TRUE(req.starts_with("req_"));
  EXPECT_TRUE(AllFromAlphabet(req.substr(4)));

  EXPECT_EQ(New("req", 0), "req_");
  std::string bare = New("", 4);
  EXPECT_EQ(bare.size(), 4u);
  EXPECT_TRUE(AllFromAlphabet(bare));
  EXPECT_EQ(New("", 0), "");
  EXPECT_TRUE(New(kNode, 20).starts_with("node_"));
  EXPECT_EQ(New(kInstance).size(), 13u);
}

TEST(Uid, CharactersAreSpreadOverTheWholeAlphabet) {
  std::map<char, int> seen;
  for (int i = 0; i < 2000; ++i) {
    for (char c : New("", 31)) seen[c]++;
  }
  // 62,000 draws: every character appears, none wildly more often than the others.
  ASSERT_EQ(seen.size(), kAlphabet.size());
  // The mean is 62,000 / 62 = 1000 with a standard deviation near 31, so the bounds lie more than
  // nine deviations away and chance failures are negligible.
  for (const auto& [c, n] : seen) {
    EXPECT_GT(n, 700) << c;
    EXPECT_LT(n, 1300) << c;
  }
}

TEST(Uid, DistinctAcrossThreads) {
  std::vector<std::vector<std::string>> perThread(4);
  std::vector<std::thread> threads;
  // Each thread fills only its own vector, so no lock is needed; the results are read after the
  // joins.
  for (auto& ids : perThread) {
    threads.emplace_back([&ids] {
      for (int i = 0; i < 5000; ++i) ids.push_back(New(kRequest));
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& ids : perThread) all.insert(ids.begin(), ids.end());
  // The set drops duplicates, so 4 * 5000 ids remain only if none repeats.
  EXPECT_EQ(all.size(), 20000u);
}

}  // namespace
}  // namespace velto::uid
