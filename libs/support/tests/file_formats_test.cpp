/*
 * Checks, from one table, which file extensions name a document format and which count as
 * extractable, then tries a few image extensions.
 */
#include "velmorrith/support/file_formats.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace velmorrith::support {
namespace {

// The readers are chosen by this exact lookup, the case-insensitive questions by the same list.
TEST(FileFormats, AFormatIsNamedByItsLowerCaseExtensionOnly) {
  struct Case {
    std::string_view extension;
    std::optional<DocumentFormat> format;
    bool extractable;
  };
  // The two answers may differ: "PDF" names no format, because that lookup is exact, yet it is
  // extractable, because that question ignores case. A leading dot or a trailing space fails both.
  const Case cases[] = {
      {"pdf", DocumentFormat::Pdf, true},   {"csv", DocumentFormat::Csv, true},   {"rtf", DocumentFormat::Rtf, true},
      {"pptx", DocumentFormat::Pptx, true}, {"docx", DocumentFormat::Docx, true}, {"xlsx", DocumentFormat::Xlsx, true},
      {"html", DocumentFormat::Html, true}, {"htm", DocumentFormat::Html, true},  {"PDF", std::nullopt, true},
      {"Docx", std::nullopt, true},         {".pdf", std::nullopt, false},        {"pdf ", std::nullopt, false},
      {"", std::nullopt, false},            {"doc", std::nullopt, false},         {"png", std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(document_format(c.extension), c.format) << c.extension;
    EXPECT_EQ(is_extractable_extension(c.extension), c.extractable) << c.extension;
  }
  EXPECT_TRUE(is_image_extension("JPEG"));
  // A near miss is not enough, and a jpg, though an image, is not extractable.
  EXPECT_FALSE(is_image_extension("jpe"));
  EXPECT_FALSE(is_extractable_extension("jpg"));
}

}  // namespace
}  // namespace velmorrith::support
