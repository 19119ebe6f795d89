// libFuzzer target for the HTTP/1.1 request parsing of the server (pkg/httpserver
// http1_parse): the request head with its framing rules, and the chunked body decoder.
//
// The first input byte picks what the rest is (its high bit: a chunked body alone, else a
// request head and what follows it) and the size of the pieces the bytes arrive in (1 to 32,
// from its low bits). Each is parsed whole and again piece by piece, as the server feeds what
// a socket gave it so far, and both must agree: where a request ends may never depend on how
// its bytes were cut by the network. The framing a head yields must be one its fields allow,
// and a chunk-size line beyond the limit is refused.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "pkg/httpserver/http1_parse.h"
#include "tools/fuzz/check.h"

namespace {

using velto::httpserver::internal::ChunkedDecoder;
using velto::httpserver::internal::Framing;
using velto::httpserver::internal::RequestHeadParser;

using velto::fuzz::Check;

struct Head {
  RequestHeadParser parser;
  boost::beast::error_code ec;
  size_t used = 0;  // bytes of the head
  Head() {
    // As the server sets it up: the body is read by the server, the head's size is bounded
    // by the server's own count.
    parser.eager(false);
    parser.header_limit(std::numeric_limits<uint32_t>::max());
    parser.body_limit(boost::none);
  }
};

// Offers the parser everything received and not yet taken, `step` more bytes at a time.
void ParseHead(std::string_view in, size_t step, Head& h) {
  size_t received = 0;
  while (!h.parser.is_header_done()) {
    if (received < in.size()) received = std::min(in.size(), received + step);
    std::string_view offered = in.substr(h.used, received - h.used);
    h.ec = {};
    size_t n = offered.empty()
                   ? 0
                   : h.parser.put(boost::asio::buffer(offered.data(), offered.size()), h.ec);
    if (offered.empty()) h.ec = boost::beast::http::error::need_more;
    h.used += n;
    if (h.ec && h.ec != boost::beast::http::error::need_more) return;
    if (h.ec && received == in.size()) return;  // wants bytes there are not
  }
}

struct Chunked {
  ChunkedDecoder decoder;
  std::string body;
  size_t used = 0;
};

void Decode(std::string_view in, size_t step, Chunked& c) {
  size_t received = 0;
  while (c.decoder.status() == ChunkedDecoder::Status::kNeedMore && received < in.size()) {
    received = std::min(in.size(), received + step);
    const size_t before = c.body.size();
    const size_t n = c.decoder.Put(in.substr(c.used, received - c.used), c.body);
    Check(n <= received - c.used);
    // Chunk data is copied, never made up: a piece adds at most the bytes it took.
    Check(c.body.size() - before <= n);
    c.used += n;
  }
}

void CompareChunked(std::string_view in, size_t step) {
  Chunked whole, pieces;
  Decode(in, in.size() + 1, whole);
  Decode(in, step, pieces);
  Check(whole.decoder.status() == pieces.decoder.status());
  // A first line (the size line) longer than the limit is refused, whatever it holds.
  constexpr size_t kMax = velto::httpserver::internal::kMaxChunkLineBytes;
  const size_t lineEnd = in.find("\r\n");
  if (lineEnd == std::string_view::npos ? in.size() >= kMax + 2 : lineEnd > kMax) {
    Check(whole.decoder.status() == ChunkedDecoder::Status::kBad);
  }
  if (whole.decoder.status() == ChunkedDecoder::Status::kBad) return;
  Check(whole.body == pieces.body);
  Check(whole.used == pieces.used);
}

void CheckFraming(const RequestHeadParser& head) {
  const Framing f = velto::httpserver::internal::RequestFraming(head);
  switch (f.kind) {
    case Framing::Kind::kLength:
      Check(f.length > 0 && f.length <= uint64_t{std::numeric_limits<int64_t>::max()});
      Check(head.contentLengthFields == 1 && head.transferEncodingFields == 0);
      break;
    case Framing::Kind::kChunked:
    case Framing::Kind::kNotImplemented:
      Check(head.version >= 11 && head.contentLengthFields == 0);
      Check(!head.transferCodings.empty());
      break;
    case Framing::Kind::kNone:
      Check(head.transferEncodingFields == 0 && head.contentLengthFields <= 1);
      break;
    case Framing::Kind::kBad:
      break;
  }
  if (f.kind == Framing::Kind::kChunked) Check(head.transferCodings.back() == "chunked");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool chunkedOnly = (data[0] & 0x80) != 0;
  const size_t step = 1 + (data[0] & 0x1f);
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (chunkedOnly) {
    CompareChunked(in, step);
    return 0;
  }

  Head whole, pieces;
  ParseHead(in, in.size() + 1, whole);
  ParseHead(in, step, pieces);
  Check(whole.parser.is_header_done() == pieces.parser.is_header_done());
  if (!whole.parser.is_header_done()) return 0;
  Check(whole.used == pieces.used);
  Check(whole.parser.method == pieces.parser.method);
  Check(whole.parser.target == pieces.parser.target);
  Check(whole.parser.version == pieces.parser.version);
  Check(whole.parser.fields == pieces.parser.fields);
  Check(whole.parser.transferCodings == pieces.parser.transferCodings);
  CheckFraming(whole.parser);
  if (velto::httpserver::internal::RequestFraming(whole.parser).kind == Framing::Kind::kChunked) {
    CompareChunked(in.substr(whole.used), step);
  }
  return 0;
}
