// The floor the database sets for the get-deployment route: the same two statements the
// route runs (the deployment by id, then its frontline routes), run directly over
// Connector/C with prepared statements, by `--threads` connections for `--seconds`.
//
//   db_floor --dsn 'user:pw@tcp(127.0.0.1:3306)/velto?parseTime=true' --id d_1
//            --threads 64 --seconds 20      (one command line)
//
// Prints "pairs/s=<n> p50_ms=<x> p99_ms=<y>": one pair is both statements, as one request
// of the route runs them.
#include <mysql.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kDeployment =
    "-- name: FindDeploymentById :one\nSELECT pk, id, k8s_name, workspace_id, project_id, "
    "environment_id, app_id, image, build_id, git_commit_sha, git_branch, git_commit_message, "
    "git_commit_author_handle, git_commit_author_avatar_url, git_commit_timestamp, "
    "sentinel_config, cpu_millicores, memory_mib, storage_mib, desired_state, "
    "encrypted_environment_variables, command, port, shutdown_signal, upstream_protocol, "
    "healthcheck, pr_number, fork_repository_full_name, github_deployment_id, invocation_id, "
    "status, `trigger`, triggered_by, trigger_reason, created_at, updated_at FROM `deployments` "
    "WHERE id = ?\n";
constexpr const char* kRoutes =
    "-- name: FindFrontlineRoutesByDeploymentID :many\nSELECT pk, id, project_id, app_id, "
    "deployment_id, environment_id, fully_qualified_domain_name, sticky, created_at, updated_at "
    "FROM frontline_routes WHERE deployment_id = ?\n";

struct DSN {
  std::string user, password, host, db;
  unsigned port = 3306;
};

bool ParseDSN(const std::string& text, DSN& out) {
  static const std::regex re(R"(^([^:@]*)(?::([^@]*))?@tcp\(([^:)]+)(?::(\d+))?\)/([^?]*))");
  std::smatch m;
  if (!std::regex_search(text, m, re)) return false;
  out.user = m[1];
  out.password = m[2];
  out.host = m[3];
  if (m[4].matched) out.port = static_cast<unsigned>(std::stoul(m[4]));
  out.db = m[5];
  return true;
}

bool Run(MYSQL_STMT* stmt, const std::string& id) {
  MYSQL_BIND bind{};
  unsigned long len = id.size();
  bind.buffer_type = MYSQL_TYPE_STRING;
  bind.buffer = const_cast<char*>(id.data());
  bind.buffer_length = len;
  bind.length = &len;
  if (mysql_stmt_bind_param(stmt, &bind) != 0) return false;
  if (mysql_stmt_execute(stmt) != 0) return false;
  if (mysql_stmt_store_result(stmt) != 0) return false;
  while (mysql_stmt_fetch(stmt) == 0) {
  }
  return mysql_stmt_free_result(stmt) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dsnText, id;
  int threads = 64, seconds = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--dsn")
      dsnText = argv[i + 1];
    else if (a == "--id")
      id = argv[i + 1];
    else if (a == "--threads")
      threads = std::atoi(argv[i + 1]);
    else if (a == "--seconds")
      seconds = std::atoi(argv[i + 1]);
  }
  DSN dsn;
  if (id.empty() || !ParseDSN(dsnText, dsn)) {
    std::fprintf(stderr,
                 "usage: db_floor --dsn DSN --id DEPLOYMENT_ID [--threads N] [--seconds S]\n");
    return 2;
  }
  mysql_library_init(0, nullptr, nullptr);
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::vector<double> latencies;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      mysql_thread_init();
      MYSQL* conn = mysql_init(nullptr);
      if (!mysql_real_connect(conn, dsn.host.c_str(), dsn.user.c_str(), dsn.password.c_str(),
                              dsn.db.c_str(), dsn.port, nullptr, 0)) {
        std::fprintf(stderr, "connect: %s\n", mysql_error(conn));
        failed = true;
        return;
      }
      MYSQL_STMT* d = mysql_stmt_init(conn);
      MYSQL_STMT* r = mysql_stmt_init(conn);
      if (mysql_stmt_prepare(d, kDeployment, std::strlen(kDeployment)) != 0 ||
          mysql_stmt_prepare(r, kRoutes, std::strlen(kRoutes)) != 0) {
        std::fprintf(stderr, "prepare: %s\n", mysql_error(conn));
        failed = true;
        return;
      }
      std::vector<double> mine;
      while (!stop) {
        const auto start = std::chrono::steady_clock::now();
        if (!Run(d, id) || !Run(r, id)) {
          std::fprintf(stderr, "execute: %s\n", mysql_error(conn));
          failed = true;
          break;
        }
        mine.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
      }
      mysql_stmt_close(d);
      mysql_stmt_close(r);
      mysql_close(conn);
      std::lock_guard lock(mu);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
      mysql_thread_end();
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& w : workers) w.join();
  if (failed || latencies.empty()) return 1;
  std::sort(latencies.begin(), latencies.end());
  auto pct = [&](double p) {
    return latencies[std::min(latencies.size() - 1, size_t(p * latencies.size()))];
  };
  std::printf("pairs/s=%.0f p50_ms=%.3f p99_ms=%.3f\n", latencies.size() / double(seconds),
              pct(0.5), pct(0.99));
  return 0;
}
