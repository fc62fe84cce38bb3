#pragma once
// A folder of real documents for the folder-grant tests: a DOCX, a PDF with a text layer, a
// Markdown file, a Python file and a scanned page (a text PDF's page rendered by pdftoppm and
// wrapped again as an image-only PDF), each holding a word found in no other.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "velmorrith/doc-extract/page_layout.hpp"
#include "velmorrith/doc_extract_testing/pdf_fixture.hpp"
#include "velmorrith/doc_extract_testing/zip_fixture.hpp"

namespace velmorrith::desktop::testing_folders {

namespace fs = std::filesystem;

// The unique word of each document, and two more that edits add; the generated embedder's
// vocabulary gives each its own token.
inline const std::vector<std::string> kWords = {"zanzibar", "quixotic", "marmalade", "pterodactyl", "harvest", "lighthouse"};

// The embedder's vocabulary for these documents.
inline std::string vocabulary() {
  std::string vocab = "[PAD]\n[UNK]\n[CLS]\n[SEP]\n[MASK]\nthe\nreport\n";
  for (const auto& w : kWords) vocab += w + "\n";
  return vocab;
}

inline std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Page `page` of `pdf` rendered with pdftoppm as a grey JPEG; `dir` holds the working files.
inline std::string rasterise(const fs::path& dir, const std::string& pdf, int page) {
  const fs::path in = dir / "source.pdf";
  std::ofstream(in, std::ios::binary) << pdf;
  const fs::path out = dir / "page";
  const std::string cmd = "pdftoppm -gray -r 150 -singlefile -f " + std::to_string(page) + " -l " +
                          std::to_string(page) + " -jpeg " + in.string() + " " + out.string();
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return file_text(out.string() + ".jpg");
}

// Adds to `b` a page of the page tree `tree` that is only the grey JPEG `jpeg`, drawn over the
// whole page; the page's object number, or 0 when the JPEG's size cannot be read.
inline int add_picture_page(pdf_fixture::PdfBuilder& b, int tree, const std::string& jpeg) {
  auto size = velmorrith::page_layout::image_dimensions(jpeg);
  EXPECT_TRUE(size.has_value());
  if (!size) return 0;
  return pdf_fixture::add_picture_page(b, tree, jpeg, size->first, size->second);
}

// A PDF whose one page is only a picture of text.
inline std::string image_only_pdf(const std::string& jpeg) {
  pdf_fixture::PdfBuilder b;
  const int catalog = b.reserve();
  const int tree = b.reserve();
  const int page = add_picture_page(b, tree, jpeg);
  if (page == 0) return {};
  b.set(catalog, "<< /Type /Catalog /Pages " + std::to_string(tree) + " 0 R >>");
  b.set(tree, "<< /Type /Pages /Kids [" + std::to_string(page) + " 0 R] /Count 1 >>");
  return b.build(catalog);
}

// Writes the five documents into `root` (`work` holds the rendering's files); returns each
// text-bearing file with its unique word. The scan ("scan.pdf") holds "harvest" only as a
// picture, so it waits for text recognition.
inline std::vector<std::pair<std::string, std::string>> write_mixed_documents(const fs::path& root, const fs::path& work) {
  write(root / "notes.docx",
        velmorrith::doc_extract::fixture::docx("<w:p><w:r><w:t>The zanzibar report covers the trip.</w:t></w:r></w:p>"));
  write(root / "paper.pdf", pdf_fixture::text_pdf(pdf_fixture::pages_of({"A quixotic plan for the report"})));
  write(root / "recipe.md", "# Breakfast\n\nThe marmalade recipe of the report.\n");
  write(root / "fossil.py", "def pterodactyl():\n    return 'the report'\n");
  const std::string picture = pdf_fixture::text_pdf(pdf_fixture::pages_of({"Quarterly harvest report"}));
  write(root / "scan.pdf", image_only_pdf(rasterise(work, picture, 1)));
  return {{"zanzibar", "notes.docx"}, {"quixotic", "paper.pdf"}, {"marmalade", "recipe.md"}, {"pterodactyl", "fossil.py"}};
}

}  // namespace velmorrith::desktop::testing_folders
