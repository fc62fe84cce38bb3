#pragma once
// PDF files whose shape, not their size, is what costs a reader: keywords nested in what a parse
// of another reads, values shared by many objects, pages of many links, shared resources, words
// that read as the file's own structure. Each takes the count that sets its size, so the guard's
// tests make them small and the bench makes them at growing sizes.
#include <cstdint>
#include <string>

namespace pdf_shapes {

// A valid page beside one unused string holding `n` "trailer<</S(" nested through their strings
// (closed at the end when `closed`, else never).
std::string nested_trailers(int n, bool closed = true);
// The same keywords each behind a comment of one long line, and each opening a hex string that
// only the last '>' ends.
std::string commented_trailers(int n);
std::string hex_trailers(int n);

// A valid page and `streams` unused one-byte streams whose Filter is a reference to one string
// of `string_bytes` bytes.
std::string shared_filter_reference(int streams, int string_bytes);
// A valid page and `n` unused one-byte streams, each whose Filter refers to another of `n`
// object headers nested in one string.
std::string nested_definitions(int n);

// `pages` pages of `per_page` link annotations each, rewritten by qpdf into object streams of
// 100 objects (as `qpdf --object-streams=generate` writes them).
std::string link_pages(int pages, int per_page);
// `pages` pages sharing `annotations` link annotations among them, all packed in one object
// stream.
std::string links_in_one_object_stream(int pages, int annotations);

// A valid page whose cross-reference stream's Index holds its real range, then `pairs` empty
// ranges.
std::string index_pairs(int pairs);

// `pages` pages sharing one Font dictionary of `entries` entries.
std::string shared_fonts(int pages, int entries);
// `pages` pages sharing one XObject dictionary of `entries` forms, each page drawing `drawn` of
// them.
std::string shared_xobjects(int pages, int entries, int drawn);

// A valid page whose content shows "see <number> 0 obj here".
std::string page_showing_header(std::uint64_t number);
// A valid page with an uncompressed attached PDF whose one object is numbered `number`.
std::string attached_pdf_numbered(std::uint64_t number);

}  // namespace pdf_shapes
