/*
 * Runs a zen server on a background thread while a `Running` exists, and sends it raw request
 * text.
 */
#include "pkg/zen/zentest/zentest.h"

#include "pkg/httpserver/httpservertest/httpservertest.h"

namespace velto::zentest {

Running::Running(zen::Server& srv) : srv_(srv) {
  auto [ctx, cancel] = WithCancel(Context());
  cancel_ = cancel;
  auto ln = zen::Listener::Listen("127.0.0.1:0");
  port_ = ln->Port();
  // The listener is already open, so `port_` is usable before `Serve` starts.
  done_ = std::async(std::launch::async, [this, ctx = ctx, l = std::move(*ln)]() mutable {
    return srv_.Serve(ctx, std::move(l));
  });
}

// Cancels before waiting, or the wait might not end; `valid()` is false once a test has taken the
// result.
Running::~Running() {
  cancel_();
  if (done_.valid()) done_.wait();
}

std::string Call(int port, const std::string& request) {
  httpservertest::RawClient c(port);
  c.Send(request);
  return c.ReadAll();
}

}  // namespace velto::zentest
