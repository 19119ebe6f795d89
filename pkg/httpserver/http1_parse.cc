/*
 * Beast's callbacks copy the request line and fields into the head parser and tally the framing
 * fields as they pass. RequestFraming then reads those tallies, so it gives a meaningful answer
 * only once the whole head is parsed. For a chunked body, ChunkedDecoder::Put runs a state machine
 * from size line to data to the CRLF after it and round again, until a zero size leads to the
 * trailer. Its state lives in the decoder between calls, but an incomplete line does not: bytes
 * not counted in the return value must come again at the front of the next input.
 */
#include "pkg/httpserver/http1_parse.h"

#include <limits>

#include "pkg/base/strings.h"
#include "pkg/httpserver/header.h"

namespace velto::httpserver::internal {
namespace {

bool IsTchar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // The view leaves out the literal's terminating NUL, so a NUL byte is not taken for a token
  // character.
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTchar(c)) return false;
  }
  return true;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits a transfer-coding list. Empty elements are ignored, as lists allow; a coding that
// is not a token makes the whole list malformed (an empty result).
bool ParseCodings(std::string_view value, std::vector<std::string>& out) {
  size_t start = 0;
  // With <=, a trailing comma yields one last empty element: "a," goes on with start 2, equal to
  // the size, and ends with start 3.
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view elem = Trim(value.substr(start, comma - start), kBlanks);
    start = comma + 1;
    if (elem.empty()) continue;
    size_t semi = elem.find(';');
    std::string_view name = Trim(elem.substr(0, semi), kBlanks);
    if (!IsToken(name)) return false;
    std::string lower = AsciiLower(name);
    // chunked takes no parameters; a parameter there is a framing nobody agrees on.
    if (lower == "chunked" && semi != std::string_view::npos) return false;
    out.push_back(std::move(lower));
  }
  return true;
}

}  // namespace

void RequestHeadParser::on_request_impl(boost::beast::http::verb, string_view m, string_view t,
                                        int v, error_code&) {
  method.assign(m.data(), m.size());
  target.assign(t.data(), t.size());
  version = v;
}

void RequestHeadParser::on_field_impl(boost::beast::http::field, string_view name,
                                      string_view value, error_code& ec) {
  std::string_view n(name.data(), name.size());
  std::string_view v(value.data(), value.size());
  if (EqualFold(n, "Content-Length")) {
    ++contentLengthFields;
    std::string_view digits = Trim(v, kBlanks);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
      contentLengthDigitsOnly = false;
    }
  } else if (EqualFold(n, "Transfer-Encoding")) {
    ++transferEncodingFields;
    // Codings from repeated field lines collect in one list in arrival order, so RequestFraming
    // judges them as if they had been sent on one line.
    if (!ParseCodings(v, transferCodings)) {
      ec = boost::beast::http::error::bad_transfer_encoding;
      return;
    }
  }
  fields.emplace_back(std::string(n), std::string(v));
}

Framing RequestFraming(const RequestHeadParser& head) {
  using Kind = Framing::Kind;
  if (head.transferEncodingFields > 0) {
    // An HTTP/1.0 peer does not know the coding; a length beside it means two framings.
    if (head.version < 11 || head.contentLengthFields > 0) return {Kind::kBad};
    const auto& codings = head.transferCodings;
    if (codings.empty() || codings.back() != "chunked") return {Kind::kBad};
    // Written as i + 1 < size so that the last coding, already known to be chunked, is left out.
    // "chunked, chunked" is bad here, while "gzip, chunked" passes and is answered as not
    // implemented.
    for (size_t i = 0; i + 1 < codings.size(); ++i) {
      if (codings[i] == "chunked") return {Kind::kBad};
    }
    if (codings.size() > 1) return {Kind::kNotImplemented};
    return {Kind::kChunked};
  }
  if (head.contentLengthFields == 0) return {Kind::kNone};
  if (head.contentLengthFields > 1 || !head.contentLengthDigitsOnly) return {Kind::kBad};
  for (const auto& [name, value] : head.fields) {
    if (!EqualFold(name, "Content-Length")) continue;
    std::string_view digits = Trim(value, kBlanks);
    uint64_t n = 0;
    for (char c : digits) {
      uint64_t d = static_cast<uint64_t>(c - '0');
      // Tests before multiplying, so n never passes the int64_t maximum. After 922337203685477580
      // a final 7 gives a bound of 922337203685477580 and passes; a final 8 lowers the bound to
      // 922337203685477579 and is refused.
      if (n > (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - d) / 10) {
        return {Kind::kBad};
      }
      n = n * 10 + d;
    }
    if (n == 0) return {Kind::kNone};
    return {Kind::kLength, n};
  }
  return {Kind::kNone};
}

std::optional<std::string_view> ChunkedDecoder::Line(std::string_view in, size_t& used) {
  used = 0;
  // The CR of the longest line allowed is its byte kMaxChunkLineBytes.
  size_t limit = std::min(in.size(), kMaxChunkLineBytes + 1);
  for (size_t i = 0; i < limit; ++i) {
    if (in[i] == '\n') {
      Fail();  // a bare LF
      return std::nullopt;
    }
    if (in[i] != '\r') continue;
    if (i + 1 == in.size()) return std::nullopt;  // the LF may follow
    if (in[i + 1] != '\n') {
      Fail();  // a bare CR
      return std::nullopt;
    }
    used = i + 2;
    return in.substr(0, i);
  }
  // Exactly kMaxChunkLineBytes bytes without a CR still wait, since the next byte may be it; one
  // byte more without a CR is too long.
  if (in.size() > kMaxChunkLineBytes) Fail();
  return std::nullopt;
}

bool ChunkedDecoder::ParseSizeLine(std::string_view line) {
  size_t i = 0;
  uint64_t size = 0;
  for (; i < line.size(); ++i) {
    int h = Hex(line[i]);
    if (h < 0) break;
    // Shifting in four more bits must keep the size within 63 bits. The check is on the value, not
    // the digit count, so leading zeros do no harm.
    if (size > (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) >> 4)) return false;
    size = size << 4 | static_cast<uint64_t>(h);
  }
  // At least one digit is required, which also refuses a sign or blank in front: "+5" stops at
  // index 0.
  if (i == 0) return false;
  // chunk-ext = *( BWS ";" BWS ext-name [ BWS "=" BWS ext-val ] )
  auto skipWs = [&] {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  };
  auto token = [&] {
    size_t start = i;
    while (i < line.size() && IsTchar(line[i])) ++i;
    return i > start;
  };
  for (;;) {
    skipWs();
    if (i == line.size()) break;
    if (line[i] != ';') return false;
    ++i;
    skipWs();
    if (!token()) return false;
    skipWs();
    if (i < line.size() && line[i] == '=') {
      ++i;
      skipWs();
      if (i < line.size() && line[i] == '"') {
        ++i;
        bool closed = false;
        while (i < line.size()) {
          unsigned char c = static_cast<unsigned char>(line[i]);
          if (c == '"') {
            closed = true;
            ++i;
            break;
          }
          if (c == '\\') {
            // The escaped byte is stepped over here, so \" does not close the string; a backslash
            // that ends the line has nothing to escape.
            if (++i == line.size()) return false;
            c = static_cast<unsigned char>(line[i]);
            if (c < 0x20 && c != '\t') return false;
            if (c == 0x7f) return false;
          } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
            return false;
          }
          ++i;
        }
        if (!closed) return false;
      } else if (!token()) {
        return false;
      }
    }
  }
  // Set only once the whole line is accepted, so a malformed extension leaves the count untouched.
  remaining_ = size;
  return true;
}

size_t ChunkedDecoder::Put(std::string_view in, std::string& body) {
  size_t pos = 0;
  while (pos < in.size() || state_ == State::kData) {
    std::string_view rest = in.substr(pos);
    switch (state_) {
      case State::kSize: {
        size_t used = 0;
        auto line = Line(rest, used);
        // No line means either that more bytes are needed or that Line has failed the decoder;
        // status() tells them apart.
        if (!line) return pos;
        pos += used;
        if (!ParseSizeLine(*line)) {
          Fail();
          return pos;
        }
        state_ = remaining_ == 0 ? State::kTrailer : State::kData;
        break;
      }
      case State::kData: {
        if (rest.empty()) return pos;
        // The minimum is taken in 64 bits, before narrowing, so a huge chunk size is not cut down
        // where size_t is smaller.
        size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, rest.size()));
        body.append(rest.data(), n);
        pos += n;
        remaining_ -= n;
        if (remaining_ == 0) state_ = State::kDataEnd;
        break;
      }
      case State::kDataEnd: {
        // rest has at least one byte here, because the loop runs on empty input only in kData.
        if (rest[0] != '\r') {
          Fail();
          return pos;
        }
        // A lone CR is left unconsumed, so the next call sees the pair from its start.
        if (rest.size() < 2) return pos;
        if (rest[1] != '\n') {
          Fail();
          return pos;
        }
        pos += 2;
        state_ = State::kSize;
        break;
      }
      case State::kTrailer: {
        size_t used = 0;
        auto line = Line(rest, used);
        if (!line) return pos;
        pos += used;
        // Counts line endings too, and adds up across calls, so many short trailer lines meet the
        // same bound as a few long ones.
        trailerBytes_ += used;
        if (line->empty()) {
          state_ = State::kDone;
          status_ = Status::kDone;
          return pos;
        }
        size_t colon = line->find(':');
        // The closing empty line has returned before this check, so it cannot break the bound. The
        // token test also refuses a blank before the colon and a folded line, which starts with a
        // blank.
        if (trailerBytes_ > kMaxTrailerBytes || colon == std::string_view::npos ||
            !IsToken(line->substr(0, colon))) {
          Fail();
          return pos;
        }
        break;
      }
      case State::kDone:
      case State::kBad:
        return pos;
    }
  }
  return pos;
}

}  // namespace velto::httpserver::internal
