// The two large inputs of the originals and session-file commands against the system's own
// tools on the same bytes, in one run:
//   - a 6,990,512-character Base64 text (the largest session file) through the strict Base64
//     reader, beside `base64 -d`;
//   - a 100 MiB originals_put body with its SHA-256 header over the loopback transport of the
//     program's own setup (digest check, sealing and the file written), beside `sha256sum`.
// Prints the best of several runs of each and the ratio ours / baseline (goal: at most 1.5).
//
//   upload_readers_bench [runs, default 5]

#include <fcntl.h>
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
#include <string>
#include <vector>

#include "app_context.hpp"
#include "commands.hpp"
#include "setup.hpp"
#include "velmorrith/platform/audio_testing.hpp"
#include "velmorrith/platform/credentials.hpp"
#include "velmorrith/platform/dialog.hpp"
#include "velmorrith/platform/ipc.hpp"
#include "velmorrith/platform/shell_testing.hpp"
#include "velmorrith/support/base64.hpp"
#include "velmorrith/support/hash.hpp"
#include "velmorrith/support/random.hpp"
#include "live_program.hpp"

namespace fs = std::filesystem;
namespace shell = velmorrith::platform::shell;
namespace live = velmorrith::desktop::testing_live;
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
  const std::string body = random_bytes(100u << 20);
  const std::string digest = velmorrith::hash::sha256_hex(body);
  std::ofstream(dir / "upload.bin", std::ios::binary) << body;
  {
    shell::Builder b;
    b.invoke_handler(&invoke_handler);
    SetupOptions opts{dir / "data", true, {}};
    opts.capture.host = velmorrith::platform::audio::testing::ScriptedHost::make();
    opts.secret_store = std::make_shared<velmorrith::platform::credentials::MemorySecretStore>();
    opts.dialogs = std::make_shared<velmorrith::platform::dialog::RecordingDialogs>(
        velmorrith::platform::dialog::RecordingDialogs::Answer(std::nullopt));
    b.setup([opts](shell::App& app) { return setup_app(app, opts); });
    b.ipc(shell::IpcConfig{});
    shell::TestShell s(std::move(b), shell_context(std::make_shared<const AppContext>(build_app_context())));
    if (!s.app().window_exists("main")) (void)s.app().create_window({.label = "main"});
    ours = 1e9;
    tool = 1e9;
    double b64 = 1e9;
    for (int i = 0; i < runs; ++i) {
      const std::vector<std::string> headers{
          "Authorization: Bearer " + s.app().window_token("main"), "Content-Type: application/octet-stream",
          "x-workspace-id: bench", "x-document-id: doc" + std::to_string(i % 2), "x-knowledge-base-id: kb",
          "x-file-sha256: " + digest, "x-bytes: " + std::to_string(body.size())};
      const auto t0 = Clock::now();
      auto r = live::http_call(s.app().ipc_port(), "POST", "/ipc/originals_put", headers, body, std::chrono::seconds(120));
      const double took = seconds_since(t0);
      if (!r || r->body.find("\"kept\":\"kept\"") == std::string::npos) {
        std::fprintf(stderr, "the upload was not kept: %s\n", r ? r->body.c_str() : "no reply");
        return 1;
      }
      ours = std::min(ours, took);
      tool = std::min(tool, run_tool({"sha256sum", (dir / "upload.bin").string()}));
      b64 = std::min(b64, run_tool({"base64", "-d", (dir / "session.b64").string()}));
    }
    report("originals_put 100 MiB with SHA-256 (IPC)", ours, tool, "sha256sum");
    std::printf("%-44s %8.2f ms\n", "base64 -d of the session text, same run", b64 * 1e3);
    s.stop();
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
