// The fixture of the whole-program tests: a seeded world in the private MariaDB server, a
// Connect peer standing in for the control plane, a scratch directory for the program's files
// and the environment its configs read their secrets from. Without a database the test is
// skipped (under CI it fails).
//
//   class MyE2ETest : public WorldTest {};
//   TEST_F(MyE2ETest, X) { StartApi(BaseConfig(peer_->url(), 1 << 20)); ... api_->URL("/") ... }
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "gen/rpc/ctrl/ctrltest/peer.h"
#include "pkg/mysql/mysqltest/mysqltest.h"
#include "svc/api/e2e/harness.h"
#include "svc/api/e2e/seed.h"

namespace velto::e2e {

// A directory of the current test's own, removed at its end unless the test failed (what the
// program wrote is then kept for a look).
class TempDir {
 public:
  TempDir() {
    path_ = std::filesystem::temp_directory_path() /
            ("velto-e2e-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    if (!::testing::Test::HasFailure()) std::filesystem::remove_all(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class WorldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dsn = mysqltest::DSNFromEnv();
    if (!dsn) {
      if (mysqltest::UnderCI()) FAIL() << "VELTO_TEST_MYSQL_DSN is not set under CI";
      GTEST_SKIP() << "VELTO_TEST_MYSQL_DSN is not set; run scripts/test";
    }
    dsn_ = *dsn;
    auto w = SeedWorld(dsn_);
    ASSERT_TRUE(w.ok()) << w.error().Text();
    world_ = *w;
    auto peer = ctrltest::Peer::Start();
    ASSERT_TRUE(peer.ok()) << peer.error().Text();
    peer_ = std::move(*peer);
    ctrlToken_ = "ctrl-token-" + world_.suffix;
    env_ = {{"VELTO_E2E_DSN", dsn_}, {"VELTO_E2E_CTRL_TOKEN", ctrlToken_}};
  }
  // SetUp of a derived fixture goes on only after this.
  bool Ready() const { return !IsSkipped() && !HasFatalFailure(); }

  // Starts the program with `config` in the scratch directory.
  void StartApi(const std::string& config) {
    auto api = ApiProcess::Start(dir_.path(), config, env_);
    ASSERT_TRUE(api.ok()) << api.error().Text();
    api_ = std::move(*api);
  }
  // Starts the program with `config` serving HTTPS, with a fresh self-signed certificate.
  void StartTlsApi(const std::string& config) {
    auto tls = SelfSignedTlsSection(dir_.path());
    ASSERT_TRUE(tls.ok()) << tls.error().Text();
    StartApi(config + *tls);
  }

  TempDir dir_;
  std::string dsn_, ctrlToken_;
  World world_;
  std::unique_ptr<ctrltest::Peer> peer_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<ApiProcess> api_;
};

}  // namespace velto::e2e
