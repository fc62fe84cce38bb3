#pragma once
// The IPC transport of the headless shell: HTTP and WebSocket on 127.0.0.1.
//
//   POST /ipc/<command>   body: a JSON value (Content-Type application/json), or raw bytes
//                         (any other type) with the command's x- headers
//                         reply: 200 with the JSON value or the raw bytes; 400 with the error
//                         value (a JSON string or error object); 403/404 for refused or unknown
//                         commands (their error text as a JSON string)
//   GET  /events?window=<label>   WebSocket; every event for that window as a text message
//                         {"event": <name>, "payload": <value>}
//   GET  /?token=<token>  sets the token cookie (SameSite=Strict, HttpOnly) and redirects to /
//   GET  /<path>          the embedded front end (shell_assets.hpp), HTML with its policy
//
// Every request must carry the launch's token (the "Authorization: Bearer" header or the
// cookie), a Host of exactly 127.0.0.1:<port>, and no Origin other than http://127.0.0.1:<port>;
// anything else is refused before a command runs. Calls name their window in
// X-Velmorrith-Window; only an existing window may call, and its capabilities decide.
//
// Limits: body size, header size, header and body deadlines, idle keep-alive and the number of
// open connections (further ones are closed at once) are bounded by IpcConfig.
//
// Thread safety: start/stop from one thread; the server runs on its own threads.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "velmorrith/support/error.hpp"

namespace velmorrith::platform::shell {

class App;

inline constexpr std::string_view kTokenCookie = "velmorrith_token";
inline constexpr std::string_view kWindowHeader = "X-Velmorrith-Window";

struct IpcConfig {
  std::uint16_t port = 0;                   // 0: chosen by the system
  std::filesystem::path runtime_dir;        // ipc.json is written here (0600) when not empty
  std::optional<std::string> token;         // fixed token (tests); a random one otherwise
  std::size_t max_body_bytes = 128u << 20;  // larger bodies are refused with 413
  std::size_t max_header_bytes = 16u << 10;
  std::chrono::milliseconds header_timeout{10'000};  // to receive a request's headers
  std::chrono::milliseconds body_timeout{60'000};    // to receive its body
  std::chrono::milliseconds idle_timeout{30'000};    // keep-alive between requests
  std::size_t max_connections = 64;
  std::size_t threads = 2;
  // Told once the server listens (the program prints where).
  std::function<void(std::uint16_t port, const std::string& token)> on_listening;
};

class IpcServer {
 public:
  // Binds 127.0.0.1, writes ipc.json ({"port": N, "token": "..."}) and starts serving.
  [[nodiscard]] static support::Result<std::unique_ptr<IpcServer>> start(std::weak_ptr<App> app, IpcConfig config);
  ~IpcServer();
  IpcServer(const IpcServer&) = delete;
  IpcServer& operator=(const IpcServer&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  [[nodiscard]] const std::string& token() const;
  // Stops accepting, closes every connection and joins the threads.
  void stop();

  struct Impl;

 private:
  explicit IpcServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A new random token: 32 bytes from the system's random source, URL-safe Base64.
[[nodiscard]] std::string make_token();

// The runtime directory: $XDG_RUNTIME_DIR/velmorrith, or <data_dir>/run when that is unset.
[[nodiscard]] std::filesystem::path runtime_dir_for(const std::filesystem::path& data_dir);

}  // namespace velmorrith::platform::shell
