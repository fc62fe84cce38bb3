#pragma once
// Fixtures for the store tests: a fresh temporary directory per test with a real database
// file in it, and small helpers to build records and read single values back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmorrith/local-retrieval/store/store.hpp"

// Asserts that a store call returning DbResult<void> (or any DbResult) succeeded.
#define ASSERT_OK(expr)                                                     \
  do {                                                                      \
    auto assert_ok_result_ = (expr);                                        \
    ASSERT_TRUE(assert_ok_result_.has_value()) << assert_ok_result_.error().to_string(); \
  } while (0)

namespace velmorrith::store::testing {

inline std::filesystem::path make_temp_dir() {
  std::filesystem::path base = VELMORRITH_TEST_TMP;
  std::filesystem::create_directories(base);
  std::string pattern = (base / "store-XXXXXX").string();
  char* made = ::mkdtemp(pattern.data());
  if (made == nullptr) ADD_FAILURE() << "mkdtemp failed under " << base;
  return std::filesystem::path(pattern);
}

// A unit vector along one axis (384 values), so each chunk has a distinct embedding.
inline std::vector<float> axis_vector(std::size_t axis, std::size_t n = 384) {
  std::vector<float> v(n, 0.0f);
  v[axis % n] = 1.0f;
  return v;
}

inline ChunkRecord prose(std::string source, std::string path, std::string id, std::string text,
                         std::uint64_t ordinal = 0) {
  ChunkRecord r;
  r.id = std::move(id);
  r.source_id = std::move(source);
  r.relative_path = std::move(path);
  r.text = std::move(text);
  r.context_header = "";
  r.origin = "local_folder";
  r.embedding = axis_vector(ordinal);
  r.ordinal = ordinal;
  return r;
}

inline ChunkRecord code(std::string source, std::string path, std::string id, std::string text,
                        std::uint64_t ordinal = 0) {
  ChunkRecord r = prose(std::move(source), std::move(path), std::move(id), std::move(text), ordinal);
  r.code = CodeSpan{"python", 1, 3};
  return r;
}

template <class T>
T must(DbResult<T> result) {
  if (!result) {
    ADD_FAILURE() << "store call failed: " << result.error().to_string();
    std::abort();
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir();
    reopen();
  }
  void TearDown() override {
    store_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::filesystem::path db_path() const { return dir_ / std::string(kDatabaseFileName); }
  void reopen() {
    store_.reset();
    auto opened = Store::open(db_path());
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    store_.emplace(std::move(*opened));
  }
  Store& s() { return *store_; }
  Connection& db() { return store_->connection(); }

  // A single integer value (the first column of the first row), or -999 when there is none.
  template <class... Args>
  std::int64_t q(std::string_view sql, const Args&... args) {
    auto st = db().prepare(sql);
    EXPECT_TRUE(st.has_value()) << sql << ": " << st.error().to_string();
    if (!st) return -999;
    EXPECT_TRUE(st->bind_all(args...).has_value());
    auto row = st->step();
    EXPECT_TRUE(row.has_value()) << sql;
    if (!row || !*row || st->is_null(0)) return -999;
    auto v = st->int64(0);
    return v ? *v : -999;
  }
  // A single text value, or none when there is no row or the value is NULL.
  template <class... Args>
  std::optional<std::string> qt(std::string_view sql, const Args&... args) {
    auto st = db().prepare(sql);
    EXPECT_TRUE(st.has_value()) << sql;
    if (!st) return std::nullopt;
    EXPECT_TRUE(st->bind_all(args...).has_value());
    auto row = st->step();
    if (!row || !*row || st->is_null(0)) return std::nullopt;
    auto v = st->text(0);
    return v ? std::optional<std::string>(*v) : std::nullopt;
  }
  // Every row's first column as text.
  template <class... Args>
  std::vector<std::string> qcol(std::string_view sql, const Args&... args) {
    std::vector<std::string> out;
    auto st = db().prepare(sql);
    EXPECT_TRUE(st.has_value()) << sql;
    if (!st) return out;
    EXPECT_TRUE(st->bind_all(args...).has_value());
    while (true) {
      auto row = st->step();
      if (!row || !*row) break;
      out.push_back(st->is_null(0) ? std::string("<null>") : *st->text(0));
    }
    return out;
  }
  void exec(std::string_view sql) {
    auto r = db().execute_batch(sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().to_string();
  }
  // Runs the FTS5 consistency check of chunks_fts against the chunks table.
  bool chunks_fts_consistent() {
    return db().execute_batch("INSERT INTO chunks_fts(chunks_fts, rank) VALUES ('integrity-check', 1)").has_value();
  }
  std::int64_t fts_hits(std::string_view table, std::string_view match) {
    std::string sql = "SELECT COUNT(*) FROM " + std::string(table) + " WHERE " + std::string(table) + " MATCH ?1";
    return q(sql, match);
  }

  void add_folder(std::string_view id, std::string_view display = "") {
    ASSERT_OK(s().upsert_source(id, display.empty() ? id : display, "local_only"));
  }

  std::filesystem::path dir_;
  std::optional<Store> store_;
};

}  // namespace velmorrith::store::testing
