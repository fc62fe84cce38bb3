#pragma once
// Records that the retrieval store takes and returns.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace velmorrith::store {

// ---- chunks and versions

// Language and 1-based line span of a code chunk.
struct CodeSpan {
  std::string language;
  std::uint32_t line_start = 0;
  std::uint32_t line_end = 0;
  friend bool operator==(const CodeSpan&, const CodeSpan&) = default;
};

// One chunk as the writers hand it to the store.
struct ChunkRecord {
  std::string id;
  std::string source_id;
  std::string relative_path;
  std::string text;
  std::string context_header;
  std::string origin;  // "local_folder" or "synced_bundle"
  std::vector<float> embedding;
  std::optional<CodeSpan> code;       // absent for prose
  std::optional<std::uint32_t> page;  // 1-based
  std::uint64_t ordinal = 0;          // position in the file, from 0
  bool read_with_cloud = false;
  // A code chunk's code-terms text made ahead by the writer (code_terms::code_index_terms of
  // the path and the text), so that the store need not make it under its lock; none: the store
  // makes it. Ignored for prose.
  std::optional<std::string> code_terms;
};

// The version a live session pinned for the source being written, if any.
using PinnedVersion = std::optional<std::int64_t>;

// Source id to current_version of every unrevoked source.
using SourceVersions = std::map<std::string, std::int64_t, std::less<>>;

// ---- embedding cache

struct CachedEmbedding {
  std::string content_hash;  // SHA-256 of the chunk text, lowercase hex
  std::vector<float> vector;
};

// Content hash to vector; a missing hash is a miss.
using EmbeddingMap = std::unordered_map<std::string, std::vector<float>>;

// ---- sources and consent

struct SourceSummary {
  std::string id;
  std::string display_path;
  std::int64_t file_count = 0;
  std::int64_t chunk_count = 0;
  std::optional<std::string> cloud_read_consent_id;  // only when it belongs to the current account
  std::optional<std::string> last_scan_at;
  // False for a granted folder whose first full pass has not ended yet (interrupted, stopped
  // by a full disk, or running): it has no pipeline version recorded. True for a synced base.
  bool first_pass_done = true;
  friend bool operator==(const SourceSummary&, const SourceSummary&) = default;
};

struct KeptFolder {
  std::string id;
  std::string root_path;
  std::optional<std::string> pipeline_version;
  friend bool operator==(const KeptFolder&, const KeptFolder&) = default;
};

// Source id to cloud-read consent id.
using ConsentMap = std::map<std::string, std::string, std::less<>>;

// ---- egress ledger

struct EgressLedgerRow {
  std::string occurred_at;  // "YYYY-MM-DD HH:MM:SS", UTC
  std::string destination;
  std::string direction;  // "outbound" or "inbound"
  std::int64_t byte_count = 0;
  std::string purpose;
  std::string category;  // "content", "account", "model" or "encrypted"
  friend bool operator==(const EgressLedgerRow&, const EgressLedgerRow&) = default;
};

struct EgressSummaryRow {
  std::string category;
  std::string direction;
  std::int64_t byte_count = 0;  // sum over the window
  std::int64_t events = 0;      // row count
  friend bool operator==(const EgressSummaryRow&, const EgressSummaryRow&) = default;
};

// ---- chunk pages for practice

struct PageChunk {
  std::string source_id;
  std::string relative_path;
  std::int64_t ordinal = 0;
  std::string text;
  std::string context_header;
  bool is_code = false;
  friend bool operator==(const PageChunk&, const PageChunk&) = default;
};

struct FileChunk {
  std::string source_id;
  std::string relative_path;
  std::int64_t ordinal = 0;
  std::string text;
  std::string context_header;
  bool is_code = false;
  std::string origin;
  friend bool operator==(const FileChunk&, const FileChunk&) = default;
};

// The position of one chunk in page order (source_id, relative_path, ordinal).
struct ChunkCursor {
  std::string source_id;
  std::string relative_path;
  std::int64_t ordinal = 0;
};

// ---- file bookkeeping

struct FileIssue {
  std::string relative_path;
  std::string kind;  // "failed" or "skipped"
  std::string reason;
  std::optional<std::string> category;
  friend bool operator==(const FileIssue&, const FileIssue&) = default;
};

struct MaskedFile {
  std::string relative_path;
  std::vector<std::string> kinds;
  friend bool operator==(const MaskedFile&, const MaskedFile&) = default;
};

// An issue group name ("failed", "too_large", ..., "other") and its row count.
struct IssueGroupCount {
  std::string group;
  std::uint64_t count = 0;
  friend bool operator==(const IssueGroupCount&, const IssueGroupCount&) = default;
};

// Every relative path that the latest walk of a folder saw.
using WalkedSet = std::unordered_set<std::string>;

// Rows per page of the folder views.
inline constexpr std::uint32_t kFolderViewPageMax = 50;

// ---- text recognition

// A file at one content: (source id, relative path, content hash).
struct OcrFileKey {
  std::string source_id;
  std::string relative_path;
  std::string content_hash;
  friend bool operator==(const OcrFileKey&, const OcrFileKey&) = default;
};

struct HardPage {
  std::uint32_t page = 0;
  std::string reason;
  friend bool operator==(const HardPage&, const HardPage&) = default;
};

struct HardFile {
  std::string relative_path;
  std::vector<HardPage> pages;
  friend bool operator==(const HardFile&, const HardFile&) = default;
};

struct CloudPage {
  std::uint32_t page = 0;
  std::string text;
  friend bool operator==(const CloudPage&, const CloudPage&) = default;
};

struct CloudPages {
  std::string model_id;
  std::vector<CloudPage> pages;
  friend bool operator==(const CloudPages&, const CloudPages&) = default;
};

// The stored reading of one file.
struct OcrReading {
  std::vector<std::string> page_texts;
  std::vector<HardPage> hard_pages;
  std::optional<CloudPages> cloud_pages;
  friend bool operator==(const OcrReading&, const OcrReading&) = default;
};

struct OcrCounts {
  std::uint64_t waiting = 0;
  std::uint64_t hard_file_count = 0;
  std::vector<HardFile> hard_files;  // the first page, at most 20
};

// ---- bundle staging

struct StagedBundle {
  std::string manifest_json;
  std::uint32_t next_part = 0;
};

// What swapping a staged bundle in did. Converts to true only for a committed swap.
struct BundleSwap {
  enum class Outcome {
    Swapped,        // committed; `file_count` was read inside the same transaction
    CountMismatch,  // the staged rows differ from the expected count; nothing changed
    GrantedFolder,  // the id names a granted folder; nothing changed
  };
  Outcome outcome = Outcome::CountMismatch;
  std::uint64_t staged_chunks = 0;  // staged rows found
  std::uint64_t file_count = 0;     // distinct relative paths of the base's live chunks after the swap
  explicit operator bool() const { return outcome == Outcome::Swapped; }
};

}  // namespace velmorrith::store
