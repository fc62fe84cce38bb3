// The evidence shown with an answer (cards, the origin filter, the best-passage query), the
// flags and bands of the answering core, the bridge retrieval's merge, and the scoring entry
// points of the retrieval state over its model slots.
#include <unistd.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_context.hpp"
#include "base/states.hpp"
#include "live/capture_session.hpp"
#include "retrieval/live_evidence.hpp"
#include "models/models.hpp"
#include "retrieval/folder_grants.hpp"
#include "retrieval/retrieval.hpp"
#include "retrieval/retrieval_state.hpp"
#include "retrieval/search_answer.hpp"
#include "support/temp_dir.hpp"
#include "support/test_embedder.hpp"
#include "velmorrith/core-algo/policy/turn/normalize.hpp"
#include "velmorrith/local-retrieval/embedding.hpp"
#include "velmorrith/local-retrieval/inference.hpp"
#include "velmorrith/platform/ai_engine.hpp"
#include "velmorrith/platform/onnx_runtime.hpp"
#include "velmorrith/platform/shell_testing.hpp"
#include "velmorrith/support/clock.hpp"
#include "velmorrith/support/diag.hpp"
#include "wire/wire_retrieval.hpp"

namespace fs = std::filesystem;
namespace shell = velmorrith::platform::shell;
namespace ia = velmorrith::instant_answer;
namespace store = velmorrith::store;
namespace models = velmorrith::desktop::models;
namespace support = velmorrith::support;
using namespace velmorrith::desktop;
using namespace velmorrith::desktop::live;
using namespace std::chrono_literals;
using retrieval::EvidencePassage;
using retrieval::InstantCard;
using retrieval::LocalHit;
using retrieval::SearchAnswer;

namespace {

// Fixes the folder name's stem so that tests, and SlotWorld as a plain member, can create their
// own scratch folder without arguments.
struct Temp : velmorrith::desktop::testing_live::TempDir {
  Temp() : TempDir("velmorrith-evidence") {}
};

// Builds a hit whose other fields follow from the id, so "new" gets the path docs/new.md and the
// source "src". The grant has three states that matter to the tests: absent, empty and a real id.
// An absent grant and an empty one are different inputs, and both must end up as no grant.
LocalHit hit(std::string id, std::string origin, std::optional<std::string> grant = std::nullopt,
             std::string text = "Some passage text.", std::optional<std::string> next = std::nullopt) {
  LocalHit h;
  h.hit.id = std::move(id);
  h.hit.source_id = "src";
  h.hit.relative_path = "docs/" + h.hit.id + ".md";
  h.hit.text = std::move(text);
  h.hit.context_header = "Header " + h.hit.id;
  h.hit.origin = std::move(origin);
  h.hit.score = 0.5;
  h.cloud_read_grant_id = std::move(grant);
  // The first neighbour is left empty and the second holds the text of the following chunk.
  // Without a next text the whole neighbours field stays unset, which is the case where a card has
  // nothing to join.
  if (next) h.neighbours = velmorrith::search::Neighbours{std::nullopt, std::move(next)};
  return h;
}

// Keeps the order of the list, so comparing against a vector of ids checks the ranking as well as
// which passages were let through.
std::vector<std::string> ids(const std::vector<EvidencePassage>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.chunk_id);
  return out;
}

// ---------------------------------------------------------------- cards and evidence

TEST(InstantCard, PassageJoinsTheNextChunkOnlyWhenTheAnswerCameFromIt) {
  const LocalHit h = hit("c1", "local_folder", "grant-1", "Alpha beta.  \n", "Gamma delta.\n\n");
  // The answer lies in the next chunk: both chunks, joined by an empty line, trailing space gone.
  InstantCard joined = retrieval::card_of_hit(h, "Gamma delta.");
  EXPECT_EQ(joined.passage, "Alpha beta.\n\nGamma delta.");
  // Kept local and cloud read are independent: a local folder hit with a grant has both set. The
  // grant lets the passage be read in the cloud without changing where it is kept.
  EXPECT_TRUE(joined.kept_local);
  EXPECT_TRUE(joined.cloud_read);
  EXPECT_EQ(joined.cloud_read_grant_id, "grant-1");
  // In the hit's own text, or no answer text at all: the hit alone.
  EXPECT_EQ(retrieval::card_of_hit(h, "Alpha beta.").passage, "Alpha beta.");
  EXPECT_EQ(retrieval::card_of_hit(h, "").passage, "Alpha beta.");
  // No next chunk: the hit alone whatever the answer.
  EXPECT_EQ(retrieval::card_of_hit(hit("c2", "local_folder", "g", "Alpha.\n"), "Gamma").passage, "Alpha.");

  // A synced passage is not kept locally and never a cloud read; an empty grant is no grant.
  const InstantCard synced = retrieval::card_of_hit(hit("s", "synced_bundle", "g"), "x");
  EXPECT_FALSE(synced.kept_local);
  EXPECT_FALSE(synced.cloud_read);
  // The hit was built with the grant "g", yet the card drops it, so a grant on a synced passage
  // has no effect. The origin decides first, and the grant counts for local folder hits.
  EXPECT_FALSE(synced.cloud_read_grant_id);
  const InstantCard empty_grant = retrieval::card_of_hit(hit("e", "local_folder", ""), "x");
  EXPECT_FALSE(empty_grant.cloud_read);
  EXPECT_FALSE(empty_grant.cloud_read_grant_id);
  EXPECT_TRUE(empty_grant.kept_local);
}

// The selection is written by hand, so no scorer runs and the test covers just the step from a
// chosen answer to a card. Passage numbers are positions in the hit list: 0 is "new", 1 is "old"
// and 2 is "bridge".
TEST(InstantCard, SelectionCarriesTheBridgeCardAndTheOlderVersion) {
  std::vector<LocalHit> hits = {
      hit("new", "synced_bundle", std::nullopt, "This policy supersedes the 2022 policy. Refunds within 30 days."),
      hit("old", "synced_bundle", std::nullopt, "Superseded: refunds were allowed within 14 days."),
      hit("bridge", "synced_bundle", std::nullopt, "Maria Lopez owns refunds.")};
  // One passage comes back per hit here, in the same order. That is what lets a passage number
  // from the selection pick the right hit in select_evidence.
  const auto passages = retrieval::answer_passages(hits);
  ASSERT_EQ(passages.size(), 3u);
  EXPECT_EQ(passages[0].source_path, "src/docs/new.md");
  // The three values are the answer's text, its passage number and an owned companion. The
  // companion starts empty and the next lines fill it with the second fact, taken from passage 2.
  ia::AnswerText selection{"Refunds within 30 days.", 0, std::make_unique<ia::AnswerText>()};
  selection.companion->text = "Maria Lopez owns refunds.";
  selection.companion->passage = 2;
  const InstantCard card = retrieval::select_evidence(hits, passages, "What is the refund window?", selection);
  EXPECT_EQ(card.chunk_id, "new");
  EXPECT_EQ(card.text, "Refunds within 30 days.");
  ASSERT_TRUE(card.bridge);
  EXPECT_EQ(card.bridge->chunk_id, "bridge");
  EXPECT_EQ(card.bridge->text, "Maria Lopez owns refunds.");
  // A bridge card is one level deep: it holds neither a bridge nor an older version of its own,
  // even though the main card has both.
  EXPECT_FALSE(card.bridge->bridge);
  EXPECT_FALSE(card.bridge->older_version);
  // Checks first that the core itself takes passage 1 as the older one of passage 0. If the
  // fixture texts stopped triggering that rule, this line would fail rather than leave the next
  // one hard to explain. The card names the older document by its relative path, without the
  // "src/" that the passage's source path has.
  ASSERT_EQ(ia::older_version_of(passages, "What is the refund window?", 0), std::optional<std::size_t>(1));
  EXPECT_EQ(card.older_version, "docs/old.md");
}

// Makes the least answer the filter needs: the first-search count and a card on the chosen hit,
// with an optional bridge card. The texts "answer" and "b" are placeholders; the filter tests that
// use this helper build hits without a next chunk, so the card's passage is the hit's own text.
SearchAnswer answer_with_card(const std::vector<LocalHit>& hits, std::size_t first, std::size_t card_index,
                              std::optional<std::size_t> bridge_index = std::nullopt) {
  SearchAnswer a;
  a.first_search_hits = first;
  a.instant_card = retrieval::card_of_hit(hits[card_index], "answer");
  if (bridge_index) {
    a.instant_card->bridge = std::make_unique<InstantCard>(retrieval::card_of_hit(hits[*bridge_index], "b"));
  }
  return a;
}

// Positions 0 to 4 are first-search hits and 5 to 8 are bridge hits. Of the first five, two pass:
// "synced" by its origin and "local-granted" by its grant. The others fall out for a missing
// grant, an empty grant and an origin in the wrong letter case.
TEST(EvidenceFilter, OnlyAllowedHitsAndTheCardsOwnBridgeHits) {
  const std::vector<LocalHit> hits = {
      hit("local-none", "local_folder"),  hit("local-empty", "local_folder", ""),
      hit("synced", "synced_bundle"),     hit("local-granted", "local_folder", "g1"),
      hit("Synced", "Synced_Bundle"),     // origins compare byte for byte
      // Bridge hits.
      hit("bridge-card", "synced_bundle"), hit("bridge-other", "synced_bundle"), hit("bridge-local", "local_folder"),
      hit("bridge-second", "local_folder", "g2")};
  const std::vector<std::string> first = {"synced", "local-granted"};

  // No card is set here, so bridge hits have nothing to bring them in and the result is the
  // allowed part of the first search alone.
  SearchAnswer none;
  none.first_search_hits = 5;
  EXPECT_EQ(ids(retrieval::filter_evidence(hits, 5, none, "q")), first);

  // The card's own bridge hit is appended; another bridge hit is not.
  auto bridged = answer_with_card(hits, 5, 5);
  // The card sits on position 5, so "bridge-card" is added after the first-search hits.
  // "bridge-other" at position 6 has an allowed origin too but stays out, because no card uses it.
  EXPECT_EQ(ids(retrieval::filter_evidence(hits, 5, bridged, "q")),
            (std::vector<std::string>{"synced", "local-granted", "bridge-card"}));
  // ... and the bridge card's, when allowed.
  auto both = answer_with_card(hits, 5, 5, 8);
  // Position 8 is a local hit with the grant "g2", so it passes the same origin and grant test as
  // a first-search hit. Being on the bridge card is not enough by itself, as the next case shows
  // with position 7.
  EXPECT_EQ(ids(retrieval::filter_evidence(hits, 5, both, "q")),
            (std::vector<std::string>{"synced", "local-granted", "bridge-card", "bridge-second"}));
  // A card on a bridge hit that is not allowed is never listed.
  EXPECT_EQ(ids(retrieval::filter_evidence(hits, 5, answer_with_card(hits, 5, 7), "q")), first);

  // A first-search count past the list is clamped.
  EXPECT_EQ(ids(retrieval::filter_evidence(hits, 99, none, "q")),
            (std::vector<std::string>{"synced", "local-granted", "bridge-card", "bridge-other", "bridge-second"}));

  // Every first-search hit local without a grant: no evidence, though a card is shown.
  const std::vector<LocalHit> private_hits = {hit("a", "local_folder"), hit("b", "local_folder", "")};
  // The evidence list may be empty while the answer still has a card. Code that reads the list
  // must not take an empty one to mean that nothing was found.
  EXPECT_TRUE(retrieval::filter_evidence(private_hits, 2, answer_with_card(private_hits, 2, 0), "q").empty());

  // The record of an allowed local hit carries its grant and source; a synced one no grant.
  const auto records = retrieval::filter_evidence(hits, 5, none, "q");
  // The order is that of the hits, so record 0 is "synced" and record 1 is "local-granted". The
  // size is asserted first because the lines below index into the list.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_FALSE(records[0].grant_id);
  EXPECT_EQ(records[0].source_id, "src");
  EXPECT_EQ(records[1].grant_id, "g1");
}

// The same answer is filtered three times. With card_is_passage set, the card's hit is left out. A
// question that opens with a reason cue brings it back, and so does card_passage_kept even for a
// plain question. The other hit is listed in all three cases.
TEST(EvidenceFilter, AMismatchedCardLeavesItsPassageOutUnlessKeptOrAReasonCue) {
  const std::vector<LocalHit> hits = {hit("card", "synced_bundle", std::nullopt, "The card text.  \n"),
                                      hit("other", "synced_bundle")};
  SearchAnswer a = answer_with_card(hits, 2, 0);
  // Set by hand here. In a real answer apply_answer_flags sets this flag and card_passage_kept
  // from the kind of subject mismatch, as the AnswerFlags tests below check.
  a.card_is_passage = true;
  EXPECT_EQ(ids(retrieval::filter_evidence(hits, 2, a, "What is the card?")), (std::vector<std::string>{"other"}));
  EXPECT_EQ(ids(retrieval::filter_evidence(hits, 2, a, "Why is the card red?")),
            (std::vector<std::string>{"card", "other"}));
  a.card_passage_kept = true;
  EXPECT_EQ(ids(retrieval::filter_evidence(hits, 2, a, "What is the card?")), (std::vector<std::string>{"card", "other"}));
}

// Evidence must match what the user sees on the card. When the card joined two chunks, the listed
// text is the joined passage and not the shorter text of the hit.
TEST(EvidenceFilter, TheCardsHitIsShownAsTheCardShowsIt) {
  const std::vector<LocalHit> hits = {hit("c", "synced_bundle", std::nullopt, "Alpha beta.  \n", "Gamma delta.")};
  SearchAnswer joined;
  joined.first_search_hits = 1;
  joined.instant_card = retrieval::card_of_hit(hits[0], "Gamma delta.");
  auto list = retrieval::filter_evidence(hits, 1, joined, "q");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].text, "Alpha beta.\n\nGamma delta.");
  // The answer inside the hit's own text: the hit's text unchanged, trailing space and all.
  SearchAnswer own = joined;
  // This card's own passage is the trimmed "Alpha beta.", but the record keeps the raw "Alpha
  // beta.  \n". So the filter swaps in the card's passage for a join, not for a mere difference in
  // trailing space.
  own.instant_card = retrieval::card_of_hit(hits[0], "Alpha beta.");
  list = retrieval::filter_evidence(hits, 1, own, "q");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].text, "Alpha beta.  \n");
}

// Letter case and quote marks around the cue do not matter. A cue word alone is not enough, as
// "why" shows, and the second word can cancel it: "Why is" counts while "Why not" and "Why the" do
// not, and "Now that" counts while "Now then" does not.
TEST(ReasonCue, TheFirstTwoWordsDecide) {
  struct Case {
    const char* question;
    bool cue;
  };
  for (const Case& c : std::vector<Case>{{"Why is the sky blue?", true},
                                         {"why MUST we wait", true},
                                         {"\"Why\" does it fail?", true},
                                         {"Why not?", false},
                                         {"Why the delay?", false},
                                         {"Now that it shipped, what next?", true},
                                         {"Now then", false},
                                         {"Since when?", true},
                                         {"Given the cost, who pays?", true},
                                         {"What is the refund window?", false},
                                         {"", false},
                                         {"why", false}}) {
    EXPECT_EQ(retrieval::starts_with_reason_cue(c.question), c.cue) << c.question;
  }
}

// The result is a pair: the text to search with, then the question to answer. Without a recent
// question both are the input byte for byte, with its outer spaces kept, so callers must not
// expect trimming from this function.
TEST(BestPassageQuery, ReadInTheLightOfTheRecentQuestionOnlyWhenThatChangesIt) {
  EXPECT_EQ(retrieval::normalize_search_query("  what about Paris? ", std::nullopt),
            std::make_pair(std::string("  what about Paris? "), std::string("  what about Paris? ")));
  // A question of its own is not changed by a recent one.
  EXPECT_EQ(retrieval::normalize_search_query("What is the refund window for annual plans?",
                                         std::string_view("Who owns billing?")),
            std::make_pair(std::string("What is the refund window for annual plans?"),
                           std::string("What is the refund window for annual plans?")));
  // A plain follow-up is searched as rewritten and answered with the recent question before it.
  const auto [search, question] =
      retrieval::normalize_search_query("Why is that?", std::string_view("Who owns billing?"));
  // Makes sure the rewrite really changed the text. Without this, the next comparison would also
  // hold if the rewrite returned its input and the recent question had no effect.
  EXPECT_NE(search, "Why is that?");
  EXPECT_EQ(search, velmorrith::normalize::rewrite_follow_up("Why is that?", std::string_view("Who owns billing?")));
  EXPECT_NE(question.find("Who owns billing"), std::string::npos) << question;
}

// ---------------------------------------------------------------- flags and bands

ia::InstantAnswerOutcome::Answer clean(double s) {
  // A baseline that sets off no flag apart from what the sufficiency decides: 0.8 is above the
  // multilingual score of 0.4 that passes below, and a no-conflict value of 1.0 is above the 0.5
  // that counts as weak. Each test then changes just the fields it is about.
  ia::InstantAnswerOutcome::Answer a;
  a.sufficiency = s;
  a.features.score_logit = 0.8;
  a.features.no_conflict = 1.0;
  return a;
}

// Starts from a default SearchAnswer each time, so no flag carries over between cases and an
// answer can be altered and judged again.
SearchAnswer flags_of(const ia::InstantAnswerOutcome::Answer& a) {
  SearchAnswer out;
  retrieval::apply_answer_flags(out, a);
  return out;
}

// Two thresholds split the sufficiency, and a value equal to one belongs to the better side. At
// 0.5 the answer is relevant, not closest only, but still closest only for private use; at 0.9 it
// clears both. A multi-part question or a superseded passage sets both closest flags even at 0.95,
// while the answer stays relevant.
TEST(AnswerFlags, SufficiencyAndTheMultiPartRule) {
  using Answer = ia::InstantAnswerOutcome::Answer;
  struct Case {
    const char* name;
    double s;
    // Applied to a clean answer after its sufficiency is set, so a row changes one condition and
    // leaves the rest at the baseline.
    std::function<void(Answer&)> shape;
    bool closest, closest_private, relevant, marginal;
  };
  const auto none = [](Answer&) {};
  const auto multilingual = [](double f1) {
    // Captures f1 by value because the returned function runs later, in the loop, when the
    // parameter is gone. It sets both language flags: non-Latin text without the multilingual path
    // is a row of its own and comes out as not relevant, whatever the sufficiency of 0.9.
    return [f1](Answer& a) {
      a.multilingual = a.non_latin = true;
      a.features.score_logit = f1;
    };
  };
  const std::vector<Case> cases = {
      {"s = 0.5", 0.5, none, false, true, true, false},
      {"s = 0.9", 0.9, none, false, false, true, false},
      {"s at the lower threshold", retrieval::kRelevantSufficiency, none, false, true, true, false},
      {"s below it", 0.2916, none, true, true, false, false},
      {"s at the private threshold", retrieval::kPrivateSufficiency, none, false, false, true, false},
      {"multi-part at s = 0.95", 0.95, [](Answer& a) { a.single_part = false; }, true, true, true, false},
      {"superseded", 0.95, [](Answer& a) { a.superseded = true; }, true, true, true, false},
      {"multilingual with f1 = 0.3", 0.9, multilingual(0.3), true, true, true, true},
      {"multilingual with f1 = 0.4", 0.9, multilingual(0.4), false, false, true, false},
      {"non-Latin on the default scorer", 0.9, [](Answer& a) { a.non_latin = true; }, true, true, false, false},
      // f1 matters only on the multilingual path.
      {"default scorer with f1 = 0.1", 0.9, [](Answer& a) { a.features.score_logit = 0.1; }, false, false, true, false},
  };
  for (const Case& c : cases) {
    Answer a = clean(c.s);
    c.shape(a);
    const SearchAnswer f = flags_of(a);
    EXPECT_EQ(f.closest_only, c.closest) << c.name;
    EXPECT_EQ(f.closest_only_private, c.closest_private) << c.name;
    EXPECT_EQ(f.relevant, c.relevant) << c.name;
    EXPECT_EQ(f.marginal, c.marginal) << c.name;
    // No row sets a subject mismatch, so the two passage flags must stay false. A low sufficiency
    // or a multi-part question marks the answer as closest only but does not remove the card's hit
    // from the evidence.
    EXPECT_FALSE(f.card_is_passage) << c.name;
    EXPECT_FALSE(f.card_passage_kept) << c.name;
  }
}

// With a mismatch, the card's passage is flagged for every kind in the table; what differs is
// whether it is kept. The first three kinds keep it and a heading subject does not. An unmatched
// name keeps it just when there is a conflict and the term is named. A substituted name does not,
// even with those same two values.
TEST(AnswerFlags, MismatchKindsDecideTheCardsPassage) {
  using K = velmorrith::subject_check::SubjectMismatchKind;
  struct Case {
    K kind;
    bool no_conflict, named;
    bool card_is_passage, kept;
  };
  for (const Case& c : std::vector<Case>{{K::TokenInOtherProse, true, false, true, true},
                                         {K::CountWithoutNumber, true, false, true, true},
                                         {K::UnsupportedWord, true, false, true, true},
                                         {K::HeadingSubject, true, false, true, false},
                                         {K::UnmatchedName, false, true, true, true},
                                         {K::UnmatchedName, true, true, true, false},
                                         {K::UnmatchedName, false, false, true, false},
                                         {K::SubstitutedName, false, true, true, false}}) {
    // At 0.99 the sufficiency alone would give a relevant answer, so the closest flags and the
    // missing relevance below can come only from the mismatch.
    auto a = clean(0.99);
    a.subject = velmorrith::subject_check::SubjectMismatch{c.kind, "term"};
    // This is the boolean on the answer itself, not features.no_conflict, the number that clean()
    // sets to 1.0 and that decides the weak flag. The two are set separately and must not be mixed
    // up.
    a.no_conflict = c.no_conflict;
    a.named_term = c.named;
    const SearchAnswer f = flags_of(a);
    const int k = static_cast<int>(c.kind);
    EXPECT_TRUE(f.closest_only) << k;
    EXPECT_TRUE(f.closest_only_private) << k;
    EXPECT_FALSE(f.relevant) << k;
    EXPECT_EQ(f.card_is_passage, c.card_is_passage) << k;
    EXPECT_EQ(f.card_passage_kept, c.kept) << k;
  }
}

// An answer is weak when its no-conflict value is 0.5 or less: 0.5 is weak and 0.51 is not. The
// path becomes instant then refine for either of two reasons, an explicit need to refine or a
// companion answer.
TEST(AnswerFlags, WeakAndTheAnswerPath) {
  auto a = clean(0.9);
  a.features.no_conflict = 0.5;
  EXPECT_TRUE(flags_of(a).weak);
  a.features.no_conflict = 0.51;
  EXPECT_FALSE(flags_of(a).weak);
  EXPECT_EQ(flags_of(a).answer_path, wire::AnswerPath::instant_only);
  a.needs_refine = true;
  EXPECT_EQ(flags_of(a).answer_path, wire::AnswerPath::instant_then_refine);
  // Cleared again so that the companion is the sole reason left for the refine path in the last
  // check.
  a.needs_refine = false;
  a.answer.companion = std::make_unique<ia::AnswerText>();
  EXPECT_EQ(flags_of(a).answer_path, wire::AnswerPath::instant_then_refine);
}

// Strong runs from 0.7 upwards, good from 0.4 to just under 0.7, and weak covers the rest down to
// 0. The values just under an edge catch a change from "at least" to "more than", or rounding
// before the comparison.
TEST(MatchBands, BandEdgesBelongToTheBetterBand) {
  EXPECT_EQ(retrieval::band_of(0.7), wire::MatchBand::strong);
  EXPECT_EQ(retrieval::band_of(0.6999999), wire::MatchBand::good);
  EXPECT_EQ(retrieval::band_of(0.4), wire::MatchBand::good);
  EXPECT_EQ(retrieval::band_of(0.3999999), wire::MatchBand::weak);
  EXPECT_EQ(retrieval::band_of(1.0), wire::MatchBand::strong);
  EXPECT_EQ(retrieval::band_of(0.0), wire::MatchBand::weak);
}

// ---------------------------------------------------------------- the retrieval state's slots

// A state over a fresh store whose five loaders count their calls and answer what the test set.
struct SlotWorld {
  // Declared first, so it is destroyed last, after this world has let go of the state whose store
  // file lies in the folder.
  Temp tmp;
  // Shared with the state, so advancing it here moves the state's idea of idle time and of how
  // long a model took. No test has to wait.
  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
  std::shared_ptr<retrieval::RetrievalState> state;
  // Raised before a loader answers, so a failed load counts as well. The embedder's loader has no
  // counter.
  int answer_check_loads = 0, repeat_loads = 0, multilingual_loads = 0, reranker_loads = 0;
  // Read when a loader runs, not when the world is built, so a test can set it after construction
  // but before the first use of the slot. Left empty, the loader reports an error, as on a
  // computer without the model.
  std::function<std::expected<retrieval::RetrievalState::RerankerSlot::Handle, std::string>()> answer_check_model;
  std::function<std::expected<retrieval::RetrievalState::RerankerSlot::Handle, std::string>()> reranker_model;
  // Serves both pair slots, the repeat check and the multilingual one. Each load calls it again,
  // so the slots need not share a model.
  std::function<std::expected<retrieval::RetrievalState::PairSlot::Handle, std::string>()> pair;
  std::function<std::expected<std::shared_ptr<velmorrith::embedding::Embedder>, std::string>()> embedder_model;

  SlotWorld() {
    auto opened = store::Store::open(tmp.dir / "local-retrieval.sqlite3");
    // A constructor cannot use the ASSERT forms of GoogleTest, since those return from the
    // enclosing function with a void result. The check is therefore a non-fatal one.
    EXPECT_TRUE(opened.has_value());
    retrieval::RetrievalState::ScoringLoaders loaders;
    // The loaders capture this, and the state keeps them for as long as it lives. A SlotWorld must
    // therefore stay where it was built: a moved or copied one would leave the loaders pointing at
    // the old object.
    loaders.answer_check = [this]() -> std::expected<retrieval::RetrievalState::RerankerSlot::Handle, std::string> {
      ++answer_check_loads;
      if (answer_check_model) return answer_check_model();
      return std::unexpected(std::string("no answer check here"));
    };
    loaders.repeat_check = [this]() -> std::expected<retrieval::RetrievalState::PairSlot::Handle, std::string> {
      ++repeat_loads;
      if (pair) return pair();
      // Answers with the state's own text for a missing model, unlike the made-up texts of the
      // answer check, reranker and embedder loaders.
      return std::unexpected(std::string(retrieval::RetrievalState::kRepeatCheckMissing));
    };
    loaders.multilingual = [this]() -> std::expected<retrieval::RetrievalState::PairSlot::Handle, std::string> {
      ++multilingual_loads;
      if (pair) return pair();
      return std::unexpected(std::string(retrieval::RetrievalState::kMultilingualMissing));
    };
    auto reranker = [this]() -> std::expected<retrieval::RetrievalState::RerankerSlot::Handle, std::string> {
      ++reranker_loads;
      if (reranker_model) return reranker_model();
      return std::unexpected(std::string("no reranker here"));
    };
    auto embedder = [this]() -> std::expected<std::shared_ptr<velmorrith::embedding::Embedder>, std::string> {
      if (embedder_model) return embedder_model();
      return std::unexpected(std::string("no embedder here"));
    };
    state = std::make_shared<retrieval::RetrievalState>(std::move(*opened), clock, embedder, reranker, std::move(loaders));
  }
};

// Commits the real inference runtime once for this process.
void commit_runtime() {
  // A static local is set up once, even with several threads, so later calls do nothing. If the
  // commit fails, the failure is reported in the test that happened to call this first.
  static const bool done = [] {
    EXPECT_TRUE(velmorrith::desktop::testing_embedders::commit_test_runtime());
    return true;
  }();
  (void)done;
}

// The tokenizer.json of the generated pair model (its logit is the sum of ((id mod 7) - 3) / 4
// over the ids; the special tokens weigh 0).
std::string pair_tokenizer_json() {
  // There is no normalizer, so "Hello" and "hello" have different ids. A worked pair: "hello" (5)
  // and "world" (6) weigh 2 and 3, and the special tokens 0, which gives 5 / 4 = 1.25. With
  // "World" (0), which weighs -3, the sum is -1 and the logit -0.25.
  return R"({"pre_tokenizer":{"type":"BertPreTokenizer"},"model":{"type":"WordPiece","unk_token":"[UNK]",)"
         R"("vocab":{"World":0,"x":1,"[CLS]":3,"Hello":4,"hello":5,"world":6,"[SEP]":10,"[UNK]":17}},)"
         R"("post_processor":{"type":"BertProcessing","sep":["[SEP]",10],"cls":["[CLS]",3]}})";
}

// Each call loads a separate model, after writing the tokenizer file into the test's own folder.
// The runtime is committed before the model is opened. On failure it records the error and returns
// null, so a caller that uses the model directly must check it first.
std::shared_ptr<velmorrith::pair_model::PairModel> load_pair(const Temp& tmp) {
  commit_runtime();
  const fs::path tok = tmp.write("pair/tokenizer.json", pair_tokenizer_json());
  auto m = velmorrith::pair_model::PairModel::load(fs::path(VELMORRITH_TEST_MODEL_DIR) / "pair.onnx", tok);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().text());
  return m ? *m : nullptr;
}

// A cross-encoder over a scripted session: the n-th run (from 1) fails, the others score 0.
class FailingSession final : public velmorrith::inference::Session {
 public:
  // Keeps pointers rather than values so that a test can reset the count and move the failing run
  // while the model stays loaded in its slot. Both integers belong to the test and must be alive
  // whenever run() is called.
  FailingSession(const int* fail_at, int* runs) : fail_at_(fail_at), runs_(runs) {}
  std::expected<std::vector<velmorrith::inference::FloatOutput>, std::string> run(
      std::span<const velmorrith::inference::Int64Input> inputs) override {
    // The count goes up before the comparison, so the first run is 1 and the failing run is
    // counted too. A value of -1 is not reached, which turns failures off.
    if (++*runs_ == *fail_at_) return std::unexpected(std::string("scripted run failure"));
    // The batch size is the first dimension of the first input. An input without a shape counts as
    // a batch of one, so the reply has at least one row in that case. The output is one logit per
    // pair, in the shape batch by 1.
    const auto batch = inputs.empty() || inputs[0].shape.empty() ? 1 : inputs[0].shape[0];
    return std::vector<velmorrith::inference::FloatOutput>{
        {"logits", {batch, 1}, std::vector<float>(static_cast<std::size_t>(batch), 0.0f)}};
  }

 private:
  const int* fail_at_;
  int* runs_;
};

// The two scorers that return an error give the shed text, while the repeat check and the
// multilingual provider can only say that they have nothing. Callers of those two cannot tell
// shedding from a missing model.
TEST(ScoringSlots, ShedGivesTheShedTextOrNothingAndLoadsNothing) {
  SlotWorld w;
  w.state->reranker_shed.store(true);
  const std::vector<std::string_view> texts = {"a", "b"};
  EXPECT_EQ(w.state->rerank("q", std::span<const std::string_view>(texts)).error(), retrieval::RetrievalState::kShedText);
  EXPECT_EQ(w.state->answer_check_scores("q", texts).error(), retrieval::RetrievalState::kShedText);
  EXPECT_EQ(w.state->repeat_check_score("a", "b"), std::nullopt);
  EXPECT_EQ(w.state->multilingual_pair_model(), nullptr);
  // A sum of zero shows that each of the four entry points tests the shed flag before it reaches
  // its slot. Testing it after the load would defeat the purpose, as the memory would already be
  // taken.
  EXPECT_EQ(w.answer_check_loads + w.repeat_loads + w.multilingual_loads + w.reranker_loads, 0);
}

TEST(ScoringSlots, AnAnswerCheckFailureOnOneCandidateGivesNoPartialScores) {
  SlotWorld w;
  // In a BERT vocabulary file a token's id is its line number from 0, so the special tokens take 0
  // to 4, "refund" is 5 and "window" is 6. Reordering the lines would change the ids.
  const fs::path vocab = w.tmp.write("vocab.txt", "[PAD]\n[UNK]\n[CLS]\n[SEP]\n[MASK]\nrefund\nwindow\n");
  int runs = 0;
  int fail_at = 2;
  w.answer_check_model = [&]() -> std::expected<retrieval::RetrievalState::RerankerSlot::Handle, std::string> {
    auto tok = velmorrith::embedding::build_bert_tokenizer(vocab);
    if (!tok) return std::unexpected(tok.error());
    // Builds the reranker from a real tokenizer and a scripted session, so the pairs are tokenized
    // as usual but no model file or inference runtime is needed.
    auto r = velmorrith::reranking::Reranker::from_parts(*tok, std::make_unique<FailingSession>(&fail_at, &runs));
    if (!r) return std::unexpected(r.error().text());
    return *r;
  };
  const std::vector<std::string_view> three = {"refund", "window", "refund window"};
  auto failed = w.state->answer_check_scores("refund window", three);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().find("scripted run failure"), std::string::npos) << failed.error();
  EXPECT_EQ(runs, 2) << "the candidates after the failing one are not scored";
  // One pair per run: three candidates, three runs of a batch of one, one score each.
  runs = 0;
  // The loaded model still reads these two variables, so resetting them is enough to let the
  // second call succeed. No reload takes place between the calls.
  fail_at = -1;
  auto scored = w.state->answer_check_scores("refund window", three);
  ASSERT_TRUE(scored.has_value()) << scored.error();
  EXPECT_EQ(scored->size(), 3u);
  EXPECT_EQ(runs, 3);
  // One load covers both calls, including the one that failed: an error during a run does not make
  // the slot drop its model.
  EXPECT_EQ(w.answer_check_loads, 1) << "the model stays resident between calls";
}

// A session whose every run takes `step` on the test's clock and scores each pair 0.
class TimedSession final : public velmorrith::inference::Session {
 public:
  TimedSession(support::ManualClock& clock, std::chrono::milliseconds step) : clock_(clock), step_(step) {}
  std::expected<std::vector<velmorrith::inference::FloatOutput>, std::string> run(
      std::span<const velmorrith::inference::Int64Input> inputs) override {
    // Time moves only inside the run, so a timer that reads this clock before and after sees
    // exactly the step. The totals can then be compared as whole numbers, with no tolerance.
    clock_.advance(step_);
    const auto batch = inputs.empty() || inputs[0].shape.empty() ? 1 : inputs[0].shape[0];
    return std::vector<velmorrith::inference::FloatOutput>{
        {"logits", {batch, 1}, std::vector<float>(static_cast<std::size_t>(batch), 0.0f)}};
  }

 private:
  support::ManualClock& clock_;
  std::chrono::milliseconds step_;
};

TEST(ScoringSlots, ThePracticeScorerTimesEachRoleOnTheStatesClock) {
  SlotWorld w;
  const fs::path vocab = w.tmp.write("vocab.txt", "[PAD]\n[UNK]\n[CLS]\n[SEP]\n[MASK]\nrefund\nwindow\n");
  // Returns a loader for a model of a given speed. The step and the vocabulary path are captured
  // by value because the loader runs long after this call has returned; the world is captured by
  // reference and outlives it.
  auto scripted = [&](std::chrono::milliseconds step) {
    return [&w, vocab, step]() -> std::expected<retrieval::RetrievalState::RerankerSlot::Handle, std::string> {
      auto tok = velmorrith::embedding::build_bert_tokenizer(vocab);
      if (!tok) return std::unexpected(tok.error());
      auto r = velmorrith::reranking::Reranker::from_parts(*tok, std::make_unique<TimedSession>(*w.clock, step));
      if (!r) return std::unexpected(r.error().text());
      return *r;
    };
  };
  w.reranker_model = scripted(7ms);
  w.answer_check_model = scripted(3ms);
  // Filled through the practice context, so it is declared before the context and has to outlive
  // it.
  ia::ScoringTime totals;
  auto context = retrieval::ScorerContext::practice(w.state, totals);
  const std::vector<std::string_view> texts = {"refund", "window"};
  ASSERT_TRUE(context.scorer().rerank("refund window", texts));
  ASSERT_TRUE(context.scorer().answer_check("refund window", texts));
  // One batch for the reranker, one run per candidate for the answer check.
  EXPECT_EQ(static_cast<std::uint64_t>(totals.rerank_ms), 7u);
  // Two candidates at 3 ms each make 6 ms. The reranker above takes both in one batch and so needs
  // a single 7 ms step. If the answer check were batched, this would read 3.
  EXPECT_EQ(static_cast<std::uint64_t>(totals.answer_check_ms), 6u);
  // The best-passage scorer reaches the same models and keeps no time.
  auto direct = retrieval::ScorerContext::direct(w.state);
  ASSERT_TRUE(direct.scorer().rerank("refund window", texts));
  EXPECT_EQ(static_cast<std::uint64_t>(totals.rerank_ms), 7u);
  // Both contexts go through the state's one reranker slot, so the second scorer finds the model
  // loaded. The run did move the clock by another 7 ms, but the totals stayed at 7 because the
  // direct context does not write to them.
  EXPECT_EQ(w.reranker_loads, 1);
}

TEST(ScoringSlots, PairModelsScoreAndTheMultilingualScorerHoldsItsModel) {
  SlotWorld w;
  // Loaded outside the slots as a reference: it gives the expected scores, so the test does not
  // depend on how a logit is turned into a score.
  auto model = load_pair(w.tmp);
  ASSERT_NE(model, nullptr);
  // Each slot loads a model of its own.
  w.pair = [&]() -> std::expected<retrieval::RetrievalState::PairSlot::Handle, std::string> { return load_pair(w.tmp); };
  // The repeat check is the mean of both orders.
  EXPECT_EQ(w.state->repeat_check_score("hello", "world"), model->score("hello", "world").value());
  // The multilingual scorer uses (query, passage) in that order only.
  auto scorer = w.state->multilingual_pair_model();
  ASSERT_NE(scorer, nullptr);
  // The two passages differ only in case, yet they have different ids and logits, 1.25 and -0.25
  // with "hello". That shows the scores come back in the order of the passages.
  const std::vector<std::string_view> passages = {"world", "World"};
  auto scores = scorer->score("hello", passages);
  ASSERT_TRUE(scores.has_value());
  ASSERT_EQ(scores->size(), 2u);
  EXPECT_EQ((*scores)[0], model->score_ordered("hello", "world").value());
  EXPECT_EQ((*scores)[1], model->score_ordered("hello", "World").value());
  // Held by the scorer: an unload with no idle limit keeps it; once dropped, it goes.
  w.state->multilingual_slot->unload_if_idle(0ns);
  EXPECT_TRUE(w.state->multilingual_slot->is_loaded());
  scorer.reset();
  w.state->multilingual_slot->unload_if_idle(0ns);
  EXPECT_FALSE(w.state->multilingual_slot->is_loaded());
}

TEST(ScoringSlots, TheSweepAndTheShedUnloadTheirSlots) {
  SlotWorld w;
  w.pair = [&]() -> std::expected<retrieval::RetrievalState::PairSlot::Handle, std::string> { return load_pair(w.tmp); };
  ASSERT_TRUE(w.state->repeat_check_score("hello", "world").has_value());
  // The returned scorer is a temporary and is dropped at the end of this line. Keeping it in a
  // variable would hold the model, and the sweep below could not unload it.
  ASSERT_NE(w.state->multilingual_pair_model(), nullptr);
  ASSERT_TRUE(w.state->repeat_check_slot.is_loaded());
  ASSERT_TRUE(w.state->multilingual_slot->is_loaded());

  // 59 s idle: kept; 60 s: dropped by the sweep.
  CaptureSession capture(30000, 1000);
  w.clock->advance(59s);
  retrieval::unload_idle(*w.state, capture.is_active(), false);
  EXPECT_TRUE(w.state->repeat_check_slot.is_loaded());
  EXPECT_TRUE(w.state->multilingual_slot->is_loaded());
  // Brings the idle time to 59 + 1 = 60 s, where the limit is inclusive. It also shows that
  // neither the first sweep nor the is_loaded checks count as a use; otherwise the idle time would
  // be just 1 s here and both models would stay.
  w.clock->advance(1s);
  retrieval::unload_idle(*w.state, capture.is_active(), false);
  EXPECT_FALSE(w.state->repeat_check_slot.is_loaded());
  EXPECT_FALSE(w.state->multilingual_slot->is_loaded());

  // Shedding drops them at once, however recently used.
  ASSERT_TRUE(w.state->repeat_check_score("hello", "world").has_value());
  ASSERT_NE(w.state->multilingual_pair_model(), nullptr);
  // The clock has not moved since the two calls above, so the idle time is 0 and the idle rule
  // cannot be what unloads the slots. Those calls also show that a slot emptied by the sweep loads
  // again on demand.
  retrieval::unload_pair_models(*w.state);
  EXPECT_FALSE(w.state->repeat_check_slot.is_loaded());
  EXPECT_FALSE(w.state->multilingual_slot->is_loaded());
}

TEST(SearchLocal, AQuestionThatCannotBeEmbeddedFailsTheWholeSearch) {
  // No embedder is set at first, so the slot answers with an error. The later search uses the same
  // state and reaches the new loader, which shows that a failed load is not remembered.
  SlotWorld w;
  // The slot's error, not an empty keyword-only result.
  EXPECT_EQ(retrieval::search_local(*w.state, "refund", {.limit = 5}).error(), "no embedder here");
  // An embedder whose vectors have the wrong width: every embedding fails, so does the search.
  commit_runtime();
  const fs::path vocab = w.tmp.write("embedder/vocab.txt", "[PAD]\n[UNK]\n[CLS]\n[SEP]\n[MASK]\nrefund\n");
  w.embedder_model = [&]() -> std::expected<std::shared_ptr<velmorrith::embedding::Embedder>, std::string> {
    auto e = velmorrith::embedding::Embedder::load(fs::path(VELMORRITH_TEST_MODEL_DIR) / "embedder_768.onnx", vocab);
    if (!e) return std::unexpected(e.error().text());
    return *e;
  };
  auto failed = retrieval::search_local(*w.state, "refund", {.limit = 5});
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().find("768"), std::string::npos) << failed.error();
}

// The real loaders over an application whose data folder holds no pair model.
TEST(ScoringSlots, MissingPairModelsAreNotDownloadedAndTheMultilingualOneIsLogged) {
  Temp tmp;
  models::Settings settings;
  // A path inside the test's folder that is not created here, so the default location of the
  // machine running the test plays no part.
  settings.development_base = tmp.dir / "dev" / "a" / "b" / "c";
  shell::Builder b;
  const fs::path data = tmp.dir / "data";
  // Captures by value because the setup runs later, when the shell is built. The loaders are given
  // just the application's handle, so the data folder and the model registry have to be managed
  // here before they can be of use.
  b.setup([data, settings](shell::App& app) {
    app.manage(std::make_shared<base::AppDataDir>(base::AppDataDir{data}));
    app.manage(std::make_shared<models::ModelRegistry>(settings));
    return shell::Result<void>{};
  });
  shell::TestShell s(std::move(b), app::shell_context(std::make_shared<const app::AppContext>(app::build_app_context())));
  // Holds on to the application through its handle. The shell is declared before the loaders and
  // the state, so it is destroyed after them.
  auto loaders = retrieval::scoring_loaders(s.app().handle());
  auto opened = store::Store::open(tmp.dir / "local-retrieval.sqlite3");
  ASSERT_TRUE(opened.has_value());
  // The embedder loader is empty and there is no reranker, because nothing below embeds or
  // reranks. The test reaches the two pair slots and nothing else.
  retrieval::RetrievalState state(std::move(*opened), support::system_clock(), retrieval::RetrievalState::EmbedderSlot::Loader{},
                       retrieval::RetrievalState::no_reranker(), std::move(loaders));

  // The repeat check has no published pins: not available in this build. The multilingual model
  // has them, so it is merely not here yet.
  EXPECT_EQ(state.repeat_check_slot.get_or_load().error(),
            "the repeat check model quora-distilroberta-base is not available in this build");
  // The same failure through the scoring entry point: the slot's text is dropped and the caller
  // sees that there is no score.
  EXPECT_EQ(state.repeat_check_score("a", "b"), std::nullopt);
  // Forces diagnostics on so that the expected line is written whatever the setting of the
  // environment. The override is cleared below, after the capture is read, because it would
  // otherwise carry over into later tests in this process.
  support::set_diagnostics_override(true);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(state.multilingual_pair_model(), nullptr);
  const std::string err = ::testing::internal::GetCapturedStderr();
  support::set_diagnostics_override(std::nullopt);
  // An exact comparison, so a second line, such as one for the repeat check, would fail the test
  // too.
  EXPECT_EQ(err, "[RT-01] the multilingual model is not on this computer yet\n");
  // Nothing was asked for or fetched: no event, no model folder.
  for (const auto& e : s.events()) EXPECT_NE(e.name, "models:needed");
  EXPECT_FALSE(fs::exists(data / "models" / "quora-distilroberta-base"));
  EXPECT_FALSE(fs::exists(data / "models" / "mmarco-mMiniLMv2-L12-H384-v1"));
}

// ---------------------------------------------------------------- the bridge merge and the core

TEST(BridgeRetrieval, NewHitsOnceInOrderAndAFailureKeepsWhatCameBefore) {
  // Passages that name people the question does not: their names are the follow-up texts.
  const std::vector<LocalHit> hits = {
      hit("h1", "synced_bundle", std::nullopt, "The Falcon launch review was approved by Maria Lopez in March."),
      hit("h2", "synced_bundle", std::nullopt, "The Falcon launch budget was signed off by Daniel Okafor.")};
  const auto passages = retrieval::answer_passages(hits);
  // The expected searches are computed with the core's own function rather than written out as
  // names. The test thus checks the walk over the texts and does not break when the choice of
  // names changes.
  const auto texts = ia::bridge_entities(passages, passages.size(), "Who approved the Falcon launch?");
  ASSERT_FALSE(texts.empty()) << "the fixture must give the bridge step something to search";

  std::vector<std::string> searched;
  auto search = [&](std::string_view text) -> std::expected<std::vector<LocalHit>, std::string> {
    // Recorded before the reply is built, so the size is the number of this search, starting at 1,
    // and gives each search its own hit id.
    searched.emplace_back(text);
    // Each search finds an input hit again, one shared new hit and one of its own.
    return std::vector<LocalHit>{hit("h1", "synced_bundle"), hit("shared", "synced_bundle"),
                                 hit("own-" + std::to_string(searched.size()), "synced_bundle")};
  };
  auto found = retrieval::best_passage(hits, "Who approved the Falcon launch?", search);
  EXPECT_EQ(searched, texts);
  EXPECT_FALSE(found.error);
  std::vector<std::string> got;
  for (const auto& h : found.hits) got.push_back(h.hit.id);
  // Only new hits are returned. The first search adds "shared" and "own-1", and "h1" is dropped as
  // an input hit. Later searches add just their own hit, so two texts give shared, own-1, own-2.
  // The loop starts at 2 because own-1 is already in the list.
  std::vector<std::string> want = {"shared", "own-1"};
  for (std::size_t i = 2; i <= texts.size(); ++i) want.push_back("own-" + std::to_string(i));
  EXPECT_EQ(got, want);

  // A failing search stops the walk; what the earlier ones found stays.
  if (texts.size() >= 2) {
    // Emptied because the failing search below goes by the size of this list. The block needs at
    // least two texts, since with one there is no second search to fail.
    searched.clear();
    auto failing = [&](std::string_view text) -> std::expected<std::vector<LocalHit>, std::string> {
      searched.emplace_back(text);
      if (searched.size() == 2) return std::unexpected(std::string("search failed"));
      return std::vector<LocalHit>{hit("first", "synced_bundle")};
    };
    auto partial = retrieval::best_passage(hits, "Who approved the Falcon launch?", failing);
    EXPECT_EQ(partial.error, "search failed");
    ASSERT_EQ(partial.hits.size(), 1u);
    EXPECT_EQ(partial.hits[0].hit.id, "first");
    // With three or more texts this proves that the walk stopped at the failure. The result then
    // has both an error and hits, so a caller should not discard the hits because the error is
    // set.
    EXPECT_EQ(searched.size(), 2u);
  }
}

TEST(AnsweringCore, NoHitsGivesNoCardAndNoReply) {
  SlotWorld w;
  auto scorer = retrieval::ScorerContext::direct(w.state);
  const SearchAnswer a = retrieval::answer_core({}, 0, "What is the refund window?", scorer, nullptr);
  EXPECT_TRUE(a.match_bands.empty());
  EXPECT_FALSE(a.instant_card);
  EXPECT_FALSE(a.confidence);
  EXPECT_EQ(a.answer_path, wire::AnswerPath::instant_then_refine);
  // Even closest_only stays false: it describes a card, and without hits there is no card to
  // describe. The answer path is still instant then refine, so the path alone does not tell that
  // something was found.
  EXPECT_FALSE(a.closest_only || a.closest_only_private || a.relevant || a.marginal || a.weak);
  EXPECT_FALSE(retrieval::answer_from_hits({}, 0, "What is the refund window?", scorer, nullptr));
  // A missing reply is written to the wire as JSON null, not as an object with empty fields.
  EXPECT_EQ(wire::write(retrieval::answer_from_hits({}, 0, "q", scorer, nullptr)), "null");
}

// A card that no model scored is offered as the closest passage only: without the reranker (not
// downloaded, not in this build, shed) the instant answer still picks a card and carries its
// (zero) confidence, and a scorer that breaks its count leaves the first candidate's sentence,
// which is no answer either. Neither may show as a confident answer.
TEST(AnsweringCore, ACardNoModelScoredIsTheClosestPassageOnly) {
  SlotWorld w;  // neither the reranker nor the answer check can be loaded
  auto scorer = retrieval::ScorerContext::direct(w.state);
  const std::vector<LocalHit> hits = {
      hit("a", "synced_bundle", std::nullopt, "The nightly build starts at 01:30 UTC. It takes an hour.")};
  const SearchAnswer unscored = retrieval::answer_core(hits, 1, "When does the nightly build start?", scorer, nullptr);
  ASSERT_TRUE(unscored.instant_card);
  // The card shows the one sentence that answers the question. The second sentence of the passage,
  // about how long the build takes, is left out.
  EXPECT_EQ(unscored.instant_card->text, "The nightly build starts at 01:30 UTC.");
  ASSERT_TRUE(unscored.confidence);
  // A confidence of 0 that is present differs from one that is absent, as in the multilingual case
  // below. Code that displays it must go by closest_only and not take a present value to mean that
  // a model scored the card.
  EXPECT_EQ(*unscored.confidence, 0.0);
  EXPECT_TRUE(unscored.closest_only && unscored.closest_only_private);
  EXPECT_FALSE(unscored.relevant);
  EXPECT_EQ(unscored.answer_path, wire::AnswerPath::instant_then_refine);

  // A multilingual model that answers one score too few: the first candidate's own sentence.
  struct Short final : ia::MultilingualModel {
    ia::ScoreList score(std::string_view, std::span<const std::string_view> texts) override {
      // Two texts get one score. The test for an empty list matters because the size is unsigned:
      // 0 - 1 would wrap round to a huge count.
      return std::vector<double>(texts.size() > 0 ? texts.size() - 1 : 0, 0.9);
    }
  };
  retrieval::MultilingualProvider provider = [] { return std::make_shared<Short>(); };
  const std::vector<LocalHit> foreign = {hit("b", "synced_bundle", std::nullopt,
                                             "Сборка начинается в 01:30. Она длится час.")};
  const SearchAnswer broken = retrieval::answer_core(foreign, 1, "Когда начинается сборка?", scorer, provider);
  ASSERT_TRUE(broken.instant_card);
  // The 0.9 values are high enough to look like a good answer, but a list of the wrong length is
  // not used at all, so no confidence is set.
  EXPECT_FALSE(broken.confidence);
  EXPECT_TRUE(broken.closest_only && broken.closest_only_private);
  EXPECT_FALSE(broken.relevant);
}

TEST(AnsweringCore, ANonEnglishQuestionAsksTheProviderAndFallsBackWhenItHasNothing) {
  SlotWorld w;
  auto scorer = retrieval::ScorerContext::direct(w.state);
  // Counts how often the core asks for the multilingual model. The provider has none to give, and
  // the answers are discarded, because the test is about when the question is asked and that the
  // core copes with a null reply.
  int asked = 0;
  retrieval::MultilingualProvider provider = [&]() -> std::shared_ptr<ia::MultilingualModel> {
    ++asked;
    return nullptr;
  };
  const std::vector<LocalHit> hits = {hit("a", "synced_bundle", std::nullopt, "Возврат возможен в течение 30 дней.")};
  (void)retrieval::answer_core(hits, 1, "Какой срок возврата для годовых планов?", scorer, provider);
  // One answer asks once, even when it gets nothing: the core falls back instead of trying again.
  EXPECT_EQ(asked, 1);
  (void)retrieval::answer_core(hits, 1, "What is the refund window for annual plans?", scorer, provider);
  EXPECT_EQ(asked, 1) << "an English question never asks for the multilingual model";
}

}  // namespace
