/*
 * These tests load TOML text into records and compare the values, the full error text and the log
 * lines with what is expected. Each record is a macro list of fields with directive tags, and the
 * expected results show the order of the work: variables are expanded in the raw text, the text is
 * decoded, defaults fill zero fields, then directive rules and the record's own check run. A
 * failure in decoding or in a default ends the load, while rule violations are gathered and joined
 * by newlines. Tests that read the log install a handler writing to a local or fixture vector, and
 * must reset the logger before that vector dies.
 */
#include "pkg/config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <tuple>

#include "pkg/config/sections.h"
#include "pkg/fault/fault.h"
#include "pkg/logger/logger_testing.h"

namespace velto::config {
namespace {

// A record shaped like a service configuration, with every shared section.
struct ServiceConfig {
// Each entry gives the C++ type, the member, the TOML key and the directive tag. Types are written
// in full because members such as TLS carry the name of their own type and would hide it inside
// the struct. The order of entries matters: expected error texts list violations in it.
#define SERVICE_CONFIG_FIELDS(F)                                        \
  F(std::string, Name, "name", "")                                      \
  F(int, Port, "port", "default=7070,min=1,max=65535")                  \
  F(std::string, Region, "region", "default=unknown")                   \
  F(std::string, RedisURL, "redis_url", "required,nonempty")            \
  F(bool, TestMode, "test_mode", "default=false")                       \
  F(::velto::config::Observability, Observability, "observability", "") \
  F(int64_t, MaxBody, "max_body", "default=10485760")                   \
  F(::velto::config::DatabaseConfig, Database, "database", "")          \
  F(::velto::config::TLS, TLS, "tls", "")                               \
  F(::velto::config::ControlConfig, Control, "control", "")             \
  F(std::optional<::velto::config::PprofConfig>, Pprof, "pprof", "")
  VELTO_CONFIG_FIELDS(ServiceConfig, SERVICE_CONFIG_FIELDS)

  Error Validate() const {
    // Two booleans are compared, so the condition holds when exactly one of the two files is
    // given. Neither file means no HTTPS and is accepted, as are both.
    if (TLS.CertFile.empty() != TLS.KeyFile.empty()) {
      return errors::New("both tls.cert_file and tls.key_file must be provided to enable HTTPS");
    }
    // An empty Error means success.
    return {};
  }
};

// The smallest text that satisfies ServiceConfig's rules. It begins with a newline, which counts
// as a line when something is put before it, and it ends inside [control], so text added after it
// must open a table of its own unless it is meant for that one.
constexpr const char* kValid = R"(
redis_url = "redis://localhost"
[database]
primary = "user:pw@tcp(db)/velto?parseTime=true"
[control]
url = "http://ctrl"
token = "t0k3n"
)";

// Appends tables to the valid text. Top-level keys have to be put in front of the result instead,
// as in "port = -1\n" + With("").
std::string With(std::string extra) { return std::string(kValid) + extra; }

// Three loads in turn: tables left out, tables present but bare, and tables with values. Together
// they separate an absent optional table, which stays empty, from a present one, which is created
// and given its defaults.
TEST(LoadBytesTest, DefaultsAndOptionalTables) {
  auto cfg = LoadBytes<ServiceConfig>(kValid);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  // The text sets no port, so the value comes from "default=7070" in the tag.
  EXPECT_EQ(cfg->Port, 7070);
  EXPECT_EQ(cfg->Region, "unknown");
  EXPECT_EQ(cfg->MaxBody, 10485760);
  EXPECT_FALSE(cfg->TestMode);
  // Absent optional tables are not created for the sake of their defaults; code that tests
  // has_value() sees the feature as off.
  EXPECT_FALSE(cfg->Observability.Tracing.has_value());
  EXPECT_FALSE(cfg->Observability.Logging.has_value());
  EXPECT_FALSE(cfg->Observability.Metrics.has_value());
  EXPECT_FALSE(cfg->Pprof.has_value());
  EXPECT_EQ(cfg->Database.Primary, "user:pw@tcp(db)/velto?parseTime=true");

  // A present table without keys gets its defaults; an explicit zero counts as absent. (The
  // top-level keys come first: after kValid they would belong to its last table.)
  cfg = LoadBytes<ServiceConfig>("port = 0\nregion = \"\"\nunknown_key = \"ignored\"\n" + With(R"(
[observability.logging]
[observability.tracing]
sample_rate = 0.0
[observability.metrics]
[unknown_table]
x = 1
)"));
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  // The text says port = 0, which cannot be told from unset once decoded. The default replaces it
  // before min=1 is checked, so no violation is reported.
  EXPECT_EQ(cfg->Port, 7070);
  EXPECT_EQ(cfg->Region, "unknown");
  ASSERT_TRUE(cfg->Observability.Logging.has_value());
  EXPECT_EQ(cfg->Observability.Logging->SampleRate, 1.0);
  EXPECT_EQ(cfg->Observability.Logging->SlowThreshold, std::chrono::seconds(1));
  ASSERT_TRUE(cfg->Observability.Tracing.has_value());
  // The written 0.0 is replaced by the default 0.25. A field with a nonzero default therefore
  // cannot be set to zero from the text.
  EXPECT_EQ(cfg->Observability.Tracing->SampleRate, 0.25);
  ASSERT_TRUE(cfg->Observability.Metrics.has_value());
  // Zero stays here, so a metrics table without a port is valid and distinct from having no
  // metrics table.
  EXPECT_EQ(cfg->Observability.Metrics->PrometheusPort, 0);

  cfg = LoadBytes<ServiceConfig>(With(R"(
[observability.logging]
sample_rate = 1
slow_threshold = "250ms"
)"));
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  // The text holds the integer 1, which a floating-point field accepts as 1.0.
  EXPECT_EQ(cfg->Observability.Logging->SampleRate, 1.0);
  EXPECT_EQ(cfg->Observability.Logging->SlowThreshold, std::chrono::milliseconds(250));
}

// Compares whole error texts, so a missing, extra or reordered message fails the test. An unset
// string with both "required" and "nonempty" yields two messages, one for each directive.
TEST(LoadBytesTest, RuleViolationsAllAtOnceInFieldOrder) {
  struct Case {
    std::string name;
    std::string toml;
    std::string want;
  };
  // Nested fields are named by their C++ member path, such as Observability.Tracing.SampleRate,
  // and not by their TOML keys. The pprof case shows that required fields inside an optional table
  // count once the table is present; kValid has no such table and loads.
  const Case cases[] = {
      {"empty file", "",
       "field \"RedisURL\": required but not set\n"
       "field \"RedisURL\": must not be empty\n"
       "field \"Database.Primary\": required but not set\n"
       "field \"Database.Primary\": must not be empty\n"
       "field \"Control.URL\": required but not set\n"
       "field \"Control.Token\": required but not set"},
      {"empty primary DSN",
       R"(redis_url = "r"
[database]
primary = ""
[control]
url = "u"
token = "t")",
       "field \"Database.Primary\": required but not set\n"
       "field \"Database.Primary\": must not be empty"},
      {"sample rate above maximum", With("[observability.tracing]\nsample_rate = 1.5\n"),
       "field \"Observability.Tracing.SampleRate\": value 1.5 exceeds maximum 1"},
      {"negative logging rate and port beyond range",
       "port = 70000\n" + With("[observability.logging]\nsample_rate = -0.125\n"),
       "field \"Port\": value 70000 exceeds maximum 65535\n"
       "field \"Observability.Logging.SampleRate\": value -0.125 is less than minimum 0"},
      {"negative port", "port = -1\n" + With(""),
       "field \"Port\": value -1 is less than minimum 1"},
      {"pprof table present without keys", With("[pprof]\n"),
       "field \"Pprof.Username\": required but not set\n"
       "field \"Pprof.Password\": required but not set"},
      {"validate error comes after directive errors",
       "redis_url = \"r\"\n[tls]\ncert_file = \"c.pem\"\n[control]\nurl = \"u\"\ntoken = \"t\"\n",
       "field \"Database.Primary\": required but not set\n"
       "field \"Database.Primary\": must not be empty\n"
       "both tls.cert_file and tls.key_file must be provided to enable HTTPS"},
      {"key file alone", With("[tls]\nkey_file = \"k.pem\"\n"),
       "both tls.cert_file and tls.key_file must be provided to enable HTTPS"},
  };
  for (const auto& c : cases) {
    auto cfg = LoadBytes<ServiceConfig>(c.toml);
    // ASSERT leaves the test at once, since reading error() makes sense only for a failed load.
    ASSERT_FALSE(cfg.ok()) << c.name;
    EXPECT_EQ(cfg.error().Text(), c.want) << c.name;
    EXPECT_FALSE(fault::IsFault(cfg.error())) << c.name << ": rule errors are plain";
  }
}

// Decode errors use the dotted TOML key, unlike rule errors, and stop at the first problem. The
// position is that of the value: in port = "7070" the opening quote is the eighth character, hence
// column 8.
TEST(LoadBytesTest, DecodeErrorsCarryLineAndColumnButNoValues) {
  struct Case {
    std::string toml;
    std::string want;
  };
  // The integer 99999999999 fits 64 bits but not the int field, so it is refused while decoding,
  // before the port's max rule could see it.
  const Case cases[] = {
      {"port = \"7070\"\n",
       "failed to unmarshal TOML config: line 1, column 8: port: expected integer, got string"},
      {"[observability.tracing]\nsample_rate = \"high\"\n",
       "failed to unmarshal TOML config: line 2, column 15: observability.tracing.sample_rate: "
       "expected number, got string"},
      {"[database]\nprimary = 42\n",
       "failed to unmarshal TOML config: line 2, column 11: database.primary: expected string, "
       "got integer"},
      {"observability = 3\n",
       "failed to unmarshal TOML config: line 1, column 17: observability: expected table, got "
       "integer"},
      {"[observability.logging]\nslow_threshold = \"soon\"\n",
       "failed to unmarshal TOML config: line 2, column 18: observability.logging.slow_threshold: "
       "time: invalid duration \"soon\""},
      {"[observability.logging]\nslow_threshold = 5\n",
       "failed to unmarshal TOML config: line 2, column 18: observability.logging.slow_threshold: "
       "expected duration text such as \"1s\", got integer"},
      {"port = 99999999999\n",
       "failed to unmarshal TOML config: line 1, column 8: port: integer out of range"},
      // A bare (unquoted) secret is a syntax error that does not repeat it.
      {"[control]\ntoken = s3cr3t-t0k3n\n",
       "failed to unmarshal TOML config: line 2, column 9: Error while parsing value: could not "
       "determine value type"},
      {"a = 1\na = 2\n",
       "failed to unmarshal TOML config: line 2, column 5: Error while parsing key-value pair: "
       "cannot redefine existing integer 'a'"},
  };
  for (const auto& c : cases) {
    auto cfg = LoadBytes<ServiceConfig>(c.toml);
    ASSERT_FALSE(cfg.ok()) << c.toml;
    EXPECT_EQ(cfg.error().Text(), c.want) << c.toml;
    // Decode errors are faults, in contrast to the plain rule errors tested above.
    EXPECT_TRUE(fault::IsFault(cfg.error()));
    // Holds for every row, though only the one with the bare token could break it.
    EXPECT_EQ(cfg.error().Text().find("s3cr3t"), std::string::npos);
  }
}

TEST(LoadBytesTest, SecretsAreNeverEchoed) {
  // Every rule message over DSNs and tokens names only the field.
  const std::string secret = "mysql://root:hunter2@db/velto";
  // The empty redis_url and the missing control.url make the load fail while two other fields hold
  // the secret word, so the error text has a chance to leak it.
  auto cfg = LoadBytes<ServiceConfig>("redis_url = \"\"\n[database]\nprimary = \"" + secret +
                                      "\"\n[control]\ntoken = \"hunter2\"\n");
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().Text(),
            "field \"RedisURL\": required but not set\n"
            "field \"RedisURL\": must not be empty\n"
            "field \"Control.URL\": required but not set");
  EXPECT_EQ(cfg.error().Text().find("hunter2"), std::string::npos);
}

// Sets or removes an environment variable for the lifetime of the object and then puts back the
// earlier state, so that one test's variables do not reach the next. A null value means the
// variable is removed.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may not survive a change to the environment.
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // An empty optional means the variable did not exist, which is kept apart from one that
    // existed with an empty value.
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  // Holds the value from before construction, or nothing if there was none.
  std::optional<std::string> old_;
};

// Typos are ignored as unknown keys, but each is named with the key that was meant: a
// table written in the wrong place gets its place, a misspelt key the nearest spelling,
// and a key like none of them no hint at all.
TEST(UnknownKeysTest, EachTypoNamesItsTableAndTheNearestKey) {
  // Key, table, hint, line.
  using Found = std::tuple<std::string, std::string, std::string, int>;
  // A hint in square brackets names a table's proper place, while a hint without them is a key
  // name that belongs in the same table. An empty table name stands for the top level. Keys below
  // an unknown table are not listed separately: [observability.loging] gives one entry despite its
  // sample_rate.
  struct Case {
    std::string text;
    std::vector<Found> want;
  } cases[] = {
      {"prot = 8080\n", {{"prot", "", "port", 1}}},
      {"[observability.loging]\nsample_rate = 0.5\n", {{"loging", "observability", "logging", 1}}},
      {"[observability.logging]\nsampel_rate = 0.5\nslow_threshold = \"2s\"\n",
       {{"sampel_rate", "observability.logging", "sample_rate", 2}}},
      {"[Database]\nprimary = \"x\"\n", {{"Database", "", "database", 1}}},
      {"[tls]\nCERT_FILE = \"a\"\nkeyfile = \"b\"\n",
       {{"CERT_FILE", "tls", "cert_file", 2}, {"keyfile", "tls", "key_file", 3}}},
      {"zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz = 1\n",
       {{"zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz", "", "", 1}}},
      {"zzzzzzzz = 1\nxyz = 2\n", {{"zzzzzzzz", "", "", 1}, {"xyz", "", "", 2}}},
      // Near enough: two edits always, more for longer names.
      {"pot = 1\nregoin = \"r\"\n", {{"pot", "", "port", 1}, {"regoin", "", "region", 2}}},
      // The observability tables at the top level, where they switch nothing on.
      {"[logging]\nsample_rate = 0.5\n[tracing]\n[metrics]\nprometheus_port = 9090\n",
       {{"logging", "", "[observability.logging]", 1},
        {"tracing", "", "[observability.tracing]", 3},
        {"metrics", "", "[observability.metrics]", 4}}},
      // Wherever a known table's name appears, and as an inline table too.
      {"[database.tls]\ncert_file = \"c\"\n", {{"tls", "database", "[tls]", 1}}},
      {"logging = { sample_rate = 0.5 }\n", {{"logging", "", "[observability.logging]", 1}}},
      // Only a table: a plain value of that name, or a name spelt otherwise, is no table
      // in the wrong place (and nothing known is near it).
      {"logging = true\n[Logging]\n", {{"logging", "", "", 1}, {"Logging", "", "", 2}}},
      {"[pprof]\nusername = \"u\"\npassword = \"p\"\nuser = \"v\"\n",
       {{"user", "pprof", "username", 4}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The document is parsed without being decoded into a record, so these texts need not satisfy
    // ServiceConfig's rules.
    auto doc = ParseDocument(c.text);
    ASSERT_TRUE(doc.ok()) << doc.error().Text();
    std::vector<Found> got;
    for (const UnknownKey& k : UnknownKeys<ServiceConfig>(*doc)) {
      got.emplace_back(k.key, k.table, k.nearest, k.line);
    }
    // Comparing vectors checks the order as well as the contents; entries follow the order of the
    // text.
    EXPECT_EQ(got, c.want);
  }
}

TEST(UnknownKeysTest, AreLoggedOnceEachAndOtherwiseIgnored) {
  std::vector<std::string> lines;
  // The handler holds a reference to the local vector, so it must be replaced before the vector
  // goes out of scope.
  logger::testonly::Reset(logger::NewTextHandler(
      logger::Level::kDebug, [&lines](std::string_view l) { lines.emplace_back(l); }));
  auto cfg = LoadBytes<ServiceConfig>("prot = 8080\nzzzzzzzz = 1\n" +
                                      With("[observability.loging]\nsampel_rate = 0.5\n"
                                           "[logging]\nsample_rate = 0.5\n"));
  // Done before the first ASSERT, which could return from the test and leave the logger with a
  // handler that refers to a destroyed vector.
  logger::testonly::Reset();
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  // The misspelt "prot" has no effect on Port, which gets its default.
  EXPECT_EQ(cfg->Port, 7070);
  EXPECT_FALSE(cfg->Observability.Logging.has_value());
  // In the order of the text, each line of the same shape, with or without a hint.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("level=WARN"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("msg=\"unknown configuration key ignored\" key=prot "
                          "table=\"(top level)\" nearest=port line=1"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("msg=\"unknown configuration key ignored\" key=zzzzzzzz "
                          "table=\"(top level)\" nearest=\"\" line=2"),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find("key=loging table=observability nearest=logging line=10"),
            std::string::npos)
      << lines[2];
  EXPECT_NE(lines[3].find("msg=\"unknown configuration key ignored\" key=logging "
                          "table=\"(top level)\" nearest=[observability.logging] line=12"),
            std::string::npos)
      << lines[3];

  // A text that fails its rules still names its typos: "primray" is why primary is unset.
  lines.clear();
  logger::testonly::Reset(logger::NewTextHandler(
      logger::Level::kDebug, [&lines](std::string_view l) { lines.emplace_back(l); }));
  auto bad = LoadBytes<ServiceConfig>("redis_url = \"r\"\n[database]\nprimray = \"dsn\"\n");
  logger::testonly::Reset();
  EXPECT_FALSE(bad.ok());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("key=primray table=database nearest=primary"), std::string::npos)
      << lines[0];
}

// The lookup function stands in for the environment, so the cases do not depend on the machine. It
// returns an empty string for unknown names, which makes unset and empty variables expand alike.
TEST(ExpandTest, ShellRules) {
  const auto lookup = [](std::string_view name) -> std::string {
    // HOME sits next to both a slash and a letter in the cases: "$HOME/x" ends the name at the
    // slash, while "${HOME}x" needs braces to keep the x out of it.
    if (name == "HOME") return "/home/v";
    if (name == "A_1") return "x";
    if (name == "*") return "star";
    if (name == "a b") return "spaced";
    return "";
  };
  struct Case {
    std::string in;
    std::string want;
  };
  // A name without braces is a run of letters, digits and underscores, or a single special
  // character or digit. A "$" with no name after it, as in "$ 5" or "$%", stays as written,
  // whereas "$$" looks up the name "$" and here gives nothing.
  const Case cases[] = {
      {"plain", "plain"},
      {"$HOME/x", "/home/v/x"},
      {"${HOME}x", "/home/vx"},
      {"$A_1.$A_1", "x.x"},
      {"$UNSET!", "!"},
      {"${UNSET}", ""},
      {"a$1b", "ab"},    // one digit is a special parameter
      {"a$12b", "a2b"},  // only one digit
      {"$*", "star"},
      {"${*}", "star"},
      {"${a b}", "spaced"},  // in braces, everything up to "}"
      {"x${}y", "xy"},
      {"x${HOME", "xHOME"},  // unclosed: only "${" goes
      {"cost: $", "cost: $"},
      {"$ 5", "$ 5"},
      {"$%", "$%"},
      {"$$", ""},
      {"p@ss$wOrd", "p@ss"},  // a "$" in a literal password eats the rest of the name
  };
  for (const auto& c : cases) EXPECT_EQ(Expand(c.in, lookup), c.want) << c.in;
}

TEST(ExpandTest, AppliesToTheWholeTextBeforeDecoding) {
  // Constructed before the load, since expansion reads the environment at that moment. The objects
  // restore it in reverse order at the end of the test.
  ScopedEnv dsn("VELTO_TEST_DSN", "user:pw@tcp(db:3306)/velto?parseTime=true");
  ScopedEnv port("VELTO_TEST_PORT", "8080");
  ScopedEnv unset("VELTO_TEST_UNSET", nullptr);
  auto cfg = LoadBytes<ServiceConfig>(R"(
port = $VELTO_TEST_PORT
redis_url = "redis://$VELTO_TEST_UNSET:6379/${VELTO_TEST_UNSET}0"
[database]
primary = "${VELTO_TEST_DSN}"
readonly_replica = "a$1b"
[control]
url = "http://ctrl"
token = "t"
)");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  // The port stands unquoted in the text as $VELTO_TEST_PORT. It decodes as an integer only
  // because the digits are put in before the TOML is parsed.
  EXPECT_EQ(cfg->Port, 8080);
  // The colon ends the first unset name. The second needs its braces, or the following 0 would be
  // read as part of the name and vanish with it.
  EXPECT_EQ(cfg->RedisURL, "redis://:6379/0");
  EXPECT_EQ(cfg->Database.Primary, "user:pw@tcp(db:3306)/velto?parseTime=true");
  // The "$1" inside the quotes is replaced too, as expansion pays no heed to TOML strings.
  EXPECT_EQ(cfg->Database.ReadonlyReplica, "ab");
}

// Gives each test a directory of its own files and captures the log in lines_. The captured
// handler refers to the fixture, so it lives no longer than the span between SetUp and TearDown.
class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time from sharing a directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("velto-config-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    logger::testonly::Reset(logger::NewTextHandler(
        logger::Level::kDebug, [this](std::string_view l) { lines_.emplace_back(l); }));
  }
  void TearDown() override {
    // Comes first so that the logger lets go of the handler that writes to lines_ before the
    // fixture is destroyed.
    logger::testonly::Reset();
    std::filesystem::remove_all(dir_);
  }
  std::string Write(const std::string& name, const std::string& text) {
    const auto path = dir_ / name;
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // file is complete when the path is returned.
    std::ofstream(path) << text;
    return path.string();
  }
  std::filesystem::path dir_;
  std::vector<std::string> lines_;
};

// The name is tested before the file is opened, by its exact ending and with regard to case.
TEST_F(LoadTest, ReadsOnlyTomlFiles) {
  const std::string path = Write("velto.toml", kValid);
  auto cfg = Load<ServiceConfig>(path);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  EXPECT_EQ(cfg->Control.URL, "http://ctrl");
  // One entry for a clean load, because kValid has no unknown keys to add more.
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("msg=\"using config\""), std::string::npos) << lines_[0];
  EXPECT_NE(lines_[0].find("path=" + path), std::string::npos) << lines_[0];

  for (const std::string bad :
       {"velto.TOML", "velto.toml.bak", "velto", "dir.toml/velto", "velto.yaml"}) {
    // For "dir.toml/velto" the file written is "x" and the path becomes x.toml/velto, which does
    // not exist. It is still refused for its ending and not for being missing, so ".toml" in a
    // directory name does not count.
    auto refused = Load<ServiceConfig>(Write(bad == "dir.toml/velto" ? "x" : bad, kValid) +
                                       (bad == "dir.toml/velto" ? ".toml/velto" : ""));
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(refused.error().Text(), "failed to read config: only .toml files are supported")
        << bad;
    EXPECT_TRUE(fault::IsFault(refused.error()));
  }
  // The count is still one from the first load: a refused path is not logged as the config in use.
  EXPECT_EQ(lines_.size(), 1u);
}

// Covers a file that cannot be opened and a path that opens but cannot be read. Both names end in
// .toml, so they get past the check on the name.
TEST_F(LoadTest, UnreadableFiles) {
  const std::string missing = (dir_ / "missing.toml").string();
  auto cfg = Load<ServiceConfig>(missing);
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().Text(), "failed to read config file: " + missing + ": open " + missing +
                                    ": No such file or directory");
  // The internal message is the layer's own text without the system's reason, which appears only
  // in the full text.
  EXPECT_EQ(fault::InternalMessage(cfg.error()), "failed to read config file: " + missing);

  const std::string directory = (dir_ / "conf.toml").string();
  // A directory with a .toml name opens for reading, and the failure comes from the read that
  // follows, hence "read" and not "open" in the message.
  std::filesystem::create_directories(directory);
  cfg = Load<ServiceConfig>(directory);
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().Text(), "failed to read config file: " + directory + ": read " + directory +
                                    ": Is a directory");
  EXPECT_TRUE(lines_.empty());
}

// Records that exercise the directive engine beyond the shared sections.
struct Limits {
// The tags hold awkward forms on purpose. The trailing bar in "fast|safe|" adds the empty string
// to the choices, "min=abc" is no number and is reported as an error of the rule, and unknown or
// blank directives have no effect. Wait's maximum is in nanoseconds: 120000000000 is two minutes.
#define LIMITS_FIELDS(F)                                              \
  F(std::string, Level, "level", "oneof=debug|info|warn")             \
  F(std::string, Mode, "mode", "default=fast, oneof=fast|safe|")      \
  F(std::vector<std::string>, Hosts, "hosts", "nonempty,min=2,max=3") \
  F(std::string, Name, "name", "min=2,max=4.5")                       \
  F(double, Ratio, "ratio", "min=abc")                                \
  F(uint16_t, Small, "small", "default=7,max=10")                     \
  F(::velto::Duration, Wait, "wait", "default=90s,max=120000000000")  \
  F(bool, On, "on", "default=true, unknown_directive, ,")             \
  F(float, Scale, "scale", "default=0.5")
  VELTO_CONFIG_FIELDS(Limits, LIMITS_FIELDS)
};

struct Outer {
// Puts "required" on a plain record and on an optional one, and nests Limits so that paths such as
// "Limits.Level" appear in messages.
#define OUTER_FIELDS(F)                                                \
  F(::velto::config::TLS, Plain, "plain", "required")                  \
  F(std::optional<::velto::config::TLS>, Needed, "needed", "required") \
  F(::velto::config::Limits, Limits, "limits", "")
  VELTO_CONFIG_FIELDS(Outer, OUTER_FIELDS)
};

// The first load breaks rules of several kinds at once. The second repairs them except for Ratio's
// tag and an empty host list, so what remains shows that the corrected fields raise nothing.
TEST(DirectiveTest, RulesOfEveryKind) {
  auto cfg = LoadBytes<Outer>(R"(
[limits]
level = "trace"
hosts = ["a"]
name = "abcdefgh"
wait = "3m"
small = 11
)");
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().Text(),
            "field \"Plain\": required but not set\n"
            "field \"Needed\": required but not set\n"
            "field \"Limits.Level\": value \"trace\" must be one of [debug, info, warn]\n"
            "field \"Limits.Hosts\": length 1 is less than minimum 2\n"
            "field \"Limits.Name\": length 8 exceeds maximum 4.5\n"
            "field \"Limits.Ratio\": invalid min value \"abc\": parsing \"abc\": invalid syntax\n"
            "field \"Limits.Small\": value 11 exceeds maximum 10\n"
            "field \"Limits.Wait\": value 180000000000 exceeds maximum 120000000000");

  cfg = LoadBytes<Outer>(R"(
[plain]
disabled = true
[needed]
[limits]
level = "info"
mode = ""
hosts = []
name = "abcd"
)");
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().Text(),
            "field \"Limits.Hosts\": must not be empty\n"
            "field \"Limits.Hosts\": length 0 is less than minimum 2\n"
            "field \"Limits.Ratio\": invalid min value \"abc\": parsing \"abc\": invalid syntax");
}

TEST(DirectiveTest, MinAndMaxHoldAtTheirValues) {
  // Each limit a step below or at its value loads, a step beyond it is refused. (Ratio's
  // broken rule is reported on every load of the record.)
  const std::string ratio =
      "field \"Limits.Ratio\": invalid min value \"abc\": parsing \"abc\": invalid syntax";
  // The first three members fill the [limits] table, "more" being a whole extra line or nothing.
  // The last is the full error text.
  struct Row {
    std::string hosts, name, more;
    std::string want;
  };
  const std::string two = R"(["a", "b"])";
  // Ratio's message falls between the others by field order: after Hosts and Name, before Small
  // and Wait. The last row exceeds Wait's limit by a single nanosecond.
  const Row rows[] = {
      {two, "ab", "", ratio},
      {R"(["a", "b", "c"])", "ab", "", ratio},
      {R"(["a", "b", "c", "d"])", "ab", "",
       "field \"Limits.Hosts\": length 4 exceeds maximum 3\n" + ratio},
      {two, "a", "", "field \"Limits.Name\": length 1 is less than minimum 2\n" + ratio},
      {two, "abcd", "", ratio},
      {two, "abcde", "", "field \"Limits.Name\": length 5 exceeds maximum 4.5\n" + ratio},
      {two, "ab", "small = 9", ratio},
      {two, "ab", "small = 10", ratio},
      {two, "ab", "small = 11", ratio + "\nfield \"Limits.Small\": value 11 exceeds maximum 10"},
      {two, "ab", "wait = \"2m\"", ratio},
      {two, "ab", "wait = \"120000000001ns\"",
       ratio + "\nfield \"Limits.Wait\": value 120000000001 exceeds maximum 120000000000"},
  };
  for (const Row& r : rows) {
    const std::string limits =
        "level = \"info\"\nhosts = " + r.hosts + "\nname = \"" + r.name + "\"\n" + r.more + "\n";
    SCOPED_TRACE(limits);
    // [plain] and [needed] are filled in so that Outer's own "required" rules stay quiet and only
    // Limits shows in the error.
    auto cfg = LoadBytes<Outer>("[plain]\ndisabled = true\n[needed]\n[limits]\n" + limits);
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error().Text(), r.want);
  }

  // A port of 1 and of 65535 loads, 65536 does not.
  for (int port : {1, 65535}) {
    auto cfg = LoadBytes<ServiceConfig>("port = " + std::to_string(port) + "\n" + With(""));
    ASSERT_TRUE(cfg.ok()) << port << ": " << cfg.error().Text();
    EXPECT_EQ(cfg->Port, port);
  }
  EXPECT_EQ(LoadBytes<ServiceConfig>("port = 65536\n" + With("")).error().Text(),
            "field \"Port\": value 65536 exceeds maximum 65535");
  // A sample rate of exactly 1 loads.
  auto cfg = LoadBytes<ServiceConfig>(With("[observability.tracing]\nsample_rate = 1.0\n"));
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
}

TEST(DirectiveTest, DefaultsOfEveryKind) {
  // The load fails on its rules and so yields no record to look at. The defaults are therefore
  // examined by calling ApplyDefaults directly on a fresh one.
  auto cfg = LoadBytes<Limits>("on = false\n");
  ASSERT_FALSE(cfg.ok());  // Ratio's broken bound and the empty hosts list
  Limits plain;
  // An Error tests true when it holds an error, so false here means that all defaults were
  // applied.
  ASSERT_FALSE(internal::ApplyDefaults(plain));
  EXPECT_EQ(plain.Mode, "fast");
  EXPECT_EQ(plain.Small, 7);
  EXPECT_EQ(plain.Wait, std::chrono::seconds(90));
  EXPECT_TRUE(plain.On);  // false is zero: the default applies
  EXPECT_EQ(plain.Scale, 0.5f);
}

// Two defaults that cannot be stored: "70x" is not a number, and 300 is beyond the 127 an int8_t
// can hold.
struct BrokenDefault {
#define BROKEN_DEFAULT_FIELDS(F)      \
  F(int, Port, "port", "default=70x") \
  F(int8_t, Tiny, "tiny", "default=300")
  VELTO_CONFIG_FIELDS(BrokenDefault, BROKEN_DEFAULT_FIELDS)
};

struct BrokenDuration {
#define BROKEN_DURATION_FIELDS(F) F(::velto::Duration, Wait, "wait", "default=ages")
  VELTO_CONFIG_FIELDS(BrokenDuration, BROKEN_DURATION_FIELDS)
};

struct BrokenMap {
  using Labels = std::map<std::string, std::string>;
#define BROKEN_MAP_FIELDS(F) F(Labels, Tags, "tags", "default=a")
  VELTO_CONFIG_FIELDS(BrokenMap, BROKEN_MAP_FIELDS)
};

// A broken default stops the load at the first such field, unlike broken bounds, which are
// collected with the rule errors. Only fields still at zero have their default parsed.
TEST(DirectiveTest, BrokenDefaultsAreLayeredErrors) {
  auto a = LoadBytes<BrokenDefault>("");
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().Text(),
            "failed to apply defaults: field \"Port\": invalid default \"70x\": parsing \"70x\": "
            "invalid syntax");
  EXPECT_TRUE(fault::IsFault(a.error()));
  // Setting the port skips its default, which lets the load get as far as Tiny.
  auto t = LoadBytes<BrokenDefault>("port = 1\n");
  EXPECT_EQ(t.error().Text(),
            "failed to apply defaults: field \"Tiny\": invalid default \"300\": parsing \"300\": "
            "value out of range");
  auto d = LoadBytes<BrokenDuration>("");
  EXPECT_EQ(d.error().Text(),
            "failed to apply defaults: field \"Wait\": invalid default \"ages\": time: invalid "
            "duration \"ages\"");
  auto m = LoadBytes<BrokenMap>("");
  EXPECT_EQ(
      m.error().Text(),
      "failed to apply defaults: field \"Tags\": invalid default \"a\": unsupported kind map");
  // With the table present the map is not empty, so the unusable default is never looked at and
  // the load succeeds.
  auto present = LoadBytes<BrokenMap>("[tags]\nx = \"y\"\n");
  ASSERT_TRUE(present.ok());
  EXPECT_EQ(present->Tags.at("x"), "y");
}

// Offset has a malformed default, Ratio a sound default with a malformed bound, so the two stages
// can fail one after the other.
struct SignPair {
#define SIGN_PAIR_FIELDS(F)               \
  F(int, Offset, "offset", "default=+-5") \
  F(double, Ratio, "ratio", "default=1,min=+-1")
  VELTO_CONFIG_FIELDS(SignPair, SIGN_PAIR_FIELDS)
};

// The number rules of defaults and bounds are the shared ones (pkg/base/parse.h): one sign
// at most, "+" included, and no sign at all on an unsigned field.
TEST(DirectiveTest, NumbersFollowTheSharedRules) {
  struct Case {
    std::string_view text;
    std::string_view signedError;    // "" when it reads as an int8_t
    std::string_view unsignedError;  // "" when it reads as a uint8_t
    std::string_view numberError;    // "" when it reads as a double
  };
  constexpr std::string_view kSyntax = "invalid syntax";
  constexpr std::string_view kRange = "value out of range";
  // Each text is read three ways, and the kind of failure may differ. "-129" is out of range for
  // int8_t but bad syntax for an unsigned field, which takes no sign; "1e999" is bad syntax for
  // whole numbers but out of range for a double.
  for (const Case& c : {
           Case{"5", "", "", ""},
           Case{"+5", "", kSyntax, ""},
           Case{"-5", "", kSyntax, ""},
           Case{"+-5", kSyntax, kSyntax, kSyntax},
           Case{"-+5", kSyntax, kSyntax, kSyntax},
           Case{"--5", kSyntax, kSyntax, kSyntax},
           Case{"++5", kSyntax, kSyntax, kSyntax},
           Case{"+", kSyntax, kSyntax, kSyntax},
           Case{"", kSyntax, kSyntax, kSyntax},
           Case{"300", kRange, kRange, ""},
           Case{"-129", kRange, kSyntax, ""},
           Case{"0.5", kSyntax, kSyntax, ""},
           Case{"+-0.5", kSyntax, kSyntax, kSyntax},
           Case{"1e999", kSyntax, kSyntax, kRange},
       }) {
    SCOPED_TRACE(c.text);
    const auto text = [](const Error& err) { return err ? err.Text() : std::string(); };
    // Builds the full expected text from the kind, or an empty string for success, to match what
    // the lambda above makes of an empty Error.
    const auto want = [&c](std::string_view kind) {
      return kind.empty() ? std::string()
                          : "parsing \"" + std::string(c.text) + "\": " + std::string(kind);
    };
    int64_t i = 0;
    // The limits are those of int8_t, and 255 below is that of uint8_t. The parsers work in 64
    // bits and leave the narrowing to the caller's range.
    EXPECT_EQ(text(internal::ParseSigned(c.text, -128, 127, i)), want(c.signedError));
    uint64_t u = 0;
    EXPECT_EQ(text(internal::ParseUnsigned(c.text, 255, u)), want(c.unsignedError));
    double d = 0;
    EXPECT_EQ(text(internal::ParseNumber(c.text, d)), want(c.numberError));
  }

  // As a user meets them: the default and the bound name their field.
  auto bad = LoadBytes<SignPair>("");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(),
            "failed to apply defaults: field \"Offset\": invalid default \"+-5\": parsing "
            "\"+-5\": invalid syntax");
  // A nonzero offset keeps its default from being parsed. Ratio then takes its default of 1, and
  // the load fails only when the bound "+-1" is read.
  bad = LoadBytes<SignPair>("offset = -5\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(),
            "field \"Ratio\": invalid min value \"+-1\": parsing \"+-1\": invalid syntax");
}

TEST(DirectiveTest, ParsesDirectiveLists) {
  // Blank parts disappear, spaces around a part are cut, and only the first "=" separates, so
  // "default=a=b" keeps "a=b" as its value.
  EXPECT_EQ(ParseDirectives(" required , ,min=1,default=a=b,oneof=x|y "),
            (std::vector<Directive>{
                {"required", ""}, {"min", "1"}, {"default", "a=b"}, {"oneof", "x|y"}}));
  EXPECT_TRUE(ParseDirectives("").empty());
  EXPECT_EQ(internal::FormatFloat(0.25), "0.25");
  EXPECT_EQ(internal::FormatFloat(1), "1");
  EXPECT_EQ(internal::FormatFloat(65535), "65535");
  // Large and small magnitudes are written out in full, without an exponent.
  EXPECT_EQ(internal::FormatFloat(1e21), "1000000000000000000000");
  EXPECT_EQ(internal::FormatFloat(1e-7), "0.0000001");
}

}  // namespace
}  // namespace velto::config
