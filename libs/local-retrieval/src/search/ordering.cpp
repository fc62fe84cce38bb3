// Hit ordering of the second pass for code questions: quorum, score order, test demotion and
// the session's recent folders.

#include <algorithm>
#include <unordered_set>

#include "search/score_order.hpp"
#include "velmorrith/local-retrieval/search.hpp"

namespace velmorrith::search {

namespace {

// Changes the letters A to Z and nothing else. Every other byte, multi-byte UTF-8 included, stays
// as it is, so the result has the same length and the same slash positions as the input.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The part of a relative path before its last "/", or none.
std::optional<std::string_view> folder_of(std::string_view path) {
  // "src/a.cpp" gives "src" and "a.cpp" gives none, while "/a.cpp" gives an empty folder, which is
  // not the same as none.
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return path.substr(0, slash);
}

}  // namespace

// Looks at no more than the first five hits and needs three of them to carry a code span, so a
// list of fewer than three hits fails whatever it holds.
bool hits_quorum(std::span<const SearchHit> hits) {
  const std::size_t n = std::min<std::size_t>(hits.size(), 5);
  std::size_t code = 0;
  for (std::size_t i = 0; i < n; ++i) code += hits[i].code.has_value() ? 1 : 0;
  return code >= 3;
}

// Scores belong to hits by position. When there are none, or their count differs from the hits',
// they cannot be matched up, so the incoming order stands and only the cut to n applies.
std::vector<SearchHit> order_hits_by_scores(std::vector<SearchHit> hits, std::span<const double> scores, std::size_t n) {
  if (!scores.empty() && scores.size() == hits.size()) {
    std::vector<std::size_t> order(hits.size());
    // Positions are sorted instead of the hits, because the comparison finds a score by its hit's
    // original position. The stable sort leaves equal scores in their incoming order.
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return detail::score_before(scores[a], scores[b]); });
    std::vector<SearchHit> out;
    // Each position occurs once in the order, so no hit is moved from twice.
    for (std::size_t i = 0; i < order.size() && i < n; ++i) out.push_back(std::move(hits[order[i]]));
    return out;
  }
  if (hits.size() > n) hits.resize(n);
  return hits;
}

bool is_test_path(std::string_view path) {
  std::string p = ascii_lower(path);
  // Backslashes become slashes first, so that one search for "/" splits either style of path.
  std::replace(p.begin(), p.end(), '\\', '/');
  const auto slash = p.rfind('/');
  const std::string_view name = slash == std::string::npos ? std::string_view(p) : std::string_view(p).substr(slash + 1);
  // The markers are tied to a dot or to the start of the name: "foo_test.cpp" and "test_foo.py"
  // match, "latest.cpp" and "my_test_util.cpp" do not.
  if (name.find(".test.") != std::string_view::npos || name.find(".spec.") != std::string_view::npos ||
      name.find("_test.") != std::string_view::npos || name.starts_with("test_")) {
    return true;
  }
  if (slash == std::string::npos) return false;
  std::string_view dirs = std::string_view(p).substr(0, slash);
  static const std::string_view kDirs[] = {"e2e", "test", "spec", "tests", "fitness", "__tests__"};
  std::size_t from = 0;
  // Compares whole folder names, so "src/tests/a.cpp" matches and "src/testing/a.cpp" does not.
  // Empty parts, from a leading or doubled slash, are passed over.
  while (from <= dirs.size()) {
    const auto next = dirs.find('/', from);
    const std::string_view part = dirs.substr(from, next == std::string_view::npos ? std::string_view::npos : next - from);
    if (!part.empty() && std::find(std::begin(kDirs), std::end(kDirs), part) != std::end(kDirs)) return true;
    if (next == std::string_view::npos) break;
    from = next + 1;
  }
  return false;
}

// Splits the question at every character that is not an ASCII letter or digit, then compares whole
// words: "unit-test" and "test_case" both yield "test", while "latest" stays one word and does not
// count.
bool query_mentions_tests(std::string_view question) {
  std::vector<std::string> words;
  std::string w;
  for (char c : question) {
    if (is_ascii_alnum(c)) {
      w.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    } else if (!w.empty()) {
      words.push_back(std::move(w));
      // A moved-from string has no specified content, so it is cleared before the next word is
      // gathered.
      w.clear();
    }
  }
  if (!w.empty()) words.push_back(std::move(w));
  static const std::string_view kWords[] = {"e2e", "test", "spec", "tests", "specs", "tested", "testing", "unittest"};
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (std::find(std::begin(kWords), std::end(kWords), words[i]) != std::end(kWords)) return true;
    // "automated" counts only together with a following word that starts with "check", as in
    // "automated checks". The bound on i + 1 comes first, so a question ending in "automated"
    // reads nothing past the last word.
    if (words[i] == "automated" && i + 1 < words.size() && words[i + 1].size() >= 5 && words[i + 1].starts_with("check")) {
      return true;
    }
  }
  return false;
}

std::vector<SearchHit> demote_test_hits(std::vector<SearchHit> hits, std::string_view question) {
  std::vector<SearchHit> tests, others;
  for (auto& h : hits) (is_test_path(h.relative_path) ? tests : others).push_back(std::move(h));
  std::vector<SearchHit> out;
  out.reserve(tests.size() + others.size());
  // A question about tests gets the two groups in turn, tests first: tests t1, t2, t3 and other
  // hit o1 come out as t1, o1, t2, t3. Either way each group keeps its own order.
  if (query_mentions_tests(question)) {
    std::size_t t = 0, o = 0;
    while (t < tests.size() || o < others.size()) {
      if (t < tests.size()) out.push_back(std::move(tests[t++]));
      if (o < others.size()) out.push_back(std::move(others[o++]));
    }
    return out;
  }
  for (auto& h : others) out.push_back(std::move(h));
  for (auto& h : tests) out.push_back(std::move(h));
  return out;
}

// Appends hits from the wide list after the existing ones, whose order is untouched. The folder
// must be equal, so a file in a subfolder of a remembered folder does not qualify.
std::vector<SearchHit> session_folder_hits(std::vector<SearchHit> hits, std::span<const SearchHit> wide,
                                           std::span<const SessionFolder> folders) {
  std::unordered_set<std::string> keys;
  for (const auto& h : hits) keys.insert(h.key());
  std::size_t added = 0;
  for (const SearchHit& w : wide) {
    // The limit counts the hits added here, not those that were passed in.
    if (added >= SESSION_FOLDER_HIT_LIMIT) break;
    const auto dir = folder_of(w.relative_path);
    if (!dir) continue;
    const bool in_folder = std::any_of(folders.begin(), folders.end(), [&](const SessionFolder& f) {
      return f.source_id == w.source_id && f.dir == *dir;
    });
    if (!in_folder || keys.contains(w.key())) continue;
    // Recording the key also keeps a chunk that occurs twice in the wide list from being added
    // twice.
    keys.insert(w.key());
    hits.push_back(w);
    ++added;
  }
  return hits;
}

void remember_session_folder(std::vector<SessionFolder>& folders, std::span<const SearchHit> hits) {
  if (hits.empty()) return;
  const std::string_view path = hits.front().relative_path;
  const auto slash = path.rfind('/');
  // A file without a folder, or directly under a leading "/", leaves the remembered folders as
  // they were.
  if (slash == std::string_view::npos || slash == 0) return;
  SessionFolder entry{hits.front().source_id, std::string(path.substr(0, slash))};
  // Erasing the entry before putting it at the front keeps the list free of repeats and newest
  // first, so the cut below drops the folders used longest ago.
  std::erase(folders, entry);
  folders.insert(folders.begin(), std::move(entry));
  if (folders.size() > SESSION_FOLDER_LIMIT) folders.resize(SESSION_FOLDER_LIMIT);
}

}  // namespace velmorrith::search
