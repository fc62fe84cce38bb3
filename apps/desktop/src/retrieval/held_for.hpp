#pragma once
// Why a folder's work waits, written once: each reason's text (the folder list's "held_for" and
// "after_session", the "reason" of a "folder-index-paused-event"), the work it holds back, and,
// by its row's place, the order in which a folder's row names the reasons that hold it (a live
// session first: nothing of the folder runs before it ends). Every decision over the reasons is
// a loop over `kHoldReasons`.
//
// Thread safety: constants and pure functions only.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace velmorrith::desktop::retrieval {

// The work on a folder that a reason can hold back, one bit each.
enum class FolderWork : std::uint8_t {
  first_pass = 1U << 0,       // a grant's first pass, from the grant until its end
  waiting_changes = 1U << 1,  // the watcher's changes, waiting for their batch to start
  launch_pass = 1U << 2,      // the launch catch-up's pass over a folder whose first pass never ended
  reading = 1U << 3,          // text recognition of the files waiting for it
};
[[nodiscard]] constexpr std::uint8_t operator|(FolderWork a, FolderWork b) {
  return static_cast<std::uint8_t>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
[[nodiscard]] constexpr std::uint8_t operator|(std::uint8_t a, FolderWork b) {
  return static_cast<std::uint8_t>(a | static_cast<std::uint8_t>(b));
}

enum class HeldFor : std::uint8_t { live_session, model_download, turn, catch_up, low_battery };

struct HoldReason {
  HeldFor reason;
  std::string_view text;
  std::uint8_t holds;  // the `FolderWork` bits it holds back
};

// In the order a folder's row names them.
inline constexpr HoldReason kHoldReasons[] = {
    // A live session pins the granted folders: every pass holds between its batches.
    {HeldFor::live_session, "live_session",
     FolderWork::first_pass | FolderWork::waiting_changes | FolderWork::launch_pass | FolderWork::reading},
    // Granted before the embedder came: the first pass waits for the model's download.
    {HeldFor::model_download, "model_download", static_cast<std::uint8_t>(FolderWork::first_pass)},
    // Behind the few grants that run at once (`kRunningGrants`).
    {HeldFor::turn, "turn", static_cast<std::uint8_t>(FolderWork::first_pass)},
    // Its first indexing did not end before the program last closed: until the launch catch-up
    // comes to it.
    {HeldFor::catch_up, "catch_up", static_cast<std::uint8_t>(FolderWork::launch_pass)},
    // The computer runs on a low battery: work waiting to start holds, and so does the launch's
    // pass; a grant's running pass goes on.
    {HeldFor::low_battery, "low_battery",
     FolderWork::waiting_changes | FolderWork::launch_pass | FolderWork::reading},
};
inline constexpr std::size_t kHoldReasonCount = std::size(kHoldReasons);

[[nodiscard]] constexpr std::size_t hold_index(HeldFor reason) {
  for (std::size_t i = 0; i < kHoldReasonCount; ++i) {
    if (kHoldReasons[i].reason == reason) return i;
  }
  return kHoldReasonCount;
}

// Each row names its own reason: the enum is the table's index.
[[nodiscard]] constexpr bool rows_in_enum_order() {
  for (std::size_t i = 0; i < kHoldReasonCount; ++i) {
    if (static_cast<std::size_t>(kHoldReasons[i].reason) != i) return false;
  }
  return true;
}
static_assert(rows_in_enum_order(), "kHoldReasons lists each HeldFor once, in the enum's order");
static_assert(kHoldReasonCount <= 8, "a set of reasons is one byte");

// A set of reasons as one byte (bit i: kHoldReasons[i]), as a watcher's status publishes it; 0 is
// none.
[[nodiscard]] constexpr std::uint8_t held_bit(HeldFor reason) {
  return static_cast<std::uint8_t>(1U << hold_index(reason));
}

[[nodiscard]] constexpr std::string_view hold_text(HeldFor reason) { return kHoldReasons[hold_index(reason)].text; }

[[nodiscard]] constexpr bool holds(HeldFor reason, FolderWork work) {
  return (kHoldReasons[hold_index(reason)].holds & static_cast<std::uint8_t>(work)) != 0;
}

// What a row says of `work` held by the reasons in `held`: the first of them, in the table's
// order, that holds such work back, and, when that is the live session, the next one (what the
// work waits for once the session ends). Reasons that do not hold such work are not named.
struct NamedHold {
  std::optional<std::string> held_for;
  std::optional<std::string> after_session;
};
[[nodiscard]] inline NamedHold name_hold(std::uint8_t held, FolderWork work) {
  NamedHold out;
  for (std::size_t i = 0; i < kHoldReasonCount; ++i) {
    const HoldReason& row = kHoldReasons[i];
    if ((held & (1U << i)) == 0 || !holds(row.reason, work)) continue;
    if (!out.held_for) {
      out.held_for = std::string(row.text);
      if (row.reason != HeldFor::live_session) break;
    } else {
      out.after_session = std::string(row.text);
      break;
    }
  }
  return out;
}

}  // namespace velmorrith::desktop::retrieval
