// Start-up's retrieval store and inference-runtime steps: the database is created with its
// schema, reopened with its rows, and a database that cannot be opened stops start-up before any
// later state is registered.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_context.hpp"
#include "app/commands.hpp"
#include "app/setup.hpp"
#include "models/local_ai_engine.hpp"
#include "retrieval/retrieval_state.hpp"
#include "support/temp_dir.hpp"
#include "velmorrith/platform/shell_testing.hpp"
#include "windows/compact_window.hpp"

namespace shell = velmorrith::platform::shell;
namespace store = velmorrith::store;
namespace fs = std::filesystem;
using namespace velmorrith::desktop;
using namespace velmorrith::desktop::app;

namespace {

// The tests declare this before the Started that uses it. Locals are destroyed in reverse order,
// so the shell goes first, while its folder is still in place.
struct Temp : velmorrith::desktop::testing_live::TempDir {
  Temp() : TempDir("velmorrith-setupstore") {}
};

// The error text is shared with the setup callback, which holds its own pointer to the same
// string, so it stays valid when this struct is moved. An empty string means that setup reported
// no error.
struct Started {
  std::unique_ptr<shell::TestShell> shell;
  std::shared_ptr<std::string> setup_error = std::make_shared<std::string>();
};

// Starts the program inside the test process on the given data folder. A failed setup still
// returns a shell, so a test can ask it for the exit code and for the state that was registered.
Started start(const fs::path& data) {
  Started s;
  shell::Builder b;
  b.invoke_handler(&invoke_handler);
  SetupOptions opts{data, true};
  // The message is copied out before the result goes on to the shell, because the exit code alone
  // would not say why start-up failed.
  b.setup([opts, err = s.setup_error](shell::App& app) {
    auto r = setup_app(app, opts);
    if (!r) *err = r.error().message;
    return r;
  });
  // An exit request without a code is held back so that the shell stays up for the test. A request
  // that carries a code goes through.
  auto keep_running = [](shell::App&, shell::RunEvent& e) {
    if (e.kind() == shell::RunEventKind::exit_requested && !e.code()) e.prevent_default();
  };
  s.shell = std::make_unique<shell::TestShell>(
      std::move(b), shell_context(std::make_shared<const app::AppContext>(build_app_context())), keep_running);
  return s;
}

// Collects column 0 of every row, so the query has to give text there. A statement that cannot be
// prepared is recorded as a test failure and gives an empty list.
std::vector<std::string> names(store::Connection& c, const char* sql) {
  std::vector<std::string> out;
  auto st = c.prepare(sql);
  EXPECT_TRUE(st) << st.error().to_string();
  if (!st) return out;
  while (true) {
    // The result has two layers: whether the step worked, and whether it found a row. An error is
    // recorded as a failure, and either an error or the end of the rows stops the loop.
    auto more = st->step();
    EXPECT_TRUE(more);
    if (!more || !*more) break;
    out.push_back(*st->text(0));
  }
  return out;
}

bool contains(const std::vector<std::string>& v, const std::string& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

TEST(SetupStore, AFirstStartCreatesTheDatabaseAndRegistersTheRetrievalState) {
  Temp t;
  // Neither "fresh" nor "data" is made by the test, so start-up has to create both levels before
  // the database file can exist.
  const fs::path data = t.dir / "fresh" / "data";
  auto s = start(data);
  ASSERT_EQ(*s.setup_error, "");
  auto& app = s.shell->app();
  EXPECT_TRUE(fs::is_regular_file(data / "local-retrieval.sqlite3"));

  // The two states come first, in the order of the start-up steps.
  auto types = app.managed_types();
  // Asking for three types, though only two are named below, also shows that start-up went on
  // registering state after the retrieval step.
  ASSERT_GE(types.size(), 3u);
  EXPECT_NE(types[0].find("LocalAiEngine"), std::string::npos) << types[0];
  EXPECT_NE(types[1].find("RetrievalState"), std::string::npos) << types[1];

  // The build's shipped copy of the runtime, beside the program, is committed: nothing is
  // fetched or created.
  auto engine = app.try_state<models::LocalAiEngine>();
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->cache_dir, data / "onnxruntime" / "1.22.0");
  EXPECT_EQ(engine->cached_library(), data / "onnxruntime" / "1.22.0" / "libonnxruntime.so.1");
  char self[4096];
  // readlink adds no terminator, so one byte of the buffer is kept back for the zero written at
  // self[n].
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  EXPECT_EQ(engine->resource_path, fs::path(self).parent_path() / "onnxruntime" / "libonnxruntime.so.1");
  EXPECT_EQ(**engine->last_error.lock(), std::nullopt);
  // The cache paths checked above are only worked out: with the shipped copy in use, the folder
  // they point into is not created.
  EXPECT_FALSE(fs::exists(data / "onnxruntime"));

  auto retrieval = app.try_state<retrieval::RetrievalState>();
  ASSERT_TRUE(retrieval);
  EXPECT_FALSE(retrieval->dense_cache.resident());
  EXPECT_FALSE(retrieval->reranker_shed.load());
  {
    // The braces release the pins before the store is locked, so the test does not hold both locks
    // at once.
    auto pins = retrieval->session_pins.lock();
    ASSERT_TRUE(pins);
    EXPECT_FALSE(**pins);
  }
  // The guard lives to the end of the test because the connection reference below reaches into the
  // store it protects.
  auto guard = retrieval->store.lock();
  ASSERT_TRUE(guard) << guard.error();
  auto& c = (*guard)->connection();
  auto tables = names(c, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  for (const char* table : {"sources", "chunks", "chunk_vectors", "chunk_quant", "chunks_fts", "code_terms_fts",
                            "embedding_cache", "egress_ledger", "file_hashes", "file_issues", "masked_files",
                            "ocr_files", "bundle_staging", "bundle_staging_chunks"}) {
    EXPECT_TRUE(contains(tables, table)) << table;
  }
  // An added column is there too: the open brought the schema fully up to date.
  auto columns = names(c, "SELECT name FROM pragma_table_info('sources')");
  EXPECT_TRUE(contains(columns, "cloud_reading"));
  EXPECT_EQ(names(c, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  // SQLite keeps foreign-key enforcement per connection and not in the file, so it has to be read
  // through the store's own connection. The cast turns the integer into the text that names()
  // reads.
  EXPECT_EQ(names(c, "SELECT CAST(foreign_keys AS TEXT) FROM pragma_foreign_keys"), std::vector<std::string>{"1"});
}

TEST(SetupStore, ASecondStartKeepsWhatTheStoreHeld) {
  Temp t;
  const fs::path data = t.dir / "data";
  {
    // The first program must be gone before the second opens the same folder. At the closing brace
    // the guard is released first, then the shell is destroyed.
    auto s = start(data);
    ASSERT_EQ(*s.setup_error, "");
    auto guard = s.shell->app().try_state<retrieval::RetrievalState>()->store.lock();
    ASSERT_TRUE(guard);
    ASSERT_TRUE((*guard)->upsert_source("folder-1", "/home/me/notes", "local_only"));
  }
  auto s = start(data);
  ASSERT_EQ(*s.setup_error, "");
  auto guard = s.shell->app().try_state<retrieval::RetrievalState>()->store.lock();
  ASSERT_TRUE(guard);
  auto live = (*guard)->is_live_source("folder-1");
  ASSERT_TRUE(live);
  EXPECT_TRUE(*live);
}

TEST(SetupStore, ADatabaseThatCannotBeOpenedStopsStartUp) {
  struct Case {
    const char* what;
    void (*plant)(const fs::path& db);
  };
  // Each case puts something in the database's place. SQLite knows its files by their header,
  // which 8192 bytes of 'x' lack; an empty file would not do, since SQLite takes that for a new
  // database.
  const Case cases[] = {
      {"a directory", [](const fs::path& db) { fs::create_directories(db); }},
      {"not a database",
       [](const fs::path& db) { std::ofstream(db, std::ios::binary) << std::string(8192, 'x'); }},
  };
  for (const auto& c : cases) {
    Temp t;
    const fs::path data = t.dir / "data";
    // The folder is made first because ofstream does not create missing parent folders.
    fs::create_directories(data);
    c.plant(data / "local-retrieval.sqlite3");
    auto s = start(data);
    EXPECT_EQ(s.shell->exit_code(), 1) << c.what;
    // The start's own words, then the name the user meets in its notices.
    const std::string prefix = "failed to open the desktop-local retrieval store (Velmorrith's search index): ";
    EXPECT_TRUE(s.setup_error->starts_with(prefix)) << c.what << ": " << *s.setup_error;
    EXPECT_GT(s.setup_error->size(), prefix.size()) << c.what << ": the store's error follows";
    // The message says which file it is, what is wrong with it and what to do about it.
    const fs::path db = data / "local-retrieval.sqlite3";
    EXPECT_NE(s.setup_error->find(db.string()), std::string::npos) << *s.setup_error;
    // Comparing through string_view compares the characters; == on two char pointers would compare
    // addresses.
    if (std::string_view(c.what) == "a directory") {
      EXPECT_NE(s.setup_error->find(db.string() + " is a folder, where Velmorrith keeps its database file"),
                std::string::npos)
          << *s.setup_error;
      EXPECT_NE(s.setup_error->find("Move that folder out of " + data.string()), std::string::npos) << *s.setup_error;
    } else {
      EXPECT_NE(s.setup_error->find("move it out of that folder"), std::string::npos) << *s.setup_error;
    }
    if (std::string_view(c.what) == "not a database") {
      EXPECT_NE(s.setup_error->find("the database file is damaged (file is not a database)"), std::string::npos)
          << *s.setup_error;
    }
    // Start-up stopped at this step: nothing after it was registered.
    auto& app = s.shell->app();
    // The first state belongs to the step that failed and the second to a later one. LocalAiEngine
    // is registered before the store, so its absence is not asked for.
    EXPECT_FALSE(app.try_state<retrieval::RetrievalState>()) << c.what;
    EXPECT_FALSE(app.try_state<windows::CompactWindowState>()) << c.what;
  }
}

TEST(SetupStore, LocksNameThemselvesWhenPoisoned) {
  Temp t;
  auto s = start(t.dir / "data");
  ASSERT_EQ(*s.setup_error, "");
  auto retrieval = s.shell->app().try_state<retrieval::RetrievalState>();
  ASSERT_TRUE(retrieval);
  // The throw unwinds past the live guard, and releasing the lock during an exception is what
  // poisons the mutex. The second lock then returns its error text, or "not poisoned" if it
  // succeeds, so a mismatch reads plainly. The parameter is generic because the mutexes guard
  // different types.
  auto poison = [](auto& mutex) {
    try {
      auto g = mutex.lock();
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    auto again = mutex.lock();
    return again ? std::string("not poisoned") : again.error();
  };
  // Each mutex is poisoned in turn and has to answer with its own name, so a message tells which
  // lock's holder failed.
  EXPECT_EQ(poison(retrieval->store), "local index lock poisoned");
  EXPECT_EQ(poison(retrieval->session_pins), "session pin lock poisoned");
  EXPECT_EQ(poison(retrieval->session_folders), "session folders lock poisoned");
}

}  // namespace
