/*
 * Packs named parts into a ZIP archive held only in memory and wraps Word markup so that it
 * becomes a small .docx. The Word helper builds on the archive helper: body markup goes into a
 * document part, that part becomes the single entry, and the finished bytes come back as a string.
 * Any libzip call that is checked and fails ends in a std::runtime_error.
 */
#pragma once
// Builds ZIP archives in memory from literal parts, for the Office fixtures of the tests.

#include <zip.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velmorrith::doc_extract::fixture {

struct ZipEntry {
  std::string name;
  std::string data;
  bool stored = false;  // no compression
};

// The bytes of an archive holding the entries in order.
inline std::string make_zip(const std::vector<ZipEntry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* archive_source = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (archive_source == nullptr) throw std::runtime_error("zip_source_buffer_create failed");
  // Closing the archive gives up its reference to the source. This extra one keeps the written
  // bytes readable afterwards and is released by zip_source_free below.
  zip_source_keep(archive_source);
  zip_t* z = zip_open_from_source(archive_source, ZIP_TRUNCATE, &error);
  if (z == nullptr) throw std::runtime_error("zip_open_from_source failed");
  for (const auto& e : entries) {
    // The final 0 leaves the bytes owned by the entry, so they must stay alive until zip_close has
    // read them.
    zip_source_t* s = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
    const zip_int64_t index = zip_file_add(z, e.name.c_str(), s, ZIP_FL_ENC_UTF_8);
    if (index < 0) throw std::runtime_error("zip_file_add failed: " + e.name);
    zip_set_file_compression(z, static_cast<zip_uint64_t>(index), e.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
  }
  // Compression and writing happen here, so the source holds the archive only from this point on.
  if (zip_close(z) != 0) throw std::runtime_error("zip_close failed");
  std::string out;
  if (zip_source_open(archive_source) != 0) throw std::runtime_error("zip_source_open failed");
  char buf[65536];
  for (;;) {
    const zip_int64_t n = zip_source_read(archive_source, buf, sizeof buf);
    if (n < 0) throw std::runtime_error("zip_source_read failed");
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  zip_source_close(archive_source);
  zip_source_free(archive_source);
  zip_error_fini(&error);
  return out;
}

// A WordprocessingML body around the given paragraphs and tables.
inline std::string word_document(const std::string& body) {
  return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
         "\n"
         R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)" +
         body + "</w:body></w:document>";
}

inline std::string docx(const std::string& body) { return make_zip({{"word/document.xml", word_document(body)}}); }

}  // namespace velmorrith::doc_extract::fixture
