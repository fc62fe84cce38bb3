// Two costs of the device services against baselines run alongside, in one run:
//   1. device_sign through the device key store (a fresh store per call, its provider walk, the
//      Secret Service lookup of the key, OpenSSL's signature and our DER) against a bare libsecret
//      lookup of the same item plus OpenSSL parsing and signing with it (goal: at most 1.2);
//   2. the local data wipe on a retrieval store of 100,000 chunks with a private-sessions file
//      against the bare deletes, full-text resets and VACUUMs of copies of the same files
//      (goal: at most 1.5).
// The Secret Service is gnome-keyring in a private D-Bus session, as the tests use.
//
//   ./build/bench/device_wipe_bench [sign rounds, default 200]
#include <libsecret/secret.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "best_time.hpp"
#include "percentiles.hpp"
#include "account/account_data.hpp"
#include "account/device.hpp"
#include "kept/originals.hpp"
#include "practice/private_sessions.hpp"
#include "retrieval/retrieval_state.hpp"
#include "velmorrith/keystore/keystore.hpp"
#include "velmorrith/platform/secret_service_fixture.hpp"
#include "velmorrith/support/hash.hpp"

namespace {

using namespace velmorrith;
using namespace velmorrith::desktop;
namespace fs = std::filesystem;

using velmorrith::bench::median;
using velmorrith::bench::time_ms;

// Has to agree with the item the key store writes. With SECRET_SCHEMA_NONE libsecret matches the
// schema name as well as the attributes, so a difference in either would make the lookup find
// nothing and sign_bench abort. The null name ends the attribute list.
const SecretSchema kSchema = {
    "com.velmorrith.Credential",
    SECRET_SCHEMA_NONE,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"entry", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// The baseline signature: look the key up, parse it, sign the digest, keep the DER.
std::size_t bare_sign(std::string_view message) {
  GError* error = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(&kSchema, nullptr, &error, "service", "Velmorrith Device Key",
                                                          "entry", "pkcs8", nullptr);
  // Null without an error means that no item matched; both cases return 0, which the caller takes
  // as failure.
  if (value == nullptr) {
    if (error != nullptr) g_error_free(error);
    return 0;
  }
  gsize len = 0;
  // This points into the memory of value, and d2i advances the pointer as it parses. The value
  // must therefore stay referenced until parsing is done.
  const auto* der = reinterpret_cast<const unsigned char*>(secret_value_get(value, &len));
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &der, static_cast<long>(len));
  // The resulting key stands on its own, so the parsed structure and the secret can both be
  // released right after it, before the result is checked. Freeing a null structure is harmless.
  EVP_PKEY* key = p8 != nullptr ? EVP_PKCS82PKEY(p8) : nullptr;
  PKCS8_PRIV_KEY_INFO_free(p8);
  secret_value_unref(value);
  if (key == nullptr) return 0;
  const hash::Sha256Digest digest = hash::sha256(message);
  unsigned char sig[80];
  // Goes in as the capacity of the buffer and comes back as the length of the signature. A key
  // whose signature cannot fit makes the signing call fail, and the function returns 0.
  std::size_t sig_len = sizeof sig;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  // EVP_PKEY_sign does no hashing of its own here, which is why it is handed the digest and not
  // the message.
  const bool ok = EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_sign(ctx, sig, &sig_len, digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok ? sig_len : 0;
}

void sign_bench(int rounds) {
  // A local that lives until the function returns, so the private keyring stays up for every
  // round.
  auto bus = platform::credentials::testing::SecretSession::start(true);
  if (!bus) {
    std::printf("device_sign: skipped, the private keyring did not start: %s\n", bus.error().message.c_str());
    return;
  }
  auto secrets = platform::credentials::secret_service_store();
  // The key is made before any timing, so its creation is not counted. It is also the item that
  // bare_sign looks up.
  if (!keystore::device_key_store(secrets)->ensure_key_pair()) {
    std::printf("device_sign: skipped, no key could be made\n");
    return;
  }
  const std::string message = "a challenge from the account service, 64 bytes or so of it......";
  std::vector<double> ours, bare;
  for (int i = 0; i < rounds; ++i) {
    // Alternated, so a slower stretch of the shared machine weighs on both.
    ours.push_back(time_ms([&] {
      auto sig = keystore::device_key_store(secrets)->sign(
          std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
      // A failed signature stops the program, so a quick failure can never pull the median down.
      if (!sig) std::abort();
    }));
    bare.push_back(time_ms([&] {
      if (bare_sign(message) == 0) std::abort();
    }));
  }
  const double o = median(ours), b = median(bare);
  std::printf("device_sign (median of %d): ours %.3f ms, bare lookup + sign %.3f ms, ratio %.2f (goal <= 1.2)\n", rounds, o,
              b, o / b);
}

// ---- the wipe

void exec(sqlite3* db, const char* sql) {
  // sqlite3_exec runs the statements of one string in order and stops at the first failure.
  // Aborting then means a half-done baseline is never timed.
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql, err != nullptr ? err : "?");
    std::abort();
  }
}

// Writes 1,000 files of 100 chunks, which makes the 100,000, plus 1,000 egress records and 500
// sessions of ten items each. The store and the sessions close when the function returns, which
// has to happen before the files are copied.
void build_fixture(const fs::path& dir) {
  fs::create_directories(dir);
  auto opened = store::Store::open(dir / store::kDatabaseFileName);
  if (!opened) std::abort();
  store::Store& s = *opened;
  // The source is registered first, because every chunk below refers to it by the id "notes".
  if (!s.upsert_source("notes", "/home/me/notes", "local_only")) std::abort();
  // All chunks share one vector: the wipe is measured on the amount of data, not on what the
  // vectors say.
  std::vector<float> embedding(384, 0.05f);
  for (int file = 0; file < 1000; ++file) {
    std::vector<store::ChunkRecord> records;
    const std::string path = "doc-" + std::to_string(file) + ".md";
    for (int i = 0; i < 100; ++i) {
      store::ChunkRecord r;
      // Path and ordinal together keep ids unique across files, as in "doc-3.md#7".
      r.id = path + "#" + std::to_string(i);
      r.source_id = "notes";
      r.relative_path = path;
      r.text = "Paragraph " + std::to_string(i) + " of " + path + ": the crane lifts the load while the operator watches.";
      r.context_header = "Notes";
      r.origin = "local_folder";
      r.embedding = embedding;
      r.ordinal = static_cast<std::uint64_t>(i);
      records.push_back(std::move(r));
    }
    if (!s.replace_file_chunks("notes", path, records, std::nullopt)) std::abort();
  }
  for (int i = 0; i < 1000; ++i) (void)s.record_egress("api.example", "outbound", 100, "transcription", "content");
  auto sessions = practice::PrivateSessions::open(dir / practice::kPrivateSessionsFileName);
  if (!sessions) std::abort();
  for (int i = 0; i < 500; ++i) {
    practice::NewPrivateSession ns;
    ns.ended_at_ms = 1'700'000'000'000 + i;
    for (int q = 0; q < 10; ++q) ns.items.push_back({"answered", "question " + std::to_string(q), "an answer"});
    // Both counts match the ten answered items pushed just above.
    ns.questions = ns.answered = 10;
    if (!practice::save(**sessions, ns)) std::abort();
  }
}

void copy_fixture(const fs::path& from, const fs::path& to) {
  // Clears what the previous round left, including any side files of SQLite; copy_file would also
  // refuse to overwrite an existing target. Only the two main database files are copied, so the
  // fixture must be closed: SQLite can hold recent commits in a log beside an open database.
  fs::remove_all(to);
  fs::create_directories(to);
  fs::copy_file(from / store::kDatabaseFileName, to / store::kDatabaseFileName);
  fs::copy_file(from / practice::kPrivateSessionsFileName, to / practice::kPrivateSessionsFileName);
}

double ours_wipe(const fs::path& dir) {
  auto opened = store::Store::open(dir / store::kDatabaseFileName);
  auto sessions = practice::PrivateSessions::open(dir / practice::kPrivateSessionsFileName);
  if (!opened || !sessions) std::abort();
  // Takes over the opened store by move. The embedder factory only returns an error, so no model
  // is loaded for this run.
  retrieval::RetrievalState retrieval(std::move(*opened), support::system_clock(), [] {
    return std::expected<std::shared_ptr<embedding::Embedder>, std::string>(std::unexpected(std::string("none")));
  });
  // Sign-in data and the key for the originals go to a store in memory, which keeps a real keyring
  // out of the wipe.
  auto secrets = std::make_shared<platform::credentials::MemorySecretStore>();
  kept::OriginalsState originals(dir, dir, keystore::originals_key_target(secrets), nullptr);
  account::SessionSecretStore sign_in(secrets);
  // Only the wipe itself is timed; opening the databases and building the state objects happen
  // before the clock starts, as the opens do in bare_wipe.
  return time_ms([&] {
    if (auto r = account::wipe_local_data(dir, **sessions, retrieval, originals, sign_in); !r) {
      std::fprintf(stderr, "wipe: %s\n", r.error().c_str());
      std::abort();
    }
  });
}

double bare_wipe(const fs::path& dir) {
  sqlite3* index = nullptr;
  sqlite3* history = nullptr;
  if (sqlite3_open((dir / store::kDatabaseFileName).c_str(), &index) != SQLITE_OK ||
      sqlite3_open((dir / practice::kPrivateSessionsFileName).c_str(), &history) != SQLITE_OK) {
    std::abort();
  }
  // The same tables the wipe empties, named once beforehand.
  std::vector<std::string> tables;
  sqlite3_stmt* st = nullptr;
  // Leaves out SQLite's internal tables and, by prefix, the full-text tables with the shadow
  // tables behind them, such as chunks_fts_data. Those are emptied by their own command below, not
  // by plain deletes.
  sqlite3_prepare_v2(index,
                     "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' AND name NOT LIKE "
                     "'chunks_fts%' AND name NOT LIKE 'code_terms_fts%'",
                     -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  const double ms = time_ms([&] {
    // With secure_delete on, SQLite overwrites deleted content with zeros. VACUUM cannot run
    // inside a transaction, and none is open here.
    exec(history, "PRAGMA secure_delete = ON; PRAGMA foreign_keys = ON; DELETE FROM private_sessions; "
                  "DELETE FROM practice_attempts; VACUUM");
    // The store's own rules: foreign keys enforced (its tables cascade from their sources).
    exec(index, "PRAGMA foreign_keys = ON; PRAGMA secure_delete = ON; BEGIN; PRAGMA defer_foreign_keys = ON");
    // The tables come in schema order, so a parent may be emptied before its children. Deferred
    // foreign keys put the check off until COMMIT, when all of them are empty. That setting lasts
    // for one transaction and so follows BEGIN, whereas foreign_keys has no effect inside a
    // transaction and so precedes it.
    for (const std::string& t : tables) exec(index, ("DELETE FROM \"" + t + "\"").c_str());
    // The delete-all command drops a full-text index in one step, within the same transaction as
    // the deletes. VACUUM has to wait for the COMMIT, and then rebuilds the file without the freed
    // pages.
    exec(index, "INSERT INTO chunks_fts(chunks_fts) VALUES ('delete-all'); "
                "INSERT INTO code_terms_fts(code_terms_fts) VALUES ('delete-all'); COMMIT; VACUUM");
  });
  sqlite3_close(index);
  sqlite3_close(history);
  return ms;
}

void wipe_bench() {
  // The process id in the name keeps runs at the same time out of each other's folders.
  const fs::path root = fs::temp_directory_path() / ("velmorrith-wipe-bench-" + std::to_string(::getpid()));
  std::printf("building the 100,000-chunk store ...\n");
  build_fixture(root / "fixture");
  std::printf("store %.1f MiB\n", static_cast<double>(fs::file_size(root / "fixture" / store::kDatabaseFileName)) / 1048576.0);
  std::vector<double> ours, bare;
  // Each wipe empties its files, so both sides get a fresh copy in each round, made outside the
  // timed part. The sides take turns, so a slow spell of the machine tends to affect both.
  for (int i = 0; i < 5; ++i) {
    copy_fixture(root / "fixture", root / "ours");
    ours.push_back(ours_wipe(root / "ours"));
    copy_fixture(root / "fixture", root / "bare");
    bare.push_back(bare_wipe(root / "bare"));
  }
  const double o = median(ours), b = median(bare);
  std::printf("desktop_wipe_local_data (median of 5): ours %.1f ms, bare deletes + VACUUM %.1f ms, ratio %.2f (goal <= 1.5)\n",
              o, b, o / b);
  fs::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, so "abc" and "3" both become 10 rounds, while
  // "500" stays 500.
  const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
  // A skipped signing part only returns, so the wipe is still measured when no keyring could be
  // started.
  sign_bench(rounds);
  wipe_bench();
  return 0;
}
