// Questions about a granted folder of documents as their tools write them, asked through the
// running program's best-passage command with the word embedder only: a Markdown FAQ whose old
// answer is struck out just above the current one, a manual formatted by groff for a terminal
// (escape codes, overstruck headings, a word hyphenated over a line end) and slides with a bullet
// list. Each card is the document's own current words: never the struck-out sentence, never a
// terminal code, and the one bullet that answers rather than the whole list.
#include <fstream>

#include <gtest/gtest.h>

#include "support/live_road.hpp"
#include "velmorrith/doc_extract_testing/zip_fixture.hpp"
#include "velmorrith/support_testing/word_vocab.hpp"

namespace {

using namespace velmorrith::desktop::testing_live;
namespace json = velmorrith::json;
namespace models = velmorrith::desktop::models;
namespace fixture = velmorrith::doc_extract::fixture;

constexpr const char* kFaq =
    "# Frequently asked questions\n\n"
    "## Can libsndfile read MP3 files?\n\n"
    "~~In the past, libsndfile could not read MP3 files because of patent issues.~~\n"
    "Since version 1.1.0 libsndfile reads and writes MP3 files.\n\n"
    "## Does libsndfile run on Windows?\n\n"
    "Yes, it builds with the usual compilers on Windows.\n";

// Bold by overstrike in the headings, bold by escape codes in the text, and a hyphenated break.
constexpr const char* kManual =
    "CONFIGURE(1)              General Commands Manual              CONFIGURE(1)\n\n"
    "N\bNA\bAM\bME\bE\n"
    "       configure - prepare the source tree for building\n\n"
    "D\bDE\bES\bSC\bCR\bRI\bIP\bPT\bTI\bIO\bON\bN\n"
    "       To keep the installed files as they are, give the option\n"
    "       `--disable-automatic-update' to \x1b[1mconfigure\x1b[22m.  The script writes the\n"
    "       file config.status, which holds the whole configura-\n"
    "       tion of the source tree.\n";

std::string slide_part(const std::vector<std::string>& bullets) {
  std::string body;
  for (const auto& b : bullets) body += "<a:p><a:pPr lvl=\"1\"/><a:r><a:rPr lang=\"en-US\"/><a:t>" + b + "</a:t></a:r></a:p>";
  return R"(<?xml version="1.0" encoding="UTF-8"?><p:sld xmlns:a="urn:a" xmlns:p="urn:p"><p:cSld><p:spTree>)"
         "<p:sp><p:nvSpPr><p:nvPr><p:ph type=\"title\"/></p:nvPr></p:nvSpPr><p:txBody><a:p><a:r><a:t>Local development"
         "</a:t></a:r></a:p></p:txBody></p:sp>"
         "<p:sp><p:txBody>" +
         body + "</p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
}

const std::vector<std::string> kBullets = {"Update:", "Check out your fork of zstd",
                                           "Pull the latest changes from the upstream dev branch",
                                           "Build the library with make", "Run the tests with make check"};

struct Asked {
  const char* question;
  const char* answer;            // a phrase the card holds
  std::vector<const char*> never;  // what it never holds
};

TEST(LiveReadersRoad, EachCardIsTheDocumentsOwnCurrentWords) {
  LiveRoad live("velmorrith-readers", "");
  const fs::path root = live.tmp.dir / "Docs";
  fs::create_directories(root);
  std::ofstream(root / "faq.md") << kFaq;
  std::ofstream(root / "configure.txt") << kManual;
  std::ofstream(root / "development.pptx", std::ios::binary)
      << fixture::make_zip({{"ppt/slides/slide1.xml", slide_part(kBullets)}});
  const Asked asked[] = {
      {"Can libsndfile read MP3 files now?", "Since version 1.1.0 libsndfile reads and writes MP3 files",
       {"~~", "could not read", "patent"}},
      {"How do I keep the installed files as they are?", "`--disable-automatic-update' to configure.",
       {"\x1b", "[1m", "[22m", "\b"}},
      {"Which file holds the whole configuration of the source tree?", "the whole configuration of the source tree",
       {"configura-", "\x1b", "\b"}},
      {"How do I build the library?", "Build the library with make",
       {"Check out", "Pull the latest", "Run the tests", "Update:"}},
  };
  PortalBus portal;
  ASSERT_TRUE(portal.start(root));
  std::vector<std::string> texts{kFaq, kManual, "configuration", "Local development"};
  texts.insert(texts.end(), kBullets.begin(), kBullets.end());
  for (const Asked& a : asked) texts.emplace_back(a.question);
  // The word embedder only: no reranker and no answer check, as on a computer still offline.
  const fs::path dev = dev_models(
      live.tmp.dir, {{models::ModelRole::embedder, "embedder_words.onnx", velmorrith::testing::word_vocab(texts)}});
  ASSERT_TRUE(live.start("", dev, {.env = portal.env(), .listen = false}));
  ASSERT_TRUE(live.grant(root, "Docs"));
  live.wait_until_searchable(R"({"query":"MP3","topK":3})", "faq.md");
  live.wait_until_searchable(R"({"query":"config.status","topK":3})", "configure.txt");
  live.wait_until_searchable(R"({"query":"zstd","topK":3})", "development.pptx");

  for (const Asked& a : asked) {
    SCOPED_TRACE(a.question);
    const std::string reply =
        live.call("local_best_passage", json::dump(json::Value(json::Object{{"query", json::Value(a.question)}})));
    ASSERT_TRUE(reply.starts_with("200 {")) << reply << read_file(live.p.err);
    auto best = json::parse(reply.substr(4));
    ASSERT_TRUE(best) << reply;
    const std::string card = text_member(*best, "text");
    EXPECT_NE(card.find(a.answer), std::string::npos) << card;
    for (const char* never : a.never) EXPECT_EQ(card.find(never), std::string::npos) << never << " in " << card;
  }
  live.expect_clean_exit();
}

}  // namespace
