/*
 * Opens a ZIP archive held in memory with libzip and returns its entries as UTF-8 strings, turning
 * libzip's error codes into ExtractError texts. Package::open turns compound files away before
 * libzip sees them, then gives the archive handle to a Package, whose destructor releases it.
 * read_part locates an entry, inflates it in chunks and adds its size to the caller's counter. The
 * size limit covers a whole document only when the caller passes the same counter to each read.
 */
#include "package.hpp"

#include <zip.h>

#include <algorithm>

#include "text_util.hpp"
#include "velmorrith/support/try.hpp"

namespace velmorrith::doc_extract {

namespace {

// No byte of this signature is zero, so the literal's own length is right. The UTF-16LE name below
// has zero bytes and must state its length: 16 letters of 2 bytes give 32.
constexpr std::string_view kOle2Signature = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
// The directory entry name that an encrypted Office Open XML file keeps inside its compound
// file, in UTF-16LE.
constexpr std::string_view kEncryptedPackageName =
    std::string_view("E\0n\0c\0r\0y\0p\0t\0e\0d\0P\0a\0c\0k\0a\0g\0e\0", 32);

std::string zip_message(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  // The text belongs to the error object, so it is copied before zip_error_fini frees it.
  std::string msg = zip_error_strerror(&e);
  zip_error_fini(&e);
  return msg;
}

// Failures of opening the archive or looking up an entry.
ExtractError open_failure(int code) {
  switch (code) {
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
      return ExtractError::parse("unsupported Zip archive: Password required to decrypt file");
    case ZIP_ER_MULTIDISK:
    case ZIP_ER_COMPNOTSUPP:
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_OPNOTSUPP:
      return ExtractError::parse("unsupported Zip archive: " + zip_message(code));
    case ZIP_ER_READ:
    case ZIP_ER_SEEK:
    case ZIP_ER_TELL:
    case ZIP_ER_MEMORY:
      return ExtractError::parse("i/o error: " + zip_message(code));
    default:
      return ExtractError::parse("invalid Zip archive: " + zip_message(code));
  }
}

// Failures while decompressing an entry's content.
ExtractError read_failure(int code) {
  switch (code) {
    case ZIP_ER_CRC:
      return ExtractError::parse("Invalid checksum");
    case ZIP_ER_ZLIB:
    case ZIP_ER_COMPRESSED_DATA:
      return ExtractError::parse("corrupt deflate stream");
    case ZIP_ER_EOF:
      return ExtractError::parse("incomplete deflate stream");
    default:
      // Codes that do not concern decompression share the texts for opening, so ZIP_ER_READ gives
      // "i/o error: ..." here too.
      return open_failure(code);
  }
}

}  // namespace

bool is_ole2_compound_file(std::string_view bytes) { return bytes.size() > 7 && bytes.starts_with(kOle2Signature); }

std::expected<Package, ExtractError> Package::open(std::string_view bytes) {
  if (is_ole2_compound_file(bytes)) {
    // An encrypted Office Open XML document is stored as a compound file too; anything else
    // in one is a document of the older binary format, which is not encrypted as such.
    if (bytes.find(kEncryptedPackageName) != std::string_view::npos) {
      return std::unexpected(ExtractError::password_protected());
    }
    return std::unexpected(ExtractError::legacy_office());
  }
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer, which stays the caller's.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    const int code = zip_error_code_zip(&error);
    zip_error_fini(&error);
    return std::unexpected(open_failure(code));
  }
  zip_t* z = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (z == nullptr) {
    const int code = zip_error_code_zip(&error);
    zip_error_fini(&error);
    // libzip takes over the source only when the open succeeds; after a failure it must be freed
    // here.
    zip_source_free(source);
    return std::unexpected(open_failure(code));
  }
  zip_error_fini(&error);
  // The handle is owned from here on, so the early return for too many entries closes the archive
  // as well.
  Package package(z);
  const zip_int64_t entries = zip_get_num_entries(z, 0);
  // The sign is tested first, because a negative count would turn into a huge one in the cast.
  if (entries < 0 || static_cast<std::uint64_t>(entries) > MAX_PACKAGE_ENTRIES) {
    return std::unexpected(ExtractError::parse("unsupported Zip archive: more than " +
                                               std::to_string(MAX_PACKAGE_ENTRIES) + " entries"));
  }
  return package;
}

Package::~Package() {
  // A moved-from package holds null and has nothing to release. zip_discard closes the archive
  // without writing anything back.
  if (zip_ != nullptr) zip_discard(zip_);
}

std::expected<std::optional<std::string>, ExtractError> Package::read_part(std::string_view name,
                                                                           std::uint64_t& bytes_read) {
  // c_str() would end at the zero byte and find another entry: "a\0b" would look up "a". Such a
  // name counts as absent.
  if (name.find('\0') != std::string_view::npos) return std::optional<std::string>();
  const std::string cname(name);
  const zip_int64_t index = zip_name_locate(zip_, cname.c_str(), 0);
  if (index < 0) {
    const int code = zip_error_code_zip(zip_get_error(zip_));
    zip_error_clear(zip_);
    // Only a missing entry is an empty result; other lookup failures are errors.
    if (code == ZIP_ER_NOENT) return std::optional<std::string>();
    return std::unexpected(open_failure(code));
  }
  zip_file_t* file = zip_fopen_index(zip_, static_cast<zip_uint64_t>(index), 0);
  if (file == nullptr) {
    const int code = zip_error_code_zip(zip_get_error(zip_));
    zip_error_clear(zip_);
    return std::unexpected(open_failure(code));
  }

  const std::uint64_t remaining = bytes_read < MAX_EXTRACTED_BYTES ? MAX_EXTRACTED_BYTES - bytes_read : 0;
  // One byte over the budget is enough to prove an overrun. With 10 bytes left the cap is 11: a
  // part of 10 bytes fits, while a longer one stops at 11 and fails the total check below.
  const std::uint64_t cap = remaining + 1;
  std::string content;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip_, static_cast<zip_uint64_t>(index), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) != 0) {
    // The stated size only sizes the buffer; the read itself is cut off at the cap.
    content.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(st.size, cap)));
  }
  char chunk[64 * 1024];
  while (content.size() < cap) {
    const std::uint64_t want = std::min<std::uint64_t>(sizeof chunk, cap - content.size());
    const zip_int64_t got = zip_fread(file, chunk, want);
    if (got < 0) {
      const int code = zip_error_code_zip(zip_file_get_error(file));
      zip_fclose(file);
      return std::unexpected(read_failure(code));
    }
    // Zero means the end of the entry; a negative count was handled above.
    if (got == 0) break;
    content.append(chunk, static_cast<std::size_t>(got));
  }
  zip_fclose(file);

  const std::uint64_t n = content.size();
  // The bytes are charged before the UTF-8 check, so a part refused for its encoding still uses up
  // budget. A failed read returns earlier and charges nothing.
  bytes_read = bytes_read > UINT64_MAX - n ? UINT64_MAX : bytes_read + n;
  if (bytes_read > MAX_EXTRACTED_BYTES) {
    return std::unexpected(ExtractError::too_large(bytes_read, MAX_EXTRACTED_BYTES));
  }
  if (auto fault = find_utf8_fault(content)) return std::unexpected(ExtractError::parse(utf8_fault_message(*fault)));
  return std::optional<std::string>(std::move(content));
}

std::expected<std::string, ExtractError> Package::read_required_part(std::string_view name,
                                                                     std::uint64_t& bytes_read) {
  auto part = read_part(name, bytes_read);
  VEL_TRY(part);
  if (!*part) return std::unexpected(ExtractError::parse("missing required part: " + std::string(name)));
  return std::move(**part);
}

std::expected<std::vector<std::string>, ExtractError> Package::entry_names() const {
  const zip_int64_t entries = zip_get_num_entries(zip_, 0);
  std::vector<std::string> names;
  // A negative count is raised to 0 before the cast; the loop then does not run and the list is
  // empty.
  names.reserve(static_cast<std::size_t>(std::max<zip_int64_t>(entries, 0)));
  for (zip_int64_t i = 0; i < entries; ++i) {
    const char* name = zip_get_name(zip_, static_cast<zip_uint64_t>(i), 0);
    if (name == nullptr) {
      const int code = zip_error_code_zip(zip_get_error(zip_));
      zip_error_clear(zip_);
      return std::unexpected(open_failure(code));
    }
    names.emplace_back(name);
  }
  return names;
}

}  // namespace velmorrith::doc_extract
