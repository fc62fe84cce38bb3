// Verification of a signed manifest and the staging of its parts into the store.

#include <fmt/core.h>

#include "velmorrith/local-retrieval/bundle_parts.hpp"
#include "velmorrith/local-retrieval/embedding.hpp"
#include "velmorrith/local-retrieval/store/store.hpp"
#include "velmorrith/support/base64.hpp"
#include "velmorrith/support/hash.hpp"
#include "velmorrith/support/json.hpp"
#include "velmorrith/support/try.hpp"

namespace velmorrith::bundle_parts {

namespace {

// The one manifest format accepted; parts_are_consistent refuses the others.
constexpr std::uint32_t kAcceptedFormat = 2;
// Also bounds how many rows stage_part builds in memory for one part.
constexpr std::uint64_t kMaxChunksPerPart = 2000;
constexpr std::string_view kPartsMismatch = "the parts do not match the manifest";

}  // namespace

// ---- errors

BundleError BundleError::invalid_json(std::string text) {
  BundleError e(Kind::InvalidJson);
  e.detail_ = std::move(text);
  return e;
}

// Here detail_ holds the chunk id alone; text() puts the sentence around it.
BundleError BundleError::malformed_embedding(std::string chunk_id) {
  BundleError e(Kind::MalformedEmbedding);
  e.detail_ = std::move(chunk_id);
  return e;
}

BundleError BundleError::part_hash_mismatch(std::uint64_t ordinal) {
  BundleError e(Kind::PartHashMismatch);
  e.first_ = ordinal;
  return e;
}

// first_ is the part sent and second_ the part expected. text() prints them in that order, so
// swapping them would reverse the message.
BundleError BundleError::part_not_next(std::uint64_t sent, std::uint64_t expected) {
  BundleError e(Kind::PartNotNext);
  e.first_ = sent;
  e.second_ = expected;
  return e;
}

BundleError BundleError::missing_parts(std::uint64_t staged, std::uint64_t in_manifest) {
  BundleError e(Kind::MissingParts);
  e.first_ = staged;
  e.second_ = in_manifest;
  return e;
}

// Keeps the text of the database error and not the error itself, so a caller can show it but
// cannot branch on its cause.
BundleError BundleError::store(store::DbError error) {
  BundleError e(Kind::Store);
  e.detail_ = error.to_string();
  return e;
}

// What detail_, first_ and second_ mean depends on kind_, so each case reads just the members its
// factory filled in.
std::string BundleError::text() const {
  switch (kind_) {
    case Kind::ManifestHashMismatch:
      return "bundle manifest hash does not match its declared hash -- corrupt or tampered download";
    case Kind::SignatureInvalid:
      return "bundle signature verification failed -- rejecting an unsigned or tampered bundle";
    case Kind::InvalidJson:
      return "bundle manifest is not valid JSON: " + detail_;
    case Kind::MalformedEmbedding:
      return fmt::format(
          "chunk {} has a malformed embedding_base64 field -- not valid base64 or not a whole number of f32s", detail_);
    case Kind::PublicKey:
      return "public key is not valid hex-encoded 32 raw Ed25519 bytes";
    case Kind::PartHashMismatch:
      return fmt::format("bundle part {} does not match its signed hash -- corrupt or tampered download", first_);
    case Kind::PartNotNext:
      return fmt::format("bundle part {} is not the part expected next ({})", first_, second_);
    case Kind::MissingParts:
      return fmt::format("bundle is missing parts: {} of {} staged", first_, second_);
    case Kind::NotSyncing:
      return "no bundle is being synced for this knowledge base";
    case Kind::GrantedFolder:
      return "the knowledge base id belongs to a granted folder";
    case Kind::Store:
      return detail_;
  }
  return detail_;
}

// ---- verification

std::string manifest_digest(const PartsManifest& m) {
  // Members in ascending byte order of their names; the writer escapes exactly what JSON must
  // (quote, backslash, control characters) and writes everything else as raw UTF-8.
  json::Writer w;
  // manifest_hash is left out because it is the value this digest gets compared with. Adding,
  // dropping or reordering a member changes the digest, and manifests signed before would stop
  // verifying.
  w.begin_object();
  w.key("chunk_count").value(m.chunk_count);
  w.key("embedding_model_id").value(m.embedding_model_id);
  w.key("format").value(m.format);
  w.key("index_version").value(m.index_version);
  w.key("knowledge_base_id").value(m.knowledge_base_id);
  w.key("parts").begin_array();
  // Only member names are sorted. The entries keep their list order, so the same parts in another
  // order give another digest.
  for (const PartEntry& e : m.parts) {
    w.begin_object();
    w.key("bytes").value(e.bytes);
    w.key("chunk_count").value(e.chunk_count);
    w.key("ordinal").value(e.ordinal);
    w.key("sha256").value(e.sha256);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return hash::sha256_hex(w.take());
}

std::expected<support::ed25519::PublicKey, BundleError> decode_public_key(std::string_view text) {
  auto key = support::ed25519::public_key_from_hex(text);
  if (!key) return std::unexpected(BundleError::public_key());
  return *key;
}

// Two links are checked: the contents match the declared hash, and the signature covers that hash.
// The first comparison is of exact text, so a declared hash in another letter case than sha256_hex
// writes does not match.
std::expected<void, BundleError> verify_signature(std::string_view digest, std::string_view declared_hash,
                                                  std::string_view signature_base64,
                                                  const support::ed25519::PublicKey& key) {
  if (digest != declared_hash) return std::unexpected(BundleError::manifest_hash_mismatch());
  auto signature = support::base64_decode(signature_base64);
  // Undecodable base64, a wrong length and a failed verification share one error. The length is
  // settled before verify sees the bytes.
  if (!signature || signature->size() != support::ed25519::kSignatureBytes) {
    return std::unexpected(BundleError::signature_invalid());
  }
  // The signed message is the hex text of the digest, not the 32 raw bytes it stands for.
  if (!support::ed25519::verify(key, digest, *signature)) return std::unexpected(BundleError::signature_invalid());
  return {};
}

namespace {

// Two parts with ordinals 0 and 1 and counts 2000 and 500 pass if the manifest declares 2500
// chunks. An empty list passes if it declares 0.
bool parts_are_consistent(const PartsManifest& m) {
  if (m.format != kAcceptedFormat) return false;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < m.parts.size(); ++i) {
    const PartEntry& e = m.parts[i];
    // Ordinal equal to position rules out gaps and repeats, and lets stage_part index the list by
    // ordinal.
    if (e.ordinal != i) return false;
    if (e.chunk_count < 1 || e.chunk_count > kMaxChunksPerPart) return false;
    sum += e.chunk_count;  // at most 2,000 per entry: no overflow for any list that fits in memory
  }
  return sum == m.chunk_count;
}

}  // namespace

std::expected<PartsManifest, BundleError> verify_manifest(std::string_view manifest_text,
                                                          std::string_view public_key_text) {
  // The key is decoded first, so a bad key is reported as such whatever the manifest holds.
  VEL_ASSIGN_OR_RETURN(auto key, decode_public_key(public_key_text));
  auto signed_manifest = read_signed_manifest(manifest_text);
  if (!signed_manifest) return std::unexpected(BundleError::invalid_json(signed_manifest.error()));
  PartsManifest& m = signed_manifest->manifest;
  // The digest is computed from the parsed fields and not from the received text, so spacing and
  // member order in that text do not affect it.
  VEL_TRY(verify_signature(manifest_digest(m), m.manifest_hash, signed_manifest->signature_base64, key));
  // Runs after the signature check, so this message means that a correctly signed manifest
  // contradicts itself or has another format.
  if (!parts_are_consistent(m)) return std::unexpected(BundleError::invalid_json(std::string(kPartsMismatch)));
  return std::move(m);
}

// ---- staging

std::expected<PartsManifest, BundleError> begin(store::Store& store, std::string_view knowledge_base_id,
                                                std::string_view manifest_text, std::string_view public_key_text) {
  // Verification comes before the first store call, so a refused manifest leaves the staging state
  // as it was.
  auto manifest = verify_manifest(manifest_text, public_key_text);
  VEL_TRY(manifest);
  // The signature shows who signed the manifest, not which base the caller asked for. Without this
  // test a signed manifest of one base could be staged under the id of another.
  if (manifest->knowledge_base_id != knowledge_base_id) {
    return std::unexpected(BundleError::invalid_json("the manifest is for another knowledge base"));
  }
  // The row gets the manifest rewritten from its parsed fields, without the signature. Later steps
  // read it back through staged_manifest and do not need the key again.
  auto staged = store.begin_bundle_staging(knowledge_base_id, write_manifest(*manifest));
  if (!staged) return std::unexpected(BundleError::store(staged.error()));
  return manifest;
}

// The common first step of stage_part and finish. A store failure, no staging under way and an
// unreadable row give three different errors.
std::expected<StagedBundle, BundleError> staged_manifest(store::Store& store, std::string_view knowledge_base_id) {
  auto row = store.staged_bundle(knowledge_base_id);
  if (!row) return std::unexpected(BundleError::store(row.error()));
  if (!*row) return std::unexpected(BundleError::not_syncing());
  auto manifest = read_manifest((*row)->manifest_json);
  if (!manifest) return std::unexpected(BundleError::invalid_json(manifest.error()));
  return StagedBundle{std::move(*manifest), (*row)->next_part};
}

// Eight decoded bytes make two floats, while six are refused. The number of floats is not judged
// here; chunk_row compares it with kDimension.
std::optional<std::vector<float>> decode_embedding(std::string_view text) {
  auto bytes = support::base64_decode(text);
  if (!bytes || bytes->size() % 4 != 0) return std::nullopt;
  // A NaN or an infinity has no place in a vector: it would rank by no order at all.
  if (!store::embedding_blob_is_finite(*bytes)) return std::nullopt;
  return store::decode_embedding_blob(*bytes);
}

std::expected<store::ChunkRecord, BundleError> chunk_row(const BundleChunk& chunk,
                                                        std::string_view knowledge_base_id) {
  auto vector = decode_embedding(chunk.embedding_base64);
  // A vector of the wrong length gets the same error as one that does not decode.
  if (!vector || vector->size() != embedding::kDimension) {
    return std::unexpected(BundleError::malformed_embedding(chunk.id));
  }
  // Must come before the cast to unsigned below, which would turn -1 into 18446744073709551615.
  if (chunk.ordinal < 0) {
    return std::unexpected(BundleError::invalid_json(fmt::format("chunk {} has a negative ordinal", chunk.id)));
  }
  store::ChunkRecord row;
  row.id = chunk.id;
  // The source is the base being synced, taken from the caller; the chunk record has no such field
  // of its own.
  row.source_id = std::string(knowledge_base_id);
  row.relative_path = chunk.relative_path;
  row.text = chunk.text;
  row.context_header = chunk.context_header;
  row.origin = "synced_bundle";
  row.embedding = std::move(*vector);
  if (chunk.code) row.code = store::CodeSpan{chunk.code->language, chunk.code->line_start, chunk.code->line_end};
  row.page = chunk.page;
  row.ordinal = static_cast<std::uint64_t>(chunk.ordinal);
  row.read_with_cloud = chunk.read_with_cloud;
  return row;
}

// Parts are taken strictly in order. A part sent twice or too early gets PartNotNext with the
// number expected, from which a caller can resume.
std::expected<std::uint64_t, BundleError> stage_part(store::Store& store, std::string_view knowledge_base_id,
                                                     std::uint32_t ordinal, std::string_view part_text) {
  VEL_ASSIGN_OR_RETURN(auto staged, staged_manifest(store, knowledge_base_id));
  const std::vector<PartEntry>& parts = staged.manifest.parts;
  // The bounds test is needed although the second one looks sufficient: with three parts all
  // staged, next_part is 3, so ordinal 3 would pass it and index past the end of the list.
  if (ordinal >= parts.size() || ordinal != staged.next_part) {
    return std::unexpected(BundleError::part_not_next(ordinal, staged.next_part));
  }
  const PartEntry& entry = parts[ordinal];
  // Length and hash before any parsing: an unsigned text is never read as JSON.
  if (part_text.size() != entry.bytes || hash::sha256_hex(part_text) != entry.sha256) {
    return std::unexpected(BundleError::part_hash_mismatch(ordinal));
  }
  auto part = read_part(part_text);
  if (!part) return std::unexpected(BundleError::invalid_json(part.error()));
  // The hash covers the text of the part, not the count in its entry, so a signed manifest can
  // still disagree with its part.
  if (part->chunks.size() != entry.chunk_count) {
    return std::unexpected(BundleError::invalid_json(fmt::format("part {} holds {} chunks, its manifest entry {}",
                                                                 ordinal, part->chunks.size(), entry.chunk_count)));
  }
  // The rows are all built before the store is called, so one bad chunk refuses the part with
  // nothing of it written.
  std::vector<store::ChunkRecord> rows;
  rows.reserve(part->chunks.size());
  for (const BundleChunk& chunk : part->chunks) {
    VEL_ASSIGN_OR_RETURN(auto row, chunk_row(chunk, knowledge_base_id));
    rows.push_back(std::move(row));
  }
  auto written = store.stage_bundle_part(knowledge_base_id, ordinal, rows);
  if (!written) return std::unexpected(BundleError::store(written.error()));
  // A false result means the store did not take the part, although it was next when the row was
  // read above.
  if (!*written) return std::unexpected(BundleError::part_not_next(ordinal, ordinal));
  return static_cast<std::uint64_t>(rows.size());
}

std::expected<BundleSummary, BundleError> finish(store::Store& store, std::string_view knowledge_base_id,
                                                 std::string_view display_path) {
  VEL_ASSIGN_OR_RETURN(auto staged, staged_manifest(store, knowledge_base_id));
  const PartsManifest& m = staged.manifest;
  // Parts are staged in order from 0, so next_part is also the number staged. With five parts and
  // next_part 3 the text says "3 of 5 staged".
  if (staged.next_part != m.parts.size()) {
    return std::unexpected(BundleError::missing_parts(staged.next_part, m.parts.size()));
  }
  // The swap takes a signed count; a larger value would become negative in the cast below.
  if (m.chunk_count > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::unexpected(BundleError::missing_parts(staged.next_part, m.parts.size()));
  }
  // The declared chunk count goes along so that the swap can refuse with CountMismatch and not
  // replace the base.
  auto swap = store.swap_in_staged_bundle(knowledge_base_id, display_path, static_cast<std::int64_t>(m.chunk_count));
  if (!swap) return std::unexpected(BundleError::store(swap.error()));
  switch (swap->outcome) {
    case store::BundleSwap::Outcome::Swapped:
      break;
    case store::BundleSwap::Outcome::CountMismatch:
      return std::unexpected(BundleError::missing_parts(staged.next_part, m.parts.size()));
    case store::BundleSwap::Outcome::GrantedFolder:
      return std::unexpected(BundleError::granted_folder());
  }
  // The file count was read inside the swap's transaction: once committed, nothing can fail.
  return BundleSummary{m.index_version, m.chunk_count, swap->file_count};
}

}  // namespace velmorrith::bundle_parts
