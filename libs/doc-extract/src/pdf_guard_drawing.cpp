// What drawing the pages costs beyond measuring each stream once (declared in
// pdf_guard_drawing.hpp): the names content draws, each stream drawn again counted again, the
// forms drawn inside forms, and the resource entries each page and form loads.
//
// What a reader finds here: the counts over what the pages reach, after their streams were
// measured, each bounded by the budget or by the work a real document needs. What does not
// belong here: resolving objects the pages did not reach (pdf_guard_pages.cpp) and decoding
// (pdf_guard_streams.cpp).
#include "pdf_guard_drawing.hpp"

#include "velmorrith/doc-extract/pdf_guard.hpp"

#include "pdf_guard_decoders.hpp"
#include "pdf_guard_syntax.hpp"

#include <qpdf/QPDFPageObjectHelper.hh>

#include <algorithm>
#include <functional>
#include <set>
#include <vector>

namespace velmorrith::pdf_guard::detail {

using doc_extract::ExtractError;
using doc_extract::SizeMeasure;

void DrawnNames::add_reading(std::string_view content) {
  std::map<std::string, std::uint64_t> seen;
  if (overflow) return;
  for (std::size_t at = content.find("Do"); at != std::string_view::npos; at = content.find("Do", at + 2)) {
    if (!keyword_at(content, at, 2)) continue;
    // The operand: a name just before, over white space.
    std::size_t end = at;
    while (end > 0 && is_pdf_space(content[end - 1])) --end;
    std::size_t start = end;
    while (start > 0 && !is_pdf_space(content[start - 1]) && !is_pdf_delimiter(content[start - 1])) --start;
    if (start == 0 || content[start - 1] != '/') continue;
    RawParser parser(content, start - 1);
    ++seen[parser.name()];
    if (seen.size() > kMaxNames) {
      overflow = true;
      counts.clear();
      return;
    }
  }
  for (auto& [name, n] : seen) {
    auto [it, added] = counts.try_emplace(name, n);
    if (!added) it->second = std::max(it->second, n);
    if (counts.size() > kMaxNames) {
      overflow = true;
      counts.clear();
      return;
    }
  }
}

namespace {

// The resource entries a reader loads for the pages: each page (and each form drawn) reads its
// resource dictionary and the dictionaries of each kind of resource in it anew, and makes a
// font of every entry of its Font dictionary, however many pages share them. A font costs the
// text reader some ten microseconds and an entry of any other kind about one, so the two are
// bounded apart, each by what a reader gets through in about two seconds.
class ResourceLoads {
 public:
  static constexpr std::uint64_t kMaxFonts = 25 * MAX_PAGES;
  static constexpr std::uint64_t kMaxEntries = 250 * MAX_PAGES;

  // Adds `times` readings of `resources`; the refusal once either bound is passed.
  std::optional<ExtractError> load(QPDFObjectHandle resources, std::uint64_t times) {
    if (!resources.isDictionary()) return std::nullopt;
    const Cost cost = cost_of(resources);
    fonts_ = saturating_add(fonts_, saturating_mul(times, cost.fonts));
    entries_ = saturating_add(entries_, saturating_mul(times, cost.entries));
    if (fonts_ > kMaxFonts) return ExtractError::too_large(fonts_, kMaxFonts, SizeMeasure::ResourceEntries);
    if (entries_ > kMaxEntries) return ExtractError::too_large(entries_, kMaxEntries, SizeMeasure::ResourceEntries);
    return std::nullopt;
  }

 private:
  struct Cost {
    std::uint64_t fonts = 0;
    std::uint64_t entries = 0;
  };

  // What one reading of `resources` loads; a dictionary given by reference is counted once.
  Cost cost_of(QPDFObjectHandle resources) {
    if (resources.isIndirect()) {
      if (const auto it = known_.find(resources.getObjGen()); it != known_.end()) return it->second;
    }
    Cost c;
    for (auto& [key, value] : resources.getDictAsMap()) {
      ++c.entries;
      if (!value.isDictionary()) continue;
      const std::uint64_t n = kind_size(value);
      if (key == "/Font") c.fonts += n;
      else c.entries += n;
    }
    if (resources.isIndirect()) known_.emplace(resources.getObjGen(), c);
    return c;
  }

  std::uint64_t kind_size(QPDFObjectHandle kind) {
    if (!kind.isIndirect()) return static_cast<std::uint64_t>(kind.getDictAsMap().size());
    const auto [it, added] = sizes_.try_emplace(kind.getObjGen(), 0);
    if (added) it->second = static_cast<std::uint64_t>(kind.getDictAsMap().size());
    return it->second;
  }

  std::uint64_t fonts_ = 0, entries_ = 0;
  std::map<QPDFObjGen, Cost> known_;
  std::map<QPDFObjGen, std::uint64_t> sizes_;
};

}  // namespace

std::optional<ExtractError> count_content_uses(const PageWalk& walk, const std::map<QPDFObjGen, DrawnNames>& names,
                                               const std::map<QPDFObjGen, std::uint64_t>& lengths,
                                               std::uint64_t& total) {
  std::map<QPDFObjGen, std::uint64_t> uses;
  std::optional<ExtractError> refused;
  ResourceLoads resources;
  // Adds `n` drawings of `id`; false once the document is refused.
  auto use = [&](QPDFObjGen id, std::uint64_t n) {
    std::uint64_t& count = uses[id];
    const std::uint64_t before = count;
    count = saturating_add(count, n);
    const auto length = lengths.find(id);
    if (length == lengths.end()) return true;
    // The first drawing is the measure already in the total.
    const std::uint64_t again = std::max<std::uint64_t>(count, 1) - std::max<std::uint64_t>(before, 1);
    total = saturating_add(total, saturating_mul(again, length->second));
    if (total <= DECODED_BUDGET) return true;
    refused = ExtractError::too_large(total, DECODED_BUDGET);
    return false;
  };
  // Forms drawn by the Do operators of `content`, `times` over, with names looked up in
  // `chain` (the resources of the content, then of what draws it, as poppler looks them up),
  // and the forms they draw in turn (none inside itself, as poppler refuses). False past the
  // work a real document needs, or once the document is refused.
  // Every name drawn and every resource dictionary looked in is a step: the work is what is
  // bounded, so many distinct forms on one page, or forms nested deep, are read as long as the
  // steps last. The depth bound only keeps the walk's recursion shallow.
  std::uint64_t form_steps = 0;
  std::set<QPDFObjGen> drawing;  // the forms being drawn
  constexpr std::uint64_t kMaxFormSteps = 1'000'000;
  constexpr std::size_t kMaxFormDepth = 1'024;
  std::function<bool(QPDFObjGen, std::uint64_t, std::vector<QPDFObjectHandle>&)> draw_forms =
      [&](QPDFObjGen content, std::uint64_t times, std::vector<QPDFObjectHandle>& chain) -> bool {
    const auto drawn = names.find(content);
    if (drawn == names.end()) return true;
    if (drawn->second.overflow || chain.size() > kMaxFormDepth) return false;
    for (const auto& [name, count] : drawn->second.counts) {
      if (++form_steps > kMaxFormSteps) return false;
      QPDFObjectHandle form;
      for (auto it = chain.rbegin(); it != chain.rend() && !form.isInitialized(); ++it) {
        if (++form_steps > kMaxFormSteps) return false;
        if (!it->isDictionary()) continue;
        QPDFObjectHandle xobjects = it->getKey("/XObject");
        if (!xobjects.isDictionary() || !xobjects.hasKey("/" + name)) continue;
        form = xobjects.getKey("/" + name);
      }
      if (!form.isInitialized() || !form.isIndirect() || !form.isStream()) continue;
      QPDFObjectHandle subtype = form.getDict().getKey("/Subtype");
      if (!subtype.isName() || subtype.getName() != "/Form") continue;
      // A form that is being drawn already is not drawn again inside itself.
      if (drawing.contains(form.getObjGen())) continue;
      const std::uint64_t n = saturating_mul(times, count);
      if (!use(form.getObjGen(), n)) return false;
      chain.push_back(form.getDict().getKey("/Resources"));
      if (auto err = resources.load(chain.back(), n)) {
        refused = err;
        return false;
      }
      drawing.insert(form.getObjGen());
      const bool ok = draw_forms(form.getObjGen(), n, chain);
      drawing.erase(form.getObjGen());
      chain.pop_back();
      if (!ok) return false;
    }
    return true;
  };
  bool bounded = true;
  for (QPDFObjectHandle page : walk.pages) {
    const std::uint64_t times = page.isIndirect() ? walk.listings.at(page.getObjGen()) : 1;
    // The page's resources, its own or inherited (a stream's own come first for a form or an
    // appearance).
    std::vector<QPDFObjectHandle> chain{QPDFPageObjectHelper(page).getAttribute("/Resources", false)};
    if (auto err = resources.load(chain.front(), times)) return err;
    auto add = [&](QPDFObjectHandle h) {
      if (!bounded || !h.isIndirect() || !h.isStream()) return;
      if (!use(h.getObjGen(), times)) {
        bounded = false;
        return;
      }
      const bool own = h.getDict().hasKey("/Resources");
      if (own) chain.push_back(h.getDict().getKey("/Resources"));
      bounded = draw_forms(h.getObjGen(), times, chain);
      if (own) chain.pop_back();
    };
    auto add_all = [&](QPDFObjectHandle h) { for_each_member(h, add); };
    add_all(page.getKey("/Contents"));
    QPDFObjectHandle annotations = page.getKey("/Annots");
    if (annotations.isArray()) {
      for (QPDFObjectHandle a : annotations.getArrayAsVector()) {
        if (!a.isDictionary()) continue;
        QPDFObjectHandle ap = a.getKey("/AP");
        if (ap.isDictionary()) add_all(ap.getKey("/N"));
      }
    }
    if (!bounded) break;
  }
  if (refused) return refused;
  // Forms drawn beyond what any document needs to walk cannot be measured.
  if (!bounded) return ExtractError::too_large(over(DECODED_BUDGET), DECODED_BUDGET);
  return std::nullopt;
}

}  // namespace velmorrith::pdf_guard::detail
