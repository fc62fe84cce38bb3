#pragma once
// Synced knowledge bases: the signed manifest and the parts the front end hands over as JSON
// texts, their readers, and the staging that turns them into a live base.
//
// A base arrives as one signed manifest, then its parts in order, then a finish. Nothing is
// written before it was checked: the manifest only after its canonical hash and its Ed25519
// signature hold and its parts list is consistent, each part only after its length and SHA-256
// match its manifest entry, and the live base changes only in the one transaction of the finish.
//
// Record reading rules, shared by every record here: an object keyed by the field names in any
// order, or an array of exactly the field values in declared order; unknown members are
// skipped whatever they hold; a field twice, a missing required field, an integer with fraction
// or exponent or out of its range fail; null is an absent optional; after a whole text only JSON
// white space may follow. Errors are the reader's reason texts ("missing field `id`").
//
// Thread safety: the functions are pure or act on the store they are given; the caller holds
// the store's lock for the whole call (the operations here do not lock).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmorrith/local-retrieval/store/errors.hpp"
#include "velmorrith/local-retrieval/store/records.hpp"
#include "velmorrith/support/ed25519.hpp"

namespace velmorrith::json {
class Value;
}

namespace velmorrith::store {
class Store;
}

namespace velmorrith::bundle_parts {

// ---- records

struct PartEntry {
  std::uint32_t ordinal = 0;
  std::uint64_t chunk_count = 0;  // 1 to 2,000 in a verified manifest
  std::uint64_t bytes = 0;        // exact length of the part's JSON text
  std::string sha256;             // of those bytes, 64 lowercase hexadecimal digits
  friend bool operator==(const PartEntry&, const PartEntry&) = default;
};

struct PartsManifest {
  std::uint32_t format = 0;  // 2 is the only accepted layout
  std::string knowledge_base_id;
  std::uint64_t index_version = 0;  // carried, never compared
  std::string embedding_model_id;   // carried and hashed, never compared
  std::uint64_t chunk_count = 0;    // sum of the parts' counts
  std::vector<PartEntry> parts;
  std::string manifest_hash;  // SHA-256 of the canonical form, lowercase hex
  friend bool operator==(const PartsManifest&, const PartsManifest&) = default;
};

struct SignedPartsManifest {
  PartsManifest manifest;
  std::string signature_base64;  // 64-byte signature over the 64 ASCII digits of the hash
};

struct BundleCode {
  std::string language;
  std::uint32_t line_start = 0;
  std::uint32_t line_end = 0;
  friend bool operator==(const BundleCode&, const BundleCode&) = default;
};

struct BundleChunk {
  std::string id;
  std::string relative_path;
  std::int64_t ordinal = 0;
  std::string text;
  std::string context_header;
  std::string embedding_base64;
  std::optional<std::uint32_t> page;
  std::optional<BundleCode> code;
  bool read_with_cloud = false;
  friend bool operator==(const BundleChunk&, const BundleChunk&) = default;
};

struct BundlePart {
  std::vector<BundleChunk> chunks;
};

// The `image` argument of the kept-folder image commands.
struct ImageRef {
  bool figure = false;
  std::uint64_t index = 0;
  friend bool operator==(const ImageRef&, const ImageRef&) = default;
};

// ---- readers and writers

[[nodiscard]] std::expected<SignedPartsManifest, std::string> read_signed_manifest(std::string_view text);
// The stored manifest (and any `PartsManifest` text).
[[nodiscard]] std::expected<PartsManifest, std::string> read_manifest(std::string_view text);
[[nodiscard]] std::expected<BundlePart, std::string> read_part(std::string_view text);
[[nodiscard]] std::expected<store::CloudPages, std::string> read_cloud_pages(std::string_view text);
// Records read from a value of a command's arguments.
[[nodiscard]] std::expected<store::CloudPage, std::string> read_cloud_page(const json::Value& value);
[[nodiscard]] std::expected<ImageRef, std::string> read_image_ref(const json::Value& value);

// Compact JSON, keys in declared order: format, knowledge_base_id, index_version,
// embedding_model_id, chunk_count, parts (ordinal, chunk_count, bytes, sha256), manifest_hash.
[[nodiscard]] std::string write_manifest(const PartsManifest& manifest);
// Compact JSON: model_id, pages (page, text).
[[nodiscard]] std::string write_cloud_pages(const store::CloudPages& pages);

// ---- errors

class BundleError {
 public:
  enum class Kind {
    ManifestHashMismatch,
    SignatureInvalid,
    InvalidJson,         // detail: the reader's reason or one of the consistency texts
    MalformedEmbedding,  // detail: the chunk id
    PublicKey,
    PartHashMismatch,  // first: the part's ordinal
    PartNotNext,       // first: the ordinal sent, second: the one expected
    MissingParts,      // first: parts staged, second: parts in the manifest
    NotSyncing,
    GrantedFolder,  // the id names a granted folder, which a bundle never replaces
    Store,          // the store's error
  };

  static BundleError manifest_hash_mismatch() { return BundleError(Kind::ManifestHashMismatch); }
  static BundleError signature_invalid() { return BundleError(Kind::SignatureInvalid); }
  static BundleError invalid_json(std::string text);
  static BundleError malformed_embedding(std::string chunk_id);
  static BundleError public_key() { return BundleError(Kind::PublicKey); }
  static BundleError part_hash_mismatch(std::uint64_t ordinal);
  static BundleError part_not_next(std::uint64_t sent, std::uint64_t expected);
  static BundleError missing_parts(std::uint64_t staged, std::uint64_t in_manifest);
  static BundleError not_syncing() { return BundleError(Kind::NotSyncing); }
  static BundleError granted_folder() { return BundleError(Kind::GrantedFolder); }
  static BundleError store(store::DbError error);

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& detail() const { return detail_; }
  [[nodiscard]] std::uint64_t first() const { return first_; }
  [[nodiscard]] std::uint64_t second() const { return second_; }
  // The display text the command layer answers.
  [[nodiscard]] std::string text() const;
  friend bool operator==(const BundleError&, const BundleError&) = default;

 private:
  explicit BundleError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string detail_;  // InvalidJson, MalformedEmbedding, Store
  std::uint64_t first_ = 0;
  std::uint64_t second_ = 0;
};

// ---- verification

// The canonical form of the manifest (the six signed members, keys in byte order, no white
// space, strings escaped only where JSON must) hashed with SHA-256, as 64 lowercase digits.
[[nodiscard]] std::string manifest_digest(const PartsManifest& manifest);

// A verifying key from 64 hexadecimal digits of either case; a text of any other form, or bytes
// that are not a strict Ed25519 point (small or mixed order included), are `PublicKey`.
[[nodiscard]] std::expected<support::ed25519::PublicKey, BundleError> decode_public_key(std::string_view text);

// The computed digest must equal the declared hash byte for byte, and the signature (canonical
// standard Base64 of 64 bytes) must verify over the digest's 64 ASCII digits.
[[nodiscard]] std::expected<void, BundleError> verify_signature(std::string_view digest, std::string_view declared_hash,
                                                                std::string_view signature_base64,
                                                                const support::ed25519::PublicKey& key);

// Key, reading, hash and signature, then the parts list (format 2, ordinals 0.., counts 1 to
// 2,000 summing to the manifest's count), stopping at the first failure.
[[nodiscard]] std::expected<PartsManifest, BundleError> verify_manifest(std::string_view manifest_text,
                                                                        std::string_view public_key_text);

// ---- staging

// What staging holds for one base: its accepted manifest and the ordinal of the part expected
// next (= parts staged so far).
struct StagedBundle {
  PartsManifest manifest;
  std::uint32_t next_part = 0;
};

struct BundleSummary {
  std::uint64_t index_version = 0;
  std::uint64_t chunk_count = 0;
  std::uint64_t file_count = 0;  // distinct relative paths of the live chunks after the swap
  friend bool operator==(const BundleSummary&, const BundleSummary&) = default;
};

// Verifies the manifest, checks it is for `knowledge_base_id` and (re)starts its staging.
[[nodiscard]] std::expected<PartsManifest, BundleError> begin(store::Store& store, std::string_view knowledge_base_id,
                                                              std::string_view manifest_text,
                                                              std::string_view public_key_text);
[[nodiscard]] std::expected<StagedBundle, BundleError> staged_manifest(store::Store& store,
                                                                       std::string_view knowledge_base_id);
// Stages part `ordinal` when it is the one expected next and matches its signed entry; the
// number of chunks staged. A failure writes nothing.
[[nodiscard]] std::expected<std::uint64_t, BundleError> stage_part(store::Store& store,
                                                                   std::string_view knowledge_base_id,
                                                                   std::uint32_t ordinal, std::string_view part_text);
// Swaps the staged chunks in once every part is there. A failure leaves both the live base and
// the staging as they were; a committed swap is always a success.
[[nodiscard]] std::expected<BundleSummary, BundleError> finish(store::Store& store, std::string_view knowledge_base_id,
                                                               std::string_view display_path);

// A chunk's embedding as a bundle carries it: standard Base64 (RFC 4648 section 4, "="
// padding required, non-canonical padding or trailing bits refused) of 32-bit little-endian
// floats. None when the text does not decode, decodes to a byte count that is not a multiple
// of 4, or holds a value that is not finite (NaN, an infinity); the empty text is the empty
// vector.
std::optional<std::vector<float>> decode_embedding(std::string_view text);

// The store row of one chunk, origin "synced_bundle". A vector that does not decode, or is not
// of the local model's 384 dimensions (the dense index reads codes at that stride), is
// `MalformedEmbedding`; a negative ordinal, which no stored row can hold, is `InvalidJson`.
[[nodiscard]] std::expected<store::ChunkRecord, BundleError> chunk_row(const BundleChunk& chunk,
                                                                      std::string_view knowledge_base_id);

}  // namespace velmorrith::bundle_parts
