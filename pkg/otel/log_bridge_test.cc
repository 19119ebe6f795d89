/*
 * Checks the bridge by logging through the process logger, or by handing it a record directly, and
 * inspecting what arrives at a processor that just stores records. The fixture installs a text
 * handler and a bridge side by side, so a test can compare what each of them let through for the
 * same call. Two tests do without the fixture and call Handle on a hand-built record, which leaves
 * the process logger alone. Stored records are taken out and counted before they are indexed.
 */
#include "pkg/otel/log_bridge.h"

#include <gtest/gtest.h>

#include "pkg/logger/logger.h"
#include "pkg/logger/logger_testing.h"

namespace velto::otel {
namespace {

// A processor that keeps what reaches it (behind the real severity filter).
class Keep : public LogProcessor {
 public:
  bool Enabled(int) const override { return true; }
  void OnEmit(LogRecordData&& r) override {
    std::lock_guard lock(mu);
    got.push_back(std::move(r));
  }
  Error ForceFlush(const Context&) override { return Error(); }
  Error Shutdown(const Context&) override { return Error(); }
  std::vector<LogRecordData> Take() {
    std::lock_guard lock(mu);
    // Leaves the store empty, so a later Take returns only what was emitted in between.
    return std::exchange(got, {});
  }
  std::mutex mu;
  std::vector<LogRecordData> got;
};

// Holds the sinks of one test: text lines in `lines`, exported records in `keep`. The text level
// is a parameter while the export filter is fixed at info, so the two can be set apart.
struct Fixture {
  std::vector<std::string> lines;
  std::mutex mu;
  std::shared_ptr<Keep> keep = std::make_shared<Keep>();
  std::shared_ptr<LoggerProvider> provider;

  explicit Fixture(logger::Level textLevel) {
    logger::testonly::Reset(logger::NewTextHandler(textLevel, [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    }));
    // Keep accepts every severity, so the filter alone decides: debug (5) is below info (9) and
    // stops there, warn (13) passes.
    provider = std::make_shared<LoggerProvider>(
        Resource{}, std::make_shared<MinSeverityProcessor>(keep, kSeverityInfo));
    // Comes after the provider is complete, because the bridge settles its levels when it is
    // built.
    logger::AddHandler(std::make_shared<LogBridge>(provider, Scope{"api", "1.0"}));
  }
  // The text handler's callback captures `this`, so the logger is reset here, while `lines` and
  // `mu` still exist; members are destroyed after this body.
  ~Fixture() { logger::testonly::Reset(); }
  size_t Lines() {
    std::lock_guard lock(mu);
    return lines.size();
  }
};

TEST(LogBridge, ExportsInfoAndAboveWhateverTheTextLevel) {
  {
    Fixture f(logger::Level::kDebug);
    logger::Debug("debug line");
    EXPECT_EQ(f.Lines(), 1u);             // the text handler takes it
    EXPECT_TRUE(f.keep->Take().empty());  // the export does not
    logger::Warn("warn line");
    EXPECT_EQ(f.Lines(), 2u);
    auto got = f.keep->Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body, "warn line");
    EXPECT_EQ(got[0].severityNumber, kSeverityWarn);
    EXPECT_EQ(got[0].severityText, "WARN");
  }
  {
    // The reverse case, with the text level as the stricter one. The braces end the first fixture
    // before this one is built; otherwise its destructor would reset the logger while this one is
    // in use.
    Fixture f(logger::Level::kError);
    logger::Info("info line");
    EXPECT_EQ(f.Lines(), 0u);  // below the text level
    auto got = f.keep->Take();
    ASSERT_EQ(got.size(), 1u);  // but exported
    EXPECT_EQ(got[0].severityNumber, kSeverityInfo);
    EXPECT_EQ(got[0].scope->name, "api");
    EXPECT_EQ(got[0].scope->version, "1.0");
  }
}

TEST(LogBridge, ConvertsAttributesGroupsAndSource) {
  Fixture f(logger::Level::kInfo);
  // Mixes an integer, a duration, a group, a bool and an error. Two entries must vanish: the empty
  // value inside `instance`, and the group `nothing`, which has no members.
  logger::Error("db failed", "status", 503, "took", std::chrono::milliseconds(2),
                logger::Group("instance", "id", "ins_1", "empty", logger::Value()), "ok", true,
                "error", errors::New("boom"), logger::Group("nothing"));
  auto got = f.keep->Take();
  ASSERT_EQ(got.size(), 1u);
  const auto& attrs = got[0].attributes;
  std::vector<std::string> keys;
  for (const auto& kv : attrs) keys.push_back(kv.key);
  // Attributes keep the order of the call and the source location follows them; the indexes used
  // below depend on that.
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "took", "instance", "ok", "error",
                                            "code.filepath", "code.lineno", "code.function"}));
  EXPECT_EQ(std::get<int64_t>(attrs[0].value.value), 503);
  // 2 ms is 2 * 1,000,000 ns.
  EXPECT_EQ(std::get<int64_t>(attrs[1].value.value), 2000000);
  const auto& group = std::get<LogValue::List>(attrs[2].value.value);
  ASSERT_EQ(group.size(), 1u);
  EXPECT_EQ(group[0].key, "id");
  EXPECT_EQ(std::get<std::string>(group[0].value.value), "ins_1");
  EXPECT_EQ(std::get<std::string>(attrs[4].value.value), "boom");
  // Looks for the file name only, since the compiler may put directories in front of it.
  EXPECT_NE(std::get<std::string>(attrs[5].value.value).find("log_bridge_test.cc"),
            std::string::npos);
  EXPECT_EQ(got[0].severityNumber, kSeverityError);
}

TEST(LogBridge, WithGroupNestsLaterAttributes) {
  auto keep = std::make_shared<Keep>();
  auto provider = std::make_shared<LoggerProvider>(Resource{}, keep);
  auto bridge = std::make_shared<LogBridge>(provider, Scope{"api", ""});
  // `top` is bound before the group opens and stays outside it. `id` is bound afterwards, and the
  // record's own `status` joins it, which gives top=1 req{id=r1 status=200}.
  auto h = bridge->WithAttrs(logger::Attrs("top", 1))
               ->WithGroup("req")
               ->WithAttrs(logger::Attrs("id", "r1"));
  // The default source location names no file or line, and the size check below expects no code.*
  // attributes for it.
  logger::Record rec{std::chrono::system_clock::now(), logger::Level::kInfo, "m",
                     std::source_location(), logger::Attrs("status", 200)};
  ASSERT_FALSE(h->Handle(rec));
  auto got = keep->Take();
  ASSERT_EQ(got.size(), 1u);
  const auto& attrs = got[0].attributes;
  ASSERT_EQ(attrs.size(), 2u);
  EXPECT_EQ(attrs[0].key, "top");
  EXPECT_EQ(attrs[1].key, "req");
  const auto& req = std::get<LogValue::List>(attrs[1].value.value);
  ASSERT_EQ(req.size(), 2u);
  EXPECT_EQ(req[0].key, "id");
  EXPECT_EQ(req[1].key, "status");
}

// Keys and values of a list in one line, groups in braces: "a=1 g{b=x}".
std::string Render(const std::vector<LogKeyValue>& kvs) {
  std::string out;
  for (const auto& kv : kvs) {
    // The source location depends on where the log call stands, so it is left out to keep the
    // expected strings fixed.
    if (kv.key.starts_with("code.")) continue;
    if (!out.empty()) out += ' ';
    out += kv.key;
    // Lists recurse, so nested groups give nested braces. A value that is no list, text or integer
    // prints as its bare key.
    if (const auto* list = std::get_if<LogValue::List>(&kv.value.value)) {
      out += '{' + Render(*list) + '}';
    } else if (const auto* text = std::get_if<std::string>(&kv.value.value)) {
      out += '=' + *text;
    } else if (const auto* number = std::get_if<int64_t>(&kv.value.value)) {
      out += '=' + std::to_string(*number);
    }
  }
  return out;
}

TEST(LogBridge, GroupsOfOneNameAreMergedAndKeysStayUnique) {
  struct Case {
    std::string name;
    std::vector<logger::Attr> attrs;
    std::string want;
  };
  // In the first case the merged `auth` keeps the place of its first group, ahead of `status`. The
  // second group's `workspace_id` is already there and adds no key, while `type` and
  // `permission_count` are appended.
  const std::vector<Case> cases = {
      {"the two auth groups of a request",
       logger::Attrs(logger::Group("auth", "workspace_id", "ws_2", "root_key_id", "key_1"),
                     "status", 200,
                     logger::Group("auth", "type", "ROOT_KEY", "workspace_id", "ws_2",
                                   "permission_count", 2)),
       "auth{workspace_id=ws_2 root_key_id=key_1 type=ROOT_KEY permission_count=2} status=200"},
      {"nested groups merge at every depth",
       logger::Attrs(logger::Group("a", logger::Group("b", "x", 1)),
                     logger::Group("a", logger::Group("b", "y", 2), "z", 3)),
       "a{b{x=1 y=2} z=3}"},
      {"a repeated plain key keeps its place and its last value",
       logger::Attrs("n", 1, "m", "k", "n", 2), "n=2 m=k"},
      {"a group and a plain value of one name: the later wins",
       logger::Attrs("g", "plain", logger::Group("g", "x", 1)), "g{x=1}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(logger::Level::kInfo);
    logger::Info("request", logger::Attr{"", logger::Value(c.attrs)});  // inlined
    auto got = f.keep->Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(Render(got[0].attributes), c.want);
  }

  // The text line keeps both groups as they were given.
  Fixture f(logger::Level::kInfo);
  logger::Info("request", logger::Attr{"", logger::Value(cases[0].attrs)});
  ASSERT_EQ(f.Lines(), 1u);
  // Here `auth.workspace_id` appears twice, once on each side of `status`: merging belongs to the
  // export, not to the logger.
  EXPECT_NE(f.lines[0].find(" auth.workspace_id=ws_2 auth.root_key_id=key_1 status=200 "
                            "auth.type=ROOT_KEY auth.workspace_id=ws_2 auth.permission_count=2"),
            std::string::npos)
      << f.lines[0];
}

TEST(LogBridge, NothingIsExportedAfterTheProviderShutDown) {
  auto keep = std::make_shared<Keep>();
  auto provider = std::make_shared<LoggerProvider>(Resource{}, keep);
  LogBridge bridge(provider, Scope{"api", ""});
  ASSERT_FALSE(provider->Shutdown(Context::Background()));
  logger::Record rec{std::chrono::system_clock::now(), logger::Level::kError, "late", {}, {}};
  // Handling a record after shutdown is no error, it just has no effect. Keep would still store a
  // record at this point, so the empty result shows that it was stopped before the processor.
  ASSERT_FALSE(bridge.Handle(rec));
  EXPECT_TRUE(keep->Take().empty());
}

}  // namespace
}  // namespace velto::otel
