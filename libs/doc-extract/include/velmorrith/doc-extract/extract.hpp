#pragma once
// Document text extraction: the front door.
//
// extract_with_limits and extract_file turn a document (DOCX, PPTX, XLSX, CSV, RTF, HTML, PDF)
// into an ExtractedDocument or an ExtractError. The parse itself never runs in the calling
// process: each call hands the bytes through a sealed memory file to the pre-started
// velmorrith-extract helper (started on first use, fenced in and warmed up once), which forks
// a fresh child for that one document, and waits at most the time limit, counted from the
// call. The child runs under an address-space limit, a CPU limit a little over the deadline, a
// small cap on open files and no right to create or change any file; it is killed at the
// deadline, and a child that crashes or misbehaves ends that one extraction with Parse
// "extractor thread panicked"; a reader that runs out of the child's address space answers Parse
// "reading it needs more memory than an extraction may use". No child outlives its call, and the number of children running
// at once is bounded (RunnerConfig::max_concurrent).
//
// Which helper a call starts, and under which limits, is the call's own: the RunnerConfig its
// limits name (ExtractLimits::runner), read once when the call starts. The pre-started helpers
// are the process's, one per slot: a call that names another binary than the slot's helper
// runs ends that helper and starts its own, so no call is served by another's binary.
//
// Thread safety: every function here may be called from any number of threads at once. The
// calls block; run them on a worker or blocking-pool thread, never on an event loop.

#include <atomic>
#include <stop_token>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmorrith/support/file_formats.hpp"

namespace velmorrith::doc_extract {

// Cap on the text built from table rows, on the decompressed parts read from one Office
// package, and on the whole text of one extracted document.
inline constexpr std::uint64_t MAX_EXTRACTED_BYTES = 52'428'800;

// Where a page, slide, sheet row or heading begins in ExtractedDocument::text.
struct DocumentSection {
  std::string label;
  std::uint64_t start = 0;  // byte offset into text
  bool operator==(const DocumentSection&) const = default;
};

// A read-only slice of an ExtractedDocument's text; valid while the document lives.
using TextBlock = std::string_view;

struct ExtractedDocument {
  std::string text;                       // UTF-8
  std::vector<DocumentSection> sections;  // in text order as the reader made them
  // Set when the file was read only in part: `text` and `sections` hold what was read, and
  // this says what was left out ("page 5 of 5 could not be read"). Callers record it as a file
  // issue beside the text instead of treating the file as fully read. UTF-8, at most 64 KiB.
  std::optional<std::string> incomplete;

  // The page blocks for the chunker: one block per "page N" section when those sections are
  // usable, else one block holding the whole text. Never empty.
  std::vector<TextBlock> section_blocks() const;

  bool operator==(const ExtractedDocument&) const = default;
};

// Why an extraction failed. The kinds and their order are fixed: callers translate by kind.
enum class ExtractErrorKind : std::uint8_t {
  TooLarge = 0,
  Timeout = 1,
  NoTextLayer = 2,
  PasswordProtected = 3,
  Parse = 4,
  Unsupported = 5,
};

// What a TooLarge size and limit count.
enum class SizeMeasure : std::uint8_t {
  Bytes = 0,
  Pages = 1,             // pages a PDF's page tree lists
  PageTreeLevels = 2,    // how deep a PDF's page tree nests
  PageTreeEntries = 3,   // entries of a PDF's page tree, pages and nodes, as a reader walks it
  References = 4,        // references the objects a PDF's pages reach hold (one object, or all)
  XrefEntries = 5,       // object numbers a PDF's cross-reference sections make a reader hold
  XrefValues = 6,        // values of one of a PDF's trailer or cross-reference stream dictionaries
  Values = 7,            // values the objects a PDF's pages reach hold together
  ResourceEntries = 8,   // resource entries a reader of a PDF's pages loads, page by page
};

struct ExtractError {
  ExtractErrorKind kind = ExtractErrorKind::Parse;
  std::uint64_t size = 0;            // TooLarge: what was found (for levels and entries: limit + 1)
  std::uint64_t limit = 0;           // TooLarge: the limit
  SizeMeasure measure = SizeMeasure::Bytes;  // TooLarge: what size and limit count
  std::chrono::nanoseconds timeout{};  // Timeout: the limit that ran out
  // Parse: the message; Unsupported: the lower-cased extension.
  std::string message;
  // PasswordProtected: the file is an Office document of the older binary (compound) format
  // rather than an encrypted one; only the text form differs.
  bool legacy_office_format = false;

  static ExtractError too_large(std::uint64_t size, std::uint64_t limit, SizeMeasure measure = SizeMeasure::Bytes);
  static ExtractError timed_out(std::chrono::nanoseconds limit);
  static ExtractError no_text_layer();
  static ExtractError password_protected();
  static ExtractError legacy_office();
  static ExtractError parse(std::string message);
  static ExtractError unsupported(std::string extension);

  // The message shown to users and stored with file issues.
  std::string text() const;

  bool operator==(const ExtractError&) const = default;
};

// How the helper children of a call are started. A program makes one for its run and hands it
// with every call (ExtractLimits::runner and the like); none handed means the default one.
struct RunnerConfig {
  // The velmorrith-extract binary. Empty: the file "velmorrith-extract" in the directory of
  // the running program.
  std::filesystem::path helper_path;
  // How many helper children may run at once; further calls wait for a free slot, and that
  // wait counts against their deadline. At least 1. The slots are the process's: calls handed
  // different counts share them, each using no more than its own count.
  unsigned max_concurrent = 4;
  // Address space allowed to one child on top of the input's own size (not applied in
  // sanitizer builds, whose shadow memory needs far more).
  std::uint64_t memory_limit_bytes = std::uint64_t{1} << 30;
  // A switch handed with every request ("loop", "segv", ...; empty for none), for tests. Only
  // the test build of the helper (velmorrith-extract-test) knows switches; the shipped helper
  // refuses a request that carries one.
  std::string test_fault = {};
};

// The limits of one extraction, and the helper it runs in.
struct ExtractLimits {
  std::uint64_t max_bytes = 0;          // largest input accepted (equal is accepted)
  std::chrono::nanoseconds timeout{};  // how long the caller waits for the parse
  // The helper the call starts, borrowed for the call only; null: RunnerConfig's defaults.
  const RunnerConfig* runner = nullptr;

  // The same limits run in `config`'s helper.
  [[nodiscard]] constexpr ExtractLimits on(const RunnerConfig* config) const {
    ExtractLimits limits = *this;
    limits.runner = config;
    return limits;
  }
};

// The limits the callers use, so that the whole program agrees (each hands its own helper with
// `on`).
inline constexpr ExtractLimits INDEX_LIMITS{52'428'800, std::chrono::seconds(10)};
inline constexpr ExtractLimits ATTACHMENT_LIMITS{5'242'880, std::chrono::seconds(15)};

// The formats read here and the images for text recognition, by extension: support's one list
// (velmorrith/support/file_formats.hpp), which the folder walk reads too.
using support::is_extractable_extension;
using support::is_image_extension;

// Extracts the text of a file held in memory. The size test comes first (TooLarge, nothing
// started), then the extension (Unsupported), then the parse in a helper child under the
// deadline (Timeout carrying limits.timeout; a helper fault gives
// Parse "extractor thread panicked").
[[nodiscard]] std::expected<ExtractedDocument, ExtractError> extract_with_limits(
    std::string bytes, std::string_view extension, ExtractLimits limits);

// The same for a file on disk. Only regular files are read; the size from the metadata is
// checked before the file is opened, and the read itself is bounded by limits.max_bytes.
[[nodiscard]] std::expected<ExtractedDocument, ExtractError> extract_file(const std::filesystem::path& path,
                                                                           ExtractLimits limits);

// The same for a file already open (read from its start; the descriptor stays the caller's), so
// a caller that opened it safely never names it by path again.
[[nodiscard]] std::expected<ExtractedDocument, ExtractError> extract_descriptor(int fd, std::string_view extension,
                                                                                 ExtractLimits limits);

// "extraction did not finish within " uses this short form: 10s, 1.5s, 250ms, 10µs, 100ns.
std::string format_duration(std::chrono::nanoseconds d);

// For the program's exit, once nothing extracts any more: every helper process ends (a
// request's child still running is ended with it) and is reaped before this returns, at most a
// fraction of a second; later calls start none and fail as helper faults. Any thread, once.
void stop_helpers();
// After stop_helpers, once nothing of the program that stopped them extracts any more (its
// threads joined): later calls start helpers again, as before that program, so another program
// run in the same process (a test's) can read documents. Any thread.
void resume_helpers();

// While a scope lives, the extractions its thread makes give up once `stop` is requested (the
// program's stop, or a worker's own source linked to it): a call that waits for a free slot or
// for its child's answer ends within about 50 ms as timed out, and the child is ended as at the
// deadline. Lets a worker that is told to stop be joined at once. Scopes do not nest.
class CancelScope {
 public:
  explicit CancelScope(std::stop_token stop);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  std::stop_token stop_;
  const std::stop_token* previous_;
};

}  // namespace velmorrith::doc_extract
