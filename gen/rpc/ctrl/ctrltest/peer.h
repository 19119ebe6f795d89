// ctrltest: starts the Node Connect peer of test/peers/connect (a ctrl.v1 DeployService
// built on the published Connect libraries) on an ephemeral loopback port and steers it.
//
//   auto peer = ctrltest::Peer::Start();            // mode "echo"
//   ASSERT_TRUE(peer.ok()) << peer.error().Text();
//   (*peer)->SetBehavior({{"kind", "error"}, {"code", "not_found"}});
//   ... call (*peer)->url() ...
//   auto got = (*peer)->Received();                  // what the peer saw, as JSON
//
// The peer needs `node` on PATH and the packages that scripts/setup installs (npm ci in
// test/peers/connect). It loads the descriptor set that the build writes
// (out/gen/proto/ctrl_v1.binpb). The destructor stops it; it also ends by itself when this
// process goes away (its standard input closes). Thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "pkg/base/result.h"
#include "pkg/connect/http_client.h"

namespace velto::ctrltest {

class Peer {
 public:
  struct Options {
    // "echo" (CreateDeployment answers "dep_" + project_id) or "new-id".
    std::string mode = "echo";
    // How long the peer keeps an idle connection open.
    int keepAliveMs = 5000;
    // The loopback port to listen on; 0: a free one (a peer that comes back where an earlier
    // one was is given that one's port).
    int port = 0;
  };
  static Result<std::unique_ptr<Peer>> Start(Options options);
  static Result<std::unique_ptr<Peer>> Start() { return Start(Options{}); }
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // "http://127.0.0.1:<port>"
  const std::string& url() const { return url_; }

  // See test/peers/connect/server.mjs for the fields of a behaviour.
  Error SetBehavior(const nlohmann::json& behavior);
  Error Reset();
  Result<nlohmann::json> Received();
  // Waits until the peer has seen the connection from client port `port` close.
  Error WaitClosed(int port, std::chrono::milliseconds timeout);

 private:
  Peer(pid_t pid, int stdinFd, std::string url);
  Result<std::string> Control(const std::string& path, const std::string& body);

  pid_t pid_;
  int stdinFd_;
  std::string url_;
  std::shared_ptr<connect::HTTPClient> http_;
};

// The descriptor set that the build writes, for tools that load the contract.
std::string DescriptorSetPath();

}  // namespace velto::ctrltest
