// What HTTP/2 clients that never open their flow-control windows cost the server: 40
// cleartext connections each open 250 streams for a 26 KB answer with an initial window of
// zero and never send WINDOW_UPDATE. Prints the process's resident memory while they hold
// on, and how long the server takes to reset the streams and close the connections.
//
//   h2_stall_bench [connections] [streams-per-connection] [answer-bytes]
//
// Server and clients share the process (the clients hold a few KB each).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/httpserver/server.h"

using namespace velto;
using Clock = std::chrono::steady_clock;

namespace {

long RssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

struct Client {
  int fd = -1;
  nghttp2_session* session = nullptr;
  int closedStreams = 0;
  bool goaway = false;
  bool eof = false;

  void Send() {
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session, &data);
      if (n <= 0) return;
      ssize_t off = 0;
      while (off < n) {
        ssize_t w = ::send(fd, data + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) return;
        off += w;
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int conns = argc > 1 ? std::atoi(argv[1]) : 40;
  const int streams = argc > 2 ? std::atoi(argv[2]) : 250;
  const size_t answer = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 26 * 1000;

  httpserver::ServeMux mux;
  const std::string body(answer, 'r');
  mux.Handle("GET /reference", [&](httpserver::ResponseWriter& w, httpserver::Request&) {
    w.Header().Set("Content-Type", "text/html");
    (void)w.Write(body);
  });
  httpserver::Config cfg;
  cfg.EnableH2C = true;
  cfg.IOThreads = 2;
  httpserver::Server srv(cfg, mux);
  auto ln = httpserver::Listener::Listen("127.0.0.1:0");
  if (!ln.ok()) return 1;
  const int port = ln->Port();
  std::thread serve([&, l = std::move(*ln)]() mutable { (void)srv.Serve(std::move(l)); });
  std::printf("idle: rss %ld KB\n", RssKb());

  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_stream_close_callback(
      cbs, [](nghttp2_session*, int32_t, uint32_t, void* u) {
        ++static_cast<Client*>(u)->closedStreams;
        return 0;
      });
  nghttp2_session_callbacks_set_on_frame_recv_callback(
      cbs, [](nghttp2_session*, const nghttp2_frame* f, void* u) {
        if (f->hd.type == NGHTTP2_GOAWAY) static_cast<Client*>(u)->goaway = true;
        return 0;
      });
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  nghttp2_option_set_no_auto_window_update(opt, 1);
  std::vector<Client> clients(static_cast<size_t>(conns));
  std::string method = "GET", scheme = "http", authority = "bench", path = "/reference";
  auto nv = [](const char* n, std::string& v) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n)),
                      reinterpret_cast<uint8_t*>(v.data()), std::strlen(n), v.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  nghttp2_nv hdrs[] = {nv(":method", method), nv(":scheme", scheme), nv(":authority", authority),
                       nv(":path", path)};
  for (auto& c : clients) {
    c.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return 1;
    nghttp2_session_client_new2(&c.session, cbs, &c, opt);
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0},
                                   {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1000}};
    nghttp2_submit_settings(c.session, NGHTTP2_FLAG_NONE, iv, 2);
    for (int i = 0; i < streams; ++i) {
      nghttp2_submit_request(c.session, nullptr, hdrs, 4, nullptr, nullptr);
    }
    c.Send();
  }
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);

  const auto start = Clock::now();
  long peak = 0;
  int nextReport = 1;
  std::vector<pollfd> fds(clients.size());
  for (;;) {
    size_t open = 0, closedStreams = 0;
    for (size_t i = 0; i < clients.size(); ++i) {
      fds[i] = {clients[i].eof ? -1 : clients[i].fd, POLLIN, 0};
      if (!clients[i].eof) ++open;
      closedStreams += static_cast<size_t>(clients[i].closedStreams);
    }
    double t = std::chrono::duration<double>(Clock::now() - start).count();
    long rss = RssKb();
    peak = std::max(peak, rss);
    if (t >= nextReport) {
      std::printf("t=%2ds rss %6ld KB  streams closed %zu/%d  connections open %zu\n", nextReport,
                  rss, closedStreams, conns * streams, open);
      std::fflush(stdout);
      nextReport += nextReport < 10 ? 1 : 5;
    }
    if (open == 0 || t > 120) {
      std::printf("all connections closed by the server after %.1f s; peak rss %ld KB\n", t, peak);
      break;
    }
    if (poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (size_t i = 0; i < clients.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t n = ::recv(clients[i].fd, buf, sizeof(buf), 0);
      if (n <= 0 || nghttp2_session_mem_recv(clients[i].session, reinterpret_cast<uint8_t*>(buf),
                                             static_cast<size_t>(n)) < 0) {
        clients[i].eof = true;
        continue;
      }
      clients[i].Send();
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::printf("after: rss %ld KB, server connections %zu\n", RssKb(), srv.ConnectionCount());
  for (auto& c : clients) {
    nghttp2_session_del(c.session);
    ::close(c.fd);
  }
  srv.Close();
  serve.join();
  return 0;
}
