// The child side: velmorrith-extract. Fences itself in with resource limits and serves
// requests (a reader, or a PDF page-image request), each in a fresh child process of its own
// that maps the document from fd 3 and writes the answer to its output (see helper.hpp).
#include <linux/landlock.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "protocol.hpp"
#include "recognize_helper.hpp"
#include "readers.hpp"
#include "text_util.hpp"
#include "velmorrith/doc-extract/helper.hpp"
#include "velmorrith/doc-extract/pdf_images.hpp"
#include "velmorrith/support/file_io.hpp"
#include "velmorrith/support/try.hpp"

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
  bool serve = false;                // --serve: the control socket on fd 3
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
    if (a == "--serve") {
      o.serve = true;
      continue;
    }
    return false;
  }
  for (++i; i < argc; ++i) o.request.emplace_back(argv[i]);
  return o.serve ? o.request.empty() : !o.request.empty();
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
  VEL_TRY(result);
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
  VEL_TRY(plan);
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
  VEL_TRY(rendered);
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
    {"recognize", &handle_recognize},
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

// Parses a request's own limits and arguments, as the server receives them: NUL-terminated
// fields "memory limit", "CPU seconds", "test fault", then the request's name and arguments.
std::optional<Options> parse_request_message(std::string_view message) {
  std::vector<std::string_view> fields;
  while (!message.empty()) {
    const std::size_t end = message.find('\0');
    if (end == std::string_view::npos) return std::nullopt;
    fields.push_back(message.substr(0, end));
    message.remove_prefix(end + 1);
  }
  if (fields.size() < 4) return std::nullopt;
  Options o;
  const auto memory = parse_u64(fields[0]);
  const auto cpu = parse_u64(fields[1]);
  if (!memory || !cpu) return std::nullopt;
  o.memory_limit = *memory;
  o.cpu_seconds = *cpu;
  o.test_fault = std::string(fields[2]);
  for (std::size_t i = 3; i < fields.size(); ++i) o.request.emplace_back(fields[i]);
  return o;
}

// One request, in a process of its own: its limits first, then the document from fd 3, the
// answer on fd 1. Returns the exit code.
int serve_request(const Options& o, const HelperHooks* hooks) {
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
  // Only a few files can be open at once (the PDF stack reads its data files).
  set_limit(RLIMIT_NOFILE, kMaxOpenFiles, kMaxOpenFiles);

  if (!o.test_fault.empty()) {
    // The shipped helper has no switches at all: a request that names one is refused.
    if (hooks == nullptr || hooks->run_test_fault == nullptr) return kExitUsage;
    if (const int code = hooks->run_test_fault(o.test_fault); code >= 0) return code;
  }

  const auto handler = handler_for(o.request[0]);
  if (!handler) return kExitUsage;
  const std::vector<std::string> args(o.request.begin() + 1, o.request.end());
  // Running out of the address space allowed is the file's cost, told as such; the memory the
  // reader held is free again once the exception has left it.
  auto body = [&]() -> std::expected<std::string, ExtractError> {
    try {
      return (*handler)(args, std::string_view(data, size));
    } catch (const std::bad_alloc&) {
      return std::unexpected(out_of_memory());
    }
  }();
  const std::string answer = body ? protocol::frame_success(*body) : protocol::frame_error(body.error());
  if (!velmorrith::support::write_all(1, answer)) return kExitIo;
  // The caller has the whole answer as soon as the output closes, not only once this process
  // has been torn down.
  ::close(1);
  return 0;
}

// What holds for every request and never changes: set once, inherited by every child.
void fence_in() {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  set_limit(RLIMIT_CORE, 0, 0);
  // From here on no file can be created or written.
  forbid_file_changes();
  set_limit(RLIMIT_FSIZE, 0, 0);
}

int run_once(const Options& o, const HelperHooks* hooks) {
  // Die with the parent, and give up if it is already gone.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (o.parent != 0 && ::getppid() != o.parent) return kExitOrphaned;
  fence_in();
  return serve_request(o, hooks);
}

// ---- The server ------------------------------------------------------------------------

int pidfd_open_compat(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

// Runs every reader once on a tiny document, so that what each loads and resolves on first
// use (relocations, Unicode tables, the PDF stack's global state) is done before the first
// fork and shared by every child.
void warm_up() {
  static constexpr std::string_view kPdf =
      "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 "
      ">>\nendobj\n3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R /Resources << "
      "/Font << /F1 5 0 R >> >> >>\nendobj\n4 0 obj\n<< /Length 36 >>\nstream\nBT /F1 12 Tf 20 100 Td (warm) Tj ET\n"
      "endstream\nendobj\n5 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>\nendobj\ntrailer\n<< "
      "/Size 6 /Root 1 0 R >>\n%%EOF\n";
  const std::pair<std::string_view, std::string_view> samples[] = {
      {"csv", "a,b\n1,2\n"},
      {"html", "<html><body><h1>T\xE2\x80\x83</h1><p>x</p><table><tr><td>a</td></tr></table></body></html>"},
      {"rtf", "{\\rtf1 warm\\par}"},
      {"docx", ""},
      {"pdf", kPdf},
  };
  for (const auto& [format, bytes] : samples) {
    try {
      if (auto reader = reader_for(format)) (void)protocol::encode_document((*reader)(bytes).value_or(ExtractedDocument{}));
    } catch (...) {
      // Warming up is only for speed.
    }
  }
}

struct Running {
  pid_t pid = -1;
  int answer = -1;  // the request's answer socket
  int pidfd = -1;
  bool caller_gone = false;
};

// Receives one request: its message and its three descriptors (answer socket, document,
// output). False when the control socket closed.
bool receive_request(int control, std::string& message, int fds[3], bool& valid) {
  char buf[65536];
  alignas(cmsghdr) char control_buf[CMSG_SPACE(sizeof(int) * 3)];
  iovec iov{buf, sizeof buf};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control_buf;
  msg.msg_controllen = sizeof control_buf;
  ssize_t n;
  do {
    n = ::recvmsg(control, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  int got = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    const int* in = reinterpret_cast<const int*>(CMSG_DATA(c));
    for (std::size_t i = 0; i < count; ++i) {
      if (got < 3) fds[got++] = in[i];
      else ::close(in[i]);
    }
  }
  valid = got == 3 && (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) == 0;
  if (!valid) {
    for (int i = 0; i < got; ++i) ::close(fds[i]);
  }
  message.assign(buf, static_cast<std::size_t>(n));
  return true;
}

// The request's child: dies with the server, runs in a process group of its own so that the
// server can end it and anything it started, and serves the one request.
[[noreturn]] void request_child(pid_t server, const Options& o, const int fds[3], const HelperHooks* hooks) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != server) ::_exit(kExitOrphaned);
  // The output on 1, the document on 3, nothing else (the control socket and the other
  // requests' descriptors included).
  if (::dup2(fds[2], 1) < 0 || ::dup2(fds[1], 3) < 0) ::_exit(kExitIo);
  ::close_range(4, ~0u, 0);
  int code = kExitFault;
  try {
    code = serve_request(o, hooks);
  } catch (...) {
    code = kExitFault;
  }
  ::_exit(code);
}

void end_group(const Running& r) {
  ::kill(-r.pid, SIGKILL);
  ::kill(r.pid, SIGKILL);
}

int serve(const Options& server_options, const HelperHooks* hooks) {
  const int control = 3;
  if (server_options.parent != 0 && ::getppid() != server_options.parent) return kExitOrphaned;
  fence_in();
  warm_up();
  const pid_t self = ::getpid();
  std::vector<Running> running;
  bool control_open = true;
  while (control_open || !running.empty()) {
    std::vector<pollfd> fds;
    fds.push_back({control_open ? control : -1, POLLIN, 0});
    for (const Running& r : running) {
      fds.push_back({r.caller_gone ? -1 : r.answer, POLLIN, 0});
      fds.push_back({r.pidfd, POLLIN, 0});
    }
    const bool polling_children = std::any_of(running.begin(), running.end(), [](const Running& r) { return r.pidfd < 0; });
    const int ready = ::poll(fds.data(), fds.size(), polling_children ? 10 : -1);
    if (ready < 0 && errno != EINTR) return kExitIo;

    // Requests and callers that stopped waiting.
    for (std::size_t i = 0; i < running.size(); ++i) {
      Running& r = running[i];
      const short ev = fds[1 + 2 * i].revents;
      if (ev == 0 || r.caller_gone) continue;
      char c = 0;
      const ssize_t n = ::recv(r.answer, &c, 1, MSG_DONTWAIT);
      if (n > 0 || n == 0 || (ev & (POLLHUP | POLLERR)) != 0) {
        // "k": the caller's deadline ran out; end of file: the caller is gone.
        if (n <= 0) r.caller_gone = true;
        end_group(r);
      }
    }
    // Children that ended: their group goes too, then they are reaped and the caller told.
    for (auto it = running.begin(); it != running.end();) {
      siginfo_t info{};
      const bool ended = ::waitid(P_PID, static_cast<id_t>(it->pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                         info.si_pid == it->pid;
      if (!ended) {
        ++it;
        continue;
      }
      ::kill(-it->pid, SIGKILL);
      int status = 0;
      while (::waitpid(it->pid, &status, 0) < 0 && errno == EINTR) {
      }
      if (!it->caller_gone) ::send(it->answer, &status, sizeof status, MSG_DONTWAIT | MSG_NOSIGNAL);
      ::close(it->answer);
      if (it->pidfd >= 0) ::close(it->pidfd);
      it = running.erase(it);
    }

    if (control_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      std::string message;
      int passed[3] = {-1, -1, -1};
      bool valid = false;
      if (!receive_request(control, message, passed, valid)) {
        control_open = false;  // the program is gone or done: finish what runs, then exit
        continue;
      }
      if (!valid) continue;
      auto request = parse_request_message(message);
      if (!request || request->request.empty()) {
        for (int fd : passed) ::close(fd);
        continue;
      }
      const pid_t pid = ::fork();
      if (pid == 0) request_child(self, *request, passed, hooks);
      ::close(passed[1]);
      ::close(passed[2]);
      if (pid < 0) {
        ::close(passed[0]);  // the caller sees its answer socket close: a helper fault
        continue;
      }
      ::setpgid(pid, pid);  // also here, so that the group exists before anyone signals it
      // Tells the caller that the request has its child (a one-byte message; the report of
      // the child's end is the wait status).
      const char started = 's';
      ::send(passed[0], &started, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
      running.push_back({pid, passed[0], pidfd_open_compat(pid), false});
    }
  }
  return 0;
}

}  // namespace

int helper_main(int argc, char** argv, const HelperHooks* hooks) {
  Options options;
  if (!parse_options(argc, argv, options) || (!options.test_fault.empty() && hooks == nullptr)) {
    std::fputs("velmorrith-extract is started by Velmorrith to read documents; it is not meant to be run by hand\n",
               stderr);
    return kExitUsage;
  }
  try {
    return options.serve ? serve(options, hooks) : run_once(options, hooks);
  } catch (...) {
    // A reader that throws (out of memory under the limit, a broken invariant) is a fault of
    // this one extraction; the parent reports it without an answer.
    return kExitFault;
  }
}

}  // namespace velmorrith::doc_extract
