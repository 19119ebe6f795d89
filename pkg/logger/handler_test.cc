/*
 * Pins the text handler's output byte for byte and checks how the fault and multi handlers pass
 * records on. Records carry the fixed time kTime, and their lines come either straight from
 * FormatTextLine or through a handler writing into a Lines collector that is emptied with Take.
 * The later tests turn to cutting long values: LineValue formats a real line and returns what
 * stands after " k=", and that measured text is what TextValueSize and CutTextValue are held to.
 * ExpectCut carries the rules of a cut for both the fixed and the random texts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>

#include "pkg/base/quote.h"
#include "pkg/base/utf8.h"
#include "pkg/logger/test_support.h"

namespace velto::logger {
namespace {

using namespace std::chrono_literals;

// 2026-01-02T15:04:05.123Z
const SystemTime kTime = SystemTime(std::chrono::seconds(1767366245)) + 123ms;

// The default for `where` is evaluated at the call, so a record made without it carries the line
// of the test that called, not a line in here. Two calls on different lines therefore differ in
// their source= field.
Record MakeRecord(Level level, std::string_view msg, std::vector<Attr> attrs,
                  std::source_location where = std::source_location::current()) {
  return Record{kTime, level, msg, where, std::move(attrs)};
}

// Builds the expected source= text from the same location the record holds, so the tests do not
// depend on the path the compiler was given or on line numbers shifting.
std::string Source(const std::source_location& w) {
  return std::string(w.file_name()) + ":" + std::to_string(w.line());
}

TEST(TextHandler, ExactLineLayout) {
  // Taken once and used for both the record and the expected text. A second current() inside the
  // EXPECT_EQ would name a different line.
  auto where = std::source_location::current();
  Record r = MakeRecord(Level::kWarn, "cache refresh failed",
                        Attrs("key", "abc", "attempt", 3, "took", 1500ms, "ok", false, "rate", 0.25,
                              Group("instance", "id", "ins_1", "region", "eu west")),
                        where);
  // A group's name becomes a dotted prefix on its members' keys, and a text with a blank is quoted
  // while ins_1 stays bare. The duration 1500ms reads 1.5s.
  EXPECT_EQ(FormatTextLine(r), "time=2026-01-02T15:04:05.123Z level=WARN source=" + Source(where) +
                                   " msg=\"cache refresh failed\" key=abc attempt=3 took=1.5s "
                                   "ok=false rate=0.25 instance.id=ins_1 "
                                   "instance.region=\"eu west\"");
}

TEST(TextHandler, ValueForms) {
  struct Case {
    Value value;
    std::string want;
  };
  const Case cases[] = {
      {Value("plain"), "plain"},
      {Value(""), "\"\""},
      {Value("two words"), "\"two words\""},
      {Value("a=b"), "\"a=b\""},
      {Value("say \"hi\""), "\"say \\\"hi\\\"\""},
      {Value("line\nbreak\t"), "\"line\\nbreak\\t\""},
      {Value("back\\slash"), "back\\slash"},
      {Value("ünïcode"), "ünïcode"},
      {Value("bad\xff"), "\"bad\\xff\""},
      {Value("bell\a\b\f\v\x01\x7f"), "\"bell\\a\\b\\f\\v\\x01\\x7f\""},
      {Value("next\u0085line"), "\"next\\u0085line\""},
      {Value("no\u00a0break"), "\"no\\u00a0break\""},
      {Value("ideographic\u3000space"), "\"ideographic\\u3000space\""},
      {Value("line\u2028sep"), "\"line\\u2028sep\""},
      {Value("\ufeffbom"), "\"\\ufeffbom\""},
      {Value("soft\u00adhyphen"), "\"soft\\u00adhyphen\""},
      {Value("private\ue000use"), "\"private\\ue000use\""},
      {Value("tag\U000e0041"), "\"tag\\U000e0041\""},
      {Value("\u00a9\u00e9\u20ac\U0001f600"), "\u00a9\u00e9\u20ac\U0001f600"},
      {Value("mixed \u00e9\u00a0"), "\"mixed \u00e9\\u00a0\""},
      {Value(int64_t{-7}), "-7"},
      {Value(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Value(true), "true"},
      {Value(1.0), "1"},
      {Value(1500.5), "1500.5"},
      {Value(1234567.0), "1.234567e+06"},
      {Value(0.00001), "1e-05"},
      {Value(0s), "0s"},
      {Value(90s), "1m30s"},
      {Value(250ms), "250ms"},
      {Value(kTime), "2026-01-02T15:04:05.123Z"},
      {Value(std::chrono::time_point_cast<std::chrono::seconds>(kTime)),
       "2026-01-02T15:04:05.000Z"},
      {Value(velto::Error()), "<nil>"},
      {Value(errors::New("disk full")), "\"disk full\""},
      {Value(std::vector<fault::Step>{{"a", "f.cc:1"}, {"", "f.cc:2"}}),
       "\"[{Message:a Location:f.cc:1} {Message: Location:f.cc:2}]\""},
  };
  for (const auto& c : cases) {
    // One attribute, placed last, so the value is everything from " k=" to the end of the line.
    std::string line = FormatTextLine(MakeRecord(Level::kInfo, "m", {Attr{"k", c.value}}));
    auto pos = line.find(" k=");
    // Must stop the test here: npos + 3 wraps round to 2, and substr(2) would compare an unrelated
    // part of the line.
    ASSERT_NE(pos, std::string::npos) << line;
    EXPECT_EQ(line.substr(pos + 3), c.want);
  }
}

TEST(TextHandler, LevelsGroupsAndBoundAttributes) {
  Lines out;
  auto h = NewTextHandler(Level::kWarn, out.Writer());
  // The handler's level is an inclusive lower bound: kWarn itself passes.
  EXPECT_FALSE(h->Enabled(Level::kInfo));
  EXPECT_TRUE(h->Enabled(Level::kWarn));
  EXPECT_TRUE(h->Enabled(Level::kError));

  // The order of these calls decides the keys. "service" is bound before the group opens and keeps
  // its plain key; "id" is bound after it and becomes req.id, as do the record's own attributes.
  auto bound = h->WithAttrs(Attrs("service", "api"))->WithGroup("req")->WithAttrs(Attrs("id", 7));
  ASSERT_TRUE(bound
                  ->Handle(MakeRecord(Level::kError, "x",
                                      Attrs("status", 500, Group("empty"), "path", "/v1")))
                  .IsNil());
  auto lines = out.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" level=ERROR "), std::string::npos);
  // Comparing the end of the line leaves out the time and source, yet still fixes the order:
  // message, bound attributes, then the record's.
  EXPECT_TRUE(lines[0].ends_with(" msg=x service=api req.id=7 req.status=500 req.path=/v1"))
      << lines[0];
  EXPECT_EQ(lines[0].find("empty"), std::string::npos) << "empty groups are left out";
}

TEST(FaultHandler, AddsStepsOfTheFirstLayeredError) {
  auto rec = std::make_shared<RecordingHandler>(Level::kDebug);
  FaultHandler h(rec);
  velto::Error plain = errors::New("plain");
  // One New and two Wraps give an error of three layers, which Flatten below turns into three
  // steps.
  velto::Error layered = fault::Wrap(fault::Wrap(fault::New("root"), fault::Internal("mid")),
                                     fault::Internal("outer"));
  velto::Error other = fault::New("other");
  auto steps = fault::Flatten(layered);
  ASSERT_EQ(steps.size(), 3u);

  // Puts the plain error first and a second layered one after "error", to show that the handler
  // passes over the former and stops at the first layered error it meets.
  Record r = MakeRecord(
      Level::kError, "failed",
      Attrs("plain", plain, "error", layered, "second", other, Group("g", "nested", other)));
  ASSERT_TRUE(h.Handle(r).IsNil());
  auto kept = rec->kept();
  ASSERT_EQ(kept.size(), 1u);
  const auto& attrs = kept[0].attrs;
  // The four attributes given plus two added. The added ones come last, at 4 and 5, and their keys
  // are built on the key of the error they describe, here "error".
  ASSERT_EQ(attrs.size(), 6u);
  EXPECT_EQ(attrs[4].key, "error.steps");
  EXPECT_EQ(attrs[4].value.steps(), steps);
  EXPECT_EQ(attrs[5].key, "error.location");
  // The location is that of the last step in Flatten's order.
  EXPECT_EQ(attrs[5].value.string(), steps.back().Location);
  EXPECT_EQ(r.attrs.size(), 4u) << "the caller's record is not changed";

  // A plain error adds nothing; neither do layered errors inside groups.
  ASSERT_TRUE(
      h.Handle(MakeRecord(Level::kError, "p", Attrs("error", plain, Group("g", "e", other))))
          .IsNil());
  // Both attributes arrive and nothing is added. Index 1 is this second record, since the recorder
  // still holds the first.
  EXPECT_EQ(rec->kept()[1].attrs.size(), 2u);
}

TEST(MultiHandler, FansOutByLevelAndJoinsErrors) {
  auto debug = std::make_shared<RecordingHandler>(Level::kDebug, errors::New("first broke"));
  auto warn = std::make_shared<RecordingHandler>(Level::kWarn, errors::New("second broke"));
  // Enabled holds for the pair as soon as one handler accepts the level: kDebug passes through the
  // first although the second starts at kWarn.
  MultiHandler m({debug, warn});
  EXPECT_TRUE(m.Enabled(Level::kDebug));
  EXPECT_FALSE(MultiHandler({warn}).Enabled(Level::kInfo));

  // At kInfo the second handler takes no part, so its error is missing from the result. At kError
  // both fail, and their texts are joined by a line feed in the order of the list.
  velto::Error err = m.Handle(MakeRecord(Level::kInfo, "i", {}));
  EXPECT_EQ(err.Text(), "first broke");
  err = m.Handle(MakeRecord(Level::kError, "e", {}));
  EXPECT_EQ(err.Text(), "first broke\nsecond broke") << "one failure does not stop the next";
  // Two records reached the first handler although it returned an error each time; the second kept
  // just the kError one.
  EXPECT_EQ(debug->kept().size(), 2u);
  EXPECT_EQ(warn->kept().size(), 1u);
  EXPECT_TRUE(MultiHandler({}).Handle(MakeRecord(Level::kError, "e", {})).IsNil());
}

// One line through every writing path at once, byte for byte: bound attributes and groups,
// keys that need quotes (alone and under a prefix), an inline group, every value kind, and
// texts whose first blank, quote or odd character sits before, on and after an 8-byte
// boundary, behind backslashes and multi-byte characters.
TEST(TextHandler, GoldenLine) {
  Lines out;
  auto h = NewTextHandler(Level::kDebug, out.Writer())
               ->WithAttrs(Attrs("svc", "api", "b key", "x y", Group("inst", "id", "i_1")))
               ->WithGroup("req");
  std::source_location where = std::source_location::current();
  // In "s7" the blank is byte 7, the last of the first eight; in "s8" it is byte 8, the first of
  // the next. The two bytes of the last character in "uni8" are 7 and 8, so it straddles the
  // boundary. "bs" and "bsq" hold backslashes without and with a blank, which decides whether they
  // are doubled.
  Record r{
      kTime, Level::kDebug, "GET /v1/liveness", where,
      Attrs("s", "abcdefgh", "s7", "abcdefg h", "s8", "abcdefgh ", "s9", "abcdefghijk=l", "bs",
            "C:\\dir\\file", "bsq", "C:\\dir\\a b", "uni", "h\u00e9llo w\u00f6rld", "uni8",
            "1234567\u00e9", "nb", "1234567\u00a0x", "bad", "12345678\xc3", "ctl",
            "tab\there\x1b[0m", "json", R"({"data":{"message":"we're cooking"}})", "empty", "", "i",
            -42, "u", uint64_t{7}, "f", 2.5, "t", true, "d", 273840ns, "when", kTime, "err",
            errors::New("boom now"), "nil", velto::Error(),
            Group("g", "a", 1, Group("h h", "b", "c"), Group("", "inl", "v")), Attr{"", Value()},
            Attr{"k=v", "x"}, Attr{"\u00e9t\u00e9", "y"}, Group("", "top", "z"))};
  ASSERT_TRUE(h->Handle(r).IsNil());
  auto lines = out.Take();
  ASSERT_EQ(lines.size(), 1u);
  // A key is quoted as a whole, prefix included, as in "req.g.h h.b". A group with an empty key
  // adds no prefix of its own, so "inl" reads req.g.inl, and the attribute with an empty key and
  // no value leaves no trace.
  EXPECT_EQ(
      lines[0],
      "time=2026-01-02T15:04:05.123Z level=DEBUG source=" + Source(where) + " " +
          R"x(msg="GET /v1/liveness" svc=api "b key"="x y" inst.id=i_1 req.s=abcdefgh req.s7="abcdefg h" req.s8="abcdefgh " req.s9="abcdefghijk=l" req.bs=C:\dir\file req.bsq="C:\\dir\\a b" req.uni="héllo wörld" req.uni8=1234567é req.nb="1234567\u00a0x" req.bad="12345678\xc3" req.ctl="tab\there\x1b[0m" req.json="{\"data\":{\"message\":\"we're cooking\"}}" req.empty="" req.i=-42 req.u=7 req.f=2.5 req.t=true req.d=273.84µs req.when=2026-01-02T15:04:05.123Z req.err="boom now" req.nil=<nil> req.g.a=1 "req.g.h h.b"=c req.g.inl=v "req.k=v"=x req.été=y req.top=z)x");
}

// Texts are scanned eight bytes at a time: every byte value, at every place in and around a
// word, must still decide the quoting and be escaped as a byte-by-byte reading would.
TEST(TextHandler, EveryByteAtEveryOffset) {
  auto lineValue = [](const std::string& v) {
    std::string line = FormatTextLine(Record{kTime, Level::kInfo, "m", {}, Attrs("k", v)});
    return line.substr(line.find(" k=") + 3);
  };
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const char* escape = BackslashEscape(static_cast<char32_t>(b));
    std::string escaped;
    // Works out the expected escape: the double quote first, then the short forms BackslashEscape
    // knows, then two hex digits, then the byte itself.
    if (b == '"') {
      escaped = "\\\"";
    } else if (escape != nullptr) {
      escaped = escape;
    } else if (b < 0x20 || b >= 0x7F) {
      static constexpr char kHex[] = "0123456789abcdef";
      // The neighbours are all 'a', so a byte from 0x80 up cannot be part of a valid character and
      // is written in hex. For 0xC3 the digits are kHex[12] and kHex[3], giving \xc3.
      escaped = std::string("\\x") + kHex[b >> 4] + kHex[b & 0xF];
    } else {
      escaped = std::string(1, c);
    }
    // The backslash is missing here on purpose: it stays bare in the first check below and is
    // escaped only in the second, where the blank forces quotes.
    const bool quotes = b <= ' ' || b == '=' || b == '"' || b >= 0x7F;
    // Lengths below, at and just above 8 and 16, so the byte falls both in full words and in tails
    // of different sizes.
    for (size_t len : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 12u, 16u, 17u, 23u}) {
      for (size_t at = 0; at < len; ++at) {
        std::string bare(len, 'a');
        bare[at] = c;
        std::string want =
            quotes ? "\"" + std::string(at, 'a') + escaped + std::string(len - at - 1, 'a') + "\""
                   : bare;
        ASSERT_EQ(lineValue(bare), want) << "byte " << b << " at " << at << " of " << len;
        // Already quoted by a blank in front: the byte inside the quotes.
        std::string quoted = " " + bare;
        // The blank also moves the tested byte one place on, to at + 1, so it meets the word
        // boundary at another offset.
        ASSERT_EQ(lineValue(quoted),
                  "\" " + std::string(at, 'a') + escaped + std::string(len - at - 1, 'a') + "\"")
            << "byte " << b << " at " << at << " of " << len << " after a blank";
      }
    }
  }
}

// Members of a group that view texts they do not own.
class ViewedMembers final : public MemberList {
 public:
  // Holds views only: the caller's texts must outlive this object, or at least its last Visit.
  ViewedMembers(std::vector<std::pair<std::string_view, std::string_view>> texts,
                std::optional<int64_t> number = std::nullopt)
      : texts_(std::move(texts)), number_(number) {}
  // Reports the texts in their order and then the number under the key "n". With no texts and no
  // number it reports nothing, which is how the "empty" case below arises.
  void Visit(Visitor& v) const override {
    for (const auto& [key, text] : texts_) v.Text(key, text);
    if (number_) v.Int("n", *number_);
  }

 private:
  std::vector<std::pair<std::string_view, std::string_view>> texts_;
  std::optional<int64_t> number_;
};

// A group of a member list reads, byte for byte, as the same group of Attrs: under a bound
// group, inline under an empty key, with keys and texts that need quotes, and left out when
// it has no members.
TEST(TextHandler, MemberListsWriteLikeGroups) {
  using Texts = std::vector<std::pair<std::string_view, std::string_view>>;
  struct Case {
    std::string key;
    Texts texts;
    std::optional<int64_t> number;
  };
  const Case cases[] = {
      {"http", {{"method", "GET"}, {"path", "/v1/liveness"}}, 200},
      {"http",
       {{"user_agent", ""}, {"body", R"({"a":"b c"})"}, {"a b", "x"}, {"\u00e9", "\u00a0"}},
       -1},
      {"", {{"inline", "v"}}, std::nullopt},
      {"g h", {{"k", "v"}}, 7},
      {"empty", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The reference group, built in the order Visit uses: texts first, then "n". A different order
    // here would make the two lines differ.
    std::vector<Attr> members;
    for (const auto& [key, text] : c.texts) members.push_back(Attr{std::string(key), text});
    if (c.number) members.push_back(Attr{"n", *c.number});
    for (std::string group : {"", "req"}) {
      Lines viaList, viaAttrs;
      auto list = NewTextHandler(Level::kInfo, viaList.Writer())->WithGroup(group);
      auto attrs = NewTextHandler(Level::kInfo, viaAttrs.Writer())->WithGroup(group);
      Value listed = Value::Members<ViewedMembers>(c.texts, c.number);
      // The attributes "a" and "z" on both sides show that the separators stay right, also when
      // the group between them is inline or left out.
      ASSERT_TRUE(list->Handle(MakeRecord(Level::kInfo, "m",
                                          Attrs("a", 1, Attr{c.key, std::move(listed)}, "z", 2)))
                      .IsNil());
      ASSERT_TRUE(attrs
                      ->Handle(MakeRecord(Level::kInfo, "m",
                                          Attrs("a", 1, Attr{c.key, Value(members)}, "z", 2)))
                      .IsNil());
      auto got = viaList.Take(), want = viaAttrs.Take();
      ASSERT_EQ(got.size(), 1u);
      ASSERT_EQ(want.size(), 1u);
      // Compared from " msg=" on, because the two records are made on different lines and their
      // source= fields differ.
      EXPECT_EQ(got[0].substr(got[0].find(" msg=")), want[0].substr(want[0].find(" msg=")))
          << "group \"" << c.key << "\" under \"" << group << "\"";
    }
  }
}

// Whatever reads such a group other than a text line gets ordinary members, and a copy of the
// value owns them: a handler that keeps records still has them after the viewed texts are gone.
TEST(TextHandler, MemberListsReadAndCopiedAsOwnedMembers) {
  // On the heap so that reset() below really ends the text's life. A string literal would live on
  // and let a leftover view pass unnoticed.
  auto viewed = std::make_unique<std::string>("a text that lives on the heap");
  RecordingHandler keeper(Level::kDebug);
  {
    using Texts = std::vector<std::pair<std::string_view, std::string_view>>;
    Value listed = Value::Members<ViewedMembers>(Texts{{"text", *viewed}}, 42);
    // Moved rather than copied: a copy is what turns the member list into a plain group, and that
    // is meant to happen in the keeper.
    Record r = MakeRecord(Level::kInfo, "m", Attrs(Attr{"g", std::move(listed)}));
    ASSERT_TRUE(keeper.Handle(r).IsNil());
    const Value& g = r.attrs[0].value;
    EXPECT_EQ(g.kind(), Value::Kind::kGroup);
    // Asking for group() yields ordinary members in the order Visit reported them, the text and
    // then "n".
    ASSERT_EQ(g.group().size(), 2u);
    EXPECT_EQ(g.group()[0].key, "text");
    EXPECT_EQ(g.group()[0].value.string(), *viewed);
    EXPECT_EQ(g.group()[1].key, "n");
    EXPECT_EQ(g.group()[1].value.int64(), 42);
    EXPECT_EQ(g.Text(), "[text=a text that lives on the heap n=42]");
  }
  // From here on a view of the text would dangle, so the checks below pass only on members that
  // own their bytes.
  viewed.reset();
  auto kept = keeper.kept();
  ASSERT_EQ(kept.size(), 1u);
  const Value& g = kept[0].attrs[0].value;
  EXPECT_EQ(g.memberList(), nullptr) << "a copy is a plain group";
  ASSERT_EQ(g.group().size(), 2u);
  EXPECT_EQ(g.group()[0].value.string(), "a text that lives on the heap");
  EXPECT_EQ(g.group()[1].value.int64(), 42);
}

// ---- Values cut to fit a line --------------------------------------------------------------

// What the text handler writes for `v` as the value of an attribute.
std::string LineValue(std::string_view v) {
  // The search finds the first " k=", which is the attribute's own, so a text that itself contains
  // " k=" still comes back whole.
  std::string line =
      FormatTextLine(Record{kTime, Level::kInfo, "m", {}, Attrs("k", std::string(v))});
  return line.substr(line.find(" k=") + 3);
}

// The bytes of `text` as the line reads them: one character, or one invalid byte.
std::vector<size_t> CharacterStarts(std::string_view text) {
  // Collects the offsets at which a cut may fall, in ascending order as binary_search needs. A
  // two-byte character followed by a stray 0xff gives 0, 2 and 3.
  std::vector<size_t> starts;
  for (size_t i = 0; i < text.size();) {
    starts.push_back(i);
    char32_t rune = 0;
    size_t len = DecodeRune(text.substr(i), &rune);
    // A length of 0 still moves on by one byte; otherwise the loop would never end.
    i += len == 0 ? 1 : len;
  }
  // The end counts as a boundary too, and makes the result {0} for an empty text.
  starts.push_back(text.size());
  return starts;
}

// Checks a cut of `text` against what the line then holds: within `limit`, the text itself
// when it fits, else whole leading characters of it and a marker that counts the rest.
void ExpectCut(std::string_view name, const std::string& text, size_t limit, bool wantCut) {
  SCOPED_TRACE(name);
  // Has to outlive `got`, which may be a view into it.
  std::string scratch;
  std::string_view got = CutTextValue(text, limit, scratch);
  const std::string value = LineValue(got);
  // The limit applies to the value as written, with its quotes and escapes, not to the size of the
  // text.
  EXPECT_LE(value.size(), limit);
  EXPECT_EQ(TextValueSize(got), value.size());
  if (!wantCut) {
    // Compares addresses, not contents: an equal copy would fail.
    EXPECT_EQ(got.data(), text.data()) << "a text that fits is neither copied nor changed";
    EXPECT_EQ(got.size(), text.size());
    return;
  }
  ASSERT_TRUE(got.ends_with(kCutMarkerClose)) << got.substr(0, 80);
  EXPECT_EQ(value.front(), '"');
  EXPECT_TRUE(value.ends_with(" bytes cut]\"")) << value.substr(value.size() - 40);
  // Searches from the back, since the kept text may hold the same characters as the marker's
  // opening.
  const size_t open = got.rfind(kCutMarkerOpen);
  ASSERT_NE(open, std::string_view::npos);
  const std::string_view kept = got.substr(0, open);
  EXPECT_TRUE(std::string_view(text).starts_with(kept));
  const std::string count(
      got.substr(open + kCutMarkerOpen.size(),
                 got.size() - open - kCutMarkerOpen.size() - kCutMarkerClose.size()));
  // The marker counts bytes of the original text that were dropped, not the bytes their escapes
  // would have taken.
  EXPECT_EQ(count, std::to_string(text.size() - kept.size()));
  auto starts = CharacterStarts(text);
  EXPECT_TRUE(std::binary_search(starts.begin(), starts.end(), kept.size()))
      << "cut inside a character at " << kept.size();
  // Tight: one more character (at most 10 bytes written) would not have fitted beside a count
  // of as many digits as the text's size (at most two more than the count's).
  EXPECT_GT(value.size() + 10 + 2, limit);
}

TEST(TextHandler, TextValueSizeIsWhatTheLineHolds) {
  // Includes a truncated character, an encoded surrogate and long runs of escapes. The 17 bytes of
  // 0x01 take four bytes each and two quotes: 17 * 4 + 2 = 70.
  const std::string cases[] = {
      "",
      "abc",
      "a b",
      "h\u00e9llo",
      "1234567\u00a0x",
      "\xff\xfe",
      "x\U000F0000y",
      "\u2028\u2029",
      "tab\t\"q\"\\",
      std::string(17, '\x01'),
      "\xe2\x80",
      "\xed\xa0\x80",
      "\xf0\x9f\x98\x80 smile",
      "k=v",
      std::string(40, '\x7f'),
  };
  for (const auto& c : cases) EXPECT_EQ(TextValueSize(c), LineValue(c).size()) << c;
  for (int b = 0; b < 256; ++b) {
    // Eight plain bytes fill a word, so the tested byte opens the next one, three times in a row.
    // For 0xff the size is 8 + 3 * 4 + 3 + 2 = 25.
    std::string text = "abcdefgh" + std::string(3, static_cast<char>(b)) + "ijk";
    EXPECT_EQ(TextValueSize(text), LineValue(text).size()) << "byte " << b;
  }
}

TEST(TextHandler, CutTextValueKeepsTheLineWithinTheLimit) {
  constexpr size_t kLimit = 64 * 1024;
  auto times = [](std::string_view unit, size_t n) {
    std::string out;
    out.reserve(unit.size() * n);
    for (size_t i = 0; i < n; ++i) out.append(unit);
    return out;
  };
  // The limit is 65536. A blank and 65533 letters make 65534 bytes, and the two quotes reach it
  // exactly. Likewise 32767 line feeds are written as 65534 bytes plus quotes, and one more feed
  // gives 65538, which must be cut.
  struct Case {
    const char* name;
    std::string text;
    bool cut;
  } cases[] = {
      {"bare, at the limit", std::string(kLimit, 'a'), false},
      {"bare, one byte over", std::string(kLimit + 1, 'a'), true},
      {"quoted, at the limit", " " + std::string(kLimit - 3, 'a'), false},
      {"quoted, one byte over", " " + std::string(kLimit - 2, 'a'), true},
      // Each line feed is written as two bytes: the written size, not the text's, decides.
      {"escapes, at the limit", std::string((kLimit - 2) / 2, '\n'), false},
      {"escapes, one over", std::string((kLimit - 2) / 2 + 1, '\n'), true},
      {"invalid UTF-8 of 10 MiB, four bytes written a byte", std::string(10 << 20, '\xff'), true},
      {"a two-byte character is never split", "x" + times("\u00e9", 40000), true},
      {"a separator written as \\u2028", times("\u2028", 20000), true},
      {"private use written as \\U000f0000", "ab" + times("\U000F0000", 10000), true},
      {"invalid bytes among characters", times("\xc3\xa9\xc3\xff\xe2\x80\xa6\xe2\x80", 20000),
       true},
      {"JSON of 10 MiB", "[" + times("1,", 5 << 20) + "1]", true},
  };
  for (const auto& c : cases) ExpectCut(c.name, c.text, kLimit, c.cut);
}

// The marker's exact form, and a text that views the scratch it is cut into.
TEST(TextHandler, CutTextValueMarker) {
  std::string scratch(100, 'a');
  // Text and scratch are the same string, so the kept part has to survive the writing of the
  // result.
  std::string_view got = CutTextValue(scratch, 64, scratch);
  // 44 bytes kept: 64, less the quotes and a marker counted with three digits (of 100).
  EXPECT_EQ(got, std::string(44, 'a') + "\u2026[56 bytes cut]");
  // The written value is 63 bytes, one below the limit: 44 kept, 17 for the marker and two quotes.
  // Room was set aside for a three-digit count, but 56 needs two.
  EXPECT_EQ(LineValue(got), "\"" + std::string(44, 'a') + "\u2026[56 bytes cut]\"");
  // Below the smallest limit, the smallest limit holds.
  EXPECT_LE(LineValue(CutTextValue(std::string(1000, '"'), 1, scratch)).size(), kMinCutLimit);
}

// Random texts dense in what the line escapes, at random limits.
TEST(TextHandler, CutTextValueOnRandomTexts) {
  // A fixed seed makes a failing round come up again on the next run.
  std::mt19937 rng(20261217);
  // No piece begins with a continuation byte, so the truncated ones stay invalid whatever follows
  // them.
  const std::string pieces[] = {
      "a",        " ",    "\"",       "\\",     "\n",     "\x01",       "\x7f",
      "\xff",     "\xc3", "\xc3\xa9", "\u2028", "\u00a0", "\U000F0000", "\xf0\x9f\x98\x80",
      "\xe2\x80", "="};
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    // From 0 to 199 pieces, so empty and short texts that need no cut occur as well.
    const size_t pieceCount = rng() % 200;
    for (size_t i = 0; i < pieceCount; ++i) text += pieces[rng() % std::size(pieces)];
    const size_t limit = kMinCutLimit + rng() % 400;
    // Measured on the uncut text's real line, so the expectation does not lean on TextValueSize.
    const bool fits = LineValue(text).size() <= limit;
    ExpectCut("round " + std::to_string(round), text, limit, !fits);
    // A failed ASSERT inside ExpectCut returns from that function only; without this check the
    // remaining rounds would run on and bury the first failure.
    if (HasFatalFailure() || HasFailure()) break;
  }
}

}  // namespace
}  // namespace velto::logger
