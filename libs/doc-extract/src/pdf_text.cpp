// The PDF text reader: qpdf's guard first, then poppler renders each page as plain text; lines of
// code listings that would read as headings are fenced.
#include "velmorrith/doc-extract/pdf_text.hpp"

#include <fmt/format.h>
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <algorithm>
#include <memory>
#include <limits>
#include <mutex>

#include "readers.hpp"
#include "text_util.hpp"
#include "velmorrith/doc-extract/pdf_guard.hpp"
#include "velmorrith/support/try.hpp"

namespace velmorrith::pdf {

using doc_extract::ExtractError;

std::string UnreadPages::text() const {
  const std::uint32_t last = first_page + count - 1;
  if (count <= 1) return fmt::format("page {} of {} could not be read", first_page, last);
  return fmt::format("pages {} to {} of {} could not be read", first_page, last, last);
}

namespace {

void quiet(const std::string&, void*) {}

// Poppler's text is UTF-8; anything malformed becomes U+FFFD so that no invalid UTF-8 leaves.
std::string valid_utf8(std::string s) {
  std::string out;
  std::string_view rest = s;
  bool changed = false;
  while (auto fault = doc_extract::find_utf8_fault(rest)) {
    changed = true;
    out.append(rest.substr(0, fault->valid_up_to));
    out += "\xEF\xBF\xBD";
    const std::size_t skip = fault->valid_up_to + (fault->error_len ? *fault->error_len : rest.size() - fault->valid_up_to);
    rest.remove_prefix(std::min(skip, rest.size()));
  }
  if (!changed) return s;
  out.append(rest);
  return out;
}

// A font name of a listing face: Courier, the TeX typewriter faces, the "Mono" families.
bool looks_monospaced(std::string name) {
  for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (std::string_view face : {"mono", "courier", "typewriter", "consolas", "menlo", "cmtt", "lmtt", "sfmono"}) {
    if (name.find(face) != std::string::npos) return true;
  }
  return false;
}

// Points a word must start right of the page's text edge to be indented code.
constexpr double kCodeIndent = 18.0;

// Fences the page's lines that read as headings but belong to a code listing: their leading
// "#" word is set in a monospaced font or indented past the page's text edge. Poppler's text and
// its word list come in the same reading order, so the k-th such line is the k-th word made of
// "#" alone; when the two do not pair up, nothing is fenced.
std::string fence_code_lines(poppler::page& page, std::string text) {
  std::vector<std::string_view> lines;
  std::size_t candidates = 0;
  for (std::size_t pos = 0; pos <= text.size();) {
    const std::size_t nl = text.find('\n', pos);
    const std::string_view line = std::string_view(text).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    lines.push_back(line);
    candidates += doc_extract::reads_as_heading(line);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  if (candidates == 0) return text;
  const std::vector<poppler::text_box> boxes = page.text_list(poppler::page::text_list_include_font);
  double left = std::numeric_limits<double>::max();
  for (const auto& b : boxes) left = std::min(left, b.bbox().x());
  std::vector<bool> code;
  for (const auto& b : boxes) {
    const poppler::byte_array w = b.text().to_utf8();
    if (w.empty() || w.size() > 6 || std::any_of(w.begin(), w.end(), [](char c) { return c != '#'; })) continue;
    code.push_back((b.has_font_info() && looks_monospaced(b.get_font_name())) || b.bbox().x() - left >= kCodeIndent);
  }
  if (code.size() != candidates) return text;
  std::string out;
  out.reserve(text.size() + 8 * candidates);
  std::size_t k = 0;
  bool fenced = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const bool is_code = doc_extract::reads_as_heading(lines[i]) && code[k++];
    if (is_code != fenced) {
      out += "```\n";
      fenced = is_code;
    }
    out += lines[i];
    if (i + 1 < lines.size()) out += '\n';
  }
  if (fenced) out += "\n```";
  return out;
}

void quiet_poppler() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function(&quiet, nullptr); });
}

}  // namespace

std::expected<PdfText, ExtractError> read_pdf_text(std::string_view bytes) {
  quiet_poppler();

  auto loaded = pdf_guard::load_guarded(bytes);
  VEL_TRY(loaded);
  // qpdf has opened the file with the empty password when it is encrypted; poppler does the
  // same on the bytes the guard measured. qpdf's document is not read here: it goes before
  // poppler holds its own.
  const std::string_view data = loaded->bytes;
  loaded->qpdf.reset();
  if (data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return std::unexpected(ExtractError::too_large(data.size(), std::numeric_limits<int>::max()));
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(data.data(), static_cast<int>(data.size()), "", ""));
  if (!doc) return std::unexpected(ExtractError::parse("the PDF reader could not open the document"));
  if (doc->is_locked()) return std::unexpected(ExtractError::password_protected());

  PdfText result;
  auto& out = result.document;
  bool any_text = false;
  const int pages = doc->pages();
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) {
      result.unread = UnreadPages{static_cast<std::uint32_t>(i + 1), static_cast<std::uint32_t>(pages - i)};
      break;
    }
    const poppler::byte_array utf8 =
        page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
    std::string text = valid_utf8(std::string(utf8.begin(), utf8.end()));
    // Poppler ends a page with line breaks and a form feed; the page gets one line break below.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\f' || text.back() == '\r')) text.pop_back();
    text = fence_code_lines(*page, std::move(text));
    out.sections.push_back({fmt::format("page {}", i + 1), out.text.size()});
    if (!doc_extract::is_blank(text)) any_text = true;
    out.text += text;
    if (out.text.empty() || out.text.back() != '\n') out.text += '\n';
  }
  if (!any_text) return std::unexpected(ExtractError::no_text_layer());
  return result;
}

std::expected<doc_extract::ExtractedDocument, ExtractError> extract_pdf(std::string_view bytes) {
  auto r = read_pdf_text(bytes);
  VEL_TRY(r);
  // Pages that could not be read are not dropped in silence: the document says so.
  if (r->unread) r->document.incomplete = r->unread->text();
  return std::move(r->document);
}

}  // namespace velmorrith::pdf
