// The kept and originals commands through the running program's IPC with a real Secret
// Service (gnome-keyring in a private D-Bus session): raw-body uploads with their headers, keys
// kept across a restart, a new keyring or a key of another length setting the earlier items
// aside until their keyring returns, the no-secure-store replies without a service or a bus,
// the folder of open copies emptied at start, an upload whose client goes away mid-body, and
// what the program finds damaged (a note's sealed file cut, the update preferences) kept aside
// and told once, on standard error when no notification service takes the notice.
#include <gtest/gtest.h>

#include "base/notices.hpp"
#include "kept/originals.hpp"
#include "support/live_program.hpp"
#include "velmorrith/platform/credentials.hpp"
#include "velmorrith/platform/dbus_testing.hpp"
#include "velmorrith/platform/portal_stand_in.hpp"
#include "velmorrith/platform/secret_service_fixture.hpp"
#include "velmorrith/support/base64.hpp"
#include "velmorrith/support/hash.hpp"
#include "velmorrith/support/json.hpp"
#include "velmorrith/support/set_aside.hpp"

using namespace velmorrith;
using namespace velmorrith::desktop::testing_live;
using velmorrith::platform::credentials::testing::SecretSession;

namespace {

// The program on its own data folder, on the given session bus ("" for none).
struct Running {
  Program& p;
  Child child;
  IpcInfo ipc;
  Running(Program& program, const std::string& bus) : p(program) {
    std::vector<std::string> argv{VELMORRITH_BINARY, "--data-dir", p.data.string(), "--ipc-port", "0"};
    std::map<std::string, std::string> env{{"XDG_RUNTIME_DIR", p.runtime.string()}, {"VELMORRITH_DATA_DIR", ""}};
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.empty() ? "unix:path=/nonexistent/velmorrith-no-bus" : bus;
    env["VELMORRITH_DIAGNOSTICS"] = "1";
    std::error_code ec;
    fs::remove(p.ipc_file(), ec);
    EXPECT_TRUE(child.spawn(argv, env, p.out, p.err, false));
    auto info = wait_for_ipc_json(p.ipc_file(), child, kStartBudget);
    EXPECT_TRUE(info) << "its output:\n" << read_file(p.out) << "its errors:\n" << read_file(p.err);
    if (info) ipc = *info;
    // The main window appears shortly after start; this call creates nothing.
    for (int attempt = 0; attempt < 200; ++attempt) {
      auto r = call_command(ipc, "originals_cached_bytes", "main", R"({"workspaceId":"probe"})");
      if (r && r->status == 200) break;
      std::this_thread::sleep_for(25ms);
    }
  }
  ~Running() { child.stop(); }
  HttpReply call(const std::string& command, const std::string& body) {
    auto r = call_command(ipc, command, "main", body);
    EXPECT_TRUE(r) << command;
    return r.value_or(HttpReply{});
  }
  HttpReply upload(const std::string& ws, const std::string& doc, const std::string& bytes,
                   std::vector<std::string> extra = {}) {
    std::vector<std::string> h{"Authorization: Bearer " + ipc.token, "Content-Type: application/octet-stream",
                               "X-Velmorrith-Window: main", "x-workspace-id: " + ws, "x-document-id: " + doc,
                               "x-knowledge-base-id: kb", "x-bytes: " + std::to_string(bytes.size())};
    h.insert(h.end(), extra.begin(), extra.end());
    auto r = http_call(ipc.port, "POST", "/ipc/originals_put", h, bytes);
    EXPECT_TRUE(r);
    return r.value_or(HttpReply{});
  }
};

TEST(KeptProgram, KeysLiveInTheKeyringAndSurviveARestart) {
  auto bus = SecretSession::start(true);
  ASSERT_TRUE(bus) << bus.error().message;
  TempDir tmp("velmorrith-keptp");
  Program p(tmp.dir, "kept");
  const std::string doc("pdf\0bytes", 9);
  {
    Running r(p, (*bus)->address());
    EXPECT_EQ(r.call("kept_put", R"({"workspaceId":"ws","id":"c1","turns":2,"conversation":"hello"})").body, "true");
    auto put = r.upload("ws", "d1", doc, {"x-file-sha256: " + hash::sha256_hex(doc)});
    EXPECT_EQ(put.body, R"({"kept":"kept","evicted":0})") << put.status;
    // Headers as HTTP sends them: the first of a repeated name is the one read.
    EXPECT_EQ(r.upload("ws", "d2", doc, {"x-bytes: 12a"}).body, R"({"kept":"kept","evicted":0})");
  }
  // The key is one keyring item of the workspace, 32 bytes, found again by a restarted program.
  auto key = platform::credentials::originals_key_target(platform::credentials::secret_service_store())->existing_key("ws");
  ASSERT_TRUE(key) << key.error().message;
  ASSERT_TRUE(*key);
  std::filesystem::create_directories(p.data / "open-copies" / "old");
  {
    Running r(p, (*bus)->address());
    EXPECT_FALSE(fs::exists(p.data / "open-copies"));
    EXPECT_EQ(r.call("kept_get", R"({"workspaceId":"ws","id":"c1"})").body, R"("hello")");
    auto got = r.call("originals_get", R"({"workspaceId":"ws","documentId":"d1"})");
    EXPECT_EQ(got.header("Content-Type").value_or(""), "application/octet-stream");
    EXPECT_EQ(got.body, doc);
    auto list = json::parse(r.call("kept_list", R"({"workspaceId":"ws"})").body);
    ASSERT_TRUE(list && list->if_array() && list->if_array()->size() == 1);
    EXPECT_EQ(*json::get_string(list->if_array()->front(), "id"), "c1");
    EXPECT_EQ(*json::get_uint(list->if_array()->front(), "turns", 0, UINT32_MAX), 2u);
  }
}

// As after a new login keyring: the program started on a second, empty keyring, then with a
// key of another length in it, then on the first keyring again. Each time the first call
// answers as any later one, new items are kept at once, the user is told in a notification,
// and the first keyring brings back what was kept under it.
TEST(KeptProgram, ANewKeyringSetsTheEarlierItemsAsideUntilItComesBack) {
  auto first = SecretSession::start(true);
  ASSERT_TRUE(first) << first.error().message;
  velmorrith::platform::testing::NotificationServer first_toasts((*first)->address());
  TempDir tmp("velmorrith-keptk");
  Program p(tmp.dir, "keyring");
  {
    Running r(p, (*first)->address());
    ASSERT_EQ(r.call("note_put", R"({"workspaceId":"ws","id":"n1","note":"under the first keyring"})").body, "true");
    ASSERT_EQ(r.call("kept_put", R"({"workspaceId":"ws","id":"c1","turns":2,"conversation":"hello"})").body, "true");
  }
  auto second = SecretSession::start(true);  // this process now talks to the second keyring
  ASSERT_TRUE(second) << second.error().message;
  velmorrith::platform::testing::NotificationServer toasts((*second)->address());
  ASSERT_TRUE(toasts.ready());
  const std::string note_of_second = R"([{"id":"n2","kept_at_ms":)";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "an empty keyring" : "a key of 16 bytes");
    if (round == 1) {
      auto wrote = platform::credentials::secret_service_store()->write(platform::credentials::kOriginalsKeyTarget, "ws",
                                                                         "short key", std::string(16, 'k'));
      ASSERT_TRUE(wrote) << wrote.error().message;
    }
    Running r(p, (*second)->address());
    // The notes first, as the front end loads them.
    EXPECT_EQ(r.call("note_list", R"({"workspaceId":"ws"})").body, "[]");
    EXPECT_EQ(r.call("kept_list", R"({"workspaceId":"ws"})").body, "[]");
    EXPECT_EQ(r.call("kept_get", R"({"workspaceId":"ws","id":"c1"})").body, R"("")");
    EXPECT_EQ(r.call("note_put", R"({"workspaceId":"ws","id":"n2","note":"under the second"})").body, "true");
    EXPECT_EQ(r.call("note_list", R"({"workspaceId":"ws"})").body.rfind(note_of_second, 0), 0u);
    ASSERT_TRUE(toasts.wait_for(static_cast<std::size_t>(round + 1))) << read_file(p.err);
    const auto told = toasts.calls().back();
    EXPECT_EQ(told.summary, desktop::base::kKeptSetAsideTitle);
    EXPECT_EQ(told.body, desktop::base::kept_set_aside_by_key().text);
    EXPECT_TRUE(fs::is_directory(p.data / "kept-conversations" / "ws" / ("aside-" + std::to_string(round + 1))));
  }
  // The first keyring again: its note and conversation are back, and only they.
  {
    Running r(p, (*first)->address());
    auto notes = json::parse(r.call("note_list", R"({"workspaceId":"ws"})").body);
    ASSERT_TRUE(notes && notes->if_array() && notes->if_array()->size() == 1u);
    EXPECT_EQ(*json::get_string(notes->if_array()->front(), "note"), "under the first keyring");
    EXPECT_EQ(r.call("kept_get", R"({"workspaceId":"ws","id":"c1"})").body, R"("hello")");
    // Told that they are back, and that what the second keyring kept is set aside in turn (told
    // before the program quits, which would cancel a toast still on its way).
    ASSERT_TRUE(first_toasts.wait_for(1)) << read_file(p.err);
    const auto told = first_toasts.calls().back();
    EXPECT_EQ(told.summary, desktop::base::kKeptBackTitle);
    EXPECT_EQ(told.body, desktop::base::kept_back_by_key(true).text);
  }
  EXPECT_EQ(toasts.calls().size(), 2u);
}

// Without a keyring nothing is stored, and a note or conversation that cannot be kept says why:
// the command's error text, a notification where a bus carries one, and a diagnostics line.
TEST(KeptProgram, WithoutASecretServiceOrABusNothingIsStored) {
  for (bool with_bus : {true, false}) {
    SCOPED_TRACE(with_bus ? "a bus without a keyring" : "no bus");
    auto bus = SecretSession::start(false);
    ASSERT_TRUE(bus) << bus.error().message;
    velmorrith::platform::testing::NotificationServer toasts((*bus)->address());
    ASSERT_TRUE(toasts.ready());
    TempDir tmp("velmorrith-keptn");
    Program p(tmp.dir, "none");
    Running r(p, with_bus ? (*bus)->address() : "");
    auto quoted = [](std::string_view text) { return json::dump(json::Value(std::string(text))); };
    auto kept = r.call("kept_put", R"({"workspaceId":"ws","id":"c1","turns":2,"conversation":"hello"})");
    EXPECT_EQ(kept.status, 400);
    EXPECT_EQ(kept.body, quoted(desktop::kept::kConversationNotKeptText));
    auto note = r.call("note_put", R"({"workspaceId":"ws","id":"n1","note":"hello"})");
    EXPECT_EQ(note.status, 400);
    EXPECT_EQ(note.body, quoted(desktop::kept::kNoteNotKeptText));
    EXPECT_NE(read_file(p.err).find("[KO-02] "), std::string::npos) << read_file(p.err);
    if (with_bus) {
      ASSERT_TRUE(toasts.wait_for(1)) << read_file(p.err);
      EXPECT_EQ(toasts.calls().front().summary, desktop::kept::kNotKeptTitle);
      EXPECT_EQ(toasts.calls().front().body, desktop::kept::kConversationNotKeptText);
    }
    EXPECT_EQ(r.upload("ws", "d1", "bytes").body, R"({"kept":"no_secure_store","evicted":0})");
    EXPECT_EQ(r.call("originals_get", R"({"workspaceId":"ws","documentId":"d1"})").body, "");
    EXPECT_EQ(r.call("originals_cached", R"({"workspaceId":"ws","documentIds":["d1"]})").body, "[]");
    EXPECT_EQ(r.call("originals_pin", R"({"workspaceId":"ws","knowledgeBaseId":"kb","pinned":true})").body, "false");
    EXPECT_FALSE(fs::exists(p.data / "kept-conversations")) << with_bus;
    EXPECT_FALSE(fs::exists(p.data / "originals")) << with_bus;
  }
}

TEST(KeptProgram, AnUploadWhoseClientGoesAwayLosesNothingStored) {
  auto bus = SecretSession::start(true);
  ASSERT_TRUE(bus) << bus.error().message;
  TempDir tmp("velmorrith-keptd");
  Program p(tmp.dir, "drop");
  Running r(p, (*bus)->address());
  ASSERT_EQ(r.upload("ws", "d0", "kept before").body, R"({"kept":"kept","evicted":0})");
  {
    const int fd = connect_loopback(r.ipc.port);
    ASSERT_GE(fd, 0);
    std::string req = "POST /ipc/originals_put HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(r.ipc.port) +
                      "\r\nAuthorization: Bearer " + r.ipc.token +
                      "\r\nX-Velmorrith-Window: main\r\nContent-Type: application/octet-stream\r\n"
                      "x-workspace-id: ws\r\nx-document-id: d1\r\nx-knowledge-base-id: kb\r\nx-bytes: 100000\r\n"
                      "Content-Length: 100000\r\n\r\n" + std::string(5000, 'p');
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    ::close(fd);
  }
  // The program is still answering, nothing of the dropped upload was kept, and what was
  // stored before is whole.
  EXPECT_EQ(r.call("originals_cached", R"({"workspaceId":"ws","documentIds":["d0","d1"]})").body, R"(["d0"])");
  EXPECT_EQ(r.call("originals_get", R"({"workspaceId":"ws","documentId":"d0"})").body, "kept before");
  EXPECT_EQ(r.upload("ws", "d2", "after").body, R"({"kept":"kept","evicted":0})");
}

TEST(KeptProgram, SaveCopyAsksTheDesktopPortal) {
  auto bus = SecretSession::start(false);
  ASSERT_TRUE(bus) << bus.error().message;
  TempDir tmp("velmorrith-kepts");
  const fs::path chosen = tmp.dir / "saved copy.docx";
  auto portal = velmorrith::platform::dialog::testing::PortalStandIn::start((*bus)->address(),
                                                                           {0, "file://" + tmp.dir.string() + "/saved%20copy.docx"});
  ASSERT_TRUE(portal) << portal.error().message;
  Program p(tmp.dir, "save");
  Running r(p, (*bus)->address());
  auto save = [&](const std::string& name, const std::string& bytes) {
    auto reply = http_call(r.ipc.port, "POST", "/ipc/originals_save_copy",
                           {"Authorization: Bearer " + r.ipc.token, "Content-Type: application/octet-stream",
                            "X-Velmorrith-Window: main", "x-file-name: " + support::base64_encode(name)},
                           bytes);
    EXPECT_TRUE(reply);
    return reply.value_or(HttpReply{}).body;
  };
  EXPECT_EQ(save("../Report.docx", "the document"), "true");
  EXPECT_EQ(read_file(chosen), "the document");
  (*portal)->answer({1, ""});
  EXPECT_EQ(save("Other.docx", "other"), "false");
  EXPECT_EQ(read_file(chosen), "the document");
  EXPECT_EQ((*portal)->suggested_names(), (std::vector<std::string>{"Report.docx", "Other.docx"}));
}

// The kept items list removed (a sync tool, a restore that missed one file) beside its copy:
// every note comes back from the copy, nothing is deleted, and the user is told once.
TEST(KeptProgram, AMissingListComesBackFromItsCopyAndIsToldOnce) {
  auto bus = SecretSession::start(true);
  ASSERT_TRUE(bus) << bus.error().message;
  velmorrith::platform::testing::NotificationServer toasts((*bus)->address());
  ASSERT_TRUE(toasts.ready());
  TempDir tmp("velmorrith-keptm");
  Program p(tmp.dir, "missing");
  {
    Running r(p, (*bus)->address());
    ASSERT_EQ(r.call("note_put", R"({"workspaceId":"ws","id":"n1","note":"one"})").body, "true");
    ASSERT_EQ(r.call("note_put", R"({"workspaceId":"ws","id":"n2","note":"two"})").body, "true");
  }
  const fs::path folder = p.data / "kept-conversations" / "ws";
  ASSERT_TRUE(fs::remove(folder / "index.json"));
  {
    Running r(p, (*bus)->address());
    for (int i = 0; i < 2; ++i) {
      auto notes = json::parse(r.call("note_list", R"({"workspaceId":"ws"})").body);
      ASSERT_TRUE(notes && notes->if_array());
      EXPECT_EQ(notes->if_array()->size(), 2u);
    }
    ASSERT_TRUE(toasts.wait_for(1)) << read_file(p.err);
  }
  const auto told = desktop::base::kept_list_missing(2, 0, 0, true, folder);
  ASSERT_EQ(toasts.calls().size(), 1u) << read_file(p.err);
  EXPECT_EQ(toasts.calls().front().summary, told.title);
  EXPECT_EQ(toasts.calls().front().body, told.text);
  EXPECT_TRUE(fs::is_regular_file(folder / "index.json"));
}

// A kept note's sealed file cut to a third (a disk fault, a copy interrupted): the note is left
// out of the list, its file is still on disk under its set-aside name, and the user is told once
// what was kept, that it could not be read and where the file is; the note that opens is listed.
TEST(KeptProgram, ANoteWhoseFileIsCutIsKeptAsideAndToldOnce) {
  auto bus = SecretSession::start(true);
  ASSERT_TRUE(bus) << bus.error().message;
  velmorrith::platform::testing::NotificationServer toasts((*bus)->address());
  ASSERT_TRUE(toasts.ready());
  TempDir tmp("velmorrith-keptc");
  Program p(tmp.dir, "cut");
  std::uint64_t kept_at = 0;
  {
    Running r(p, (*bus)->address());
    ASSERT_EQ(r.call("note_put", R"({"workspaceId":"ws","id":"n1","note":"still there"})").body, "true");
    ASSERT_EQ(r.call("note_put", R"({"workspaceId":"ws","id":"n2","note":"cut short"})").body, "true");
    auto notes = json::parse(r.call("note_list", R"({"workspaceId":"ws"})").body);
    ASSERT_TRUE(notes && notes->if_array());
    for (const auto& n : *notes->if_array()) {
      if (*json::get_string(n, "id") == "n2") kept_at = *json::get_uint(n, "kept_at_ms", 0, UINT64_MAX);
    }
  }
  const fs::path folder = p.data / "kept-conversations" / "ws";
  const fs::path file = folder / kept_conversations::sealed_file_name(kept_conversations::kKeptVariant, "note:n2");
  const std::string whole = read_file(file);
  ASSERT_FALSE(whole.empty());
  fs::resize_file(file, whole.size() / 3);
  const std::string cut = read_file(file);
  {
    Running r(p, (*bus)->address());
    for (int i = 0; i < 2; ++i) {
      auto notes = json::parse(r.call("note_list", R"({"workspaceId":"ws"})").body);
      ASSERT_TRUE(notes && notes->if_array());
      ASSERT_EQ(notes->if_array()->size(), 1u);
      EXPECT_EQ(*json::get_string(notes->if_array()->front(), "id"), "n1");
    }
    ASSERT_TRUE(toasts.wait_for(1)) << read_file(p.err);
  }
  const fs::path aside(file.string() + ".unreadable");
  EXPECT_EQ(read_file(aside), cut);
  EXPECT_FALSE(fs::exists(file));
  const desktop::base::UnreadableKept item{"note", kept_at, aside};
  const auto told = desktop::base::kept_items_unreadable({&item, 1}, folder);
  ASSERT_EQ(toasts.calls().size(), 1u) << read_file(p.err);
  EXPECT_EQ(toasts.calls().front().summary, told.title);
  EXPECT_EQ(toasts.calls().front().body, told.text);
  EXPECT_NE(told.text.find(aside.string()), std::string::npos);
  EXPECT_NE(told.text.find("could not be read"), std::string::npos);
}

// Damaged update preferences give the default (automatic installs on) as before, but the file
// is kept aside and the user told once that the preferences were reset: in a notification, and,
// with no notification service (a headless start), on standard error in the same words.
TEST(KeptProgram, DamagedUpdatePreferencesAreKeptAsideAndTheResetTold) {
  auto bus = SecretSession::start(false);
  ASSERT_TRUE(bus) << bus.error().message;
  velmorrith::platform::testing::NotificationServer toasts((*bus)->address());
  ASSERT_TRUE(toasts.ready());
  TempDir tmp("velmorrith-prefs");
  Program p(tmp.dir, "prefs");
  const fs::path prefs = p.data / "update-prefs.json";
  for (bool with_bus : {true, false}) {
    SCOPED_TRACE(with_bus ? "a notification service" : "no bus");
    {
      Running r(p, (*bus)->address());
      ASSERT_EQ(r.call("update_prefs_set", R"({"autoInstall":false})").body, "null");
      EXPECT_EQ(r.call("update_prefs_get", "{}").body, "false");
    }
    fs::resize_file(prefs, fs::file_size(prefs) / 2);
    const std::string cut = read_file(prefs);
    const fs::path aside = velmorrith::support::set_aside_name(prefs, "bad", with_bus ? 1 : 2);
    const auto told = desktop::base::update_prefs_reset(prefs, aside, "its contents are damaged");
    const std::size_t before = toasts.calls().size();
    {
      Running r(p, with_bus ? (*bus)->address() : "");
      EXPECT_EQ(r.call("update_prefs_get", "{}").body, "true");
      EXPECT_EQ(r.call("update_prefs_get", "{}").body, "true");
      if (with_bus) {
        ASSERT_TRUE(toasts.wait_for(before + 1)) << read_file(p.err);
        // The service's answer reaches the program before it is told to quit: a notice whose
        // call the quit cuts short is not known to be shown, and is written out as well.
        std::this_thread::sleep_for(300ms);
      }
    }
    EXPECT_EQ(read_file(aside), cut);
    EXPECT_FALSE(fs::exists(prefs));
    const std::string errors = read_file(p.err);
    const std::string line = told.title + ": " + told.text + "\n";
    if (with_bus) {
      ASSERT_EQ(toasts.calls().size(), before + 1);
      EXPECT_EQ(toasts.calls().back().summary, told.title);
      EXPECT_EQ(toasts.calls().back().body, told.text);
      EXPECT_EQ(errors.find(line), std::string::npos) << errors;
    } else {
      EXPECT_EQ(toasts.calls().size(), before);
      const auto at = errors.find(line);
      EXPECT_NE(at, std::string::npos) << errors;
      EXPECT_EQ(errors.find(line, at + 1), std::string::npos) << errors;
    }
  }
}

}  // namespace
