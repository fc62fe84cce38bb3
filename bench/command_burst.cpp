// A burst of concurrent commands with generated arguments against the running program.
//
// Starts the real program (`velmorrith --headless`) on a fresh data folder, with its home, XDG
// folders and runtime directory in a temporary folder of its own, a private session bus with a
// Secret Service and a stand-in of the desktop portal (its folder chooser answers with a folder
// of small documents, a DOCX, a text PDF and scanned pages), a private PulseAudio daemon whose
// microphone and speakers are null devices, the generated embedder as its development model, a
// WAV file as its system audio, a capture-token key of its own, and every outbound connection
// sent to a proxy that refuses it or never answers (or, in a private network namespace, to no
// route), so nothing reaches the network; an X display (Xvfb) when one can start, and model files
// in the data folder that do not load. The internal windows' links are asked for, so the reading
// window's token is known once it opens. A few folder dialogs are left open. Then several
// keep-alive clients send requests over the loopback IPC with the main window's token (the
// text-recognition window's commands with the token of that window once it opened, else the main
// one's): every command of the program's table, each with arguments drawn from a seeded generator
// (valid-looking, wrong-typed, missing, huge, unicode, nested, not an object, not JSON), and raw
// uploads with their headers; beside them, windows are opened and closed, event connections made
// and dropped, the screen captured and joined, downloads started and the machine probed.
//
// It fails (exit 1) when the program died or wrote a sanitizer's or the allocator's report,
// when an answer was malformed (no framing, a JSON answer that does not parse) or did not come,
// or when the program did not end with status 0 within the quit limit of SIGTERM at the end.
// It prints the requests sent, the requests and answers per status of each family, the errors by
// kind, whether the program stayed alive (and if not: how it ended, the requests in flight then
// and the end of its stderr), and how long it took to quit.
//
//   command_burst [--clients N (8)] [--requests N (20000)] [--seed S (1)] [--repeat R (1)]
//                 [--program PATH] [--family FAMILY,... | --only FAMILY,...] [--timeout SECONDS (120)]
//                 [--quit-limit MS (1000)] [--keep] [--list] [--by-command]
//                 [--proxy refuse|hang|none|mixed|all (refuse)] [--no-embedder] [--good-models] [--no-display]
//                 [--no-sound-server] [--trace COMMAND]
//
// --family (or --only): only the commands of these families (--list names them). --timeout: the
// longest wait for any one answer, the set-up calls' included; a request past it counts as the
// program no longer answering.
// --proxy: outbound connections are refused, or held unanswered so downloads stay in flight
// (mixed: refused in even rounds, held in odd ones); held, each update check waits out its own
// 15 s limit, so the clients spend most of a round there unless --family leaves `updates` out.
// none: no proxy, and the bench with every process it starts in a private network namespace
// with only loopback, so connections meet no route (needs root); all: refuse, hang and none in
// turn.
// --no-embedder: the program has no local embedder and asks for its download.
// --good-models: the data folder holds no model files; without it the places where finished
// downloads put the speech model, the embedder and the voice model hold files of the right
// names and sizes that do not load (and in odd rounds the development embedder is such a file
// too), so a death on a loader's road fails the round.
// --no-display: no private X display (Xvfb, when installed) for the screenshot commands.
// --no-sound-server: no private PulseAudio daemon (with a null microphone and speakers), so
// capture finds no sound server. --by-command: the answers per status of each command.
// --trace: each request of that command and its answer.
//
// A failed round keeps its folder (the program's stderr is program.err there) and says where.

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands.hpp"
#include "loopback_client.hpp"
#include "support/live_program.hpp"
#include "velmorrith/audio_capture_testing/test_tokens.hpp"
#include "velmorrith/doc-extract/page_layout.hpp"
#include "velmorrith/doc_extract_testing/pdf_fixture.hpp"
#include "velmorrith/doc_extract_testing/zip_fixture.hpp"
#include "velmorrith/platform/portal_stand_in.hpp"
#include "velmorrith/platform/pulse_fixture.hpp"
#include "velmorrith/platform/secret_service_fixture.hpp"
#include "velmorrith/platform/xvfb_fixture.hpp"
#include "velmorrith/support/base64.hpp"
#include "velmorrith/transcription/speech_model.hpp"
#include "velmorrith/vad/silero_vad.hpp"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

namespace cred = velmorrith::platform::credentials::testing;
namespace dlg = velmorrith::platform::dialog::testing;
using velmorrith::audio_capture::testing::TestSigner;
using velmorrith::desktop::testing_live::closed_port;
using velmorrith::desktop::testing_live::IpcInfo;
using velmorrith::desktop::testing_live::read_ipc_json;
using velmorrith::platform::audio::testing::PulseServer;
using velmorrith::platform::screen::testing::XvfbServer;

// Set by SIGINT or SIGTERM: the round ends early and cleans up as after a failure.
std::atomic<bool> g_interrupted{false};
extern "C" void on_interrupt(int) { g_interrupted = true; }

// ---- the commands and their arguments

// An argument: its key, its kind, whether the command may go without it. Kinds:
//   text, query, ws (a workspace or item id), src (a folder's source id), kb (a knowledge base
//   id), path (a folder on disk), rel (a path inside a folder), token (a capture token), url (a
//   speech socket address), userid, b64, jsontext (a JSON document as a text), flag, uint, int,
//   ms (a time in milliseconds), texts (a list of texts), any (any JSON value), enum:<a|b|c>,
//   and the records: cloud, cursor, question, files, session, ocrfile, flags, imageref,
//   ocrfinish, cloudfinish, bindings, compact.
struct Arg {
  std::string_view key;
  std::string_view kind;
  bool optional = false;
};

// How a command's body is sent: JSON arguments, or raw bytes with the headers of an upload.
enum class Body { json, original_put, file_upload, file_upload_safe, page_bytes };

struct Command {
  std::string_view name;
  std::string_view family;
  std::vector<Arg> args;
  Body body = Body::json;
  bool ocr_window = false;  // the text-recognition window's command
};

Arg opt(std::string_view key, std::string_view kind) { return {key, kind, true}; }

// live capture
std::vector<Command> capture_commands() {
  return {
      {"capture_session_start", "capture", {{"token", "token"}}},
      {"capture_session_renew", "capture", {{"token", "token"}}},
      {"capture_session_stop", "capture", {}},
      {"capture_session_is_active", "capture", {}},
      {"capture_session_mic_name", "capture", {}},
      {"mic_diagnosis", "capture", {}},
      {"restart_mic_capture", "capture", {}},
      {"audio_default_input_name", "capture", {}},
  };
}

// transcript bridge
std::vector<Command> bridge_commands() {
  return {
      {"transcript_bridge_start", "bridge",
       {opt("cloud", "cloud"), opt("keyterms", "texts"), opt("micQuestions", "enum:all|clarify_only|off"),
        opt("sessionShape", "enum:interview|live")}},
      {"transcript_bridge_stop", "bridge", {}},
      {"transcript_bridge_prewarm", "bridge", {}},
      {"transcript_bridge_pause", "bridge", {}},
      {"transcript_bridge_resume", "bridge", {}},
      {"transcript_bridge_is_active", "bridge", {}},
      {"transcript_bridge_is_paused", "bridge", {}},
      {"transcript_bridge_idle_seconds", "bridge", {}},
      {"transcript_bridge_levels", "bridge", {}},
      {"transcript_bridge_stats", "bridge", {}},
      {"transcript_bridge_mark_activity", "bridge", {}},
      {"transcript_bridge_set_cloud_allowed", "bridge", {{"allowed", "flag"}}},
      {"transcript_bridge_provide_cloud_socket", "bridge",
       {{"provider", "enum:deepgram|openai|gemini|assemblyai"}, opt("socketUrl", "url"), opt("authorization", "text")}},
  };
}

// models
std::vector<Command> models_commands() {
  return {
      {"models_state", "models", {}},
      {"models_download_again", "models", {}},
      {"models_want_answer_check", "models", {}},
      {"models_prefetch_start", "models", {}},
      {"speech_model_download", "models", {}},
      {"speech_model_state", "models", {}},
      {"speech_model_cancel", "models", {}},
      {"local_ai_engine_status", "models", {}},
      {"local_ai_engine_retry", "models", {}},
  };
}

// retrieval
std::vector<Command> retrieval_commands() {
  return {
      {"local_retrieval_search", "retrieval", {{"query", "query"}, {"topK", "uint"}}},
      {"local_best_passage", "retrieval", {{"query", "query"}, opt("recentQuestion", "query")}},
      {"retrieval_set_account", "retrieval", {opt("userId", "userid")}},
  };
}

// folder grants
std::vector<Command> folders_commands() {
  return {
      {"folder_pick", "folders", {}},
      {"folder_grant_dry_run", "folders", {{"rootPath", "path"}}},
      {"folder_grant_create", "folders", {{"rootPath", "path"}, {"displayPath", "text"}}},
      {"folder_grant_list", "folders", {}},
      {"folder_grant_revoke", "folders", {{"sourceId", "src"}}},
      {"folder_grant_set_cloud_read", "folders", {{"sourceId", "src"}, opt("consentId", "ws")}},
      {"folder_set_cloud_reading", "folders", {{"sourceId", "src"}, {"on", "flag"}}},
      {"folder_file_issues", "folders", {{"sourceId", "src"}, {"group", "text"}, opt("after", "rel"), {"limit", "uint"}}},
      {"folder_masked_files", "folders", {{"sourceId", "src"}, opt("after", "rel"), {"limit", "uint"}}},
      {"folder_hard_files", "folders", {{"sourceId", "src"}, opt("after", "rel"), {"limit", "uint"}}},
      {"kept_file_read", "folders", {{"sourceId", "src"}, {"relativePath", "rel"}}},
  };
}

// text recognition of kept folders
std::vector<Command> ocr_commands() {
  return {
      {"kept_ocr_next", "ocr", {{"engine", "text"}}, Body::json, true},
      {"kept_ocr_idle", "ocr", {}, Body::json, true},
      {"kept_ocr_page_image", "ocr", {{"file", "ocrfile"}, {"hasText", "flags"}, {"image", "imageref"}}, Body::json, true},
      {"kept_ocr_page_layout", "ocr", {}, Body::page_bytes, true},
      {"kept_ocr_prepared_page", "ocr", {}, Body::page_bytes, true},
      {"kept_ocr_finish", "ocr", {{"result", "ocrfinish"}}, Body::json, true},
      {"kept_cloud_plan", "ocr", {{"sourceId", "src"}, {"relativePath", "rel"}}},
      {"kept_cloud_file", "ocr", {{"file", "ocrfile"}}},
      {"kept_cloud_image", "ocr", {{"file", "ocrfile"}, {"hasText", "flags"}, {"image", "imageref"}}},
      {"kept_cloud_finish", "ocr", {{"result", "cloudfinish"}}},
  };
}

// index bundles
std::vector<Command> bundles_commands() {
  return {
      {"index_bundle_begin", "bundles", {{"knowledgeBaseId", "kb"}, {"manifestJson", "jsontext"}}},
      {"index_bundle_part", "bundles", {{"knowledgeBaseId", "kb"}, {"ordinal", "uint"}, {"partJson", "jsontext"}}},
      {"index_bundle_finish", "bundles", {{"knowledgeBaseId", "kb"}, {"displayPath", "text"}}},
      {"index_bundle_forget", "bundles", {{"knowledgeBaseId", "kb"}}},
      {"index_bundle_synced_list", "bundles", {}},
      {"index_bundle_synced_files", "bundles", {{"knowledgeBaseId", "kb"}}},
  };
}

// egress ledger
std::vector<Command> egress_commands() {
  return {
      {"egress_summary", "egress", {{"sinceMs", "ms"}, {"untilMs", "ms"}}},
      {"list_egress_ledger", "egress", {{"limit", "uint"}}},
      {"record_egress_event", "egress",
       {{"destination", "text"}, {"direction", "enum:outbound|inbound"}, {"byteCount", "int"}, {"purpose", "text"},
        {"category", "enum:content|account|model|encrypted"}}},
  };
}

// kept conversations and notes
std::vector<Command> kept_commands() {
  return {
      {"kept_put", "kept", {{"workspaceId", "ws"}, {"id", "ws"}, {"turns", "uint"}, {"conversation", "text"}}},
      {"kept_get", "kept", {{"workspaceId", "ws"}, {"id", "ws"}}},
      {"kept_list", "kept", {{"workspaceId", "ws"}}},
      {"kept_remove", "kept", {{"workspaceId", "ws"}, {"id", "ws"}}},
      {"kept_remove_all", "kept", {{"workspaceId", "ws"}}},
      {"note_put", "kept", {{"workspaceId", "ws"}, {"id", "ws"}, {"note", "text"}}},
      {"note_pin", "kept", {{"workspaceId", "ws"}, {"id", "ws"}, {"pinned", "flag"}}},
      {"note_list", "kept", {{"workspaceId", "ws"}}},
      {"note_remove", "kept", {{"workspaceId", "ws"}, {"id", "ws"}}},
  };
}

// originals
std::vector<Command> originals_commands() {
  return {
      {"originals_put", "originals", {}, Body::original_put},
      {"originals_get", "originals", {{"workspaceId", "ws"}, {"documentId", "ws"}}},
      {"originals_save_copy", "originals", {}, Body::file_upload},
      {"originals_open_in_app", "originals", {}, Body::file_upload_safe},
      {"originals_pin", "originals", {{"workspaceId", "ws"}, {"knowledgeBaseId", "kb"}, {"pinned", "flag"}}},
      {"originals_pinned", "originals", {{"workspaceId", "ws"}}},
      {"originals_cached", "originals", {{"workspaceId", "ws"}, {"documentIds", "texts"}}},
      {"originals_cached_bytes", "originals", {{"workspaceId", "ws"}}},
      {"originals_forget_base", "originals", {{"workspaceId", "ws"}, {"knowledgeBaseId", "kb"}}},
  };
}

// private session history
std::vector<Command> sessions_commands() {
  return {
      {"private_session_save", "sessions", {{"session", "session"}}},
      {"private_session_list", "sessions", {opt("before", "ws"), opt("limit", "uint")}},
      {"private_session_get", "sessions", {{"id", "ws"}}},
      {"private_session_delete", "sessions", {{"id", "ws"}}},
      {"private_session_delete_all", "sessions", {}},
      {"private_session_apply_retention", "sessions", {{"retentionDays", "int"}}},
  };
}

// practice
std::vector<Command> practice_commands() {
  return {
      {"practice_asked_questions", "practice", {opt("offset", "uint"), opt("limit", "uint")}},
      {"practice_note_questions", "practice", {opt("sourceId", "src"), opt("after", "cursor"), opt("chunkLimit", "uint")}},
      {"practice_feedback", "practice",
       {{"question", "question"}, {"answer", "text"}, opt("sourceId", "src"), opt("spoken", "flag")}},
      {"practice_weak_spots", "practice", {opt("limit", "uint")}},
      {"session_file_read", "practice", {{"fileName", "filename"}, {"bytesBase64", "b64"}}},
      {"practice_session_file_questions", "practice", {{"files", "files"}}},
      {"practice_session_file_feedback", "practice", {{"question", "question"}, {"answer", "text"}, {"files", "files"}}},
      {"practice_voice_available", "practice", {}},
      {"practice_voice_speak", "practice", {{"text", "text"}}},
      {"practice_voice_stop", "practice", {}},
  };
}

// account data
std::vector<Command> account_commands() {
  return {
      {"desktop_account_data_bytes", "account", {}},
      {"desktop_remove_account_data", "account", {{"alsoThisComputer", "flag"}}},
      {"desktop_wipe_local_data", "account", {}},
  };
}

// updates
std::vector<Command> updates_commands() {
  return {
      {"update_check", "updates", {}},
      {"update_download", "updates", {}},
      {"update_install", "updates", {}},
      {"update_ready", "updates", {}},
      {"update_prefs_get", "updates", {}},
      {"update_prefs_set", "updates", {{"autoInstall", "flag"}}},
  };
}

// device key and credentials
std::vector<Command> device_commands() {
  return {
      {"device_ensure_key_pair", "device", {}},
      {"device_reset_key", "device", {}},
      {"device_sign", "device", {{"message", "text"}}},
      {"device_hostname", "device", {}},
      {"session_token_load", "device", {}},
      {"session_token_store", "device", {{"token", "text"}}},
      {"session_token_clear", "device", {}},
      {"keychain_prepare", "device", {}},
      {"keychain_heads_up_needed", "device", {{"itemsHint", "flag"}}},
      {"keychain_heads_up_done", "device", {}},
  };
}

// diagnostics and probes
std::vector<Command> probes_commands() {
  return {
      {"desktop_platform_info", "probes", {}},
      {"desktop_take_crash_reports", "probes", {}},
      {"desktop_take_crash_count", "probes", {}},
      {"platform_support", "probes", {}},
      {"capture_permission_status", "probes", {}},
      {"open_privacy_settings", "probes", {{"target", "enum:"}}},
      {"disk_encryption_status", "probes", {}},
      {"list_displays", "probes", {}},
      {"capture_screenshot", "probes", {opt("displayId", "uint"), opt("joinOnto", "b64")}},
      {"power_low_battery", "probes", {}},
      {"capability_probe", "probes", {}},
  };
}

// windows, shortcuts and start-up
std::vector<Command> windows_commands() {
  return {
      {"live_compact_window_open", "windows", {}},
      {"live_compact_window_close", "windows", {}},
      {"live_compact_window_state", "windows", {}},
      {"live_compact_window_update", "windows", {{"update", "compact"}}},
      {"live_compact_window_set_on_top", "windows", {{"onTop", "flag"}}},
      {"live_compact_window_set_click_through", "windows", {opt("on", "flag")}},
      {"live_shortcut_available", "windows", {{"keys", "enum:Ctrl+Shift+A|Alt+F9|Super+X|Ctrl+Alt+Delete|F13"}}},
      {"live_shortcut_raise_main", "windows", {}},
      {"live_shortcuts_set", "windows", {{"bindings", "bindings"}}},
      {"live_shortcuts_release", "windows", {}},
      {"autostart_set", "windows", {{"enabled", "flag"}}},
      {"autostart_state", "windows", {}},
      {"desktop_notify_remote_start", "windows", {}},
      {"desktop_set_remote_start_ready", "windows", {{"ready", "flag"}}},
      {"desktop_take_webview_teardowns", "windows", {}},
  };
}

// transcript repair gate
std::vector<Command> repair_commands() {
  return {
      {"gate_transcript_repair", "repair", {{"original", "text"}, {"proposed", "text"}, opt("notesTerms", "texts")}},
  };
}

// Every command of the program's table (checked against it at start). Two are held back from
// acting outside the sandbox: `open_privacy_settings` gets no valid target (a valid one opens the
// system's settings), and `originals_open_in_app` only names that no other program opens.
const std::vector<Command>& commands() {
  static const std::vector<Command> k = [] {
    std::vector<Command> all;
    for (auto* family : {&capture_commands, &bridge_commands, &models_commands, &retrieval_commands, &folders_commands,
                          &ocr_commands, &bundles_commands, &egress_commands, &kept_commands, &originals_commands,
                          &sessions_commands, &practice_commands, &account_commands, &updates_commands,
                          &device_commands, &probes_commands, &windows_commands, &repair_commands}) {
      std::vector<Command> part = family();
      all.insert(all.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    }
    return all;
  }();
  return k;
}

// ---- what the generator draws from

// The words of the folder's documents and of the generated embedder's vocabulary.
const std::vector<std::string> kWords = {"zanzibar", "quixotic", "marmalade", "pterodactyl", "harvest",
                                         "lighthouse", "report",   "the",       "quarterly",   "refund"};

const std::vector<std::string> kOddTexts = {
    "",
    " ",
    "Grüße aus Köln",
    "日本語のテキストです",
    "emoji 👋🏽 and a flag 🇳🇿",
    "right to left: مرحبا بالعالم",
    "e\u0301 combining, \u200b zero width, \ufeff bom",
    std::string("nul\0inside", 10),
    "tab\tnew\nline\rreturn",
    "quote \" backslash \\ slash /",
    "%s%n%x%p{}{0}",
    "../../../../etc/passwd",
    "/dev/zero",
    "C:\\Windows\\system32",
    "\x7f\x01\x02 controls",
    "null",
    "[]",
    "{\"a\":1}",
    "\U0010FFFF last code point",
};

struct Pools {
  std::mutex m;
  std::vector<std::string> sources;  // source ids the program gave; guarded by m
  fs::path picked, unpicked, files_root;
  std::string token_ok, token_expired, token_wrong_key;
  std::uint16_t closed_port = 0;

  void add_source(const std::string& s) {
    std::lock_guard lk(m);
    if (std::find(sources.begin(), sources.end(), s) == sources.end()) sources.push_back(s);
  }
  std::string some_source(std::mt19937_64& rng) {
    std::lock_guard lk(m);
    if (sources.empty() || rng() % 4 == 0) {
      static const char* kOthers[] = {"local:0000", "folder-1", "", "synced:kb-1", "x"};
      return kOthers[rng() % 5];
    }
    return sources[rng() % sources.size()];
  }
};

// JSON text of a string (bytes that are not valid UTF-8 go through as they are: the reader
// must refuse them).
void quote(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

std::string json_text_of(std::string_view s) {
  std::string out;
  quote(out, s);
  return out;
}

class Generator {
 public:
  Generator(std::uint64_t seed, Pools& pools) : rng_(seed), pools_(pools) {}

  std::uint64_t next() { return rng_(); }
  bool one_in(unsigned n) { return rng_() % n == 0; }
  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[rng_() % v.size()];
  }

  std::string words(int lo, int hi) {
    const int n = lo + static_cast<int>(rng_() % static_cast<unsigned>(hi - lo + 1));
    std::string s;
    for (int i = 0; i < n; ++i) {
      if (i) s.push_back(' ');
      s += pick(kWords);
    }
    return s;
  }
  std::string odd_text() {
    if (one_in(8)) return std::string("bad utf-8 \xff\xfe\xc3(", 15);
    return pick(kOddTexts);
  }
  std::string huge_text() {
    // Mostly tens of kilobytes, now and then a few megabytes (the limit is 32 MiB).
    const std::size_t n = one_in(20) ? (1u << 20) * (1 + rng_() % 4) : 1024 * (16 + rng_() % 240);
    std::string s;
    s.reserve(n);
    while (s.size() < n) s += one_in(3) ? "ünïcödé " : "lighthouse ";
    return s;
  }
  std::string text() {
    switch (rng_() % 6) {
      case 0: return odd_text();
      case 1: return words(0, 40);
      default: return words(1, 6);
    }
  }
  std::string ws_id() {
    static const std::vector<std::string> k = {"ws-1", "ws-2", "w_3", "4b8f0a52-6c1e-4a8e-9d61-0f3c2a7b9e10",
                                               "item-7", "a", "A-B_c-9"};
    if (one_in(10)) return pick(std::vector<std::string>{"", "../up", "a/b", "with space", "dot.dot", std::string(65, 'x')});
    return pick(k);
  }
  std::string kb_id() {
    static const std::vector<std::string> k = {"kb-1", "kb-2", "kb_three", "kb-1"};
    if (one_in(10)) return pick(std::vector<std::string>{"", "../kb", "k b", std::string(200, 'k')});
    return pick(k);
  }
  std::string path() {
    switch (rng_() % 8) {
      case 0:
      case 1:
      case 2: return pools_.picked.string();
      case 3: return pools_.unpicked.string();
      case 4: return (pools_.picked / "sub").string();
      case 5: return pick(std::vector<std::string>{"/", "/proc", "relative/path", "", "/nonexistent/folder"});
      case 6: return pools_.picked.string() + "/";
      default: return pools_.files_root.string();
    }
  }
  std::string rel() {
    static const std::vector<std::string> k = {"notes.md", "plan.txt", "data.csv", "code.py", "sub/deep.md",
                                               "notes.docx", "paper.pdf", "scan.pdf", "sub/scan2.pdf",
                                               "missing.md", "../escape.md", "sub/../notes.md", "/etc/hostname",
                                               "sub", ""};
    return pick(k);
  }
  std::string token() {
    switch (rng_() % 6) {
      case 0:
      case 1:
      case 2: return pools_.token_ok;
      case 3: return pools_.token_expired;
      case 4: return pools_.token_wrong_key;
      default: return pick(std::vector<std::string>{"", "a.b", "not a token", "x.y.z", pools_.token_ok + "x"});
    }
  }
  std::string url() {
    // Never the provider's host on 443: the program refuses every one of these before connecting.
    const std::string port = std::to_string(pools_.closed_port);
    return pick(std::vector<std::string>{"wss://127.0.0.1:" + port + "/listen", "ws://127.0.0.1:" + port + "/",
                                         "wss://localhost:" + port, "https://127.0.0.1:" + port + "/x",
                                         "wss://user@127.0.0.1/", "not a url", "", "wss://example.invalid:8443/x#frag"});
  }
  std::string hex_id() {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s(64, '0');
    for (auto& c : s) c = kHex[next() % 16];
    return s;
  }
  std::string user_id() {
    return pick(std::vector<std::string>{"user-1", "u_2", "", "not a user id!", std::string(64, 'u'), std::string(65, 'u')});
  }
  std::string b64() {
    std::string bytes;
    switch (rng_() % 5) {
      case 0: bytes = "%PDF-1.4\n1 0 obj << >> endobj\n"; break;
      case 1: bytes = "# Notes\n\nThe " + words(3, 30) + "\n"; break;
      case 2: bytes = "a,b,c\n1,2,3\n" + words(1, 5) + ",x,y\n"; break;
      case 3: {
        const std::size_t n = rng_() % 4096;
        for (std::size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>(rng_()));
        break;
      }
      default: return pick(std::vector<std::string>{"", "not base64!", "====", "QUJD", "QUJD\n"});
    }
    return velmorrith::support::base64_encode(bytes);
  }
  std::string json_text() {
    return pick(std::vector<std::string>{
        R"({"version":1,"knowledgeBaseId":"kb-1","parts":2,"files":[{"path":"a.md","sha256":"00"}]})",
        R"({"chunks":[{"id":"c1","text":"the report","path":"a.md"}],"embeddings":[[0.1,0.2]]})", "{}", "[]", "null",
        "{\"unterminated\":", "not json", std::string(2000, '[')});
  }
  std::string uint_value() {
    static const std::vector<std::string> k = {"0",          "1",          "3",          "10",   "50",
                                               "51",         "255",        "256",        "1000", "2147483648",
                                               "4294967295", "4294967296", "18446744073709551615", "1e3", "5"};
    return pick(k);
  }
  std::string int_value() {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return pick(std::vector<std::string>{std::to_string(now), std::to_string(now - 86'400'000), "0", "-1", "30", "365",
                                         "9223372036854775807", "-9223372036854775808", "100000", "7"});
  }
  std::string texts(int max) {
    std::string s = "[";
    const int n = static_cast<int>(rng_() % static_cast<unsigned>(max + 1));
    for (int i = 0; i < n; ++i) {
      if (i) s.push_back(',');
      quote(s, one_in(5) ? odd_text() : words(1, 2));
    }
    return s + "]";
  }
  std::string flag() { return one_in(2) ? "true" : "false"; }

  // A value of a different type than the key wants.
  std::string wrong(std::string_view kind) {
    static const std::vector<std::string> k = {"null", "true", "17", "-3", "1.5", "\"text\"", "[]", "{}", "[1,\"a\",null]",
                                               "{\"nested\":{\"deeper\":[1,2,3]}}", "\"\"", "1e400"};
    std::string v = pick(k);
    // A text where a text is wanted is no wrong type: use a number instead.
    if ((kind == "text" || kind == "query" || kind == "ws" || kind == "src") && v.front() == '"') return "42";
    return v;
  }

  std::string nested() {
    const std::size_t depth = one_in(10) ? 10'000 + rng_() % 90'000 : 2 + rng_() % 2000;
    std::string s;
    const bool objects = one_in(2);
    for (std::size_t i = 0; i < depth; ++i) s += objects ? "{\"a\":" : "[";
    s += "1";
    for (std::size_t i = 0; i < depth; ++i) s += objects ? "}" : "]";
    return s;
  }

  std::string record(std::string_view kind);

  // A valid-looking value of `kind`.
  std::string value(std::string_view kind) {
    if (kind.starts_with("enum:")) {
      std::vector<std::string> values;
      std::string_view rest = kind.substr(5);
      while (!rest.empty()) {
        auto bar = rest.find('|');
        values.emplace_back(rest.substr(0, bar));
        if (bar == std::string_view::npos) break;
        rest.remove_prefix(bar + 1);
      }
      values.erase(std::remove(values.begin(), values.end(), ""), values.end());
      if (values.empty() || one_in(6)) values = {"unknown-variant", "ALL", "", "microphone ", "system audio"};
      return json_text_of(pick(values));
    }
    if (kind == "text") return json_text_of(text());
    if (kind == "query") return json_text_of(one_in(6) ? odd_text() : words(1, 8));
    if (kind == "ws") return json_text_of(ws_id());
    if (kind == "kb") return json_text_of(kb_id());
    if (kind == "src") return json_text_of(pools_.some_source(rng_));
    if (kind == "path") return json_text_of(path());
    if (kind == "rel") return json_text_of(rel());
    if (kind == "token") return json_text_of(token());
    if (kind == "url") return json_text_of(url());
    if (kind == "userid") return json_text_of(user_id());
    if (kind == "b64") return json_text_of(b64());
    if (kind == "filename") {
      return json_text_of(one_in(6) ? odd_text() : pick(std::vector<std::string>{"notes.md", "cv.txt", "page.pdf", "role.docx", "data.csv", "x.exe"}));
    }
    if (kind == "jsontext") return json_text_of(json_text());
    if (kind == "flag") return flag();
    if (kind == "uint") return uint_value();
    if (kind == "int" || kind == "ms") return int_value();
    if (kind == "texts") return texts(6);
    if (kind == "any") return wrong(kind);
    return record(kind);
  }

 private:
  std::string session_record();

  std::mt19937_64 rng_;
  Pools& pools_;
};

// A JSON object of members whose values are JSON texts already.
std::string json_object(std::initializer_list<std::pair<const char*, std::string>> members) {
  std::string s = "{";
  bool first = true;
  for (const auto& [k, v] : members) {
    if (!first) s.push_back(',');
    first = false;
    quote(s, k);
    s.push_back(':');
    s += v;
  }
  return s + "}";
}

// A practice session's record: its items, and counts that mostly agree with them.
std::string Generator::session_record() {
  std::string items = "[";
  int answers = 0, skips = 0;
  const int n = static_cast<int>(next() % 5);
  for (int i = 0; i < n; ++i) {
    if (i) items.push_back(',');
    const bool answered = one_in(2);
    (answered ? answers : skips)++;
    items += json_object({{"kind", one_in(10) ? value("enum:question|note") : json_text_of(answered ? "answered" : "skipped")},
                  {"question", json_text_of(words(2, 8))},
                  {"answer", one_in(3) ? "null" : json_text_of(text())}});
  }
  items += "]";
  const bool counted = !one_in(5);
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return json_object({{"startedAtMs", one_in(3) ? "null" : std::to_string(now - 60'000)},
              {"endedAtMs", counted ? std::to_string(now) : int_value()},
              {"durationSeconds", one_in(3) ? "null" : uint_value()},
              {"questions", counted ? std::to_string(answers + skips) : uint_value()},
              {"answered", counted ? std::to_string(answers) : uint_value()},
              {"skipped", counted ? std::to_string(skips) : uint_value()},
              {"items", items}});
}

std::string Generator::record(std::string_view kind) {
  if (kind == "cloud") {
    return json_object({{"sources", one_in(4) ? R"(["mic","loopback"])" : R"(["loopback"])"},
                {"vendors", value("enum:deepgram|openai|gemini").insert(0, "[") + "]"},
                {"keyterms", texts(3)},
                {"languages", R"(["en"])"}});
  }
  if (kind == "cursor") {
    return json_object({{"sourceId", json_text_of(pools_.some_source(rng_))}, {"relativePath", json_text_of(rel())}, {"ordinal", int_value()}});
  }
  if (kind == "question") {
    return json_object({{"id", json_text_of(one_in(4) ? ws_id() : hex_id())},
                {"text", json_text_of(words(3, 12) + "?")},
                {"origin", value("enum:asked|symbol|heading|definition")},
                {"sourceId", one_in(2) ? json_text_of(pools_.some_source(rng_)) : "null"},
                {"relativePath", json_text_of(rel())},
                {"topic", one_in(2) ? json_text_of(words(1, 2)) : "null"}});
  }
  if (kind == "files") {
    std::string s = "[";
    const int n = static_cast<int>(next() % 4);
    for (int i = 0; i < n; ++i) {
      if (i) s.push_back(',');
      s += json_object({{"slot", std::to_string(next() % 4)},
                {"label", json_text_of(words(1, 2))},
                {"aboutYou", flag()},
                {"text", json_text_of(one_in(10) ? huge_text() : words(5, 80))}});
    }
    return s + "]";
  }
  if (kind == "session") return session_record();
  if (kind == "ocrfile") {
    return json_object({{"sourceId", json_text_of(pools_.some_source(rng_))}, {"relativePath", json_text_of(rel())},
                {"contentHash", json_text_of(one_in(2) ? std::string(64, 'a') : "0")}});
  }
  if (kind == "flags") {
    std::string s = "[";
    const int n = static_cast<int>(next() % 6);
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + flag();
    return s + "]";
  }
  if (kind == "imageref") return json_object({{"figure", flag()}, {"index", uint_value()}});
  if (kind == "ocrfinish") {
    return json_object({{"file", record("ocrfile")},
                {"pages", texts(4)},
                {"engine", value("enum:tesseract|window|none")},
                {"hardPages", "[" + json_object({{"page", uint_value()}, {"reason", json_text_of(text())}}) + "]"},
                {"lowConfidencePages", uint_value()},
                {"skippedPages", uint_value()}});
  }
  if (kind == "cloudfinish") {
    return json_object({{"file", record("ocrfile")},
                {"modelId", json_text_of(words(1, 1))},
                {"pages", "[" + json_object({{"page", uint_value()}, {"text", json_text_of(text())}}) + "]"}});
  }
  if (kind == "bindings") {
    std::string s = "[";
    const int n = static_cast<int>(next() % 4);
    for (int i = 0; i < n; ++i) {
      if (i) s.push_back(',');
      s += json_object({{"action", value("enum:answer|click_through|screenshot")},
                {"keys", value("enum:Ctrl+Shift+A|Alt+F9|Super+X|Ctrl+Alt+Delete|F13|")}});
    }
    return s + "]";
  }
  if (kind == "compact") {
    return json_object({{"question", json_text_of(words(2, 8))}, {"answer", json_text_of(text())}, {"state", value("enum:idle|listening|answering")}});
  }
  return "null";
}

// ---- one request

struct Request {
  const Command* command = nullptr;
  std::string body;
  std::vector<std::string> headers;  // "Name: value"
  bool raw = false;
};

// A header value with no line breaks in it (they would end the header, not test it).
std::string header_value(std::string v) {
  std::replace(v.begin(), v.end(), '\r', ' ');
  std::replace(v.begin(), v.end(), '\n', ' ');
  return v;
}

std::string random_bytes(Generator& g, std::size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g.next());
  return s;
}

Request make_raw(Generator& g, const Command& c) {
  Request r{&c, {}, {}, true};
  const std::size_t size = g.one_in(30) ? (1u << 20) + g.next() % (1u << 20) : g.next() % 65536;
  if (c.body == Body::page_bytes) {
    // A PGM-ish page, or anything at all.
    r.body = g.one_in(2) ? "P5\n4 4\n255\n" + random_bytes(g, 16) : random_bytes(g, size);
    if (g.one_in(2)) r.headers.push_back("x-strip-lines: " + g.pick(std::vector<std::string>{"1", "0", "true", "yes", ""}));
    if (g.one_in(2)) r.headers.push_back("x-quarter-turns: " + g.pick(std::vector<std::string>{"0", "1", "3", "4", "-1", "x"}));
    return r;
  }
  r.body = g.one_in(3) ? "# kept\n" + g.words(1, 50) : random_bytes(g, size);
  if (c.body == Body::original_put) {
    auto maybe = [&](const std::string& h, const std::string& v) {
      if (!g.one_in(8)) r.headers.push_back(h + ": " + header_value(v));
    };
    maybe("x-workspace-id", g.ws_id());
    maybe("x-document-id", g.ws_id());
    maybe("x-knowledge-base-id", g.kb_id());
    if (g.one_in(2)) maybe("x-file-sha256", g.one_in(2) ? std::string(64, '0') : "abc");
    maybe("x-bytes", g.one_in(4) ? g.pick(std::vector<std::string>{"-1", "x", "18446744073709551616", "0"})
                                 : std::to_string(r.body.size()));
    return r;
  }
  // The file uploads: a base64 name. The safe form only names files that no other program opens.
  std::string name;
  if (c.body == Body::file_upload_safe) {
    name = g.pick(std::vector<std::string>{"photo.png", "archive.zip", "noextension", "page.pdf", "x.exe", ".md.bin"});
  } else {
    name = g.pick(std::vector<std::string>{"notes.md", "report.docx", "../../escape.txt", "日本語.txt", "", "a/b.csv"});
  }
  if (!g.one_in(8)) {
    r.headers.push_back("x-file-name: " + (g.one_in(10) ? std::string("not base64!") : velmorrith::support::base64_encode(name)));
  }
  return r;
}

Request make_request(Generator& g, const Command& c) {
  if (c.body != Body::json && !g.one_in(10)) return make_raw(g, c);
  Request r{&c, {}, {}, false};
  const unsigned mode = static_cast<unsigned>(g.next() % 100);
  if (mode >= 90 && mode < 93) {
    r.body = g.pick(std::vector<std::string>{"[]", "\"text\"", "17", "null", "", "true", "[{}]"});
    return r;
  }
  if (mode >= 93 && mode < 95) {
    r.body = g.pick(std::vector<std::string>{"{", "{\"a\":}", "{} trailing", "{\"a\":1,}", "\xff\xfe{}", "{'a':1}",
                                             "{\"a\":\"\xc3\x28\"}", "{\"a\":1}{\"b\":2}"});
    return r;
  }
  if (mode >= 95 && mode < 97) {
    r.body = "{}";
    return r;
  }
  // Which argument the mutation touches.
  const std::size_t n = c.args.size();
  const std::size_t target = n ? g.next() % n : 0;
  std::string s = "{";
  bool first = true;
  auto member = [&](std::string_view key, const std::string& v) {
    if (!first) s.push_back(',');
    first = false;
    quote(s, key);
    s.push_back(':');
    s += v;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const Arg& a = c.args[i];
    const bool touched = i == target;
    if (a.optional && !touched && g.one_in(2)) continue;
    if (touched && mode >= 65 && mode < 72) continue;  // missing
    std::string v;
    if ((touched && mode >= 55 && mode < 65) || mode >= 97) {
      v = g.wrong(a.kind);
    } else if (touched && mode >= 72 && mode < 77) {
      v = json_text_of(g.huge_text());
    } else if (mode >= 77 && mode < 82 && (a.kind == "text" || a.kind == "query" || a.kind == "ws" || a.kind == "kb" ||
                                           a.kind == "rel" || a.kind == "path")) {
      v = json_text_of(g.odd_text());
    } else if (touched && mode >= 82 && mode < 87) {
      v = g.nested();
    } else {
      v = g.value(a.kind);
    }
    member(a.key, v);
    if (touched && mode >= 87 && mode < 90) member(a.key, g.value(a.kind));  // the key twice
  }
  if (mode >= 87 && mode < 90) member("unexpectedKey", g.value("text"));
  if (n == 0 && mode >= 82 && mode < 87) member("ignored", g.nested());
  r.body = s + "}";
  return r;
}

// ---- the transport

struct Reply {
  int status = 0;
  std::string head;
  std::string body;
  bool close = false;
};

enum class CallResult { answered, dropped, timed_out, malformed };

std::optional<std::string> header_of(const std::string& head, std::string_view name) {
  std::size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    const std::size_t start = pos + 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const auto colon = line.find(':');
    if (colon != std::string::npos && colon == name.size() &&
        std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(v.begin());
      return v;
    }
    pos = end;
  }
  return std::nullopt;
}

// Sends one request on `fd` and reads its whole answer. `why` says what was wrong when the
// answer is malformed.
CallResult call(int fd, const std::string& request, std::chrono::milliseconds limit, Reply& reply, std::string& why) {
  const auto deadline = Clock::now() + limit;
  // The request goes out within the same limit: a program that stops reading a large body
  // counts as one that stopped answering, never a bench blocked in send.
  std::string_view rest = request;
  while (!rest.empty()) {
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      rest.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || g_interrupted) return CallResult::timed_out;
      pollfd p{fd, POLLOUT | POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 250))) > 0 && (p.revents & ~POLLOUT)) break;
      continue;
    }
    // The server may answer (and close) before it read a body it refuses; read that answer.
    break;
  }
  std::string buf;
  char chunk[65536];
  std::size_t need = std::string::npos;
  std::size_t head_end = std::string::npos;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return CallResult::timed_out;
    if (g_interrupted) return CallResult::timed_out;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 250)));
    if (ready == 0) continue;
    if (ready < 0) {
      if (errno == EINTR) continue;
      return CallResult::dropped;
    }
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      if (!buf.empty()) {
        why = "the connection closed inside an answer (" + std::to_string(buf.size()) + " bytes read)";
        return CallResult::malformed;
      }
      return CallResult::dropped;
    }
    buf.append(chunk, static_cast<std::size_t>(n));
    if (head_end == std::string::npos) {
      head_end = buf.find("\r\n\r\n");
      if (head_end == std::string::npos) {
        if (buf.size() > (64u << 10)) {
          why = "an answer's head runs past 64 KiB";
          return CallResult::malformed;
        }
        continue;
      }
      reply.head = buf.substr(0, head_end);
      if (reply.head.size() < 12 || reply.head.compare(0, 9, "HTTP/1.1 ") != 0 || !std::isdigit(reply.head[9]) ||
          !std::isdigit(reply.head[10]) || !std::isdigit(reply.head[11])) {
        why = "not an HTTP/1.1 status line: " + reply.head.substr(0, 40);
        return CallResult::malformed;
      }
      reply.status = std::atoi(reply.head.c_str() + 9);
      auto cl = header_of(reply.head, "Content-Length");
      if (!cl) {
        why = "an answer without Content-Length";
        return CallResult::malformed;
      }
      need = head_end + 4 + std::strtoull(cl->c_str(), nullptr, 10);
      auto conn = header_of(reply.head, "Connection");
      reply.close = conn && (*conn == "close" || *conn == "Close");
    }
    if (buf.size() >= need) {
      if (buf.size() > need) {
        why = "bytes after the answer that no request asked for";
        return CallResult::malformed;
      }
      reply.body = buf.substr(head_end + 4);
      return CallResult::answered;
    }
  }
}

// What makes a well-formed answer beyond its framing.
std::optional<std::string> check_answer(const Reply& r) {
  if (r.status < 200 || r.status > 599) return "status " + std::to_string(r.status);
  auto type = header_of(r.head, "Content-Type");
  if (type && type->starts_with("application/json") && !nlohmann::json::accept(r.body)) {
    return "a JSON answer that does not parse: " + r.body.substr(0, 200);
  }
  if (r.status == 200 && !type) return "a 200 answer without Content-Type";
  return std::nullopt;
}

std::string build_request(std::uint16_t port, const std::string& token, const std::string& window, const Request& r) {
  std::string s = "POST /ipc/" + std::string(r.command->name) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\nAuthorization: Bearer " + token + "\r\nX-Velmorrith-Window: " + window + "\r\nContent-Type: " +
                  (r.raw ? "application/octet-stream" : "application/json") + "\r\n";
  for (const auto& h : r.headers) s += h + "\r\n";
  s += "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n";
  s += r.body;
  return s;
}

// ---- the program

std::string read_text(const fs::path& p, std::size_t tail = 0) {
  std::ifstream in(p, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), {});
  if (tail && s.size() > tail) s = "...\n" + s.substr(s.size() - tail);
  return s;
}

void write_text(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// Two seconds of 48 kHz stereo 16-bit silence.
void write_silence(const fs::path& p) {
  const std::uint32_t frames = 96000, bytes = frames * 4;
  std::string h = "RIFF";
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) h.push_back(static_cast<char>(v >> (8 * i)));
  };
  auto u16 = [&](std::uint16_t v) {
    h.push_back(static_cast<char>(v));
    h.push_back(static_cast<char>(v >> 8));
  };
  u32(36 + bytes);
  h += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(2);
  u32(48000);
  u32(48000 * 4);
  u16(4);
  u16(16);
  h += "data";
  u32(bytes);
  h.append(bytes, '\0');
  write_text(p, h);
}

// A page of text as a picture only: `text` drawn into a PDF, rendered by pdftoppm to a grey JPEG
// and wrapped again as an image-only PDF, so the folder has a file that waits for text
// recognition. Empty when pdftoppm is not there.
std::string scanned_page(const fs::path& work, const std::string& text) {
  const fs::path in = work / "source.pdf", out = work / "page";
  write_text(in, pdf_fixture::text_pdf(pdf_fixture::pages_of({text})));
  const std::string cmd = "pdftoppm -gray -r 100 -singlefile -jpeg '" + in.string() + "' '" + out.string() + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return {};
  const std::string jpeg = read_text(out.string() + ".jpg");
  auto size = velmorrith::page_layout::image_dimensions(jpeg);
  if (!size) return {};
  pdf_fixture::PdfBuilder b;
  const int catalog = b.reserve();
  const int tree = b.reserve();
  const int page = pdf_fixture::add_picture_page(b, tree, jpeg, size->first, size->second);
  b.set(catalog, "<< /Type /Catalog /Pages " + std::to_string(tree) + " 0 R >>");
  b.set(tree, "<< /Type /Pages /Kids [" + std::to_string(page) + " 0 R] /Count 1 >>");
  return b.build(catalog);
}

// A proxy that takes every connection and never answers, so the program's downloads stay in
// flight (until their own time limits, a cancel or the quit) instead of failing at once.
// Stopped and joined by its destructor.
class SilentProxy {
 public:
  SilentProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 128) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      std::vector<int> held;
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c >= 0) held.push_back(c);
      }
      for (int c : held) ::close(c);
    });
  }
  ~SilentProxy() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---- what earlier sessions leave behind

// A file of `size` bytes that no reader can take for what it should be: seeded noise.
void write_noise(const fs::path& p, std::uint64_t size, std::uint64_t seed) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  std::mt19937_64 rng(seed);
  std::vector<std::uint64_t> block(8192);
  for (std::uint64_t left = size; left > 0;) {
    for (auto& w : block) w = rng();
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size() * sizeof(std::uint64_t)));
    f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

// The embedder's graph and vocabulary as a finished download names and sizes them (the
// program's catalogue).
constexpr std::uint64_t kEmbedderGraphBytes = 22'972'370, kEmbedderVocabBytes = 231'508;

// Where finished downloads put the speech model, the embedder and the voice model in the data
// folder, filled with files of the right names and sizes and the wrong bytes: what a disk fault
// or a half-restored backup leaves. Returns how many files were written.
std::size_t write_unloadable_models(const fs::path& data) {
  namespace sm = velmorrith::transcription::speech_model;
  const fs::path models = data / "models";
  std::uint64_t seed = 1;
  std::size_t n = 0;
  for (const auto& f : sm::default_source().files) {
    write_noise(models / "transcription-local" / sm::kModelDirName / f.name, f.size, seed++);
    ++n;
  }
  write_noise(models / "all-MiniLM-L6-v2" / "model_int8.onnx", kEmbedderGraphBytes, seed++);
  write_noise(models / "all-MiniLM-L6-v2" / "vocab.txt", kEmbedderVocabBytes, seed++);
  write_noise(models / "vad" / std::string(velmorrith::vad::kSileroVadFile), velmorrith::vad::kSileroVadSizeBytes, seed++);
  return n + 3;
}

// An event connection as a page makes and drops it: the WebSocket upgrade of /events with the
// window's token, then, by `how`, gone at once, gone after reading a moment, a masked frame of
// noise, or a close frame. The status line of the upgrade's answer, or what went wrong.
std::string event_connection(std::uint16_t port, const std::string& token, std::string_view window, unsigned how) {
  const int fd = velmorrith::bench::connect_loopback(port);
  if (fd < 0) return "could not connect";
  const std::string req = "GET /events?window=" + std::string(window) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                          std::to_string(port) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  std::string got;
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
    const auto by = Clock::now() + 5s;
    char chunk[4096];
    while (got.find("\r\n") == std::string::npos && Clock::now() < by) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      got.append(chunk, static_cast<std::size_t>(n));
    }
  }
  std::string status = got.substr(0, got.find("\r\n"));
  if (status.starts_with("HTTP/1.1 ")) status.erase(0, 9);
  if (status.starts_with("101 ")) {
    auto frame = [&](std::uint8_t opcode, std::string_view payload) {
      std::string f;
      f.push_back(static_cast<char>(0x80 | opcode));
      f.push_back(static_cast<char>(0x80 | payload.size()));  // masked, under 126 bytes
      const char mask[4] = {0x12, 0x34, 0x56, 0x78};
      f.append(mask, 4);
      for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
      (void)::send(fd, f.data(), f.size(), MSG_NOSIGNAL);
    };
    switch (how % 4) {
      case 0: break;
      case 1: {
        pollfd p{fd, POLLIN, 0};
        (void)::poll(&p, 1, 200);
        break;
      }
      case 2: frame(0x1, "{\"event\":\"not-one\",\xff\xfe}"); break;
      default: frame(0x8, std::string("\x03\xe8", 2)); break;
    }
  }
  ::close(fd);
  return status.empty() ? "no answer to the upgrade" : status;
}

// A private network namespace with only loopback up: every outbound connection of the program
// meets a network with no route, as on a computer that is offline. Needs the right to make one.
bool enter_offline_network(std::string& why) {
  if (::unshare(CLONE_NEWNET) != 0) {
    why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    return false;
  }
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq r{};
  std::strncpy(r.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &r) == 0 && ((r.ifr_flags |= IFF_UP), ::ioctl(s, SIOCSIFFLAGS, &r) == 0);
  if (!up) why = std::string("bringing up loopback: ") + std::strerror(errno);
  if (s >= 0) ::close(s);
  return up;
}

// The running program: spawned as its own process group, reaped by a watching thread that
// notes when and how it ended.
class Program {
 public:
  ~Program() {
    if (pid_ > 0 && !ended()) {
      ::kill(-pid_, SIGKILL);
    }
    if (watcher_.joinable()) watcher_.join();
  }
  bool start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, const fs::path& out,
             const fs::path& err) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      std::string_view kv(*e);
      const std::string key(kv.substr(0, kv.find('=')));
      if (env.count(key) || key == "DISPLAY" || key == "WAYLAND_DISPLAY" || key.starts_with("VELMORRITH_")) continue;
      env_text.emplace_back(kv);
    }
    for (const auto& [k, v] : env) {
      if (!v.empty()) env_text.push_back(k + "=" + v);
    }
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // Opened before the fork: between fork and exec the child makes only async-signal-safe calls.
    const int in_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t parent = ::getpid();
    pid_t pid = -1;
    if (in_fd >= 0 && out_fd >= 0 && err_fd >= 0) pid = ::fork();
    if (pid == 0) {
      // Its own process group, so its helpers go with it; and killed with this bench's main
      // thread, so a bench killed at a time limit leaves no program behind.
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(in_fd, 0);
      ::dup2(out_fd, 1);
      ::dup2(err_fd, 2);
      ::signal(SIGPIPE, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    for (int fd : {in_fd, out_fd, err_fd}) {
      if (fd >= 0) ::close(fd);
    }
    if (pid < 0) return false;
    ::setpgid(pid, pid);  // also here, so a kill of the group right after the fork meets it
    pid_ = pid;
    watcher_ = std::thread([this] {
      int st = 0;
      while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
      std::lock_guard lk(m_);
      status_ = st;
      ended_at_ = Clock::now();
      cv_.notify_all();
    });
    return true;
  }
  [[nodiscard]] pid_t pid() const { return pid_; }
  bool ended() {
    std::lock_guard lk(m_);
    return status_.has_value();
  }
  std::optional<int> status() {
    std::lock_guard lk(m_);
    return status_;
  }
  // The status once it ended within `limit`.
  std::optional<int> wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lk(m_);
    cv_.wait_for(lk, limit, [&] { return status_.has_value(); });
    return status_;
  }
  Clock::time_point ended_at() {
    std::lock_guard lk(m_);
    return ended_at_;
  }
  void kill_group() {
    if (pid_ > 0) ::kill(-pid_, SIGKILL);
  }

 private:
  pid_t pid_ = -1;
  std::thread watcher_;
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<int> status_;
  Clock::time_point ended_at_;
};

std::string describe_status(int st) {
  if (WIFEXITED(st)) return "exit status " + std::to_string(WEXITSTATUS(st));
  if (WIFSIGNALED(st)) {
    return std::string("killed by signal ") + std::to_string(WTERMSIG(st)) + " (" + strsignal(WTERMSIG(st)) + ")" +
           (WCOREDUMP(st) ? ", core dumped" : "");
  }
  return "status " + std::to_string(st);
}

// What a sanitizer or the C library's allocator writes when it finds a fault.
std::optional<std::string> fault_report(const std::string& err) {
  static const char* kMarks[] = {"AddressSanitizer", "LeakSanitizer", "runtime error:", "ThreadSanitizer",
                                 "malloc(): ",       "free(): ",      "double free",    "corrupted ",
                                 "stack smashing",   "terminate called"};
  for (const char* m : kMarks) {
    auto at = err.find(m);
    if (at != std::string::npos) return err.substr(at > 2000 ? at - 2000 : 0, 12000);
  }
  return std::nullopt;
}

// ---- a round

struct Options {
  int clients = 8;
  long requests = 20000;
  std::uint64_t seed = 1;
  int repeat = 1;
  std::string program;
  std::set<std::string> only;
  double timeout_s = 120;
  int quit_limit_ms = 1000;
  bool keep = false;
  // refuse, hang, none (no proxy, in a private network namespace with no route out), mixed
  // (refuse in even rounds, hang in odd ones) or all (refuse, hang and none in turn)
  std::string proxy = "refuse";
  bool embedder = true;
  bool broken_models = true;  // the data folder's model files are there but do not load
  bool display = true;        // a private X display for the screenshot commands, when Xvfb is here
  bool sound_server = true;  // a private PulseAudio daemon with null devices, when it starts
  bool by_command = false;
  std::set<std::string> trace;  // commands whose requests and answers are printed
};

struct Tally {
  std::map<int, long> statuses;  // 0: no answer
  std::map<std::string, std::map<int, long>> per_command;  // answers per status of each command
  std::map<std::string, std::map<int, long>> per_family;   // answers per status of each family
  std::map<std::string, long> errors;                      // failures by kind
  std::vector<std::string> deaths;                         // how each round's program died, if it did
  std::vector<long long> quit_ms;                          // each clean quit's time after SIGTERM
  long sent = 0;
  long dropped = 0;  // connection closed with no answer, program still running
  std::vector<std::string> problems;
  double slowest_ms = 0;
  std::string slowest;
};

// The token of the window `label`'s launch link in the program's output, or nullopt.
std::optional<std::string> window_link_token(const std::string& out, std::string_view label) {
  const std::string mark = "Open the " + std::string(label) + " window: ";
  auto at = out.rfind(mark);
  if (at == std::string::npos) return std::nullopt;
  auto line_end = out.find('\n', at);
  const std::string link = out.substr(at + mark.size(), line_end == std::string::npos ? std::string::npos : line_end - at - mark.size());
  auto t = link.find("token=");
  if (t == std::string::npos) return std::nullopt;
  auto end = link.find_first_of("&# \r", t + 6);
  return link.substr(t + 6, end == std::string::npos ? std::string::npos : end - t - 6);
}

// A single call on a fresh connection, for the set-up steps: "<status> <body>" or "no answer".
std::string one_call(std::uint16_t port, const std::string& token, const std::string& command, const std::string& body,
                     std::chrono::milliseconds limit) {
  const Command c{command, "", {}};
  Request r{&c, body, {}, false};
  int fd = velmorrith::bench::connect_loopback(port);
  if (fd < 0) return "no connection";
  Reply reply;
  std::string why;
  auto res = call(fd, build_request(port, token, "main", r), limit, reply, why);
  ::close(fd);
  if (res != CallResult::answered) return "no answer";
  return std::to_string(reply.status) + " " + reply.body;
}

void collect_sources(const std::string& body, Pools& pools) {
  auto v = nlohmann::json::parse(body, nullptr, false);
  if (v.is_discarded()) return;
  auto visit = [&](auto& self, const nlohmann::json& j) -> void {
    if (j.is_object()) {
      for (auto it = j.begin(); it != j.end(); ++it) {
        if ((it.key() == "sourceId" || it.key() == "source_id") && it.value().is_string()) pools.add_source(it.value());
        self(self, it.value());
      }
    } else if (j.is_array()) {
      for (const auto& x : j) self(self, x);
    }
  };
  visit(visit, v);
}

// ---- the round's set-up

// A round's temporary folder, with the program's home, XDG folders and runtime directory in it.
struct RoundDirs {
  fs::path dir, home, run, data;
  fs::path scans;  // scanned pages of their own, granted beside the burst
};

std::optional<RoundDirs> make_round_dirs() {
  char tmpl[] = "/tmp/velmorrith-burst-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    std::fprintf(stderr, "could not make a temporary folder: %s\n", std::strerror(errno));
    return std::nullopt;
  }
  RoundDirs d;
  d.dir = fs::canonical(tmpl);
  d.home = d.dir / "home";
  d.run = d.dir / "run";
  d.data = d.dir / "data" / "velmorrith";
  d.scans = d.dir / "work" / "scans";
  for (const auto& f : {d.home, d.run, d.dir / "config", d.dir / "cache", d.dir / "data", d.dir / "state", d.dir / "tmp"}) {
    fs::create_directories(f);
  }
  fs::permissions(d.run, fs::perms::owner_all, fs::perm_options::replace);
  return d;
}

// The folder the portal's chooser answers with and one it does not: small documents, a DOCX, a
// text PDF and scanned pages that open the text-recognition window.
void write_documents(const RoundDirs& d, Pools& pools) {
  pools.picked = d.dir / "folders" / "picked";
  pools.unpicked = d.dir / "folders" / "not-picked";
  pools.files_root = d.dir / "folders";
  write_text(pools.picked / "notes.md", "# Notes\n\nThe zanzibar report says the harvest was early.\n");
  write_text(pools.picked / "plan.txt", "The quixotic plan: a lighthouse by the harbour, marmalade for all.\n");
  write_text(pools.picked / "data.csv", "word,count\npterodactyl,3\nrefund,7\n");
  write_text(pools.picked / "code.py", "def quarterly():\n    return 'report'\n");
  write_text(pools.picked / "sub" / "deep.md", "A deeper note about the lighthouse and the harvest.\n");
  write_text(pools.unpicked / "other.md", "Not picked: marmalade.\n");
  // Documents for the extraction helper, and a scan that opens the text-recognition window.
  write_text(pools.picked / "notes.docx",
             velmorrith::doc_extract::fixture::docx("<w:p><w:r><w:t>The zanzibar report covers the trip.</w:t></w:r></w:p>"));
  write_text(pools.picked / "paper.pdf", pdf_fixture::text_pdf(pdf_fixture::pages_of({"A quixotic plan for the report"})));
  fs::create_directories(d.dir / "work");
  // Scans of their own for the folders granted beside the burst, so the reading window has work
  // again after it read the first ones and closed.
  if (const std::string scan = scanned_page(d.dir / "work", "Quarterly harvest report"); !scan.empty()) {
    write_text(pools.picked / "scan.pdf", scan);
    write_text(pools.picked / "sub" / "scan2.pdf", scanned_page(d.dir / "work", "The lighthouse refund"));
    const char* const lines[] = {"The marmalade ledger of the harbour", "A pterodactyl in the quarterly minutes",
                                 "Zanzibar refunds by the lighthouse", "The quixotic harvest of the year",
                                 "Minutes of the harbour committee", "A refund for the lighthouse keeper",
                                 "The report on marmalade exports", "Quarterly figures of the zanzibar trip"};
    for (std::size_t i = 0; i < std::size(lines); ++i) {
      write_text(d.scans / ("page" + std::to_string(i) + ".pdf"), scanned_page(d.dir / "work", lines[i]));
    }
  } else {
    std::printf("  (no pdftoppm here: no scanned page, so the text-recognition window may not open)\n");
  }
  pools.picked = fs::canonical(pools.picked);
}

// Capture tokens: one the program's key signed, one that expired, one another key signed.
void make_tokens(Pools& pools, const TestSigner& key, const TestSigner& other) {
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  using velmorrith::audio_capture::testing::claims_text;
  pools.token_ok = key.token(claims_text(false, true, std::to_string(now_ms + 3'600'000)));
  pools.token_expired = key.token(claims_text(false, true, std::to_string(now_ms - 60'000)));
  pools.token_wrong_key = other.token(claims_text(true, true, std::to_string(now_ms + 3'600'000)));
}

// A private sound server (it points this process's PULSE_SERVER at itself, so it starts before
// the round starts threads of its own): a microphone and speakers that are null devices, so the
// capture commands really capture. Null when --no-sound-server or it did not start.
std::unique_ptr<PulseServer> start_sound_server(const Options& o) {
  if (!o.sound_server) return nullptr;
  auto pa = PulseServer::start({{"burst_speakers", 48000, 2}, {"burst_mic", 48000, 1}});
  if (!pa) {
    std::printf("  (no sound server: %s; capture meets none)\n", pa.error().message.substr(0, 200).c_str());
    return nullptr;
  }
  (*pa)->pactl({"set-default-sink", "burst_speakers"});
  (*pa)->pactl({"set-default-source", "burst_mic.monitor"});
  return std::move(*pa);
}

// The private bus with its Secret Service, or the bus alone when the service does not start.
velmorrith::support::Result<std::unique_ptr<cred::SecretSession>> start_bus() {
  auto bus = cred::SecretSession::start(true);
  if (!bus) {
    std::printf("  (no Secret Service here: %s; the bus alone)\n", bus.error().message.c_str());
    bus = cred::SecretSession::start(false);
  }
  if (!bus) std::fprintf(stderr, "could not start a private session bus: %s\n", bus.error().message.c_str());
  return bus;
}

// The generated embedder as the development model, when this build has it.
void add_dev_embedder([[maybe_unused]] const Options& o, [[maybe_unused]] const fs::path& dir,
                      [[maybe_unused]] std::map<std::string, std::string>& env) {
#ifdef VELMORRITH_TEST_MODEL_DIR
  if (!o.embedder) return;
  const fs::path embedder = fs::path(VELMORRITH_TEST_MODEL_DIR) / "embedder.onnx";
  if (!fs::exists(embedder)) return;
  const fs::path models = dir / "models" / "all-MiniLM-L6-v2";
  fs::create_directories(models);
  fs::copy_file(embedder, models / "model_int8.onnx");
  std::string vocab = "[PAD]\n[UNK]\n[CLS]\n[SEP]\n[MASK]\n";
  for (const auto& w : kWords) vocab += w + "\n";
  write_text(models / "vocab.txt", vocab);
  env["VELMORRITH_DEV_MODEL_DIR"] = (dir / "models").string();
#endif
}

// How this round's outbound connections end: "refuse", "hang" or "none".
std::string outbound_way(const Options& o, int round) {
  if (o.proxy == "mixed") return round % 2 == 1 ? "hang" : "refuse";
  if (o.proxy == "all") return std::vector<std::string>{"refuse", "hang", "none"}[static_cast<std::size_t>(round) % 3];
  return o.proxy;
}

// The model files that do not load, and in odd rounds the development embedder too, so its
// loader meets them (even rounds keep a working one for the search commands).
void write_broken_models(const Options& o, int round, const fs::path& data, std::map<std::string, std::string>& env) {
  const bool broken_embedder = o.broken_models && round % 2 == 1 && env.count("VELMORRITH_DEV_MODEL_DIR") != 0;
  if (!o.broken_models) return;
  const std::size_t n = write_unloadable_models(data);
  if (broken_embedder) {
    const fs::path dev = fs::path(env["VELMORRITH_DEV_MODEL_DIR"]) / "all-MiniLM-L6-v2";
    write_noise(dev / "model_int8.onnx", kEmbedderGraphBytes, 101);
    write_noise(dev / "vocab.txt", kEmbedderVocabBytes, 102);
  }
  std::printf("  round %d: %zu model files in the data folder that do not load%s\n", round, n,
              broken_embedder ? ", and a development embedder that does not either" : "");
}

// A display for the screenshots, as a desktop has. Null when --no-display or Xvfb is not here.
std::unique_ptr<XvfbServer> start_display(const Options& o, std::map<std::string, std::string>& env) {
  if (!o.display || std::system("command -v Xvfb >/dev/null 2>&1") != 0) return nullptr;
  auto x = XvfbServer::start(1280, 800);
  if (!x) {
    std::printf("  (no X display: %s)\n", x.error().message.substr(0, 200).c_str());
    return nullptr;
  }
  env["DISPLAY"] = (*x)->display();
  return std::move(*x);
}

// The program's own folders, bus, keys and sound server; every proxy variable set to `proxy`.
void add_program_env(std::map<std::string, std::string>& env, const RoundDirs& d, const std::string& bus_address,
                     const TestSigner& key, const PulseServer* pulse, const std::string& proxy) {
  // The internal windows' links too, so the reading window's commands are sent with its token.
  env["VELMORRITH_PRINT_INTERNAL_LINKS"] = "1";
  env.insert({{"HOME", d.home.string()},
              {"XDG_CONFIG_HOME", (d.dir / "config").string()},
              {"XDG_CACHE_HOME", (d.dir / "cache").string()},
              {"XDG_DATA_HOME", (d.dir / "data").string()},
              {"XDG_STATE_HOME", (d.dir / "state").string()},
              {"XDG_RUNTIME_DIR", d.run.string()},
              {"TMPDIR", (d.dir / "tmp").string()},
              {"DBUS_SESSION_BUS_ADDRESS", bus_address},
              {"VELMORRITH_CAPTURE_TOKEN_PUBLIC_KEY_HEX", key.public_hex()},
              {"VELMORRITH_INDEX_BUNDLE_PUBLIC_KEY_HEX", key.public_hex()},
              {"PULSE_SERVER", pulse ? pulse->server() : "unix:" + (d.dir / "no-pulse-server").string()},
              {"http_proxy", proxy},
              {"https_proxy", proxy},
              {"HTTP_PROXY", proxy},
              {"HTTPS_PROXY", proxy},
              {"ALL_PROXY", proxy},
              {"all_proxy", proxy},
              {"no_proxy", ""},
              {"NO_PROXY", ""}});
}

// ---- the burst

// What a client waits for: for the report of requests that take long, and of those in flight
// when the program died (a request stays in flight until its answer came, or until it failed
// while the program still ran).
struct Pending {
  std::string command;
  std::string body;
  Clock::time_point since{};
  bool reported = false;
};

// A round's program and what its set-up steps, clients and side threads share. The references
// and the members up to `limit` are set before any thread starts; the rest as marked.
struct Round {
  const Options& o;
  int number;
  Tally& tally;  // guarded by tm while the threads run
  Program& program;
  Pools& pools;
  dlg::PortalStandIn& portal;
  fs::path out;    // the program's stdout, where the windows' links are printed
  fs::path scans;  // scanned pages copied into folders granted beside the burst
  std::chrono::milliseconds limit;
  std::optional<IpcInfo> ipc{};
  std::map<std::string, std::vector<const Command*>> by_family{};
  std::vector<std::string> family_list{};

  bool ok = true;  // guarded by tm while the threads run
  std::mutex tm{};
  std::atomic<bool> stop{false};
  std::atomic<bool> unanswered{false};  // a request went past its time limit
  std::atomic<long> sent{0};
  std::atomic<int> finished{0};
  std::atomic<long> sessions_ended{0};  // capture sessions the ender stopped

  std::mutex pending_m{};  // guards the three below
  std::vector<Pending> pending{};  // one a client
  std::vector<std::string> in_flight_at_death{};
  bool death_seen = false;

  std::mutex ocr_m{};  // guards the two below
  std::string ocr_token{};
  Clock::time_point ocr_read_at{};

  void fail(const std::string& why) {
    tally.problems.push_back("round " + std::to_string(number) + ": " + why);
    ok = false;
  }

  // Once, when the program is seen dead: the requests then in flight.
  void note_death() {
    std::lock_guard lk(pending_m);
    if (death_seen) return;
    death_seen = true;
    const auto at = program.ended_at();
    for (const auto& p : pending) {
      if (p.command.empty()) continue;
      char since[48];
      std::snprintf(since, sizeof since, " (sent %.0f ms before)", std::chrono::duration<double, std::milli>(at - p.since).count());
      in_flight_at_death.push_back(p.command + since + " " + p.body);
    }
  }

  std::string call_main(const std::string& command, const std::string& body, std::chrono::milliseconds within) const {
    return one_call(ipc->port, ipc->token, command, body, within);
  }
};

// The program's ipc.json, once it wrote it; a program that ended or a file that did not come
// fails the round.
void wait_for_ipc(Round& r, const fs::path& run, std::chrono::seconds budget) {
  for (auto by = Clock::now() + budget; Clock::now() < by && !r.program.ended();) {
    if ((r.ipc = read_ipc_json(run / "velmorrith" / "ipc.json"))) break;
    std::this_thread::sleep_for(50ms);
  }
  if (!r.ipc) {
    r.fail(r.program.ended() ? "the program ended at start: " + describe_status(*r.program.status()) : "no ipc.json within 90 s");
  }
}

// The main window appears just after the transport.
void wait_for_main_window(Round& r, std::chrono::seconds budget) {
  std::string answer;
  for (auto by = Clock::now() + budget; Clock::now() < by && !r.program.ended();) {
    answer = r.call_main("transcript_bridge_is_active", "{}", r.limit);
    if (answer.starts_with("200 ")) break;
    std::this_thread::sleep_for(50ms);
  }
  if (!answer.starts_with("200 ")) r.fail("the main window did not answer: " + answer);
}

// A first grant of the picked folder, so the folder commands meet a real one; then folder
// dialogs the user leaves open, each holding a worker of the program until it quits.
void first_grant(Round& r) {
  const std::string picked = r.call_main("folder_pick", "{}", r.limit);
  const std::string grant = r.call_main(
      "folder_grant_create", "{\"rootPath\":" + json_text_of(r.pools.picked.string()) + ",\"displayPath\":\"picked\"}", r.limit);
  collect_sources(grant.substr(grant.find(' ') + 1), r.pools);
  std::printf("  set-up: folder_pick %s; folder_grant_create %.60s\n", picked.substr(0, 60).c_str(), grant.c_str());
  r.portal.answer({dlg::PortalStandIn::kNoAnswer, ""});
  std::vector<std::thread> held;
  for (int i = 0; i < 3; ++i) {
    held.emplace_back([&] { (void)r.call_main("folder_pick", "{}", 2s); });
  }
  for (auto& t : held) t.join();
  r.portal.answer({0, "file://" + r.pools.picked.string()});
}

// The commands the burst draws from (--family), by family.
void choose_commands(Round& r) {
  std::vector<const Command*> chosen;
  for (const auto& c : commands()) {
    if (r.o.only.empty() || r.o.only.count(std::string(c.family))) chosen.push_back(&c);
  }
  for (const auto* c : chosen) r.by_family[std::string(c->family)].push_back(c);
  for (const auto& [family, members] : r.by_family) r.family_list.push_back(family);
}

// The token and window `c` goes with: the main window's, but the text-recognition window's
// commands mostly with that window's token once it opened. The window opens once the grant's
// scan waits for reading, and may close and open again with a new token: its latest link, read
// again now and then.
std::pair<std::string, std::string> sender_of(Round& r, const Command& c, Generator& g) {
  std::string token = r.ipc->token, window = "main";
  if (c.ocr_window) {
    std::lock_guard lk(r.ocr_m);
    if (Clock::now() - r.ocr_read_at > (r.ocr_token.empty() ? 200ms : 2s)) {
      r.ocr_read_at = Clock::now();
      if (auto t = window_link_token(read_text(r.out), "kept-ocr")) r.ocr_token = *t;
    }
    if (!r.ocr_token.empty() && !g.one_in(8)) {
      token = r.ocr_token;
      window = "kept-ocr";
    }
  }
  return {token, window};
}

void mark_pending(Round& r, int ci, const Command& c, const Request& req, Clock::time_point since) {
  std::lock_guard lk(r.pending_m);
  std::string shown = req.raw ? "(" + std::to_string(req.body.size()) + " raw bytes)" : req.body.substr(0, 200);
  if (!req.raw && req.body.size() > 200) shown += "... (" + std::to_string(req.body.size()) + " bytes)";
  r.pending[static_cast<std::size_t>(ci)] = {std::string(c.name), std::move(shown), since, false};
}

void settle_pending(Round& r, int ci) {
  std::lock_guard lk(r.pending_m);
  r.pending[static_cast<std::size_t>(ci)].command.clear();
}

// A call's counts in the client's own tally, and its trace when asked for.
void count_call(Round& r, Tally& mine, const Command& c, const Request& req, CallResult res, const Reply& reply, double ms) {
  ++mine.sent;
  ++mine.per_family[std::string(c.family)][res == CallResult::answered ? reply.status : 0];
  ++r.sent;
  if (ms > mine.slowest_ms) {
    mine.slowest_ms = ms;
    mine.slowest = std::string(c.name);
  }
  ++mine.per_command[std::string(c.name)][res == CallResult::answered ? reply.status : 0];
  if (r.o.trace.count(std::string(c.name))) {
    std::lock_guard lk(r.tm);
    std::printf("  > %s %.300s\n  < %d %.300s\n", std::string(c.name).c_str(), req.body.c_str(), reply.status,
                reply.body.c_str());
  }
}

// An answer that came: well formed, and the folders' source ids it names kept for later requests.
void take_answer(Round& r, Tally& mine, const Command& c, const Reply& reply) {
  ++mine.statuses[reply.status];
  if (auto bad = check_answer(reply)) {
    ++mine.errors["malformed answer"];
    mine.problems.push_back(std::string(c.name) + ": " + *bad);
  }
  if (reply.status == 200 && (c.name == "folder_grant_create" || c.name == "folder_grant_list")) {
    collect_sources(reply.body, r.pools);
  }
}

// A call with no answer, its connection closed: whether the client goes on. A dead program or
// one that stopped answering ends the burst, since going on would only wait more.
bool after_no_answer(Round& r, Tally& mine, int ci, const Command& c, const Request& req, CallResult res,
                     const std::string& why) {
  ++mine.statuses[0];
  if (r.program.wait_for(200ms)) {
    r.note_death();
    ++mine.errors["no answer: the program died"];
    mine.problems.push_back("the program ended during " + std::string(c.name) + " (" +
                            describe_status(*r.program.status()) + ")");
    r.stop = true;
    return false;
  }
  settle_pending(r, ci);
  if (g_interrupted) return false;
  if (res == CallResult::dropped) {
    ++mine.dropped;
    ++mine.errors["connection closed without an answer"];
    mine.problems.push_back(std::string(c.name) + ": the connection closed without an answer");
  } else if (res == CallResult::timed_out) {
    ++mine.errors["no answer within the time limit"];
    char within[32];
    std::snprintf(within, sizeof within, "%g", r.o.timeout_s);
    mine.problems.push_back(std::string(c.name) + ": no answer within " + within + " s: " +
                            (req.raw ? "(" + std::to_string(req.body.size()) + " raw bytes)" : req.body.substr(0, 300)));
    r.unanswered = true;
    r.stop = true;
    return false;
  } else {
    ++mine.errors["malformed answer"];
    mine.problems.push_back(std::string(c.name) + ": " + why);
  }
  return true;
}

// A client's tally added to the round's.
void merge_tally(Round& r, Tally& mine) {
  std::lock_guard lk(r.tm);
  Tally& t = r.tally;
  t.sent += mine.sent;
  t.dropped += mine.dropped;
  for (auto& [k, v] : mine.statuses) t.statuses[k] += v;
  for (auto& [k, v] : mine.per_command) {
    for (auto& [st, n] : v) t.per_command[k][st] += n;
  }
  for (auto& [k, v] : mine.per_family) {
    for (auto& [st, n] : v) t.per_family[k][st] += n;
  }
  for (auto& [k, n] : mine.errors) t.errors[k] += n;
  for (auto& p : mine.problems) t.problems.push_back("round " + std::to_string(r.number) + ": " + p);
  if (!mine.problems.empty()) r.ok = false;
  if (mine.slowest_ms > t.slowest_ms) {
    t.slowest_ms = mine.slowest_ms;
    t.slowest = mine.slowest;
  }
}

// One keep-alive client: `share` generated requests, one at a time, on one connection (made
// again when an answer closed it).
void run_client(Round& r, int ci, long share) {
  Generator g(r.o.seed * 1'000'003u + static_cast<std::uint64_t>(r.number) * 7919u + static_cast<std::uint64_t>(ci), r.pools);
  Tally mine;
  int fd = -1;
  for (long i = 0; i < share && !r.stop && !g_interrupted; ++i) {
    if (fd < 0) fd = velmorrith::bench::connect_loopback(r.ipc->port);
    if (fd < 0) {
      ++mine.errors["could not connect"];
      mine.problems.push_back("could not connect to the program");
      r.stop = true;
      break;
    }
    const auto& fam = r.by_family[g.pick(r.family_list)];
    const Command& c = *fam[g.next() % fam.size()];
    Request req = make_request(g, c);
    const auto [token, window] = sender_of(r, c, g);
    Reply reply;
    std::string why;
    const auto c0 = Clock::now();
    mark_pending(r, ci, c, req, c0);
    const CallResult res = call(fd, build_request(r.ipc->port, token, window, req), r.limit, reply, why);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - c0).count();
    count_call(r, mine, c, req, res, reply, ms);
    if (res == CallResult::answered) {
      settle_pending(r, ci);
      take_answer(r, mine, c, reply);
      if (reply.close) {
        ::close(fd);
        fd = -1;
      }
      continue;
    }
    ::close(fd);
    fd = -1;
    if (!after_no_answer(r, mine, ci, c, req, res, why)) break;
  }
  if (fd >= 0) ::close(fd);
  ++r.finished;
  merge_tally(r, mine);
}

// What a user ends, here on a connection of its own. A live capture session holds folder
// indexing, and with it each grant's first pass and its answer, until the session stops: when
// every client waits on such a grant (or on a task queued behind grants), none is left to stop
// the session. A question read aloud (up to a minute of speech on the null speakers) holds its
// speak call until the reading ends or is stopped.
void end_sessions(Round& r) {
  for (int turn = 1; !r.stop && !g_interrupted && r.finished.load() < r.o.clients; ++turn) {
    std::this_thread::sleep_for(500ms);
    if (r.call_main("capture_session_stop", "{}", r.limit).starts_with("200 ")) ++r.sessions_ended;
    if (turn % 4 == 0) (void)r.call_main("practice_voice_stop", "{}", r.limit);
  }
}

// Beside the clients, what a session of the front end does and leaves behind: windows opened and
// closed, event connections made and dropped, screenshots, downloads that fail, and the machine's
// probe. Each call's answer must come.
class FrontEnd {
 public:
  explicit FrontEnd(Round& r) : r_(r) {}

  void run(std::map<std::string, long>& aftermath) {
    for (unsigned turn = 0; !r_.stop && !g_interrupted && r_.finished.load() < r_.o.clients; ++turn) {
      switch (turn % 5) {
        case 0: compact_window(turn); break;
        case 1:
          for (unsigned k = 0; k < 3; ++k) {
            note("event connection (main)", event_connection(r_.ipc->port, r_.ipc->token, "main", turn + k));
          }
          break;
        case 2: screenshot(); break;
        case 3: grant_scans_or_download(turn); break;
        default: ask("capability_probe"); break;
      }
      std::this_thread::sleep_for(100ms);
    }
    std::lock_guard lk(r_.tm);
    for (auto& [k, n] : mine_) aftermath[k] += n;
  }

 private:
  void note(const std::string& what, const std::string& answer) {
    ++mine_[what + " " + answer.substr(0, answer.find(' '))];
    if ((answer == "no answer" || answer == "no connection") && !r_.program.ended()) {
      std::lock_guard lk(r_.tm);
      r_.tally.problems.push_back("round " + std::to_string(r_.number) + ": " + what + ": no answer");
      r_.ok = false;
    }
  }

  std::string ask(const std::string& command, const std::string& body = "{}") {
    const std::string answer = r_.call_main(command, body, r_.limit);
    note(command, answer);
    return answer;
  }

  void compact_window(unsigned turn) {
    ask("live_compact_window_open");
    const auto link = window_link_token(read_text(r_.out), "live-compact");
    note("event connection (live-compact)", event_connection(r_.ipc->port, link.value_or("none"), "live-compact", turn / 5));
    ask("live_compact_window_close");
  }

  // A listing beside the capture: two connections to the display open and close at once.
  void screenshot() {
    std::string beside;
    std::thread listing([&] { beside = r_.call_main("list_displays", "{}", r_.limit); });
    ask("list_displays");
    const std::string body = last_image_.empty() || last_image_.size() > (1u << 20)
                                 ? std::string("{}")
                                 : "{\"joinOnto\":" + json_text_of(last_image_) + "}";
    const std::string shot = ask("capture_screenshot", body);
    last_image_.clear();
    if (shot.starts_with("200 ")) {
      auto v = nlohmann::json::parse(shot.substr(4), nullptr, false);
      if (v.is_object() && v.contains("image") && v["image"].is_string() && body == "{}") last_image_ = v["image"];
    }
    listing.join();
    note("list_displays", beside);
  }

  void grant_scans_or_download(unsigned turn) {
    static const std::vector<std::string> kDownloads{"speech_model_download", "models_download_again",
                                                     "models_prefetch_start", "update_check",
                                                     "local_ai_engine_retry", "models_want_answer_check"};
    if (turn % 40 != 3 || !fs::exists(r_.scans)) {
      ask(kDownloads[(turn / 5) % kDownloads.size()]);
      return;
    }
    // A copy of the scans granted as a folder of its own: files wait for the reading window,
    // which opens (again) with a new token.
    const fs::path copy = r_.pools.files_root / "copies" / ("scans" + std::to_string(turn));
    std::error_code ec;
    fs::create_directories(copy.parent_path(), ec);
    fs::copy(r_.scans, copy, fs::copy_options::recursive, ec);
    r_.portal.answer({0, "file://" + copy.string()});
    ask("folder_pick");
    ask("folder_grant_create", "{\"rootPath\":" + json_text_of(copy.string()) + ",\"displayPath\":\"scans\"}");
    r_.portal.answer({0, "file://" + r_.pools.picked.string()});
  }

  Round& r_;
  std::map<std::string, long> mine_;  // "<what> <status>" -> count
  std::string last_image_;            // an earlier capture to join the next one onto
};

// Progress while the clients run; a dead program ends the burst at once.
void watch_clients(Round& r) {
  long shown = 0;
  while (r.finished.load() < r.o.clients) {
    if (r.program.wait_for(500ms)) {
      r.note_death();
      r.stop = true;
      break;
    }
    if (g_interrupted) {
      r.stop = true;
      break;
    }
    {
      std::lock_guard lk(r.pending_m);
      for (auto& p : r.pending) {
        if (!p.command.empty() && !p.reported && Clock::now() - p.since > 10s) {
          p.reported = true;
          std::printf("  still waiting after 10 s: %s %s\n", p.command.c_str(), p.body.c_str());
        }
      }
    }
    if (r.sent.load() - shown >= 5000) {
      shown = r.sent.load();
      std::printf("  %ld requests...\n", shown);
      std::fflush(stdout);
    }
  }
}

// The clients with the session ender and the front end beside them, until every client is done
// or the burst stops.
void run_burst(Round& r) {
  std::vector<std::thread> clients;
  for (int ci = 0; ci < r.o.clients; ++ci) {
    const long share = r.o.requests / r.o.clients + (ci < r.o.requests % r.o.clients ? 1 : 0);
    clients.emplace_back([&r, ci, share] { run_client(r, ci, share); });
  }
  std::thread session_ender([&r] { end_sessions(r); });
  std::map<std::string, long> aftermath;  // "<what> <status>" -> count; guarded by tm once joined
  std::thread after([&r, &aftermath] { FrontEnd(r).run(aftermath); });
  watch_clients(r);
  for (auto& t : clients) t.join();
  session_ender.join();
  after.join();
  std::printf("  beside the burst:");
  for (const auto& [k, n] : aftermath) std::printf(" %s:%ld", k.c_str(), n);
  std::printf("\n");
}

// ---- the round's end

// Once every capture session is stopped, no folder may stay held for a live session.
void check_folders_released(Round& r) {
  const std::string stopped = r.call_main("capture_session_stop", "{}", r.limit);
  const std::string active = r.call_main("capture_session_is_active", "{}", r.limit);
  std::string source;
  {
    std::lock_guard lk(r.pools.m);
    if (!r.pools.sources.empty()) source = r.pools.sources.front();
  }
  if (!stopped.starts_with("200 ") || active != "200 false" || source.empty()) return;
  const std::string plan = r.call_main("kept_cloud_plan",
                                       "{\"sourceId\":" + json_text_of(source) + ",\"relativePath\":\"scan.pdf\"}", r.limit);
  if (plan.find("live_session") != std::string::npos) {
    ++r.tally.errors["folders held for a live session after every session stopped"];
    r.fail("with no capture session left, the folders are still held for one: kept_cloud_plan answers " + plan.substr(0, 200));
  }
}

// A program that stopped answering: its threads' stacks, while it still waits, for the report.
void save_stacks(Round& r, const fs::path& dir) {
  const fs::path stacks = dir / "program.stacks";
  const std::string cmd = "timeout 120 gdb -p " + std::to_string(r.program.pid()) +
                          " -batch -ex 'set pagination off' -ex 'thread apply all bt' > '" + stacks.string() + "' 2>&1";
  if (std::system(cmd.c_str()) == 0) std::printf("  the program's thread stacks while it did not answer: %s\n", stacks.c_str());
}

// A program that died: how, after how many requests, what was in flight and its stderr's end.
void report_death(Round& r, const fs::path& err) {
  r.note_death();
  const std::string how = describe_status(*r.program.status());
  ++r.tally.errors["the program died"];
  r.fail("the program died: " + how);
  std::string death = "round " + std::to_string(r.number) + ": " + how + " after " + std::to_string(r.sent.load()) +
                      " requests; in flight then:";
  if (r.in_flight_at_death.empty()) death += " none";
  for (const auto& f : r.in_flight_at_death) death += "\n    " + f;
  std::string tail = read_text(err, 1500);
  if (tail.empty()) tail = "(nothing)";
  for (std::size_t at = 0; (at = tail.find('\n', at)) != std::string::npos; at += 5) tail.replace(at, 1, "\n    ");
  death += "\n  its stderr ends:\n    " + tail;
  r.tally.deaths.push_back(death);
  std::printf("  the program died: %s\n", death.c_str());
}

// SIGTERM, and a quit with status 0 within the quit limit.
void check_quit(Round& r) {
  const auto term_at = Clock::now();
  ::kill(r.program.pid(), SIGTERM);
  auto st = r.program.wait_for(std::chrono::milliseconds(r.o.quit_limit_ms));
  if (!st) {
    auto later = r.program.wait_for(30s);
    r.fail("the program did not quit within " + std::to_string(r.o.quit_limit_ms) + " ms of SIGTERM" +
           (later ? " (it ended " +
                        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(r.program.ended_at() - term_at).count()) +
                        " ms after it, " + describe_status(*later) + ")"
                  : " (nor within 30 s; killed)"));
    if (!later) r.program.kill_group();
    ++r.tally.errors["slow or no quit"];
    return;
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(r.program.ended_at() - term_at).count();
  std::printf("  quit %lld ms after SIGTERM, %s\n", static_cast<long long>(took), describe_status(*st).c_str());
  r.tally.quit_ms.push_back(static_cast<long long>(took));
  if (!WIFEXITED(*st) || WEXITSTATUS(*st) != 0) {
    ++r.tally.errors["quit not with status 0"];
    r.fail("the program's quit: " + describe_status(*st));
  }
}

// The round's figures; a failed round keeps its folder and says where, a passed one removes it
// (unless --keep).
void finish_round(const Round& r, const fs::path& dir, const fs::path& err, double seconds, std::size_t problems_before) {
  std::printf("  round %d: %ld requests in %.1f s (%.0f/s), and %ld session stops of its own\n", r.number,
              static_cast<long>(r.sent.load()), seconds, static_cast<double>(r.sent.load()) / std::max(seconds, 1e-3),
              r.sessions_ended.load());
  if (!r.ok) {
    for (std::size_t i = problems_before; i < r.tally.problems.size() && i < problems_before + 10; ++i) {
      std::printf("  %s\n", r.tally.problems[i].c_str());
    }
    std::printf("  the round's folder is kept: %s (program.err holds the program's stderr)\n", dir.c_str());
    std::printf("  the program's stderr ends:\n%s\n", read_text(err, 4000).c_str());
  } else if (!r.o.keep) {
    std::error_code ec;
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir, ec);
  } else {
    std::printf("  kept: %s\n", dir.c_str());
  }
}

bool run_round(const Options& o, int round, Tally& tally) {
  const std::size_t problems_before = tally.problems.size();
  // The round's folders, documents and capture tokens.
  const auto dirs = make_round_dirs();
  if (!dirs) return false;
  const fs::path& dir = dirs->dir;
  Pools pools;
  write_documents(*dirs, pools);
  pools.closed_port = closed_port();
  TestSigner key, other;
  make_tokens(pools, key, other);
  // The sound server first, then the private bus, its Secret Service and the portal's chooser.
  const std::unique_ptr<PulseServer> pulse = start_sound_server(o);
  auto bus = start_bus();
  if (!bus) return false;
  auto portal = dlg::PortalStandIn::start((*bus)->address(), {0, "file://" + pools.picked.string()});
  if (!portal) {
    std::fprintf(stderr, "could not start the portal stand-in: %s\n", portal.error().message.c_str());
    return false;
  }
  std::map<std::string, std::string> env;
  add_dev_embedder(o, dir, env);
  const fs::path wav = dir / "silence.wav";
  write_silence(wav);
  // Every outbound connection goes to a proxy that refuses it or never answers, or, with no
  // proxy, to a network with no route.
  const std::string way = outbound_way(o, round);
  const bool hang = way == "hang";
  std::optional<SilentProxy> silent;
  if (hang) silent.emplace();
  const std::string proxy =
      way == "none" ? std::string() : "http://127.0.0.1:" + std::to_string(hang ? silent->port() : pools.closed_port);
  write_broken_models(o, round, dirs->data, env);
  const std::unique_ptr<XvfbServer> xvfb = start_display(o, env);
  std::printf("  round %d: outbound connections %s%s%s%s\n", round,
              way == "hang" ? "held unanswered" : way == "none" ? "meet no route" : "refused",
              o.embedder ? "" : ", no embedder", pulse ? "" : ", no sound server", xvfb ? ", an X display" : "");
  add_program_env(env, *dirs, (*bus)->address(), key, pulse.get(), proxy);

  // The program, its transport and its main window.
  Program program;
  const fs::path out = dir / "program.out", err = dir / "program.err";
  const std::vector<std::string> argv{o.program,    "--headless",           "--data-dir", dirs->data.string(), "--ipc-port", "0",
                                      "--print-launch-link", "--audio-loopback-file", wav.string()};
  Round r{.o = o,
          .number = round,
          .tally = tally,
          .program = program,
          .pools = pools,
          .portal = **portal,
          .out = out,
          .scans = dirs->scans,
          .limit = std::chrono::milliseconds(static_cast<long long>(o.timeout_s * 1000))};
  const auto start_budget = 90s;
  if (!program.start(argv, env, out, err)) {
    std::fprintf(stderr, "could not start %s\n", o.program.c_str());
    return false;
  }
  wait_for_ipc(r, dirs->run, start_budget);
  if (r.ok) wait_for_main_window(r, start_budget);
  if (r.ok) first_grant(r);

  // The burst.
  choose_commands(r);
  r.pending.resize(static_cast<std::size_t>(o.clients));
  const auto t0 = Clock::now();
  if (r.ok) run_burst(r);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();

  // The end: no folder held, alive, then SIGTERM and a clean quit within the limit.
  if (r.ok && !program.ended() && r.ipc && !g_interrupted) check_folders_released(r);
  if (r.unanswered && !program.ended() && std::system("command -v gdb >/dev/null 2>&1") == 0) save_stacks(r, dir);
  if (g_interrupted) r.fail("interrupted");
  if (program.ended()) {
    report_death(r, err);
  } else if (r.ipc) {
    check_quit(r);
  }
  if (auto report = fault_report(read_text(err))) {
    ++tally.errors["a fault report on the program's stderr"];
    r.fail("the program reported a fault:\n" + *report);
  }
  program.kill_group();  // helpers left in its group go with it
  finish_round(r, dir, err, seconds, problems_before);
  return r.ok;
}

fs::path default_program(const char* argv0) {
  // Beside the build's bench folder: <build>/bench/command_burst -> <build>/apps/desktop/velmorrith.
  std::error_code ec;
  fs::path self = fs::canonical("/proc/self/exe", ec);
  if (ec) self = argv0;
  return self.parent_path().parent_path() / "apps" / "desktop" / "velmorrith";
}

void usage() {
  std::fprintf(stderr,
               "usage: command_burst [--clients N] [--requests N] [--seed S] [--repeat R] [--program PATH]\n"
               "                     [--family FAMILY,...] [--timeout SECONDS] [--quit-limit MS] [--keep] [--list] [--by-command]\n"
               "                     [--proxy refuse|hang|none|mixed|all] [--no-embedder] [--good-models] [--no-display]\n"
               "                     [--no-sound-server] [--trace COMMAND]\n");
}

// The options of the command line, or nullopt (after the usage) when they are off. `list` is
// set by --list.
std::optional<Options> parse_options(int argc, char** argv, bool& list) {
  Options o;
  o.program = default_program(argv[0]).string();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--proxy" && i + 1 < argc) {
      o.proxy = argv[++i];
      if (o.proxy != "refuse" && o.proxy != "hang" && o.proxy != "none" && o.proxy != "mixed" && o.proxy != "all") {
        usage();
        return std::nullopt;
      }
    } else if (a == "--no-embedder") {
      o.embedder = false;
    } else if (a == "--good-models") {
      o.broken_models = false;
    } else if (a == "--no-display") {
      o.display = false;
    } else if (a == "--no-sound-server") {
      o.sound_server = false;
    } else if (a == "--trace" && i + 1 < argc) {
      o.trace.insert(argv[++i]);
    } else if (a == "--by-command") {
      o.by_command = true;
    } else if (a == "--list") {
      list = true;
    } else if (a == "--keep") {
      o.keep = true;
    } else if ((a == "--clients" || a == "--requests" || a == "--seed" || a == "--repeat" || a == "--program" ||
                a == "--only" || a == "--family" || a == "--timeout" || a == "--quit-limit") &&
               (v = next()) != nullptr) {
      if (a == "--clients") o.clients = std::atoi(v);
      if (a == "--requests") o.requests = std::atol(v);
      if (a == "--seed") o.seed = std::strtoull(v, nullptr, 10);
      if (a == "--repeat") o.repeat = std::atoi(v);
      if (a == "--program") o.program = v;
      if (a == "--timeout") o.timeout_s = std::atof(v);
      if (a == "--quit-limit") o.quit_limit_ms = std::atoi(v);
      if (a == "--only" || a == "--family") {
        std::stringstream ss(v);
        for (std::string f; std::getline(ss, f, ',');) o.only.insert(f);
      }
    } else {
      usage();
      return std::nullopt;
    }
  }
  if (o.clients < 1 || o.requests < 1 || o.repeat < 1 || !(o.timeout_s > 0) || o.quit_limit_ms < 1) {
    usage();
    return std::nullopt;
  }
  return o;
}

// Whether the table here and the program's own name the same commands; each difference is told.
// `ours` and `families` are the table's names and families.
bool same_commands_as_program(std::set<std::string>& ours, std::set<std::string>& families) {
  std::set<std::string> theirs;
  for (const auto& c : commands()) {
    ours.insert(std::string(c.name));
    families.insert(std::string(c.family));
  }
  for (const auto& e : velmorrith::desktop::app::command_table()) theirs.insert(std::string(e.name));
  bool differ = false;
  for (const auto& n : theirs) {
    if (!ours.count(n)) {
      std::fprintf(stderr, "the program's command %s has no arguments here\n", n.c_str());
      differ = true;
    }
  }
  for (const auto& n : ours) {
    if (!theirs.count(n)) {
      std::fprintf(stderr, "%s is not one of the program's commands\n", n.c_str());
      differ = true;
    }
  }
  return !differ;
}

// --list: the commands of each family.
void list_families(const std::set<std::string>& families) {
  for (const auto& f : families) {
    std::printf("%s:", f.c_str());
    for (const auto& c : commands()) {
      if (c.family == f) std::printf(" %s", std::string(c.name).c_str());
    }
    std::printf("\n");
  }
}

// The requests and answers of every round: by status and family, the errors, the quits and
// deaths, and the problems.
void print_report(const Options& o, const Tally& tally, std::size_t command_count) {
  std::printf("requests sent: %ld\nanswers by status:", tally.sent);
  for (const auto& [status, n] : tally.statuses) {
    if (status == 0) {
      std::printf("  none %ld", n);
    } else {
      std::printf("  %d: %ld", status, n);
    }
  }
  std::printf("\ncommands called: %zu of %zu; slowest answer %.0f ms (%s)\n", tally.per_command.size(), command_count,
              tally.slowest_ms, tally.slowest.c_str());
  std::printf("requests by family (answers by status; 0: none):\n");
  for (const auto& [family, statuses] : tally.per_family) {
    long n = 0;
    for (const auto& [st, k] : statuses) n += k;
    std::printf("  %-10s %7ld ", family.c_str(), n);
    for (const auto& [st, k] : statuses) std::printf(" %d:%ld", st, k);
    std::printf("\n");
  }
  if (tally.errors.empty()) {
    std::printf("errors: none\n");
  } else {
    std::printf("errors by kind:\n");
    for (const auto& [kind, n] : tally.errors) std::printf("  %-40s %ld\n", kind.c_str(), n);
  }
  if (!tally.quit_ms.empty()) {
    std::printf("quit after SIGTERM (ms):");
    for (auto q : tally.quit_ms) std::printf(" %lld", q);
    std::printf("; slowest %lld (limit %d)\n", *std::max_element(tally.quit_ms.begin(), tally.quit_ms.end()), o.quit_limit_ms);
  }
  if (tally.deaths.empty()) {
    std::printf("the program stayed alive in every round\n");
  } else {
    std::printf("the program died in %zu of %d round(s):\n", tally.deaths.size(), o.repeat);
    for (const auto& d : tally.deaths) std::printf("  %s\n", d.c_str());
  }
  if (o.by_command) {
    for (const auto& [name, statuses] : tally.per_command) {
      std::printf("  %-40s", name.c_str());
      for (const auto& [st, n] : statuses) std::printf(" %d:%ld", st, n);
      std::printf("\n");
    }
  }
  if (!tally.problems.empty()) {
    std::printf("problems (%zu):\n", tally.problems.size());
    std::size_t shown = 0;
    for (const auto& p : tally.problems) {
      if (++shown > 40) {
        std::printf("  ... and %zu more\n", tally.problems.size() - 40);
        break;
      }
      std::printf("  %s\n", p.c_str());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows as it happens, also in a log file
  struct sigaction sa{};
  sa.sa_handler = &on_interrupt;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  bool list = false;
  const auto parsed = parse_options(argc, argv, list);
  if (!parsed) return 2;
  const Options& o = *parsed;
  // Before any thread starts, so every process of the round shares the namespace.
  if (o.proxy == "none" || o.proxy == "all") {
    std::string why;
    if (!enter_offline_network(why)) {
      std::fprintf(stderr, "--proxy %s needs a private network namespace (run as root): %s\n", o.proxy.c_str(), why.c_str());
      return 2;
    }
  }

  // The table here and the program's own must name the same commands.
  std::set<std::string> ours, families;
  if (!same_commands_as_program(ours, families)) return 1;
  for (const auto& f : o.only) {
    if (!families.count(f)) {
      std::fprintf(stderr, "no family %s\n", f.c_str());
      return 2;
    }
  }
  if (list) {
    list_families(families);
    return 0;
  }
  if (::access(o.program.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "no program at %s (--program PATH)\n", o.program.c_str());
    return 2;
  }
  std::printf("command burst: %zu commands in %zu families%s, %d clients, %ld requests a round, seed %llu, %d round(s)\n",
              ours.size(), o.only.empty() ? families.size() : o.only.size(), o.only.empty() ? "" : " (chosen)", o.clients,
              o.requests, static_cast<unsigned long long>(o.seed), o.repeat);
  std::printf("program: %s\n", o.program.c_str());
  std::fflush(stdout);

  Tally tally;
  int failed_rounds = 0;
  for (int r = 0; r < o.repeat && !g_interrupted; ++r) {
    if (!run_round(o, r, tally)) ++failed_rounds;
    std::fflush(stdout);
  }
  print_report(o, tally, ours.size());
  std::printf("%s: %d of %d round(s) failed\n", failed_rounds ? "FAILED" : "passed", failed_rounds, o.repeat);
  return failed_rounds ? 1 : 0;
}
