#pragma once
// The IPC transport of the headless shell: HTTP and WebSocket on 127.0.0.1.
//
//   POST /ipc/<command>   body: a JSON value (Content-Type application/json), or raw bytes
//                         (any other type) with the command's x- headers
//                         reply: 200 with the JSON value or the raw bytes; 400 with the error
//                         value (a JSON string or error object); 403/404 for refused or unknown
//                         commands (their error text as a JSON string)
//   GET  /events[?window=<label>][&token=<token>]   WebSocket; every event for the token's
//                         window as a text message {"event": <name>, "payload": <value>}
//   GET  /__velmorrith/bridge.js   the page-side bridge: takes the token from the launch link's
//                         fragment, keeps it in the page and sends it with every call and socket
//   GET  /<path>          the embedded front end (shell_assets.hpp), HTML with its policy
//
// Identity: every window has its own token (App::window_token); the launch link of a window is
// http://127.0.0.1:<port><route>?window=<label>#token=<token>, and the fragment never leaves the
// browser. Calls carry the token as "Authorization: Bearer <token>" (event sockets may carry it
// as the `token` query parameter instead, since browsers cannot set headers on them); the
// token decides the calling window, and an X-Velmorrith-Window header or `window` parameter
// naming any other window is refused. Every request needs a Host of exactly
// 127.0.0.1:<port>, one Host and at most one Origin, and no Origin other than
// http://127.0.0.1:<port>. All of this, the command's grant and the declared body length are
// checked on the headers, before any body byte is read; a header folded over lines, a body on
// an upgrade request, any Transfer-Encoding and a call without a Content-Length are refused.
//
// Limits: connections that have not yet shown a valid token have a short header deadline and a
// small cap of their own: when it is full, the one heard from the longest ago makes way, once it
// has been silent for the pending grace (a client that takes a moment between its connect and
// its first request is not pushed out by a flood); only past the burst cap does the longest
// silent go whatever its silence. Authenticated connections have their own cap. Event sockets are pinged and closed when they
// stop answering; a listener whose unsent events pass max_event_queue_bytes is closed with a
// close code. Bodies are bounded per command (body_limit).
//
// Thread safety: start/stop from one thread; the server runs on its own threads, and hands
// every call to the App's dispatcher (App::dispatch), never running a command on them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "velmorrith/support/error.hpp"

namespace velmorrith::support {
class FileSystem;
}  // namespace velmorrith::support

namespace velmorrith::platform::shell {

class App;

inline constexpr std::string_view kWindowHeader = "X-Velmorrith-Window";
inline constexpr std::string_view kBridgePath = "/__velmorrith/bridge.js";

struct IpcConfig {
  std::uint16_t port = 0;                   // 0: chosen by the system
  std::filesystem::path runtime_dir;        // ipc.json is written here (0600) when not empty
  support::FileSystem* fs = nullptr;        // ipc.json's write goes through it; null: the real one
  // The window whose token ipc.json holds and on_listening is told (the program's main one).
  std::string token_window = "main";
  std::optional<std::string> token;         // a fixed token for token_window (tests)
  std::size_t max_body_bytes = 128u << 20;  // the body limit of a command body_limit leaves open
  // A command's body limit; nullopt: there is no such command (404 before the body). Empty:
  // max_body_bytes for every command.
  std::function<std::optional<std::size_t>(std::string_view command)> body_limit;
  std::size_t max_header_bytes = 16u << 10;
  std::chrono::milliseconds header_timeout{3'000};   // to receive a request's headers, unauthenticated
  std::chrono::milliseconds body_timeout{60'000};    // to receive its body
  std::chrono::milliseconds idle_timeout{30'000};    // keep-alive between an authenticated client's requests
  std::size_t max_pending_connections = 32;  // connections that have shown no valid token yet
  // None of them makes way for a newcomer before it has been silent this long, while fewer than
  // max_pending_burst wait: at a stranger's 2,400 connections a second the 32 slots alone would
  // last 13 ms each, less than a busy client may take to write its first request.
  std::chrono::milliseconds pending_grace{100};
  std::size_t max_pending_burst = 512;
  std::size_t max_connections = 64;          // authenticated connections, event sockets among them
  std::chrono::milliseconds event_idle_timeout{20'000};  // an event socket silent this long (pinged halfway) is closed
  std::size_t max_event_queue_bytes = 8u << 20;           // unsent events per listener
  std::size_t threads = 2;
  // Told once the server listens (the program prints where).
  std::function<void(std::uint16_t port, const std::string& token)> on_listening;
};

class IpcServer {
 public:
  // Binds 127.0.0.1, writes ipc.json ({"port": N, "token": "<token_window's token>"}) and
  // starts serving.
  [[nodiscard]] static support::Result<std::unique_ptr<IpcServer>> start(std::weak_ptr<App> app, IpcConfig config);
  ~IpcServer();
  IpcServer(const IpcServer&) = delete;
  IpcServer& operator=(const IpcServer&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  [[nodiscard]] const std::string& token() const;
  // Takes no new connection; the open ones are still served. Returns at once.
  void stop_accepting();
  // Stops accepting, lets the replies already made go out (for a short while at most: a client
  // that does not read is not waited for), then closes every connection and joins the threads.
  void stop();

  struct Impl;

 private:
  explicit IpcServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A new random token: 32 bytes from the system's random source, URL-safe Base64.
[[nodiscard]] std::string make_token();

// The launch link of a window: http://127.0.0.1:<port><route>?window=<label>#token=<token>.
[[nodiscard]] std::string launch_link(std::uint16_t port, std::string_view route, std::string_view label,
                                      std::string_view token);

// The runtime directory: $XDG_RUNTIME_DIR/velmorrith, or <data_dir>/run when that is unset.
[[nodiscard]] std::filesystem::path runtime_dir_for(const std::filesystem::path& data_dir);

}  // namespace velmorrith::platform::shell
