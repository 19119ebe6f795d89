#include "pkg/clickhouse/dsn.h"

#include <gtest/gtest.h>

namespace velto::clickhouse {
namespace {

TEST(ParseDSN, Accepted) {
  auto d = ParseDSN(
      "http://ana:p%40ss:w@rd@h1:8124,h2,[::1]:9000/analytics?compress=gzip&max_threads=4&"
      "dial_timeout=2s&connection_open_strategy=round_robin&readonly=1&debug=true");
  ASSERT_TRUE(d.ok()) << d.error().Text();
  EXPECT_EQ(d->scheme, "http");
  EXPECT_EQ(d->addresses, (std::vector<std::string>{"h1:8124", "h2:8123", "[::1]:9000"}));
  EXPECT_EQ(d->database, "analytics");
  EXPECT_EQ(d->username, "ana");
  EXPECT_EQ(d->password, "p@ss:w@rd");
  EXPECT_EQ(d->compression, "gzip");
  EXPECT_EQ(d->dialTimeout, std::chrono::seconds(2));
  EXPECT_TRUE(d->roundRobin);
  EXPECT_TRUE(d->debug);
  EXPECT_EQ(d->settings, (std::vector<std::pair<std::string, std::string>>{{"max_threads", "4"},
                                                                           {"readonly", "1"}}));

  struct Case {
    std::string dsn;
    std::string scheme;
    std::string address;
    std::string database;
  };
  const std::vector<Case> cases = {
      {"https://u@host", "https", "host:8443", ""},
      {"clickhouse://host/db/", "http", "host:8123", "db"},
      {"clickhouse://host?secure=true", "https", "host:8443", ""},
      {"http://127.0.0.1:18123", "http", "127.0.0.1:18123", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto got = ParseDSN(c.dsn);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->scheme, c.scheme);
    EXPECT_EQ(got->addresses.at(0), c.address);
    EXPECT_EQ(got->database, c.database);
  }
}

TEST(ParseDSN, Refused) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"host:8123", "clickhouse DSN: missing scheme (http:// or https://)"},
      {"tcp://host", "clickhouse DSN: unsupported scheme \"tcp\" (http or https)"},
      {"http://", "clickhouse DSN: empty address"},
      {"http://a,,b", "clickhouse DSN: empty address"},
      {"http://host:0", "clickhouse DSN: invalid port in address host:0"},
      {"http://host:http", "clickhouse DSN: invalid port in address host:http"},
      {"http://host/a/b", "clickhouse DSN: path must name one database"},
      {"http://host?compress=lz4",
       "clickhouse DSN: compression \"lz4\" is not offered over HTTP (gzip, deflate, br, zstd)"},
      {"http://host?dial_timeout=soon",
       "clickhouse DSN: dial_timeout must be a duration such as 5s"},
      {"http://host?bad%20name=1", "clickhouse DSN: invalid setting name \"bad name\""},
      {"http://host?skip_verify=true",
       "clickhouse DSN: skip_verify is not supported: the server's certificate is always verified"},
      {"http://u:%zz@host", "clickhouse DSN: invalid password escape"},
  };
  for (const auto& [dsn, text] : cases) {
    SCOPED_TRACE(dsn);
    auto got = ParseDSN(dsn);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), text);
  }
  auto secret = ParseDSN("http://u:hunter2@host:bad");
  ASSERT_FALSE(secret.ok());
  EXPECT_EQ(secret.error().Text().find("hunter2"), std::string::npos)
      << "errors never show the password";
}

}  // namespace
}  // namespace velto::clickhouse
