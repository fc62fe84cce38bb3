// The repository generator of the evaluation harness: per topic an FAQ page with headings, an
// onboarding guide of bulleted lists, an office table of more than twelve rows, a service page
// whose owner line is backed from another section, a code file with comments and constants,
// and an old and a current copy of one travel policy; each fact with its gold file, a marker
// of its section, key tokens and up to three wordings.

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "answer_eval.hpp"

namespace velmorrith::answer_eval {
namespace {

// splitmix64: the same draws on every platform and standard library.
class Draw {
 public:
  // The seed is the whole state, so two objects made with equal seeds return the same sequence of
  // values.
  explicit Draw(std::uint64_t seed) : state_(seed) {}
  // Each call adds an odd constant to the state, wrapping at 64 bits, and returns a mixed copy of
  // it. The mixing never feeds back into the state, so the sequence depends only on the seed and
  // the number of calls made so far.
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Gives a value from 0 to n - 1. The remainder needs n above zero, so a caller with a list that
  // may be empty has to fill it first, as distractor_texts does.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  // Both ends are included, hence the + 1: between(13, 47) takes below(35), which is 0 to 34, and
  // shifts it to 13 to 47. hi must not be less than lo.
  int between(int lo, int hi) { return lo + static_cast<int>(below(static_cast<std::size_t>(hi - lo + 1))); }

 private:
  std::uint64_t state_;
};

// Heads and tails combine to 16 * 12 = 192 different names. No head is the beginning of another
// head, so two different pairs never spell the same name.
constexpr std::array<std::string_view, 16> kHeads = {"Bran", "Kel",  "Mor",  "Tav",  "Vex", "Lor",  "Dan", "Sip",
                                                     "Quor", "Ren",  "Zul",  "Fen",  "Hal", "Orv",  "Pel", "Wyn"};
constexpr std::array<std::string_view, 12> kTails = {"dle", "vath", "ric", "wen", "dor", "sil",
                                                     "mar", "tok",  "bey", "nis", "ford", "lun"};
constexpr std::array<std::string_view, 12> kFirst = {"Orla", "Dana", "Ines",  "Tomas", "Priya", "Milo",
                                                     "Yara", "Abel", "Greta", "Hugo",  "Lena",  "Ravi"};
constexpr std::array<std::string_view, 12> kLast = {"Venn", "Reyes", "Okafor", "Lind",  "Marsh", "Quist",
                                                    "Haas", "Ibarra", "Noor",  "Sato",  "Wolfe", "Castel"};
// The office table has 14 rows and walks this list by row number, so with 14 entries each city
// appears in exactly one row. A shorter list would repeat cities within the table.
constexpr std::array<std::string_view, 14> kCities = {"Lisbon", "Tallinn", "Porto",  "Leeds",   "Ghent",
                                                      "Bergen", "Graz",    "Turku",  "Malmo",   "Brno",
                                                      "Cork",   "Lyon",    "Aarhus", "Utrecht"};
constexpr std::array<std::string_view, 5> kDays = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday"};

// A capitalised made-up name of two syllables.
std::string made_name(Draw& d) { return std::string(kHeads[d.below(kHeads.size())]) + std::string(kTails[d.below(kTails.size())]); }

// Remembers the names handed out so far and draws new ones from the generator's shared stream. One
// object serves all topics of a run, which keeps a name from standing for two different things in
// the repository. It holds the Draw by reference, so that object has to outlive it.
struct Names {
  std::vector<std::string> used;
  Draw& draw;
  // Draws until it meets a name not used before, then records it. A rejected draw still advances
  // the stream. The loop ends only while unused names remain: one topic takes 24 of the 192 (2 in
  // faq, 3 in onboarding, 15 in offices, 2 in service, 1 in code and 1 in policy), so eight topics
  // use up the pool.
  std::string fresh() {
    for (;;) {
      std::string n = made_name(draw);
      bool seen = false;
      for (const auto& u : used) seen = seen || u == n;
      if (!seen) {
        used.push_back(n);
        return n;
      }
    }
  }
  // Works like fresh, over 12 * 12 = 144 full names, of which a topic takes one. Both kinds share
  // the used list without getting in each other's way, because a full name contains a space and a
  // made-up name does not.
  std::string person() {
    for (;;) {
      std::string n = std::string(kFirst[draw.below(kFirst.size())]) + " " + std::string(kLast[draw.below(kLast.size())]);
      bool seen = false;
      for (const auto& u : used) seen = seen || u == n;
      if (!seen) {
        used.push_back(n);
        return n;
      }
    }
  }
};

// Changes ASCII letters only and ignores the locale, so file paths and identifiers built from a
// name come out the same on every machine.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}
std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Collects the files and questions of one topic into the shared repository. It keeps only a
// reference to the repository, so it must not outlive it; generate makes a new one for each topic.
class Builder {
 public:
  Builder(Repository& repo, std::size_t topic, std::size_t wordings) : repo_(repo), topic_(topic), wordings_(wordings) {}

  // Adds one question per wording, all with the same gold data. The id joins topic, fact and
  // wording, as in "t0-warranty-2", so a fact name may be used only once within a topic for ids to
  // stay unique. The marker and the keys have to appear literally in the file at the given path,
  // so a change to a page's sentence needs the same change here. A left-out fact passes an empty
  // path, marker and key list.
  void fact(std::string_view fact, Kind kind, std::string path, std::string marker, std::vector<std::string> keys,
            std::initializer_list<std::string> texts, Control control = Control::None, std::string stale = {}) {
    std::size_t w = 0;
    for (const std::string& t : texts) {
      // A limit, not a quota: a fact with fewer texts than the limit simply adds fewer questions.
      // The "returns" fact has one text and so gives one question per topic at any setting.
      if (w == wordings_) break;
      GoldQuestion q;
      q.id = "t" + std::to_string(topic_) + "-" + std::string(fact) + "-" + std::to_string(w);
      q.text = t;
      q.kind = kind;
      q.control = control;
      // Path, marker, keys and stale path are copied, not moved, because the next wording needs
      // them again.
      q.gold_path = path;
      q.gold_marker = marker;
      q.key_tokens = keys;
      q.stale_path = stale;
      repo_.questions.push_back(std::move(q));
      ++w;
    }
  }
  void file(std::string path, std::string text) { repo_.files.push_back({std::move(path), std::move(text)}); }

 private:
  Repository& repo_;
  std::size_t topic_;
  std::size_t wordings_;
};

// Writes the FAQ page and its questions. The first wording of each answered fact repeats the
// page's heading word for word, while the later ones rephrase it, so they share fewer words with
// the page.
void faq(Builder& b, Names& n, Draw& d) {
  const std::string p = n.fresh();
  const std::string vendor = n.fresh();
  const std::string city(kCities[d.below(kCities.size())]);
  const std::string months = std::to_string(d.between(13, 47));
  // The draw of 21 to 59 becomes a four-digit capacity ending in 50: 34 gives 3450, and the range
  // runs from 2150 to 5950.
  const std::string mah = std::to_string(d.between(21, 59) * 100 + 50);
  const std::string hours = std::to_string(d.between(2, 9));
  const std::string path = "faq/" + lower(p) + "-faq.md";
  b.file(path, "# " + p + " FAQ\n\nAnswers to common questions about the " + p + " speaker.\n\n" +
                   "## How long is the " + p + " warranty?\n\nThe " + p + " warranty lasts " + months +
                   " months from the date of purchase. Repairs under warranty are free of charge.\n\n" +
                   "## Where is the " + p + " assembled?\n\nEvery " + p + " is assembled in " + city + " at the " +
                   vendor + " plant.\n\n" + "## What battery does the " + p + " use?\n\nThe " + p + " uses a " + mah +
                   " mAh lithium battery that charges fully in " + hours + " hours.\n\n" +
                   "## Can the " + p + " be paired with two phones?\n\nYes. Hold the pairing button for five "
                   "seconds and the " + p + " remembers up to two phones.\n");
  // The key keeps its unit, for example "24 months", so it matches the phrase on the page and not
  // merely the same digits.
  b.fact("warranty", Kind::Faq, path, "warranty lasts", {months + " months"},
         {"How long is the " + p + " warranty?", "What is the warranty period of the " + p + "?",
          "For how many months is the " + p + " covered by warranty?"});
  b.fact("assembly", Kind::Faq, path, "is assembled in", {city},
         {"Where is the " + p + " assembled?", "In which city is the " + p + " assembled?",
          "Where does " + vendor + " assemble the " + p + "?"});
  b.fact("battery", Kind::Faq, path, "mAh lithium battery", {mah + " mAh"},
         {"What battery does the " + p + " use?", "How large is the battery of the " + p + "?",
          "What is the battery capacity of the " + p + "?"});
  // The return policy of this product was never written down.
  b.fact("returns", Kind::Faq, "", "", {}, {"How many days is the return window for the " + p + "?"},
         Control::LeftOut);
}

// Writes a guide whose facts each sit in a single bullet. Team, desk and tool come from three
// separate draws of unused names, so the desk that answers the laptop question cannot be mistaken
// for the team or the portal. No question asks about the portal.
void onboarding(Builder& b, Names& n, Draw& d) {
  const std::string team = n.fresh();
  const std::string desk = n.fresh();
  const std::string tool = n.fresh();
  // Derived from the team name rather than drawn: a team "Keldor" gets "keldor-help". The question
  // therefore shares the name with its answer but never spells out the channel.
  const std::string channel = lower(team) + "-help";
  const std::string day(kDays[d.below(kDays.size())]);
  const std::string path = "guides/" + lower(team) + "-onboarding.md";
  b.file(path, "# " + team + " Team Onboarding\n\nWhat a new member of the " + team + " team does first.\n\n" +
                   "## Accounts And Hardware\n\n- Request a laptop from the " + desk + " desk on your first day.\n" +
                   "- Join the " + channel + " channel to ask questions.\n" +
                   "- Enable two-factor sign-in on the " + tool + " portal.\n\n" +
                   "## First Week Routine\n\n- Pair with your mentor every " + day + " afternoon.\n" +
                   "- Read the " + team + " architecture notes.\n- Ship a small fix before the week ends.\n");
  b.fact("channel", Kind::List, path, "channel to ask questions", {channel},
         {"Which channel should a new " + team + " team member join?",
          "Where do new members of the " + team + " team ask questions?",
          "What chat channel do new " + team + " members use for questions?"});
  b.fact("laptop", Kind::List, path, "Request a laptop", {desk},
         {"Where does a new " + team + " team member request a laptop?",
          "Which desk hands out laptops to new " + team + " members?",
          "Who do new " + team + " members ask for a laptop?"});
  b.fact("mentor", Kind::List, path, "Pair with your mentor", {day},
         {"When do new " + team + " members pair with their mentor?",
          "On which day does a new " + team + " member meet the mentor?",
          "Which afternoon is mentor pairing for the " + team + " team?"});
}

// Writes one long table and asks about two of its rows. A row carries only values, so their
// meaning comes from the header line above the table.
void offices(Builder& b, Names& n, Draw& d) {
  const std::string region = n.fresh();
  const std::string path = "data/" + lower(region) + "-offices.md";
  std::string text = "# " + region + " Offices\n\nEvery office of the " + region + " region, with its staff count.\n\n" +
                     "| Office | City | Staff | Opened |\n|---|---|---:|---|\n";
  struct Row {
    std::string office, city, staff, year;
  };
  std::vector<Row> rows;
  for (int r = 0; r < 14; ++r) {
    // Braced initialisers run from left to right, so the draws always happen in the order name,
    // staff, year. The city takes no draw, as it follows from the row number.
    Row row{n.fresh(), std::string(kCities[static_cast<std::size_t>(r) % kCities.size()]),
            std::to_string(d.between(11, 480)), std::to_string(d.between(1995, 2022))};
    // The line has to be appended before the row is moved into the vector, since the move may
    // leave its strings empty.
    text += "| " + row.office + " | " + row.city + " | " + row.staff + " | " + row.year + " |\n";
    rows.push_back(std::move(row));
  }
  b.file(path, text);
  // The two picks come from separate ranges, rows 3 to 6 and rows 9 to 12 counting from zero, so
  // they are always different offices and never the first or last rows. The references stay valid
  // because nothing is added to the vector after this point.
  const Row& a = rows[3 + d.below(4)];
  const Row& c = rows[9 + d.below(4)];
  // With the bars on both sides the marker matches the office cell of this one row, since office
  // names are unique across the repository.
  b.fact("staff", Kind::Table, path, "| " + a.office + " |", {a.staff},
         {"How many staff work at the " + a.office + " office?", "What is the staff count of the " + a.office + " office?",
          "How many people does the " + a.office + " office employ?"});
  b.fact("city", Kind::Table, path, "| " + c.office + " |", {c.city},
         {"Which city is the " + c.office + " office in?", "Where is the " + c.office + " office?",
          "In what city can I find the " + c.office + " office?"});
  // Asks about the same row as the staff question but another column, so finding the right row is
  // not enough to tell the two answers apart.
  b.fact("opened", Kind::Table, path, "| " + a.office + " |", {a.year},
         {"When did the " + a.office + " office open?", "In which year was the " + a.office + " office opened?",
          "What year did the " + a.office + " office start?"});
}

// Spreads the facts over sections: one sentence ties the service to its team, and another, under a
// different heading, ties the team to a person. The draw parameter is unnamed because all values
// here come through the names object; it keeps the signature in line with the other page writers.
void service(Builder& b, Names& n, Draw&) {
  const std::string svc = n.fresh();
  const std::string team = n.fresh();
  const std::string lead = n.person();
  const std::string path = "services/" + lower(svc) + ".md";
  b.file(path, "# " + svc + " Service\n\n## Overview\n\nThe " + svc +
                   " service stores signed invoices for the finance department and keeps them for seven years.\n\n" +
                   "## Ownership\n\nThe " + team + " team owns the " + svc + " service.\n\n" +
                   "## People\n\n" + lead + " leads the " + team + " team and approves every release.\n");
  b.fact("owner", Kind::Owner, path, "team owns the", {team},
         {"Who owns the " + svc + " service?", "Which team owns the " + svc + " service?",
          "Which team is responsible for the " + svc + " service?"});
  b.fact("lead", Kind::Owner, path, "leads the " + team, {lead},
         {"Who leads the " + team + " team?", "Who is the lead of the " + team + " team?",
          "Who is the head of the " + team + " team?"});
  // Lead and approver are backed by the same sentence and have the same key. Only the marker
  // differs, each pointing at its own half of that sentence.
  b.fact("approver", Kind::Owner, path, "approves every release", {lead},
         {"Who approves releases of the " + team + " team?", "Who signs off every " + team + " team release?",
          "Which person approves each release of the " + team + " team?"});
}

// Writes a Python file as text; nothing here runs it. One name appears in three spellings:
// "Keldor" gives the class KeldorClient, the function keldor_backoff and the constant
// MAX_KELDOR_RETRIES.
void code(Builder& b, Names& n, Draw& d) {
  const std::string mod = n.fresh();
  const std::string m = lower(mod);
  const std::string M = upper(mod);
  // Retries end at 12 and the timeout starts at 15, so the two constants never hold the same
  // number and one cannot pass as the answer for the other.
  const std::string retries = std::to_string(d.between(3, 12));
  const std::string timeout = std::to_string(d.between(15, 90));
  const std::string step = std::to_string(d.between(2, 5));
  const std::string path = "src/" + m + "_client.py";
  b.file(path, "\"\"\"Client for the " + mod + " message queue.\"\"\"\n\n" +
                   "# How many times the " + mod + " client retries a failed send.\nMAX_" + M + "_RETRIES = " + retries +
                   "\n\n# Seconds before the " + mod + " client gives up on a connection.\n" + M + "_TIMEOUT_SECONDS = " +
                   timeout + "\n\n\ndef " + m + "_backoff(attempt):\n    \"\"\"Seconds to wait before retry number "
                   "attempt of the " + mod + " client.\"\"\"\n    return min(attempt * " + step + ", 60)\n\n\n" +
                   "class " + mod + "Client:\n    \"\"\"Sends messages to the " + mod + " queue.\"\"\"\n\n" +
                   "    def __init__(self, url):\n        self.url = url\n\n" +
                   "    def send(self, message):\n        for attempt in range(MAX_" + M + "_RETRIES):\n" +
                   "            if self._post(message):\n                return True\n" +
                   "            sleep(" + m + "_backoff(attempt))\n        return False\n");
  // The " = " in the marker selects the assignment. The bare constant name also occurs in the loop
  // of send, which does not show the value.
  b.fact("retries", Kind::Code, path, "MAX_" + M + "_RETRIES = ", {retries},
         {"What is MAX_" + M + "_RETRIES set to?", "How many times does the " + mod + " client retry a failed send?",
          "What is the value of MAX_" + M + "_RETRIES?"});
  // The "def " prefix selects the definition, as send contains a call to the same function.
  b.fact("backoff", Kind::Code, path, "def " + m + "_backoff", {m + "_backoff"},
         {"Which function computes the " + mod + " retry backoff?",
          "What function returns the wait before a " + mod + " retry?",
          "Where is the backoff of the " + mod + " client computed?"});
  b.fact("timeout", Kind::Code, path, M + "_TIMEOUT_SECONDS = ", {timeout},
         {"What is the " + mod + " client connection timeout?", "How many seconds is " + M + "_TIMEOUT_SECONDS?",
          "After how many seconds does the " + mod + " client give up on a connection?"});
}

// Writes two copies of one policy that differ only in title, opening note and figures, so that
// preferring the current copy is what decides the answer.
void policy(Builder& b, Names& n, Draw& d) {
  const std::string org = n.fresh();
  // The old and new ranges do not overlap: 4 to 6 against 7 to 11 hours, and 90 to 130 against 150
  // to 220 euros. An answer's figure therefore shows which copy it came from, and new ranges must
  // keep that gap.
  const std::string old_hours = std::to_string(d.between(4, 6));
  const std::string new_hours = std::to_string(d.between(7, 11));
  const std::string old_cap = std::to_string(d.between(9, 13) * 10);
  const std::string new_cap = std::to_string(d.between(15, 22) * 10);
  const std::string stale = "policies/" + lower(org) + "-travel-2021.md";
  const std::string current = "policies/" + lower(org) + "-travel-2023.md";
  // Both files take their body from this one function, so their wording cannot drift apart when
  // the text is edited.
  auto body = [&](const std::string& hours, const std::string& cap) {
    return "Employees of " + org + " may book business class on flights longer than " + hours +
           " hours. Hotel stays are capped at " + cap + " euros per night. Trips abroad need approval from a "
           "director two weeks ahead.\n";
  };
  b.file(stale, "# " + org + " Travel Policy 2021 (outdated)\n\nThis policy was replaced by the 2023 travel policy.\n\n" +
                    body(old_hours, old_cap));
  b.file(current, "# " + org + " Travel Policy 2023 (current)\n\nThis policy supersedes the 2021 travel policy.\n\n" +
                      body(new_hours, new_cap));
  b.fact("business", Kind::Policy, current, "business class", {new_hours + " hours"},
         {"When may " + org + " employees book business class?",
          "On which flights can " + org + " staff fly business class?",
          "How long must a flight be for business class at " + org + "?"},
         Control::Current, stale);
  b.fact("hotel", Kind::Policy, current, "capped at", {new_cap + " euros"},
         {"How much may " + org + " employees spend on a hotel per night?",
          "What is the hotel cap per night at " + org + "?",
          "What is the nightly hotel limit for " + org + " employees?"},
         Control::Current, stale);
  // The reverse case: the question asks for the earlier figure, so the outdated file is the gold
  // one. It carries no control and no stale path, and does not count among the questions the
  // current copy should win.
  b.fact("hotel-before", Kind::Policy, stale, "capped at", {old_cap + " euros"},
         {"What was the " + org + " hotel cap per night before the 2023 policy?",
          "What hotel limit did the previous " + org + " travel policy set?"});
}

}  // namespace

// Returns views of string literals, which stay valid for the whole program. The switch has no
// default, so compilers that check enum switches can point out a new kind without a name here; a
// value outside the list falls through to "?".
std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Faq: return "faq";
    case Kind::List: return "list";
    case Kind::Table: return "table";
    case Kind::Owner: return "owner";
    case Kind::Code: return "code";
    case Kind::Policy: return "policy";
  }
  return "?";
}

// Builds the whole repository from the seed. All page writers share one draw stream, so adding,
// removing or reordering a draw or a call changes everything generated after it for the same seed.
// Zero topics give an empty repository.
Repository generate(const GeneratorOptions& options) {
  Repository repo;
  Draw draw(options.seed);
  Names names{{}, draw};
  // Clamps to 1 to 3, as no fact has more than three texts: 0 becomes 1 and 7 becomes 3.
  const std::size_t wordings = std::max<std::size_t>(1, std::min<std::size_t>(3, options.wordings));
  for (std::size_t t = 0; t < options.topics; ++t) {
    Builder b(repo, t, wordings);
    faq(b, names, draw);
    onboarding(b, names, draw);
    offices(b, names, draw);
    service(b, names, draw);
    code(b, names, draw);
    policy(b, names, draw);
  }
  return repo;
}

// Builds filler passages that each mention a capitalised word from the question, so they look
// related to it in a search. The same question id, count and seed always start from the same draw
// state.
std::vector<std::string> distractor_texts(const GoldQuestion& question, std::size_t count, std::uint64_t seed) {
  // Capitalised words of the question carry its topic; the rest are everyday filler.
  std::vector<std::string> topic;
  std::string word;
  // Runs one step past the end, where a made-up space stands in for the next character. Without it
  // a word that ends the text would never be stored.
  for (std::size_t i = 0; i <= question.text.size(); ++i) {
    const char c = i < question.text.size() ? question.text[i] : ' ';
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
      word += c;
    } else {
      // At this point i is one past the word's end, so i equals the word's length only if the word
      // began the question. In "Who owns the Keldor service?" the word "Who" ends at 3 with length
      // 3 and is dropped, while "Keldor" ends at 19 with length 6 and is kept. Underscores count
      // as word characters, so MAX_KELDOR_RETRIES stays whole.
      if (word.size() > 2 && word[0] >= 'A' && word[0] <= 'Z' && i > word.size()) topic.push_back(word);
      word.clear();
    }
  }
  // Keeps the list non-empty, because below(0) in the loop further down would divide by zero.
  if (topic.empty()) topic.push_back("Archive");
  static constexpr std::array<std::string_view, 10> kSubjects = {
      "newsletter", "meeting notes", "quarterly review", "support ticket", "design sketch",
      "budget draft", "survey summary", "release checklist", "workshop agenda", "status update"};
  static constexpr std::array<std::string_view, 10> kVerbs = {"mentions", "covers", "lists", "describes", "links to",
                                                              "summarises", "tracks", "revisits", "archives", "drafts"};
  static constexpr std::array<std::string_view, 10> kObjects = {
      "the parking rules", "the lunch menu", "a printer fault", "the office plants", "the holiday rota",
      "the coffee supplier", "a team outing", "the visitor badges", "the recycling plan", "the desk layout"};
  std::uint64_t h = 0xCBF29CE484222325ull;  // FNV-1a of the id: the same on every platform
  for (unsigned char c : question.id) h = (h ^ c) * 0x100000001B3ull;
  // Mixing the id's hash into the seed gives each question its own stream, independent of the
  // order in which questions are handled.
  Draw d(seed ^ h);
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& t = topic[d.below(topic.size())];
    // The running number makes every passage of a call different, even when all the other draws
    // repeat. The two objects are drawn independently and may be the same.
    out.push_back("The " + t + " " + std::string(kSubjects[d.below(kSubjects.size())]) + " number " +
                  std::to_string(i + 1) + " " + std::string(kVerbs[d.below(kVerbs.size())]) + " " +
                  std::string(kObjects[d.below(kObjects.size())]) + " and " +
                  std::string(kObjects[d.below(kObjects.size())]) + " for " + std::string(kCities[d.below(kCities.size())]) +
                  ". Nobody changed it after " + std::string(kDays[d.below(kDays.size())]) + ".");
  }
  return out;
}

}  // namespace velmorrith::answer_eval
