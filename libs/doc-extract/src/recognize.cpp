// Page recognition: the parent's call, and the request the helper's child serves.
//
// The engine is loaded with dlopen in the request's child only, after the fork: the helper
// server and every extraction child start without it, and a crash or hang inside the engine
// ends one page, never the program.

#include <dlfcn.h>
#include <stdlib.h>

#include <charconv>
#include <cstring>

#include "protocol.hpp"
#include "recognize_helper.hpp"
#include "runner.hpp"
#include "velmorrith/doc-extract/page_layout.hpp"
#include "velmorrith/doc-extract/recognize.hpp"
#include "velmorrith/support/unicode.hpp"
#include "velmorrith/support/try.hpp"

namespace velmorrith::doc_extract {

namespace {

// Stands for a body that decode refuses; errors that the helper itself reports reach the caller as
// they are.
ExtractError helper_fault() { return ExtractError::parse("extractor thread panicked"); }

std::expected<std::string, ExtractError> run_recognize(std::string_view image, std::chrono::nanoseconds timeout,
                                                       const RunnerConfig* runner) {
  // Taken before the image is copied into the memory file and handed on, so the runner learns when
  // the call began, not when the copy was done.
  const CallStart called = std::chrono::steady_clock::now();
  auto fd = memory_file_from(image);
  if (!fd) return std::unexpected(ExtractError::parse("could not hand the page to the recognition helper: " + fd.error()));
  return run_helper_request(*fd, image.size(), {"recognize"}, timeout, runner, nullptr, called);
}

// "<confidence>\n<version>\n<text>", every part checked before it is trusted.
std::optional<Recognition> decode(std::string_view body) {
  // Only the first two line breaks separate parts; later ones belong to the text.
  // "87\nv1\nHello\nworld" has its breaks at 2 and 5 and leaves "Hello\nworld" as the text.
  const std::size_t a = body.find('\n');
  if (a == std::string_view::npos) return std::nullopt;
  const std::size_t b = body.find('\n', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  Recognition r;
  const std::string_view conf = body.substr(0, a);
  auto [end, ec] = std::from_chars(conf.data(), conf.data() + conf.size(), r.mean_confidence);
  // from_chars stops at the first character it can't use and still reports success, so the end is
  // compared too: "87x" is refused.
  if (ec != std::errc() || end != conf.data() + conf.size() || r.mean_confidence < 0 || r.mean_confidence > 100) {
    return std::nullopt;
  }
  r.engine_version = std::string(body.substr(a + 1, b - a - 1));
  if (r.engine_version.empty() || r.engine_version.size() > 64) return std::nullopt;
  // Only printable ASCII without spaces is accepted in a version of 1 to 64 characters.
  for (char c : r.engine_version) {
    if (c <= ' ' || c > '~') return std::nullopt;
  }
  // Invalid UTF-8 is mended here rather than refused, so a bad byte doesn't cost the whole page.
  r.text = unicode::sanitize_utf8(body.substr(b + 1));
  return r;
}

// ---- the engine's C interface, looked up by name in the child

struct Engine;
// The function pointers point into `lib`, so the library has to stay loaded while they are used.
// dlsym yields bare addresses: nothing checks these signatures against the library, and a wrong
// one would only show when called.
struct Api {
  void* lib = nullptr;
  const char* (*version)() = nullptr;
  Engine* (*create)() = nullptr;
  int (*init)(Engine*, const char*, const char*) = nullptr;
  void (*set_page_seg_mode)(Engine*, int) = nullptr;
  void (*set_image)(Engine*, const unsigned char*, int, int, int, int) = nullptr;
  void (*set_resolution)(Engine*, int) = nullptr;
  char* (*text)(Engine*) = nullptr;
  int (*mean_conf)(Engine*) = nullptr;
  void (*delete_text)(const char*) = nullptr;
  void (*end)(Engine*) = nullptr;
  void (*destroy)(Engine*) = nullptr;
};

// F is deduced from the field, so the address is cast to the signature declared in Api.
template <class F>
bool bind(void* lib, F& f, const char* name) {
  f = reinterpret_cast<F>(::dlsym(lib, name));
  return f != nullptr;
}

std::expected<Api, ExtractError> load_engine() {
  // One thread per page: the child has its own CPU limit, and pages are read one at a time.
  ::setenv("OMP_THREAD_LIMIT", "1", 1);
  Api api;
  // RTLD_NOW resolves the functions at load time, so an unresolved one fails here and not in the
  // middle of a page. RTLD_LOCAL keeps the engine's symbols from serving libraries loaded later.
  api.lib = ::dlopen("libtesseract.so.5", RTLD_NOW | RTLD_LOCAL);
  if (api.lib == nullptr) return std::unexpected(ExtractError::parse("the text recognition engine is not installed"));
  // One missing name rejects the engine as a whole, so the calls in handle_recognize need no null
  // checks of their pointers.
  const bool ok = bind(api.lib, api.version, "TessVersion") && bind(api.lib, api.create, "TessBaseAPICreate") &&
                  bind(api.lib, api.init, "TessBaseAPIInit3") &&
                  bind(api.lib, api.set_page_seg_mode, "TessBaseAPISetPageSegMode") &&
                  bind(api.lib, api.set_image, "TessBaseAPISetImage") &&
                  bind(api.lib, api.set_resolution, "TessBaseAPISetSourceResolution") &&
                  bind(api.lib, api.text, "TessBaseAPIGetUTF8Text") &&
                  bind(api.lib, api.mean_conf, "TessBaseAPIMeanTextConf") &&
                  bind(api.lib, api.delete_text, "TessDeleteText") && bind(api.lib, api.end, "TessBaseAPIEnd") &&
                  bind(api.lib, api.destroy, "TessBaseAPIDelete");
  if (!ok) return std::unexpected(ExtractError::parse("the text recognition engine is not usable"));
  return api;
}

constexpr int kAutoPageSegmentation = 3;  // the engine's own default for whole pages
constexpr int kAssumedResolution = 300;   // page renders carry no resolution of their own

}  // namespace

std::expected<std::string, ExtractError> handle_recognize(const std::vector<std::string>& args, std::string_view input) {
  if (!args.empty()) return std::unexpected(ExtractError::parse("bad recognize request"));
  auto api = load_engine();
  VEL_TRY(api);
  const std::string version = api->version();
  // The form that recognizer_version asks for. It is answered before an engine is created, so it
  // works without the language data. Confidence 0 and an empty text keep the three parts that
  // decode expects.
  if (input.empty()) return "0\n" + version + "\n";
  auto page = page_layout::decode_grey_image(input, page_layout::DEFAULT_MAX_PIXELS);
  if (!page) return std::unexpected(ExtractError::parse(page.error()));
  if (page->width == 0 || page->height == 0) return "0\n" + version + "\n";
  Engine* engine = api->create();
  // The null data path leaves it to the engine to find its language data; any result but 0 means
  // failure.
  if (engine == nullptr || api->init(engine, nullptr, "eng") != 0) {
    return std::unexpected(ExtractError::parse("the English data of the text recognition engine is missing"));
  }
  api->set_page_seg_mode(engine, kAutoPageSegmentation);
  // One byte per pixel and a row step equal to the width: the grey pixels lie row after row
  // without padding.
  api->set_image(engine, page->pixels.data(), static_cast<int>(page->width), static_cast<int>(page->height), 1,
                 static_cast<int>(page->width));
  // The resolution belongs to the current image, so it is set after set_image and before the text
  // is asked for.
  api->set_resolution(engine, kAssumedResolution);
  char* text = api->text(engine);
  // Read after text(), which is the call that runs the recognition.
  int conf = api->mean_conf(engine);
  // Clamped because decode refuses a confidence outside 0 to 100; -1 becomes 0.
  std::string out = std::to_string(conf < 0 ? 0 : conf > 100 ? 100 : conf) + "\n" + version + "\n";
  if (text != nullptr) {
    out += text;
    // The engine allocated the text, so its own function must release it, after the copy into
    // `out`. A null text just leaves the last part empty.
    api->delete_text(text);
  }
  api->end(engine);
  api->destroy(engine);
  return out;
}

std::expected<Recognition, ExtractError> recognize_page(std::string image, std::chrono::nanoseconds timeout,
                                                        const RunnerConfig* runner) {
  auto body = run_recognize(image, timeout, runner);
  VEL_TRY(body);
  auto r = decode(*body);
  if (!r) return std::unexpected(helper_fault());
  return std::move(*r);
}

// Sends an empty image through the normal page route, so the version has passed the checks in
// decode, and a missing engine shows up as an error here.
std::expected<std::string, ExtractError> recognizer_version(std::chrono::nanoseconds timeout,
                                                           const RunnerConfig* runner) {
  auto r = recognize_page(std::string(), timeout, runner);
  VEL_TRY(r);
  return std::move(r->engine_version);
}

}  // namespace velmorrith::doc_extract
