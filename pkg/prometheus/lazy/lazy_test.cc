/*
 * Exercises lazily created metrics end to end: a test declares metrics, uses some of them, and
 * checks what the registry collects or prints. A metric joins the process-wide registry at its
 * first use, so the registry has to be in place before that and the metric objects must be new in
 * each test. Results are checked by family count, by exact exposition lines, and by the address a
 * lookup returns, because equal labels must yield the same series object. The registry slot is
 * shared by the whole process, so these tests rely on running one after another.
 */
#include "pkg/prometheus/lazy/lazy.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <type_traits>

#include "pkg/base/panic.h"

namespace velto::lazy {
namespace {

// The reset has to come first: SetRegistry fills only an empty slot, so without it the registry of
// an earlier test would stay installed and the returned one would collect nothing.
std::shared_ptr<Registry> FreshRegistry() {
  testonly::ResetRegistry();
  auto r = std::make_shared<Registry>();
  SetRegistry(r);
  return r;
}

// Counts instead of stopping at the first match, so a family registered twice shows up as 2.
int CountFamilies(const Registry& r, const std::string& name) {
  int n = 0;
  for (const auto& f : r.Collect()) n += f.name == name;
  return n;
}

TEST(Lazy, OnlyUsedMetricsAppearWithTheirFullNames) {
  auto registry = FreshRegistry();
  CounterVec used(
      {.Namespace = "velto", .Subsystem = "test", .Name = "used_total", .Help = "Used."}, {"kind"});
  CounterVec unused(
      {.Namespace = "velto", .Subsystem = "test", .Name = "unused_total", .Help = "Unused."},
      {"kind"});
  // Declaring a metric registers nothing, so the page is still empty here.
  EXPECT_EQ(registry->Text(), "");
  used.WithLabelValues("a").Increment();
  used.WithLabelValues("a").Increment(2);
  used.With({{"kind", "b"}}).Increment();
  std::string text = registry->Text();
  EXPECT_NE(text.find("# HELP velto_test_used_total Used.\n"), std::string::npos) << text;
  // The two increments of "a" land on one series: 1 + 2 = 3.
  EXPECT_NE(text.find("velto_test_used_total{kind=\"a\"} 3"), std::string::npos) << text;
  EXPECT_NE(text.find("velto_test_used_total{kind=\"b\"} 1"), std::string::npos) << text;
  EXPECT_EQ(text.find("unused"), std::string::npos) << text;
}

TEST(Lazy, FullNameLeavesOutEmptyParts) {
  EXPECT_EQ(FullName("velto", "", "build_info"), "velto_build_info");
  EXPECT_EQ(FullName("velto", "internal", "panics_total"), "velto_internal_panics_total");
  EXPECT_EQ(FullName("", "", "x"), "x");
}

TEST(Lazy, FirstRegistryWins) {
  testonly::ResetRegistry();
  GaugeVec early({.Namespace = "velto", .Name = "early", .Help = "Early."}, {});
  early.WithLabelValues().Set(1);  // installs a private registry
  Registry& privateOne = GetRegistry();
  auto late = std::make_shared<Registry>();
  SetRegistry(late);
  EXPECT_EQ(&GetRegistry(), &privateOne) << "a registry installed later changes nothing";
  // The family of `early` was created in the private registry and does not move to the later one.
  EXPECT_EQ(CountFamilies(*late, "velto_early"), 0);

  // With the slot emptied again, this SetRegistry is the first and wins. A new metric is needed
  // from here on, since `early` stays with the registry it first used.
  auto first = FreshRegistry();
  GaugeVec after({.Namespace = "velto", .Name = "after", .Help = "After."}, {});
  after.WithLabelValues().Set(2);
  EXPECT_EQ(&GetRegistry(), first.get());
  EXPECT_EQ(CountFamilies(*first, "velto_after"), 1);
}

TEST(Lazy, SetRegistryNilPanics) {
  try {
    SetRegistry(nullptr);
    FAIL() << "expected a panic";
  } catch (const PanicError& e) {
    EXPECT_STREQ(e.what(), "lazy.SetRegistry: nil registry");
  }
}

TEST(Lazy, RacingFirstUseRegistersOneFamily) {
  // Only the first use of a metric can race to register it, so each round needs a new vector and a
  // new registry.
  for (int round = 0; round < 20; ++round) {
    auto registry = FreshRegistry();
    CounterVec c({.Namespace = "velto", .Name = "race_total", .Help = "Race."}, {"t"});
    constexpr int kThreads = 8;
    constexpr int kIncrements = 200;
    // Start gate: every thread counts itself in and spins until all eight have arrived, so that
    // their first lookups overlap.
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // `i` is copied because the loop changes it while threads run. The other captures may be
      // references, as all threads are joined before those locals go away.
      threads.emplace_back([&, i] {
        ready++;
        while (ready.load() < kThreads) std::this_thread::yield();
        // Four threads share each label value, so creating a series is contended as well as
        // registering the family.
        for (int j = 0; j < kIncrements; ++j) c.WithLabelValues(i % 2 ? "odd" : "even").Increment();
      });
    }
    // Joining before the totals are read makes every increment visible to this thread.
    for (auto& t : threads) t.join();
    auto families = registry->Collect();
    ASSERT_EQ(CountFamilies(*registry, "velto_race_total"), 1);
    double total = 0;
    for (const auto& f : families) {
      for (const auto& m : f.metric) total += m.counter.value;
    }
    // 8 threads times 200 increments give 1600, 800 for each label value. An increment made on a
    // duplicate series that was then dropped would leave the sum short.
    EXPECT_EQ(total, kThreads * kIncrements);
    EXPECT_EQ(&c.WithLabelValues("odd"), &c.WithLabelValues("odd"));
  }
}

TEST(Lazy, LabelMisusePanics) {
  FreshRegistry();
  CounterVec c({.Namespace = "velto", .Name = "labels_total", .Help = "L."}, {"a", "b"});
  // Two labels are declared, so a single value is refused.
  EXPECT_THROW(c.WithLabelValues("only one"), PanicError);
  // The number of labels is right here, but "c" was never declared.
  EXPECT_THROW(c.With({{"a", "1"}, {"c", "2"}}), PanicError);
  EXPECT_NO_THROW(c.With({{"b", "2"}, {"a", "1"}}).Increment());
  // With() matches by label name, so the order in the braces does not matter: a=1, b=2 is the same
  // series as the positional "1", "2".
  EXPECT_EQ(&c.With({{"b", "2"}, {"a", "1"}}), &c.WithLabelValues("1", "2"));
  // Values that would collide if keys were merely concatenated stay apart.
  EXPECT_NE(&c.WithLabelValues("ab", "c"), &c.WithLabelValues("a", "bc"));
}

// Label values that differ in one byte only, at every place of every length the lookup reads
// differently (whole words, a 4-7 byte tail, a 1-3 byte tail, empty), are distinct series; each
// is found again by every form of lookup, also with values hashed once for several vectors.
TEST(Lazy, EveryByteOfEveryValueTellsSeriesApart) {
  auto registry = FreshRegistry();
  CounterVec c({.Namespace = "velto", .Name = "bytes_total", .Help = "B."}, {"v", "w"});
  HistogramVec h({.Namespace = "velto", .Name = "bytes_seconds", .Help = "B."}, {"v", "w"});
  std::vector<std::string> values = {""};
  // Each length contributes one value per position of the 'b', plus one of 'a' only. Length 3
  // gives "baa", "aba", "aab" and "aaa". Over lengths 1 to 17 that is 153 + 17, and with the empty
  // string 171 distinct values.
  for (size_t len = 1; len <= 17; ++len) {
    for (size_t at = 0; at < len; ++at) {
      std::string v(len, 'a');
      v[at] = 'b';
      values.push_back(v);
    }
    values.emplace_back(len, 'a');
  }
  std::set<prometheus::Counter*> seen;
  for (const auto& v : values) {
    prometheus::Counter& first = c.WithLabelValues(v, "x");
    // Series are told apart by address: the insert fails if an earlier value already returned this
    // object.
    EXPECT_TRUE(seen.insert(&first).second) << "'" << v << "' shares a series";
    first.Increment();
    // A named string is needed, because LabelValues refuses a temporary and both strings must
    // outlive `labels`.
    const std::string x = "x";
    const LabelValues<2> labels(v, x);
    static_assert(!std::is_constructible_v<LabelValues<2>, const std::string&, std::string>,
                  "a temporary string would dangle: refused");
    EXPECT_EQ(&c.WithLabelValues(labels), &first) << v;
    EXPECT_EQ(&c.With({{"w", "x"}, {"v", v}}), &first) << v;
    // The same `labels` object serves the counter and the histogram, which shows that it is not
    // tied to one vector.
    h.WithLabelValues(labels).Observe(1);
    EXPECT_EQ(&h.WithLabelValues(labels), &h.WithLabelValues(v, "x")) << v;
  }
  // The split between the values is part of the series too.
  EXPECT_NE(&c.WithLabelValues("aaaaaaaab", ""), &c.WithLabelValues("aaaaaaaa", "b"));
  // Looking up a series creates it, so the four label pairs in these two checks also appear in the
  // collection below, with value 0.
  EXPECT_NE(&c.WithLabelValues("", "abc"), &c.WithLabelValues("abc", ""));
  size_t counted = 0;
  for (const auto& f : registry->Collect()) {
    if (f.name != "velto_bytes_total") continue;
    for (const auto& m : f.metric) {
      // Fatal on purpose, since label[1] is read next.
      ASSERT_EQ(m.label.size(), 2u);
      // Skips the four series made by the split checks; none of them has "x" as its second value.
      if (m.label[1].value != "x") continue;
      ++counted;
      // Each series was looked up several times but incremented once, so a larger value would mean
      // that two values share it.
      EXPECT_EQ(m.counter.value, 1) << m.label[0].value;
    }
  }
  EXPECT_EQ(counted, values.size());
}

// Both metrics have the full name velto_clash_total but differ in help and type. Constructing them
// is accepted; the panic comes at the first use of the second, when the family of the first
// already exists.
TEST(Lazy, ClashingHelpIsAProgrammingFault) {
  FreshRegistry();
  CounterVec a({.Namespace = "velto", .Name = "clash_total", .Help = "One."}, {});
  GaugeVec b({.Namespace = "velto", .Name = "clash_total", .Help = "Other."}, {});
  a.WithLabelValues().Increment();
  EXPECT_THROW(b.WithLabelValues().Set(1), PanicError);
}

TEST(Lazy, HistogramsAndSingleGauges) {
  auto registry = FreshRegistry();
  HistogramVec h(
      {.Namespace = "velto", .Subsystem = "db", .Name = "latency_seconds", .Help = "Latency."},
      {"op"});
  h.WithLabelValues("select").Observe(0.003);
  h.WithLabelValues("select").Observe(2);
  Gauge g({.Namespace = "velto", .Name = "inflight", .Help = "In flight."});
  g.Set(5);
  g.Inc();
  g.Dec();
  g.Dec();
  g.Add(2.5);
  g.Sub(0.5);
  std::string text = registry->Text();
  // Buckets are cumulative: 0.003 is within 0.005 and 2 is not, so this bucket holds 1 while the
  // count below is 2.
  EXPECT_NE(text.find("velto_db_latency_seconds_bucket{op=\"select\",le=\"0.005\"} 1"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("velto_db_latency_seconds_count{op=\"select\"} 2"), std::string::npos);
  // 5 + 1 - 1 - 1 + 2.5 - 0.5 = 6.
  EXPECT_NE(text.find("velto_inflight 6"), std::string::npos) << text;
}

TEST(Lazy, ManySeriesBeyondTheCacheStayCorrect) {
  auto registry = FreshRegistry();
  CounterVec c({.Namespace = "velto", .Name = "many_total", .Help = "Many."}, {"id"});
  constexpr int kSeries = 1500;
  // The second round must find the series of the first: still 1500 of them, each at 2. A lookup
  // that made a new series instead would change the size or leave values at 1.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kSeries; ++i) c.WithLabelValues(std::to_string(i)).Increment();
  }
  auto families = registry->Collect();
  // Fatal on purpose, since families[0] is read next.
  ASSERT_EQ(families.size(), 1u);
  ASSERT_EQ(families[0].metric.size(), static_cast<size_t>(kSeries));
  for (const auto& m : families[0].metric) EXPECT_EQ(m.counter.value, 2);
}

TEST(Lazy, FactoryFormsBuildInPlace) {
  auto registry = FreshRegistry();
  static CounterVec c =
      NewCounterVec({.Namespace = "velto", .Name = "made_total", .Help = "M."}, {"k"});
  static Gauge g = NewGauge({.Namespace = "velto", .Name = "made_gauge", .Help = "G."});
  // The factories register nothing by themselves; each family appears with its first use here.
  c.WithLabelValues("v").Increment();
  g.Set(3);
  EXPECT_EQ(CountFamilies(*registry, "velto_made_total"), 1);
  EXPECT_EQ(CountFamilies(*registry, "velto_made_gauge"), 1);
}

TEST(Lazy, DefaultRegistryIsSeparate) {
  auto registry = FreshRegistry();
  EXPECT_NE(&DefaultRegistry(), registry.get());
  // Repeated calls return the same object, whatever is installed as the process-wide registry.
  EXPECT_EQ(&DefaultRegistry(), &DefaultRegistry());
}

}  // namespace
}  // namespace velto::lazy
