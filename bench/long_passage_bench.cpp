// Pages that once made one passage of themselves, through the road an indexed page takes: the
// HTML reader, the chunker, then the answer stage over the chunks a search would hand it.
//
// Each page is about 40 MB: a "pre" holding one line that starts "# " (the reader fences it), a
// run of paragraphs reading "```" around prose (a fence the chunker would never close), and a
// word of 40 MB without white space. Each runs beside a plain page of the same size (short
// paragraphs of prose) in the same run. Each stage runs in a child process of its own, timed
// with its peak resident memory past what it held when the stage began, and its ratio to the plain page's
// stage is printed beside it. Goal: the reader and the answer stage under 2 s and 256 MB on each
// hostile page, the chunker under 2 s, every chunk within the chunker's byte bound and every
// card within its own.
//
// Then pages that cost the HTML reader's contents cuts and furniture work, through the reader
// alone beside html2text on the same file (when installed): a heading and two link lines
// repeated 160,000 times, one 5 MiB line above 100,000 cuts, a page without end tags whose
// banner never closes before 40 MB of prose, and pages whose contents block is still open when
// the body ends after 10 MB of paragraphs or of short lines. Goal: each under 2 s and 256 MB,
// and the open contents blocks keep their page's words.
//
// Last, a Word list of ten items through the reader, the chunker and the answer stage: the card
// for a question about one item is that item, not the whole list.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "child_peak.hpp"
#include "readers.hpp"
#include "velmorrith/doc_extract_testing/zip_fixture.hpp"
#include "velmorrith/core-algo/chunking/chunker.hpp"
#include "velmorrith/core-algo/policy/answer/answer_from_passages.hpp"
#include "velmorrith/core-algo/policy/answer/instant_answer_words.hpp"

namespace {

namespace ia = velmorrith::instant_answer;
namespace chunker = velmorrith::chunker;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPageBytes = 40'000'000;
constexpr std::size_t kPassages = 6;  // what the live road hands the answer stage

// Scores each text by how many of the question's words it holds, as a stand-in for the models.
class WordScorer final : public ia::AnswerScorer {
 public:
  ia::ScoreList rerank(std::string_view question, std::span<const std::string_view> texts) override {
    return score(question, texts);
  }
  ia::ScoreList answer_check(std::string_view question, std::span<const std::string_view> texts) override {
    return score(question, texts);
  }

 private:
  static ia::ScoreList score(std::string_view question, std::span<const std::string_view> texts) {
    std::vector<double> out;
    for (std::string_view t : texts) {
      double n = 0;
      for (std::string_view w : {"pump", "primed", "valve"}) n += t.find(w) != std::string_view::npos ? 0.3 : 0.0;
      out.push_back(question.empty() ? 0.0 : n);
    }
    return out;
  }
};

std::string prose(std::size_t bytes, std::string_view between) {
  std::string out;
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    out += "The pump is primed through valve " + std::to_string(i % 97) + " before the first start";
    out += between;
  }
  return out;
}

struct Case {
  const char* name;
  std::function<std::string()> page;
};

using Figures = velmorrith::bench::ChildFigures;

// One stage in a child of its own: its time, its peak memory past what it held when the stage
// began, and whether what it made kept its bounds.
using velmorrith::bench::in_child;

struct Stages {
  Figures reader, chunker, answer;
};

// The page through the reader, the chunker and the answer stage, each measured on its own.
Stages run(const Case& c) {
  Stages out;
  const std::string page = c.page();
  out.reader = in_child([&] { return velmorrith::html::extract_html(page).has_value(); });
  auto doc = velmorrith::html::extract_html(page);
  if (!doc) return out;
  out.chunker = in_child([&] {
    const auto chunks = chunker::chunk_text(doc->text);
    if (!chunks) return false;
    for (const auto& ch : *chunks) {
      if (ch.text.size() > chunker::kMaxChunkBytes + chunker::kMaxHeadingBytes + 2) return false;  // a prefix aside
    }
    return true;
  });
  auto chunks = chunker::chunk_text(doc->text);
  if (!chunks) return out;
  std::vector<ia::AnswerPassage> passages;
  for (std::size_t i = 0; i < chunks->size() && i < kPassages; ++i) {
    passages.push_back(ia::AnswerPassage{(*chunks)[i].id, "s/page.html", std::move((*chunks)[i].text), std::nullopt,
                                         std::nullopt});
  }
  chunks.reset();
  out.answer = in_child([&] {
    WordScorer scorer;
    const auto answered = ia::answer_from_passages(passages, kPassages, "how is the pump primed", scorer);
    const auto* answer = std::get_if<ia::InstantAnswerOutcome::Answer>(&answered.value);
    return answer == nullptr || answer->answer.text.size() <= ia::kCardMaxBytes;
  });
  return out;
}

void print(const char* name, const Stages& s, const Stages* base) {
  std::printf("%-38s", name);
  const Figures* figures[] = {&s.reader, &s.chunker, &s.answer};
  const Figures* bases[] = {base ? &base->reader : nullptr, base ? &base->chunker : nullptr, base ? &base->answer : nullptr};
  for (int i = 0; i < 3; ++i) {
    std::printf(" | %6.2f s %6.1f MB", figures[i]->seconds, figures[i]->peak_mb);
    if (bases[i] != nullptr) std::printf(" x%-5.2f", figures[i]->seconds / std::max(1e-6, bases[i]->seconds));
  }
  std::printf("\n");
}

// html2text on the page, in seconds; negative when it is not installed or fails to start.
double html2text_seconds(const std::string& page) {
  if (::access("/usr/bin/html2text", X_OK) != 0) return -1;
  const std::filesystem::path file = std::filesystem::temp_directory_path() / "velmorrith-long-passage.html";
  std::ofstream(file, std::ios::binary) << page;
  const auto t0 = Clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl("/usr/bin/html2text", "html2text", file.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::filesystem::remove(file);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

bool reader_pages() {
  const std::string links = "<a href='#a'>a</a><br><a href='#b'>b</a><br>";
  struct ReaderCase : Case {
    // Bytes of text the page must keep: most of its prose (the tags between the sentences are
    // no text), where a page lost to its furniture keeps a few bytes.
    std::size_t min_kept = 0;
  };
  const ReaderCase pages[] = {
      {"heading and two link lines x 160,000",
       [&] {
         std::string out;
         for (int i = 0; i < 160000; ++i) out += "<h2>Part " + std::to_string(i) + "</h2>" + links;
         return out;
       }},
      {"5 MiB line above 100,000 cuts",
       [&] {
         std::string out = "<p>" + std::string(5 << 20, 'x') + "</p>";
         for (int i = 0; i < 100000; ++i) out += links + "<h2></h2>";
         return out;
       }},
      {"unclosed banner, no </body>, 40 MB prose",
       [] { return "<html><body><header><a href='/'>Home</a><p>" + prose(kPageBytes, ".</p>\n<p>"); }},
      // A contents block still open at the end of the body holds the page: its prose is kept.
      {{"unclosed contents to </body>, 10 MB prose",
        [] { return "<html><body><h1>Guide</h1><div class=\"toc\"><p>" + prose(10'000'000, ".</p>\n<p>") + "</p></body></html>"; }},
       8'000'000},
      {{"unclosed contents to </body>, 10 MB lines",
        [] { return "<html><body><h1>Guide</h1><div class=\"toc\"><div>" + prose(10'000'000, "</div><div>") + "</div></body>"; }},
       8'000'000},
  };
  std::printf("\n%-38s | %-20s | %s\n", "page", "HTML reader (time, peak)", "html2text");
  bool ok = true;
  for (const ReaderCase& c : pages) {
    const std::string page = c.page();
    std::size_t kept = 0;
    const Figures f = in_child([&] {
      auto doc = velmorrith::html::extract_html(page);
      return doc.has_value();
    });
    if (auto doc = velmorrith::html::extract_html(page)) kept = doc->text.size();
    const double peer = html2text_seconds(page);
    std::printf("%-38s | %6.2f s %7.1f MB | %s  (%zu bytes of text)\n", c.name, f.seconds, f.peak_mb,
                peer < 0 ? "-" : (std::to_string(peer).substr(0, 5) + " s").c_str(), kept);
    if (f.seconds >= 2.0 || f.peak_mb < 0 || f.peak_mb >= 256.0 || !f.ok) {
      ok = false;
      std::printf("  ^ missed: over 2 s or 256 MB\n");
    }
    if (kept < c.min_kept) {
      ok = false;
      std::printf("  ^ missed: the page lost its words (%zu bytes kept, %zu wanted)\n", kept, c.min_kept);
    }
  }
  return ok;
}

// Scores a text by whether it names the trawler, as a stand-in for the models.
class TrawlerScorer final : public ia::AnswerScorer {
 public:
  ia::ScoreList rerank(std::string_view, std::span<const std::string_view> texts) override { return score(texts); }
  ia::ScoreList answer_check(std::string_view, std::span<const std::string_view> texts) override { return score(texts); }

 private:
  static ia::ScoreList score(std::span<const std::string_view> texts) {
    std::vector<double> out;
    for (std::string_view t : texts) out.push_back(t.find("trawler") != std::string_view::npos ? 0.9 : 0.1);
    return out;
  }
};

// A Word list of ten items, as pandoc writes one from a Markdown list, through the reader, the
// chunker and the answer stage: the card for a question about one item is that item.
bool list_card() {
  const char* items[] = {"The ferry leaves at nine",      "The trawler returns at dusk",    "The tug waits at the pier",
                         "The barge sails at noon",       "The yacht stays in the marina",  "The dinghy is tied up",
                         "The lifeboat is kept ready",    "The pilot boat meets the ships", "The dredger clears the channel",
                         "The ketch is painted in spring"};
  std::string body = "<w:p><w:r><w:t>The boats of the harbour:</w:t></w:r></w:p>";
  for (const char* item : items) {
    body += std::string("<w:p><w:pPr><w:pStyle w:val=\"Compact\"/><w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"1001\"/>") +
            "</w:numPr></w:pPr><w:r><w:t>" + item + "</w:t></w:r></w:p>";
  }
  std::string card = "(no answer)";
  if (auto doc = velmorrith::doc_extract::extract_docx(velmorrith::doc_extract::fixture::docx(body))) {
    if (auto chunks = chunker::chunk_text(doc->text)) {
      std::vector<ia::AnswerPassage> passages;
      for (auto& c : *chunks) passages.push_back(ia::AnswerPassage{c.id, "s/boats.docx", std::move(c.text), std::nullopt, std::nullopt});
      TrawlerScorer scorer;
      const auto answered = ia::answer_from_passages(passages, passages.size(), "when does the trawler return", scorer);
      if (const auto* answer = std::get_if<ia::InstantAnswerOutcome::Answer>(&answered.value)) card = answer->answer.text;
    }
  }
  const bool one_item = card.find("trawler") != std::string::npos && card.size() <= std::string(items[1]).size() + 2;
  std::printf("\n%-38s | card of %zu bytes: %s\n", "Word list of ten items", card.size(), card.c_str());
  if (!one_item) std::printf("  ^ missed: the card is not the one item\n");
  return one_item;
}

}  // namespace

int main() {
  const Case plain = {"plain page, short paragraphs", [] { return "<p>" + prose(kPageBytes, ".</p>\n<p>"); }};
  const Case cases[] = {
      {"<pre> holding one \"# \" line", [] { return "<pre># " + prose(kPageBytes, " and ") + "</pre>"; }},
      {"paragraphs reading ``` around prose",
       [] { return "<p>```</p>" + std::string("<p>") + prose(kPageBytes, ".</p>\n<p>") + "</p><p>```</p>"; }},
      {"one 40 MB word", [] { return "<p>pump " + std::string(kPageBytes, 'x') + "</p>"; }},
  };
  const Stages base = run(plain);
  std::printf("%-38s | %-26s | %-26s | %-26s\n", "page (40 MB)", "HTML reader (time, peak)", "chunker", "answer stage");
  print(plain.name, base, nullptr);
  bool ok = true;
  for (const Case& c : cases) {
    const Stages s = run(c);
    print(c.name, s, &base);
    // The reader and the answer stage run under the extraction and live budgets; the chunker
    // works on the extracted text in the indexer, linear in it.
    const auto small = [](double mb) { return mb >= 0 && mb < 256.0; };  // negative: not measured
    const bool within = s.reader.seconds < 2.0 && small(s.reader.peak_mb) && s.answer.seconds < 2.0 &&
                        small(s.answer.peak_mb) && s.chunker.seconds < 2.0;
    const bool bounded = s.chunker.ok && s.answer.ok;
    if (!within || !bounded) {
      ok = false;
      std::printf("  ^ missed: %s\n", !bounded ? "a chunk or card over its bound" : "over 2 s or 256 MB");
    }
  }
  ok = reader_pages() && ok;
  ok = list_card() && ok;
  std::printf("goal (each hostile page under 2 s and 256 MB past the page, chunks and cards bounded, a list item's "
              "card the item): %s\n",
              ok ? "met" : "MISSED");
  return ok ? 0 : 1;
}
