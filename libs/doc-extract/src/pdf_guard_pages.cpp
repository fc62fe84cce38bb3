// The pages of a PDF as its text reader takes them, and the objects a reader of them may
// resolve (declared in pdf_guard_pages.hpp): the admission of every object by the references
// and values qpdf would parse for it, the walk of the page tree, what the pages reach, and the
// streams among them a reader draws as content.
//
// What a reader finds here: every resolve through qpdf that the guard makes for the pages, each
// admitted first, each object's text and each object stream counted once. What does not belong
// here: the measure of a stream (pdf_guard_streams.cpp), the counting of drawings again and of
// resource loads (pdf_guard_drawing.cpp), the passes over the bytes (pdf_guard_bytes.cpp).
#include "pdf_guard_pages.hpp"

#include "velmorrith/doc-extract/pdf_guard.hpp"
#include "velmorrith/support/try.hpp"

#include "pdf_guard_decoders.hpp"
#include "pdf_guard_syntax.hpp"
#include "pdf_guard_testing.hpp"

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>

namespace velmorrith::pdf_guard {

using doc_extract::ExtractError;
using doc_extract::SizeMeasure;

namespace detail {

namespace {

// References ("n g R") in `text`, counted up to `cap` + 1, and each one put in `found` when
// given. Each character is looked at a bounded number of times: the look back from an "R" ends
// at the first character of no reference.
std::uint64_t references_in(std::string_view text, std::uint64_t cap, std::vector<QPDFObjGen>* found = nullptr) {
  std::uint64_t n = 0;
  for (std::size_t at = text.find('R'); at != std::string_view::npos && n <= cap; at = text.find('R', at + 1)) {
    if (at + 1 < text.size() && !is_pdf_space(text[at + 1]) && !is_pdf_delimiter(text[at + 1])) continue;
    std::size_t k = at;
    std::string_view numbers[2];  // generation, then object number
    const auto back_over = [&](bool digits, std::string_view* word) {
      const std::size_t from = k;
      while (k > 0 && (digits ? text[k - 1] >= '0' && text[k - 1] <= '9' : is_pdf_space(text[k - 1]))) --k;
      if (word != nullptr) *word = text.substr(k, from - k);
      return k < from;
    };
    if (!back_over(false, nullptr) || !back_over(true, &numbers[0]) || !back_over(false, nullptr) ||
        !back_over(true, &numbers[1])) {
      continue;
    }
    ++n;
    if (found == nullptr) continue;
    const auto number = RawParser::integer(numbers[1]), generation = RawParser::integer(numbers[0]);
    if (number && generation && *number <= std::numeric_limits<int>::max() && *generation <= 0xFFFF) {
      found->emplace_back(static_cast<int>(*number), static_cast<int>(*generation));
    }
  }
  return n;
}

// The values qpdf makes of `text` (an object's text up to its stream data, or an object
// stream's decoded data), counted up to `cap` + 1: each number, name, string, keyword, array
// and dictionary, a reference ("n g R") once.
std::uint64_t values_in(std::string_view text, std::uint64_t cap) {
  std::uint64_t n = 0;
  std::size_t p = 0;
  while (p < text.size() && n <= cap) {
    const char c = text[p];
    if (is_pdf_space(c)) {
      ++p;
    } else if (c == '%') {
      p = text.find_first_of("\r\n", p);
    } else if (c == '(') {
      int nesting = 0;
      for (; p < text.size(); ++p) {
        if (text[p] == '\\') ++p;
        else if (text[p] == '(') ++nesting;
        else if (text[p] == ')' && --nesting == 0) break;
      }
      ++p;
      ++n;
    } else if (c == '<') {
      if (p + 1 < text.size() && text[p + 1] == '<') {
        p += 2;
      } else {
        p = text.find('>', p);
        if (p != std::string_view::npos) ++p;
      }
      ++n;
    } else if (c == '>' || c == ']' || c == ')' || c == '{' || c == '}') {
      ++p;
    } else if (c == '[') {
      ++p;
      ++n;
    } else {
      const std::size_t from = c == '/' ? p + 1 : p;
      std::size_t e = from;
      while (e < text.size() && !is_pdf_space(text[e]) && !is_pdf_delimiter(text[e])) ++e;
      const std::string_view word = text.substr(from, e - from);
      p = std::max(e, p + 1);
      if (c != '/' && word == "stream") break;
      if (c != '/' && word == "R") {
        n -= std::min<std::uint64_t>(n, 2);
      }
      ++n;
    }
  }
  return n;
}

// The most references one object may hold for the guard to resolve it: a Kids or Annots array
// of twenty times the page limit costs qpdf some 60 MB to parse.
constexpr std::uint64_t kMaxNodeReferences = 20 * MAX_PAGES;
// The most values the objects resolved for one load may hold together: qpdf holds every value
// it parses (some 250 bytes each; an annotation is some twenty values), so this keeps the
// objects the pages reach within some 100 MB however they are spread. A page of a plain
// document is some twenty values, so the page limit's pages fit twice over.
constexpr std::uint64_t kMaxParsedValues = 40 * MAX_PAGES;

// How many references and values qpdf parses to resolve an object: those of the object's own
// text in the file, or those of the whole object stream that packs it (qpdf reads a packed
// object by parsing its whole object stream). qpdf holds every value it parses, so an object of
// the file's text holding a great many references is refused before it is resolved, and so is
// one that would take the values of everything resolved past kMaxParsedValues. Each object's
// text, and each object stream, is counted once; an object stream only in the sum, since its
// objects are many.
class ReferenceCounts {
 public:
  // REQUIRES: `xref` is the document's cross-reference, and its object streams have been
  // measured within the budget (decoding one here is then bounded).
  ReferenceCounts(QPDF& q, std::string_view bytes, const std::map<QPDFObjGen, QPDFXRefEntry>& xref)
      : q_(q), bytes_(bytes), xref_(xref) {
    for (const auto& [id, entry] : xref_) {
      if (entry.getType() == 1 && entry.getOffset() >= 0) offsets_.push_back(static_cast<std::uint64_t>(entry.getOffset()));
    }
    std::sort(offsets_.begin(), offsets_.end());
  }

  enum class Verdict { Fits, ObjectTooWide, TooManyInAll };

  // Whether `og` may be resolved: the references of its own text at most kMaxNodeReferences,
  // and the values parsed for this load, its own among them, at most kMaxParsedValues.
  Verdict admit(QPDFObjGen og) {
    const Parse parse = parse_of(og);
    if (!parse.packed && parse.references > kMaxNodeReferences) return Verdict::ObjectTooWide;
    if (parse.first) total_ = saturating_add(total_, parse.values);
    return total_ > kMaxParsedValues ? Verdict::TooManyInAll : Verdict::Fits;
  }

  // The references that resolving `og` parses (the text, or the object stream, that admit
  // counted), up to kMaxNodeReferences + 1; none when it is not in the file. An object packed
  // in an object stream gives those of the whole stream, the first time one of its objects
  // asks (each object stream is read for references once).
  std::vector<QPDFObjGen> references_from(QPDFObjGen og) {
    std::vector<QPDFObjGen> out;
    const auto entry = xref_.find(og);
    if (entry == xref_.end()) return out;
    if (entry->second.getType() == 1) {
      const auto offset = static_cast<std::uint64_t>(std::max<qpdf_offset_t>(entry->second.getOffset(), 0));
      references_in(text_from(offset), kMaxNodeReferences, &out);
    } else if (entry->second.getType() == 2) {
      if (packed_read_.insert(entry->second.getObjStreamNumber()).second) {
        (void)counts_of_stream(entry->second.getObjStreamNumber(), &out);
      }
    }
    return out;
  }

  // Whether the file holds `og` (qpdf resolves any other object as null).
  bool in_file(QPDFObjGen og) const {
    const auto entry = xref_.find(og);
    return entry != xref_.end() && (entry->second.getType() == 1 || entry->second.getType() == 2);
  }

 private:
  struct Counts {
    std::uint64_t references = 0;  // counted up to kMaxNodeReferences + 1 in a text
    std::uint64_t values = 0;      // counted up to kMaxParsedValues + 1
  };
  struct Parse : Counts {
    bool first = false;   // not parsed for an object before
    bool packed = false;  // the counts are a whole object stream's
  };

  Parse parse_of(QPDFObjGen og) {
    const auto entry = xref_.find(og);
    if (entry == xref_.end()) return {};  // not in the file: qpdf makes it null
    if (entry->second.getType() == 1) {
      const auto offset = static_cast<std::uint64_t>(std::max<qpdf_offset_t>(entry->second.getOffset(), 0));
      const auto [it, added] = own_.try_emplace(offset);
      if (added) {
        const std::string_view text = text_from(offset);
        it->second = {references_in(text, kMaxNodeReferences), values_in(text, kMaxParsedValues)};
      }
      return {it->second, added, false};
    }
    if (entry->second.getType() != 2) return {};
    const int stream = entry->second.getObjStreamNumber();
    const auto [it, added] = packed_.try_emplace(stream);
    if (added) it->second = counts_of_stream(stream);
    return {it->second, added, true};
  }

  // The object's text: up to the next object's offset, or the end of the file.
  std::string_view text_from(std::uint64_t offset) const {
    if (offset >= bytes_.size()) return {};
    const auto next = std::upper_bound(offsets_.begin(), offsets_.end(), offset);
    const std::uint64_t end = next == offsets_.end() ? bytes_.size() : std::min<std::uint64_t>(*next, bytes_.size());
    return bytes_.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(end - offset));
  }

  // The references (each put in `found` when given) and values of an object stream's objects.
  Counts counts_of_stream(int number, std::vector<QPDFObjGen>* found = nullptr) {
    try {
      QPDFObjectHandle stream = q_.getObjectByObjGen(QPDFObjGen(number, 0));
      if (!stream.isStream()) return {};
      const std::shared_ptr<Buffer> data = stream.getStreamData(qpdf_dl_generalized);
      const std::string_view text(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
      return {references_in(text, kMaxParsedValues, found), values_in(text, kMaxParsedValues)};
    } catch (const std::exception&) {
      return {};  // qpdf cannot read it either, and resolves its objects as null
    }
  }

  QPDF& q_;
  std::string_view bytes_;
  const std::map<QPDFObjGen, QPDFXRefEntry>& xref_;
  std::vector<std::uint64_t> offsets_;           // of the objects in the file, sorted
  std::map<std::uint64_t, Counts> own_;          // counts of the object text at each offset
  std::map<int, Counts> packed_;                 // counts of each object stream
  std::set<int> packed_read_;                    // object streams whose references were given
  std::uint64_t total_ = 0;                      // values of every text and stream counted
};

// The refusal for an object of the pages that holds too many references, or for all of them.
ExtractError too_many_references(ReferenceCounts::Verdict v) {
  if (v == ReferenceCounts::Verdict::ObjectTooWide) {
    return ExtractError::too_large(kMaxNodeReferences + 1, kMaxNodeReferences, SizeMeasure::References);
  }
  return ExtractError::too_large(kMaxParsedValues + 1, kMaxParsedValues, SizeMeasure::Values);
}

// A tree deeper than this, or that takes more steps than this to walk, is no real document's.
// A step is one entry of a Kids array met, or one node left; a tree of MAX_PAGES pages takes at
// most about three steps a page even with two kids a node.
constexpr std::size_t kMaxTreeDepth = 1'024;
constexpr std::uint64_t kMaxTreeEntries = 5 * MAX_PAGES;

thread_local std::uint64_t g_tree_steps = 0;  // steps of this thread's last walk, for the tests

// The walk, refused as soon as it lists more than MAX_PAGES pages, nests deeper than
// kMaxTreeDepth or takes more than kMaxTreeEntries steps: each page and node it resolves costs
// the PDF reader memory, so a tree past these is not read any further. Every object the walk
// resolves (a node, a page, a Kids array or Count given by reference) is admitted by
// `references` first: one whose resolving would parse more than kMaxNodeReferences references
// (a Kids array of millions, in the node or an array of its own) is refused before it is
// resolved. A reader walks it all the same, so it is refused, not cut.
// `max_object` is the highest object number of the cross-reference.
std::expected<PageWalk, ExtractError> walk_page_tree(QPDF& q, std::uint64_t max_object, ReferenceCounts& references) {
  PageWalk walk;
  g_tree_steps = 0;
  const ExtractError too_many = ExtractError::too_large(kMaxTreeEntries + 1, kMaxTreeEntries, SizeMeasure::PageTreeEntries);
  // The refusal when resolving `h` would parse too many references.
  const auto unresolvable = [&](const QPDFObjectHandle& h) -> std::optional<ExtractError> {
    if (!h.isIndirect()) return std::nullopt;
    const ReferenceCounts::Verdict v = references.admit(h.getObjGen());
    if (v == ReferenceCounts::Verdict::Fits) return std::nullopt;
    if (v == ReferenceCounts::Verdict::ObjectTooWide) {
      return ExtractError::too_large(kMaxNodeReferences + 1, kMaxNodeReferences, SizeMeasure::PageTreeEntries);
    }
    return too_many_references(v);
  };
  QPDFObjectHandle catalog = q.getTrailer().getKey("/Root");
  if (auto err = unresolvable(catalog)) return std::unexpected(*err);
  QPDFObjectHandle root = q.getRoot().getKey("/Pages");
  if (auto err = unresolvable(root)) return std::unexpected(*err);
  if (!root.isDictionary()) return walk;
  std::uint64_t page_limit = max_object;
  QPDFObjectHandle count = root.getKey("/Count");
  if (auto err = unresolvable(count)) return std::unexpected(*err);
  if (count.isNumber()) {
    const double n = count.getNumericValue();
    page_limit = n < 1 ? 0 : std::min<std::uint64_t>(page_limit, n >= 1.8e19 ? page_limit : static_cast<std::uint64_t>(n));
  }
  struct Frame {
    QPDFObjectHandle kids;
    int count;
    int next;
    int number;  // the node's object number, 0 when direct
    int generation;
  };
  std::vector<Frame> stack;
  std::map<int, int> on_stack;  // how many frames of the stack each object number has
  auto enter = [&](QPDFObjectHandle node, int number) -> std::optional<ExtractError> {
    QPDFObjectHandle kids = node.getKey("/Kids");
    if (auto err = unresolvable(kids)) return err;
    const int generation = number != 0 ? node.getGeneration() : 0;
    stack.push_back(Frame{kids, kids.isArray() ? kids.getArrayNItems() : 0, 0, number, generation});
    if (number != 0) {
      ++on_stack[number];
      walk.nodes.insert(QPDFObjGen(number, generation));
    }
    return std::nullopt;
  };
  if (auto err = enter(root, root.isIndirect() ? root.getObjectID() : 0)) return std::unexpected(*err);
  std::uint64_t page_count = 0;
  while (!stack.empty() && page_count < page_limit) {
    if (++g_tree_steps > kMaxTreeEntries) return std::unexpected(too_many);
    Frame& top = stack.back();
    if (top.next >= top.count) {
      if (top.number != 0 && --on_stack[top.number] == 0) on_stack.erase(top.number);
      stack.pop_back();
      continue;
    }
    QPDFObjectHandle kid = top.kids.getArrayItem(top.next++);
    if (auto err = unresolvable(kid)) return std::unexpected(*err);
    if (!kid.isDictionary()) continue;
    const int number = kid.isIndirect() ? kid.getObjectID() : 0;
    if (!kid.hasKey("/Kids")) {
      // Told by how many pages a reader would take: the tree's own count, as far as it goes.
      if (++page_count > MAX_PAGES) return std::unexpected(ExtractError::too_large(page_limit, MAX_PAGES, SizeMeasure::Pages));
      walk.listed.push_back(kid);
      if (!kid.isIndirect()) {
        const auto holder = std::ranges::find_if(stack.rbegin(), stack.rend(), [](const Frame& f) { return f.number != 0; });
        walk.holders.insert(holder != stack.rend() ? QPDFObjGen(holder->number, holder->generation) : catalog.getObjGen());
        walk.pages.push_back(kid);
      } else if (walk.listings[kid.getObjGen()]++ == 0) {
        walk.holders.insert(kid.getObjGen());
        walk.pages.push_back(kid);
      }
      continue;
    }
    if (number != 0 && on_stack.contains(number)) continue;  // among its own ancestors
    if (stack.size() >= kMaxTreeDepth) {
      return std::unexpected(ExtractError::too_large(kMaxTreeDepth + 1, kMaxTreeDepth, SizeMeasure::PageTreeLevels));
    }
    if (auto err = enter(kid, number)) return std::unexpected(*err);
  }
  walk.count = page_count;
  return walk;
}

// The streams a reader draws as content whatever their dictionaries say: the contents of pages
// (and of anything else with Contents), annotation appearances, Type 3 glyphs and tiling
// patterns, among `objects`. An image stream among them is no image to the text reader.
// `nodes` (page tree nodes, whose entries the walk did not all follow) are passed over, and only
// objects among `objects` are resolved: each was admitted before.
std::set<QPDFObjGen> drawn_streams(QPDF& q, const std::set<QPDFObjGen>& objects, const std::set<QPDFObjGen>& nodes) {
  std::set<QPDFObjGen> out;
  auto add = [&](QPDFObjectHandle h) {
    if (h.isIndirect() && objects.contains(h.getObjGen()) && h.isStream()) out.insert(h.getObjGen());
  };
  // A stream, or an array or dictionary of them.
  auto add_all = [&](QPDFObjectHandle h) { for_each_member(h, add); };
  auto appearances = [&](QPDFObjectHandle annotation) {
    if (!annotation.isDictionary()) return;
    QPDFObjectHandle ap = annotation.getKey("/AP");
    if (!ap.isDictionary()) return;
    for (const char* key : {"/N", "/R", "/D"}) add_all(ap.getKey(key));
  };
  for (const QPDFObjGen& og : objects) {
    if (nodes.contains(og)) continue;
    QPDFObjectHandle obj = q.getObjectByObjGen(og);
    QPDFObjectHandle dict = obj.isStream() ? obj.getDict() : obj;
    if (!dict.isDictionary()) continue;
    add_all(dict.getKey("/Contents"));
    add_all(dict.getKey("/CharProcs"));
    appearances(dict);
    QPDFObjectHandle annotations = dict.getKey("/Annots");
    if (annotations.isArray()) {
      for (QPDFObjectHandle a : annotations.getArrayAsVector()) appearances(a);
    }
    if (obj.isStream() && dict.hasKey("/PatternType")) out.insert(obj.getObjGen());
  }
  return out;
}

// The objects a reader of the pages may resolve, in (number, generation) order: the pages and
// all they name (resources, contents, annotations and what those name in turn), what the page
// tree nodes above them hand down (their Resources and their own Parent, not their Kids), and
// the form fields that a page's widgets draw with; none that nothing of the pages reaches,
// however many the file holds. What an object names is read from the text qpdf would parse for
// it, so each object is admitted by `references` before qpdf resolves it: the walk is refused
// before an object of too many references (an Annots array of millions) is parsed, or once all
// it reached hold too many.
std::expected<std::set<QPDFObjGen>, ExtractError> objects_pages_reach(QPDF& q, const PageWalk& walk,
                                                                      ReferenceCounts& references) {
  std::set<QPDFObjGen> reached;
  std::vector<QPDFObjGen> todo;  // reached, what they name still to be met
  auto reach = [&](QPDFObjGen og) -> std::optional<ExtractError> {
    if (!references.in_file(og) || !reached.insert(og).second) return std::nullopt;
    if (const auto v = references.admit(og); v != ReferenceCounts::Verdict::Fits) return too_many_references(v);
    todo.push_back(og);
    return std::nullopt;
  };
  // A value of an object already admitted (getKey resolves nothing).
  auto reach_value = [&](QPDFObjectHandle h) -> std::optional<ExtractError> {
    if (h.isInitialized() && h.isIndirect()) return reach(h.getObjGen());
    return std::nullopt;
  };
  // The page holders (and the catalog's entries below) were admitted by the walk of the tree.
  for (const QPDFObjGen& holder : walk.holders) {
    if (reached.insert(holder).second) todo.push_back(holder);
  }
  // poppler reads the form fields and their default resources when it draws a page's widgets.
  QPDFObjectHandle form = q.getRoot().getKey("/AcroForm");
  if (auto err = reach_value(form)) return std::unexpected(*err);
  if (!form.isIndirect() && form.isDictionary()) {
    for (const char* key : {"/DR", "/Fields"}) {
      if (auto err = reach_value(form.getKey(key))) return std::unexpected(*err);
    }
  }
  while (!todo.empty()) {
    const QPDFObjGen og = todo.back();
    todo.pop_back();
    if (walk.nodes.contains(og)) {
      // A node of the page tree: what its pages inherit, and the nodes above it.
      QPDFObjectHandle node = q.getObjectByObjGen(og);
      QPDFObjectHandle resources = node.getKey("/Resources");
      if (resources.isIndirect() || !resources.isDictionary()) {
        if (auto err = reach_value(resources)) return std::unexpected(*err);
        if (auto err = reach_value(node.getKey("/Parent"))) return std::unexpected(*err);
        continue;
      }
      // Resources written in the node name their objects in its text, with everything else.
    }
    for (const QPDFObjGen& named : references.references_from(og)) {
      if (auto err = reach(named)) return std::unexpected(*err);
    }
  }
  return reached;
}

}  // namespace

std::expected<PagesReached, ExtractError> reach_pages(QPDF& q, std::string_view bytes,
                                                      const std::map<QPDFObjGen, QPDFXRefEntry>& xref,
                                                      std::uint64_t max_object) {
  ReferenceCounts references(q, bytes, xref);
  auto walk = walk_page_tree(q, max_object, references);
  VEL_TRY(walk);
  auto reached = objects_pages_reach(q, *walk, references);
  VEL_TRY(reached);
  // An image that a reader would draw as content counts as content.
  std::set<QPDFObjGen> drawn = drawn_streams(q, *reached, walk->nodes);
  return PagesReached{std::move(*walk), std::move(*reached), std::move(drawn)};
}

}  // namespace detail

namespace testing {

std::uint64_t page_tree_steps() { return detail::g_tree_steps; }

}  // namespace testing

}  // namespace velmorrith::pdf_guard
