// The transcript-repair gate: its three gates and reasons, the alignment cap, the phonetic
// tests, the repair hint, and our Double Metaphone against the reference package's codes.
#include "velmorrith/core-algo/repair/gate.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "velmorrith/core-algo/repair/double_metaphone.hpp"
#include "velmorrith/core-algo/repair/soundex.hpp"

using namespace velmorrith::repair;

namespace {

using Terms = std::vector<std::string>;

// get_if gives null when the verdict holds another alternative. The fixed fallback text then makes
// an edit that was wrongly let through fail as a readable string mismatch instead of a null
// dereference.
std::string reason(const RepairVerdict& v) {
  auto* r = std::get_if<Rejected>(&v);
  return r ? r->reason : std::string("<not rejected>");
}

TEST(RepairGate, JoinsSplitsAndReasons) {
  const Terms k8s{"Kubernetes"};
  // Two heard words become one notes term, so the count falls from 5 to 4 and the edit is still
  // accepted.
  EXPECT_EQ(gate_transcript_repair("we use cooper netties daily", "we use Kubernetes daily", k8s),
            RepairVerdict(Accepted{"we use Kubernetes daily"}));
  // With no notes terms a changed word count is refused outright and the reason gives the counts.
  // With terms present, as in the next case, the reason names the edit that failed.
  EXPECT_EQ(reason(gate_transcript_repair("we use cooper netties daily", "we use Kubernetes daily", {})),
            "word count changed (5 -> 4) -- the repair task explicitly forbids changing anything but misrecognised terms");
  // A join into a word that is no note term.
  EXPECT_EQ(reason(gate_transcript_repair("we use cooper netties daily", "we use Kubernetes daily", Terms{"Docker"})),
            "cooper netties -> Kubernetes is not a sound-alike join or split into a notes term");
  // A split of one heard word into a multi-word note term.
  EXPECT_EQ(gate_transcript_repair("ask about postgres sql", "ask about post gres sql", Terms{"post gres"}),
            RepairVerdict(Accepted{"ask about post gres sql"}));
  // Added and dropped words.
  EXPECT_EQ(reason(gate_transcript_repair("we use it", "we use it now", k8s)),
            " -> now is not a sound-alike join or split into a notes term");
  // The side of an edit that has no words prints as nothing, which is why this text has two spaces
  // after the arrow and the added word above starts with a space.
  EXPECT_EQ(reason(gate_transcript_repair("we use it before", "we use it", k8s)),
            "before ->  is not a sound-alike join or split into a notes term");
  // Equal alignment choices step the original words first.
  EXPECT_EQ(reason(gate_transcript_repair("x a", "a x w", k8s)),
            "x ->  is not a sound-alike join or split into a notes term");
  // Short note terms never enter the set.
  EXPECT_EQ(reason(gate_transcript_repair("we see eye daily", "we CI daily", Terms{"CI", "Go"})),
            "see eye -> CI is not a sound-alike join or split into a notes term");
  // A term enters the set whole, as its space-separated words and as the pieces between hyphens,
  // all normalised. "gRPC-Web client" therefore gives five entries, while the two-letter "CI" and
  // "Go" give none; the three-letter "web" is long enough.
  EXPECT_EQ(long_notes_terms(Terms{"CI", "Go", "gRPC-Web client"}),
            (std::unordered_set<std::string>{"grpcwebclient", "grpcweb", "grpc", "web", "client"}));
}

TEST(RepairGate, WordForWord) {
  // Two empty texts count as unchanged, not as a rejection.
  EXPECT_EQ(gate_transcript_repair("", "", {}), RepairVerdict(Unchanged{}));
  // Texts are compared word by word, so a double space or a line feed in place of a space is no
  // edit.
  EXPECT_EQ(gate_transcript_repair("a  b\nc", "a b c", {}), RepairVerdict(Unchanged{}));
  // With equal word counts no notes term is needed: the two words differ only in case and a comma.
  EXPECT_EQ(gate_transcript_repair("we run kubernetes, daily", "we run Kubernetes daily", {}),
            RepairVerdict(Accepted{"we run Kubernetes daily"}));
  // Robert and Rupert are spelled differently but share the Soundex code R163.
  EXPECT_EQ(gate_transcript_repair("call Robert now", "call Rupert now", Terms{"Rupert"}),
            RepairVerdict(Accepted{"call Rupert now"}));
  // The count stays at three, so the refusal comes from the sound comparison and carries a
  // different reason from the count check.
  EXPECT_EQ(reason(gate_transcript_repair("we like cats", "we like dogs", {})),
            "cats -> dogs is not a phonetically plausible edit");
  // Normalising lower-cases and drops hyphens and spaces, which lets a term match however it was
  // split.
  EXPECT_EQ(normalize_term("gRPC-Web client"), "grpcwebclient");
}

TEST(RepairGate, LongTextsSkipTheAlignmentTable) {
  // 100,000 words each: an alignment table would hold ten billion cells and run for minutes,
  // so a gate that built one would not come back within the test run's hang bound.
  std::string a, b;
  for (int i = 0; i < 100000; ++i) a += "word ";
  for (int i = 0; i < 99999; ++i) b += "word ";
  // A notes term is supplied, yet the reason is the word count one: texts this long do not reach
  // the alignment that would name an edit.
  EXPECT_EQ(reason(gate_transcript_repair(a, b, Terms{"Kubernetes"})),
            "word count changed (100000 -> 99999) -- the repair task explicitly forbids changing anything but "
            "misrecognised terms");
  // At the cap the alignment gate still runs.
  std::string c, d;
  // Builds one word fewer than the cap, so that adding "extra" gives a second text of exactly
  // kMaxAlignedWords words. Writing i + 1 on the left avoids subtracting from an unsigned value.
  for (std::size_t i = 0; i + 1 < kMaxAlignedWords; ++i) c += "w ";
  d = c + "extra";
  EXPECT_EQ(reason(gate_transcript_repair(c, d, Terms{"Kubernetes"})),
            " -> extra is not a sound-alike join or split into a notes term");
  // Now the first text holds exactly the cap and the second one word more, which is enough to
  // switch the gate back to the word count reason.
  c += "w ";
  d = c + "extra";
  // Only part of the reason is matched, since its numbers depend on the value of the cap.
  EXPECT_NE(reason(gate_transcript_repair(c, d, Terms{"Kubernetes"})).find("word count changed"), std::string::npos);
}

TEST(RepairGate, SoundsAlikeAndHint) {
  EXPECT_TRUE(sounds_alike("Robert", "Rupert"));
  // Surrounding punctuation and letter case do not take part in the comparison.
  EXPECT_TRUE(sounds_alike("(kubernetes,", "Kubernetes"));
  EXPECT_TRUE(sounds_alike("smith", "schmidt"));  // alternate against primary
  EXPECT_FALSE(sounds_alike("cats", "dogs"));
  // An empty word has no sound to share, so it matches nothing here.
  EXPECT_FALSE(sounds_alike("", "a"));
  const Terms k8s{"Kubernetes"};
  // K is kept, then b gives 1, r gives 6 and n gives 5; the code is full before the differing
  // endings are reached. The right spelling has the same code, which is what the next two checks
  // rely on.
  EXPECT_EQ(soundex("kubernetis"), "K165");
  EXPECT_TRUE(repair_hint("what is kubernetis", k8s, 1.0).misheard_term);
  // The term spelled correctly shares its own code but is not misheard, so equal codes alone must
  // not raise the hint.
  EXPECT_FALSE(repair_hint("what is kubernetes", k8s, 1.0).misheard_term);
  // A term made only of punctuation has nothing to compare and raises no hint.
  EXPECT_FALSE(repair_hint("what is it", Terms{"!!"}, 1.0).misheard_term);
  // The limit is strict: a score of exactly 0.0125 is not weak, while 0.0124 is.
  EXPECT_FALSE(repair_hint("", k8s, 0.0125).weak_retrieval);
  EXPECT_TRUE(repair_hint("", k8s, 0.0124).weak_retrieval);
}

TEST(DoubleMetaphone, KnownCodes) {
  // Each row holds a word, its primary code and its alternate. Codes stop at four characters, so
  // kubernetes ends at KPRN and its later T and S are cut. A word with a single reading, such as
  // caesar, repeats the primary as the alternate. The alternate XMT of smith equals the primary of
  // schmidt, which is why those two sound alike above.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"kubernetes", "KPRN", "KPRN"}, {"smith", "SM0", "XMT"}, {"schmidt", "XMT", "SMT"}, {"Xavier", "SF", "SFR"},
      {"caesar", "SSR", "SSR"},       {"michael", "MKL", "MXL"}, {"filipowicz", "FLPT", "FLPF"}, {"", "", ""}};
  for (auto [w, p, a] : cases) EXPECT_EQ(double_metaphone(w), (MetaphoneCodes{p, a})) << w;
}

// Words that reach every rule of the encoder, then seeded random letters and clusters.
std::vector<std::string> oracle_words() {
  // Trailing spaces, as in "jose ", are part of the input. No word may hold a tab or line feed,
  // since those separate fields and words in the exchange files. The non-ASCII literals are split
  // in two because a hex escape would otherwise take the following "a" as another digit.
  std::vector<std::string> words = {
      "ach", "bacher", "macher", "caesar", "chianti", "michael", "chemistry", "chorus", "chore", "character",
      "charisma", "chymist", "chia", "van chase", "schooner", "orchestra", "architect", "orchid", "achtung",
      "wachtler", "mcclellan", "mchugh", "chart", "czerny", "wicz", "focaccia", "accident", "succeed", "bacci",
      "bacchus", "mcclure", "ack", "cg", "cq", "cio", "cie", "circle", "mac caffrey", "mac gregor", "mack", "edge",
      "edgar", "dt", "add", "off", "ghislane", "ghiradelli", "hugh", "bough", "broughton", "laugh", "mclaughlin",
      "cough", "light", "gnome", "agnes", "cagney", "tagliaro", "gesture", "gyp", "ger", "danger", "ranger",
      "manger", "biaggi", "oggi", "van gee", "schget", "rogier ", "gier", "egg", "hat", "ahah", "jose", "san jacinto",
      "jose ", "yankelovich", "bajador", "raj", "jjam", "hajk", "kk", "cabrillo", "gallegos", "alle", "dumb", "thumber",
      "mm", "nn", "\xC3\xB1" "and", "phone", "campbell", "raspberry", "qq", "rogier", "hochmeier", "rr", "island",
      "carlisle", "sugar", "shoe", "sholz", "sheim", "sio", "sian", "snider", "smith", "sz", "school", "schermerhorn",
      "schenker", "schlesinger", "schw", "scene", "scar", "resnais", "artois", "ss", "nation", "tia", "match",
      "thomas", "thames", "von thal", "schth", "tth", "tt", "td", "vv", "wright", "wasserman", "whale", "arnow",
      "lewski", "schwa", "witz", "wicz", "woo", "breaux", "xx", "xc", "zhao", "zola", "zza", "tza", "wz", "xavier",
      "gnash", "knight", "pneumatic", "wrack", "psalm", "\xC3\xA7" "a", "yes", "ayer", "kubernetes", "coopernetties"};
  // The fixed seed gives the same words on each run. The generator's raw numbers are reduced with
  // %, because the results of the library distributions may differ between standard libraries.
  std::mt19937 rng(20241217);
  // Setting the variable tries other words; text that is not a number becomes seed 0.
  if (const char* seed = std::getenv("METAPHONE_SEED")) rng.seed(static_cast<unsigned>(std::atoi(seed)));
  // The vowels are listed twice, so each is twice as likely as a consonant: 10 of the 31 places
  // are vowels.
  const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZAEIOU";
  const std::vector<std::string> clusters = {"CH", "SCH", "GH", "TH", "WR", "CC", "CZ", "DG", "GN", "PH", "SH", "TION",
                                             "SIO", "ILLO", "WICZ", "IER", "GG", "MB", "CIA", "TCH", "ZH", "KN", "EAU"};
  for (int i = 0; i < 4000; ++i) {
    std::string w;
    // The length counts pieces, from 1 to 10, not characters; a cluster adds up to four letters at
    // once.
    int len = 1 + static_cast<int>(rng() % 10);
    for (int k = 0; k < len; ++k) {
      // About one piece in four is a cluster, so that letter groups turn up far more often than
      // single random letters would form them.
      if (rng() % 4 == 0) {
        w += clusters[rng() % clusters.size()];
      } else {
        w += letters[rng() % letters.size()];
      }
    }
    if (rng() % 2) {
      // The shift works only on ASCII capitals, so the letters and clusters above must stay upper
      // case.
      for (char& c : w) c = static_cast<char>(c - 'A' + 'a');
    }
    words.push_back(w);
  }
  return words;
}

TEST(DoubleMetaphone, EqualsTheReferencePackage) {
  // Without node there is nothing to compare against, so the test is skipped and not failed.
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed: no reference run";
  // Once node is present, a missing reference package is a failure, so an incomplete install
  // cannot pass as a skip.
  ASSERT_TRUE(std::filesystem::exists(VELMORRITH_METAPHONE_ORACLE)) << "run scripts/install-deps.sh";
  auto words = oracle_words();
  // mkdtemp writes the generated name over the X characters, so this has to be a writable array
  // and not a pointer to a literal.
  char tmpl[] = "/tmp/velmorrith-metaphone-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::filesystem::path dir = tmpl;
  {
    // The stream lives in its own block so that it is flushed and closed before node reads the
    // file.
    std::ofstream in(dir / "words.txt");
    for (const auto& w : words) in << w << '\n';
  }
  // One node process handles the whole list, reading words from standard input and writing one
  // line of codes for each.
  std::string cmd = std::string("node ") + VELMORRITH_METAPHONE_SCRIPT + " " + VELMORRITH_METAPHONE_ORACLE + " < " +
                    (dir / "words.txt").string() + " > " + (dir / "codes.txt").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream out(dir / "codes.txt");
  std::string line;
  std::size_t n = 0, differ = 0;
  // Each line holds the word, its primary code and its alternate, separated by tabs. The word is
  // taken from the line itself, so our code runs on the very text the reference reported.
  while (std::getline(out, line)) {
    std::istringstream fields(line);
    std::string word, primary, alternate;
    std::getline(fields, word, '\t');
    std::getline(fields, primary, '\t');
    std::getline(fields, alternate, '\t');
    auto ours = double_metaphone(word);
    if (ours != MetaphoneCodes{primary, alternate}) {
      // Only the first 20 differences are printed, but the count goes on, so the last check shows
      // the full number.
      if (++differ <= 20) ADD_FAILURE() << word << ": ours " << ours.primary << "/" << ours.alternate << ", reference " << primary << "/" << alternate;
    }
    ++n;
  }
  // Removed before the final checks; a failed ASSERT above returns earlier and leaves the word
  // list in place.
  std::filesystem::remove_all(dir);
  // Without this count an empty or shortened codes file would pass, since the loop would find no
  // differences in it.
  EXPECT_EQ(n, words.size());
  EXPECT_EQ(differ, 0u);
}

}  // namespace
