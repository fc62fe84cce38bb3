/*
 * Reads the arguments of the OCR commands from parsed JSON and writes the OCR plans as JSON text.
 * A reader lets read::record sort the members into kFields order, checks each with a required_
 * helper and passes the first error up through WIRE_FIELD, so its caller gets a full record or one
 * reason. Both plan texts come from write_plan, which the cloud plan nests under a key of its own.
 * Argument keys are camel case, plan keys snake case.
 */
#include "wire_ocr.hpp"

#include <array>

#include "velmorrith/local-retrieval/bundle_parts.hpp"
#include "velmorrith/support/read.hpp"

namespace velmorrith::desktop::wire {

namespace read = support::read;

namespace {

// Either the value read or the reason of the refusal as text.
template <class T>
using Read = std::expected<T, std::string>;

// The field name serves only the message for an absent member; a value of the wrong type is
// reported in the words of read::text.
Read<std::string> required_text(const json::Value* v, std::string_view field) {
  if (v == nullptr) return std::unexpected(read::missing(field));
  return read::text(*v);
}

Read<std::uint32_t> required_u32(const json::Value* v, std::string_view field) {
  if (v == nullptr) return std::unexpected(read::missing(field));
  // The width asked for here and the cast below belong together: a wider limit would let the cast
  // drop high bits.
  auto n = read::unsigned_int(*v, 32);
  if (!n) return std::unexpected(n.error());
  return static_cast<std::uint32_t>(*n);
}

// T has to be named by the caller, while the reader's type is deduced. The reader returns an
// expected for one item; its first error ends the loop and is passed on without the item's
// position. An empty array is accepted and gives an empty vector.
template <class T, class Reader>
Read<std::vector<T>> required_list(const json::Value* v, std::string_view field, Reader&& reader) {
  if (v == nullptr) return std::unexpected(read::missing(field));
  const json::Array* items = v->if_array();
  if (items == nullptr) return std::unexpected("invalid type: " + json::describe(*v) + ", expected a sequence");
  std::vector<T> out;
  out.reserve(items->size());
  for (const json::Value& item : *items) {
    auto r = reader(item);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

// Evaluates expr once and assigns target only on success. On failure it returns from the function
// that uses it, so it fits only functions whose result can be built from std::unexpected with a
// string. A comma in expr must stand inside parentheses, since one between bare angle brackets
// would split the macro's argument.
#define WIRE_FIELD(target, expr)                    \
  do {                                              \
    auto wire_field_ = (expr);                      \
    if (!wire_field_) return std::unexpected(wire_field_.error()); \
    target = std::move(*wire_field_);               \
  } while (0)

void write_image_ref(json::Writer& w, const kept_ocr::ImageRef& r) {
  w.begin_object();
  w.key("figure").value(r.figure);
  w.key("index").value(r.index);
  w.end_object();
}

// Appends one object to the caller's writer and does not take the text, so the same code serves as
// a whole reply and as a nested member.
void write_plan(json::Writer& w, const kept_ocr::OcrJob& job) {
  using Kind = kept_ocr::OcrPage::Kind;
  w.begin_object();
  w.key("source_id").value(job.file.source_id);
  w.key("relative_path").value(job.file.relative_path);
  w.key("content_hash").value(job.file.content_hash);
  w.key("has_text").begin_array();
  for (bool b : job.has_text) w.value(b);
  w.end_array();
  w.key("pages").begin_array();
  for (const auto& p : job.pages) {
    w.begin_object();
    // The page object is opened before the switch and closed after it, so a case writes only its
    // members, starting with the kind that tells a reader which others follow. There is no
    // default: a kind without a case would come out as an empty object.
    switch (p.kind) {
      case Kind::Text:
        w.key("kind").value("text");
        w.key("page").value(p.page);
        w.key("text").value(p.text);
        w.key("figures").begin_array();
        for (const auto& f : p.figures) {
          w.begin_object();
          w.key("image");
          // A figure without an image still gets its entry, with null here; skipped_reason follows
          // in both cases.
          if (f.image) {
            write_image_ref(w, *f.image);
          } else {
            w.null();
          }
          w.key("skipped_reason").value(f.skipped_reason);
          w.end_object();
        }
        w.end_array();
        break;
      case Kind::Image:
        w.key("kind").value("image");
        w.key("page").value(p.page);
        w.key("image");
        write_image_ref(w, p.image);
        break;
      case Kind::Skipped:
        w.key("kind").value("skipped");
        w.key("page").value(p.page);
        w.key("reason").value(p.reason);
        break;
    }
    w.end_object();
  }
  w.end_array();
  w.key("image_file").value(job.image_file);
  w.end_object();
}

}  // namespace

// The indexes into f follow the order of kFields, and the names are repeated only for the error
// message. A change of order has to be made in both places.
Read<kept_ocr::OcrFileArg> read_ocr_file_arg(const json::Value& v) {
  static constexpr std::array<std::string_view, 3> kFields{"sourceId", "relativePath", "contentHash"};
  auto f = read::record(v, {"OcrFileArg", kFields});
  if (!f) return std::unexpected(f.error());
  kept_ocr::OcrFileArg out;
  WIRE_FIELD(out.source_id, required_text((*f)[0], "sourceId"));
  WIRE_FIELD(out.relative_path, required_text((*f)[1], "relativePath"));
  WIRE_FIELD(out.content_hash, required_text((*f)[2], "contentHash"));
  return out;
}

Read<store::HardPage> read_hard_page(const json::Value& v) {
  static constexpr std::array<std::string_view, 2> kFields{"page", "reason"};
  auto f = read::record(v, {"HardPage", kFields});
  if (!f) return std::unexpected(f.error());
  store::HardPage out;
  WIRE_FIELD(out.page, required_u32((*f)[0], "page"));
  WIRE_FIELD(out.reason, required_text((*f)[1], "reason"));
  return out;
}

// The accepted form of this record and of the cloud page below is decided in bundle_parts, not
// here.
Read<kept_ocr::ImageRef> read_image_ref(const json::Value& v) { return bundle_parts::read_image_ref(v); }

Read<store::CloudPage> read_cloud_page(const json::Value& v) { return bundle_parts::read_cloud_page(v); }

Read<std::vector<bool>> read_flags(const json::Value& v) {
  // The address of a reference is never null, so the absent-member branch of required_list cannot
  // run and the field name goes unused.
  return required_list<bool>(&v, "", [](const json::Value& item) { return read::flag(item); });
}

// All six members are required, and they are checked in kFields order. An argument lacking both
// engine and skippedPages is therefore refused for engine alone.
Read<OcrFinishArg> read_ocr_finish_arg(const json::Value& v) {
  static constexpr std::array<std::string_view, 6> kFields{"file",      "pages",           "engine",
                                                           "hardPages", "lowConfidencePages", "skippedPages"};
  auto f = read::record(v, {"OcrFinishArg", kFields});
  if (!f) return std::unexpected(f.error());
  OcrFinishArg out;
  // read_ocr_file_arg takes a reference, so absence must be ruled out before the pointer is
  // dereferenced.
  if ((*f)[0] == nullptr) return std::unexpected(read::missing("file"));
  WIRE_FIELD(out.file, read_ocr_file_arg(*(*f)[0]));
  WIRE_FIELD(out.pages, required_list<std::string>((*f)[1], "pages", [](const json::Value& i) { return read::text(i); }));
  WIRE_FIELD(out.engine, required_text((*f)[2], "engine"));
  WIRE_FIELD(out.hard_pages, required_list<store::HardPage>((*f)[3], "hardPages", read_hard_page));
  WIRE_FIELD(out.low_confidence_pages, required_u32((*f)[4], "lowConfidencePages"));
  WIRE_FIELD(out.skipped_pages, required_u32((*f)[5], "skippedPages"));
  return out;
}

Read<CloudFinishArg> read_cloud_finish_arg(const json::Value& v) {
  static constexpr std::array<std::string_view, 3> kFields{"file", "pages", "modelId"};
  auto f = read::record(v, {"CloudFinishArg", kFields});
  if (!f) return std::unexpected(f.error());
  CloudFinishArg out;
  if ((*f)[0] == nullptr) return std::unexpected(read::missing("file"));
  WIRE_FIELD(out.file, read_ocr_file_arg(*(*f)[0]));
  // Pages are records here, each read by read_cloud_page, whereas read_ocr_finish_arg takes them
  // as plain strings.
  WIRE_FIELD(out.pages, required_list<store::CloudPage>((*f)[1], "pages", read_cloud_page));
  WIRE_FIELD(out.model_id, required_text((*f)[2], "modelId"));
  return out;
}

#undef WIRE_FIELD

std::string write_ocr_plan(const kept_ocr::OcrJob& job) {
  json::Writer w;
  write_plan(w, job);
  return w.take();
}

std::string write_cloud_plan(const kept_ocr::CloudPlan& plan) {
  json::Writer w;
  w.begin_object();
  // The shared plan stays an object of its own, and the members only the cloud plan has stand
  // beside it.
  w.key("plan");
  write_plan(w, plan.plan);
  w.key("page_texts").begin_array();
  for (const auto& t : plan.page_texts) w.value(t);
  w.end_array();
  w.key("hard_pages").begin_array();
  // Each entry has the same two members, page and reason, that read_hard_page looks for.
  for (const auto& h : plan.hard_pages) {
    w.begin_object();
    w.key("page").value(h.page);
    w.key("reason").value(h.reason);
    w.end_object();
  }
  w.end_array();
  w.key("pdf").value(plan.pdf);
  w.key("bytes").value(plan.bytes);
  w.end_object();
  return w.take();
}

}  // namespace velmorrith::desktop::wire
