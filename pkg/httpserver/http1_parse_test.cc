// How a parsed request head frames its body, decided on the head alone. Over a socket, Beast's
// own checks refuse some of these heads before the server's rules are reached (a length beside
// chunked, for one), so the rules are driven here directly: a parser under them that grew more
// lenient must not let a second framing through.
#include "pkg/httpserver/http1_parse.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/strings.h"

namespace velto::httpserver::internal {
namespace {

using Kind = Framing::Kind;
using Fields = std::vector<std::pair<std::string, std::string>>;

// A head with `fields`, with what the parser records of them alongside (the framing fields
// counted, the transfer codings named, lower-case).
RequestHeadParser Head(int version, const Fields& fields) {
  RequestHeadParser head;
  head.method = "POST";
  head.target = "/";
  head.version = version;
  for (const auto& [name, value] : fields) {
    head.fields.emplace_back(name, value);
    if (EqualFold(name, "Content-Length")) {
      ++head.contentLengthFields;
      const std::string_view digits = Trim(value, kBlanks);
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        head.contentLengthDigitsOnly = false;
      }
    } else if (EqualFold(name, "Transfer-Encoding")) {
      ++head.transferEncodingFields;
      for (std::string_view rest = value; !rest.empty();) {
        const size_t comma = std::min(rest.find(','), rest.size());
        head.transferCodings.push_back(AsciiLower(Trim(rest.substr(0, comma), kBlanks)));
        rest = comma < rest.size() ? rest.substr(comma + 1) : std::string_view();
      }
    }
  }
  return head;
}

const char* Name(Kind k) {
  switch (k) {
    case Kind::kNone:
      return "none";
    case Kind::kLength:
      return "length";
    case Kind::kChunked:
      return "chunked";
    case Kind::kBad:
      return "bad";
    case Kind::kNotImplemented:
      return "not implemented";
  }
  return "?";
}

TEST(RequestFraming, EachHeadHasOneFramingOrIsRefused) {
  struct Case {
    const char* name;
    int version;
    Fields fields;
    Kind kind;
    uint64_t length = 0;
  } cases[] = {
      // Two framings: whichever comes first, and even a length of nothing.
      {"chunked then length",
       11,
       {{"Transfer-Encoding", "chunked"}, {"Content-Length", "3"}},
       Kind::kBad},
      {"length then chunked",
       11,
       {{"Content-Length", "3"}, {"Transfer-Encoding", "chunked"}},
       Kind::kBad},
      {"chunked and length 0",
       11,
       {{"Transfer-Encoding", "chunked"}, {"Content-Length", "0"}},
       Kind::kBad},
      {"chunked and a bad length",
       11,
       {{"Transfer-Encoding", "chunked"}, {"content-length", "x"}},
       Kind::kBad},
      // Transfer codings alone.
      {"chunked", 11, {{"Transfer-Encoding", "chunked"}}, Kind::kChunked},
      {"chunked, any case", 11, {{"transfer-encoding", "Chunked"}}, Kind::kChunked},
      {"chunked over HTTP/1.0", 10, {{"Transfer-Encoding", "chunked"}}, Kind::kBad},
      {"chunked, then another coding", 11, {{"Transfer-Encoding", "chunked, gzip"}}, Kind::kBad},
      {"chunked twice",
       11,
       {{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}},
       Kind::kBad},
      {"gzip alone", 11, {{"Transfer-Encoding", "gzip"}}, Kind::kBad},
      {"gzip, then chunked", 11, {{"Transfer-Encoding", "gzip, chunked"}}, Kind::kNotImplemented},
      // Lengths alone.
      {"no framing", 11, {{"Host", "t"}}, Kind::kNone},
      {"length", 11, {{"Content-Length", "5"}}, Kind::kLength, 5},
      {"length over HTTP/1.0", 10, {{"Content-Length", "5"}}, Kind::kLength, 5},
      {"length 0", 11, {{"Content-Length", "0"}}, Kind::kNone},
      {"length twice, equal", 11, {{"Content-Length", "5"}, {"Content-Length", "5"}}, Kind::kBad},
      {"length with a sign", 11, {{"Content-Length", "+5"}}, Kind::kBad},
      {"largest length",
       11,
       {{"Content-Length", "9223372036854775807"}},
       Kind::kLength,
       9223372036854775807u},
      {"length past 63 bits", 11, {{"Content-Length", "9223372036854775808"}}, Kind::kBad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Framing f = RequestFraming(Head(c.version, c.fields));
    EXPECT_STREQ(Name(f.kind), Name(c.kind));
    if (c.kind == Kind::kLength) {
      EXPECT_EQ(f.length, c.length);
    }
  }
}

}  // namespace
}  // namespace velto::httpserver::internal
