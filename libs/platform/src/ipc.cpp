// The loopback HTTP/WebSocket transport (Boost.Beast): the server's start and stop, and its
// acceptor. The sessions are in ipc_http_session.cpp and ipc_event_session.cpp.
#include "velmorrith/platform/ipc.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "ipc_internal.hpp"
#include "velmorrith/platform/single_instance.hpp"
#include "velmorrith/support/file_io.hpp"
#include "velmorrith/support/json.hpp"
#include "velmorrith/support/thread.hpp"
#include "velmorrith/support/try.hpp"

namespace velmorrith::platform::shell {

namespace {

support::Result<void> write_private_file(const std::filesystem::path& path, std::string_view text,
                                         support::FileSystem* fs) {
  auto partial = path;
  partial += ".partial";
  auto w = support::write_file_atomically(path, text, {.mode = 0600, .exact_mode = true, .fs = fs});
  if (!w) {
    const auto& named = w.error().step == support::WriteStep::open ? partial : path;
    return support::fail("could not write {}: {}", named.string(), support::errno_text(w.error().error));
  }
  return {};
}

// The share of the process's descriptors that connections without a token may hold: the rest
// stays for the program's own files and for the front end's connections.
std::size_t stranger_share() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return std::max<std::size_t>(1, static_cast<std::size_t>(lim.rlim_cur / 4));
}

}  // namespace

void IpcServer::Impl::accept() {
  auto& ioc = *iocs[next_ioc.fetch_add(1, std::memory_order_relaxed) % iocs.size()];
  acceptor->async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor->is_open()) return;
    if (!ec) {
      // Replies go out whole at once; a reply longer than one segment must not wait with its
      // tail for the client's acknowledgement of the rest.
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      // A header block is read from the socket once it is ready, by a read that must not wait.
      socket.non_blocking(true, ignored);
      start_http_session(*this, std::move(socket));
      return accept();
    }
    // A connection that went away before it was taken costs nothing to step over.
    if (ec == net::error::connection_aborted || ec == net::error::connection_reset) return accept();
    // The system has no descriptor (or no memory) for the connection waiting: trying again at
    // once would spin a core while nothing frees one. The stranger heard from the longest ago
    // gives its descriptor up, and the next try comes once it is closed; with no stranger to
    // give one up, after a pause.
    auto again = [this] {
      net::post(*iocs.front(), [this] {
        if (acceptor->is_open()) accept();
      });
    };
    if (shed_quietest_stranger(*this, again)) return;
    accept_pause->expires_after(std::chrono::milliseconds(50));
    accept_pause->async_wait([this](beast::error_code wait_ec) {
      if (wait_ec || !acceptor->is_open()) return;
      accept();
    });
  });
}

IpcServer::IpcServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
IpcServer::~IpcServer() { stop(); }

std::uint16_t IpcServer::port() const { return impl_->port; }
const std::string& IpcServer::token() const { return impl_->token; }

support::Result<std::unique_ptr<IpcServer>> IpcServer::start(std::weak_ptr<App> app, IpcConfig config) {
  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  impl->app = std::move(app);
  auto owner = impl->app.lock();
  if (!owner) return support::fail("the application is gone");
  impl->token = owner->window_token(impl->config.token_window);
  owner.reset();
  const std::size_t loops = std::max<std::size_t>(1, impl->config.threads);
  for (std::size_t i = 0; i < loops; ++i) {
    impl->iocs.push_back(std::make_unique<net::io_context>(1));
    impl->keep_running.push_back(net::make_work_guard(*impl->iocs.back()));
  }
  beast::error_code ec;
  impl->acceptor = std::make_unique<tcp::acceptor>(*impl->iocs.front());
  impl->accept_pause = std::make_unique<net::steady_timer>(*impl->iocs.front());
  const std::size_t share = stranger_share();
  impl->pending_burst = std::max<std::size_t>(1, std::min(impl->config.max_pending_burst, share));
  impl->pending_cap = std::max<std::size_t>(1, std::min(impl->config.max_pending_connections, impl->pending_burst));
  tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), impl->config.port);
  impl->acceptor->open(ep.protocol(), ec);
  if (!ec) impl->acceptor->set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor->bind(ep, ec);
  if (!ec) impl->acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    const bool taken = ec == net::error::address_in_use;
    return support::fail("could not listen on 127.0.0.1:{}: {}{}", impl->config.port, ec.message(),
                         taken ? "; another program uses that port: choose another one, or 0 for any free port" : "");
  }
  impl->port = impl->acceptor->local_endpoint().port();
  impl->host = "127.0.0.1:" + std::to_string(impl->port);
  impl->origin = "http://" + impl->host;
  impl->accept();
  Impl* raw = impl.get();
  for (std::size_t i = 0; i < loops; ++i) {
    auto t = support::spawn_named("ipc-io-" + std::to_string(i + 1), [ioc = raw->iocs[i].get()] {
      for (;;) {
        try {
          ioc->run();
          return;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "[IP-01] the IPC server recovered from an exception: %s\n", e.what());
        }
      }
    });
    if (!t) {
      // The loops already running would keep their threads (and this return) from ever ending.
      impl->halt_loops();
      return std::unexpected(t.error());
    }
    impl->threads.push_back(std::move(*t));
  }
  // Written once the server answers, so an ipc.json never names a server that failed to start.
  if (!impl->config.runtime_dir.empty()) {
    json::Writer w;
    w.begin_object().key("port").value(impl->port).key("token").value(impl->token).end_object();
    auto written = single_instance::ensure_private_dir(impl->config.runtime_dir);
    if (written) written = write_private_file(impl->config.runtime_dir / "ipc.json", w.take(), impl->config.fs);
    // The loops that run would keep their threads (and this return) from ever ending.
    if (!written) impl->halt_loops();
    VEL_TRY(written);
  }
  if (impl->config.on_listening) impl->config.on_listening(impl->port, impl->token);
  return std::unique_ptr<IpcServer>(new IpcServer(std::move(impl)));
}

void IpcServer::stop_accepting() {
  if (!impl_ || impl_->stopped || !impl_->accepting.exchange(false)) return;
  net::post(*impl_->iocs.front(), [impl = impl_.get()] {
    beast::error_code ec;
    impl->acceptor->close(ec);
  });
}

void IpcServer::stop() {
  if (!impl_ || impl_->stopped) return;
  stop_accepting();
  // The replies made by now go out before the connections close: a call answered as the
  // program stops must not see its connection dropped instead. Bounded, for a client that
  // does not read, and for a reply that will never come.
  constexpr auto kReplyGrace = std::chrono::milliseconds(300);
  const auto until = std::chrono::steady_clock::now() + kReplyGrace;
  for (;;) {
    bool owed = impl_->writing.load() != 0;
    {
      std::lock_guard lk(impl_->awaiting_mutex);
      owed = owed || !impl_->awaiting.empty();
    }
    if (!owed || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  impl_->stopped = true;
  {
    std::lock_guard lk(impl_->hub->mutex);
    impl_->hub->alive = false;
  }
  impl_->halt_loops();
  {
    std::lock_guard lk(impl_->awaiting_mutex);
    impl_->awaiting.clear();
  }
  impl_->accept_pause.reset();
  impl_->acceptor.reset();
  // Drops every pending handler and with them the sessions. The first loop goes first: its
  // pending accept holds a socket of another loop, which must still be there.
  for (auto& ioc : impl_->iocs) ioc.reset();
  impl_->iocs.clear();
  if (!impl_->config.runtime_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove(impl_->config.runtime_dir / "ipc.json", ec);
  }
}

}  // namespace velmorrith::platform::shell
