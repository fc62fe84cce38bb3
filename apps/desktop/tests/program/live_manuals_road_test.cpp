// Questions about a granted folder of HTML manuals, heard in a live session through the test
// program's scripted tier, with no reranker or answer check on the computer: the pages carry what
// documentation generators put around their content (a navigation bar, a table of contents, a
// configuration skeleton and code in listings, a footer). No card is that furniture for a prose
// question, no card is longer than a glance, and a question whose answering passage is the
// search's first hit gets its card from that passage.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "support/live_road.hpp"
#include "velmorrith/support_testing/word_vocab.hpp"

namespace {

using namespace velmorrith::desktop::testing_live;
namespace json = velmorrith::json;
namespace models = velmorrith::desktop::models;

constexpr const char* kEmulatorPage = R"(<!DOCTYPE html>
<html><head><title>Emulator user space emulator - Emulator 7.2 documentation</title></head>
<body>
<div class="side-nav" role="navigation"><p>Emulator 7.2</p><p>Contents:</p>
<ul><li><a href="#">About The Emulator</a></li><li><a href="#">System Emulation</a></li>
<li><a href="#">User Mode Emulation</a></li><li><a href="#">Supported Operating Systems</a></li>
<li><a href="#">Command Line Options</a></li><li><a href="#">Other Binaries</a></li>
<li><a href="#">Developer Information</a></li></ul></div>
<div role="main">
<h1>Command line options</h1>
<p>The user space emulator is started as emu-i386 followed by its options and the program to run.</p>
<dl><dt>-s size</dt><dd>Set the stack size in bytes (default=524288).</dd>
<dt>-g port</dt><dd>Wait for a debugger connection on the given port.</dd></dl>
<h2>Configuration</h2>
<p>A configuration file looks like this:</p>
<pre>&lt;?xml version="1.0"?&gt;
&lt;!DOCTYPE emuconfig SYSTEM "emu.dtd"&gt;
&lt;emuconfig&gt;&lt;stack&gt;524288&lt;/stack&gt;&lt;/emuconfig&gt;</pre>
<p>The emulator reads its configuration file from the home folder when it starts.</p>
<pre>cfg.stack_size = 524288;
cfg.guest_memory = 128;
emu_start(&amp;cfg);</pre>
</div>
<footer><p>Copyright 2026, The Emulator Developers. Built with a documentation generator.</p></footer>
</body></html>
)";

constexpr const char* kUsersPage = R"(<html><head><title>Users and Groups</title></head><body>
<h1>Users and Groups</h1>
<div class="toc"><p>Table of Contents</p><p>1. Introduction</p><p>2. System Users</p><p>3. Database Owners</p>
<p>4. Mail Groups</p></div>
<h2>Database owners</h2>
<p>Postgresql databases are owned by the user postgres and its group.</p>
<h2>Mail groups</h2>
<p>Mailboxes in /var/mail are owned and writable by the group mail.</p>
</body></html>
)";

struct Asked {
  const char* question;
  const char* answer;  // a phrase of the card that answers it; empty when nothing does
};

const Asked kAsked[] = {
    {"What is the default stack size of the emulator?", "default=524288"},
    {"Which user owns the Postgresql databases?", "owned by the user postgres"},
    {"Where does the emulator read its configuration file from?", "from the home folder"},
    {"How much memory does a guest get by default?", ""},
};

// What a reader never takes for an answer to a prose question.
bool furniture(const std::string& card) {
  for (const char* mark : {"<?xml", "<!DOCTYPE", "Table of Contents", "Contents:", "System Emulation User Mode",
                           "emu_start(", "cfg.", "Copyright 2026"}) {
    if (card.find(mark) != std::string::npos) return true;
  }
  return false;
}

TEST(LiveManualsRoad, NoCardIsAPagesFurnitureAndTheFirstHitsPassageGivesTheCard) {
  LiveRoad live("velmorrith-manuals", "vt_manuals");
  ASSERT_TRUE(live.server) << live.server_error;
  const fs::path root = live.tmp.dir / "Manuals";
  fs::create_directories(root);
  std::ofstream(root / "emulator.html") << kEmulatorPage;
  std::ofstream(root / "users.html") << kUsersPage;
  PortalBus portal;
  ASSERT_TRUE(portal.start(root));
  std::vector<std::string> texts{kEmulatorPage, kUsersPage};
  std::string script;
  for (const Asked& a : kAsked) {
    texts.emplace_back(a.question);
    script += (script.empty() ? "" : "|") + std::string(a.question);
  }
  // The word embedder only: no reranker and no answer check, as on a computer still offline.
  const fs::path dev = dev_models(
      live.tmp.dir, {{models::ModelRole::embedder, "embedder_words.onnx", velmorrith::testing::word_vocab(texts)}});
  const fs::path wav = live.speak(kAsked[0].question);
  ASSERT_FALSE(wav.empty()) << live.speech_errors();
  ASSERT_TRUE(live.start(script, dev, {.env = portal.env(), .listen = false}));
  ASSERT_TRUE(live.grant(root, "Manuals"));
  // Both pages are searchable before the session starts.
  for (const char* needle : {"emulator.html", "users.html"}) {
    const std::string query = std::string(R"({"query":")") + (needle[0] == 'e' ? "stack size" : "Postgresql") +
                              R"(","topK":3})";
    live.wait_until_searchable(query, needle);
  }

  ASSERT_TRUE(live.listen());
  ASSERT_EQ(live.capture_loopback(), "200 null") << read_file(live.p.err);
  ASSERT_EQ(live.call("transcript_bridge_start"), "200 null") << read_file(live.p.err);
  std::this_thread::sleep_for(500ms);  // the monitor stream opens
  for (const Asked& a : kAsked) {
    EXPECT_EQ(live.play(wav), 0);
    const std::string needle = std::string(R"("normalizedText":")") + a.question + "\"";
    ASSERT_TRUE(live.events.wait_for(needle, 90s)) << a.question << read_file(live.p.err);
  }
  std::map<std::string, json::Value> contexts;
  for (const auto& m : live.events.received()) {
    if (auto v = payload_of(m, "live-answer-context-event")) contexts.emplace(text_member(*v, "normalizedText"), *v);
  }
  std::size_t first_hit_answers = 0;
  for (const Asked& a : kAsked) {
    ASSERT_EQ(contexts.count(a.question), 1u) << a.question << "\n" << live.all_events();
    const json::Value& context = contexts.at(a.question);
    const json::Value* card = context.find("instantCard");
    ASSERT_NE(card, nullptr) << json::dump(context);
    if (card->is_null()) {
      EXPECT_EQ(*a.answer, '\0') << a.question << " has an answer in the folder: " << json::dump(context);
      continue;
    }
    const std::string text = text_member(*card, "text");
    EXPECT_FALSE(furniture(text)) << a.question << ": " << text;
    EXPECT_LE(text.size(), 300u) << a.question << ": " << text;
    if (*a.answer == '\0') continue;
    EXPECT_NE(text.find(a.answer), std::string::npos) << a.question << ": " << json::dump(context);
    // When the search's first hit holds the answer, the card comes from it; a lower hit may give
    // the card only when the first does not answer.
    const std::string found = live.call("local_retrieval_search", json::dump(json::Value(json::Object{
                                                                      {"query", json::Value(a.question)},
                                                                      {"topK", json::Value(std::int64_t{6})}})));
    ASSERT_TRUE(found.starts_with("200 [")) << found;
    auto hits = json::parse(found.substr(4));
    ASSERT_TRUE(hits && hits->if_array() && !hits->if_array()->empty()) << found;
    const json::Value& first = hits->if_array()->front();
    if (text_member(first, "text").find(a.answer) != std::string::npos) {
      ++first_hit_answers;
      EXPECT_EQ(text_member(*card, "chunkId"), text_member(first, "chunk_id")) << a.question << ": " << json::dump(context);
    }
  }
  EXPECT_GE(first_hit_answers, 2u) << "the search's first hit answers most of these questions";
  live.stop_all();
}

}  // namespace
