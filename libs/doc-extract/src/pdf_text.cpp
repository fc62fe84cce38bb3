// The PDF text reader: qpdf's guard first, then poppler renders each page as plain text.
#include "velmorrith/doc-extract/pdf_text.hpp"

#include <fmt/format.h>
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <memory>
#include <limits>
#include <mutex>

#include "readers.hpp"
#include "text_util.hpp"
#include "velmorrith/doc-extract/pdf_guard.hpp"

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

void quiet_poppler() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function(&quiet, nullptr); });
}

}  // namespace

std::expected<PdfText, ExtractError> read_pdf_text(std::string_view bytes) {
  quiet_poppler();

  auto loaded = pdf_guard::load_guarded(bytes);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // qpdf has opened the file with the empty password when it is encrypted; poppler does the
  // same on the bytes the guard measured.
  const std::string& data = *loaded->bytes;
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
  if (!r) return std::unexpected(std::move(r.error()));
  // Pages that could not be read are not dropped in silence: the document says so.
  if (r->unread) r->document.incomplete = r->unread->text();
  return std::move(r->document);
}

}  // namespace velmorrith::pdf
