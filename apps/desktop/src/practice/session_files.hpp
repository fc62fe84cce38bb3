#pragma once
// Session files: the one or two documents the user hands over for a practice round. They are
// never indexed or stored; the front end reads each once (`read_session_file`), keeps its text
// and sends the files back with every practice call that concerns them. Here: reading a file,
// preparing a file's text (plain section titles become "## " headings), the questions made from
// the files and the feedback on an answer graded against one file's passages.
//
// Thread safety: every function may be called from any thread; nothing here keeps state.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "practice/practice.hpp"
#include "practice/practice_feedback.hpp"
#include "velmorrith/doc-extract/extract.hpp"
#include "velmorrith/local-retrieval/search_hit.hpp"
#include "wire/wire_practice.hpp"

namespace velmorrith::desktop::retrieval {
struct RetrievalState;
}  // namespace velmorrith::desktop::retrieval

namespace velmorrith::desktop::practice {

// At most this many characters of Base64 (5,242,880 bytes once decoded).
inline constexpr std::size_t kMaxBase64Chars = 6'990'512;
// At most this many passages of one file reach the answer step.
inline constexpr std::size_t kMaxPassages = 12;

// The text of an uploaded session file, or its error code ("session_files.too_large", ...):
// the Base64 length first, then the strict decoding, then the file's content. Blocks.
// Documents are read in `runner`'s helper (null: the library's).
[[nodiscard]] std::expected<wire::SessionFileText, std::string> read_session_file(
    std::string_view file_name, std::string_view bytes_base64, const doc_extract::RunnerConfig* runner = nullptr);
using Reader = std::function<std::expected<wire::SessionFileText, std::string>(std::string, std::string)>;
// The reader session_file_read runs on the blocking pool, registered as shared state at set-up:
// read_session_file, or a test's (through the set-up options) that throws to see a failed join
// answered. An empty `read`, or none registered, is read_session_file.
struct SessionFileReader {
  Reader read;
};
// read_session_file as a Reader, reading documents in `runner`'s helper (default: the library's).
[[nodiscard]] Reader real_reader(doc_extract::RunnerConfig runner = {});

// A short plain line that may title a section: trimmed, 1 to 70 characters, no Markdown
// heading already, starting with a letter or digit, not ending in ".", ",", ";", "?" or "!",
// and 1 to 8 words.
[[nodiscard]] bool looks_like_heading(std::string_view line);

// The text with its plain section titles turned into "## " headings: a line that looks like a
// heading, comes first or after a blank line or after another such line, and is followed by a
// non-blank line. Lines end at "\n" (a "\r" before it is dropped); every written line ends
// with "\n".
[[nodiscard]] std::string mark_section_headings(std::string_view text);

// The questions made from the files, first file first; the first validation failure is the
// error. In a file about the user, questions on resume sections are dropped and section
// questions read "Walk me through <topic>.".
[[nodiscard]] std::expected<std::vector<PracticeQuestionDto>, std::string> questions(
    std::span<const PracticeSessionFileDto> files);

// The passages of the file the question names (its `sourceId`), best first, at most
// kMaxPassages: topic matches first, then more question tokens, then earlier chunks. None when
// no file of the list has that source name or the question names none.
[[nodiscard]] std::vector<search::SearchHit> passages(const PracticeQuestionDto& question,
                                                      std::span<const PracticeSessionFileDto> files);

// The feedback on an answer graded against the passages of one session file. Checks the
// question, the answer and the files (in that order, with the texts of practice feedback);
// records nothing; prints the "[PR-01]" line labelled "practice_session_file_feedback". With
// `app`, the embedder is used only when on this computer now, as grade_reference says.
[[nodiscard]] std::expected<PracticeFeedback, std::string> feedback(const std::shared_ptr<retrieval::RetrievalState>& state,
                                                                    const PracticeQuestionDto& question,
                                                                    std::string_view answer,
                                                                    std::span<const PracticeSessionFileDto> files,
                                                                    platform::shell::App* app = nullptr);

}  // namespace velmorrith::desktop::practice
