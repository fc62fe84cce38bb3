/*
 * Writes retrieval results, repair verdicts, probe figures and the live-answer context as JSON
 * text. The functions that return a string own a json::Writer, and nested records are appended to
 * that same writer, so the key order is simply the order of the calls. Absent values take two
 * forms: write_if leaves the key out, while some fields are written as null, and changing one form
 * into the other changes what the receiver sees. machine_capability converts a probe report into
 * the record that is then written, and the copy operations of InstantCard duplicate the nested
 * card it owns.
 */
#include "wire/wire_retrieval.hpp"

#include <chrono>

namespace velmorrith::desktop::wire {

namespace {

// Leaves the key out entirely when there is no value. Use it only for keys the receiver may find
// missing; a field that must stay present needs an explicit null, as "instantCard" has.
template <class T>
void write_if(json::Writer& w, std::string_view key, const std::optional<T>& v) {
  if (v) w.key(key).value(*v);
}

// Strings are written directly, and other element types go to their write_value overload, chosen
// at compile time. An empty list still writes its key with an empty array.
template <class T>
void write_list(json::Writer& w, std::string_view key, const std::vector<T>& items) {
  w.key(key).begin_array();
  for (const T& item : items) {
    if constexpr (std::is_same_v<T, std::string>) {
      w.value(item);
    } else {
      write_value(w, item);
    }
  }
  w.end_array();
}

// The card's members, without the braces, so that BestPassage can continue the same object.
void write_card_members(json::Writer& w, const InstantCard& c) {
  w.key("chunkId").value(c.chunk_id);
  w.key("text").value(c.text);
  w.key("contextHeader").value(c.context_header);
  w.key("passage").value(c.passage);
  w.key("keptLocal").value(c.kept_local);
  w.key("relativePath").value(c.relative_path);
  w.key("sourceId").value(c.source_id);
  w.key("cloudRead").value(c.cloud_read);
  write_if(w, "cloudReadGrantId", c.cloud_read_grant_id);
  write_if(w, "page", c.page);
  if (c.code) {
    w.key("code");
    write(w, *c.code);
  }
  // Written only when true, so a missing key means false. The evidence and search hit writers
  // treat the flag the same way.
  if (c.read_with_cloud) w.key("readWithCloud").value(true);
  // The bridge is a whole card in its own braces, so this recurses through write_value and ends at
  // a card that has no bridge.
  if (c.bridge) {
    w.key("bridge");
    write_value(w, *c.bridge);
  }
  write_if(w, "olderVersion", c.older_version);
}

}  // namespace

std::string write(const repair::RepairVerdict& verdict) {
  json::Writer w;
  w.begin_object();
  if (std::holds_alternative<repair::Unchanged>(verdict)) {
    w.key("kind").value("unchanged");
  } else if (const auto* a = std::get_if<repair::Accepted>(&verdict)) {
    w.key("kind").value("accepted").key("repaired").value(a->repaired);
  } else {
    // Reached once the other two alternatives are ruled out. std::get throws if the verdict holds
    // something else, so a new alternative needs its own branch above.
    w.key("kind").value("rejectedHallucination").key("reason").value(std::get<repair::Rejected>(verdict).reason);
  }
  w.end_object();
  return w.take();
}

// ---- machine capability

unsigned __int128 whole_ms(std::uint64_t seconds, std::uint32_t nanoseconds) {
  // Widened before multiplying, so no 64-bit number of seconds can overflow. The nanoseconds are
  // cut, not rounded: 2 seconds and 345678901 nanoseconds give 2345.
  return static_cast<unsigned __int128>(seconds) * 1000u + nanoseconds / 1'000'000u;
}

MachineCapability machine_capability(const probe::ProbeReport& report) {
  MachineCapability c;
  c.logical_cores = report.logical_cores;
  // A negative duration is raised to zero first, because the unsigned casts below would turn it
  // into a huge number.
  const auto p95 = report.p95 < std::chrono::nanoseconds::zero() ? std::chrono::nanoseconds::zero() : report.p95;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(p95);
  // After whole seconds are taken away the rest is below 1000000000 nanoseconds, which fits in 32
  // bits.
  c.measured_p95_ms = whole_ms(static_cast<std::uint64_t>(secs.count()),
                               static_cast<std::uint32_t>((p95 - secs).count()));
  c.tier = probe::tier_name(report.tier);
  c.strategy_implemented = report.strategy_implemented;
  c.low_ram_mode = report.low_ram;
  // The shift divides by 1048576 and drops the remainder: 8589934592 bytes give 8192.
  c.total_memory_mb = report.total_memory_bytes >> 20;
  return c;
}

std::string write(const MachineCapability& c) {
  json::Writer w;
  w.begin_object();
  w.key("logical_cores").value(c.logical_cores);
  w.key("measured_p95_ms").value_u128(c.measured_p95_ms);
  w.key("tier").value(c.tier);
  w.key("strategy_implemented").value(c.strategy_implemented);
  w.key("low_ram_mode").value(c.low_ram_mode);
  w.key("total_memory_mb").value(c.total_memory_mb);
  w.end_object();
  return w.take();
}

std::string write(const PlatformSupport& s) {
  json::Writer w;
  w.begin_object().key("supported").value(s.supported).end_object();
  return w.take();
}

std::string write_engine_status(bool ready, std::optional<std::string_view> error) {
  json::Writer w;
  w.begin_object().key("ready").value(ready);
  // An error given together with ready is dropped, and when not ready without an error the key is
  // left out.
  if (!ready && error) w.key("error").value(*error);
  w.end_object();
  return w.take();
}

// ---- evidence records

std::string_view name(MatchBand band) {
  // A writer has no failure of its own: a band number past the three is the weakest.
  const auto i = static_cast<std::size_t>(band);
  return i < kMatchBand.size() ? kMatchBand[i] : kMatchBand.back();
}

// The bridge is held through a unique pointer, so the copy is written by hand and clones it,
// recursively through this same constructor. A new member has to be added to this list as well, or
// copies would silently lose its value.
InstantCard::InstantCard(const InstantCard& o)
    : chunk_id(o.chunk_id),
      text(o.text),
      context_header(o.context_header),
      passage(o.passage),
      kept_local(o.kept_local),
      relative_path(o.relative_path),
      source_id(o.source_id),
      cloud_read(o.cloud_read),
      cloud_read_grant_id(o.cloud_read_grant_id),
      page(o.page),
      code(o.code),
      read_with_cloud(o.read_with_cloud),
      bridge(o.bridge ? std::make_unique<InstantCard>(*o.bridge) : nullptr),
      older_version(o.older_version) {}

InstantCard& InstantCard::operator=(const InstantCard& o) {
  // The full copy is made before this card is touched, then moved in. A copy that throws leaves
  // the card as it was, and assigning a card from its own bridge works because the bridge is
  // cloned before the old one is released.
  if (this != &o) *this = InstantCard(o);
  return *this;
}

void write_value(json::Writer& w, const EvidencePassage& p) {
  w.begin_object();
  w.key("chunkId").value(p.chunk_id);
  w.key("text").value(p.text);
  w.key("contextHeader").value(p.context_header);
  w.key("origin").value(p.origin);
  write_if(w, "sourceId", p.source_id);
  write_if(w, "grantId", p.grant_id);
  w.key("relativePath").value(p.relative_path);
  write_if(w, "page", p.page);
  if (p.code) {
    w.key("code");
    write(w, *p.code);
  }
  if (p.read_with_cloud) w.key("readWithCloud").value(true);
  w.end_object();
}

void write_value(json::Writer& w, const PassageMatchBand& b) {
  w.begin_object();
  w.key("chunkId").value(b.chunk_id);
  w.key("band").value(name(b.band));
  w.end_object();
}

void write_value(json::Writer& w, const InstantCard& c) {
  w.begin_object();
  write_card_members(w, c);
  w.end_object();
}

void write_value(json::Writer& w, const BestPassage& b) {
  w.begin_object();
  // The card's members go straight into this object, so the receiver sees one flat record and the
  // keys below must not repeat a key of the card.
  write_card_members(w, b.card);
  w.key("closestOnly").value(b.closest_only);
  w.key("closestOnlyInPrivate").value(b.closest_only_in_private);
  w.key("cloudWouldRefine").value(b.cloud_would_refine);
  w.key("reasoningHeavy").value(b.reasoning_heavy);
  w.key("relevant").value(b.relevant);
  write_list(w, "matchBands", b.match_bands);
  write_list(w, "evidence", b.evidence);
  w.end_object();
}

std::string write(const std::optional<BestPassage>& best) {
  // No result is the JSON text null, not an empty string, so the reply can still be parsed.
  if (!best) return "null";
  json::Writer w;
  write_value(w, *best);
  return w.take();
}

// ---- live-answer context event

void write_value(json::Writer& w, const LatencyMarks& m) {
  w.begin_object();
  w.key("t2Final").value(m.t2_final);
  w.key("t3CascadeResolved").value(m.t3_cascade_resolved);
  w.key("t3TriggerResolved").value(m.t3_trigger_resolved);
  w.key("t4RetrievalStarted").value(m.t4_retrieval_started);
  w.key("t5RetrievalAndRouteDone").value(m.t5_retrieval_and_route_done);
  w.end_object();
}

std::string write(const LiveAnswerContextPayload& p) {
  json::Writer w;
  w.begin_object();
  w.key("source").value(name(p.source));
  w.key("normalizedText").value(p.normalized_text);
  write_if(w, "searchedAs", p.searched_as);
  write_if(w, "askedAs", p.asked_as);
  w.key("correlationId").value(p.correlation_id);
  write_list(w, "evidence", p.evidence);
  write_list(w, "matchBands", p.match_bands);
  write_list(w, "candidateKeyterms", p.candidate_keyterms);
  write_list(w, "retrievedTitles", p.retrieved_titles);
  w.key("needsRepair").value(p.needs_repair);
  // The key is always present, with null when there is no card, unlike the optional texts above.
  w.key("instantCard");
  if (p.instant_card) {
    write_value(w, *p.instant_card);
  } else {
    w.null();
  }
  w.key("closestOnly").value(p.closest_only);
  w.key("closestOnlyInPrivate").value(p.closest_only_in_private);
  // No key is written before this call, so write_answer_path has to supply its own inside the open
  // object.
  write_answer_path(w, p.answer_path);
  w.key("reasoningHeavy").value(p.reasoning_heavy);
  w.key("retrievalConfidence").value(p.retrieval_confidence);
  w.key("retrievalConfidenceMarginal").value(p.retrieval_confidence_marginal);
  w.key("latencyMarks");
  write_value(w, p.latency_marks);
  w.end_object();
  return w.take();
}

void write(json::Writer& w, const store::CodeSpan& code) {
  w.begin_object();
  w.key("language").value(code.language);
  w.key("lineStart").value(code.line_start);
  w.key("lineEnd").value(code.line_end);
  w.end_object();
}

// Uses snake_case keys, unlike the cards and evidence passages, although the nested code span
// keeps its camelCase ones. The page key is written every time, while "code" and "read_with_cloud"
// appear only when they apply.
void write(json::Writer& w, const LocalSearchHit& h) {
  w.begin_object();
  w.key("chunk_id").value(h.hit.id);
  w.key("source_id").value(h.hit.source_id);
  w.key("relative_path").value(h.hit.relative_path);
  w.key("text").value(h.hit.text);
  w.key("context_header").value(h.hit.context_header);
  w.key("origin").value(h.hit.origin);
  w.key("score").value(h.hit.score);
  // A consent travels only with a kept folder's hit.
  w.key("cloud_read_grant_id");
  // For any other origin the grant id is replaced by null, even if the record holds one.
  if (h.hit.origin == "local_folder") {
    w.value(h.cloud_read_grant_id);
  } else {
    w.null();
  }
  w.key("injection_flag").value(h.injection_flag);
  w.key("page").value(h.hit.page);
  if (h.hit.code) {
    w.key("code");
    write(w, *h.hit.code);
  }
  if (h.hit.read_with_cloud) w.key("read_with_cloud").value(true);
  w.end_object();
}

// No hits give an empty array, and the hits keep the order in which they were passed.
std::string write(std::span<const LocalSearchHit> hits) {
  json::Writer w;
  w.begin_array();
  for (const auto& h : hits) write(w, h);
  w.end_array();
  return w.take();
}

}  // namespace velmorrith::desktop::wire
