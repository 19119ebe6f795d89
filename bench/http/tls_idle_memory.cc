// What an idle TLS connection costs the server after its handshake: the heap in use with N
// connections handshaken and waiting for their next request, less the heap before them, per
// connection. Compares TlsStream with asio::ssl::stream<tcp::socket> (and a plain socket,
// the floor), each on a fresh event loop, so the reactor's entries for the sockets count too.
//
//   tls_idle_memory [connections]   # default 1000
//
// Waiting for the next request means: TlsStream with async_wait_readable pending (how the
// connection is to wait), TlsStream with a one-byte async_read_some pending, asio's stream
// with a one-byte async_read_some pending, the plain socket with a wait for readable. The
// clients run in a child process, forked before any thread, so that only the server's side
// is counted. Heap figures come from the allocator the server links (tcmalloc).
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "pkg/base/heap.h"
#include "pkg/httpserver/httpservertest/httpservertest.h"
#include "pkg/httpserver/tls_stream.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using velto::httpserver::internal::TlsStream;

// Child: for each port it is sent (negative: plain TCP), opens `count` connections and
// handshakes each, reports, holds them until told, closes them and reports again. Port 0
// ends it.
[[noreturn]] void Clients(int count, int commands, int reports) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  std::vector<std::pair<int, SSL*>> conns;
  for (;;) {
    int port = 0;
    if (read(commands, &port, sizeof port) != sizeof port || port == 0) _exit(0);
    const bool tls = port > 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(tls ? port : -port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char ok = 'y';
    for (int i = 0; i < count; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ok = 'n';
        break;
      }
      SSL* ssl = nullptr;
      if (tls) {
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) != 1) ok = 'n';
      }
      conns.emplace_back(fd, ssl);
    }
    (void)!write(reports, &ok, 1);
    char c;
    if (read(commands, &c, 1) != 1) _exit(0);
    for (auto [fd, ssl] : conns) {
      SSL_free(ssl);
      close(fd);
    }
    conns.clear();
    (void)!write(reports, &ok, 1);
  }
}

struct Kind {
  const char* name;
  bool tls;
  // Takes an accepted socket and, once it waits for its next request, calls `idle`. What it
  // keeps goes to `held`; `close` closes it.
  std::function<void(tcp::socket, std::function<void()> idle,
                     std::vector<std::shared_ptr<void>>& held,
                     std::vector<std::function<void()>>& close)>
      start;
};

// Opens `count` connections of `kind` on a fresh loop; returns the heap they hold, per
// connection, and (in `leftover`) what stays after they are closed and the loop is gone.
double Measure(const Kind& kind, int count, int commands, int reports, double* leftover) {
  const size_t before = velto::ReadHeapStats().inUse;
  size_t during = 0;
  {
    asio::io_context loop;
    tcp::acceptor acceptor(loop, {asio::ip::address_v4::loopback(), 0});
    auto work = asio::make_work_guard(loop);
    std::thread thread([&] { loop.run(); });
    std::vector<std::shared_ptr<void>> held;
    std::vector<std::function<void()>> close;
    std::atomic<int> idle{0};
    std::function<void()> accept = [&] {
      acceptor.async_accept([&](error_code ec, tcp::socket s) {
        if (ec) return;
        kind.start(
            std::move(s), [&] { ++idle; }, held, close);
        if (static_cast<int>(held.size()) < count) accept();
      });
    };
    asio::post(loop, accept);
    int port = acceptor.local_endpoint().port();
    if (!kind.tls) port = -port;
    char ok = 0;
    (void)!write(commands, &port, sizeof port);
    if (read(reports, &ok, 1) != 1 || ok != 'y') {
      std::fprintf(stderr, "%s: the clients failed\n", kind.name);
      std::exit(1);
    }
    while (idle.load() < count) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Whatever the loop still has queued for them (session tickets going out) runs first.
    std::atomic<bool> settled{false};
    asio::post(loop, [&] { settled = true; });
    while (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    during = velto::ReadHeapStats().inUse;
    asio::post(loop, [&] {
      for (auto& c : close) c();
    });
    (void)!write(commands, "c", 1);
    (void)!read(reports, &ok, 1);
    asio::post(loop, [&] {
      held.clear();
      close.clear();
      acceptor.close();
    });
    work.reset();
    thread.join();
  }
  *leftover = (static_cast<double>(velto::ReadHeapStats().inUse) - before) / count;
  return (static_cast<double>(during) - before) / count;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  if (static_cast<rlim_t>(count) + 64 > lim.rlim_cur) {
    std::fprintf(stderr, "need %d descriptors, may open %ld\n", count + 64,
                 static_cast<long>(lim.rlim_cur));
    return 1;
  }
  int commands[2], reports[2];
  if (pipe(commands) != 0 || pipe(reports) != 0) return 1;
  pid_t child = fork();
  if (child == 0) Clients(count, commands[0], reports[1]);

  std::shared_ptr<ssl_ctx_st> ctx = velto::httpservertest::SelfSignedTls();
  SSL_CTX_up_ref(ctx.get());  // asio's context takes over a reference of its own
  asio::ssl::context asioCtx(ctx.get());
  static char oneByte;

  const Kind plain{"plain socket, waiting readable", false,
                   [](tcp::socket s, std::function<void()> idle, auto& held, auto& close) {
                     auto p = std::make_shared<tcp::socket>(std::move(s));
                     held.push_back(p);
                     close.push_back([p] { p->close(); });
                     p->async_wait(tcp::socket::wait_read, [](error_code) {});
                     idle();
                   }};
  auto tlsStream = [&](bool waitReadable) {
    return
        [&ctx, waitReadable](tcp::socket s, std::function<void()> idle, auto& held, auto& close) {
          auto t = std::make_shared<TlsStream>(std::move(s), ctx.get());
          held.push_back(t);
          close.push_back([t] { t->next_layer().close(); });
          t->async_handshake([t = t.get(), idle, waitReadable](error_code ec) {
            if (ec) return;
            if (waitReadable) {
              t->async_wait_readable([](error_code) {});
            } else {
              t->async_read_some(asio::buffer(&oneByte, 1), [](error_code, size_t) {});
            }
            idle();
          });
        };
  };
  const Kind tlsWait{"TlsStream, async_wait_readable", true, tlsStream(true)};
  const Kind tlsRead{"TlsStream, 1-byte async_read_some", true, tlsStream(false)};
  const Kind asioSsl{
      "asio::ssl::stream, 1-byte async_read_some", true,
      [&asioCtx](tcp::socket s, std::function<void()> idle, auto& held, auto& close) {
        using Stream = asio::ssl::stream<tcp::socket>;
        auto t = std::make_shared<Stream>(std::move(s), asioCtx);
        held.push_back(t);
        close.push_back([t] { t->next_layer().close(); });
        t->async_handshake(Stream::server, [t = t.get(), idle](error_code ec) {
          if (ec) return;
          t->async_read_some(asio::buffer(&oneByte, 1), [](error_code, size_t) {});
          idle();
        });
      }};

  // OpenSSL's tables, the allocator's size classes and the context's caches fill on the first
  // handshakes: a round of each TLS kind first, not counted.
  double ignored;
  Measure(tlsWait, count, commands[1], reports[0], &ignored);
  Measure(asioSsl, count, commands[1], reports[0], &ignored);

  std::printf("%d idle connections of each kind; heap in use per connection:\n", count);
  double figures[4];
  const Kind* kinds[] = {&plain, &tlsWait, &tlsRead, &asioSsl};
  for (int i = 0; i < 4; ++i) {
    double leftover = 0;
    figures[i] = Measure(*kinds[i], count, commands[1], reports[0], &leftover);
    std::printf("  %-44s %8.2f KiB   (after closing: %+.2f KiB)\n", kinds[i]->name,
                figures[i] / 1024, leftover / 1024);
  }
  std::printf("TlsStream (waiting readable) / asio::ssl::stream: %.3f\n", figures[1] / figures[3]);
  int stop = 0;
  (void)!write(commands[1], &stop, sizeof stop);
  waitpid(child, nullptr, 0);
  return 0;
}
