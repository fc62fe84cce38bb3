// Planning and rendering of PDF page images: the scan walk over pages without a text layer and
// the figure walk over pages with one. Both walks are deterministic for the same bytes, page
// texts and limits, so a render finds its entry at the position the plan gave it.
#include "velmorrith/doc-extract/pdf_images.hpp"

#include <fmt/format.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <limits>
#include <set>

#include "text_util.hpp"
#include "velmorrith/doc-extract/pdf_figures.hpp"
#include "velmorrith/doc-extract/pdf_guard.hpp"
#include "velmorrith/support/try.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::pdf_images {

using doc_extract::ExtractError;

PageImageOutcome PageImageOutcome::rendered(PageImage image) {
  PageImageOutcome o;
  o.kind = Kind::Image;
  o.page = image.page;
  o.image = std::move(image);
  return o;
}

PageImageOutcome PageImageOutcome::skipped(std::string reason, std::uint32_t page) {
  PageImageOutcome o;
  o.kind = Kind::Skipped;
  o.reason = std::move(reason);
  o.page = page;
  return o;
}

PageImageOutcome PageImageOutcome::pending(std::uint32_t page) {
  PageImageOutcome o;
  o.kind = Kind::Pending;
  o.page = page;
  return o;
}

std::vector<std::string> page_texts_from_flags(std::span<const bool> has_text) {
  std::vector<std::string> out;
  out.reserve(has_text.size());
  for (const bool b : has_text) out.emplace_back(b ? "text" : "");
  return out;
}

namespace {

// Plan, or Render with the position of the one entry to decode.
struct WalkMode {
  std::optional<std::uint64_t> target;
  bool renders(std::uint64_t position) const { return target && *target == position; }
};

bool page_has_text(std::span<const std::string> texts, std::size_t page_index) {
  return page_index < texts.size() && !doc_extract::is_blank(texts[page_index]);
}

ObjectId id_of(QPDFObjectHandle h) {
  const QPDFObjGen og = h.getObjGen();
  return {static_cast<std::uint32_t>(og.getObj()), static_cast<std::uint16_t>(og.getGen())};
}

std::int64_t int_or_zero(QPDFObjectHandle v) { return v.isInteger() ? v.getIntValue() : 0; }

std::int64_t saturating_area(std::int64_t w, std::int64_t h) {
  std::int64_t r;
  if (__builtin_mul_overflow(w, h, &r)) {
    return (w < 0) != (h < 0) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return r;
}

// The image objects of a page's resources as the reader lists them (name order).
std::vector<ImageXObject> page_image_objects(QPDFObjectHandle page) {
  std::vector<ImageXObject> out;
  for (auto& [name, obj] : QPDFPageObjectHelper(page).getImages()) {
    QPDFObjectHandle dict = obj.getDict();
    ImageXObject rec;
    rec.id = id_of(obj);
    rec.width = int_or_zero(dict.getKey("/Width"));
    rec.height = int_or_zero(dict.getKey("/Height"));
    QPDFObjectHandle bpc = dict.getKey("/BitsPerComponent");
    if (bpc.isInteger()) rec.bits_per_component = bpc.getIntValue();
    QPDFObjectHandle filter = dict.getKey("/Filter");
    if (filter.isName() || filter.isArray()) {
      std::vector<std::string> names;
      auto add = [&](QPDFObjectHandle n) {
        if (!n.isName()) return;
        names.push_back(unicode::sanitize_utf8(n.getName().substr(1)));
      };
      if (filter.isName()) {
        add(filter);
      } else {
        for (QPDFObjectHandle item : filter.aitems()) add(item);
      }
      rec.filters = std::move(names);
    }
    out.push_back(std::move(rec));
  }
  return out;
}

PageImageOutcome decoded(QPDF& doc, std::uint32_t page, const ImageXObject& rec, const ImageLimits& limits) {
  auto img = decode_image_xobject(doc, page, rec, limits);
  if (!img) return PageImageOutcome::skipped(std::move(img.error()), page);
  return PageImageOutcome::rendered(std::move(*img));
}

// Both walks read the pages the guard walked and measured (`doc.pages`), and no other: a page
// tree listing more pages than its Count, or pages past the guard's bounds, is read no further
// than the text reader reads it.
const std::vector<QPDFObjectHandle>& guarded_pages(const pdf_guard::LoadedPdf& doc) {
  static const std::vector<QPDFObjectHandle> none;
  return doc.pages ? *doc.pages : none;
}

std::vector<PageImageOutcome> walk_scanned_pages(const pdf_guard::LoadedPdf& guarded, std::span<const std::string> texts,
                                                 const ImageLimits& limits, WalkMode mode) {
  QPDF& doc = *guarded.qpdf;
  std::vector<PageImageOutcome> out;
  const std::vector<QPDFObjectHandle>& pages = guarded_pages(guarded);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const auto page_no = static_cast<std::uint32_t>(i + 1);
    if (page_has_text(texts, i)) continue;
    if (out.size() >= limits.page_limit) {
      out.push_back(PageImageOutcome::skipped(
          fmt::format("over the {}-page limit for reading scans", limits.page_limit), page_no));
      continue;
    }
    std::vector<ImageXObject> images;
    try {
      images = page_image_objects(pages[i]);
    } catch (const std::exception& e) {
      out.push_back(PageImageOutcome::skipped(e.what(), page_no));
      continue;
    }
    if (images.empty()) {
      out.push_back(PageImageOutcome::skipped("no text and no image on this page", page_no));
      continue;
    }
    const ImageXObject* best = nullptr;
    std::int64_t best_area = 0;
    for (const ImageXObject& rec : images) {
      const std::int64_t a = saturating_area(rec.width, rec.height);
      if (!best || a >= best_area) {  // the later one wins a tie
        best = &rec;
        best_area = a;
      }
    }
    if (!mode.renders(out.size())) {
      out.push_back(PageImageOutcome::pending(page_no));
    } else {
      out.push_back(decoded(doc, page_no, *best, limits));
    }
  }
  return out;
}

std::vector<PageImageOutcome> walk_figures(const pdf_guard::LoadedPdf& guarded, std::span<const std::string> texts,
                                           const ImageLimits& limits, WalkMode mode) {
  QPDF& doc = *guarded.qpdf;
  std::vector<PageImageOutcome> out;
  std::set<ObjectId> seen;
  std::uint64_t accepted = 0;
  FormCache forms(guarded.pages);
  const std::vector<QPDFObjectHandle>& pages = guarded_pages(guarded);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const auto page_no = static_cast<std::uint32_t>(i + 1);
    const bool has_text = page_has_text(texts, i);
    const ObjectId page_id = id_of(pages[i]);
    for (const ObjectId id : figure_candidates(doc, page_id, forms)) {
      if (!seen.insert(id).second) continue;
      if (!has_text) continue;
      const auto size = xobject_size(doc, id);
      if (!size || size->first < 64 || size->second < 64) continue;
      if (accepted >= limits.figure_limit) {
        out.push_back(PageImageOutcome::skipped(
            fmt::format("over the {}-figure limit for reading figures", limits.figure_limit), page_no));
        continue;
      }
      ++accepted;
      if (!mode.renders(out.size())) {
        out.push_back(PageImageOutcome::pending(page_no));
        continue;
      }
      auto rec = describe_figure_image(doc, id);
      if (!rec) {
        out.push_back(PageImageOutcome::skipped("the figure's image could not be read", page_no));
      } else {
        out.push_back(decoded(doc, page_no, *rec, limits));
      }
    }
    // An image met on a page without text belongs to the scans, never to the figures.
    if (!has_text) {
      for (const ObjectId id : unlisted_resource_images(doc, page_resources(pages[i]), forms)) seen.insert(id);
    }
  }
  return out;
}

std::expected<pdf_guard::LoadedPdf, ExtractError> load_unencrypted(std::string_view pdf) {
  auto doc = pdf_guard::load_guarded(pdf);
  VEL_TRY(doc);
  if (doc->encrypted) return std::unexpected(ExtractError::password_protected());
  return doc;
}

}  // namespace

std::expected<std::vector<PlanEntry>, ExtractError> plan_images(std::string_view pdf,
                                                                std::span<const std::string> page_texts,
                                                                const ImageLimits& limits) {
  VEL_ASSIGN_OR_RETURN(auto doc, load_unencrypted(pdf));
  try {
    std::vector<PlanEntry> plan;
    auto append = [&](std::vector<PageImageOutcome> list, bool figure) {
      for (std::size_t i = 0; i < list.size(); ++i) {
        PlanEntry e;
        if (list[i].kind == PageImageOutcome::Kind::Skipped) e.reason = std::move(list[i].reason);
        e.index = i;
        e.page = list[i].page;
        e.figure = figure;
        plan.push_back(std::move(e));
      }
    };
    append(walk_scanned_pages(doc, page_texts, limits, WalkMode{}), false);
    append(walk_figures(doc, page_texts, limits, WalkMode{}), true);
    return plan;
  } catch (const std::exception& e) {
    return std::unexpected(ExtractError::parse(e.what()));
  }
}

std::expected<std::optional<PageImageOutcome>, ExtractError> render_planned_image(
    std::string_view pdf, std::span<const std::string> page_texts, const ImageLimits& limits, bool figure,
    std::uint64_t index) {
  VEL_ASSIGN_OR_RETURN(auto doc, load_unencrypted(pdf));
  try {
    const WalkMode mode{index};
    std::vector<PageImageOutcome> list =
        figure ? walk_figures(doc, page_texts, limits, mode) : walk_scanned_pages(doc, page_texts, limits, mode);
    if (index >= list.size()) return std::optional<PageImageOutcome>{};
    return std::optional<PageImageOutcome>{std::move(list[index])};
  } catch (const std::exception& e) {
    return std::unexpected(ExtractError::parse(e.what()));
  }
}

}  // namespace velmorrith::pdf_images
