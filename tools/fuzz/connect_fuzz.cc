// libFuzzer target for the reading of a Connect answer (pkg/connect protocol): the checks of
// a successful answer's headers and the decoding of an error answer's status, headers and
// JSON body. The input is split at its first three zero bytes into the status (decimal),
// the Content-Type value, the Content-Encoding value and the body.
//
// Whatever the peer sends, an error answer becomes an RPC error with a code of the set, and a
// success answer is accepted only as an uncompressed protobuf body.
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/connect/code.h"
#include "pkg/connect/error.h"
#include "pkg/connect/protocol.h"
#include "tools/fuzz/check.h"

namespace {

using velto::connect::Code;

using velto::fuzz::Check;

std::string_view Next(std::string_view& in) {
  size_t z = in.find('\0');
  std::string_view part = in.substr(0, z);
  in = z == std::string_view::npos ? std::string_view() : in.substr(z + 1);
  return part;
}

bool KnownCode(Code code) {
  const int n = static_cast<int>(code);
  return n >= static_cast<int>(Code::kCanceled) && n <= static_cast<int>(Code::kUnauthenticated);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string_view statusText = Next(in);
  const std::string_view contentType = Next(in);
  const std::string_view contentEncoding = Next(in);
  const std::string_view body = in;
  int status = 0;
  std::from_chars(statusText.data(), statusText.data() + statusText.size(), status);

  velto::connect::Header header;
  header.Add("Content-Type", contentType);
  header.Add("Content-Encoding", contentEncoding);

  velto::Error success = velto::connect::CheckSuccessAnswer(header);
  if (success) {
    const Code code = velto::connect::CodeOf(success);
    Check(code == Code::kInternal || code == Code::kUnknown);
  } else {
    Check(velto::connect::MediaType(contentType) == velto::connect::kContentTypeProto);
  }

  velto::Error err = velto::connect::DecodeErrorAnswer(status, header, body);
  const velto::connect::RPCError* rpc = velto::connect::AsRPCError(err);
  Check(rpc != nullptr);
  Check(KnownCode(rpc->code()));
  Check(velto::connect::ParseCode(velto::connect::CodeName(rpc->code())) == rpc->code());
  (void)err.Text();
  // The wire names of the codes read back as themselves and nothing else reads as one.
  if (auto parsed = velto::connect::ParseCode(body)) {
    Check(velto::connect::CodeName(*parsed) == body);
  }
  return 0;
}
