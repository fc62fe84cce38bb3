// Figure candidates: just enough of a page's content stream is interpreted to know where each
// image XObject lands (the transformation matrix, its save and restore, nested forms).
//
// Content is first reduced to the four operators that matter (q, Q, cm, Do) in a compact byte
// code, so a page or form is parsed once; forms are kept per document in the FormCache, which
// also holds the budget of work done inside forms.
#include "velmorrith/doc-extract/pdf_figures.hpp"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <unordered_map>

namespace velmorrith::pdf_images {

namespace {

using Matrix = std::array<double, 6>;
constexpr Matrix kIdentity{1, 0, 0, 1, 0, 0};

// M × current, the PDF concatenation order.
Matrix concat(const Matrix& m, const Matrix& c) {
  return {m[0] * c[0] + m[1] * c[2],        m[0] * c[1] + m[1] * c[3],        m[2] * c[0] + m[3] * c[2],
          m[2] * c[1] + m[3] * c[3],        m[4] * c[0] + m[5] * c[2] + c[4], m[4] * c[1] + m[5] * c[3] + c[5]};
}

// Numbers are read at single precision and widened, as the rest of the system reads them.
double single(QPDFObjectHandle v) {
  if (v.isInteger()) return static_cast<double>(static_cast<float>(v.getIntValue()));
  return static_cast<double>(static_cast<float>(v.getNumericValue()));
}

bool is_number(QPDFObjectHandle& v) { return v.isInteger() || v.isReal(); }

// The numbers among an array's elements; references are followed only when `resolve` is set.
std::vector<double> numbers_of(QPDFObjectHandle arr, bool resolve) {
  std::vector<double> out;
  if (!arr.isArray()) return out;
  for (QPDFObjectHandle item : arr.aitems()) {
    if (!resolve && item.isIndirect()) continue;
    if (is_number(item)) out.push_back(single(item));
  }
  return out;
}

ObjectId id_of(QPDFObjectHandle h) {
  const QPDFObjGen og = h.getObjGen();
  return {static_cast<std::uint32_t>(og.getObj()), static_cast<std::uint16_t>(og.getGen())};
}

QPDFObjectHandle fetch(QPDF& doc, ObjectId id) {
  return doc.getObjectByID(static_cast<int>(id.number), static_cast<int>(id.generation));
}

// ---- Byte code of the operators that matter -------------------------------------------------
enum Code : std::uint8_t { kSave = 1, kRestore = 2, kConcat = 3, kDraw = 4 };

struct Program {
  std::vector<std::uint8_t> code;   // kSave | kRestore | kConcat + 6 floats | kDraw + name index
  std::vector<std::string> names;   // the names that Do operators use, each once
};

class Collector final : public QPDFObjectHandle::ParserCallbacks {
 public:
  explicit Collector(Program& p) : p_(p) {}

  void handleObject(QPDFObjectHandle obj) override {
    if (!obj.isOperator()) {
      if (operands_ == 0 && obj.isName()) {
        first_is_name_ = true;
        first_name_ = obj.getName();
      }
      if (is_number(obj)) {
        if (numbers_ < 6) nums_[numbers_] = static_cast<float>(single(obj));
        ++numbers_;
      }
      ++operands_;
      return;
    }
    const std::string op = obj.getOperatorValue();
    if (op == "q") {
      p_.code.push_back(kSave);
    } else if (op == "Q") {
      p_.code.push_back(kRestore);
    } else if (op == "cm") {
      if (numbers_ == 6) {
        p_.code.push_back(kConcat);
        const auto* raw = reinterpret_cast<const std::uint8_t*>(nums_.data());
        p_.code.insert(p_.code.end(), raw, raw + sizeof(float) * 6);
      }
    } else if (op == "Do") {
      if (operands_ > 0 && first_is_name_) {
        auto [it, inserted] = index_.try_emplace(first_name_, static_cast<std::uint32_t>(p_.names.size()));
        if (inserted) p_.names.push_back(first_name_);
        p_.code.push_back(kDraw);
        const std::uint32_t idx = it->second;
        const auto* raw = reinterpret_cast<const std::uint8_t*>(&idx);
        p_.code.insert(p_.code.end(), raw, raw + sizeof idx);
      }
    }
    operands_ = 0;
    numbers_ = 0;
    first_is_name_ = false;
    first_name_.clear();
  }
  void handleEOF() override {}

 private:
  Program& p_;
  std::unordered_map<std::string, std::uint32_t> index_;
  std::array<float, 6> nums_{};
  std::size_t operands_ = 0;
  std::size_t numbers_ = 0;
  bool first_is_name_ = false;
  std::string first_name_;
};

// The first object of each XObject name (dictionary order decides which is first). The serial
// tells tables apart for the cache of resolved names; it is unique within one FormCache.
struct NameTable {
  std::uint64_t serial = 0;
  std::unordered_map<std::string, ObjectId> map;
};

NameTable name_table(QPDFObjectHandle resources, std::uint64_t serial) {
  NameTable t;
  t.serial = serial;
  for (auto& [name, id] : xobject_names(resources)) t.map.try_emplace(name, id);
  return t;
}

enum class XKind : std::uint8_t { Image, Form, Other };

struct ParsedForm {
  bool ok = false;
  Program program;
  Matrix matrix = kIdentity;
  std::shared_ptr<const NameTable> names;  // null: the form uses the resources of its caller
};

}  // namespace

// The names of one program resolved against one name table; absent where nothing matches.
using Resolved = std::vector<std::optional<ObjectId>>;
// A resources dictionary that several pages or forms may share: its XObject dictionary's
// object (first true) when that is a reference, else the resources dictionary's own object.
using ResourceKey = std::pair<bool, ObjectId>;
// The content streams of a page, in order.
using ContentKey = std::vector<ObjectId>;

struct FormCache::Impl {
  std::map<ObjectId, ParsedForm> forms;
  std::map<ObjectId, XKind> kinds;
  // (form, name-table serial) → the form's names resolved against that table, so a form drawn
  // many times looks its names up once per table.
  std::map<std::pair<ObjectId, std::uint64_t>, Resolved> resolved;
  std::uint64_t next_serial = 1;
  // The document's pages as the guard walked them (none: no content counts as shared).
  std::shared_ptr<const std::vector<QPDFObjectHandle>> pages;
  // How many of them draw each content; content drawn by several pages is parsed once and kept
  // (a null program: it could not be decoded).
  std::optional<std::map<ContentKey, unsigned>> content_uses;
  std::map<ContentKey, std::shared_ptr<const Program>> page_programs;
  // Shared resources: their name tables, their large images, and whether they were listed.
  std::map<ResourceKey, std::shared_ptr<const NameTable>> tables;
  std::map<ResourceKey, std::vector<ObjectId>> large_images;
  std::set<ResourceKey> listed;
  std::uint64_t work = 0;
  std::uint64_t parsed = 0;
};

FormCache::FormCache(std::shared_ptr<const std::vector<QPDFObjectHandle>> pages) : impl_(std::make_unique<Impl>()) {
  impl_->pages = std::move(pages);
}
FormCache::~FormCache() = default;
std::uint64_t FormCache::work_done() const { return impl_->work; }
std::uint64_t FormCache::forms_parsed() const { return impl_->parsed; }

namespace {

std::shared_ptr<const NameTable> table_for(QPDFObjectHandle resources, FormCache::Impl& cache);

XKind kind_of(QPDF& doc, ObjectId id, FormCache::Impl& cache) {
  auto it = cache.kinds.find(id);
  if (it != cache.kinds.end()) return it->second;
  XKind k = XKind::Other;
  if (auto sub = xobject_subtype(doc, id)) {
    if (*sub == "/Image") k = XKind::Image;
    if (*sub == "/Form") k = XKind::Form;
  }
  cache.kinds.emplace(id, k);
  return k;
}

const ParsedForm& parsed_form(QPDF& doc, ObjectId id, FormCache::Impl& cache) {
  auto it = cache.forms.find(id);
  if (it != cache.forms.end()) return it->second;
  ParsedForm f;
  try {
    QPDFObjectHandle stream = fetch(doc, id);
    QPDFObjectHandle dict = stream.getDict();
    QPDFObjectHandle m = dict.getKey("/Matrix");
    if (!m.isIndirect() && m.isArray()) {
      const std::vector<double> n = numbers_of(m, false);
      if (n.size() == 6) std::copy(n.begin(), n.end(), f.matrix.begin());
    }
    QPDFObjectHandle res = dict.getKey("/Resources");
    if (res.isDictionary()) f.names = table_for(res, cache);
    Collector c(f.program);
    QPDFObjectHandle::parseContentStream(stream, &c);
    f.ok = true;
    ++cache.parsed;
  } catch (const std::exception&) {
    f = ParsedForm{};  // a form that cannot be decoded or parsed is passed over
  }
  return cache.forms.emplace(id, std::move(f)).first->second;
}

struct Drawn {
  std::vector<std::pair<ObjectId, double>> list;
  std::map<ObjectId, std::size_t> where;

  void add(ObjectId id, double area) {
    auto it = where.find(id);
    if (it == where.end()) {
      where.emplace(id, list.size());
      list.emplace_back(id, area);
      return;
    }
    double& old = list[it->second].second;
    // The larger of the two; a value that is not a number never wins over one that is.
    if (!std::isnan(area) && (std::isnan(old) || area > old)) old = area;
  }
};

Resolved resolve(const Program& prog, const NameTable& names) {
  Resolved out(prog.names.size());
  for (std::size_t i = 0; i < prog.names.size(); ++i) {
    auto it = names.map.find(prog.names[i]);
    if (it != names.map.end()) out[i] = it->second;
  }
  return out;
}

// Walks one program with its names already resolved; `charged` counts its operations against
// the document's budget (forms, and page content met before).
void walk(QPDF& doc, const Program& prog, const Resolved& resolved, const NameTable& names, const Matrix& start,
          unsigned depth, bool charged, FormCache::Impl& cache, Drawn& drawn) {
  Matrix cur = start;
  std::vector<Matrix> stack;
  const std::uint8_t* p = prog.code.data();
  const std::uint8_t* end = p + prog.code.size();
  while (p < end) {
    if (charged) {
      if (cache.work >= FORM_WORK_BUDGET) return;
      ++cache.work;
    }
    switch (*p++) {
      case kSave:
        stack.push_back(cur);
        break;
      case kRestore:
        if (stack.empty()) {
          cur = start;
        } else {
          cur = stack.back();
          stack.pop_back();
        }
        break;
      case kConcat: {
        std::array<float, 6> f;
        std::memcpy(f.data(), p, sizeof f);
        p += sizeof f;
        cur = concat({f[0], f[1], f[2], f[3], f[4], f[5]}, cur);
        break;
      }
      case kDraw: {
        std::uint32_t idx;
        std::memcpy(&idx, p, sizeof idx);
        p += sizeof idx;
        if (!resolved[idx]) break;
        const ObjectId id = *resolved[idx];
        const XKind kind = kind_of(doc, id, cache);
        if (kind == XKind::Image) {
          drawn.add(id, std::fabs(cur[0] * cur[3] - cur[1] * cur[2]));
        } else if (kind == XKind::Form && depth <= MAX_FORM_DEPTH && cache.work < FORM_WORK_BUDGET) {
          ++cache.work;  // entering a form costs something even when it is empty
          const ParsedForm& form = parsed_form(doc, id, cache);
          if (!form.ok) break;
          const NameTable& form_names = form.names ? *form.names : names;
          auto key = std::make_pair(id, form_names.serial);
          auto r = cache.resolved.find(key);
          if (r == cache.resolved.end()) {
            // Resolving a form's names against a new table is work too (and memory).
            cache.work = std::min<std::uint64_t>(FORM_WORK_BUDGET, cache.work + form.program.names.size());
            r = cache.resolved.emplace(key, resolve(form.program, form_names)).first;
          }
          walk(doc, form.program, r->second, form_names, concat(form.matrix, cur), depth + 1, true, cache, drawn);
        }
        break;
      }
      default:
        return;  // cannot happen: the collector writes only the codes above
    }
  }
}

std::optional<ResourceKey> resource_key(QPDFObjectHandle resources) {
  if (!resources.isInitialized() || !resources.isDictionary()) return std::nullopt;
  QPDFObjectHandle x = resources.getKey("/XObject");
  if (x.isIndirect()) return ResourceKey{true, id_of(x)};
  if (resources.isIndirect()) return ResourceKey{false, id_of(resources)};
  return std::nullopt;
}

std::optional<ContentKey> content_key(QPDFObjectHandle page) {
  QPDFObjectHandle c = page.getKey("/Contents");
  ContentKey key;
  if (c.isStream()) {
    key.push_back(id_of(c));
  } else if (c.isArray()) {
    for (QPDFObjectHandle item : c.aitems()) {
      if (!item.isIndirect() || !item.isStream()) return std::nullopt;
      key.push_back(id_of(item));
    }
  } else if (!c.isNull()) {
    return std::nullopt;
  }
  return key;
}

unsigned content_uses(const ContentKey& key, FormCache::Impl& cache) {
  if (!cache.content_uses) {
    cache.content_uses.emplace();
    if (cache.pages) {
      for (QPDFObjectHandle page : *cache.pages) {
        if (auto k = content_key(page)) ++(*cache.content_uses)[*k];
      }
    }
  }
  auto it = cache.content_uses->find(key);
  return it == cache.content_uses->end() ? 0 : it->second;
}

std::shared_ptr<const NameTable> table_for(QPDFObjectHandle resources, FormCache::Impl& cache) {
  const auto key = resource_key(resources);
  if (key) {
    auto it = cache.tables.find(*key);
    if (it != cache.tables.end()) return it->second;
  }
  auto t = std::make_shared<const NameTable>(name_table(resources, cache.next_serial++));
  if (key) cache.tables.emplace(*key, t);
  return t;
}

std::vector<ObjectId> large_resource_images(QPDF& doc, QPDFObjectHandle resources, FormCache::Impl& cache) {
  const auto key = resource_key(resources);
  if (key) {
    auto it = cache.large_images.find(*key);
    if (it != cache.large_images.end()) return it->second;
  }
  std::vector<ObjectId> out;
  for (const ObjectId id : resource_images(doc, resources)) {
    auto size = xobject_size(doc, id);
    if (size && size->first >= 300 && size->second >= 300) out.push_back(id);
  }
  if (key) cache.large_images.emplace(*key, out);
  return out;
}

}  // namespace

std::vector<ObjectId> unlisted_resource_images(QPDF& doc, QPDFObjectHandle resources, FormCache& forms) {
  try {
    const auto key = resource_key(resources);
    if (key && !forms.impl().listed.insert(*key).second) return {};
  } catch (const std::exception&) {
  }
  return resource_images(doc, resources);
}

QPDFObjectHandle page_resources(QPDFObjectHandle page) {
  try {
    QPDFObjectHandle own = page.getKey("/Resources");
    if (own.isDictionary()) return own;
    QPDFPageObjectHelper helper(page);
    QPDFObjectHandle inherited = helper.getAttribute("/Resources", false);
    if (inherited.isDictionary()) return inherited;
  } catch (const std::exception&) {
  }
  return QPDFObjectHandle();
}

std::vector<std::pair<std::string, ObjectId>> xobject_names(QPDFObjectHandle resources) {
  std::vector<std::pair<std::string, ObjectId>> out;
  try {
    if (!resources.isInitialized() || !resources.isDictionary()) return out;
    QPDFObjectHandle xobjects = resources.getKey("/XObject");
    if (!xobjects.isDictionary()) return out;
    for (auto& [name, value] : xobjects.ditems()) {
      if (value.isIndirect()) out.emplace_back(name, id_of(value));
    }
  } catch (const std::exception&) {
    out.clear();
  }
  return out;
}

std::optional<std::string> xobject_subtype(QPDF& doc, ObjectId id) {
  try {
    QPDFObjectHandle obj = fetch(doc, id);
    if (!obj.isStream()) return std::nullopt;
    QPDFObjectHandle sub = obj.getDict().getKey("/Subtype");
    if (sub.isIndirect() || !sub.isName()) return std::nullopt;
    return sub.getName();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<ObjectId> resource_images(QPDF& doc, QPDFObjectHandle resources) {
  std::vector<ObjectId> out;
  for (auto& [name, id] : xobject_names(resources)) {
    auto sub = xobject_subtype(doc, id);
    if (sub && *sub == "/Image") out.push_back(id);
  }
  return out;
}

std::optional<std::pair<std::int64_t, std::int64_t>> xobject_size(QPDF& doc, ObjectId id) {
  if (!xobject_subtype(doc, id)) return std::nullopt;
  try {
    QPDFObjectHandle dict = fetch(doc, id).getDict();
    QPDFObjectHandle w = dict.getKey("/Width");
    QPDFObjectHandle h = dict.getKey("/Height");
    if (w.isIndirect() || h.isIndirect() || !w.isInteger() || !h.isInteger()) return std::nullopt;
    return std::pair<std::int64_t, std::int64_t>{w.getIntValue(), h.getIntValue()};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<double> page_area(QPDF& doc, ObjectId page) {
  try {
    QPDFObjectHandle dict = fetch(doc, page);
    if (!dict.isDictionary()) return std::nullopt;
    for (int i = 0; i < 32; ++i) {
      if (dict.hasKey("/MediaBox")) {
        QPDFObjectHandle box = dict.getKey("/MediaBox");
        if (!box.isArray()) return std::nullopt;
        const std::vector<double> n = numbers_of(box, true);
        if (n.size() != 4) return std::nullopt;
        const double area = std::fabs((n[2] - n[0]) * (n[3] - n[1]));
        if (std::isnan(area) || area == 0) return std::nullopt;
        return area;
      }
      QPDFObjectHandle parent = dict.getKey("/Parent");
      if (!parent.isIndirect() || !parent.isDictionary()) return std::nullopt;
      dict = parent;
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::vector<ObjectId> figure_candidates(QPDF& doc, ObjectId page_id, FormCache& forms) {
  FormCache::Impl& cache = forms.impl();
  QPDFObjectHandle page;
  std::optional<ContentKey> key;
  try {
    page = fetch(doc, page_id);
    if (page.isDictionary()) key = content_key(page);
  } catch (const std::exception&) {
    return {};
  }
  QPDFObjectHandle resources = page_resources(page);
  std::shared_ptr<const Program> prog;
  bool reused = false;
  if (key) {
    auto it = cache.page_programs.find(*key);
    if (it != cache.page_programs.end()) {
      prog = it->second;
      reused = true;
    }
  }
  if (!reused) {
    try {
      if (page.isDictionary()) {
        auto fresh = std::make_shared<Program>();
        Collector c(*fresh);
        QPDFPageObjectHelper(page).parseContents(&c);
        prog = std::move(fresh);
      }
    } catch (const std::exception&) {
      prog.reset();
    }
    try {
      if (key && content_uses(*key, cache) > 1) cache.page_programs.emplace(*key, prog);
    } catch (const std::exception&) {
    }
  }
  if (!prog) {
    try {
      return large_resource_images(doc, resources, cache);
    } catch (const std::exception&) {
      return {};
    }
  }
  Drawn drawn;
  try {
    const std::shared_ptr<const NameTable> names = table_for(resources, cache);
    bool walk_it = true;
    if (reused) {
      // Content met before is repeated work: it is paid from the budget, name lookups included.
      cache.work = std::min<std::uint64_t>(FORM_WORK_BUDGET, cache.work + prog->names.size());
      walk_it = cache.work < FORM_WORK_BUDGET;
    }
    if (walk_it) walk(doc, *prog, resolve(*prog, *names), *names, kIdentity, 0, reused, cache, drawn);
  } catch (const std::exception&) {
    // an object that turned out unreadable half-way: what was drawn so far stands
  }
  std::vector<ObjectId> out;
  const std::optional<double> area = page_area(doc, page_id);
  if (!area) return out;
  for (auto& [id, drawn_area] : drawn.list) {
    if (drawn_area >= 0.2 * *area) out.push_back(id);
  }
  return out;
}

}  // namespace velmorrith::pdf_images
