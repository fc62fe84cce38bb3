// The child side: velmorrith-extract. Fences itself in with resource limits, maps the document
// from fd 3, serves one request (a reader, or a PDF page-image request) and writes the answer
// to standard output.
#include <linux/landlock.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "protocol.hpp"
#include "readers.hpp"
#include "text_util.hpp"
#include "velmorrith/doc-extract/helper.hpp"
#include "velmorrith/doc-extract/pdf_images.hpp"

namespace velmorrith::doc_extract {

namespace {

constexpr int kExitUsage = 64;
constexpr int kExitFault = 70;
constexpr int kExitIo = 71;
constexpr int kExitOrphaned = 75;
constexpr rlim_t kMaxOpenFiles = 64;

#ifdef VELMORRITH_SANITIZE
// Sanitizer runtimes reserve terabytes of address space for their shadow memory.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

struct Options {
  std::uint64_t memory_limit = 0;
  std::uint64_t cpu_seconds = 0;
  long parent = 0;
  std::string test_fault;
  std::vector<std::string> request;  // after "--": the request's name and arguments
};

bool parse_number_option(std::string_view arg, std::string_view key, std::uint64_t& out) {
  if (!arg.starts_with(key)) return false;
  const auto v = parse_u64(arg.substr(key.size()));
  if (!v) return false;
  out = *v;
  return true;
}

bool parse_options(int argc, char** argv, Options& o) {
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--") break;
    std::uint64_t parent = 0;
    if (parse_number_option(a, "--memory-limit=", o.memory_limit)) continue;
    if (parse_number_option(a, "--cpu-seconds=", o.cpu_seconds)) continue;
    if (parse_number_option(a, "--parent=", parent)) {
      o.parent = static_cast<long>(parent);
      continue;
    }
    if (a.starts_with("--test-fault=")) {
      o.test_fault = std::string(a.substr(13));
      continue;
    }
    return false;
  }
  for (++i; i < argc; ++i) o.request.emplace_back(argv[i]);
  return !o.request.empty();
}

// The requests the helper serves: each takes its arguments and the document's bytes and gives
// the success body of its answer (see protocol.hpp) or an ExtractError.
using Handler = std::expected<std::string, ExtractError> (*)(const std::vector<std::string>& args,
                                                             std::string_view input);

// "extract <format>": the reader of the extension table.
std::expected<std::string, ExtractError> handle_extract(const std::vector<std::string>& args, std::string_view input) {
  if (args.size() != 1) return std::unexpected(ExtractError::parse("bad extract request"));
  const auto reader = reader_for(args[0]);
  if (!reader) return std::unexpected(ExtractError::unsupported(args[0]));
  auto result = protocol::enforce_result_caps((*reader)(input));
  if (!result) return std::unexpected(std::move(result.error()));
  return protocol::encode_document(*result);
}

// The document of the page-image requests: the PDF's first `pdf_bytes` bytes, then one byte
// per page (1: the page has text, 0: it has none).
struct PdfWithFlags {
  std::string_view pdf;
  std::vector<std::string> page_texts;
};

std::optional<PdfWithFlags> split_pdf_and_flags(std::string_view pdf_bytes_arg, std::string_view input) {
  const auto pdf_bytes = parse_u64(pdf_bytes_arg);
  if (!pdf_bytes || *pdf_bytes > input.size()) return std::nullopt;
  const std::string_view flag_bytes = input.substr(static_cast<std::size_t>(*pdf_bytes));
  const std::unique_ptr<bool[]> flags(new bool[flag_bytes.size() + 1]);
  for (std::size_t i = 0; i < flag_bytes.size(); ++i) {
    if (flag_bytes[i] != '\0' && flag_bytes[i] != '\1') return std::nullopt;
    flags[i] = flag_bytes[i] == '\1';
  }
  return PdfWithFlags{input.substr(0, static_cast<std::size_t>(*pdf_bytes)),
                      pdf_images::page_texts_from_flags(std::span<const bool>(flags.get(), flag_bytes.size()))};
}

std::optional<pdf_images::ImageLimits> parse_image_limits(const std::vector<std::string>& args, std::size_t at) {
  const auto pages = parse_u64(args[at]);
  const auto figures = parse_u64(args[at + 1]);
  const auto pixels = parse_u64(args[at + 2]);
  if (!pages || !figures || !pixels) return std::nullopt;
  return pdf_images::ImageLimits{*pages, *figures, *pixels};
}

// "plan-images <pdf bytes> <page limit> <figure limit> <max pixels>": the scans and figures
// text recognition could read.
std::expected<std::string, ExtractError> handle_plan_images(const std::vector<std::string>& args,
                                                            std::string_view input) {
  const auto doc = args.size() == 4 ? split_pdf_and_flags(args[0], input) : std::nullopt;
  const auto limits = doc ? parse_image_limits(args, 1) : std::nullopt;
  if (!limits) return std::unexpected(ExtractError::parse("bad plan-images request"));
  auto plan = pdf_images::plan_images(doc->pdf, doc->page_texts, *limits);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return protocol::encode_plan(*plan);
}

// "render-image <pdf bytes> <page limit> <figure limit> <max pixels> <figure 0|1> <index>": one
// entry of the plan, decoded.
std::expected<std::string, ExtractError> handle_render_image(const std::vector<std::string>& args,
                                                             std::string_view input) {
  const auto doc = args.size() == 6 ? split_pdf_and_flags(args[0], input) : std::nullopt;
  const auto limits = doc ? parse_image_limits(args, 1) : std::nullopt;
  const auto figure = limits ? parse_u64(args[4]) : std::nullopt;
  const auto index = figure ? parse_u64(args[5]) : std::nullopt;
  if (!index || *figure > 1) return std::unexpected(ExtractError::parse("bad render-image request"));
  auto rendered = pdf_images::render_planned_image(doc->pdf, doc->page_texts, *limits, *figure == 1, *index);
  if (!rendered) return std::unexpected(std::move(rendered.error()));
  if (*rendered && (*rendered)->kind == pdf_images::PageImageOutcome::Kind::Pending) {
    // The walk decodes its target; an undecoded target is a fault of the walk, not of the file.
    return std::unexpected(ExtractError::parse("the page image was not produced"));
  }
  return protocol::encode_rendered(*rendered);
}

struct Request {
  std::string_view name;
  Handler handler;
};
constexpr Request kRequests[] = {
    {"extract", &handle_extract},
    {"plan-images", &handle_plan_images},
    {"render-image", &handle_render_image},
};

std::optional<Handler> handler_for(std::string_view name) {
  for (const auto& r : kRequests) {
    if (r.name == name) return r.handler;
  }
  return std::nullopt;
}

bool set_limit(int resource, rlim_t soft, rlim_t hard) {
  const rlimit lim{soft, hard};
  return ::setrlimit(resource, &lim) == 0;
}

// Forbids creating, writing, truncating, renaming or removing any file from here on (Linux
// Landlock, unprivileged). Reading stays allowed: the PDF stack reads its data files. Returns
// false when the kernel has no Landlock; the file-size limit then still keeps every file empty.
bool forbid_file_changes() {
#ifdef SYS_landlock_create_ruleset
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 1) return false;
  landlock_ruleset_attr attr{};
  attr.handled_access_fs = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                           LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
                           LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                           LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
                           LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
  if (abi >= 2) attr.handled_access_fs |= 1ULL << 13;  // REFER
  if (abi >= 3) attr.handled_access_fs |= 1ULL << 14;  // TRUNCATE
  const int ruleset = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0));
  if (ruleset < 0) return false;
  // No rule grants any of the handled rights anywhere.
  const bool ok = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
                  ::syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
  ::close(ruleset);
  return ok;
#else
  return false;
#endif
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Switches that make the helper misbehave on purpose, for the runner's tests. Returns an exit
// code when the switch ends the run, or -1 to go on with the real work.
int run_test_fault(const std::string& fault) {
#ifdef VELMORRITH_EXTRACT_TEST_HOOKS
  if (fault == "loop") {
    volatile std::uint64_t spin = 0;
    for (;;) spin = spin + 1;
  }
  if (fault == "segv") {
    ::raise(SIGSEGV);
    return kExitFault;
  }
  if (fault == "abort") std::abort();
  if (fault == "exit") return 3;
  if (fault == "alloc") {
    std::vector<std::unique_ptr<char[]>> hog;
    for (;;) {
      hog.emplace_back(new char[64u << 20]);  // ends in std::bad_alloc under the limit
      hog.back()[0] = '\1';
    }
  }
  if (fault == "garbage") {
    // Well framed, but with a status byte that means nothing.
    const std::string answer = std::string("VXR3") + std::string("\x07\0\0\0\0\0\0\0", 8) + "garbageEND!";
    return write_all(1, answer) ? 0 : kExitIo;
  }
  if (fault == "flood") {
    const std::string chunk(1 << 20, 'x');
    for (;;) {
      if (!write_all(1, chunk)) return kExitIo;
    }
  }
  if (fault == "close-and-loop") {
    ::close(1);
    volatile std::uint64_t spin = 0;
    for (;;) spin = spin + 1;
  }
  if (fault == "orphan") {
    // A grandchild that holds the output open and would outlive the helper.
    if (::fork() == 0) {
      for (;;) ::pause();
    }
    return -1;
  }
  if (fault.starts_with("hold-ms=")) {
    if (auto ms = parse_u64(std::string_view(fault).substr(8))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(*ms));
    }
    return -1;
  }
  if (fault.starts_with("write-file=")) {
    // Tries to create a file; the helper must not be able to.
    std::FILE* f = std::fopen(fault.substr(11).c_str(), "w");
    const bool created = f != nullptr && std::fputs("x", f) >= 0 && std::fflush(f) == 0;
    if (f != nullptr) std::fclose(f);
    return created ? 0 : 4;
  }
#else
  (void)fault;
#endif
  return -1;
}

int run(const Options& o) {
  // Die with the parent, and give up if it is already gone.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (o.parent != 0 && ::getppid() != o.parent) return kExitOrphaned;
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);

  set_limit(RLIMIT_CORE, 0, 0);
  if (!kSanitized && o.memory_limit != 0) {
    if (!set_limit(RLIMIT_AS, o.memory_limit, o.memory_limit)) return kExitFault;
  }
  if (o.cpu_seconds != 0) {
    if (!set_limit(RLIMIT_CPU, o.cpu_seconds, o.cpu_seconds + 1)) return kExitFault;
  }

  struct stat st {};
  if (::fstat(3, &st) != 0) return kExitIo;
  const std::size_t size = static_cast<std::size_t>(st.st_size);
  const char* data = "";
  if (size > 0) {
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, 3, 0);
    if (mapped == MAP_FAILED) return kExitIo;
    data = static_cast<const char*>(mapped);
  }
  ::close(3);
  // From here on no file can be created or written, and only a few can be open at once (the
  // PDF stack reads its data files).
  forbid_file_changes();
  set_limit(RLIMIT_NOFILE, kMaxOpenFiles, kMaxOpenFiles);
  set_limit(RLIMIT_FSIZE, 0, 0);

  if (!o.test_fault.empty()) {
    if (const int code = run_test_fault(o.test_fault); code >= 0) return code;
  }

  const auto handler = handler_for(o.request[0]);
  if (!handler) return kExitUsage;
  const std::vector<std::string> args(o.request.begin() + 1, o.request.end());
  auto body = (*handler)(args, std::string_view(data, size));
  const std::string answer = body ? protocol::frame_success(*body) : protocol::frame_error(body.error());
  return write_all(1, answer) ? 0 : kExitIo;
}

}  // namespace

int helper_main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, options)) {
    std::fputs("velmorrith-extract is started by Velmorrith to read one document; it is not meant to be run by hand\n",
               stderr);
    return kExitUsage;
  }
  try {
    return run(options);
  } catch (...) {
    // A reader that throws (out of memory under the limit, a broken invariant) is a fault of
    // this one extraction; the parent reports it without an answer.
    return kExitFault;
  }
}

}  // namespace velmorrith::doc_extract
