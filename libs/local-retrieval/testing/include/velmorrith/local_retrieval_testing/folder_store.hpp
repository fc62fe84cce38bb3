#pragma once
// The index the indexing, folder-pass, embedding-stage and OCR-queue tests start from: a fresh
// store file in the test's folder holding one local-only source over a folder of its own, behind
// the index's lock, and the document helper the tests hand their passes.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "velmorrith/doc-extract/extract.hpp"
#include "velmorrith/local-retrieval/indexer.hpp"
#include "velmorrith/local-retrieval/store/store.hpp"
#include "velmorrith/local-retrieval/store/store_lock.hpp"

namespace velmorrith::local_retrieval_testing {

// The environment of a pass whose documents are read by the helper binary at `helper`, with the
// library's limits; the machine's own for everything else.
inline indexer::IndexEnvironment helper_environment(const std::filesystem::path& helper) {
  indexer::IndexEnvironment env;
  env.extraction.helper_path = helper;
  return env;
}

// Makes `root`, and opens `dir`/"local-retrieval.sqlite3" with the source `source` shown as
// `root` (its root path recorded too when `record_root`). The error is the failed step's text.
inline std::expected<std::unique_ptr<store::StoreLock>, std::string> open_folder_store(
    const std::filesystem::path& dir, std::string_view source, const std::filesystem::path& root, bool record_root) {
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return std::unexpected("cannot make " + root.string() + ": " + ec.message());
  auto opened = store::Store::open(dir / "local-retrieval.sqlite3");
  if (!opened) return std::unexpected(opened.error().to_string());
  if (auto r = opened->upsert_source(source, root.string(), "local_only"); !r) {
    return std::unexpected(r.error().to_string());
  }
  if (record_root) {
    if (auto r = opened->set_root_path(source, root.string()); !r) return std::unexpected(r.error().to_string());
  }
  return std::make_unique<store::StoreLock>("local index lock", std::move(*opened));
}

// The first column of the first row `sql` gives with `args` bound, under the store's lock; -1
// when there is no row or the store cannot be locked. A statement that cannot be prepared or
// bound fails the test.
template <class... Args>
std::int64_t count_rows(store::StoreLock& store, std::string_view sql, const Args&... args) {
  auto guard = store.lock();
  if (!guard) return -1;
  auto st = (*guard)->connection().prepare(sql);
  EXPECT_TRUE(st.has_value()) << sql;
  if (!st) return -1;
  EXPECT_TRUE(st->bind_all(args...).has_value());
  auto row = st->step();
  if (!row || !*row) return -1;
  return st->int64(0).value_or(-1);
}

}  // namespace velmorrith::local_retrieval_testing
