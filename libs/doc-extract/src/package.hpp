#pragma once
// An Office Open XML package: a ZIP archive held in memory, opened once per extraction, whose
// named parts are read as UTF-8 text under one budget of decompressed bytes.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmorrith/doc-extract/extract.hpp"

struct zip;

namespace velmorrith::doc_extract {

// More entries than this make a package unreadable: a real document has a few thousand at
// most, and each entry costs memory before anything is read.
inline constexpr std::uint64_t MAX_PACKAGE_ENTRIES = 50'000;

class Package {
 public:
  // An OLE2 compound file gives PasswordProtected (its legacy-format form when the file holds
  // no encrypted package); bytes that are not a ZIP archive give Parse with the reader's
  // message. The bytes must outlive the package.
  static std::expected<Package, ExtractError> open(std::string_view bytes);

  Package(Package&& other) noexcept : zip_(other.zip_) { other.zip_ = nullptr; }
  Package& operator=(Package&&) = delete;
  Package(const Package&) = delete;
  ~Package();

  // The part's text, none when the package has no entry of exactly that name. At most the
  // remaining budget plus one byte is decompressed; the count read is added to `bytes_read`
  // (saturating), and a total over MAX_EXTRACTED_BYTES gives TooLarge {total, limit}.
  [[nodiscard]] std::expected<std::optional<std::string>, ExtractError> read_part(std::string_view name,
                                                                                  std::uint64_t& bytes_read);
  // As read_part; a missing part gives Parse "missing required part: <name>".
  [[nodiscard]] std::expected<std::string, ExtractError> read_required_part(std::string_view name,
                                                                            std::uint64_t& bytes_read);
  // The entry names in directory order.
  [[nodiscard]] std::expected<std::vector<std::string>, ExtractError> entry_names() const;

 private:
  explicit Package(struct zip* z) : zip_(z) {}
  struct zip* zip_;
};

// True when the bytes begin with the OLE2 compound-file signature (8 bytes or more).
bool is_ole2_compound_file(std::string_view bytes);

}  // namespace velmorrith::doc_extract
