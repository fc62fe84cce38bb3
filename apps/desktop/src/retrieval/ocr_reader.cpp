/*
 * Reads the text of waiting document pages in the background, one file at a time, by sending
 * commands to the application as its reading window. Reader::run asks for the next file, read_file
 * walks its pages, and each image goes through fetch, prepare and recognize before the whole file
 * is handed back in one finish command. Scanned pages also get a layout check between fetch and
 * prepare. The application is held weakly and locked for each step, so the reader ends once it is
 * gone, stopping or without that window. start_ocr_reader runs all this on a named thread that it
 * hands to the OcrWorker.
 */
#include "retrieval/ocr_reader.hpp"

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <stop_token>

#include "retrieval/ocr_window.hpp"
#include "retrieval/retrieval_state.hpp"
#include "velmorrith/doc-extract/extract.hpp"
#include "velmorrith/support/diag.hpp"
#include "velmorrith/support/thread.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::desktop::retrieval {

namespace shell = platform::shell;

namespace {

// Longest wait for one command's reply: the slowest is a page image (10 s) or a finish that
// loads the embedder; a reply that never comes ends the reader.
constexpr std::chrono::seconds kReplyWait{120};
// Pause between two requests for work while no file is waiting.
constexpr std::chrono::seconds kIdleRetry{1};

// An error reply is still an answer; callers test ok() apart from the missing answer that call
// returns when the wait runs out.
struct Answer {
  shell::Reply reply;
  bool ok() const { return reply.kind != shell::Reply::Kind::error; }
};

// Delivers a command and blocks the calling thread until its reply or kReplyWait. The promise is
// shared with the responder because a reply may come after the wait was given up; it then still
// finds a live promise to set.
std::optional<Answer> call(shell::App& app, std::string command, shell::Payload payload, shell::Headers headers = {}) {
  auto promise = std::make_shared<std::promise<shell::Reply>>();
  auto future = promise->get_future();
  shell::Responder responder(command, [promise](shell::Reply r) { promise->set_value(std::move(r)); });
  app.deliver(std::string(kReadingWindowLabel), command, std::move(payload), std::move(headers), std::move(responder));
  if (future.wait_for(kReplyWait) != std::future_status::ready) return std::nullopt;
  return Answer{future.get()};
}

json::Value object(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Object o;
  for (auto& [k, v] : members) o.push_back(json::Member{k, v});
  return json::Value(std::move(o));
}

// Null when the value is missing or is no string; otherwise borrowed from the value, which must
// outlive the pointer.
const std::string* text_of(const json::Value* v) { return v ? v->if_string() : nullptr; }

// Outcome of one scanned page. A skipped page has no text, no hard reason and no low-confidence
// mark. On a page that was read, low_confidence may go together with any of the hard reasons.
struct PageResult {
  std::string text;
  std::optional<std::string> hard;
  bool skipped = false;
  bool low_confidence = false;
};

class Reader {
 public:
  Reader(std::weak_ptr<shell::App> app, std::stop_token stop, const ReaderOptions& options)
      : app_(std::move(app)), stop_(std::move(stop)), options_(options) {}

  void run() {
    // The recognition under way is cut short by the reader's stop or the program's, as at its
    // deadline: a quit never waits for a page.
    std::stop_source reads_stop;
    // Both callbacks are declared after reads_stop and so are destroyed before it. A stop
    // callback's destructor waits for a call running on another thread, so neither can reach a
    // source that is gone. If the stop was already requested, the callback runs at once, here.
    std::stop_callback on_stop(stop_, [&reads_stop] { reads_stop.request_stop(); });
    std::optional<std::stop_callback<std::function<void()>>> on_exit;
    if (auto app = app_.lock()) {
      on_exit.emplace(app->stop_token(), [&reads_stop] { reads_stop.request_stop(); });
      // The pages are read in the program's document helper.
      if (auto state = app->try_state<RetrievalState>()) extraction_ = state->extraction;
    }
    const doc_extract::CancelScope cut(reads_stop.get_token());
    auto version = options_.version ? options_.version()
                                    : doc_extract::recognizer_version(doc_extract::kRecognizeTimeout, &extraction_);
    // The version is part of the engine name sent with each request and result, so without it the
    // reader ends before asking for a file.
    if (!version) {
      // A question cut short by the stop is no timeout of the engine's.
      if (reads_stop.stop_requested()) {
        support::diag("OC-03", "the page reader was stopped before the text recognizer answered");
      } else {
        support::diag("OC-03", "{}", version.error().text());
      }
      return;
    }
    // A version "5.3.0" gives "tesseract-5.3.0".
    engine_ = "tesseract-" + *version;
    while (!stopped()) {
      auto app = app_.lock();
      if (!app) return;
      auto next = call(*app, "kept_ocr_next", object({{"engine", engine_}}));
      if (!next || !next->ok()) return;
      auto plan = json::parse(next->reply.body);
      if (!plan) return;
      // A null plan means no file is waiting now. The idle command then decides: the reply "true"
      // ends the reader, any other successful reply means wait and ask again.
      if (plan->is_null()) {
        auto idle = call(*app, "kept_ocr_idle", json::Value(json::Object{}));
        if (!idle || !idle->ok() || idle->reply.body == "true") return;
        // The strong reference is dropped before the sleep; holding it would keep the application
        // alive for the whole pause.
        app.reset();
        auto clock = clock_of();
        // The sleep takes the stop token and ends the run when it returns false, as does a missing
        // clock.
        if (!clock || !clock->sleep_for(kIdleRetry, stop_)) return;
        continue;
      }
      // Released for the same reason: reading a file can take far longer than the pause, and each
      // step locks the application again for itself.
      app.reset();
      if (!read_file(*plan)) return;
    }
  }

 private:
  // Asked before each file, page and figure, and once more before a file is settled.
  bool stopped() const {
    if (stop_.stop_requested()) return true;
    auto app = app_.lock();
    return !app || app->stopping() || !app->window_exists(kReadingWindowLabel);
  }

  // Returned as a shared pointer so that the clock outlives the sleep even if the application goes
  // away meanwhile.
  std::shared_ptr<support::Clock> clock_of() const {
    auto app = app_.lock();
    if (!app) return nullptr;
    auto window = app->try_state<OcrWindow>();
    return window ? window->clock : nullptr;
  }

  // The reply must be of the bytes kind; any other outcome becomes nullopt, which read_scan counts
  // as a skipped page and read_figure as an unread figure.
  std::optional<std::string> fetch(const json::Value& file, const json::Value& has_text, const json::Value& image) {
    auto app = app_.lock();
    if (!app) return std::nullopt;
    auto r = call(*app, "kept_ocr_page_image",
                  object({{"file", file}, {"hasText", has_text}, {"image", image}}));
    if (!r || !r->ok() || r->reply.kind != shell::Reply::Kind::bytes) return std::nullopt;
    return std::move(r->reply.body);
  }

  // Whether the page has a ruled layout. A failed call is kept apart from a plain "no" here;
  // read_scan treats both as unruled, so a page is still read when the layout check fails.
  std::optional<bool> grid(const std::string& image) {
    auto app = app_.lock();
    if (!app) return std::nullopt;
    auto r = call(*app, "kept_ocr_page_layout", shell::RawBytes{image});
    if (!r || !r->ok()) return std::nullopt;
    return r->reply.body == "true";
  }

  // Turns the image into the form recognize takes. Line stripping is asked for only on scans found
  // to be ruled; figures pass false. An empty body counts as a failure, so recognize is not
  // started on nothing.
  std::optional<std::string> prepare(const std::string& image, bool strip) {
    auto app = app_.lock();
    if (!app) return std::nullopt;
    shell::Headers headers;
    headers.add("x-strip-lines", strip ? "1" : "0");
    headers.add("x-quarter-turns", "0");
    auto r = call(*app, "kept_ocr_prepared_page", shell::RawBytes{image}, std::move(headers));
    if (!r || !r->ok() || r->reply.kind != shell::Reply::Kind::bytes || r->reply.body.empty()) return std::nullopt;
    return std::move(r->reply.body);
  }

  // A recognizer given in the options replaces the document helper. The error is dropped: to the
  // callers a timeout, a cancel and a failure are all a page or figure not read.
  std::optional<doc_extract::Recognition> recognize(std::string pgm) {
    auto r = options_.recognize ? options_.recognize(std::move(pgm))
                                : doc_extract::recognize_page(std::move(pgm), doc_extract::kRecognizeTimeout, &extraction_);
    if (!r) return std::nullopt;
    return std::move(*r);
  }

  PageResult read_scan(const json::Value& file, const json::Value& has_text, const json::Value& image) {
    PageResult out;
    // Set first so that each early return below reports a skipped page; it is cleared only once
    // the recognition has succeeded.
    out.skipped = true;
    auto bytes = fetch(file, has_text, image);
    if (!bytes) return out;
    const bool ruled = grid(*bytes).value_or(false);
    auto pgm = prepare(*bytes, ruled);
    if (!pgm) return out;
    auto read = recognize(std::move(*pgm));
    if (!read) return out;
    out.skipped = false;
    out.text = std::move(read->text);
    out.low_confidence = read->mean_confidence < kUnclearConfidence;
    // The first match wins, so a page has one reason at most. A blank page is "no_text" even if
    // ruled, and a ruled page read with low confidence is "table", though read_file still counts
    // it among the low-confidence pages.
    if (unicode::trim(out.text).empty()) {
      out.hard = "no_text";
    } else if (ruled) {
      out.hard = "table";
    } else if (out.low_confidence) {
      out.hard = "unclear";
    }
    return out;
  }

  // Unlike read_scan this checks neither layout nor confidence; a figure with blank text counts as
  // unread, which marks its page as hard.
  std::optional<std::string> read_figure(const json::Value& file, const json::Value& has_text,
                                         const json::Value& image) {
    auto bytes = fetch(file, has_text, image);
    if (!bytes) return std::nullopt;
    auto pgm = prepare(*bytes, false);
    if (!pgm) return std::nullopt;
    auto read = recognize(std::move(*pgm));
    if (!read || unicode::trim(read->text).empty()) return std::nullopt;
    return std::move(read->text);
  }

  // False when the reader must end (window closed, application gone).
  bool read_file(const json::Value& plan) {
    // The plan's keys are in snake case, the commands' in camel case. This one object goes with
    // each image request and with the final result, so they all name the same file and content
    // hash.
    const json::Value file = object({{"sourceId", *text_of(plan.find("source_id"))},
                                     {"relativePath", *text_of(plan.find("relative_path"))},
                                     {"contentHash", *text_of(plan.find("content_hash"))}});
    const json::Value* has_text = plan.find("has_text");
    const json::Value* pages = plan.find("pages");
    if (has_text == nullptr || pages == nullptr || !pages->is_array()) return false;
    std::vector<std::string> texts;
    json::Array hard;
    std::uint32_t low = 0, skipped = 0;
    for (const json::Value& page : *pages->if_array()) {
      if (stopped()) return false;
      const std::string* kind = text_of(page.find("kind"));
      const auto number = page.find("page") ? page.find("page")->as_uint64() : std::nullopt;
      // Page numbers start at 1, and the upper bound limits how far the resize below can grow the
      // list. A malformed page ends the reader with nothing settled for this file.
      if (kind == nullptr || !number || *number == 0 || *number > 100'000) return false;
      // Pages may come in any order or with gaps: if page 3 comes first, the list grows to three
      // entries, its text goes to index 2, and the first two stay empty until filled.
      if (texts.size() < *number) texts.resize(*number);
      std::string& text = texts[*number - 1];
      if (*kind == "skipped") {
        ++skipped;
      } else if (*kind == "image") {
        PageResult r = read_scan(file, *has_text, *page.find("image"));
        if (r.skipped) ++skipped;
        if (r.low_confidence && !r.skipped) ++low;
        text = std::move(r.text);
        if (r.hard) hard.push_back(object({{"page", *number}, {"reason", *r.hard}}));
      } else if (*kind == "text") {
        // The page's own text comes first; words read from its figures are appended in plan order.
        if (const std::string* own = text_of(page.find("text"))) text = *own;
        bool figure_unread = false;
        if (const json::Value* figures = page.find("figures"); figures && figures->is_array()) {
          for (const json::Value& figure : *figures->if_array()) {
            const json::Value* image = figure.find("image");
            // A figure without an image gives nothing to read and does not mark the page as hard.
            if (image == nullptr || image->is_null()) continue;
            if (stopped()) return false;
            if (auto words = read_figure(file, *has_text, *image)) {
              // "Intro" and "Axis" become two lines, while "Intro\n" gets no second line break.
              if (!text.empty() && !text.ends_with('\n')) text += '\n';
              text += *words;
            } else {
              figure_unread = true;
            }
          }
        }
        // One entry per page however many figures failed; words from the figures that were read
        // stay in the text.
        if (figure_unread) hard.push_back(object({{"page", *number}, {"reason", "figure"}}));
      }
    }
    // A page the stop cut short is no unreadable page: the file is left waiting for the next
    // start rather than settled with that page skipped.
    if (stopped()) return false;
    // Entry i holds page i + 1, so empty texts must be kept or later pages would shift.
    json::Array page_texts;
    for (auto& t : texts) page_texts.emplace_back(std::move(t));
    auto app = app_.lock();
    if (!app) return false;
    auto done = call(*app, "kept_ocr_finish",
                     object({{"result", object({{"file", file},
                                                {"pages", json::Value(std::move(page_texts))},
                                                {"engine", engine_},
                                                {"hardPages", json::Value(std::move(hard))},
                                                {"lowConfidencePages", low},
                                                {"skippedPages", skipped}})}}));
    // A failed finish is only logged. Returning true lets the loop go on and ask for the next
    // file.
    if (!done || !done->ok()) support::diag("OC-04", "{}", done ? done->reply.body : "no reply");
    return true;
  }

  std::weak_ptr<shell::App> app_;
  std::stop_token stop_;
  // Held by reference, so the options must outlive the run; the thread started by start_ocr_reader
  // owns its own copy for this.
  const ReaderOptions& options_;
  // Stays at its defaults when the application has no RetrievalState.
  doc_extract::RunnerConfig extraction_;
  std::string engine_;
};

}  // namespace

// Runs the reader on the calling thread and returns when it has ended, for whatever reason.
void run_ocr_reader(std::weak_ptr<shell::App> app, std::stop_token stop, const ReaderOptions& options) {
  Reader(std::move(app), std::move(stop), options).run();
}

// Does nothing when the application has no OcrWorker, since there would be no owner for the
// thread.
void start_ocr_reader(shell::App& app, ReaderOptions options) {
  auto worker = app.try_state<OcrWorker>();
  if (!worker) return;
  // The thread gets only a weak reference, so a running reader does not by itself keep the
  // application alive.
  std::weak_ptr<shell::App> weak = app.handle();
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto t = support::spawn_named("kept-ocr-reader", [weak, done, options = std::move(options)](std::stop_token stop) {
    run_ocr_reader(weak, std::move(stop), options);
    // Set once the run is over. The release order lets whoever loads the flag with acquire see
    // everything the reader wrote before it.
    done->store(true, std::memory_order_release);
  });
  if (!t) {
    support::diag("OC-03", "{}", t.error().message);
    return;
  }
  // The worker gets the thread and its flag together; on a failed start it gets neither and is
  // left as it was.
  worker->set_reader(std::move(*t), std::move(done));
}

}  // namespace velmorrith::desktop::retrieval
