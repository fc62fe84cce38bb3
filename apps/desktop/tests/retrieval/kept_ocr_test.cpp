// Kept-folder text recognition in the program: the eleven commands through the command layer
// (as the reading window "kept-ocr" and as "main"), the reading-window worker on a manual clock,
// and the native reader over real scans with the real recognition helper.

#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/app_context.hpp"
#include "app/commands.hpp"
#include "app/permissions.hpp"
#include "retrieval/kept_ocr.hpp"
#include "retrieval/ocr_reader.hpp"
#include "retrieval/ocr_window.hpp"
#include "retrieval/retrieval.hpp"
#include "retrieval/retrieval_state.hpp"
#include "support/retrieval_state.hpp"
#include "velmorrith/doc-extract/extract.hpp"
#include "velmorrith/doc-extract/page_layout.hpp"
#include "velmorrith/doc-extract/recognize.hpp"
#include "velmorrith/doc_extract_testing/fault_switch.hpp"
#include "velmorrith/doc_extract_testing/pdf_fixture.hpp"
#include "velmorrith/local-retrieval/embedding.hpp"
#include "velmorrith/local-retrieval/inference.hpp"
#include "velmorrith/platform/shell_testing.hpp"
#include "velmorrith/support/diag.hpp"
#include "velmorrith/support/hash.hpp"

namespace shell = velmorrith::platform::shell;
namespace json = velmorrith::json;
namespace store = velmorrith::store;
namespace support = velmorrith::support;
namespace embedding = velmorrith::embedding;
namespace inference = velmorrith::inference;
namespace doc_extract = velmorrith::doc_extract;
namespace hash = velmorrith::hash;
namespace fs = std::filesystem;
using namespace velmorrith::desktop;
using namespace velmorrith::desktop::retrieval;
using namespace std::chrono_literals;

namespace {

const std::string kEnglish =
    "The quarterly report explains how the team shipped the new search feature and what it learned. "
    "It covers the plan, the schedule and the lessons for the next release of the product.";

std::string jq(std::string_view s) {
  std::string out;
  json::append_quoted(out, s);
  return out;
}

json::Value parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

std::string pgm(std::uint32_t w, std::uint32_t h, unsigned char value = 200) {
  return "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n" +
         std::string(std::size_t{w} * h, static_cast<char>(value));
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// The test helper, whose fault switches make a page hang.
doc_extract::RunnerConfig test_helper() {
  doc_extract::RunnerConfig config;
  config.helper_path = VELMORRITH_EXTRACT_HELPER_TEST;
  return config;
}

struct Harness {
  fs::path dir, root;
  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
  std::shared_ptr<std::atomic<bool>> low_battery = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<int>> builds = std::make_shared<std::atomic<int>>(0);
  // Of those, the ones made on the thread a test names (none: not counted).
  std::shared_ptr<std::atomic<std::thread::id>> watched = std::make_shared<std::atomic<std::thread::id>>();
  std::shared_ptr<std::atomic<int>> builds_on_watched = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> fail_build = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<retrieval::RetrievalState> state;
  std::unique_ptr<shell::TestShell> shell;

  // `reader`: start the native reader with these options; none: count the builds only.
  explicit Harness(std::optional<ReaderOptions> reader = std::nullopt) {
    // Diagnostics on for these tests and the helpers they start; the other tests of the program
    // keep the switch as their environment has it.
    ::setenv("VELMORRITH_DIAGNOSTICS", "1", 1);
    support::set_diagnostics_override(true);
    char tmpl[] = "/tmp/velmorrith-kept-ocr-XXXXXX";
    dir = ::mkdtemp(tmpl);
    root = fs::canonical(dir) / "folder";
    fs::create_directories(root);
    std::shared_ptr<embedding::Embedder> model = velmorrith::desktop::testing_retrieval::sine_embedder(dir);
    auto opened = velmorrith::desktop::testing_retrieval::open_with_folder(dir, root);
    state = std::make_shared<retrieval::RetrievalState>(
        std::move(*opened), clock, [model]() -> std::expected<retrieval::EmbedderHandle, std::string> { return model; });
    // The program's document helper, as its start-up sets it: the test build here.
    state->extraction = test_helper();

    OcrEnvironment env;
    env.low_battery = [flag = low_battery] { return flag->load(); };
    env.create_window = [builds = builds, watched = watched, on_watched = builds_on_watched, fail = fail_build](
                            shell::App& app, shell::WindowConfig config) -> shell::Result<void> {
      if (fail->load()) return support::fail("the display went away");
      ++*builds;
      if (watched->load() == std::this_thread::get_id()) ++*on_watched;
      auto made = app.create_window(std::move(config));
      if (!made) return std::unexpected(made.error());
      return {};
    };
    if (reader) {
      env.start_reader = [options = *reader](shell::App& app) { start_ocr_reader(app, options); };
    } else {
      env.start_reader = [](shell::App&) {};
    }
    shell::Builder b;
    b.invoke_handler(&app::invoke_handler);
    b.setup([state = state, clock = clock, env, data = dir](shell::App& app) -> shell::Result<void> {
      app.manage(state);
      if (auto r = start_ocr_window(app, data, "0.1.0", clock, env); !r) return r;
      for (const auto& cap : app::runtime_capabilities()) {
        if (auto r = app.add_capability(cap); !r) return r;
      }
      return {};
    });
    // As the program does: closing the last window never ends the loop.
    auto keep_running = [](shell::App&, shell::RunEvent& e) {
      if (e.kind() == shell::RunEventKind::exit_requested && !e.code()) e.prevent_default();
    };
    shell = std::make_unique<shell::TestShell>(std::move(b), app::shell_context(std::make_shared<const app::AppContext>(app::build_app_context())),
                                               keep_running);
  }
  ~Harness() {
    shell.reset();
    state.reset();
    fs::remove_all(dir);
    support::set_diagnostics_override(std::nullopt);
    ::unsetenv("VELMORRITH_DIAGNOSTICS");
  }

  shell::App& app() { return shell->app(); }
  OcrWindow& window() { return *app().state<OcrWindow>(); }

  store::OcrFileKey queue(const std::string& rel, const std::string& content) {
    write(rel, content);
    store::OcrFileKey key{"s1", rel, hash::sha256_hex(content)};
    auto guard = state->store.lock();
    EXPECT_TRUE((*guard)->queue_ocr(key.source_id, key.relative_path, key.content_hash).has_value());
    return key;
  }
  void write(const std::string& rel, const std::string& content) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << content;
  }
  template <class F>
  auto db(F f) {
    auto guard = state->store.lock();
    return f(**guard);
  }
  std::int64_t count(const std::string& sql) {
    return db([&](store::Store& s) {
      auto st = s.connection().prepare(sql);
      auto row = st->step();
      return row && *row ? st->int64(0).value_or(-1) : -1;
    });
  }
  std::string text(const std::string& sql) {
    return db([&](store::Store& s) {
      auto st = s.connection().prepare(sql);
      auto row = st->step();
      return row && *row ? st->optional_text(0).value_or(std::nullopt).value_or("<null>") : std::string("<none>");
    });
  }

  shell::Reply call(const std::string& window, const std::string& command, shell::Payload payload = json::Value(json::Object{}),
                    shell::Headers headers = {}) {
    auto a = shell->call(window, command, std::move(payload), std::move(headers), 60s);
    EXPECT_TRUE(a.has_value()) << command;
    return a ? a->reply : shell::Reply::error("no reply");
  }
  shell::Reply ocr(const std::string& command, const std::string& args = "{}") {
    return call("kept-ocr", command, parse(args));
  }
  shell::Reply main(const std::string& command, const std::string& args) { return call("main", command, parse(args)); }
  bool has_activity() {
    auto guard = window().last_activity.lock();
    return guard && (*guard)->has_value();
  }
  void allow_cloud() {
    db([](store::Store& s) {
      EXPECT_TRUE(s.set_account("u1").has_value());
      EXPECT_TRUE(*s.set_cloud_read_consent("s1", "c1"));
      EXPECT_TRUE(*s.set_cloud_reading("s1", true));
      return 0;
    });
  }
  bool window_open() { return app().window_exists(kReadingWindowLabel); }
};

std::string file_arg(const store::OcrFileKey& k) {
  return R"({"sourceId":)" + jq(k.source_id) + R"(,"relativePath":)" + jq(k.relative_path) +
         R"(,"contentHash":)" + jq(k.content_hash) + "}";
}

std::string finish_args(const store::OcrFileKey& k, const std::string& pages, const std::string& rest = "") {
  return R"({"result":{"file":)" + file_arg(k) + R"(,"pages":)" + pages +
         R"(,"engine":"e1","hardPages":[],"lowConfidencePages":0,"skippedPages":0)" + rest + "}}";
}

std::string error_text(const shell::Reply& r) {
  if (r.kind != shell::Reply::Kind::error) return "<not an error: " + r.body + ">";
  auto v = json::parse(r.body);
  return v && v->if_string() ? *v->if_string() : r.body;
}

// ---------------------------------------------------------------- header readers

TEST(KeptOcrHeaders, QuarterTurnsAndStripLines) {
  struct Turns {
    std::optional<std::string> header;
    std::optional<int> want;
  };
  const Turns turns[] = {{"3", 3},        {"+3", 3},         {"0", 0},           {"003", 3},         {"4", std::nullopt},
                         {"-1", std::nullopt}, {"", std::nullopt}, {std::nullopt, std::nullopt}, {"+", std::nullopt},
                         {"256", std::nullopt}, {" 3", std::nullopt}, {"3\xc2\xa0", std::nullopt}, {"++3", std::nullopt}};
  for (const auto& t : turns) {
    auto got = retrieval::parse_quarter_turns(t.header ? std::optional<std::string_view>(*t.header) : std::nullopt);
    EXPECT_EQ(got ? std::optional<int>(*got) : std::nullopt, t.want) << t.header.value_or("<missing>");
  }
  for (const auto& [header, want] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {"1", true}, {"true", false}, {"01", false}, {"", false}, {std::nullopt, false}}) {
    EXPECT_EQ(retrieval::parse_strip_lines(header ? std::optional<std::string_view>(*header) : std::nullopt), want)
        << header.value_or("<missing>");
  }
}

TEST(KeptOcrVersionFile, DiffersTable) {
  char tmpl[] = "/tmp/velmorrith-ocr-version-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const fs::path file = dir / "ocr-checked-version";
  EXPECT_TRUE(checked_version_differs(file, "0.1.0"));  // missing
  for (const auto& [content, differs] : std::vector<std::pair<std::string, bool>>{
           {"0.1.0", false}, {"0.1.0\n", false}, {" 0.1.0\r\n", false}, {"0.0.9", true}, {"\xff\xfe", true}, {"", true}}) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    EXPECT_EQ(checked_version_differs(file, "0.1.0"), differs) << content;
  }
  fs::remove_all(dir);
}

// ---------------------------------------------------------------- the reading window's commands

TEST(KeptOcrCommands, EngineIdsAreCheckedBeforeActivity) {
  Harness h;
  for (const std::string& engine : {std::string(), std::string(101, 'a'), std::string("a b")}) {
    EXPECT_EQ(error_text(h.ocr("kept_ocr_next", R"({"engine":)" + jq(engine) + "}")), "not an OCR engine id");
    EXPECT_FALSE(h.has_activity());
  }
  EXPECT_EQ(h.ocr("kept_ocr_next", R"({"engine":"e1"})").body, "null");
  EXPECT_TRUE(h.has_activity());
  // A call that reached the queue records the version, with or without a plan.
  std::ifstream in(h.dir / "ocr-checked-version");
  std::string version;
  std::getline(in, version);
  EXPECT_EQ(version, "0.1.0");
}

TEST(KeptOcrCommands, OnlyTheReadingWindowReadsAndOnlyMainReadsWithCloud) {
  Harness h;
  for (const char* c : {"kept_ocr_next", "kept_ocr_page_image", "kept_ocr_page_layout", "kept_ocr_prepared_page",
                        "kept_ocr_finish", "kept_ocr_idle"}) {
    EXPECT_EQ(error_text(h.call("main", c)), std::string("Command ") + c + " not allowed by ACL");
  }
  for (const char* c : {"kept_cloud_plan", "kept_cloud_file", "kept_cloud_image", "kept_cloud_finish",
                        "folder_set_cloud_reading"}) {
    EXPECT_EQ(error_text(h.call("kept-ocr", c)), std::string("Command ") + c + " not allowed by ACL");
  }
}

TEST(KeptOcrCommands, AFileEditedWhileReadIsChangedThenStale) {
  Harness h;
  const std::string gray = pgm(8, 8);
  const auto key = h.queue("scan.png", gray);
  auto plan = h.ocr("kept_ocr_next", R"({"engine":"e1"})");
  EXPECT_EQ(plan.body, R"({"source_id":"s1","relative_path":"scan.png","content_hash":")" + key.content_hash +
                           R"(","has_text":[],"pages":[{"kind":"image","page":1,"image":{"figure":false,"index":0}}],"image_file":true})");
  auto image = h.ocr("kept_ocr_page_image", R"({"file":)" + file_arg(key) + R"(,"hasText":[],"image":[false,0]})");
  ASSERT_EQ(image.kind, shell::Reply::Kind::bytes);
  EXPECT_EQ(image.body, gray);
  EXPECT_EQ(error_text(h.ocr("kept_ocr_page_image", R"({"file":)" + file_arg(key) + R"(,"hasText":[],"image":[true,2]})")),
            "changed");
  h.write("scan.png", pgm(9, 9));
  EXPECT_EQ(error_text(h.ocr("kept_ocr_page_image", R"({"file":)" + file_arg(key) + R"(,"hasText":[],"image":{"figure":false,"index":0}})")),
            "changed");
  h.queue("scan.png", pgm(9, 9));  // the indexer queues the new content
  EXPECT_EQ(h.ocr("kept_ocr_finish", finish_args(key, "[" + jq(kEnglish) + "]")).body, R"("stale")");
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM chunks"), 0);
  EXPECT_EQ(h.text("SELECT state FROM ocr_files"), "waiting");
}

// `args` with its first page's text replaced by `text`: a page of many megabytes is built as
// the value the shell hands the command, instead of being written out as JSON text and read
// back by the test.
json::Value with_first_page(json::Value args, std::string text) {
  auto member = [](json::Value& v, std::string_view key) -> json::Value& {
    for (auto& m : *v.if_object()) {
      if (m.key == key) return m.value;
    }
    ADD_FAILURE() << "no member " << key;
    return v;
  };
  (*member(member(args, "result"), "pages").if_array())[0] = json::Value(std::move(text));
  return args;
}

TEST(KeptOcrCommands, FinishArgumentChecks) {
  Harness h;
  const auto key = h.queue("a.png", pgm(4, 4));
  auto finish = [&](json::Value args, const std::string& want) {
    h.db([](store::Store& s) { return s.connection().execute_batch("UPDATE ocr_files SET state = 'waiting'"); });
    auto r = h.call("kept-ocr", "kept_ocr_finish", std::move(args));
    if (want.starts_with("\"")) {
      EXPECT_EQ(r.body, want);
    } else {
      EXPECT_TRUE(error_text(r).starts_with(want)) << error_text(r).substr(0, 300);
    }
  };
  struct Case {
    std::string args;
    std::string want;  // an error text, or a success body
  };
  const Case cases[] = {
      {R"({"result":{"file":)" + file_arg(key) +
           R"(,"pages":[],"engine":"e1","hardPages":[{"page":1,"reason":"Table"}],"lowConfidencePages":0,"skippedPages":0}})",
       "not a hard-page reason"},
      {R"({"result":{"file":)" + file_arg(key) +
           R"(,"pages":[],"engine":"e 1","hardPages":[],"lowConfidencePages":0,"skippedPages":0}})",
       "not an OCR engine id"},
      {R"({"result":{"file":)" + file_arg(key) +
           R"(,"pages":[],"engine":"e1","hardPages":[],"lowConfidencePages":4294967296,"skippedPages":0}})",
       "invalid args `result` for command `kept_ocr_finish`: invalid value"},
      {R"({"result":{"file":)" + file_arg(key) +
           R"(,"pages":[],"engine":"e1","hardPages":[],"lowConfidencePages":-1,"skippedPages":0}})",
       "invalid args `result` for command `kept_ocr_finish`: invalid value"},
      {R"({"result":[)" + file_arg(key) + R"(,[],"e1",[[2,"table"]],4294967295,0]})", R"("no_text")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    finish(parse(c.args), c.want);
  }
  EXPECT_EQ(h.text("SELECT hard_pages FROM ocr_files"), "2:table");

  // The text limit counts every page: 32 MiB in all is read (blank, so no text), one byte more
  // is refused before anything is read. Last, so no later reset rewrites the stored pages.
  const std::string big(33'554'432 - 10, ' ');
  finish(with_first_page(parse(finish_args(key, R"(["", "           "])")), big), "too much text for one file");
  finish(with_first_page(parse(finish_args(key, R"(["", "          "])")), big), R"("no_text")");
  EXPECT_EQ(h.text("SELECT state FROM ocr_files"), "read");
}

TEST(KeptOcrCommands, PageUploads) {
  Harness h;
  EXPECT_EQ(error_text(h.ocr("kept_ocr_page_layout", "{}")), "expected the page image as raw bytes");
  EXPECT_EQ(error_text(h.ocr("kept_ocr_prepared_page", "{}")), "expected the page image as raw bytes");
  EXPECT_EQ(h.call("kept-ocr", "kept_ocr_page_layout", shell::RawBytes{pgm(20, 20)}).body, "false");
  shell::Headers turned;
  turned.add("x-quarter-turns", "+1");
  auto prepared = h.call("kept-ocr", "kept_ocr_prepared_page", shell::RawBytes{pgm(3, 2)}, turned);
  ASSERT_EQ(prepared.kind, shell::Reply::Kind::bytes);
  EXPECT_TRUE(prepared.body.starts_with("P5")) << prepared.body.substr(0, 12);
  EXPECT_NE(prepared.body.find("2 3"), std::string::npos);  // a quarter turn swaps the sides
  auto junk = h.call("kept-ocr", "kept_ocr_prepared_page", shell::RawBytes{"no image"}, turned);
  EXPECT_EQ(junk.kind, shell::Reply::Kind::bytes);
  EXPECT_TRUE(junk.body.empty());
  shell::Headers bad;
  bad.add("x-quarter-turns", "4");
  EXPECT_EQ(error_text(h.call("kept-ocr", "kept_ocr_prepared_page", shell::RawBytes{pgm(3, 2)}, bad)),
            "x-quarter-turns must be 0-3");
  EXPECT_EQ(error_text(h.call("kept-ocr", "kept_ocr_prepared_page", shell::RawBytes{pgm(3, 2)})),
            "x-quarter-turns must be 0-3");
}

TEST(KeptOcrCommands, ALiveSessionHoldsPlansButNotFinishes) {
  Harness h;
  const auto key = h.queue("a.png", pgm(4, 4));
  const auto other = h.queue("b.png", pgm(5, 5));
  h.db([&](store::Store& s) { return *s.finish_ocr(other, {.engine = "old+chunker-11+extract-6+ocr-1"}); });
  h.allow_cloud();
  ASSERT_TRUE(h.state->pin_session_folders().has_value());
  EXPECT_EQ(h.ocr("kept_ocr_next", R"({"engine":"e1"})").body, "null");
  EXPECT_EQ(h.text("SELECT state FROM ocr_files WHERE relative_path = 'b.png'"), "read");  // not requeued
  EXPECT_FALSE(fs::exists(h.dir / "ocr-checked-version"));
  EXPECT_EQ(error_text(h.main("kept_cloud_plan", R"({"sourceId":"s1","relativePath":"a.png"})")), "held: live_session");
  EXPECT_EQ(error_text(h.main("kept_cloud_file", R"({"file":)" + file_arg(key) + "}")), "held: live_session");
  EXPECT_EQ(error_text(h.main("kept_cloud_image", R"({"file":)" + file_arg(key) + R"(,"hasText":[],"image":[false,0]})")),
            "held: live_session");
  EXPECT_EQ(h.ocr("kept_ocr_finish", R"({"result":{"file":)" + file_arg(key) + R"(,"pages":[)" + jq(kEnglish) +
                                         R"(],"engine":"e1","hardPages":[{"page":1,"reason":"unclear"}],"lowConfidencePages":1,"skippedPages":0}})")
                .body,
            R"("indexed")");
  EXPECT_EQ(h.main("kept_cloud_finish", R"({"result":{"file":)" + file_arg(key) +
                                            R"(,"pages":[{"page":1,"text":)" + jq(kEnglish) + R"(}],"modelId":"m1"}})")
                .body,
            R"("indexed")");
  ASSERT_TRUE(h.state->unpin_session_folders().has_value());
}

// ---------------------------------------------------------------- cloud reading

TEST(KeptCloud, ConsentTableWithAnAccountSwitch) {
  Harness h;
  const auto key = h.queue("doc.pdf", "%PDF-1.4 not really");
  h.db([&](store::Store& s) {
    return *s.finish_ocr(key, {.engine = "e", .hard_pages = {{1, "unclear"}}, .page_texts = {"x"}});
  });
  const std::string file = R"({"file":)" + file_arg(key) + "}";
  auto cloud_file = [&] { return h.main("kept_cloud_file", file); };
  const std::string refused = "cloud reading is not allowed for this folder";
  // No account, no consent: switching on fails and every cloud command refuses.
  EXPECT_EQ(h.main("folder_set_cloud_reading", R"({"sourceId":"s1","on":true})").body, "false");
  EXPECT_EQ(h.main("folder_set_cloud_reading", R"({"sourceId":"s1","on":false})").body, "true");
  EXPECT_EQ(error_text(cloud_file()), refused);
  EXPECT_EQ(error_text(h.main("kept_cloud_plan", R"({"sourceId":"s1","relativePath":"doc.pdf"})")), refused);
  EXPECT_EQ(error_text(h.main("kept_cloud_image", R"({"file":)" + file_arg(key) + R"(,"hasText":[],"image":[false,0]})")), refused);
  EXPECT_EQ(error_text(h.main("kept_cloud_finish", R"({"result":{"file":)" + file_arg(key) +
                                                       R"(,"pages":[{"page":1,"text":"t"}],"modelId":"m"}})")),
            refused);
  h.allow_cloud();
  auto served = cloud_file();
  ASSERT_EQ(served.kind, shell::Reply::Kind::bytes);
  EXPECT_EQ(served.body, "%PDF-1.4 not really");
  // Another account signs in: the consent is not theirs.
  h.db([](store::Store& s) { return s.set_account("u2"); });
  EXPECT_EQ(error_text(cloud_file()), refused);
  EXPECT_EQ(h.main("folder_set_cloud_reading", R"({"sourceId":"s1","on":true})").body, "false");
  h.db([](store::Store& s) { return s.set_account("u1"); });
  EXPECT_EQ(cloud_file().kind, shell::Reply::Kind::bytes);
  EXPECT_EQ(h.main("folder_set_cloud_reading", R"({"sourceId":"nobody","on":false})").body, "false");
}

TEST(KeptCloud, FileNamesAndFinishLimits) {
  Harness h;
  h.allow_cloud();
  struct Name {
    std::string rel;
    bool pdf;
  };
  for (const auto& n : {Name{"A.PDF", true}, Name{"a.png", false}, Name{"pdf", false}, Name{"", false}}) {
    const store::OcrFileKey key{"s1", n.rel, hash::sha256_hex("x")};
    if (!n.rel.empty()) h.queue(n.rel, "x");
    auto r = h.main("kept_cloud_file", R"({"file":)" + file_arg(key) + "}");
    if (n.pdf) {
      EXPECT_EQ(r.kind, shell::Reply::Kind::bytes) << n.rel;
    } else {
      EXPECT_EQ(error_text(r), "not a PDF") << n.rel;
    }
  }
  const auto key = h.queue("c.pdf", "c");
  h.db([&](store::Store& s) {
    return *s.finish_ocr(key, {.engine = "e", .hard_pages = {{1, "unclear"}}, .page_texts = {"x"}});
  });
  auto finish = [&](const std::string& pages, const std::string& model = "m1") {
    return h.main("kept_cloud_finish", R"({"result":{"file":)" + file_arg(key) + R"(,"pages":)" + pages +
                                           R"(,"modelId":)" + jq(model) + "}}");
  };
  const std::string not_a_page = "not a page Cloud AI read";
  EXPECT_EQ(error_text(finish("[]")), not_a_page);
  EXPECT_EQ(error_text(finish(R"([{"page":0,"text":"t"}])")), not_a_page);
  EXPECT_EQ(error_text(finish(R"([{"page":10001,"text":"t"}])")), not_a_page);
  EXPECT_EQ(error_text(finish(R"([{"page":1,"text":)" + jq(std::string(131'073, 'w')) + "}]")), not_a_page);
  EXPECT_EQ(error_text(finish(R"([{"page":1,"text":"t"}])", "")), "not a model id");
  EXPECT_EQ(error_text(finish(R"([{"page":1,"text":"t"}])", "a b")), "not a model id");
  EXPECT_EQ(finish(R"([{"page":1,"text":)" + jq(std::string(131'072, 'w')) + R"(},{"page":10000,"text":"x"}])").kind,
            shell::Reply::Kind::json);
  EXPECT_EQ(finish(R"([{"page":5,"text":"five"},{"page":2,"text":"two"}])").kind, shell::Reply::Kind::json);
  EXPECT_EQ(h.text("SELECT cloud_pages FROM ocr_files WHERE relative_path = 'c.pdf'"),
            R"({"model_id":"m1","pages":[{"page":1,"text":")" + std::string(131'072, 'w') +
                R"("},{"page":2,"text":"two"},{"page":5,"text":"five"},{"page":10000,"text":"x"}]})");
  // A cloud page of a picture file comes back as PNG or JPEG.
  const auto pic = h.queue("p.png", pgm(6, 6));
  auto image = h.main("kept_cloud_image", R"({"file":)" + file_arg(pic) + R"(,"hasText":[],"image":[false,0]})");
  ASSERT_EQ(image.kind, shell::Reply::Kind::bytes);
  EXPECT_TRUE(image.body.starts_with("\x89PNG"));
}

// ---------------------------------------------------------------- the worker

TEST(KeptOcrWorker, PassTable) {
  Harness h;
  h.clock->wait_for_blocked(1);  // the worker's first pass is done; it sleeps now
  ocr_worker_check(h.app());
  EXPECT_EQ(*h.builds, 0);  // no work
  h.queue("a.png", pgm(4, 4));
  ocr_worker_check(h.app());
  EXPECT_EQ(*h.builds, 1);
  EXPECT_TRUE(h.window_open());
  ocr_worker_check(h.app());
  EXPECT_EQ(*h.builds, 1);  // present: nothing more
  // Silence: open at 299 s, closed at 300 s. The advance wakes the worker thread too: its pass
  // must be over before this one, or it could close the window after the next advance and this
  // thread's pass reopen it for the file still queued.
  h.clock->advance(299s);
  ASSERT_TRUE(h.clock->wait_for_settled(1));
  ocr_worker_check(h.app());
  EXPECT_TRUE(h.window_open());
  h.clock->advance(1s);
  ocr_worker_check(h.app());
  EXPECT_TRUE(eventually([&] { return !h.window_open(); }));
  EXPECT_FALSE(h.has_activity());
  // After an ordinary close the next pass may open it at once; a hold closes it again.
  ocr_worker_check(h.app());
  EXPECT_TRUE(h.window_open());
  *h.low_battery = true;
  ocr_worker_check(h.app());
  EXPECT_TRUE(eventually([&] { return !h.window_open(); }));
  ocr_worker_check(h.app());
  EXPECT_FALSE(h.window_open());  // held: not reopened
  *h.low_battery = false;
  ASSERT_TRUE(h.state->pin_session_folders().has_value());
  ocr_worker_check(h.app());
  EXPECT_FALSE(h.window_open());
  // A failed build records no activity and is tried again by the next pass. Unpinning wakes the
  // worker thread, whose own pass could open the window before this one runs: the build fails
  // from before the unpin.
  *h.fail_build = true;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(h.state->unpin_session_folders().has_value());
  ocr_worker_check(h.app());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[OC-01] the display went away"), std::string::npos) << err;
  EXPECT_FALSE(h.has_activity());
  *h.fail_build = false;
  ocr_worker_check(h.app());
  EXPECT_TRUE(h.window_open());
  EXPECT_EQ(h.text("SELECT state FROM ocr_files"), "waiting");  // files stay queued throughout
}

TEST(KeptOcrWorker, VersionFileAloneOpensTheWindowUntilItHoldsThisVersion) {
  Harness h;
  h.clock->wait_for_blocked(1);
  const auto key = h.queue("a.png", pgm(4, 4));
  h.db([&](store::Store& s) { return *s.finish_ocr(key, {.engine = "e1+chunker-11+extract-6+ocr-1"}); });
  std::ofstream(h.dir / "ocr-checked-version") << "0.0.1";
  EXPECT_TRUE(ocr_work_pending(h.app()));
  std::ofstream(h.dir / "ocr-checked-version", std::ios::trunc) << "0.1.0\n";
  EXPECT_FALSE(ocr_work_pending(h.app()));
}

TEST(KeptOcrWorker, IdleAnswersAndCloses) {
  Harness h;
  h.clock->wait_for_blocked(1);
  h.queue("a.png", pgm(4, 4));
  ocr_worker_check(h.app());
  ASSERT_TRUE(h.window_open());
  EXPECT_EQ(h.ocr("kept_ocr_idle").body, "false");
  EXPECT_TRUE(h.window_open());
  ASSERT_TRUE(h.state->pin_session_folders().has_value());
  EXPECT_EQ(h.ocr("kept_ocr_idle").body, "true");
  EXPECT_TRUE(eventually([&] { return !h.window_open(); }));
  ASSERT_TRUE(h.state->unpin_session_folders().has_value());
}

// A grant or a change that queues a scan as the program ends (the stop already asked for, the
// joins under way) opens no reading window: the scan waits for the next start, and the end does
// not wait for a window's plan.
TEST(KeptOcrWorker, AnEndingProgramOpensNoReadingWindow) {
  Harness h;
  h.queue("scan.pdf", pdf_fixture::text_pdf(pdf_fixture::pages_of({"one page"})));
  std::optional<bool> stopping;
  shell::App& app = h.app();  // the shell's pointer is already cleared while it ends
  app.on_finish([&] {
    stopping = app.stopping();
    h.watched->store(std::this_thread::get_id());
    ocr_worker_check(app);
  });
  h.shell.reset();
  EXPECT_EQ(stopping, std::optional<bool>(true));
  // The worker's own first look may come late on a busy machine and open the window for the
  // queued scan just before the end; the check made by the ending program opens none.
  EXPECT_EQ(*h.builds_on_watched, 0);
}

// The program's end while the reading window's plan is still being read (its helper hangs): the
// end does not wait for the plan's deadline, and the file is not settled as unreadable by the
// cut, so the next start reads it.
TEST(KeptOcrWorker, TheEndCutsAPlanShortAndTheFileKeepsWaiting) {
  Harness h;
  h.clock->wait_for_blocked(1);
  const auto key = h.queue("scan.pdf", pdf_fixture::text_pdf(pdf_fixture::pages_of({"one page"})));
  ocr_worker_check(h.app());
  ASSERT_TRUE(h.window_open());
  // From here the program's plans hang in their helper (set before the command that reads it).
  h.state->extraction.test_fault = "loop";
  std::thread asking([&] { (void)h.shell->call("kept-ocr", "kept_ocr_next", parse(R"({"engine":"e1"})"), {}, 60s); });
  std::this_thread::sleep_for(500ms);  // the plan is under way in its helper
  const auto ending = std::chrono::steady_clock::now();
  h.shell->stop();
  const auto took = std::chrono::steady_clock::now() - ending;
  asking.join();
  // The plan's own deadline is 10 s; the bound leaves room for a loaded machine.
  EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM ocr_files WHERE state = 'waiting' AND relative_path = 'scan.pdf'"), 1);
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM file_issues WHERE relative_path = 'scan.pdf'"), 0);
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM ocr_files WHERE content_hash = '" + key.content_hash + "'"), 1);
}

TEST(KeptOcrWorker, NoThreadOutlivesTheApplication) {
  const std::size_t before = thread_count();
  {
    Harness h;
    h.clock->wait_for_blocked(1);
    h.queue("a.png", pgm(4, 4));
    velmorrith::desktop::retrieval::recheck_window(h.app());
    EXPECT_TRUE(eventually([&] { return h.window_open(); }));
    EXPECT_EQ(h.ocr("kept_ocr_idle").body, "false");
  }
  EXPECT_TRUE(eventually([&] { return thread_count() <= before; }, 10s)) << thread_count() << " > " << before;
}

}  // namespace

// ---------------------------------------------------------------- the native reader

namespace reader_fixture {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Renders page `page` of `pdf` with pdftoppm (gray, 150 dpi) in the given format ("jpeg", "png").
std::string rasterise(const fs::path& dir, const std::string& pdf, int page, const std::string& format) {
  const fs::path in = dir / "source.pdf";
  std::ofstream(in, std::ios::binary) << pdf;
  const fs::path out = dir / ("page-" + std::to_string(page));
  const std::string cmd = "pdftoppm -gray -r 150 -singlefile -f " + std::to_string(page) + " -l " + std::to_string(page) +
                          " -" + format + " " + in.string() + " " + out.string();
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return read_file(out.string() + (format == "jpeg" ? ".jpg" : ".png"));
}

// An image-only PDF: one page per JPEG, each drawn over the whole page.
std::string image_only_pdf(const std::vector<std::string>& jpegs) {
  pdf_fixture::PdfBuilder b;
  const int catalog = b.reserve();
  const int tree = b.reserve();
  std::string kids;
  for (const auto& jpeg : jpegs) {
    auto size = velmorrith::page_layout::image_dimensions(jpeg);
    EXPECT_TRUE(size.has_value());
    if (!size) return {};
    const int page = pdf_fixture::add_picture_page(b, tree, jpeg, size->first, size->second);
    kids += std::to_string(page) + " 0 R ";
  }
  b.set(catalog, "<< /Type /Catalog /Pages " + std::to_string(tree) + " 0 R >>");
  b.set(tree, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(jpegs.size()) + " >>");
  return b.build(catalog);
}

}  // namespace reader_fixture

// A quit while the reader asks the recognizer for its version (its helper hangs): the question
// is cut short at once, and told as stopped, not as a recognizer that took its whole 30 s.
TEST(KeptOcrReader, AQuitCutsTheVersionQuestionShortAndSaysItWasStopped) {
  auto asking = std::make_shared<std::atomic<bool>>(false);
  ReaderOptions options;
  options.version = [asking] {
    const doc_extract::RunnerConfig looping = doc_extract::fixture::with_fault(test_helper(), "loop");
    asking->store(true);
    return doc_extract::recognizer_version(doc_extract::kRecognizeTimeout, &looping);
  };
  Harness h(options);
  h.clock->wait_for_blocked(1);
  h.queue("a.png", pgm(4, 4));
  ocr_worker_check(h.app());
  ASSERT_TRUE(h.window_open());
  ASSERT_TRUE(eventually([&] { return asking->load(); }));
  std::this_thread::sleep_for(300ms);  // the question is under way in its helper
  testing::internal::CaptureStderr();
  const auto ending = std::chrono::steady_clock::now();
  h.shell->stop();
  h.shell.reset();  // every thread of the program joined: the reader has said what it had to
  const auto took = std::chrono::steady_clock::now() - ending;
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_NE(err.find("[OC-03] the page reader was stopped before the text recognizer answered"), std::string::npos)
      << err;
  EXPECT_EQ(err.find("did not finish within"), std::string::npos) << err;
}

// A quit while a page is read (its helper hangs): the recognition is cut short, and the file is
// not settled with that page skipped as unreadable: it keeps waiting for the next start.
TEST(KeptOcrReader, AQuitDuringAPageLeavesTheFileWaiting) {
  auto reading = std::make_shared<std::atomic<bool>>(false);
  ReaderOptions options;
  options.version = [] { return std::expected<std::string, doc_extract::ExtractError>("5.3.0"); };
  options.recognize = [reading](std::string image) {
    const doc_extract::RunnerConfig looping = doc_extract::fixture::with_fault(test_helper(), "loop");
    reading->store(true);
    return doc_extract::recognize_page(std::move(image), doc_extract::kRecognizeTimeout, &looping);
  };
  Harness h(options);
  h.clock->wait_for_blocked(1);
  h.queue("a.png", pgm(64, 64));
  ocr_worker_check(h.app());
  ASSERT_TRUE(h.window_open());
  ASSERT_TRUE(eventually([&] { return reading->load(); }, 30s));
  std::this_thread::sleep_for(300ms);  // the page is under way in its helper
  h.shell->stop();
  h.shell.reset();
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM ocr_files WHERE state = 'waiting' AND relative_path = 'a.png'"), 1);
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM ocr_files WHERE skipped_pages > 0"), 0);
}

TEST(KeptOcrReader, ScansBecomeSearchableAndAHangingPageIsSkipped) {
  const doc_extract::RunnerConfig helper = test_helper();
  if (auto v = doc_extract::recognizer_version(30s, &helper); !v) {
    GTEST_SKIP() << "the recognition engine (libtesseract) is not usable: " << v.error().text();
  }
  // Three calls of the reader's recognition: the second hangs in its helper until the deadline.
  auto calls = std::make_shared<std::atomic<int>>(0);
  ReaderOptions options;
  options.recognize = [calls, helper](std::string pgm) {
    if (++*calls == 2) {
      const doc_extract::RunnerConfig looping = doc_extract::fixture::with_fault(helper, "loop");
      return doc_extract::recognize_page(std::move(pgm), 2s, &looping);
    }
    return doc_extract::recognize_page(std::move(pgm), 60s, &helper);
  };
  Harness h(options);
  h.clock->wait_for_blocked(1);
  const std::string text = pdf_fixture::text_pdf(pdf_fixture::pages_of(
      {"Quarterly harvest report\nThe harvest was larger than planned", "Lighthouse maintenance schedule",
       "Submarine telescope inventory\nEvery telescope was counted"}));
  const std::string scan = reader_fixture::image_only_pdf(
      {reader_fixture::rasterise(h.dir, text, 1, "jpeg"), reader_fixture::rasterise(h.dir, text, 2, "jpeg")});
  h.queue("scans/report.pdf", scan);
  h.queue("photo.png", reader_fixture::rasterise(h.dir, text, 3, "png"));

  ocr_worker_check(h.app());
  ASSERT_TRUE(h.window_open());
  ASSERT_TRUE(eventually([&] { return h.count("SELECT COUNT(*) FROM ocr_files WHERE state = 'read'") == 2; }, 120s));
  EXPECT_TRUE(eventually([&] { return !h.window_open(); }));  // nothing left: the reader reported idle

  auto chunks_with = [&](const std::string& word, const std::string& rel) {
    return h.count("SELECT COUNT(*) FROM chunks WHERE version_removed IS NULL AND relative_path = '" + rel +
                   "' AND lower(text) LIKE '%" + word + "%'");
  };
  EXPECT_GT(chunks_with("harvest", "scans/report.pdf"), 0);
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM chunks WHERE lower(text) LIKE '%harvest%' AND page = 1"),
            chunks_with("harvest", "scans/report.pdf"));
  EXPECT_EQ(chunks_with("lighthouse", "scans/report.pdf"), 0);  // the page that hung
  EXPECT_EQ(h.count("SELECT skipped_pages FROM ocr_files WHERE relative_path = 'scans/report.pdf'"), 1);
  EXPECT_GT(chunks_with("telescope", "photo.png"), 0);
  EXPECT_EQ(h.text("SELECT engine FROM ocr_files WHERE relative_path = 'photo.png'").rfind("tesseract-", 0), 0u);
}

// The reader's own roads, as the program runs it: no recognizer or version handed in, so both
// go to the program's document helper (the retrieval state's, here the shipped helper). A reader
// that asked its library's default helper instead (the one beside the running program) would
// find none, and every scan would stay unread without a failing page to show for it.
TEST(KeptOcrReader, AScanIsReadThroughTheProgramsOwnHelper) {
  doc_extract::RunnerConfig shipped;
  shipped.helper_path = VELMORRITH_SHIPPED_EXTRACT_HELPER;
  if (auto v = doc_extract::recognizer_version(30s, &shipped); !v) {
    GTEST_SKIP() << "the recognition engine (libtesseract) is not usable: " << v.error().text();
  }
  // The default helper is not where the library would look for it, so only the state's reaches it.
  ASSERT_FALSE(fs::exists(fs::read_symlink("/proc/self/exe").parent_path() / "velmorrith-extract"));
  Harness h(ReaderOptions{});
  h.state->extraction = shipped;
  h.clock->wait_for_blocked(1);
  const std::string text = pdf_fixture::text_pdf(pdf_fixture::pages_of({"Quarterly harvest report\nThe harvest was larger than planned"}));
  h.queue("scan.pdf", reader_fixture::image_only_pdf({reader_fixture::rasterise(h.dir, text, 1, "jpeg")}));

  ocr_worker_check(h.app());
  ASSERT_TRUE(h.window_open());
  ASSERT_TRUE(eventually([&] { return h.count("SELECT COUNT(*) FROM ocr_files WHERE state = 'read'") == 1; }, 60s));
  EXPECT_TRUE(eventually([&] { return !h.window_open(); }));  // the reader finished and reported idle
  EXPECT_GT(h.count("SELECT COUNT(*) FROM chunks WHERE version_removed IS NULL AND relative_path = 'scan.pdf'"
                    " AND lower(text) LIKE '%harvest%'"),
            0);
  EXPECT_EQ(h.count("SELECT skipped_pages FROM ocr_files WHERE relative_path = 'scan.pdf'"), 0);
  // The engine id names the version the shipped helper's engine told.
  const std::string engine = "tesseract-" + *doc_extract::recognizer_version(30s, &shipped);
  EXPECT_EQ(h.text("SELECT engine FROM ocr_files WHERE relative_path = 'scan.pdf'").rfind(engine + "+", 0), 0u);
}
