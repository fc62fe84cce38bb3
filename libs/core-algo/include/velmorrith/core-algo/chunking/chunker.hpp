#pragma once
// Paragraph chunker and chunk identifiers.
//
// `chunk_document` cuts the text of one document (one block per page, slide or section) into
// passages of roughly 500 words that follow the document's own structure: ATX headings give
// each chunk its heading path and context header, fenced code blocks are not cut unless they are
// too large for any chunk, long pipe tables and bullet lists are cut between lines, and chunks
// that come out small are merged with a neighbour on the same page.
//
// Everything here is a pure function: no state survives a call, and any number of calls may run
// at the same time on different threads; no call takes a lock, starts a thread or touches a file.
// A call costs time and memory linear in the document's bytes (see kMaxChunkBytes). A "word" is a
// maximal run of characters without the Unicode White_Space property.
//
// What these functions cut is stored: the chunks of every granted folder are kept in the
// retrieval store with the pipeline version they were made under. Any change of their output
// (where a chunk ends, its heading path, its context header, its identifier) therefore needs a
// new pipeline version (`indexer::pipeline_version`, in the indexer's chunk step), so that
// folders indexed before are read again; the local retrieval library's pipeline version test
// holds the two together.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmorrith::chunker {

// No chunk's text passes kMaxChunkBytes, apart from the heading lines it repeats in front,
// whatever the shape of what it holds: a block of more (a fenced code block, a paragraph of long
// words) is cut at line ends, a line at a word, and a word at a character boundary. Prose of 500
// words stays far below it; the bound keeps every later stage (embedding, search, the answer's
// card) linear in a bounded passage.
//
// A '#' line is a heading whatever its length. What a heading carries into every chunk of its
// section is held to kMaxHeadingBytes, cut at the end of a word: its text in the heading path,
// the context header, and the heading lines repeated in front of a chunk that continues a
// section (which also hold at most 100 words, so that a section's pieces keep most of the
// target).
// A heading line longer than kMaxChunkBytes is cut there, and its words past the cut go on as a
// paragraph.
inline constexpr std::size_t kMaxChunkBytes = 16'384;
inline constexpr std::size_t kMaxHeadingBytes = 1'024;

// One page, slide or section of a document, in document order. Borrowed: it must outlive the
// call it is passed to. Its 0-based position in the list is its page index.
struct TextBlock {
  std::string_view text;
};

struct Chunk {
  // chunk_id(text, ordinal), the ordinal being the chunk's position in the returned list.
  std::string id;
  // Texts of the enclosing headings, outermost first (each held to kMaxHeadingBytes); may be
  // empty.
  std::vector<std::string> heading_path;
  // The chunk's full text (a repeated heading prefix included).
  std::string text;
  // heading_path joined with " › " and held to kMaxHeadingBytes; empty when the path is empty.
  std::string context_header;
  // Absent when the document was given as exactly one block; otherwise the block's page index
  // plus 1 (held at 4294967295).
  std::optional<std::uint32_t> page;

  bool operator==(const Chunk&) const = default;
};

// The chunks of a document, in document order and never empty; absent when the list is empty or
// every block is empty or white space only. Input that is not valid UTF-8 is read with each
// malformed sequence taken as U+FFFD, so every returned text is valid UTF-8.
std::optional<std::vector<Chunk>> chunk_document(std::span<const TextBlock> blocks);

// chunk_document, each chunk handed to `sink` as soon as no later part of the document can
// change it, in order; false (and no call) where chunk_document gives the absent result. For a
// caller that keeps less of each chunk than all of it: the chunker itself then holds a few
// chunks at a time, whatever the size of the document.
bool chunk_document_each(std::span<const TextBlock> blocks, const std::function<void(Chunk&&)>& sink);

// chunk_document of exactly one block; its chunks therefore carry no page.
std::optional<std::vector<Chunk>> chunk_text(std::string_view text);

// 64 lowercase hex digits: SHA-256 of the trimmed text, "|" and the decimal ordinal.
std::string chunk_id(std::string_view text, std::size_t ordinal);

// SHA-256 over each part followed by "|", as 64 lowercase hex digits.
std::string hash_parts_hex(const std::vector<std::string_view>& parts);

// ---- Line tools of the chunker.

// Each block's lines joined with one line feed between neighbours; an empty block gives "".
std::vector<std::string> join_block_lines(std::vector<std::vector<std::string>> blocks);

// The cells of one table row that the caller has trimmed and stripped of its outer "|": the
// pieces between "|" trimmed of white space, empty cells kept ("a||b" gives "a", "", "b").
std::vector<std::string_view> table_cells(std::string_view row);

// The lines (line feeds, a carriage return before one dropped) that are not blank, untrimmed.
std::vector<std::string_view> nonblank_lines(std::string_view text);

}  // namespace velmorrith::chunker
