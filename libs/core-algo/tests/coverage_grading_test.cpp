// The contradiction check of answer pieces and the coverage score of practice answers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "velmorrith/core-algo/quiz/coverage.hpp"

namespace velmorrith::coverage {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

using Words = std::vector<std::string>;

// One row of the table below: an answer piece is held against a single key point. Both texts are
// views of string literals, which live for the whole program, so the table can keep them without
// owning copies.
struct PieceCase {
  std::string_view piece;
  std::string_view point;
  // True expects index 0, the position of the only point in the list. False expects no index,
  // whether the piece found no point to compare with or found one that agrees with it.
  bool contradicts;
};

TEST(CoverageContradiction, OnePieceAgainstOneKeyPoint) {
  // Many rows come in pairs that differ in one detail, so a failure shows which rule moved. "3
  // times" against "three times" agrees because both give the quantity 3, while three against five
  // does not. In the cue word rows, "shared across shards within a single region" carries words
  // from both sides and so stays silent, though "shared across shards" alone conflicts with
  // "within a single shard".
  const PieceCase cases[] = {
      // Actor.
      {"I configured the retry policy", "My manager configured the retry policy", true},
      {"We configured the retry policy", "Someone configured the retry policy", false},
      {"The policy was approved by my manager", "The policy was approved by me", true},
      {"The policy was approved by my team", "The policy was approved by me", false},
      // Order by "first".
      {"Parse the request first then validate the token", "Validate the token first then parse the request", true},
      {"Parse the request first then validate the token", "Parse the request first then validate the token", false},
      // Swapped blocks around an unchanged core; adjacent swaps are not seen.
      {"compress the payload then encrypt the archive", "encrypt the payload then compress the archive", true},
      {"compress encrypt payload archive", "encrypt compress payload archive", false},
      {"the payload was compressed by encrypting the archive", "encrypting the payload was compressed by archive",
       false},
      // Polarity.
      {"The cache does not store tokens", "The cache stores tokens", true},
      {"The cache does not expire", "The cache expires", false},
      {"no the cache stores tokens", "the cache stores tokens", false},
      {"The cache does not store tokens, it stores keys", "The cache stores tokens", true},
      // Quantities.
      {"Retries three times", "Retries five times", true},
      {"Retries 3 times", "Retries three times", false},
      // Opposite cue words.
      {"Locks are shared across shards", "Locks are held within a single shard", true},
      {"Locks are shared across shards within a single region", "Locks are held within a single shard", false},
      {"Locks are held within a single shard", "Locks are shared across shards", true},
      {"The job writes cached rows", "The job deletes cached rows", true},
      {"The job deletes cached rows", "The job writes cached rows", true},
      // Gates.
      {"Bananas are yellow", "The cache stores tokens", false},
      {"The cache never fails", "The cache stores tokens", false},  // one shared polarity term
      {"", "The cache stores tokens", false},
  };
  // Every row gets a fresh list with one point, so no other point can win the match and hide the
  // result of the rule under test.
  for (const auto& c : cases) {
    const Words points = {std::string(c.point)};
    // The streamed piece and point name the failing row, since all the rows share this one
    // assertion.
    EXPECT_EQ(contradiction_for_piece(points, c.piece), c.contradicts ? std::optional<std::size_t>(0) : std::nullopt)
        << c.piece << " | " << c.point;
  }
}

// The first two points each share "retries" and "times" with the piece, so they tie and the lower
// index must win. Were the later one kept, the index reported for a contradiction would change
// with the number of equal points.
TEST(CoverageContradiction, BestPointTiesKeepTheEarlierPoint) {
  const Words points = {"Retries five times", "Retries seven times", "Bananas are yellow"};
  EXPECT_EQ(best_point("Retries three times", points), 0u);
  // The contradiction is looked up on the best point, so the result is again 0: three differs from
  // five. Point 1 would conflict as well, but it lost the tie.
  EXPECT_EQ(contradiction_for_piece(points, "Retries three times"), 0u);
  EXPECT_EQ(best_point("Bananas are yellow", points), 2u);
  // A piece that has no word in common with the points gets no index at all, rather than falling
  // back to the first point.
  EXPECT_EQ(best_point("Nothing shared", points), std::nullopt);
  EXPECT_EQ(best_point("Retries", {}), std::nullopt);
  EXPECT_EQ(best_point("", points), std::nullopt);
  // The result holds one index for each contradicting piece, in piece order and with repeats. The
  // first and third pieces both hit point 0, and the middle one agrees with point 2 and adds
  // nothing. Code that needs distinct points has to remove the duplicates itself.
  EXPECT_THAT(contradicted_points(points, Words{"Retries three times", "Bananas are yellow", "Retries four times"}),
              ElementsAre(0u, 0u));
  EXPECT_THAT(contradicted_points(points, Words{}), IsEmpty());
  EXPECT_THAT(contradicted_points({}, Words{"Retries three times"}), IsEmpty());
}

TEST(CoverageContradiction, WordTests) {
  // Two inflections of one word fall together because just the first four letters remain, in lower
  // case: "Configured" and "configuration" both become "conf", and the set holds it once.
  EXPECT_THAT(prefix_terms("Configured configuration policies"), UnorderedElementsAre("conf", "poli"));
  // These terms are stemmed and then cut to five letters, so "servers" becomes "server" and then
  // "serve". The negation in "isn't" reaches "enabled" but not "servers" after the comma, and
  // "never" later negates "retried".
  const PolarityTerms t = polarity_terms("Caching isn't enabled, servers restart; never retried");
  EXPECT_THAT(t.affirmed, UnorderedElementsAre("cach", "serve", "resta"));
  EXPECT_THAT(t.negated, UnorderedElementsAre("enabl", "retri"));
  // A stop word directly after "no" leaves nothing negated, so "no the cache" reads as an answer
  // of no followed by a statement. In "no caching" the next word carries content and is negated.
  EXPECT_THAT(polarity_terms("no the cache").negated, IsEmpty());
  EXPECT_THAT(polarity_terms("no caching").negated, UnorderedElementsAre("cach"));
  // The contraction here uses the typographic apostrophe, which must work like the plain one. The
  // term is "cache", not the "cach" that "caching" gives, because "cache" has no ending to strip.
  EXPECT_THAT(polarity_terms("we don\u2019t cache").negated, UnorderedElementsAre("cache"));

  // Lead-in words such as "So then" and "Finally" are passed over before the subject is read. When
  // the subject names nobody, the words after "by" in a passive can settle the class, as in
  // "written by us". A team stays undetermined because the speaker may belong to it, and an
  // undetermined actor must not cause a contradiction.
  const std::pair<std::string_view, ActorClass> actors[] = {
      {"I did it", ActorClass::speaker},
      {"So then we did it", ActorClass::speaker},
      {"Finally she did it", ActorClass::other},
      {"The CTO did it", ActorClass::other},
      {"The team did it", ActorClass::undetermined},
      {"It was written by us", ActorClass::speaker},
      {"It was done by us", ActorClass::undetermined},  // "done" is no participle by form
      {"It was written by the lead", ActorClass::other},
      {"By me it was done", ActorClass::undetermined},   // "by" first
      {"It is done by me", ActorClass::undetermined},    // no "was" or "were"
      {"and then", ActorClass::undetermined},
  };
  // The text is streamed because the enum value alone would not tell which sentence failed.
  for (const auto& [text, actor] : actors) EXPECT_EQ(actor_class(text), actor) << text;

  // The word just before "first" is what the order rule compares: "Parse the request first" gives
  // "request", so a point that puts "first" after "token" states another order.
  EXPECT_EQ(word_before_first("Parse the request first"), "request");
  EXPECT_EQ(word_before_first("Do it first"), std::nullopt);     // "it" is too short
  EXPECT_EQ(word_before_first("First parse it"), std::nullopt);  // first word
  EXPECT_EQ(word_before_first("the first"), std::nullopt);       // walk runs out
  EXPECT_EQ(word_before_first("no step here"), std::nullopt);
  EXPECT_TRUE(is_passive("It was approved by me"));
  // "are" is enough here, whereas the actor rows above need "was" or "were". The two checks
  // therefore cannot replace each other.
  EXPECT_TRUE(is_passive("keys are written by workers"));
  EXPECT_FALSE(is_passive("approved by me"));
  // "by" has to follow the participle directly, so one adverb in between is enough to end the
  // match.
  EXPECT_FALSE(is_passive("It was approved quickly by me"));
}

TEST(CoveragePoints, SplitPointsCases) {
  // A blank line ends a point, and other plain lines are joined with one space. Headings stand
  // alone, while a list item takes in the unmarked line below it, as "- two" does with
  // "continued". A marker counts only with a space after it, so "-dash" is text. Table cells are
  // joined by a comma and a space, and the row of dashes is dropped.
  const std::pair<std::string_view, Words> cases[] = {
      {"First line\r\n\r\nsecond line", {"First line second line"}},
      {"First line\n\nsecond line", {"First line", "second line"}},
      {"| Name | Role |\n|---|:---:|\n| Ada | Lead |", {"Name, Role", "Ada, Lead"}},
      {"1. Install\nthe package", {"1. Install the package"}},
      {"# Setup\nRun the installer", {"# Setup", "Run the installer"}},
      {"Intro text\n- one item\n- two\n  continued\n3) third", {"Intro text", "- one item", "- two continued", "3) third"}},
      {"before\n| a |\nafter", {"before", "a", "after"}},
      {"-dash is text\n*emphasis*", {"-dash is text *emphasis*"}},
      {"", {}},
      {"\n\n \n\n", {}},
  };
  // Comparing whole vectors checks the order and number of points too, so a stray empty point
  // fails the row.
  for (const auto& [text, points] : cases) EXPECT_EQ(split_points(text), points) << text;
}

TEST(CoveragePoints, PiecesAndSentences) {
  // The joining word goes away together with its comma, so the second piece starts at "writes" and
  // can be compared as a sentence of its own.
  EXPECT_THAT(split_pieces("Reads are fast, but writes are slow; memory stays low"),
              ElementsAre("Reads are fast", "writes are slow", "memory stays low"));
  // The separator is matched literally with one space after the comma. With two spaces nothing is
  // split, and the text comes back unchanged, both spaces included.
  EXPECT_THAT(split_pieces("Reads are fast,  but writes"), ElementsAre("Reads are fast,  but writes"));
  // The empty stretch between the two semicolons is dropped, which gives four pieces rather than
  // five.
  EXPECT_THAT(split_pieces("A, while b, whereas c; ; d"), ElementsAre("A", "b", "c", "d"));
  EXPECT_THAT(split_pieces(" ,  but "), ElementsAre(" ,  but "));
  // Here the whole text is a separator, so no piece is left. The line above has no exact separator
  // and returns its input untrimmed.
  EXPECT_THAT(split_pieces(", but "), IsEmpty());

  // Bare list numbers and lines of pure punctuation are not sentences, but a single word is.
  // Indexes into the answer count just the sentences that are kept, so "Yes!" has index 1.
  EXPECT_THAT(answer_sentences("1.\n\nThe cache stores tokens.\n\n2)\n\n...\n\nYes!"), ElementsAre("The cache stores tokens.", "Yes!"));
  EXPECT_THAT(answer_sentences("   \n\t"), IsEmpty());
  EXPECT_TRUE(is_key_sentence("The cache stores session tokens."));
  EXPECT_FALSE(is_key_sentence("# The cache stores session tokens"));
  // Three capitalised words with no end mark read as a title, so having enough content words does
  // not make this a key sentence.
  EXPECT_FALSE(is_key_sentence("Session Token Storage"));
  EXPECT_FALSE(is_key_sentence("It stores tokens."));  // two content tokens
  // Notes keep their headings and list items, which key points leave out. A fact stated only in a
  // heading can therefore still back an answer.
  EXPECT_THAT(note_sentences("# Cache\nThe cache stores tokens. It expires hourly.\n\n- Keys rotate daily"),
              ElementsAre("# Cache", "The cache stores tokens.", "It expires hourly.", "- Keys rotate daily"));
}

TEST(CoveragePoints, KeyPointsStartAtTheAnchor) {
  const std::string reference =
      "# Cache\nThe cache stores session tokens. Short one. Entries expire after one hour.\n"
      "The eviction policy removes the oldest entries.";
  // With an empty anchor the list starts at the first key sentence. The heading and "Short one."
  // are filtered out before any counting.
  EXPECT_THAT(key_points(reference, ""),
              ElementsAre("The cache stores session tokens.", "Entries expire after one hour.",
                          "The eviction policy removes the oldest entries."));
  // The anchor may run on past the sentence it begins with: "More text." does not occur in the
  // reference, yet the start is found. Sentences before the start are dropped, not moved to the
  // end.
  EXPECT_THAT(key_points(reference, "Entries expire after one hour. More text."),
              ElementsAre("Entries expire after one hour.", "The eviction policy removes the oldest entries."));
  // A fragment from the middle of a sentence finds it too, and the point is the whole sentence,
  // not the part from the fragment onwards.
  EXPECT_THAT(key_points(reference, "expire after"),
              ElementsAre("Entries expire after one hour.", "The eviction policy removes the oldest entries."));
  // An anchor longer than every sentence leaves the start at the first.
  EXPECT_EQ(key_points(reference, "The cache stores session tokens and many other things besides those.").size(), 3u);
  EXPECT_THAT(key_points("Short one. Two words.", ""), IsEmpty());
  std::string many;
  for (int i = 0; i < 14; ++i) many += "Sentence number " + std::to_string(i) + " holds content words.\n\n";
  // Starting at sentence 2 leaves twelve sentences, 2 to 13, and the cap of ten cuts the list
  // after number 11. The cap is applied after the anchor; the other way round only 2 to 9 would
  // remain.
  const Words ten = key_points(many, "Sentence number 2 holds");
  ASSERT_EQ(ten.size(), 10u);
  EXPECT_EQ(ten.front(), "Sentence number 2 holds content words.");
  EXPECT_EQ(ten.back(), "Sentence number 11 holds content words.");
}

TEST(CoveragePoints, MaxCosine) {
  // The list mixes a match, a zero vector, a longer vector and one holding NaN. The zero vector
  // must not cause a division by zero, and the NaN must not displace the maximum of 1.
  const std::vector<std::vector<float>> list = {{1, 0}, {0, 0}, {1, 1, 5}, {std::nanf(""), 1}};
  EXPECT_FLOAT_EQ(max_cosine(std::vector<float>{2, 0}, list), 1.0f);
  // The dot product runs over the shorter length; each norm over its whole vector.
  EXPECT_FLOAT_EQ(max_cosine(std::vector<float>{0, 1}, std::vector<std::vector<float>>{{1, 1, 5}}),
                  1.0f / std::sqrt(27.0f));
  EXPECT_FLOAT_EQ(max_cosine(std::vector<float>{0, 0}, list), 0.0f);
  // With nothing to compare, the result is the lowest float instead of 0, so it stays below any
  // cosine threshold, even one of zero or less.
  EXPECT_EQ(max_cosine(std::vector<float>{1, 0}, {}), std::numeric_limits<float>::lowest());
}

TEST(CoveragePolarity, OpposingWordGroups) {
  // The sentence comes first and the point second. "slower" and "faster" belong to opposing
  // groups, and the shared words show that both texts speak of the same thing.
  EXPECT_TRUE(polarity_conflict("The cache makes reads slower", "The cache makes reads faster"));
  EXPECT_FALSE(polarity_conflict("The cache makes reads slower and faster", "The cache makes reads faster"));
  EXPECT_TRUE(polarity_conflict("The cache makes reads faster", "The cache makes reads slower"));
  EXPECT_TRUE(polarity_conflict("THE CACHE MAKES READS SLOWER", "the cache makes reads faster"));  // case
  // The accented letter directly after "slower" makes it a different word, so cue words match as
  // whole words and not as beginnings.
  EXPECT_FALSE(polarity_conflict("The cache makes reads slower\u00e9", "The cache makes reads faster"));  // no word
  EXPECT_FALSE(polarity_conflict("The cache makes reads faster", "The cache makes reads faster"));
  // Sharing just "reads" is too little common ground, so opposite cue words alone are no conflict.
  EXPECT_FALSE(polarity_conflict("Reads slower", "The cache makes reads faster"));  // one shared prefix
  EXPECT_TRUE(polarity_conflict("Retries always block requests", "Retries never block requests"));
  EXPECT_TRUE(polarity_conflict("Indexes hurts query speed", "Indexes improves query speed"));
  // One-sided: a sentence holding both groups never conflicts, whatever the point holds.
  EXPECT_FALSE(polarity_conflict("Larger and smaller pages load", "Smaller pages load"));
  EXPECT_FALSE(polarity_conflict("Larger and smaller pages load", "Larger pages load"));
}

// Unit vectors along axes: equal axes give cosine 1, different ones 0.
std::vector<float> axis(std::size_t i) {
  // The eight components allow indexes 0 to 7, which covers the tests here. The write below is
  // unchecked, so a larger index would go out of bounds.
  std::vector<float> v(8, 0.0f);
  v[i] = 1.0f;
  return v;
}

// Each answer sentence is meant to be decided by a different rule. Only the first shares an axis
// with a point, so the cosine is 0 for the rest and they depend on tokens, contradictions or
// length.
TEST(CoverageScore, HandMadeVectorsFillTheIndexLists) {
  const Words points = {"The cache stores session tokens", "Entries expire after one hour",
                        "Eviction removes the oldest entries", "Replication copies writes to followers"};
  const std::vector<std::vector<float>> point_vectors = {axis(0), axis(1), axis(2), axis(3)};
  const Words answer = {"The cache keeps session tokens for us",         // close to point 0 by vector
                        "Entries expire after five hours",                // contradicts point 1 (quantity)
                        "Eviction removes the oldest cached entries",     // shares tokens with point 2
                        "Yes, exactly.",                                  // too short to report
                        "Kafka streams everything to Zanzibar nightly"};  // nothing in the notes backs it
  const std::vector<std::vector<float>> answer_vectors = {axis(0), axis(5), axis(6), axis(7), axis(4)};
  // The notes repeat the key points, so a sentence that matches a point is backed by the notes as
  // well, unless a contradiction or an unsupported term speaks against it.
  const Words notes = points;
  const std::vector<std::vector<float>> note_vectors = point_vectors;
  const Words references = {"The cache stores session tokens. Entries expire after one hour. Eviction removes the "
                            "oldest entries. Replication copies writes to followers."};
  const quiz::CoverageInput input{"How does the cache work?", points, point_vectors, answer, answer_vectors,
                                  notes, note_vectors, references};
  const quiz::CoverageResult r = quiz::coverage_score(input);
  // Point 0 is covered by its vector and point 2 by its shared tokens, although the cosine for
  // point 2 is 0.
  EXPECT_THAT(r.covered, ElementsAre(0u, 2u));
  EXPECT_THAT(r.not_mentioned, ElementsAre(1u, 3u));
  // These are positions in the answer, while the two lists above hold positions in the key points.
  // Sentence 1 contradicts a point and sentence 4 has no backing. Sentence 3 has none either but
  // is too short to be reported.
  EXPECT_THAT(r.not_in_notes, ElementsAre(1u, 4u));
  EXPECT_DOUBLE_EQ(r.coverage, 0.5);

  // A key point or answer sentence beyond its vectors is not classified; the point still
  // counts in the denominator.
  const quiz::CoverageInput short_vectors{input.question, points, std::span(point_vectors).first(2), answer,
                                          std::span(answer_vectors).first(1), notes, note_vectors, references};
  const quiz::CoverageResult s = quiz::coverage_score(short_vectors);
  EXPECT_THAT(s.covered, ElementsAre(0u));
  // Points 2 and 3 have no vectors and appear in neither list, so the two lists need not add up to
  // all the points. One covered point of four gives 0.25.
  EXPECT_THAT(s.not_mentioned, ElementsAre(1u));
  EXPECT_THAT(s.not_in_notes, IsEmpty());
  EXPECT_DOUBLE_EQ(s.coverage, 0.25);
}

TEST(CoverageScore, RulesInOrder) {
  const Words points = {"The cache makes reads faster"};
  const std::vector<std::vector<float>> pv = {axis(0)};
  const Words refs = {"The cache makes reads faster"};
  // The key point also serves as the only note, so one answer sentence is judged against the same
  // text twice, once for coverage and once for backing.
  auto grade = [&](const Words& answer, const std::vector<std::vector<float>>& av) {
    return quiz::coverage_score({"Why cache?", points, pv, answer, av, points, pv, refs});
  };
  // A polarity conflict wins over a perfect cosine, and the sentence is not in the notes.
  quiz::CoverageResult r = grade({"The cache makes reads slower"}, {axis(0)});
  EXPECT_THAT(r.covered, IsEmpty());
  EXPECT_THAT(r.not_mentioned, ElementsAre(0u));
  EXPECT_THAT(r.not_in_notes, ElementsAre(0u));
  // A conflict inside one piece of a sentence counts too.
  r = grade({"The cache makes reads slower, but nothing else changes"}, {axis(0)});
  EXPECT_THAT(r.not_mentioned, ElementsAre(0u));
  // The cosine threshold passes at equality (same axis) and the sentence is backed.
  r = grade({"It helps a lot overall"}, {axis(0)});
  EXPECT_THAT(r.covered, ElementsAre(0u));
  EXPECT_THAT(r.not_in_notes, IsEmpty());
  // Token share: 3 of 4 content tokens of the point (cache, make, read; not faster) is 0.75.
  r = grade({"The cache makes reads"}, {axis(3)});
  EXPECT_THAT(r.covered, ElementsAre(0u));
  // An empty answer covers nothing.
  r = grade({}, {});
  EXPECT_THAT(r.not_mentioned, ElementsAre(0u));
  EXPECT_DOUBLE_EQ(r.coverage, 0.0);
}

TEST(CoverageScore, TokenShareThresholdIsInclusive) {
  // Five content tokens; the answer holds three of them: 0.6 exactly passes, 0.4 fails.
  const Words points = {"alpha bravo charlie delta echo"};
  const std::vector<std::vector<float>> pv = {axis(0)};
  // The answer lies on another axis than the point, so the cosine is 0 and the token share alone
  // decides.
  auto covered = [&](const char* answer) {
    const Words a = {answer};
    const std::vector<std::vector<float>> av = {axis(1)};
    return quiz::coverage_score({"q", points, pv, a, av, points, pv, points}).covered.size() == 1;
  };
  EXPECT_TRUE(covered("alpha bravo charlie"));
  EXPECT_FALSE(covered("alpha bravo"));
  // The same bound for an answer sentence against the note tokens, with a cosine far below.
  auto backed = [&](const char* answer) {
    const Words a = {answer};
    const std::vector<std::vector<float>> av = {axis(1)};
    return quiz::coverage_score({"q", points, pv, a, av, points, pv, points}).not_in_notes.empty();
  };
  EXPECT_TRUE(backed("alpha bravo charlie foxtrot golf"));
  EXPECT_FALSE(backed("alpha bravo foxtrot golf hotel"));
}

TEST(CoverageScore, CosineThresholdIsInclusive) {
  // The same axis gives a cosine of exactly 1: at a threshold of 1 it passes, for the key point
  // and for the answer sentence against the notes alike.
  const Words points = {"Replication copies writes to followers"};
  const Words answer = {"Followers receive copied writes eventually"};
  // The notes share no word with the answer, and only their vector matches. Backing can then come
  // from the cosine alone.
  const Words notes = {"Kafka streams everything to Zanzibar nightly"};
  const std::vector<std::vector<float>> pv = {axis(0)}, av = {axis(0)}, nv = {axis(0)};
  const quiz::CoverageInput input{"q", points, pv, answer, av, notes, nv, notes};
  // The token bound of 0.99 keeps the few shared words from covering the point, so the result
  // turns on the cosine threshold.
  const quiz::CoverageResult at_one = score(input, 1.0f, 0.99);
  EXPECT_THAT(at_one.covered, ElementsAre(0u));
  EXPECT_THAT(at_one.not_in_notes, IsEmpty());
  // The next float above 1 is the smallest step that must fail, so the comparison allows no
  // tolerance.
  const quiz::CoverageResult above = score(input, std::nextafter(1.0f, 2.0f), 0.99);
  EXPECT_THAT(above.covered, IsEmpty());
  EXPECT_THAT(above.not_in_notes, ElementsAre(0u));
}

TEST(CoverageScore, NoKeyPoints) {
  const Words answer = {"Kafka streams everything to Zanzibar nightly"};
  const std::vector<std::vector<float>> av = {axis(0)};
  const quiz::CoverageResult r = quiz::coverage_score({"q", {}, {}, answer, av, {}, {}, {}});
  // With no points the share would be 0 divided by 0, so the score has to be set to 0 instead of
  // becoming NaN.
  EXPECT_DOUBLE_EQ(r.coverage, 0.0);
  EXPECT_THAT(r.covered, IsEmpty());
  EXPECT_THAT(r.not_mentioned, IsEmpty());
  EXPECT_THAT(r.not_in_notes, ElementsAre(0u));  // still computed
  EXPECT_EQ(quiz::coverage_score({}), quiz::CoverageResult{});
}

TEST(CoverageScore, NotInNotesSteps) {
  const Words points = {"Retries five times before failing"};
  const std::vector<std::vector<float>> pv = {axis(0)};
  const Words refs = {"Retries five times before failing. The Gateway logs each retry."};
  // The answer fields stay empty because the calls below pass the sentence and its vector
  // directly. The references hold one more sentence than the notes, which keeps the two sources
  // apart.
  const quiz::CoverageInput input{"How many retries?", points, pv, {}, {}, points, pv, refs};
  TextSet notes;
  // The note tokens must come from the same tokenizer as the sentence tokens, or differences in
  // stemming would lower the share.
  for (const std::string& t : content_tokens(points[0])) notes.insert(t);
  // The first vector lies on the note's axis, cosine 1, and the second at a right angle to it,
  // cosine 0.
  const std::vector<float> near = axis(0), far = axis(1);
  const std::size_t conflict[] = {0};
  // Backed by cosine, no conflict, no unsupported term.
  EXPECT_FALSE(not_in_notes("Retries five times before failing", near, {}, input, notes));
  // Low cosine, but the tokens are in the notes.
  EXPECT_FALSE(not_in_notes("Retries five times before failing", far, {}, input, notes));
  // Low cosine and few note tokens.
  EXPECT_TRUE(not_in_notes("Caches warm slowly overnight", far, {}, input, notes));
  // A contradicted point reported for the sentence.
  EXPECT_TRUE(not_in_notes("Retries five times before failing", near, conflict, input, notes));
  // A name the sources do not state, and one they do.
  EXPECT_TRUE(not_in_notes("Retries five times before Kubernetes fails", near, {}, input, notes));
  // "Gateway" occurs in the references but not in the notes, so names are checked against the
  // references too.
  EXPECT_FALSE(not_in_notes("Retries five times before the Gateway fails", near, {}, input, notes));
  // Two content tokens or fewer are never reported; three are judged.
  EXPECT_FALSE(not_in_notes("Yes, exactly.", far, conflict, input, notes));
  // The token count is asserted first, because the next check means nothing if the tokenizer
  // yields another number. The low cosine and the conflict would both report this sentence, so
  // only its length holds it back.
  ASSERT_EQ(content_tokens("Caches warm").size(), 2u);
  EXPECT_FALSE(not_in_notes("Caches warm", far, conflict, input, notes));
  ASSERT_EQ(content_tokens("Caches warm slowly").size(), 3u);
  EXPECT_TRUE(not_in_notes("Caches warm slowly", far, conflict, input, notes));
}

}  // namespace
}  // namespace velmorrith::coverage
