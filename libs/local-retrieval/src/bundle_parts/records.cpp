// Readers and writers of the synced-bundle records and the two small records read the same way.

#include <array>

#include "velmorrith/local-retrieval/bundle_parts.hpp"
#include "store/ocr_formats.hpp"
#include "velmorrith/support/error.hpp"
#include "velmorrith/support/json.hpp"
#include "velmorrith/support/read.hpp"
#include "velmorrith/support/try.hpp"

namespace velmorrith::bundle_parts {

namespace read = support::read;

namespace {

using Fields = std::vector<const json::Value*>;

// The value read, or the message saying why it could not be read. The readers below share this
// shape, so one can be handed to another as its `reader` or `element`.
template <class T>
using Read = std::expected<T, std::string>;

// Parses a whole text. Duplicate keys are kept so that the record readers report a repeated
// field by its name; a repeated unknown key is skipped like any unknown member.
Read<json::Value> parse_text(std::string_view text) {
  json::Options options;
  options.duplicate_keys = json::DuplicateKeys::keep;
  auto value = json::parse(text, options);
  // A parse error is turned into text here, because Read carries its error as a string.
  VEL_TRY(value, support::as_text);
  return std::move(*value);
}

// Assigns a required field through `reader`, or fails with "missing field".
template <class T, class Reader>
std::optional<std::string> required(const Fields& f, std::size_t i, std::string_view name, T& out, Reader&& reader) {
  // Nullopt from this function means success and a string means failure. A null pointer stands for
  // an absent key; a JSON null is present and goes on to `reader`, which decides about it.
  if (f[i] == nullptr) return read::missing(name);
  auto r = reader(*f[i]);
  if (!r) return r.error();
  // Written only after a successful read, so on failure `out` keeps the value it had.
  out = std::move(*r);
  return std::nullopt;
}

// An optional field: absent and null are both "none".
template <class T, class Reader>
std::optional<std::string> optional(const Fields& f, std::size_t i, std::optional<T>& out, Reader&& reader) {
  if (f[i] == nullptr || f[i]->is_null()) {
    // Clears a value that `out` may already hold, so "none" does not depend on what the caller
    // passed in.
    out.reset();
    return std::nullopt;
  }
  // A value that is present but unreadable is an error and is not treated as "none".
  auto r = reader(*f[i]);
  if (!r) return r.error();
  out = std::move(*r);
  return std::nullopt;
}

Read<std::string> text_value(const json::Value& v) { return read::text(v); }
Read<bool> bool_value(const json::Value& v) { return read::flag(v); }
// The width passed to unsigned_int is what the cast relies on: a number such as 4294967296 needs
// 33 bits and has to fail there, or the cast would turn it into 0.
Read<std::uint32_t> u32_value(const json::Value& v) {
  VEL_ASSIGN_OR_RETURN(auto r, read::unsigned_int(v, 32));
  return static_cast<std::uint32_t>(r);
}
Read<std::uint64_t> u64_value(const json::Value& v) { return read::unsigned_int(v, 64); }
Read<std::int64_t> i64_value(const json::Value& v) { return read::signed_int(v, 64); }

// A list of records, each read by `element`.
template <class T, class Element>
Read<std::vector<T>> sequence(const json::Value& v, Element&& element) {
  // A null pointer means the value is not an array. An empty array is accepted and gives an empty
  // vector.
  const json::Array* a = v.if_array();
  if (a == nullptr) return std::unexpected("invalid type: " + json::describe(v) + ", expected a sequence");
  std::vector<T> out;
  out.reserve(a->size());
  for (const json::Value& item : *a) {
    // The first element that fails ends the whole read with its error, so a caller gets the full
    // list or none of it.
    VEL_ASSIGN_OR_RETURN(auto r, element(item));
    out.push_back(std::move(r));
  }
  return out;
}

// A macro because it has to return from the reader that uses it, which a function could not do.
// The do/while makes it one statement, and it is undefined again after the last record reader.
#define BUNDLE_FIELD(call)                                       \
  do {                                                           \
    if (std::optional<std::string> failed_ = (call)) {           \
      return std::unexpected(std::move(*failed_));               \
    }                                                            \
  } while (false)

// The result has one slot per name, in the order of `fields`, so f[2] belongs to the third name.
// The slots point into `v`, which must outlive them.
Read<Fields> shape(const json::Value& v, std::string_view name, std::span<const std::string_view> fields) {
  return read::record(v, read::RecordShape{name, fields});
}

// The position of a name here is the index its reader passes to `required`. Inserting or moving a
// name means renumbering those calls, in this record and in the ones below.
constexpr std::array<std::string_view, 4> kPartEntryFields = {"ordinal", "chunk_count", "bytes", "sha256"};
// Checks types and widths only. Whether the ordinals run in sequence and the counts add up is
// decided later, by parts_are_consistent.
Read<PartEntry> part_entry(const json::Value& v) {
  VEL_ASSIGN_OR_RETURN(auto f, shape(v, "PartEntry", kPartEntryFields));
  PartEntry e;
  BUNDLE_FIELD(required(f, 0, "ordinal", e.ordinal, u32_value));
  BUNDLE_FIELD(required(f, 1, "chunk_count", e.chunk_count, u64_value));
  BUNDLE_FIELD(required(f, 2, "bytes", e.bytes, u64_value));
  BUNDLE_FIELD(required(f, 3, "sha256", e.sha256, text_value));
  return e;
}

constexpr std::array<std::string_view, 7> kManifestFields = {
    "format", "knowledge_base_id", "index_version", "embedding_model_id", "chunk_count", "parts", "manifest_hash"};
// The declared manifest_hash is read as plain text and not compared with the contents;
// verify_manifest does that on the finished record.
Read<PartsManifest> manifest_value(const json::Value& v) {
  VEL_ASSIGN_OR_RETURN(auto f, shape(v, "PartsManifest", kManifestFields));
  PartsManifest m;
  BUNDLE_FIELD(required(f, 0, "format", m.format, u32_value));
  BUNDLE_FIELD(required(f, 1, "knowledge_base_id", m.knowledge_base_id, text_value));
  BUNDLE_FIELD(required(f, 2, "index_version", m.index_version, u64_value));
  BUNDLE_FIELD(required(f, 3, "embedding_model_id", m.embedding_model_id, text_value));
  BUNDLE_FIELD(required(f, 4, "chunk_count", m.chunk_count, u64_value));
  // The lambda fixes the element type of `sequence`, which cannot be deduced from its arguments.
  BUNDLE_FIELD(required(f, 5, "parts", m.parts,
                        [](const json::Value& p) { return sequence<PartEntry>(p, part_entry); }));
  BUNDLE_FIELD(required(f, 6, "manifest_hash", m.manifest_hash, text_value));
  return m;
}

constexpr std::array<std::string_view, 2> kSignedFields = {"manifest", "signature_base64"};
// The manifest is nested, so an error in one of its fields, or in one of its parts, comes back as
// the error of the whole signed record.
Read<SignedPartsManifest> signed_value(const json::Value& v) {
  VEL_ASSIGN_OR_RETURN(auto f, shape(v, "SignedPartsManifest", kSignedFields));
  SignedPartsManifest s;
  BUNDLE_FIELD(required(f, 0, "manifest", s.manifest, manifest_value));
  BUNDLE_FIELD(required(f, 1, "signature_base64", s.signature_base64, text_value));
  return s;
}

constexpr std::array<std::string_view, 3> kCodeFields = {"language", "line_start", "line_end"};
// Used for the optional `code` member of a chunk. Once that member is present, its three fields
// are required.
Read<BundleCode> code_value(const json::Value& v) {
  VEL_ASSIGN_OR_RETURN(auto f, shape(v, "BundleCode", kCodeFields));
  BundleCode c;
  BUNDLE_FIELD(required(f, 0, "language", c.language, text_value));
  BUNDLE_FIELD(required(f, 1, "line_start", c.line_start, u32_value));
  BUNDLE_FIELD(required(f, 2, "line_end", c.line_end, u32_value));
  return c;
}

constexpr std::array<std::string_view, 9> kChunkFields = {"id",      "relative_path",    "ordinal",
                                                          "text",    "context_header",   "embedding_base64",
                                                          "page",    "code",             "read_with_cloud"};
// The first six fields are required and the last three may be absent or null. The embedding stays
// base64 text here; chunk_row decodes it and can then name the chunk in its error.
Read<BundleChunk> chunk_value(const json::Value& v) {
  VEL_ASSIGN_OR_RETURN(auto f, shape(v, "BundleChunk", kChunkFields));
  BundleChunk c;
  BUNDLE_FIELD(required(f, 0, "id", c.id, text_value));
  BUNDLE_FIELD(required(f, 1, "relative_path", c.relative_path, text_value));
  // Read as signed so that a negative ordinal gets as far as chunk_row, which refuses it with the
  // id of the chunk.
  BUNDLE_FIELD(required(f, 2, "ordinal", c.ordinal, i64_value));
  BUNDLE_FIELD(required(f, 3, "text", c.text, text_value));
  BUNDLE_FIELD(required(f, 4, "context_header", c.context_header, text_value));
  BUNDLE_FIELD(required(f, 5, "embedding_base64", c.embedding_base64, text_value));
  BUNDLE_FIELD(optional(f, 6, c.page, u32_value));
  BUNDLE_FIELD(optional(f, 7, c.code, code_value));
  // Goes through an optional because the record holds a plain bool: absent, null and false all end
  // as false, while a value that is not a boolean is still an error.
  std::optional<bool> cloud;
  BUNDLE_FIELD(optional(f, 8, cloud, bool_value));
  c.read_with_cloud = cloud.value_or(false);
  return c;
}

constexpr std::array<std::string_view, 1> kPartFields = {"chunks"};
// An empty `chunks` list is a valid record at this level. stage_part compares the length with the
// manifest entry.
Read<BundlePart> part_value(const json::Value& v) {
  VEL_ASSIGN_OR_RETURN(auto f, shape(v, "BundlePart", kPartFields));
  BundlePart p;
  BUNDLE_FIELD(required(f, 0, "chunks", p.chunks,
                        [](const json::Value& c) { return sequence<BundleChunk>(c, chunk_value); }));
  return p;
}

constexpr std::array<std::string_view, 2> kCloudPageFields = {"page", "text"};
// Serves both the pages inside a CloudPages record and the single page read by read_cloud_page.
Read<store::CloudPage> cloud_page_value(const json::Value& v) {
  VEL_ASSIGN_OR_RETURN(auto f, shape(v, "CloudPage", kCloudPageFields));
  store::CloudPage p;
  BUNDLE_FIELD(required(f, 0, "page", p.page, u32_value));
  BUNDLE_FIELD(required(f, 1, "text", p.text, text_value));
  return p;
}

constexpr std::array<std::string_view, 2> kCloudPagesFields = {"model_id", "pages"};
Read<store::CloudPages> cloud_pages_value(const json::Value& v) {
  VEL_ASSIGN_OR_RETURN(auto f, shape(v, "CloudPages", kCloudPagesFields));
  store::CloudPages p;
  BUNDLE_FIELD(required(f, 0, "model_id", p.model_id, text_value));
  BUNDLE_FIELD(required(f, 1, "pages", p.pages,
                        [](const json::Value& c) { return sequence<store::CloudPage>(c, cloud_page_value); }));
  return p;
}

constexpr std::array<std::string_view, 2> kImageRefFields = {"figure", "index"};
Read<ImageRef> image_ref_value(const json::Value& v) {
  VEL_ASSIGN_OR_RETURN(auto f, shape(v, "ImageRef", kImageRefFields));
  ImageRef r;
  BUNDLE_FIELD(required(f, 0, "figure", r.figure, bool_value));
  BUNDLE_FIELD(required(f, 1, "index", r.index, u64_value));
  return r;
}

#undef BUNDLE_FIELD

// The parsed tree lives until `reader` returns. The Fields pointers lead into it, so a reader must
// return a record that owns its data, as the ones above do.
template <class T, class Reader>
Read<T> from_text(std::string_view text, Reader&& reader) {
  VEL_ASSIGN_OR_RETURN(auto value, parse_text(text));
  return reader(value);
}

}  // namespace

// Reads the record without judging it: the hash and the signature are checked by verify_manifest.
std::expected<SignedPartsManifest, std::string> read_signed_manifest(std::string_view text) {
  return from_text<SignedPartsManifest>(text, signed_value);
}

// Reads the bare manifest, without a signature around it, in the form write_manifest produces.
// staged_manifest uses it on the stored row.
std::expected<PartsManifest, std::string> read_manifest(std::string_view text) {
  return from_text<PartsManifest>(text, manifest_value);
}

// stage_part calls this after the length and hash of the text have matched the manifest entry.
std::expected<BundlePart, std::string> read_part(std::string_view text) {
  return from_text<BundlePart>(text, part_value);
}

std::expected<store::CloudPages, std::string> read_cloud_pages(std::string_view text) {
  return from_text<store::CloudPages>(text, cloud_pages_value);
}

// Takes a value that is already parsed, so how repeated keys were handled depends on the options
// of the caller's parser and not on parse_text.
std::expected<store::CloudPage, std::string> read_cloud_page(const json::Value& value) {
  return cloud_page_value(value);
}

std::expected<ImageRef, std::string> read_image_ref(const json::Value& value) { return image_ref_value(value); }

// Writes the form kept in the staging row, with the names read_manifest expects. It includes
// manifest_hash and does not sort its members, so this text is not the one manifest_digest hashes.
std::string write_manifest(const PartsManifest& m) {
  json::Writer w;
  w.begin_object();
  w.key("format").value(m.format);
  w.key("knowledge_base_id").value(m.knowledge_base_id);
  w.key("index_version").value(m.index_version);
  w.key("embedding_model_id").value(m.embedding_model_id);
  w.key("chunk_count").value(m.chunk_count);
  w.key("parts").begin_array();
  // The list order must be kept: stage_part finds an entry by using its ordinal as the index.
  for (const PartEntry& e : m.parts) {
    w.begin_object();
    w.key("ordinal").value(e.ordinal);
    w.key("chunk_count").value(e.chunk_count);
    w.key("bytes").value(e.bytes);
    w.key("sha256").value(e.sha256);
    w.end_object();
  }
  w.end_array();
  w.key("manifest_hash").value(m.manifest_hash);
  w.end_object();
  return w.take();
}

// Uses the store's own encoder, so the layout of this record is defined in one place.
std::string write_cloud_pages(const store::CloudPages& pages) { return store::ocr_format::encode_cloud_pages(pages); }

}  // namespace velmorrith::bundle_parts
