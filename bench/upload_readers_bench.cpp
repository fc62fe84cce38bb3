// The two large inputs of the originals and session-file commands against the system's own
// tools on the same bytes, in one run:
//   - a 6,990,512-character Base64 text (the largest session file) through the strict Base64
//     reader, beside `base64 -d`;
//   - a 100 MiB originals_put body with its SHA-256 header over the loopback transport of the
//     program's own setup (digest check, sealing and the file written), beside `sha256sum`.
// Prints the best of several runs of each and the ratio ours / baseline (goal: at most 1.5).
// Beside them, the part of the upload's cost no code of ours can remove: a bare write and fsync
// of the same 100 MiB on the same disk (the put keeps the sealed file durably).
//
//   upload_readers_bench [runs, default 5] [upload MiB, default 100]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "app/app_context.hpp"
#include "app/commands.hpp"
#include "app/setup.hpp"
#include "loopback_client.hpp"
#include "velmorrith/platform/audio_testing.hpp"
#include "velmorrith/platform/credentials.hpp"
#include "velmorrith/platform/dialog.hpp"
#include "velmorrith/platform/ipc.hpp"
#include "velmorrith/platform/shell_testing.hpp"
#include "velmorrith/support/base64.hpp"
#include "velmorrith/support/hash.hpp"
#include "velmorrith/support/random.hpp"

namespace fs = std::filesystem;
namespace shell = velmorrith::platform::shell;
using namespace velmorrith::desktop;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Runs a fixed argument list with standard output discarded; its wall time in seconds, or a
// negative value when it did not exit with 0.
double run_tool(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto t0 = Clock::now();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double took = seconds_since(t0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? took : -1;
}

std::string random_bytes(std::size_t n) {
  std::string s(n, '\0');
  velmorrith::support::fill_random(std::span(reinterpret_cast<std::uint8_t*>(s.data()), s.size()));
  return s;
}

// One POST whose body is sent from a second thread while this one reads, so an answer that
// comes before the whole body was taken is still seen. The reply's head and body, or none.
std::optional<std::string> post(std::uint16_t port, const std::string& head, const std::string& body) {
  const int fd = velmorrith::bench::connect_loopback(port);
  if (fd < 0) return std::nullopt;
  std::thread sender([&] {
    for (std::string_view part : {std::string_view(head), std::string_view(body)}) {
      while (!part.empty()) {
        const ssize_t n = ::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        part.remove_prefix(static_cast<std::size_t>(n));
      }
    }
  });
  std::string got;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::shutdown(fd, SHUT_RDWR);
  sender.join();
  ::close(fd);
  if (got.empty()) return std::nullopt;
  return got;
}

// Writes `bytes` to a new file and fsyncs it; the time in seconds, or a negative value.
double write_and_fsync(const fs::path& path, std::string_view bytes) {
  const auto t0 = Clock::now();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  bool ok = true;
  while (ok && !bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    ok = n > 0;
    if (ok) bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  const double took = seconds_since(t0);
  fs::remove(path);
  return ok ? took : -1;
}

void report(const char* what, double ours, double baseline, const char* tool) {
  std::printf("%-44s ours %8.2f ms   %-10s %8.2f ms   ratio %.2f\n", what, ours * 1e3, tool, baseline * 1e3,
              baseline > 0 ? ours / baseline : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  char tmpl[] = "/tmp/velmorrith-upbench-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);

  // 1. The largest session file's Base64 text.
  const std::string file = random_bytes(5'242'884);
  const std::string text = velmorrith::support::base64_encode(file);
  std::printf("base64 text: %zu characters\n", text.size());
  std::ofstream(dir / "session.b64", std::ios::binary) << text;
  double ours = 1e9, tool = 1e9;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    auto decoded = velmorrith::support::base64_decode(text);
    const double took = seconds_since(t0);
    if (!decoded || decoded->size() != file.size()) {
      std::fprintf(stderr, "the reader refused its own encoding\n");
      return 1;
    }
    ours = std::min(ours, took);
    tool = std::min(tool, run_tool({"base64", "-d", (dir / "session.b64").string()}));
  }
  report("strict Base64 reader (6,990,512 chars)", ours, tool, "base64 -d");

  // 2. 100 MiB through originals_put on the loopback transport.
  const std::size_t mib = argc > 2 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[2]))) : 100;
  const std::string body = random_bytes(mib << 20);
  const std::string digest = velmorrith::hash::sha256_hex(body);
  std::ofstream(dir / "upload.bin", std::ios::binary) << body;
  {
    shell::Builder b;
    b.invoke_handler(&app::invoke_handler);
    app::SetupOptions opts{dir / "data", true, {}};
    opts.capture.host = velmorrith::platform::audio::testing::ScriptedHost::make();
    opts.secret_store = std::make_shared<velmorrith::platform::credentials::MemorySecretStore>();
    opts.dialogs = std::make_shared<velmorrith::platform::dialog::RecordingDialogs>(
        velmorrith::platform::dialog::RecordingDialogs::Answer(std::nullopt));
    b.setup([opts](shell::App& app) { return app::setup_app(app, opts); });
    b.ipc(shell::IpcConfig{});
    shell::TestShell s(std::move(b), app::shell_context(std::make_shared<const app::AppContext>(app::build_app_context())));
    if (!s.app().window_exists("main")) (void)s.app().create_window({.label = "main"});
    ours = 1e9;
    tool = 1e9;
    double b64 = 1e9, disk = 1e9;
    for (int i = 0; i < runs; ++i) {
      const std::string port = std::to_string(s.app().ipc_port());
      const std::string head = "POST /ipc/originals_put HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                               "\r\nAuthorization: Bearer " + s.app().window_token("main") +
                               "\r\nContent-Type: application/octet-stream\r\nx-workspace-id: bench\r\n"
                               "x-document-id: doc" + std::to_string(i % 2) + "\r\nx-knowledge-base-id: kb\r\n"
                               "x-file-sha256: " + digest + "\r\nx-bytes: " + std::to_string(body.size()) +
                               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
      const auto t0 = Clock::now();
      auto r = post(s.app().ipc_port(), head, body);
      const double took = seconds_since(t0);
      if (!r || r->find("\"kept\":\"kept\"") == std::string::npos) {
        std::fprintf(stderr, "the upload was not kept after %.1f s: %s\n", took, r ? r->c_str() : "no reply");
        return 1;
      }
      ours = std::min(ours, took);
      tool = std::min(tool, run_tool({"sha256sum", (dir / "upload.bin").string()}));
      b64 = std::min(b64, run_tool({"base64", "-d", (dir / "session.b64").string()}));
      const double w = write_and_fsync(dir / "data" / "floor.bin", body);
      if (w >= 0) disk = std::min(disk, w);
    }
    report("originals_put 100 MiB with SHA-256 (IPC)", ours, tool, "sha256sum");
    std::printf("%-44s %8.2f ms\n", "base64 -d of the session text, same run", b64 * 1e3);
    std::printf("%-44s %8.2f ms   (%.2f x sha256sum, part of the upload's floor)\n", "bare write + fsync of the same bytes",
                disk * 1e3, disk / tool);
    s.stop();
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
