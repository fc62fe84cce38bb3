// Bounded mutation fuzzing of every reader, run in-process so that the sanitizer build sees
// every fault. Fixed seeds, a fixed number of rounds and a time cap per format.
#include <gtest/gtest.h>

#include "printers.hpp"

#include <chrono>
#include <random>

#include "readers.hpp"
#include "rtf.hpp"
#include "tabular.hpp"
#include "text_util.hpp"
#include "velmorrith/doc-extract/plain_text.hpp"
#include "velmorrith/support/unicode.hpp"
#include "velmorrith/doc_extract_testing/zip_fixture.hpp"

using namespace velmorrith;
using doc_extract::ExtractedDocument;
using doc_extract::ReadResult;

namespace {

// Rounds for the plain-text formats; the package formats build an archive per round and run
// a tenth of them.
#ifdef VELMORRITH_SANITIZE
constexpr int kRounds = 20000;
// The cap is only looked at between rounds, so one slow read can run past it. Sanitizer builds get
// fewer rounds but more time, because each round costs more there.
constexpr auto kTimeCap = std::chrono::seconds(20);
#else
constexpr int kRounds = 50000;
constexpr auto kTimeCap = std::chrono::seconds(8);
#endif
// 2000 rounds under the sanitizer and 5000 otherwise, with the same time cap as the text formats.
constexpr int kPackageRounds = kRounds / 10;

// Draws everything from one seeded generator, which callers share through pick(). An added or
// removed draw therefore changes every input after it. A failing input comes back only with the
// same compiler and standard library, since the order of argument evaluation and the
// distribution's algorithm are left to them.
class Mutator {
 public:
  // The token list must hold at least one entry: the insert step indexes it without a check.
  Mutator(std::uint64_t seed, std::vector<std::string> tokens) : rng_(seed), tokens_(std::move(tokens)) {}

  // Applies one to four steps, each working on the result of the one before. A step that needs
  // existing bytes does nothing on an empty string but still counts.
  std::string mutate(std::string s) {
    const int steps = 1 + pick(4);
    for (int i = 0; i < steps; ++i) {
      switch (pick(6)) {
        case 0:  // flip a byte
          if (!s.empty()) s[pick(s.size())] = static_cast<char>(pick(256));
          break;
        case 1:  // insert a token
          // Size plus one, so that a token can also land after the last byte.
          s.insert(pick(s.size() + 1), tokens_[pick(tokens_.size())]);
          break;
        case 2: {  // delete a range
          if (s.empty()) break;
          const std::size_t at = pick(s.size());
          // Stays inside the string: with 10 bytes and at = 7, the limit is min(16, 3) = 3, so one
          // to three bytes go.
          s.erase(at, 1 + pick(std::min<std::size_t>(16, s.size() - at)));
          break;
        }
        case 3: {  // duplicate a range
          if (s.empty()) break;
          const std::size_t at = pick(s.size());
          const std::size_t len = 1 + pick(std::min<std::size_t>(64, s.size() - at));
          // substr copies the range before the insert moves anything. The target is drawn anew and
          // may lie inside the range itself.
          s.insert(pick(s.size() + 1), s.substr(at, len));
          break;
        }
        case 4:  // cut the tail
          // The new length is at most size - 1, so at least one byte goes and the string may end
          // up empty.
          if (!s.empty()) s.resize(pick(s.size()));
          break;
        default:  // random bytes
          // Counts down to and including 0, which gives one to four bytes, each at a position of
          // its own.
          for (int k = pick(4); k >= 0; --k) s.insert(pick(s.size() + 1), 1, static_cast<char>(pick(256)));
          break;
      }
    }
    return s;
  }
  // Uniform over 0 to n - 1. Zero is answered without a draw, because n - 1 would wrap around to
  // the largest size_t.
  std::size_t pick(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

 private:
  std::mt19937_64 rng_;
  std::vector<std::string> tokens_;
};

// What every result must satisfy, whatever the input.
void check(const ReadResult& r, const std::string& input) {
  // Refusing a damaged input is a valid outcome; the error must still have a text, and its message
  // must be valid UTF-8.
  if (!r) {
    EXPECT_FALSE(r.error().text().empty());
    EXPECT_FALSE(doc_extract::find_utf8_fault(r.error().message)) << r.error().message;
    return;
  }
  const ExtractedDocument& d = *r;
  // A fatal failure only returns from this function, so the calling loops ask HasFatalFailure() to
  // stop.
  ASSERT_FALSE(doc_extract::find_utf8_fault(d.text)) << "invalid UTF-8 from input of " << input.size() << " bytes";
  EXPECT_LE(d.text.size(), doc_extract::MAX_EXTRACTED_BYTES);
  for (const auto& s : d.sections) {
    // Equality is allowed: a section may start at the very end of the text and hold nothing.
    EXPECT_LE(s.start, d.text.size()) << s.label;
    EXPECT_FALSE(doc_extract::find_utf8_fault(s.label));
  }
  // The blocks must add up to the whole text, so a dropped or doubled stretch shows as a different
  // total.
  std::size_t covered = 0;
  for (auto block : d.section_blocks()) covered += block.size();
  EXPECT_EQ(covered, d.text.size());
}

// Each round mutates one of the seeds, which must not be empty, and lets `make` turn the result
// into a complete input, for example by packing it into an archive. `make` also gets the mutator,
// so its own choices follow from the same seed.
template <typename Make>
void fuzz(std::uint64_t seed, int rounds, const std::vector<std::string>& seeds, std::vector<std::string> tokens,
          doc_extract::Reader reader, Make&& make) {
  Mutator m(seed, std::move(tokens));
  const auto start = std::chrono::steady_clock::now();
  // Reaching the time cap ends the loop without a failure, so a slow machine simply covers fewer
  // rounds.
  for (int round = 0; round < rounds && std::chrono::steady_clock::now() - start < kTimeCap; ++round) {
    const std::string input = make(m.mutate(seeds[m.pick(seeds.size())]), m);
    check(reader(input), input);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// The `make` for formats whose mutated text already is the whole input.
std::string as_is(std::string s, Mutator&) { return s; }

// Shared by the DOCX, PPTX and XLSX targets, so each also meets elements of the other two. Tags go
// in singly, which usually leaves the document unbalanced.
const std::vector<std::string> kXmlTokens = {
    "<w:p>", "</w:p>", "<w:t>", "</w:t>", "<w:r>", "</w:r>", "<w:tbl>", "</w:tbl>", "<w:tr>", "</w:tr>", "<w:tc>",
    "</w:tc>", "<w:br/>", "<w:tab/>", "<w:tblHeader/>", "<w:pStyle w:val=\"Heading1\"/>", "<a:p/>", "<p:ph type=\"title\"/>",
    "<p:sp>", "</p:sp>", "&amp;", "&#x41;", "&#4;", "&nbsp;", "&", ";", "<", ">", "\"", "'", "<!--", "-->",
    "<![CDATA[", "]]>", "<!DOCTYPE x [<!ENTITY e \"v\">]>", "<?pi x?>", "\x01", "\x04", "\xC3\xA9", "\xFF",
    "<row r=\"2\">", "</row>", "<c r=\"B2\" t=\"s\">", "<c r=\"XFD9\">", "</c>", "<v>0</v>", "<v>", "</v>", "<si>", "</si>",
};

}  // namespace

// Tokens such as a lone 0xFF or 0xC3 break the encoding; the reader must then return an error or
// text that is valid UTF-8 all the same.
TEST(Fuzz, Csv) {
  fuzz(1, kRounds, {"a,b,c\n1,2,3\n", "\"q\"\"x\",y\r\nz,\"multi\nline\"\n", "\xEF\xBB\xBFh\n\n v \n"},
       {",", "\"", "\n", "\r", "\r\n", "\xFF", "\xC3", "\xEF\xBB\xBF", " "}, &tabular::extract_csv, as_is);
}

TEST(Fuzz, Rtf) {
  fuzz(2, kRounds,
       {"{\\rtf1{\\fonttbl{\\f0 Arial;}}Hello\\par World\\page Next}",
        "{\\rtf1 \\trowd\\trhdr A\\cell B\\cell\\row\\trowd 1\\cell 2\\cell\\row}",
        "{\\rtf1 \\u8364?\\'e9\\u-10179?\\u-8704?{\\*\\gen x}\\~\\-}"},
       {"{", "}", "\\", "\\'", "\\'8", "\\u", "\\u-", "\\par", "\\page", "\\trowd", "\\cell", "\\row", "\\trhdr", "\\*",
        "{\\fonttbl", "\\uc0", "\x01", "\x04", "\0", "\xE9", "2147483648", "-"},
       &rtf::extract_rtf, as_is);
}

// Besides the common promises, a heading's section starts at its heading line, also after
// furniture and link runs were cut before it (tables move sections, so pages with one are left
// to the common check).
void check_html(const ReadResult& r, const std::string& input) {
  check(r, input);
  // The search runs over the raw input, so "<table" inside a comment or a script also skips the
  // heading checks.
  if (!r || doc_extract::ascii_lower(input).find("<table") != std::string::npos) return;
  for (const auto& s : r->sections) {
    // Stricter than the common check, as the next line reads the byte at this position.
    ASSERT_LT(s.start, r->text.size()) << s.label;
    EXPECT_EQ(r->text[s.start], '#') << s.label << " in " << input;
    EXPECT_TRUE(s.start == 0 || r->text[s.start - 1] == '\n') << s.label;
  }
}

TEST(Fuzz, Html) {
  const std::vector<std::string> seeds = {
      "<html><head><title>T</title><script>x</script></head><body><h1>A</h1><p>a &amp; b</p>"
      "<table><tr><th>H</th><th>I</th></tr><tr><td>1</td><td>2</td></tr></table></body></html>",
      "<!-- c --><h2> x <h3>y</h6>&#x1F600;&#65;&copy;<td>a</td>",
      "<nav><a href='/'>Home</a></nav><main><article><header><h1>A</h1></header><p>x</p></article></main>"
      "<h2>Contents</h2><ul><li><a href=\"#a\">a</a></li><li><a href=\"#b\">b</a></li></ul><h2 id=a>a</h2>"
      "<div class=\"toctree-wrapper\"><section><h1>B</h1><pre># c</pre></section></div><footer>f</footer>",
  };
  Mutator m(3, {"<", ">", "</", "&", ";", "&#x", "&#", "<table>", "</table>", "<tr>", "</tr>", "<td>", "</td>", "<th>",
                "<h1>", "</h1>", "<script>", "</script>", "<style>", "<!--", "-->", "\"", "'", "<br>", "\x01", "\x04",
                "\xC3\xA9", "\xFF", "<nav>", "</nav>", "<div class=toc>", "<div role=navigation>", "</div>", "<header>",
                "</header>", "<section>", "</section>", "<a href=#x>", "<a href=\"#y\">", "</a>", "<pre>", "</pre>",
                "<h2 class=contents-heading>", "</h2>", "</body>", "<main>", "</main>", "Contents", "\n"});
  const auto start = std::chrono::steady_clock::now();
  // Repeats the loop of fuzz(), which would call check() where this target needs check_html().
  for (int round = 0; round < kRounds && std::chrono::steady_clock::now() - start < kTimeCap; ++round) {
    const std::string input = m.mutate(seeds[m.pick(seeds.size())]);
    check_html(html::extract_html(input), input);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(Fuzz, Docx) {
  const std::string body =
      "<w:p><w:pPr><w:pStyle w:val=\"Heading1\"/></w:pPr><w:r><w:t>Title</w:t></w:r></w:p>"
      "<w:p><w:r><w:t>a&amp;b</w:t><w:tab/><w:t>c</w:t></w:r></w:p>"
      "<w:tbl><w:tblPr><w:tblLook w:val=\"04A0\"/></w:tblPr><w:tr><w:tc><w:p><w:r><w:t>H</w:t></w:r></w:p></w:tc>"
      "<w:tc><w:p><w:r><w:t>I</w:t></w:r></w:p></w:tc></w:tr><w:tr><w:tc><w:p><w:r><w:t>1</w:t></w:r></w:p></w:tc>"
      "</w:tr></w:tbl>";
  const std::string xml = doc_extract::fixture::word_document(body);
  const std::string zip = doc_extract::fixture::make_zip({{"word/document.xml", xml}});
  // Mostly well-formed archives around mutated XML; now and then raw damage to the archive.
  fuzz(4, kPackageRounds, {xml}, kXmlTokens, &doc_extract::extract_docx, [&](std::string mutated, Mutator& m) {
    // One round in eight drops the mutated XML and damages the intact archive instead. The inner
    // seed is one of 1000, so there are at most 1000 different damaged archives.
    if (m.pick(8) == 0) return Mutator(m.pick(1000), {"PK", "\0\0"}).mutate(zip);
    return doc_extract::fixture::make_zip({{"word/document.xml", mutated}});
  });
}

TEST(Fuzz, Pptx) {
  const std::string slide =
      "<p:sld><p:cSld><p:spTree><p:sp><p:nvSpPr><p:nvPr><p:ph type=\"title\"/></p:nvPr></p:nvSpPr><p:txBody>"
      "<a:p><a:r><a:t>Title</a:t></a:r></a:p></p:txBody></p:sp><p:sp><p:txBody><a:p><a:r><a:t>body</a:t></a:r>"
      "</a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
  fuzz(5, kPackageRounds, {slide}, kXmlTokens, &doc_extract::extract_pptx, [&](std::string mutated, Mutator& m) {
    // The number is 1 or 3, which puts the mutated slide before or after the intact slide2. The
    // same mutated slide XML also stands in as the notes part.
    return doc_extract::fixture::make_zip({{"ppt/slides/slide" + std::to_string(m.pick(2) * 2 + 1) + ".xml", mutated, true},
                                           {"ppt/slides/slide2.xml", slide, true},
                                           {"ppt/notesSlides/notesSlide2.xml", mutated, true}});
  });
}

TEST(Fuzz, Xlsx) {
  const std::string workbook = "<workbook><sheets><sheet name=\"S\" r:id=\"r1\"/></sheets></workbook>";
  const std::string rels = "<Relationships><Relationship Id=\"r1\" Target=\"worksheets/s.xml\"/></Relationships>";
  // Cells of type "s" hold an index into this table: A1 reads entry 0, "one", and A2 entry 1,
  // "two", joined from the runs "t" and "wo".
  const std::string strings = "<sst><si><t>one</t></si><si><r><t>t</t></r><r><t>wo</t></r></si></sst>";
  const std::string sheet =
      "<worksheet><sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\"><v>B</v></c></row>"
      "<row r=\"2\"><c r=\"A2\" t=\"s\"><v>1</v></c><c r=\"B2\" t=\"b\"><v>1</v></c><c r=\"C2\" t=\"inlineStr\"><is><t>i</t>"
      "</is></c></row></sheetData></worksheet>";
  fuzz(6, kPackageRounds, {sheet, strings, workbook}, kXmlTokens, &xlsx::extract_xlsx, [&](std::string mutated, Mutator& m) {
    // Stored entries keep the rounds cheap; the DOCX target covers compressed ones.
    std::vector<doc_extract::fixture::ZipEntry> e = {{"xl/workbook.xml", workbook, true},
                                                     {"xl/_rels/workbook.xml.rels", rels, true},
                                                     {"xl/sharedStrings.xml", strings, true},
                                                     {"xl/worksheets/s.xml", sheet, true}};
    // Replaces one of the four parts whichever seed the text came from, so mutated sheet XML may
    // turn up as the workbook or the relationships.
    e[m.pick(e.size())].data = std::move(mutated);
    return doc_extract::fixture::make_zip(e);
  });
}

TEST(Fuzz, MarkedText) {
  Mutator m(7, {"\x01", "\x02", "\x03", "\x04", " ", "\n", "\xC2\xA0", "\xE3\x80\x80", "x", "yz"});
  for (int round = 0; round < kRounds; ++round) {
    std::string marked;
    // Up to 39 pieces of at most four bytes, each grown from an empty string; many stay empty, and
    // the cut can split a character.
    for (int k = static_cast<int>(m.pick(40)); k > 0; --k) marked += m.mutate("") .substr(0, 4);
    // A skipped round still counts towards kRounds.
    if (doc_extract::find_utf8_fault(marked)) continue;
    std::vector<std::uint64_t> offsets;
    // Ascending offsets from 0 in steps of one to five, never beyond the end; they may fall inside
    // a multi-byte character.
    for (std::size_t k = 0; k <= marked.size(); k += 1 + m.pick(5)) offsets.push_back(k);
    auto out = tabular::render_marked_text(marked, offsets);
    ASSERT_TRUE(out);
    ASSERT_FALSE(doc_extract::find_utf8_fault(*out));
    // After the call the offsets are held against the rendered text: still in order and within it,
    // though several may now be equal.
    for (std::size_t k = 0; k < offsets.size(); ++k) {
      EXPECT_LE(offsets[k], out->size());
      if (k > 0) {
        EXPECT_LE(offsets[k - 1], offsets[k]);
      }
    }
  }
}

// Plain text of every kind: the result stays valid UTF-8 and never grows.
TEST(Fuzz, PlainText) {
  const std::vector<std::string> seeds = {
      "\x1b[1mNAME\x1b[0m\n  c\bco\bon\bnf\bfigura-\n  tion \x1b]8;;u\x1b\\link\x1b]8;;\x07\n",
      "Q?\n~~Old.~~\nNew ~~x~~ `~~y~~` text.\n\n```\n~~z~~\n```\n- ~~a\n- b~~\n",
      "a long-term plan.\nThe long-\nterm goal \xC3\xA9t\xC3\xA9-\n\xC3\xA9t\xC3\xA9.\n"};
  Mutator m(8, {"\x1b", "\x1b[", "\x1b]", "\x1b\\", "\x07", "\b", "_\b", "~~", "~", "`", "``", "\\", "-\n", "\xE2\x80\x90\n",
                "\n\n", "```", "~~~", "# ", "- ", "\xC3\xA9", "\xFF", " ", "ab"});
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < kRounds && std::chrono::steady_clock::now() - start < kTimeCap; ++round) {
    // Only valid UTF-8 is read as plain text: the mutations' faults are mended to U+FFFD.
    const std::string input = unicode::sanitize_utf8(m.mutate(seeds[m.pick(seeds.size())]));
    for (auto kind : {plain_text::TextKind::Markdown, plain_text::TextKind::Text, plain_text::TextKind::Other}) {
      const std::string out = plain_text::read_text(input, kind);
      ASSERT_FALSE(doc_extract::find_utf8_fault(out)) << input;
      // Measured against the mended input, not the raw mutation: U+FFFD takes three bytes, so
      // mending a single bad byte can already make the text longer.
      ASSERT_LE(out.size(), input.size()) << input;
    }
  }
}
