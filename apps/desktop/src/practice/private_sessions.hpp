#pragma once
// The private sessions store: "private-sessions.sqlite3", one connection behind one lock. It
// holds the history of finished sessions (a row per session, a row per question item) and every
// practice attempt. Every operation takes the lock for its whole run, so two operations never
// interleave; database failures are reported as the engine's own message text.
//
// A missing file is made anew, without a word: SQLite, told to create the file, cannot tell a
// first start from a user who moved the file away on purpose (which the start's stop message for
// a store that does not open invites), and both are answered by a new, empty history. A file
// that is there is never taken as new: one found empty is kept aside and told (app/store_files.hpp),
// and one that does not open stops the start, left where it is.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmorrith/local-retrieval/store/sqlite.hpp"
#include "velmorrith/support/clock.hpp"
#include "velmorrith/support/json.hpp"
#include "velmorrith/support/mutex.hpp"
#include "wire/wire_practice.hpp"

namespace velmorrith::desktop::practice {

inline constexpr std::string_view kPrivateSessionsFileName = "private-sessions.sqlite3";

class PrivateSessions {
 public:
  using Guard = support::PoisonableMutex<store::Connection>::Guard;

  // Opens (creating when missing) the file, turns on foreign keys and secure delete, and creates
  // whatever part of the schema is missing. The error is the engine's message.
  [[nodiscard]] static std::expected<std::shared_ptr<PrivateSessions>, std::string> open(
      const std::filesystem::path& path, std::shared_ptr<support::Clock> clock = nullptr);

  // Exclusive use of the connection; "private sessions lock poisoned" once a holder unwound.
  [[nodiscard]] std::expected<Guard, std::string> lock() { return db_.lock(); }

  // On a connection the caller has locked: removes every session (items go with them), then
  // prunes the asked attempts; the number of sessions removed.
  [[nodiscard]] static std::expected<std::int64_t, std::string> delete_all(store::Connection& db);

  // Empties the store: every session, every attempt, then VACUUM so no freed page keeps old
  // content. A failure leaves what the earlier steps did.
  [[nodiscard]] std::expected<void, std::string> wipe();

  // Removes the practice attempts made from one note source (a revoked folder, a forgotten
  // bundle, removed account data); the number removed.
  [[nodiscard]] std::expected<std::int64_t, std::string> delete_source_attempts(std::string_view source_id);

  [[nodiscard]] const support::Clock& clock() const { return *clock_; }

  PrivateSessions(store::Connection db, std::shared_ptr<support::Clock> clock)
      : clock_(std::move(clock)), db_("private sessions lock", std::move(db)) {}

 private:
  std::shared_ptr<support::Clock> clock_;
  support::PoisonableMutex<store::Connection> db_;
};

// ---- session history records

using wire::PrivateSessionItem;
using wire::NewPrivateSession;
using wire::PrivateSessionSummary;
using wire::PrivateSessionDetail;
using wire::PrivateSessionPage;
using wire::SessionCursor;

// ---- the six history commands' bodies; each takes the lock itself

[[nodiscard]] std::expected<std::string, std::string> save(PrivateSessions& store, const NewPrivateSession& session);
[[nodiscard]] std::expected<PrivateSessionPage, std::string> list(PrivateSessions& store,
                                                                  const std::optional<std::string>& before,
                                                                  std::optional<std::uint64_t> limit);
[[nodiscard]] std::expected<std::optional<PrivateSessionDetail>, std::string> get(PrivateSessions& store,
                                                                                  std::string_view id);
[[nodiscard]] std::expected<bool, std::string> remove(PrivateSessions& store, std::string_view id);
[[nodiscard]] std::expected<std::int64_t, std::string> remove_all(PrivateSessions& store);
[[nodiscard]] std::expected<std::int64_t, std::string> apply_retention(PrivateSessions& store,
                                                                        std::int64_t retention_days);

// The cutoff of a retention: now minus the days (none below 0); a product beyond the 64-bit
// range keeps everything (the lowest cutoff).
[[nodiscard]] std::int64_t retention_cutoff(std::int64_t now_ms, std::int64_t retention_days);

// On a locked connection: removes the 'asked' attempts whose question no stored session asks
// any more; the number removed.
[[nodiscard]] std::expected<std::int64_t, std::string> prune_asked_attempts(store::Connection& db);

}  // namespace velmorrith::desktop::practice
