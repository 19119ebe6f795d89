/*
 * GoogleTest cases that feed connection strings to ParseDSN and check either the fields and
 * accessors of the result or the text of the error. The tests share no state, so their order does
 * not matter. Fixed examples cover accepted forms, defaults and refusals, and a final loop mutates
 * valid strings with a repeatable generator. Marker passwords run through the failing inputs, so
 * an error message that starts quoting credentials breaks a test here.
 */
#include "pkg/mysql/dsn.h"

#include <gtest/gtest.h>

#include "pkg/base/quote.h"

namespace velto::mysql {
namespace {

using namespace std::chrono_literals;

TEST(ParseDSN, FullForm) {
  auto d = ParseDSN(
      "app:s3cr@t:x@tcp(10.0.0.1:3307)/"
      "velto?parseTime=true&timeout=5s&readTimeout=1m&charset=utf8mb4,utf8&collation=utf8mb4_bin");
  ASSERT_TRUE(d.ok()) << d.error().Text();
  EXPECT_EQ(d->User, "app");
  // The first ':' ends the user name, so the later one in "s3cr@t:x" stays in the password.
  EXPECT_EQ(d->Passwd, "s3cr@t:x");  // the last '@' separates the credentials
  EXPECT_EQ(d->Net, "tcp");
  EXPECT_EQ(d->Host(), "10.0.0.1");
  EXPECT_EQ(d->Port(), 3307u);
  EXPECT_EQ(d->DBName, "velto");
  EXPECT_TRUE(d->ParseTime);
  EXPECT_EQ(d->Timeout, 5s);
  EXPECT_EQ(d->ReadTimeout, 60s);
  // Of the list "utf8mb4,utf8" the parser keeps the text before the first comma.
  EXPECT_EQ(d->Charset, "utf8mb4");
  EXPECT_EQ(d->Collation, "utf8mb4_bin");
  // Redacted writes back no parameter except parseTime, so the time-outs, charset and collation
  // are absent from the expected text.
  EXPECT_EQ(d->Redacted(), "app:***@tcp(10.0.0.1:3307)/velto?parseTime=true");
}

TEST(ParseDSN, Defaults) {
  // Nothing stands before the slash, so the network keeps its initial "tcp" and the empty address
  // is filled in afterwards.
  auto d = ParseDSN("/db");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->Net, "tcp");
  EXPECT_EQ(d->Addr, "127.0.0.1:3306");
  EXPECT_EQ(d->Port(), 3306u);
  EXPECT_FALSE(d->ParseTime);
  auto ipv6 = ParseDSN("u@tcp([::1]:4000)/db");
  ASSERT_TRUE(ipv6.ok());
  EXPECT_EQ(ipv6->Host(), "::1");
  EXPECT_EQ(ipv6->Port(), 4000u);
  // The path has slashes of its own; the last '/' before the '?' is the one that starts the
  // database name.
  auto unix = ParseDSN("u:p@unix(/run/mysqld/mysqld.sock)/db?parseTime=1");
  ASSERT_TRUE(unix.ok());
  EXPECT_EQ(unix->Net, "unix");
  EXPECT_EQ(unix->Addr, "/run/mysqld/mysqld.sock");
  EXPECT_TRUE(unix->ParseTime);
}

TEST(ParseDSN, ErrorsNeverEchoTheSecret) {
  // The marker also sits in a parameter name and in a tls value, because a message that repeats a
  // refused parameter could expose a misplaced secret.
  const char* bad[] = {
      "user:hunter2@tcp(127.0.0.1:3306)",                     // no slash
      "user:hunter2@udp(127.0.0.1:3306)/db",                  // unknown network
      "user:hunter2@tcp(127.0.0.1:3306/db",                   // unterminated address
      "user:hunter2@tcp(127.0.0.1:3306)/db?parseTime=maybe",  // bad bool
      "user:hunter2@tcp(127.0.0.1:3306)/db?timeout=soon",     // bad duration
      "user:hunter2@tcp(127.0.0.1:3306)/db?hunter2=1",        // unknown parameter
      "user:hunter2@tcp(127.0.0.1:3306)/db?tls=hunter2",      // bad tls
      "user:hunter2@tcp(127.0.0.1:3306)/db?loc=Local",        // only UTC
      "user:hunter2@tcp(127.0.0.1:3306)/db?parseTime=%zz",    // bad escape
      "user:hunter2@tcp(127.0.0.1:33o6)/db",                  // bad port
  };
  for (const char* dsn : bad) {
    SCOPED_TRACE(dsn);
    auto d = ParseDSN(dsn);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().Text().find("hunter2"), std::string::npos) << d.error().Text();
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(d.error().Text().rfind("invalid DSN: ", 0), 0u) << d.error().Text();
  }
}

// A port that is no port fails where the DSN is read, not as a connection to 3306.
TEST(ParseDSN, PortsAreDigitsInRange) {
  struct Case {
    std::string_view addr;
    unsigned port;  // 0: refused
  };
  for (const Case& c : {
           // No ':' after the host means the default port, while a ':' with nothing behind it is
           // refused: "h" gives 3306, "h:" fails. In "[::1]" the last ':' lies before the ']', so
           // it counts as part of the host. The twenty-digit number exceeds 64 bits and must be
           // refused, not wrapped into range.
           Case{"h:1", 1},
           Case{"h:65535", 65535},
           Case{"h", kDefaultPort},
           Case{"[::1]", kDefaultPort},
           Case{"[::1]:4000", 4000},
           Case{"h:", 0},
           Case{"h:abc", 0},
           Case{"h:3306x", 0},
           Case{"h:+1", 0},
           Case{"h:-1", 0},
           Case{"h: 1", 0},
           Case{"h:0", 0},
           Case{"h:65536", 0},
           Case{"h:99999999999999999999", 0},
           Case{"[::1]:x", 0},
           Case{"[::1]:", 0},
           Case{"db:70000", 0},
           Case{"db:33o6", 0},
           Case{"h:\t1", 0},
       }) {
    SCOPED_TRACE(c.addr);
    auto d = ParseDSN("u:hunter2@tcp(" + std::string(c.addr) + ")/db");
    if (c.port == 0) {
      ASSERT_FALSE(d.ok());
      // The message names the port and its address, so that each mistake reads apart.
      const std::string port(c.addr.substr(c.addr.rfind(':') + 1));
      // Comparing the whole text also proves that the password is absent. The expected text goes
      // through the parser's own Quote, so the tab case holds however Quote writes a tab.
      EXPECT_EQ(d.error().Text(), "invalid DSN: invalid port " + Quote(port) + " in address " +
                                      Quote(c.addr) + ": a port is a number from 1 to 65535");
    } else {
      ASSERT_TRUE(d.ok()) << d.error().Text();
      EXPECT_EQ(d->Port(), c.port);
    }
  }
  // The three an operator met, each named as written.
  for (std::string_view port : {"0", "70000", "33o6"}) {
    auto d = ParseDSN("velto:pw@tcp(db:" + std::string(port) + ")/velto?parseTime=true");
    ASSERT_FALSE(d.ok());
    // The quotes are spelled out here instead of calling Quote, so a change in its style for plain
    // text shows up.
    EXPECT_EQ(d.error().Text(), "invalid DSN: invalid port \"" + std::string(port) +
                                    "\" in address \"db:" + std::string(port) +
                                    "\": a port is a number from 1 to 65535");
  }
  // A socket path is no host:port.
  auto unix = ParseDSN("u@unix(/run/my:sql.sock)/db");
  ASSERT_TRUE(unix.ok()) << unix.error().Text();
  // Port gives 0 for a network other than tcp, and the parser skips the port check there, so
  // ":sql.sock" is not refused.
  EXPECT_EQ(unix->Port(), 0u);
}

TEST(ParseDSN, SlashInsideParameterValue) {
  auto d = ParseDSN("u:p@tcp(h:1)/db?parseTime=true&timeout=1s");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->DBName, "db");
  // The separator is searched for in the raw text and the name is unescaped afterwards, so "%2F"
  // can put a slash into a database name.
  auto withEscapes = ParseDSN("u:p@tcp(h:1)/my%2Fdb?collation=utf8mb4_bin");
  ASSERT_TRUE(withEscapes.ok());
  EXPECT_EQ(withEscapes->DBName, "my/db");
}

}  // namespace
}  // namespace velto::mysql

namespace velto::mysql {
namespace {

// Random edits of valid DSNs: parsing never crashes and no error text shows the password.
TEST(ParseDSN, RandomEditsNeverLeakThePassword) {
  const std::string seeds[] = {
      "app:pw-Secret9@tcp(127.0.0.1:3306)/velto?parseTime=true&timeout=5s",
      "app:pw-Secret9@unix(/run/mysqld.sock)/velto?collation=utf8mb4_bin&tls=skip-verify",
      "app:pw-Secret9@/velto",
  };
  const std::string alphabet = "@:/()?&=%[]., abc019+-";
  // A fixed start makes each run produce the same edits, so a failure can be repeated. It must not
  // be zero: the shifts and xors below would then yield zero for ever.
  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&]() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int i = 0; i < 20000; ++i) {
    std::string s = seeds[next() % 3];
    int edits = 1 + static_cast<int>(next() % 4);
    // An erase can empty the string, and the modulo by its size would then divide by zero.
    for (int e = 0; e < edits && !s.empty(); ++e) {
      size_t at = next() % s.size();
      switch (next() % 3) {
        case 0:
          s.erase(at, 1);
          break;
        case 1:
          s.insert(at, 1, alphabet[next() % alphabet.size()]);
          break;
        default:
          s[at] = alphabet[next() % alphabet.size()];
      }
    }
    auto d = ParseDSN(s);
    // An edited string may be refused or still parse, and both outcomes are checked. Errors are
    // searched for the tail "Secret9", which survives edits to "pw-". Passwords under six
    // characters are passed over because they can match by chance, as "p" does in the user "app".
    if (!d.ok()) {
      ASSERT_EQ(d.error().Text().find("Secret9"), std::string::npos) << s;
    } else if (d->Passwd.size() >= 6) {
      // (An edit may turn the secret into part of the user name; that is not a password.)
      ASSERT_EQ(d->Redacted().find(d->Passwd), std::string::npos) << s;
    }
  }
}

}  // namespace
}  // namespace velto::mysql
