// Cost of receiving a synced bundle, each beside the least the same work can cost, in one run:
//   - verify_manifest of a manifest with 100,000 part entries, against json::parse of the same
//     text plus one SHA-256 of its canonical bytes (goal: at most 2x);
//   - stage_part of a 2,000-chunk part into a real store file, against parsing the part, one
//     SHA-256 and a plain INSERT per row in one transaction (goal: at most 1.5x).
// Each side runs in its own child process, so the peak resident memory printed is its own.

#include <sodium.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "velmorrith/local-retrieval/bundle_parts.hpp"
#include "velmorrith/local-retrieval/store/store.hpp"
#include "velmorrith/support/base64.hpp"
#include "velmorrith/support/hash.hpp"
#include "velmorrith/support/json.hpp"

namespace {

namespace bp = velmorrith::bundle_parts;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Measured {
  double ms = 0;        // median wall time of one run
  long peak_kib = 0;    // peak resident set of the child
};

// Runs `body` `runs` times in a child process; the median time and the child's peak memory.
Measured in_child(int runs, const std::function<void()>& setup, const std::function<void()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    setup();
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
      auto t0 = Clock::now();
      body();
      times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(times.begin(), times.end());
    double median = times[times.size() / 2];
    if (::write(fds[1], &median, sizeof median) != sizeof median) ::_exit(2);
    ::_exit(0);
  }
  ::close(fds[1]);
  Measured m;
  if (::read(fds[0], &m.ms, sizeof m.ms) != sizeof m.ms) std::abort();
  ::close(fds[0]);
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  m.peak_kib = usage.ru_maxrss;
  return m;
}

struct Key {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  std::string hex() const { return velmorrith::hash::to_hex(std::span<const std::uint8_t>(pk, sizeof pk)); }
  std::string sign(std::string_view message) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
    return velmorrith::support::base64_encode(std::span<const std::uint8_t>(sig, sizeof sig));
  }
};

std::string signed_text(const bp::PartsManifest& m, const Key& key) {
  return "{\"manifest\":" + bp::write_manifest(m) + ",\"signature_base64\":\"" + key.sign(m.manifest_hash) + "\"}";
}

std::string embedding(std::size_t seed) {
  std::vector<float> v(384);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>((seed * 31 + i * 7) % 97) / 97.0f;
  return velmorrith::support::base64_encode(std::string_view(reinterpret_cast<const char*>(v.data()), v.size() * 4));
}

std::string big_part(std::size_t chunks) {
  velmorrith::json::Writer w;
  w.begin_object().key("chunks").begin_array();
  for (std::size_t i = 0; i < chunks; ++i) {
    w.begin_object();
    w.key("id").value("chunk-" + std::to_string(i));
    w.key("relative_path").value("docs/file-" + std::to_string(i / 20) + ".md");
    w.key("ordinal").value(static_cast<std::int64_t>(i % 20));
    w.key("text").value("Paragraph " + std::to_string(i) + " of the handbook explains how deployments are rolled back.");
    w.key("context_header").value("# Handbook > Deployments");
    w.key("embedding_base64").value(embedding(i));
    w.end_object();
  }
  w.end_array().end_object();
  return w.take();
}

void print(const char* what, const Measured& ours, const Measured& base, double goal) {
  std::printf("%-44s ours %9.2f ms %8ld KiB | baseline %9.2f ms %8ld KiB | ratio %.2f (goal <= %.1f)\n", what, ours.ms,
              ours.peak_kib, base.ms, base.peak_kib, ours.ms / base.ms, goal);
}


// Duplicate keys kept, as the record readers parse.
velmorrith::json::Options record_parse_options() {
  velmorrith::json::Options keep;
  keep.duplicate_keys = velmorrith::json::DuplicateKeys::keep;
  return keep;
}

// A manifest's own fields, for the knowledge base `kb`, with no parts yet.
bp::PartsManifest manifest_of(std::string kb) {
  bp::PartsManifest m;
  m.format = 2;
  m.knowledge_base_id = std::move(kb);
  m.index_version = 1;
  m.embedding_model_id = "all-MiniLM-L6-v2";
  return m;
}

// ---- a manifest of 100,000 part entries

void manifest_case(const Key& key) {
  bp::PartsManifest m = manifest_of("kb-bench");
  for (std::uint32_t i = 0; i < 100000; ++i) {
    m.parts.push_back({i, 2000, 4000000 + i, velmorrith::hash::sha256_hex(std::to_string(i))});
    m.chunk_count += 2000;
  }
  m.manifest_hash = bp::manifest_digest(m);
  const std::string manifest_text = signed_text(m, key);
  const std::string key_hex = key.hex();
  const std::string canonical_like = bp::write_manifest(m);  // same size class as the canonical bytes

  Measured ours = in_child(5, [] {}, [&] {
    auto v = bp::verify_manifest(manifest_text, key_hex);
    if (!v) std::abort();
  });
  const velmorrith::json::Options keep = record_parse_options();
  Measured base = in_child(5, [] {}, [&] {
    auto v = velmorrith::json::parse(manifest_text, keep);
    if (!v) std::abort();
    auto h = velmorrith::hash::sha256_hex(canonical_like);
    if (h.empty()) std::abort();
  });
  std::printf("manifest: %zu bytes, %zu entries\n", manifest_text.size(), m.parts.size());
  print("verify_manifest (100,000 entries)", ours, base, 2.0);
}

// ---- one 2,000-chunk part into a real store file

// The least staging a part can cost: parsing it, one SHA-256 and a plain INSERT per row, in one
// transaction.
void plain_staging(sqlite3* db, const std::string& part) {
  auto v = velmorrith::json::parse(part, record_parse_options());
  if (!v || velmorrith::hash::sha256_hex(part).empty()) std::abort();
  sqlite3_exec(db, "BEGIN; DELETE FROM staged;", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO staged VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)", -1, &insert, nullptr);
  std::int64_t seq = 0;
  for (const auto& chunk : *v->find("chunks")->if_array()) {
    auto blob = velmorrith::support::base64_decode(*chunk.find("embedding_base64")->if_string());
    sqlite3_bind_text(insert, 1, "kb", -1, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 2, seq++);
    sqlite3_bind_text(insert, 3, chunk.find("id")->if_string()->c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 4, chunk.find("relative_path")->if_string()->c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 5, *chunk.find("ordinal")->as_int64());
    sqlite3_bind_text(insert, 6, chunk.find("text")->if_string()->c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 7, chunk.find("context_header")->if_string()->c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_blob(insert, 8, blob->data(), static_cast<int>(blob->size()), SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
}

void part_case(const Key& key) {
  const std::string part = big_part(2000);
  bp::PartsManifest one = manifest_of("kb");
  one.chunk_count = 2000;
  one.parts = {{0, 2000, part.size(), velmorrith::hash::sha256_hex(part)}};
  one.manifest_hash = bp::manifest_digest(one);
  const std::string one_text = signed_text(one, key);
  const std::string key_hex = key.hex();

  char tmpl[] = "/tmp/bundle-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  std::optional<velmorrith::store::Store> store;
  Measured staged = in_child(
      5,
      [&] {
        auto s = velmorrith::store::Store::open(dir / "ours.sqlite3");
        if (!s) std::abort();
        store.emplace(std::move(*s));
      },
      [&] {
        if (!bp::begin(*store, "kb", one_text, key_hex)) std::abort();
        auto n = bp::stage_part(*store, "kb", 0, part);
        if (!n || *n != 2000) std::abort();
      });

  sqlite3* db = nullptr;
  Measured plain = in_child(
      5,
      [&] {
        if (sqlite3_open((dir / "plain.sqlite3").c_str(), &db) != SQLITE_OK) std::abort();
        sqlite3_exec(db,
                     "CREATE TABLE staged (source_id TEXT, seq INTEGER, id TEXT, relative_path TEXT, ordinal INTEGER,"
                     " text TEXT, context_header TEXT, embedding BLOB, PRIMARY KEY (source_id, seq))",
                     nullptr, nullptr, nullptr);
      },
      [&] { plain_staging(db, part); });
  std::printf("part: %zu bytes, 2,000 chunks\n", part.size());
  print("begin + stage_part (2,000 chunks)", staged, plain, 1.5);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

int main() {
  if (sodium_init() < 0) return 1;
  Key key;
  crypto_sign_keypair(key.pk, key.sk);
  manifest_case(key);
  part_case(key);
  return 0;
}
