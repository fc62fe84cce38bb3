#pragma once
// The wire form of the retrieval family's replies and of the live-answer event: the verdict of
// the transcript-repair gate, the machine capability, the inference engine's readiness, the
// local search hits, and the evidence records (`EvidencePassage`, `PassageMatchBand`,
// `InstantCard`, `BestPassage`, `LiveAnswerContextPayload` with its `LatencyMarks`). Compact JSON
// objects, members in the order written here. Absent optional members of the evidence records
// are left out (never null), and a flag marked "only when true" is left out when false.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmorrith/core-algo/repair/gate.hpp"
#include "velmorrith/local-retrieval/probe.hpp"
#include "velmorrith/local-retrieval/search_hit.hpp"
#include "velmorrith/local-retrieval/store/records.hpp"
#include "velmorrith/support/json.hpp"
#include "wire/wire.hpp"

namespace velmorrith::desktop::wire {

// {"kind":"unchanged"} | {"kind":"accepted","repaired":...} |
// {"kind":"rejectedHallucination","reason":...}
[[nodiscard]] std::string write(const repair::RepairVerdict& verdict);

// ---- machine capability

struct MachineCapability {
  std::uint64_t logical_cores = 0;
  unsigned __int128 measured_p95_ms = 0;  // written whole, however wide
  std::string tier;                       // "S", "M", "L", "XL"
  bool strategy_implemented = true;
  bool low_ram_mode = false;
  std::uint64_t total_memory_mb = 0;      // whole MiB, rounded down
};
// Seconds x 1,000 + nanoseconds / 1,000,000, rounded down.
[[nodiscard]] unsigned __int128 whole_ms(std::uint64_t seconds, std::uint32_t nanoseconds);
[[nodiscard]] MachineCapability machine_capability(const probe::ProbeReport& report);
// logical_cores, measured_p95_ms, tier, strategy_implemented, low_ram_mode, total_memory_mb.
[[nodiscard]] std::string write(const MachineCapability& capability);

// {"ready":<bool>}, the reply of local_ai_engine_status and local_ai_engine_retry; when not
// ready and the last start's failure is known, "error" carries it in plain words.
[[nodiscard]] std::string write_engine_status(bool ready, std::optional<std::string_view> error = std::nullopt);

// ---- platform support

// The reply of platform_support: false only when this computer is refused.
struct PlatformSupport {
  bool supported = true;
};
// {"supported":…}
[[nodiscard]] std::string write(const PlatformSupport& s);

// ---- local search

// {"language", "lineStart", "lineEnd"}: camelCase, also inside the snake_case search hit and
// inside the evidence records.
void write(json::Writer& w, const store::CodeSpan& code);

// One local search hit: chunk_id, source_id, relative_path, text, context_header, origin,
// score (null when not finite), cloud_read_grant_id, injection_flag, page, then "code" only for a
// code chunk and "read_with_cloud" only when true.
struct LocalSearchHit {
  const search::SearchHit& hit;
  const std::optional<std::string>& cloud_read_grant_id;
  const std::optional<std::string>& injection_flag;
};
void write(json::Writer& w, const LocalSearchHit& h);
[[nodiscard]] std::string write(std::span<const LocalSearchHit> hits);

// ---- evidence records

struct EvidencePassage {
  std::string chunk_id;
  std::string text;
  std::string context_header;
  std::string origin;  // "synced_bundle" or "local_folder"
  std::optional<std::string> source_id;
  std::optional<std::string> grant_id;  // a local folder's cloud-read consent
  std::string relative_path;
  std::optional<std::uint32_t> page;
  std::optional<store::CodeSpan> code;
  bool read_with_cloud = false;  // only when true
};

enum class MatchBand : std::uint8_t { strong = 0, good = 1, weak = 2 };
inline constexpr std::array<std::string_view, 3> kMatchBand{"strong", "good", "weak"};
[[nodiscard]] std::string_view name(MatchBand band);

struct PassageMatchBand {
  std::string chunk_id;
  MatchBand band = MatchBand::weak;
};

// The card of an instant answer. `bridge` is a second card that leads to the answer; as the
// live answer makes them, a bridge card has neither a bridge nor an older version of its own.
struct InstantCard {
  std::string chunk_id;
  std::string text;
  std::string context_header;
  std::string passage;
  bool kept_local = false;
  std::string relative_path;
  std::string source_id;
  bool cloud_read = false;
  std::optional<std::string> cloud_read_grant_id;
  std::optional<std::uint32_t> page;
  std::optional<store::CodeSpan> code;
  bool read_with_cloud = false;  // only when true
  std::unique_ptr<InstantCard> bridge;
  std::optional<std::string> older_version;  // the relative path this passage supersedes

  InstantCard() = default;
  InstantCard(const InstantCard& other);
  InstantCard& operator=(const InstantCard& other);
  InstantCard(InstantCard&&) noexcept = default;
  InstantCard& operator=(InstantCard&&) noexcept = default;
};

// The reply of local_best_passage: the card's members, then the five flags and the two lists,
// in one flat object.
struct BestPassage {
  InstantCard card;
  bool closest_only = false;
  bool closest_only_in_private = false;
  bool cloud_would_refine = false;
  bool reasoning_heavy = false;
  bool relevant = false;
  std::vector<PassageMatchBand> match_bands;
  std::vector<EvidencePassage> evidence;
};

void write_value(json::Writer& w, const EvidencePassage& p);
void write_value(json::Writer& w, const PassageMatchBand& b);
void write_value(json::Writer& w, const InstantCard& c);
void write_value(json::Writer& w, const BestPassage& b);
// The reply text: the object, or null when no passage answers.
[[nodiscard]] std::string write(const std::optional<BestPassage>& best);

// ---- live-answer context event

inline constexpr std::string_view kLiveAnswerContextEvent = "live-answer-context-event";

// Microseconds since the transcript pump's reference instant (see session_clock_us).
struct LatencyMarks {
  std::int64_t t2_final = 0;
  std::int64_t t3_cascade_resolved = 0;
  std::int64_t t3_trigger_resolved = 0;
  std::int64_t t4_retrieval_started = 0;
  std::int64_t t5_retrieval_and_route_done = 0;
};
void write_value(json::Writer& w, const LatencyMarks& m);

struct LiveAnswerContextPayload {
  AudioSource source = AudioSource::Mic;
  std::string normalized_text;
  std::optional<std::string> searched_as;
  std::optional<std::string> asked_as;  // absent when it equals normalized_text
  std::string correlation_id;
  std::vector<EvidencePassage> evidence;
  std::vector<PassageMatchBand> match_bands;
  std::vector<std::string> candidate_keyterms;
  std::vector<std::string> retrieved_titles;
  bool needs_repair = false;
  std::optional<InstantCard> instant_card;  // written as null when absent
  bool closest_only = false;
  bool closest_only_in_private = false;
  AnswerPath answer_path = AnswerPath::instant_only;
  bool reasoning_heavy = false;
  std::optional<double> retrieval_confidence;  // null when absent or not finite
  bool retrieval_confidence_marginal = false;
  LatencyMarks latency_marks;
};
[[nodiscard]] std::string write(const LiveAnswerContextPayload& p);

}  // namespace velmorrith::desktop::wire
