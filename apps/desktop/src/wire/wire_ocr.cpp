/*
 * Reads the JSON arguments of the OCR commands into records and writes OCR plans back as JSON.
 * Most object readers pair a table of field names with a table of field readers and hand both to
 * read_record; larger arguments reuse the smaller readers for their nested parts. A reader returns
 * either the record or an error text. On the way out, write_plan produces the plan object for both
 * public writers, either as the whole reply or as one member of it. Arguments use camel case keys,
 * replies snake case.
 */
#include "wire/wire_ocr.hpp"

#include <array>

#include "velmorrith/local-retrieval/bundle_parts.hpp"
#include "velmorrith/support/read.hpp"
#include "wire/wire_record.hpp"

namespace velmorrith::desktop::wire {

namespace read = support::read;

namespace {

// The result of the readers below: the value read, or a text saying why it could not be read.
template <class T>
using Read = std::expected<T, std::string>;

void write_image_ref(json::Writer& w, const kept_ocr::ImageRef& r) {
  w.begin_object();
  w.key("figure").value(r.figure);
  w.key("index").value(r.index);
  w.end_object();
}

// Appends a plan as one complete value, so a caller that nests it must write the key first.
void write_plan(json::Writer& w, const kept_ocr::OcrPlan& job) {
  using Kind = kept_ocr::PagePlan::Kind;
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
    // The kind decides which members follow `kind` and `page`: text and figures, an image, or a
    // reason. There is no default case, so a new kind without a case of its own would come out as
    // an empty object.
    switch (p.kind) {
      case Kind::Text:
        w.key("kind").value("text");
        w.key("page").value(p.page);
        w.key("text").value(p.text);
        w.key("figures").begin_array();
        for (const auto& f : p.figures) {
          w.begin_object();
          w.key("image");
          // Figures without an image stay in the list with a null, so the list keeps its length
          // and order, and `skipped_reason` is written either way.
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

// Also used for the nested `file` member of both finish arguments, so a change here changes three
// inputs.
Read<kept_ocr::OcrFileArg> read_ocr_file_arg(const json::Value& v) {
  using F = kept_ocr::OcrFileArg;
  // Names and readers are matched by position. The three readers here all take text, so swapping
  // two entries in one table alone would still compile and fill the wrong members.
  static constexpr std::array<std::string_view, 3> kFields{"sourceId", "relativePath", "contentHash"};
  static constexpr std::array<FieldReader<F>, 3> kReaders{
      [](const json::Value& x, F& o) { return assign(o.source_id, read::text(x)); },
      [](const json::Value& x, F& o) { return assign(o.relative_path, read::text(x)); },
      [](const json::Value& x, F& o) { return assign(o.content_hash, read::text(x)); },
  };
  return read_record<F>(v, "OcrFileArg", kFields, kReaders);
}

Read<store::HardPage> read_hard_page(const json::Value& v) {
  using F = store::HardPage;
  static constexpr std::array<std::string_view, 2> kFields{"page", "reason"};
  static constexpr std::array<FieldReader<F>, 2> kReaders{
      [](const json::Value& x, F& o) { return assign(o.page, unsigned_of<std::uint32_t>(x)); },
      [](const json::Value& x, F& o) { return assign(o.reason, read::text(x)); },
  };
  return read_record<F>(v, "HardPage", kFields, kReaders);
}

// This and read_cloud_page pass straight on to bundle_parts, so a page or image reference has the
// same form here as in a bundle.
Read<kept_ocr::ImageRef> read_image_ref(const json::Value& v) { return bundle_parts::read_image_ref(v); }

Read<store::CloudPage> read_cloud_page(const json::Value& v) { return bundle_parts::read_cloud_page(v); }

// Reads a list of booleans, each item through read::flag.
Read<std::vector<bool>> read_flags(const json::Value& v) {
  return list_of<bool>(v, [](const json::Value& item) { return read::flag(item); });
}

Read<OcrFinishArg> read_ocr_finish_arg(const json::Value& v) {
  using F = OcrFinishArg;
  // `pages` is a list of texts and `hardPages` a list of records, but `lowConfidencePages` and
  // `skippedPages` are single counts. Each name's place must match its reader in the table below.
  static constexpr std::array<std::string_view, 6> kFields{"file",      "pages",              "engine",
                                                           "hardPages", "lowConfidencePages", "skippedPages"};
  static constexpr std::array<FieldReader<F>, 6> kReaders{
      [](const json::Value& x, F& o) { return assign(o.file, read_ocr_file_arg(x)); },
      [](const json::Value& x, F& o) { return assign(o.pages, text_list(x)); },
      [](const json::Value& x, F& o) { return assign(o.engine, read::text(x)); },
      [](const json::Value& x, F& o) { return assign(o.hard_pages, list_of<store::HardPage>(x, read_hard_page)); },
      [](const json::Value& x, F& o) { return assign(o.low_confidence_pages, unsigned_of<std::uint32_t>(x)); },
      [](const json::Value& x, F& o) { return assign(o.skipped_pages, unsigned_of<std::uint32_t>(x)); },
  };
  return read_record<F>(v, "OcrFinishArg", kFields, kReaders);
}

// Unlike the `pages` of OcrFinishArg, which are plain texts, these are records, each read by
// read_cloud_page.
Read<CloudFinishArg> read_cloud_finish_arg(const json::Value& v) {
  using F = CloudFinishArg;
  static constexpr std::array<std::string_view, 3> kFields{"file", "modelId", "pages"};
  static constexpr std::array<FieldReader<F>, 3> kReaders{
      [](const json::Value& x, F& o) { return assign(o.file, read_ocr_file_arg(x)); },
      [](const json::Value& x, F& o) { return assign(o.model_id, read::text(x)); },
      [](const json::Value& x, F& o) { return assign(o.pages, list_of<store::CloudPage>(x, read_cloud_page)); },
  };
  return read_record<F>(v, "CloudFinishArg", kFields, kReaders);
}


std::string write_ocr_plan(const kept_ocr::OcrPlan& job) {
  json::Writer w;
  write_plan(w, job);
  return w.take();
}

// Wraps the object that write_ocr_plan returns under `plan` and adds the page texts, the hard
// pages and the last two members beside it. The hard pages use the keys `page` and `reason`, the
// same ones read_hard_page accepts, so an entry can be sent back in the form it was received.
std::string write_cloud_plan(const kept_ocr::CloudPlan& plan) {
  json::Writer w;
  w.begin_object();
  w.key("plan");
  write_plan(w, plan.plan);
  w.key("page_texts").begin_array();
  for (const auto& t : plan.page_texts) w.value(t);
  w.end_array();
  w.key("hard_pages").begin_array();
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
