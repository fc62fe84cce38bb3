/*
 * Each Running makes its own folder under /tmp and a shell over it, and its call helpers send
 * commands to that shell as "main", so that a missing reply fails the test and still gives the
 * caller an error reply to look at. The memory store and the dialogs belong to the fixture rather
 * than to the shell, so they outlive a restart, and a test can see what a second start makes of
 * the keys and files left by the first. The shell has to end before its folder is removed or
 * another shell opens the same data.
 */
#pragma once
// The program's setup in-process with an in-memory credential store and a recording save
// dialog, and calls of the kept and originals commands as the front end makes them.
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_context.hpp"
#include "app/commands.hpp"
#include "app/setup.hpp"
#include "base/toasts.hpp"
#include "kept/originals.hpp"
#include "velmorrith/platform/audio_testing.hpp"
#include "velmorrith/platform/shell_testing.hpp"
#include "velmorrith/support/base64.hpp"
#include "velmorrith/support/json.hpp"

namespace originals_test {

namespace fs = std::filesystem;
namespace shell = velmorrith::platform::shell;
namespace json = velmorrith::json;
namespace credentials = velmorrith::platform::credentials;
namespace dialog = velmorrith::platform::dialog;
using namespace velmorrith::desktop;

inline constexpr std::string_view kTarget = "Velmorrith Originals Key";

struct Running {
  fs::path dir;
  std::shared_ptr<credentials::MemorySecretStore> secrets = std::make_shared<credentials::MemorySecretStore>();
  std::shared_ptr<dialog::RecordingDialogs> dialogs =
      std::make_shared<dialog::RecordingDialogs>(dialog::RecordingDialogs::Answer(std::nullopt));
  std::unique_ptr<shell::TestShell> s;
  bool use_keyring = false;

  // `keyring`: the Secret Service of this process's session bus in place of the memory store.
  explicit Running(bool keyring = false) : use_keyring(keyring) {
    // mkdtemp writes the final name over the X's in place, so this has to be a writable array.
    char tmpl[] = "/tmp/velmorrith-orig-XXXXXX";
    dir = ::mkdtemp(tmpl);
    start();
  }
  ~Running() {
    s.reset();
    // The toasts a store showed (keys set aside) end with the program: the exit joins them.
    base::join_toasts();
    // With an error code given, a failed removal is ignored instead of throwing out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void start() {
    shell::Builder b;
    b.invoke_handler(&app::invoke_handler);
    app::SetupOptions opts{dir / "data", true, {}};
    opts.capture.host = velmorrith::platform::audio::testing::ScriptedHost::make();
    if (!use_keyring) opts.secret_store = secrets;
    opts.dialogs = dialogs;
    // Captured by value: the builder moves into a shell that outlives this call, while `opts` ends
    // with it. The copy still shares the fixture's store and dialogs.
    b.setup([opts](shell::App& app) { return app::setup_app(app, opts); });
    s = std::make_unique<shell::TestShell>(std::move(b), app::shell_context(std::make_shared<const app::AppContext>(app::build_app_context())));
  }
  void restart() {
    // Without this reset, start() would build the new shell while the old one was still open on
    // the same data, since the assignment to `s` drops the old one only afterwards.
    s.reset();
    start();
  }
  [[nodiscard]] fs::path data() const { return dir / "data"; }
  [[nodiscard]] std::shared_ptr<kept::OriginalsState> state() { return s->app().state<kept::OriginalsState>(); }

  // A JSON call; the reply's kind and body.
  shell::Reply call(const std::string& command, const std::string& args) {
    auto v = json::parse(args);
    // Arguments that do not parse fail the test, yet the call still goes out, with a default
    // value.
    EXPECT_TRUE(v) << args;
    auto a = s->call("main", command, v ? *v : json::Value(), {}, std::chrono::seconds(60));
    EXPECT_TRUE(a) << command;
    return a ? a->reply : shell::Reply::error("no reply");
  }
  shell::Reply call_value(const std::string& command, json::Value args) {
    auto a = s->call("main", command, std::move(args), {}, std::chrono::seconds(60));
    EXPECT_TRUE(a) << command;
    return a ? a->reply : shell::Reply::error("no reply");
  }
  shell::Reply raw(const std::string& command, std::string bytes,
                   const std::vector<std::pair<std::string, std::string>>& headers) {
    shell::Headers h;
    for (const auto& [k, v] : headers) h.add(k, v);
    auto a = s->call("main", command, shell::RawBytes{std::move(bytes)}, std::move(h), std::chrono::seconds(60));
    EXPECT_TRUE(a) << command;
    return a ? a->reply : shell::Reply::error("no reply");
  }
  // The size header is taken from `bytes` ("abc" sends 3), so a test of a wrong size has to go
  // through raw().
  shell::Reply put_original(const std::string& ws, const std::string& doc, const std::string& kb, const std::string& bytes) {
    return raw("originals_put", bytes,
               {{"x-workspace-id", ws}, {"x-document-id", doc}, {"x-knowledge-base-id", kb},
                {"x-bytes", std::to_string(bytes.size())}});
  }
  // Reads the memory store directly; with `use_keyring` set the program was never handed that
  // store.
  [[nodiscard]] std::optional<std::string> key_of(const std::string& ws) const { return secrets->raw(kTarget, ws); }
};

inline std::string json_text(std::string_view s) {
  std::string out;
  json::append_quoted(out, s);
  return out;
}

inline std::string b64(std::string_view s) { return velmorrith::support::base64_encode(s); }

// The body is compared in its JSON form: the text no key matches only the eight characters "no
// key", quotes included.
inline bool is_error(const shell::Reply& r, std::string_view text) {
  return r.kind == shell::Reply::Kind::error && r.body == json_text(text);
}

}  // namespace originals_test
