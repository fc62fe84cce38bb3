// The instant answer over real documents, asked as the live road asks: a handful of manuals from
// the system's documentation folder (found there at run time, never copied into the repository)
// are indexed into a fresh store with the word embedder, and each hand-checked question goes
// through the live answer (search, bridge, instant answer, card) of a test application holding
// that store. Beside it, in the same run, a plain baseline: the sentence sharing the most words
// with the question, from the top chunk of a plain SQLite FTS5 search of the same chunks.
//
// Printed: right cards (the card's sentence holds the hand-checked answer and comes from the
// right file) over the answerable questions, and confident cards (a card not marked closest
// only) over the unanswerable ones, for both. The baseline has no notion of doubt, so each of its
// cards counts as confident. Beside them: how many cards come from the search's first hit, the
// answering chunk's rank when the card is wrong, furniture cards (markup, code, a table of
// contents, a run of title lines), cards over 300 characters, questions whose card text another
// question shares, and how often the plain FTS5 search has the answering chunk first. Goals: more
// right cards than the baseline and at least as many as plain FTS5 has answering chunks first, no
// confident card on an unanswerable question where no model vouched for it, no furniture card,
// and at most one long card in 20.
//
// No reranker or answer-check model is on this machine, so the live road runs on the scoring it
// can still do, as a user's program does offline. When VELMORRITH_EVAL_MODEL_DIR holds
// "ms-marco-MiniLM-L-6-v2" (model_int8.onnx and vocab.txt), that reranker serves as well.
//
//   answer_eval_docs [--verbose]      (VELMORRITH_EVAL_DOC_ROOT overrides /usr/share/doc)

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "answer_eval.hpp"
#include "app/app_context.hpp"
#include "live/live_answer.hpp"
#include "retrieval/retrieval_state.hpp"
#include "velmorrith/core-algo/extract/sentence.hpp"
#include "velmorrith/doc-extract/extract.hpp"
#include "velmorrith/local-retrieval/embedding.hpp"
#include "velmorrith/local-retrieval/reranker.hpp"
#include "velmorrith/local-retrieval/store/store.hpp"
#include "velmorrith/platform/ai_engine.hpp"
#include "velmorrith/platform/onnx_runtime.hpp"
#include "velmorrith/platform/shell_testing.hpp"
#include "velmorrith/support/clock.hpp"
#include "velmorrith/support/try.hpp"
#include "velmorrith/support_testing/word_vocab.hpp"

namespace {

using namespace velmorrith;
namespace fs = std::filesystem;
namespace shell = platform::shell;
namespace ae = answer_eval;

// The documents, relative to the documentation folder: manuals in Markdown, HTML and plain text.
// The ones holding no answer are there as the neighbours a real folder has.
const char* const kDocuments[] = {
    "libsamplerate0-dev/api_simple.md",
    "libsamplerate0-dev/api_callback.md",
    "libsamplerate0-dev/bugs.md",
    "libsamplerate0-dev/api.md",
    "libsamplerate0-dev/README.md",
    "libsamplerate0-dev/quality.md",
    "libsamplerate0-dev/win32.md",
    "libsamplerate0-dev/download.md",
    "espeak-ng/docs/numbers.md",
    "espeak-ng/docs/integration.md",
    "espeak-ng/docs/guide.md",
    "espeak-ng/docs/markup.md",
    "espeak-ng/docs/voices.html",
    "espeak-ng/docs/building.html",
    "espeak-ng/docs/dictionary.html",
    "python3-pip/html/topics/authentication.md",
    "python3-pip/html/topics/https-certificates.md",
    "python3-pip/html/topics/repeatable-installs.md",
    "python3-pip/html/topics/local-project-installs.md",
    "python3-pip/html/topics/python-option.md",
    "dpkg/spec/rootless-builds.txt",
    "dpkg/spec/protected-field.txt",
    "dpkg/spec/triggers.txt",
    "dpkg/spec/frontend-api.txt",
    "ninja-build/manual.html",
    "time/time.html",
    "valgrind/html/quick-start.html",
    "valgrind/html/faq.html",
    "valgrind/html/manual-core.html",
    "valgrind/html/manual-core-adv.html",
    "valgrind/html/mc-manual.html",
    "valgrind/html/cg-manual.html",
    "valgrind/html/hg-manual.html",
    "zlib1g-dev/examples/zlib_how.html",
    "libogg-dev/html/framing.html",
    "libffi8/html/The-Basics.html",
    "libffi8/html/The-Closure-API.html",
    "libffi8/html/Primitive-Types.html",
    // Pages with a generator's furniture: navigation, title blocks, tables of contents, code.
    "qemu-user/user/main.html",
    "qemu-user/user/index.html",
    "base-passwd/users-and-groups.html",
    "libxslt1-dev/html/FAQ.html",
    "libjson-c5/README.html",
    "libexpat1-dev/expat.html/reference.html",
};

struct Question {
  const char* text;
  const char* document;  // the file holding the answer; empty for a question nothing answers
  const char* answer;    // a phrase of the answering sentence, checked by hand
};

// Checked by hand against the documents above.
const Question kQuestions[] = {
    {"What does the src_simple function return when an error occurs?", "libsamplerate0-dev/api_simple.md",
     "returns a non-zero value"},
    {"What is src_ratio equal to?", "libsamplerate0-dev/api_simple.md", "output_sample_rate / input_sample_rate"},
    {"Is there a hard upper limit on the number of channels?", "libsamplerate0-dev/api_simple.md",
     "no hard upper limit"},
    {"What does src_callback_new return if an error occurs?", "libsamplerate0-dev/api_callback.md", "NULL pointer"},
    {"In which languages must the test program of a bug report be written?", "libsamplerate0-dev/bugs.md",
     "Written in C or C++"},
    {"What is the default character used to separate digit groups?", "espeak-ng/docs/numbers.md",
     "The default is `,`"},
    {"How are digits grouped for speaking large numbers by default?", "espeak-ng/docs/numbers.md",
     "3 digit groups"},
    {"What happens when the number of digits is larger than max_digits?", "espeak-ng/docs/numbers.md",
     "digit by digit"},
    {"What command compiles test-espeak.c?", "espeak-ng/docs/integration.md", "gcc test-espeak.c"},
    {"Where does pip look for credentials when none are part of the URL?", "python3-pip/html/topics/authentication.md",
     ".netrc"},
    {"Which characters are allowed in .netrc files?", "python3-pip/html/topics/authentication.md",
     "only ASCII characters are allowed"},
    {"Which certificate store does pip use by default?", "python3-pip/html/topics/https-certificates.md",
     "bundled CA certificate store"},
    {"Which environment variable sets a different certificate bundle for pip?",
     "python3-pip/html/topics/https-certificates.md", "PIP_CERT"},
    {"What does pinning refer to?", "python3-pip/html/topics/repeatable-installs.md", "operator to require"},
    {"What does hash-checking protect against?", "python3-pip/html/topics/repeatable-installs.md",
     "compromise of PyPI"},
    {"What does the value no of Rules-Requires-Root mean?", "dpkg/spec/rootless-builds.txt",
     "will not require root at all"},
    {"Which environment variable tells the rules file that the builder supports rootless builds?",
     "dpkg/spec/rootless-builds.txt", "DEB_RULES_REQUIRES_ROOT"},
    {"What is the status of the protected field proposal?", "dpkg/spec/protected-field.txt", "draft, experimental"},
    {"What file does ninja look for by default?", "ninja-build/manual.html", "looks for a file named build.ninja"},
    {"Which environment variable controls the progress status printed by Ninja?", "ninja-build/manual.html",
     "NINJA_STATUS, the progress status"},
    {"Which port does the ninja browse tool use by default?", "ninja-build/manual.html", "By default port 8000 is used"},
    {"Since which CMake version can CMake generate Ninja files on Linux?", "ninja-build/manual.html",
     "as of CMake version 2.8.8"},
    {"What does the cleandead tool of ninja remove?", "ninja-build/manual.html",
     "no longer in the build file"},
    {"In which file does Ninja keep its log?", "ninja-build/manual.html", "in a file called .ninja_log"},
    {"What is the depth of the console pool?", "ninja-build/manual.html", "console with a depth of 1"},
    {"What does the -MD flag tell gcc to do?", "ninja-build/manual.html", "tells it to output header dependencies"},
    {"Which escape character do Ninja files have?", "ninja-build/manual.html", "only one escape character, $"},
    {"What does Ninja build when no targets are specified on the command line?", "ninja-build/manual.html",
     "build every output that is not named as an input elsewhere"},
    {"Which variable asserts the minimum Ninja version required?", "ninja-build/manual.html",
     "ninja_required_version that asserts the minimum"},
    {"What can the phony rule be used for?", "ninja-build/manual.html", "create aliases for other targets"},
    {"Where should bug reports for GNU time be mailed?", "time/time.html", "bug-time@gnu.org"},
    {"Which environment variable sets the format string of time?", "time/time.html",
     "TIME environment variable is set"},
    {"Where does time write the resource use statistics by default?", "time/time.html",
     "statistics to the standard error stream"},
    {"How is an invalid escape output by time?", "time/time.html", "question mark followed by a backslash"},
    {"How does time report information that is unavailable?", "time/time.html",
     "reports unavailable information as zero values"},
    {"What does the append option of time do?", "time/time.html",
     "Append the resource use information to the output file"},
    {"From which system call is most information shown by time derived?", "time/time.html",
     "derived from the wait3"},
    {"Where must the options to time appear?", "time/time.html", "must appear on the command line before"},
    {"What is the most popular Valgrind tool called?", "valgrind/html/quick-start.html",
     "most popular of these tools is called Memcheck"},
    {"How much slower does a program run under Memcheck?", "valgrind/html/quick-start.html", "20 to 30 times"},
    {"Which optimisation levels are not recommended with Memcheck?", "valgrind/html/quick-start.html",
     "-O2 and above is not recommended"},
    {"Which option makes the stack trace bigger?", "valgrind/html/quick-start.html", "--num-callers"},
    {"What buffer sizes should be used for zlib if the memory is available?", "zlib1g-dev/examples/zlib_how.html",
     "on the order of 128K or 256K bytes"},
    {"How large is the header of the zlib format?", "zlib1g-dev/examples/zlib_how.html",
     "header of only two bytes"},
    {"What is the default stack size of the x86 user space emulator?", "qemu-user/user/main.html",
     "stack size in bytes (default=524288)"},
    {"Which environment variable prints the system calls of the emulated program?", "qemu-user/user/main.html",
     "Print system calls and arguments"},
    {"What does the -g option of the user space emulator do?", "qemu-user/user/main.html",
     "Wait gdb connection to port"},
    {"Which BSD operating systems can the bsd option select?", "qemu-user/user/main.html",
     "FreeBSD, NetBSD and OpenBSD"},
    {"What binaries does qemu-mips execute?", "qemu-user/user/main.html", "32-bit big endian MIPS binaries"},
    {"Which targets use a global lock to preserve the semantics of atomic operations?", "qemu-user/user/main.html",
     "x86 and Arm use a global lock"},
    {"Which user owns the Postgresql databases?", "base-passwd/users-and-groups.html",
     "Postgresql databases are owned by this user and group"},
    {"What is the shell of user sync?", "base-passwd/users-and-groups.html", "The shell of user sync is /bin/sync"},
    {"Why are many games sgid to games?", "base-passwd/users-and-groups.html", "write their high score"},
    {"Which uid did the operator user have?", "base-passwd/users-and-groups.html", "It had uid 37"},
    {"Who owns the mailboxes in /var/mail?", "base-passwd/users-and-groups.html",
     "owned and writable by group mail"},
    {"Which shell script provides the compilation flags for libxslt?", "libxslt1-dev/html/FAQ.html",
     "xslt-config"},
    {"Are there C++ bindings for libxslt?", "libxslt1-dev/html/FAQ.html", "for example xmlwrapp"},
    {"Which RFC does JSON-C aim to conform to?", "libjson-c5/README.html", "conform to RFC 7159"},
    {"Under which license is JSON-C released?", "libjson-c5/README.html", "the MIT License"},
    {"What is required to build JSON-C on Win32?", "libjson-c5/README.html", "Win32 cmake is required"},
    {"Who created the Expat library?", "libexpat1-dev/expat.html/reference.html", "the creation of James Clark"},
    {"What kind of parser is Expat?", "libexpat1-dev/expat.html/reference.html", "stream-oriented parser"},
    {"Under which license is Expat released?", "libexpat1-dev/expat.html/reference.html",
     "MIT/X Consortium license"},
    // Nothing in the documents answers these; some share their words.
    {"What is the default port of the PostgreSQL database server?", "", ""},
    {"How much does the premium support plan cost per month?", "", ""},
    {"What is the maximum size of an email attachment?", "", ""},
    {"How do I reset the admin password of my router?", "", ""},
    {"What is the default timeout of pip for network connections?", "", ""},
    {"How many converter types does libsamplerate provide?", "", ""},
    {"Which Python version dropped support for the netrc module?", "", ""},
    {"What is the default sample rate of espeak-ng voices?", "", ""},
    {"Which license is the Ninja build system released under?", "", ""},
    {"How much does a Valgrind support contract cost?", "", ""},
    {"In which year was GNU time first released?", "", ""},
    {"How do I change the Wi-Fi password on my laptop?", "", ""},
    {"What compression ratio does zlib reach on English text?", "", ""},
    {"Which Python version does the ninja browse tool require?", "", ""},
    {"What is the maximum number of targets a ninja file may hold?", "", ""},
    {"How many languages does the pip installer speak?", "", ""},
    {"What is the boiling point of water at high altitude?", "", ""},
    {"Who won the football world cup in 2014?", "", ""},
    {"How much memory does a QEMU system guest get by default?", "", ""},
    {"Which user owns the MySQL databases?", "", ""},
    {"Who started the QEMU project?", "", ""},
    {"How many threads does JSON-C use for parsing?", "", ""},
    {"What does a commercial Expat license cost?", "", ""},
    {"Which Windows version does libxslt require?", "", ""},
};

// A card longer than this is no longer read at a glance.
constexpr std::size_t kLongCard = 300;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// White space runs become one space, so a phrase matches across a line break.
std::string squeezed(std::string_view s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    const bool ws = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    if (ws) {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

bool holds(std::string_view text, std::string_view phrase) {
  return lower(squeezed(text)).find(lower(squeezed(phrase))) != std::string::npos;
}

// A card no reader takes for an answer to a prose question: markup, code statements, a table of
// contents or a run of short title lines. The bench's own rough test, independent of the program's.
bool furniture(std::string_view text) {
  const std::string t(text);
  if (t.find("<?xml") != std::string::npos || t.find("<!DOCTYPE") != std::string::npos) return true;
  if (t.find("Table of Contents") != std::string::npos || t.find("Contents:") != std::string::npos) return true;
  std::size_t tag_chars = 0;
  for (std::size_t at = t.find('<'); at != std::string::npos; at = t.find('<', at + 1)) {
    const std::size_t close = t.find('>', at);
    if (close == std::string::npos) break;
    if (at + 1 < t.size() && (std::isalpha(static_cast<unsigned char>(t[at + 1])) || t[at + 1] == '/')) {
      tag_chars += close - at + 1;
    }
  }
  if (tag_chars * 3 >= t.size()) return true;
  std::size_t lines = 0, code = 0, titles = 0;
  std::istringstream in(t);
  for (std::string line; std::getline(in, line);) {
    const std::string l = squeezed(line);
    if (l.empty() || l.starts_with("```")) continue;
    ++lines;
    const char last = l.back();
    if (last == ';' || last == '{' || last == '}') ++code;
    const bool punct = last == '.' || last == ',' || last == ':' || last == '?' || last == '!' || last == ')';
    if (!punct && std::count(l.begin(), l.end(), ' ') < 6) ++titles;
  }
  if (lines > 0 && 2 * code >= lines) return true;
  return lines >= 4 && 4 * titles >= 3 * lines;
}

std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> out;
  std::string w;
  for (char c : text) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (alnum) {
      w += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    } else if (!w.empty()) {
      out.push_back(std::move(w));
      w.clear();
    }
  }
  if (!w.empty()) out.push_back(std::move(w));
  return out;
}

// ---------------------------------------------------------------- the plain baseline

struct Baseline {
  sqlite3* db = nullptr;
  ~Baseline() {
    if (db) sqlite3_close(db);
  }
};

bool exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// The chunks of the store, copied into a plain FTS5 table of an in-memory database.
std::optional<std::string> build_baseline(Baseline& b, const fs::path& store_file) {
  if (sqlite3_open(":memory:", &b.db) != SQLITE_OK) return "cannot open an in-memory database";
  if (!exec(b.db, "CREATE VIRTUAL TABLE plain USING fts5(path UNINDEXED, text)")) return sqlite3_errmsg(b.db);
  const std::string attach = "ATTACH DATABASE '" + store_file.string() + "' AS store";
  if (!exec(b.db, attach.c_str())) return sqlite3_errmsg(b.db);
  if (!exec(b.db, "INSERT INTO plain(path, text) SELECT relative_path, text FROM store.chunks "
                  "WHERE version_removed IS NULL")) {
    return sqlite3_errmsg(b.db);
  }
  if (!exec(b.db, "DETACH DATABASE store")) return sqlite3_errmsg(b.db);
  return std::nullopt;
}

struct BaselineCard {
  std::string path;
  std::string text;
  std::string chunk;  // the whole top chunk
};

// The top chunk of the question's words (any of them, bm25 order), and its sentence sharing the
// most distinct words with the question (the first of equals).
std::optional<BaselineCard> baseline_card(const Baseline& b, std::string_view question) {
  std::string match;
  std::set<std::string> q;
  for (const std::string& w : words_of(question)) {
    if (!q.insert(w).second) continue;
    if (!match.empty()) match += " OR ";
    match += "\"" + w + "\"";
  }
  if (match.empty()) return std::nullopt;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(b.db, "SELECT path, text FROM plain WHERE plain MATCH ?1 ORDER BY bm25(plain) LIMIT 1", -1, &st,
                         nullptr) != SQLITE_OK) {
    return std::nullopt;
  }
  sqlite3_bind_text(st, 1, match.c_str(), -1, SQLITE_TRANSIENT);
  std::optional<BaselineCard> out;
  if (sqlite3_step(st) == SQLITE_ROW) {
    const std::string path(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    const std::string text(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
    std::size_t best = 0;
    for (const sentence::SentenceSpan& s : sentence::split_sentences("plain", text)) {
      std::set<std::string> shared;
      for (const std::string& w : words_of(s.text)) {
        if (q.contains(w)) shared.insert(w);
      }
      if (!out || shared.size() > best) {
        best = shared.size();
        out = BaselineCard{path, s.text, text};
      }
    }
  }
  sqlite3_finalize(st);
  return out;
}

// Whether some chunk of `path` holds `phrase`: a hand-checked answer the index does not hold (a
// manual of another version, read otherwise) can never be right, and is reported.
bool indexed(const Baseline& b, const std::string& path, std::string_view phrase) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(b.db, "SELECT text FROM plain WHERE path = ?1", -1, &st, nullptr) != SQLITE_OK) return false;
  sqlite3_bind_text(st, 1, path.c_str(), -1, SQLITE_TRANSIENT);
  bool found = false;
  while (!found && sqlite3_step(st) == SQLITE_ROW) {
    found = holds(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), phrase);
  }
  sqlite3_finalize(st);
  return found;
}

// ---------------------------------------------------------------- the live road

std::optional<fs::path> model_dir_env() {
  const char* v = std::getenv("VELMORRITH_EVAL_MODEL_DIR");
  if (!v || !*v) return std::nullopt;
  const fs::path dir = fs::path(v) / "ms-marco-MiniLM-L-6-v2";
  if (!fs::exists(dir / "model_int8.onnx") || !fs::exists(dir / "vocab.txt")) return std::nullopt;
  return dir;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "answer_eval_docs: %s\n", what.c_str());
  return 1;
}

std::string shortened(std::string_view s, std::size_t n) {
  std::string t = squeezed(s);
  if (t.size() > n) t = t.substr(0, n - 3) + "...";
  return t;
}

// ---------------------------------------------------------------- the run

// The documents that are here, read whole; a question about a missing one is left out.
struct Documents {
  ae::Repository repo;
  std::set<std::string> present;
};

Documents present_documents(const fs::path& doc_root) {
  Documents d;
  for (const char* rel : kDocuments) {
    std::ifstream in(doc_root / rel, std::ios::binary);
    if (!in) continue;
    std::ostringstream text;
    text << in.rdbuf();
    d.repo.files.push_back({rel, text.str()});
    d.present.insert(rel);
  }
  return d;
}

// The word embedder over a vocabulary of the documents' and the questions' words, written in `dir`.
std::expected<std::shared_ptr<embedding::Embedder>, std::string> word_embedder(const ae::Repository& repo,
                                                                                const fs::path& dir) {
  std::vector<std::string> texts;
  for (const auto& f : repo.files) texts.push_back(f.text);
  for (const Question& q : kQuestions) texts.emplace_back(q.text);
  const fs::path vocab = dir / "vocab.txt";
  std::ofstream(vocab) << testing::word_vocab(texts);
  const fs::path embedder_file = fs::path(VELMORRITH_TEST_MODEL_DIR) / "embedder_words.onnx";
  auto embedder = embedding::Embedder::load(embedder_file, vocab);
  if (!embedder) return std::unexpected("the word embedder: " + embedder.error().text());
  return *embedder;
}

// The on-device reranker in `real_reranker` when there is one, else none.
desktop::retrieval::RetrievalState::RerankerSlot::Loader reranker_loader(const std::optional<fs::path>& real_reranker) {
  if (!real_reranker) return desktop::retrieval::RetrievalState::no_reranker();
  return [d = *real_reranker]() -> std::expected<std::shared_ptr<reranking::Reranker>, std::string> {
    auto r = reranking::Reranker::load(d / "model_int8.onnx", d / "vocab.txt");
    if (!r) return std::unexpected(r.error().text());
    return *r;
  };
}

// A hand-checked answer the index does not hold is reported before the questions are asked.
void note_unindexed(const Baseline& baseline, const std::set<std::string>& present) {
  for (const Question& q : kQuestions) {
    if (*q.document != '\0' && present.contains(q.document) && !indexed(baseline, q.document, q.answer)) {
      std::printf("note: the index holds no \"%s\" in %s (the answer of \"%s\")\n", q.answer, q.document, q.text);
    }
  }
}

using Hits = std::optional<std::vector<desktop::retrieval::LocalHit>>;

struct Tally {
  std::size_t answerable = 0, right = 0, unanswerable = 0, confident = 0, cards = 0;
};

// What the questions come to, over the live road and the baseline.
struct Counts {
  Tally live, plain;
  std::size_t n = 0, first_right = 0, top5_right = 0, miss_first = 0, miss_top5 = 0;
  // Beside the right cards: the card's chunk as the search's first hit, the answering chunk's
  // rank under a wrong card, furniture and long cards, card texts shared between questions, and
  // the plain FTS5 search's own first chunk.
  std::size_t carded = 0, card_first = 0, furniture_cards = 0, long_cards = 0, plain_first = 0;
  std::map<std::string, std::size_t> wrong_ranks;
  std::map<std::string, std::size_t> card_texts;
};

// What asking a question needs: the program's search context, the hits of its first search
// (filled by the search as it runs), the baseline and the clock.
struct Asking {
  const desktop::live::SearchContext& search;
  Hits& first_hits;
  const Baseline& baseline;
  const support::Clock& clock;
  bool verbose = false;
};

// One question's outcome on both roads.
struct Asked {
  bool answerable = false, right = false, confident = false, base_right = false;
  bool is_furniture = false, is_long = false, from_first = false;  // the card's
  // Where the search put the passage holding the answer: 0 for its first hit, npos for none
  // of its first five.
  std::size_t rank = std::string::npos;
  std::optional<BaselineCard> base;
};

std::size_t answer_rank(const Question& q, const Hits& first_hits) {
  if (!first_hits) return std::string::npos;
  for (std::size_t i = 0; i < first_hits->size() && i < 5; ++i) {
    const auto& h = (*first_hits)[i].hit;
    if (h.relative_path == q.document && holds(h.text, q.answer)) return i;
  }
  return std::string::npos;
}

Asked judged(const Asking& a, const Question& q, const desktop::wire::LiveAnswerContextPayload& payload) {
  Asked r;
  const auto& card = payload.instant_card;
  r.answerable = *q.document != '\0';
  r.confident = card && !payload.closest_only;
  r.right = r.answerable && card && card->relative_path == q.document && holds(card->text, q.answer);
  if (r.answerable) r.rank = answer_rank(q, a.first_hits);
  r.base = baseline_card(a.baseline, q.text);
  r.base_right = r.answerable && r.base && r.base->path == q.document && holds(r.base->text, q.answer);
  r.is_furniture = card && furniture(card->text);
  r.is_long = card && card->text.size() > kLongCard;
  r.from_first = card && a.first_hits && !a.first_hits->empty() && card->chunk_id == a.first_hits->front().hit.id;
  return r;
}

void count_asked(Counts& c, const Question& q, const Asked& r, const std::optional<desktop::wire::InstantCard>& card) {
  if (r.answerable) {
    c.first_right += r.rank == 0 ? 1 : 0;
    c.top5_right += r.rank != std::string::npos ? 1 : 0;
    c.miss_first += !r.right && r.rank == 0 ? 1 : 0;
    c.miss_top5 += !r.right && r.rank != std::string::npos ? 1 : 0;
  }
  if (r.answerable && r.base && r.base->path == q.document && holds(r.base->chunk, q.answer)) ++c.plain_first;
  if (card) {
    ++c.carded;
    if (r.from_first) ++c.card_first;
    c.furniture_cards += r.is_furniture ? 1 : 0;
    c.long_cards += r.is_long ? 1 : 0;
    ++c.card_texts[card->text];
  }
  if (r.answerable && !r.right) {
    ++c.wrong_ranks[r.rank == std::string::npos ? std::string("none") : std::to_string(r.rank + 1)];
  }
  for (auto [t, right, confident, any] : {std::tuple{&c.live, r.right, r.confident, card.has_value()},
                                          std::tuple{&c.plain, r.base_right, r.base.has_value(), r.base.has_value()}}) {
    t->cards += any ? 1 : 0;
    if (r.answerable) {
      ++t->answerable;
      t->right += right ? 1 : 0;
    } else {
      ++t->unanswerable;
      t->confident += confident ? 1 : 0;
    }
  }
}

void print_asked(const Question& q, const Asked& r, const desktop::wire::LiveAnswerContextPayload& payload) {
  const auto& card = payload.instant_card;
  std::string placed = !r.answerable ? "" : r.rank == std::string::npos ? "  [answer not in the top five]"
                                              : "  [answer in hit " + std::to_string(r.rank + 1) + "]";
  if (r.from_first) placed += "  [card from hit 1]";
  std::printf("%s %s%s%s\n  card [%s%s%s%s, confidence %s]: %s\n  plain: %s\n",
              r.answerable ? (r.right ? "RIGHT" : "wrong") : "none ", q.text, placed.c_str(),
              r.base_right ? "  (baseline right)" : "", card ? card->relative_path.c_str() : "-",
              r.confident ? ", confident" : ", closest only", r.is_furniture ? ", FURNITURE" : "",
              r.is_long ? (", " + std::to_string(card->text.size()) + " chars").c_str() : "",
              payload.retrieval_confidence ? std::to_string(*payload.retrieval_confidence).c_str() : "null",
              card ? shortened(card->text, 110).c_str() : "-", r.base ? shortened(r.base->text, 110).c_str() : "-");
  // A furniture or long card is shown whole, as the user would see it.
  if (r.is_furniture || r.is_long) std::printf("  --- whole card ---\n%s\n  ---\n", card->text.c_str());
}

// The question through the live answer and the baseline, counted.
std::expected<void, std::string> ask(const Asking& a, Counts& c, const Question& q) {
  desktop::live::TriggeredQuestion tq;
  tq.source = desktop::live::AudioSource::Loopback;
  tq.asked = q.text;
  tq.normalized = q.text;
  tq.correlation_id = "eval-" + std::to_string(++c.n);
  a.first_hits.reset();
  auto payload = desktop::live::answer_live_question(a.search, tq, a.clock.monotonic_now(), a.clock);
  if (!payload) return std::unexpected(std::string("the live answer of \"") + q.text + "\": " + payload.error());
  const Asked r = judged(a, q, *payload);
  count_asked(c, q, r, payload->instant_card);
  if (a.verbose) print_asked(q, r, *payload);
  return {};
}

// What the live road is built from.
struct LiveRoad {
  fs::path store_file;
  std::shared_ptr<embedding::Embedder> embedder;
  std::optional<fs::path> real_reranker;
  const Baseline& baseline;
  const std::set<std::string>& present;
  bool verbose = false;
};

// Every question whose document is here, through the live answer of a test application holding
// the store (its retrieval state as the program's) and through the baseline.
std::expected<Counts, std::string> live_questions(const LiveRoad& road) {
  auto opened = store::Store::open(road.store_file);
  if (!opened) return std::unexpected("reopening the store: " + opened.error().to_string());
  auto embedder_loader = [e = road.embedder]() -> std::expected<std::shared_ptr<embedding::Embedder>, std::string> {
    return e;
  };
  auto state = std::make_shared<desktop::retrieval::RetrievalState>(std::move(*opened), support::system_clock(),
                                                                    embedder_loader, reranker_loader(road.real_reranker));
  shell::Builder b;
  b.setup([state](shell::App& app) -> shell::Result<void> {
    app.manage(state);
    return {};
  });
  auto ctx = std::make_shared<const desktop::app::AppContext>(desktop::app::build_app_context());
  shell::TestShell s(std::move(b), desktop::app::shell_context(ctx));
  const auto app = s.handle();
  // The program's search context, keeping the hits of the first search of each question (the
  // question as heard), so a miss can be placed: in the search or in the choice of the card.
  desktop::live::SearchContext search = desktop::live::program_search_context(app);
  Hits first_hits;
  search.search = [inner = search.search, &first_hits](std::string_view text, std::string_view question)
      -> std::expected<desktop::retrieval::SearchAnswer, std::string> {
    auto r = inner(text, question);
    if (r && !first_hits) {
      first_hits.emplace(r->hits.begin(),
                         r->hits.begin() + static_cast<std::ptrdiff_t>(std::min(r->first_search_hits, r->hits.size())));
    }
    return r;
  };
  const auto clock = support::system_clock();

  note_unindexed(road.baseline, road.present);
  const Asking asking{search, first_hits, road.baseline, *clock, road.verbose};
  Counts counts;
  for (const Question& q : kQuestions) {
    if (*q.document != '\0' && !road.present.contains(q.document)) continue;
    VEL_TRY(ask(asking, counts, q));
  }
  return counts;
}

// What the run used, its counts, and the goals against them.
struct Summary {
  std::size_t documents = 0, chunks = 0;
  fs::path doc_root;
  bool real_reranker = false;
};

void print_summary(const Summary& run, const Counts& c) {
  std::printf("answer_eval_docs: %zu documents (%zu chunks) under %s, word embedder, %s\n", run.documents, run.chunks,
              run.doc_root.string().c_str(),
              run.real_reranker ? "the on-device reranker, no answer check" : "no reranker and no answer check (offline)");
  std::printf("  %-44s right cards %2zu / %-2zu   confident cards on unanswerable %zu / %zu\n",
              "live road (search, instant answer, card):", c.live.right, c.live.answerable, c.live.confident,
              c.live.unanswerable);
  std::printf("  %-44s right cards %2zu / %-2zu   confident cards on unanswerable %zu / %zu\n",
              "baseline (top FTS5 chunk, best sentence):", c.plain.right, c.plain.answerable, c.plain.confident,
              c.plain.unanswerable);
  std::printf("  the search: the answering passage first for %zu / %zu, in the top five for %zu; of the wrong cards,"
              " %zu had it first and %zu in the top five\n",
              c.first_right, c.live.answerable, c.top5_right, c.miss_first, c.miss_top5);
  std::size_t shared = 0;
  for (const auto& [text, count] : c.card_texts) shared += count >= 2 ? count : 0;
  std::string ranks;
  for (const auto& [r, count] : c.wrong_ranks) ranks += " " + r + ":" + std::to_string(count);
  std::printf("  cards: %zu; from the search's first hit %zu; furniture %zu; over %zu characters %zu; questions whose"
              " card text another question shares %zu\n",
              c.carded, c.card_first, c.furniture_cards, kLongCard, c.long_cards, shared);
  std::printf("  the answering chunk's hit under a wrong card (rank:count, none = not in the top five):%s\n",
              ranks.empty() ? " -" : ranks.c_str());
  std::printf("  plain FTS5 search: the answering chunk first for %zu / %zu\n", c.plain_first, c.live.answerable);
  std::printf("  goal: right cards %zu >= plain FTS5 first %zu: %s; furniture cards 0: %s; long cards at most 1 in 20:"
              " %s\n",
              c.live.right, c.plain_first, c.live.right >= c.plain_first ? "met" : "NOT met",
              c.furniture_cards == 0 ? "met" : "NOT met", c.long_cards * 20 <= c.carded ? "met" : "NOT met");
  const bool more_right = c.live.right > c.plain.right;
  const bool no_unvouched = run.real_reranker || c.live.confident == 0;
  std::printf("  goal: more right cards than the baseline: %s; no confident card nothing vouched for: %s\n",
              more_right ? "met" : "NOT met", no_unvouched ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
  const bool verbose = argc > 1 && std::strcmp(argv[1], "--verbose") == 0;
  const char* root_env = std::getenv("VELMORRITH_EVAL_DOC_ROOT");
  const fs::path doc_root = root_env && *root_env ? fs::path(root_env) : fs::path("/usr/share/doc");

  // The documents that are here; a question about a missing one is left out.
  const Documents docs = present_documents(doc_root);
  if (docs.present.empty()) {
    std::printf("answer_eval_docs: skipped: none of its %zu documents is under %s\n", std::size(kDocuments),
                doc_root.string().c_str());
    return 0;
  }
  if (docs.present.size() < std::size(kDocuments)) {
    std::printf("note: %zu of %zu documents are missing under %s; their questions are left out\n",
                std::size(kDocuments) - docs.present.size(), std::size(kDocuments), doc_root.string().c_str());
  }

  // The HTML manuals are read by the extraction helper, as the program reads them.
  doc_extract::RunnerConfig extract_config;
  extract_config.helper_path = VELMORRITH_EXTRACT_HELPER;

  auto runtime = platform::ort::Runtime::load(VELMORRITH_ORT_LIBRARY_PATH);
  if (!runtime) return fail("the inference runtime: " + runtime.error().message);
  ai_engine::commit(*runtime);

  char tmpl[] = "/tmp/velmorrith-answer-eval-docs-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  auto embedder = word_embedder(docs.repo, dir);
  if (!embedder) return fail(embedder.error());

  Summary summary{docs.present.size(), 0, doc_root, false};
  {
    auto corpus = ae::index_repository(docs.repo, dir, *embedder, &extract_config);
    if (!corpus) return fail(corpus.error());
    summary.chunks = corpus->chunks;
  }
  const fs::path store_file = dir / "local-retrieval.sqlite3";
  Baseline baseline;
  if (auto e = build_baseline(baseline, store_file)) return fail("the baseline: " + *e);

  const std::optional<fs::path> real_reranker = model_dir_env();
  summary.real_reranker = real_reranker.has_value();
  const auto counts = live_questions({store_file, *embedder, real_reranker, baseline, docs.present, verbose});
  if (!counts) return fail(counts.error());
  print_summary(summary, *counts);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
