// Every file of the data folder damaged in turn, as a failing disk or a half-restored backup
// leaves it: cut short, zero-filled, overwritten with random bytes, or a folder where the file
// belongs. The running program (a real Secret Service holding the workspace keys) either lives
// and answers every command that reads the damaged file in words, or, for a store it cannot run
// without, stops at start with a message that names the file and says what to do; never by a
// signal.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/notices.hpp"
#include "support/live_program.hpp"
#include "velmorrith/audio_capture_testing/test_tokens.hpp"
#include "velmorrith/platform/dbus_testing.hpp"
#include "velmorrith/platform/secret_service_fixture.hpp"
#include "velmorrith/support/hash.hpp"

namespace {

using namespace velmorrith::desktop::testing_live;
using velmorrith::audio_capture::testing::claims_text;
using velmorrith::audio_capture::testing::TestSigner;
using velmorrith::platform::credentials::testing::SecretSession;
namespace hash = velmorrith::hash;
namespace json = velmorrith::json;

enum class Damage { cut, emptied, zeros, random, folder };

const char* name_of(Damage d) {
  switch (d) {
    case Damage::cut: return "cut";
    case Damage::emptied: return "emptied";
    case Damage::zeros: return "zeros";
    case Damage::random: return "random";
    case Damage::folder: return "folder";
  }
  return "?";
}

void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Half the file's bytes kept; none kept; all of them zero (a sparse file of the same size);
// random bytes over its first 64 KiB and zeros after (what a parser meets first is what
// decides); or the file replaced by a folder holding one file.
void damage(const fs::path& file, Damage how) {
  const std::uintmax_t size = fs::file_size(file);
  switch (how) {
    case Damage::cut:
      fs::resize_file(file, size / 2);
      break;
    case Damage::emptied:
      fs::resize_file(file, 0);
      break;
    case Damage::zeros:
      fs::resize_file(file, 0);
      fs::resize_file(file, size);
      break;
    case Damage::random: {
      std::mt19937 gen(7);
      std::string head(static_cast<std::size_t>(std::min<std::uintmax_t>(size, 65536)), '\0');
      for (char& c : head) c = static_cast<char>(gen());
      write(file, head);
      fs::resize_file(file, size);
      break;
    }
    case Damage::folder:
      fs::remove(file);
      write(file / "x", "x");
      break;
  }
}

// A WAV of one second of silence, 16 kHz mono, for the program's file-backed capture.
std::string silent_wav() {
  const std::uint32_t samples = 16000;
  std::string w = "RIFF";
  auto u32 = [&w](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) w.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  auto u16 = [&w](std::uint16_t v) {
    w.push_back(static_cast<char>(v & 0xff));
    w.push_back(static_cast<char>(v >> 8));
  };
  u32(36 + samples * 2);
  w += "WAVEfmt ";
  u32(16), u16(1), u16(1), u32(16000), u32(32000), u16(2), u16(16);
  w += "data";
  u32(samples * 2);
  w.append(samples * 2, '\0');
  return w;
}

// The data folder's files, in the shapes the running program leaves them.
constexpr const char* kSpeechDir = "models/transcription-local/sherpa-onnx-streaming-zipformer-en-2023-06-21/";
constexpr const char* kEmbedderDir = "models/all-MiniLM-L6-v2/";
// Model files the program takes as present by their size: made (all of one model's files, as
// zeros at their sizes) only in the rows that damage one of them, so the seed stays small.
const std::map<std::string, std::uintmax_t> kSizedModelFiles = {
    {std::string(kSpeechDir) + "encoder-epoch-99-avg-1.int8.onnx", 187'823'992},
    {std::string(kSpeechDir) + "decoder-epoch-99-avg-1.onnx", 2'092'566},
    {std::string(kSpeechDir) + "joiner-epoch-99-avg-1.int8.onnx", 259'335},
    {std::string(kSpeechDir) + "tokens.txt", 5'048},
    {std::string(kEmbedderDir) + "model_int8.onnx", 22'972'370},
    {std::string(kEmbedderDir) + "vocab.txt", 231'508},
};


// The seed: a data folder the running program filled (kept items, a note, a cached original, a
// saved session, update preferences), plus the crash markers and update files as the program
// writes them, and the voice model. Made once for the suite, over one Secret Service.
class DataDamage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto bus = SecretSession::start(true);
    ASSERT_TRUE(bus) << bus.error().message;
    bus_ = bus->release();
    tmp_ = new TempDir("velmorrith-damage");
    seed_ = fs::canonical(tmp_->dir) / "seed";
    write(tmp_->dir / "silence.wav", silent_wav());
    Program p(tmp_->dir, "seed");
    ASSERT_TRUE(start(p, seed_));
    auto info = wait_for_ipc_json(p.ipc_file(), p.child, kStartBudget);
    ASSERT_TRUE(info) << read_file(p.err);
    const auto call = [&](const std::string& c, const std::string& body) {
      return reply_text(call_command(*info, c, "main", body, 30s));
    };
    ASSERT_EQ(call("kept_put", R"({"workspaceId":"ws","id":"c1","turns":2,"conversation":"hello"})"), "200 true");
    ASSERT_EQ(call("note_put", R"({"workspaceId":"ws","id":"n1","note":"a note"})"), "200 true");
    ASSERT_TRUE(call("private_session_save",
                     R"({"session":{"endedAtMs":5,"questions":2,"answered":1,"skipped":1,"items":[]}})")
                    .starts_with("200 \""));
    const std::string doc = "%PDF-1.4 the original bytes";
    auto put = http_call(info->port, "POST", "/ipc/originals_put",
                         {"Authorization: Bearer " + info->token, "Content-Type: application/octet-stream",
                          "X-Velmorrith-Window: main", "x-workspace-id: ws", "x-document-id: d1",
                          "x-knowledge-base-id: kb", "x-bytes: " + std::to_string(doc.size()),
                          "x-file-sha256: " + hash::sha256_hex(doc)},
                         doc);
    ASSERT_TRUE(put && put->status == 200) << reply_text(put);
    ASSERT_EQ(call("update_prefs_set", R"({"autoInstall":false})"), "200 null");
    auto st = p.child.stop();
    ASSERT_TRUE(st && exit_code(*st) == 0) << read_file(p.err);
    write(seed_ / "crash-pending", "2\n");
    write(seed_ / "crash-pending.reports", R"({"message":"the earlier run stopped","time":1})" "\n");
    write(seed_ / "crash.log", "panicked at the earlier run\n");
    write(seed_ / "updates" / "staged-update.bin", "the installer");
    write(seed_ / "updates" / "staged-update.json", R"({"version":"99.0.0","signature":"c2ln"})");
    write(seed_ / "update-id", "AAAAAAAAAAAAAAAAAAAAAA");
    fs::copy_file(VELMORRITH_SILERO_MODEL, seed_ / "models" / "vad" / "silero_vad.onnx",
                  fs::copy_options::overwrite_existing);
  }
  static void TearDownTestSuite() {
    delete tmp_;
    tmp_ = nullptr;
    delete bus_;
    bus_ = nullptr;
  }

  // The program on `data`, on the suite's bus, hearing silence as the system's audio.
  static bool start(Program& p, const fs::path& data) {
    std::vector<std::string> argv{VELMORRITH_BINARY, "--data-dir", data.string(), "--ipc-port", "0",
                                  "--audio-loopback-file", (fs::path(tmp_->dir) / "silence.wav").string()};
    std::map<std::string, std::string> env{{"XDG_RUNTIME_DIR", p.runtime.string()},
                                           {"VELMORRITH_DATA_DIR", ""},
                                           {"VELMORRITH_DIAGNOSTICS", "1"},
                                           {"VELMORRITH_CAPTURE_TOKEN_PUBLIC_KEY_HEX", signer().public_hex()},
                                           {"DBUS_SESSION_BUS_ADDRESS", bus_->address()}};
    return p.child.spawn(argv, env, p.out, p.err, false);
  }
  static const TestSigner& signer() {
    static const TestSigner s;
    return s;
  }

  // The seed's files, by path under the data folder, and the sized model files.
  static std::vector<std::string> files() {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(seed_)) {
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), seed_).string());
    }
    for (const auto& [file, size] : kSizedModelFiles) out.push_back(file);
    std::sort(out.begin(), out.end());
    return out;
  }

  static inline SecretSession* bus_ = nullptr;
  static inline TempDir* tmp_ = nullptr;
  static inline fs::path seed_;
};

// What the row's program answered and how it ended.
struct Outcome {
  std::vector<std::string> replies;  // "<command> <status> <body>"
  std::optional<int> status;         // as from waitpid; none: still running after SIGTERM
  bool ended_at_start = false;       // it ended on its own before answering
  std::string errors;                // its standard error
};

// The commands that read what the data folder holds, as the front end makes them: the kept
// items, notes and originals, the sessions, the search store, the update files and crash
// markers, the models (the prewarm loads the recognizer and the embedder, a live start the
// voice model).
Outcome run_row(Program& p, const fs::path& data, const TestSigner& signer,
                bool (*start)(Program&, const fs::path&)) {
  Outcome o;
  if (!start(p, data)) return o;
  auto info = wait_for_ipc_json(p.ipc_file(), p.child, kStartBudget);
  if (!info) {
    o.status = p.child.wait_for(kStartBudget);
    o.ended_at_start = o.status.has_value();
    o.errors = read_file(p.err);
    return o;
  }
  const std::string token = signer.token(claims_text(false, true, std::to_string(now_ms() + 120'000)));
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"kept_list", R"({"workspaceId":"ws"})"},
      {"kept_get", R"({"workspaceId":"ws","id":"c1"})"},
      {"note_list", R"({"workspaceId":"ws"})"},
      {"originals_get", R"({"workspaceId":"ws","documentId":"d1"})"},
      {"originals_cached", R"({"workspaceId":"ws","documentIds":["d1"]})"},
      {"originals_cached_bytes", R"({"workspaceId":"ws"})"},
      {"private_session_list", "{}"},
      {"practice_asked_questions", "{}"},
      {"folder_grant_list", "{}"},
      {"list_egress_ledger", R"({"limit":5})"},
      {"update_prefs_get", "{}"},
      {"update_ready", "{}"},
      // Reads (or makes again) the install id; the feed it then asks for is not reachable here.
      {"update_check", "{}"},
      {"desktop_take_crash_count", "{}"},
      {"desktop_take_crash_reports", "{}"},
      {"desktop_account_data_bytes", "{}"},
      {"models_state", "{}"},
      {"speech_model_state", "{}"},
      {"transcript_bridge_prewarm", "{}"},
      {"capture_session_start", R"({"token":")" + token + R"("})"},
      {"transcript_bridge_start", "{}"},
      {"transcript_bridge_stop", "{}"},
      // A cloud session leaves no source to the device: its start loads the voice model alone.
      {"transcript_bridge_start", R"({"cloud":{"sources":["loopback"],"vendors":["openai"]}})"},
      {"transcript_bridge_stop", "{}"},
      {"capture_session_stop", "{}"},
      {"models_state", "{}"},
  };
  for (const auto& [command, body] : calls) {
    o.replies.push_back(command + " " + reply_text(call_command(*info, command, "main", body, 30s)));
  }
  // A death that follows a failed load by a moment is still this row's.
  std::this_thread::sleep_for(500ms);
  o.status = p.child.stop();
  o.errors = read_file(p.err);
  return o;
}

// Whether the row's program ended by its own hand with `code` (never by a signal).
::testing::AssertionResult ended_with(const Outcome& o, int code) {
  if (!o.status) return ::testing::AssertionFailure() << "did not end";
  if (WIFSIGNALED(*o.status)) return ::testing::AssertionFailure() << "killed by signal " << WTERMSIG(*o.status);
  if (exit_code(*o.status) != code) return ::testing::AssertionFailure() << "exit code " << exit_code(*o.status);
  return ::testing::AssertionSuccess();
}

// The program lived through the row and answered every call in words: no reply, no 5xx, no
// bare system error for a text.
void lived_and_answered_in_words(const Outcome& o, const std::string& replies) {
  EXPECT_FALSE(o.ended_at_start) << o.errors;
  EXPECT_TRUE(ended_with(o, 0)) << o.errors << replies;
  for (const auto& r : o.replies) {
    const std::string status = r.substr(r.find(' ') + 1, 3);
    EXPECT_TRUE(status == "200" || status == "400") << r;
    EXPECT_EQ(r.find(R"(400 "Invalid argument")"), std::string::npos) << r;
    EXPECT_EQ(r.find(R"(400 "Is a directory")"), std::string::npos) << r;
  }
}

TEST_F(DataDamage, EachFileDamagedInEachWayIsToldAndNeverEndsTheProgram) {
  const std::vector<Damage> damages{Damage::cut, Damage::zeros, Damage::random, Damage::folder};
  const std::set<std::string> stores_needed_at_start{"local-retrieval.sqlite3", "private-sessions.sqlite3"};
  int row = 0;
  for (const std::string& file : files()) {
    for (Damage how : damages) {
      const std::string label = file + " " + name_of(how);
      SCOPED_TRACE(label);
      const fs::path data = fs::path(tmp_->dir) / ("row-" + std::to_string(++row));
      fs::copy(seed_, data, fs::copy_options::recursive);
      if (kSizedModelFiles.contains(file)) {
        // The model's other files there too, at their sizes, so the program takes it as present.
        const fs::path folder = fs::path(file).parent_path();
        for (const auto& [other, size] : kSizedModelFiles) {
          if (fs::path(other).parent_path() != folder) continue;
          fs::create_directories((data / other).parent_path());
          std::ofstream(data / other, std::ios::binary).close();
          fs::resize_file(data / other, size);
        }
      }
      damage(data / file, how);
      Program p(fs::path(tmp_->dir) / ("run-" + std::to_string(row)), "damage");
      const Outcome o = run_row(p, data, signer(), &DataDamage::start);
      std::string replies;
      for (const auto& r : o.replies) replies += r.substr(0, 300) + "\n";
      if (stores_needed_at_start.contains(file) && o.ended_at_start) {
        // A store the program cannot run without: it stops at start, in words that name the
        // file and say what to do.
        EXPECT_TRUE(ended_with(o, 1)) << o.errors;
        EXPECT_NE(o.errors.find((data / file).string()), std::string::npos) << o.errors;
        EXPECT_NE(o.errors.find(how == Damage::folder
                                    ? (data / file).string() + " is a folder, where Velmorrith keeps its database file"
                                    : std::string("move it out of that folder")),
                  std::string::npos)
            << o.errors;
        // In the program's own words, not the start-up machinery's.
        EXPECT_EQ(o.errors.find("setup hook"), std::string::npos) << o.errors;
        EXPECT_NE(o.errors.find("Velmorrith could not start: failed to open the "), std::string::npos) << o.errors;
        if (how != Damage::folder) {
          EXPECT_NE(o.errors.find("the database file is damaged"), std::string::npos) << o.errors;
        }
      } else {
        lived_and_answered_in_words(o, replies);
      }
      // A store that is damaged beyond opening says which one, and a database that cannot be
      // opened is never taken for an empty one.
      if (file == "originals/ws/index.json" && how == Damage::folder) {
        EXPECT_NE(replies.find("could not open the cached originals of this workspace: " + (data / file).string() +
                               " is a folder, where Velmorrith keeps a file of its own."),
                  std::string::npos)
            << replies;
      }
      // The kept index, however damaged, is rebuilt from its copy: every kept item is there.
      if (file == "kept-conversations/ws/index.json") {
        EXPECT_NE(replies.find("kept_get 200 \"hello\""), std::string::npos) << replies;
        EXPECT_NE(replies.find(R"(note_list 200 [{"id":"n1",)"), std::string::npos) << replies;
      }
      if (file == "update-id" && how == Damage::folder) {
        EXPECT_NE(replies.find("update_check 400 \"the update check could not keep this installation's id file: "),
                  std::string::npos)
            << replies;
      }
      fs::remove_all(data);
    }
  }
  // Every file emptied, all at once (one start: what a restore that kept only the names leaves;
  // the sized model files are then only missing): the program lives and answers in words, and
  // the two databases, found empty, are kept aside and made anew rather than stopping the start.
  {
    SCOPED_TRACE("every file emptied");
    const fs::path data = fs::path(tmp_->dir) / "row-emptied";
    fs::copy(seed_, data, fs::copy_options::recursive);
    for (const auto& e : fs::recursive_directory_iterator(data)) {
      if (e.is_regular_file()) damage(e.path(), Damage::emptied);
    }
    Program p(fs::path(tmp_->dir) / "run-emptied", "damage");
    const Outcome o = run_row(p, data, signer(), &DataDamage::start);
    std::string replies;
    for (const auto& r : o.replies) replies += r.substr(0, 300) + "\n";
    lived_and_answered_in_words(o, replies);
    for (const std::string& db : stores_needed_at_start) {
      EXPECT_TRUE(fs::is_regular_file(data / (db + ".empty"))) << db;
      EXPECT_NE(o.errors.find("[DS-01] "), std::string::npos) << o.errors;
    }
    fs::remove_all(data);
  }
}

// A folder where a database's journal belongs (left by a restore that copied folders for files)
// stops the start when the database needs that journal, and the message names that path, not
// the database, which is sound; where it does not (the private sessions store keeps no shared
// memory file), the program starts and lives.
TEST_F(DataDamage, AFolderWhereADatabasesJournalBelongsIsNamedAsWhatToMove) {
  struct Case {
    const char* journal;
    bool stops;
  };
  const Case cases[] = {{"local-retrieval.sqlite3-wal", true},
                        {"local-retrieval.sqlite3-shm", true},
                        {"private-sessions.sqlite3-wal", true},
                        {"private-sessions.sqlite3-shm", false}};
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.journal);
    const fs::path data = fs::path(tmp_->dir) / ("journal-row-" + std::to_string(++row));
    fs::copy(seed_, data, fs::copy_options::recursive);
    write(data / c.journal / "x", "x");
    Program p(fs::path(tmp_->dir) / ("journal-run-" + std::to_string(row)), "damage");
    const Outcome o = run_row(p, data, signer(), &DataDamage::start);
    EXPECT_EQ(o.ended_at_start, c.stops) << o.errors;
    if (c.stops) {
      EXPECT_TRUE(ended_with(o, 1)) << o.errors;
      EXPECT_NE(o.errors.find((data / c.journal).string() + " is not a file. Move it out of that folder"),
                std::string::npos)
          << o.errors;
    } else {
      EXPECT_TRUE(ended_with(o, 0)) << o.errors;
      // The session saved before is still listed.
      EXPECT_TRUE(std::any_of(o.replies.begin(), o.replies.end(), [](const std::string& r) {
        return r.starts_with(R"(private_session_list 200 {"sessions":[{"id":)");
      })) << o.errors;
    }
    fs::remove_all(data);
  }
}

// The stores the program had made before, found damaged in each way in one data folder: both
// databases emptied, one workspace's kept index per way (cut, emptied, zero-filled, random
// bytes, a folder in its place), and a workspace whose conversation's file is a folder. The
// start keeps each emptied database aside and makes it anew, rebuilds each kept index from its
// copy with every item, and tells the user each once, in words; the next start tells nothing
// more; nothing is deleted.
TEST_F(DataDamage, StoresFoundEmptyOrDamagedAreToldOnceAndNothingIsDeleted) {
  namespace base = velmorrith::desktop::base;
  velmorrith::platform::testing::NotificationServer toasts(bus_->address());
  ASSERT_TRUE(toasts.ready());
  const fs::path root = fs::canonical(tmp_->dir);
  const fs::path data = root / "told";
  const std::vector<Damage> ways{Damage::cut, Damage::emptied, Damage::zeros, Damage::random, Damage::folder};
  const auto ws = [](Damage how) { return std::string("ws-") + name_of(how); };
  // Runs the program on `data` and makes the calls; "<command> <status> <body>" of each.
  const auto run_calls = [&](const std::string& name, const std::vector<std::pair<std::string, std::string>>& calls) {
    Program p(root / name, "told");
    std::vector<std::string> replies;
    EXPECT_TRUE(start(p, data));
    auto info = wait_for_ipc_json(p.ipc_file(), p.child, kStartBudget);
    EXPECT_TRUE(info) << read_file(p.err);
    if (!info) return replies;
    for (const auto& [command, body] : calls) {
      replies.push_back(command + " " + reply_text(call_command(*info, command, "main", body, 30s)));
    }
    // The toasts of the start are on their way before the program quits (which cancels them).
    if (name == "told-damaged") {
      EXPECT_TRUE(toasts.wait_for(2 + ways.size())) << read_file(p.err);
    }
    auto st = p.child.stop();
    EXPECT_TRUE(st && exit_code(*st) == 0) << read_file(p.err);
    return replies;
  };
  const std::string session = R"({"session":{"endedAtMs":5,"questions":2,"answered":1,"skipped":1,"items":[]}})";
  std::vector<std::pair<std::string, std::string>> seed{{"private_session_save", session},
                                                        {"kept_put", R"({"workspaceId":"ws-item","id":"c1","turns":1,"conversation":"x"})"}};
  for (Damage how : ways) {
    seed.push_back({"kept_put", R"({"workspaceId":")" + ws(how) + R"(","id":"c1","turns":2,"conversation":"hello"})"});
    seed.push_back({"note_put", R"({"workspaceId":")" + ws(how) + R"(","id":"n1","note":"a note"})"});
  }
  for (const auto& r : run_calls("told-seed", seed)) ASSERT_TRUE(r.find(" 200 ") != std::string::npos) << r;

  // Every file as it is before the damage, by path and size.
  const fs::path kept_dir = data / "kept-conversations";
  std::map<fs::path, std::uintmax_t> before;
  for (const auto& e : fs::recursive_directory_iterator(data)) {
    if (e.is_regular_file()) before.emplace(e.path(), e.file_size());
  }
  for (const char* db : {"local-retrieval.sqlite3", "private-sessions.sqlite3"}) damage(data / db, Damage::emptied);
  std::map<Damage, std::string> damaged_bytes;
  for (Damage how : ways) {
    damage(kept_dir / ws(how) / "index.json", how);
    if (how != Damage::folder) damaged_bytes[how] = read_file(kept_dir / ws(how) / "index.json");
  }
  fs::path item;
  for (const auto& e : fs::directory_iterator(kept_dir / "ws-item")) {
    if (e.path().extension() == ".vkc") item = e.path();
  }
  ASSERT_FALSE(item.empty());
  damage(item, Damage::folder);

  std::vector<std::pair<std::string, std::string>> calls{{"private_session_list", "{}"}, {"folder_grant_list", "{}"},
                                                         {"kept_get", R"({"workspaceId":"ws-item","id":"c1"})"}};
  for (Damage how : ways) {
    calls.push_back({"note_list", R"({"workspaceId":")" + ws(how) + R"("})"});
    calls.push_back({"kept_get", R"({"workspaceId":")" + ws(how) + R"(","id":"c1"})"});
  }
  const auto replies = run_calls("told-damaged", calls);
  ASSERT_EQ(replies.size(), calls.size());
  EXPECT_EQ(replies[0], R"(private_session_list 200 {"sessions":[],"total":0})");
  EXPECT_EQ(replies[1], "folder_grant_list 200 []");
  EXPECT_EQ(replies[2], "kept_get 400 " + json::dump(json::Value(
                            "the store could not be read or written: " +
                            item.string() + " is a folder, where Velmorrith keeps a file of its own. Move that folder out of " +
                            item.parent_path().string() + " and try again")))
      << replies[2];
  for (std::size_t i = 0; i < ways.size(); ++i) {
    SCOPED_TRACE(name_of(ways[i]));
    EXPECT_TRUE(replies[3 + 2 * i].starts_with(R"(note_list 200 [{"id":"n1",)")) << replies[3 + 2 * i];
    EXPECT_EQ(replies[4 + 2 * i], R"(kept_get 200 "hello")");
  }

  // Told, each once and in words: the two databases, then each workspace's kept items.
  std::multiset<std::pair<std::string, std::string>> told, expected;
  for (const auto& t : toasts.calls()) told.emplace(t.summary, t.body);
  const auto as_pair = [](const base::Notice& n) { return std::pair(n.title, n.text); };
  expected.emplace(as_pair(
      base::retrieval_found_empty({data / "local-retrieval.sqlite3", data / "local-retrieval.sqlite3.empty"})));
  expected.emplace(as_pair(
      base::sessions_found_empty({data / "private-sessions.sqlite3", data / "private-sessions.sqlite3.empty"})));
  for (Damage how : ways) {
    expected.emplace(as_pair(base::kept_list_damaged(2, 0, kept_dir / ws(how), kept_dir / ws(how) / "index.json.bad")));
  }
  EXPECT_EQ(told, expected);

  // Nothing deleted: the emptied databases are kept aside, each damaged index too, and every
  // other file is where it was (the sealed items, the folder in an item's place with its file).
  for (const char* db : {"local-retrieval.sqlite3", "private-sessions.sqlite3"}) {
    EXPECT_TRUE(fs::is_regular_file(data / (std::string(db) + ".empty"))) << db;
    EXPECT_EQ(fs::file_size(data / (std::string(db) + ".empty")), 0u) << db;
    EXPECT_GT(fs::file_size(data / db), 0u) << db;
  }
  for (Damage how : ways) {
    const fs::path bad = kept_dir / ws(how) / "index.json.bad";
    if (how == Damage::folder) {
      EXPECT_EQ(read_file(bad / "x"), "x");
    } else {
      EXPECT_EQ(read_file(bad), damaged_bytes[how]) << name_of(how);
    }
  }
  EXPECT_EQ(read_file(item / "x"), "x");
  for (const auto& [path, size] : before) {
    if (path.filename() == "index.json" || path.extension() == ".sqlite3" || path == item) continue;
    EXPECT_TRUE(fs::exists(path)) << path;
  }

  // The next start finds every store sound: nothing more is told, nothing more is set aside.
  const std::size_t told_before = toasts.calls().size();
  std::vector<std::pair<std::string, std::string>> again;
  for (Damage how : ways) again.push_back({"note_list", R"({"workspaceId":")" + ws(how) + R"("})"});
  for (const auto& r : run_calls("told-again", again)) EXPECT_TRUE(r.starts_with(R"(note_list 200 [{"id":"n1",)")) << r;
  EXPECT_EQ(toasts.calls().size(), told_before);
  EXPECT_FALSE(fs::exists(data / "local-retrieval.sqlite3.empty-2"));
  EXPECT_FALSE(fs::exists(data / "private-sessions.sqlite3.empty-2"));
}

}  // namespace
