/*
 * Installs the four speech model files under a models folder, finds them again and checks them
 * against their pinned SHA-256 hashes. Presence is judged by name alone: fetch_local_speech_model
 * returns at once when the four names exist, and otherwise downloads the missing ones one at a
 * time under a process-wide lock. A download reaches its final name after its hash matches, by way
 * of a partial file. Content already on disk is hashed by verify_speech_model_files, while
 * speech_model_files_identity gives a cheap stamp from file metadata. Both long jobs report
 * progress against the sum of the declared sizes.
 */
#include "velmorrith/transcription/speech_model.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "velmorrith/egress/fetch.hpp"
#include "velmorrith/support/diag.hpp"
#include "velmorrith/support/file_io.hpp"
#include "velmorrith/support/hash.hpp"
#include "velmorrith/support/shared_disk_read.hpp"
#include "velmorrith/support/unique_fd.hpp"

#ifndef VELMORRITH_SPEECH_MODEL_UPSTREAM
#define VELMORRITH_SPEECH_MODEL_UPSTREAM ""
#endif
#ifndef VELMORRITH_DOWNLOAD_HOST
#define VELMORRITH_DOWNLOAD_HOST "https://downloads.velmorrith.com"
#endif
#ifndef VELMORRITH_STORAGE_MIRROR
#define VELMORRITH_STORAGE_MIRROR "https://mirror.velmorrith.com"
#endif
// The pins are the build's (cmake/deployment.cmake); a bare compile carries none.
#ifndef VELMORRITH_PIN_SPEECH_ENCODER
#define VELMORRITH_PIN_SPEECH_ENCODER ""
#endif
#ifndef VELMORRITH_PIN_SPEECH_DECODER
#define VELMORRITH_PIN_SPEECH_DECODER ""
#endif
#ifndef VELMORRITH_PIN_SPEECH_JOINER
#define VELMORRITH_PIN_SPEECH_JOINER ""
#endif
#ifndef VELMORRITH_PIN_SPEECH_TOKENS
#define VELMORRITH_PIN_SPEECH_TOKENS ""
#endif

namespace velmorrith::transcription::speech_model {

namespace fs = std::filesystem;

namespace {

// Whoever downloads speech model files holds it.
std::mutex& download_lock() {
  // Built on first use, with initialisation that is safe across threads. It orders threads of this
  // process and does not hold back another process.
  static std::mutex m;
  return m;
}

// Whether the file system has metadata for `p`.
bool has_entry(const fs::path& p) {
  // The status follows links, so a dangling link counts as missing, and so does a path whose
  // status cannot be read. A folder or an empty file counts as present.
  std::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

// Maps files by position, so a source must list them in the order default_source does: encoder,
// decoder, joiner, tokens. Another order would hand out the wrong paths.
LocalSpeechModelPaths paths_in(const fs::path& dir, const ModelSource& source) {
  return {dir / source.files[0].name, dir / source.files[1].name, dir / source.files[2].name,
          dir / source.files[3].name};
}

// The temporary file goes when writing it fails; a failed rename leaves it for the next attempt.
template <typename Bytes>
std::expected<void, support::WriteFailure> write_model_file(const fs::path& target, const fs::path& tmp,
                                                            const Bytes& bytes) {
  return support::write_file_atomically(target, bytes, {.mode = 0644, .partial = tmp, .keep_partial_on_rename_failure = true});
}

void remove_entry(const fs::path& p) {
  std::error_code ec;
  // Looks at the link itself: a link to a folder is removed as a link and the folder it points to
  // keeps its contents. Errors are dropped, so a leftover does not fail the caller.
  if (fs::is_directory(fs::symlink_status(p, ec))) {
    fs::remove_all(p, ec);
  } else {
    fs::remove(p, ec);
  }
}

}  // namespace

// Adds declared sizes, not bytes on disk. For default_source that is 187,823,992 + 2,092,566 +
// 259,335 + 5,048 = 190,180,941.
std::uint64_t ModelSource::total_size() const {
  std::uint64_t t = 0;
  for (const auto& f : files) t += f.size;
  return t;
}

const ModelSource& default_source() {
  static const ModelSource source{
      {{{"encoder-epoch-99-avg-1.int8.onnx", VELMORRITH_PIN_SPEECH_ENCODER, 187'823'992},
        {"decoder-epoch-99-avg-1.onnx", VELMORRITH_PIN_SPEECH_DECODER, 2'092'566},
        {"joiner-epoch-99-avg-1.int8.onnx", VELMORRITH_PIN_SPEECH_JOINER, 259'335},
        {"tokens.txt", VELMORRITH_PIN_SPEECH_TOKENS, 5'048}}},
      {VELMORRITH_DOWNLOAD_HOST, VELMORRITH_STORAGE_MIRROR},
      VELMORRITH_SPEECH_MODEL_UPSTREAM,
      {},
      {},
  };
  return source;
}

fs::path model_dir(const fs::path& models_dir) { return models_dir / kModelDirName; }

fs::path partial_name(const fs::path& path) {
  fs::path p = path;
  // Replaces the last extension: "tokens.txt" gives "tokens.partial" and
  // "joiner-epoch-99-avg-1.int8.onnx" gives "joiner-epoch-99-avg-1.int8.partial". Two names in one
  // folder that differ only in the last extension would share a partial file.
  p.replace_extension("partial");
  return p;
}

bool available_in_this_build(const ModelSource& source) {
  // One file without a pin makes the whole source unavailable.
  return std::none_of(source.files.begin(), source.files.end(), [](const ModelFile& f) { return f.sha256.empty(); });
}

bool speech_model_files_present(const fs::path& models_dir, const ModelSource& source) {
  const fs::path dir = model_dir(models_dir);
  return std::all_of(source.files.begin(), source.files.end(),
                     [&](const ModelFile& f) { return has_entry(dir / f.name); });
}

Result<LocalSpeechModelPaths> fetch_local_speech_model(const fs::path& models_dir, const ModelSource& source,
                                                       const egress::FetchWatch& watch) {
  const fs::path dir = model_dir(models_dir);
  // Comes before the pin check, so files already installed are still used by a build that carries
  // no pins.
  if (speech_model_files_present(models_dir, source)) return paths_in(dir, source);
  // A build without the pins can accept no file, so it asks for none.
  if (!available_in_this_build(source)) return std::unexpected(TranscriptionError::model_unavailable());

  std::lock_guard lock(download_lock());
  // Another caller may have finished while this one waited.
  if (speech_model_files_present(models_dir, source)) return paths_in(dir, source);
  // Called after the second look, so a caller that finds the files in place never signals a start.
  watch.began();

  if (auto made = support::create_folders(dir); !made) {
    return std::unexpected(TranscriptionError::model_fetch("could not create cache dir: " + support::errno_text(made.error()),
                                                           egress::FailureCause::disk));
  }

  const std::uint64_t total = source.total_size();
  std::uint64_t done = 0;
  // The cap keeps progress within the total when a body is longer than declared. With 190,175,893
  // done and 6,000 bytes got for the tokens file, 190,181,893 is reported as 190,180,941.
  auto report = [&](std::uint64_t bytes) { watch.heard(std::min(bytes, total), total); };
  std::optional<TranscriptionError> failure;
  for (const ModelFile& file : source.files) {
    const fs::path target = dir / file.name;
    // Files already in place are kept, so a later call picks up with the missing ones. They are
    // not hashed here.
    if (!has_entry(target)) {
      std::optional<std::string> upstream;
      if (!source.upstream_base.empty()) upstream = source.upstream_base + "/" + file.name;
      const egress::PinnedFile pinned{file.sha256, file.name};
      auto fetched = egress::fetch_pinned(
          source.origins, pinned, upstream, egress::sha256_verifier(file.sha256), egress::thread_sleeper(source.transport.stop),
          [&](const std::string& url, std::chrono::milliseconds quiet_limit) -> egress::FetchResult<egress::Bytes> {
            // Checked before each request, so a cancel that comes between two attempts sends
            // nothing more.
            if (watch.cancelled()) return std::unexpected(egress::FetchError{egress::FetchError::Kind::cancelled, {}});
            egress::FetchRequest r;
            r.max_bytes = kBodyCap;
            r.url = url;
            r.destination = kDestination;
            r.purpose = kPurpose;
            r.category = egress::EgressCategory::model;
            r.transport = &source.transport;
            r.quiet_limit = quiet_limit;
            return egress::fetch(
                r, [&](std::uint64_t got, std::optional<std::uint64_t>) { report(done + got); },
                watch.cancel);
          },
          egress::quiet_budget_of(&source.transport));
      if (!fetched) {
        failure = fetched.error().kind == egress::FetchError::Kind::cancelled
                      ? TranscriptionError::download_cancelled()
                      : TranscriptionError::model_fetch(fetched.error().display(), fetched.error().cause);
        break;
      }
      const std::string actual = egress::sha256_hex(*fetched);
      // The last gate before the disk. Later calls accept a file by its name, so wrong bytes must
      // not get that name.
      if (actual != file.sha256) {
        failure = TranscriptionError::model_fetch(
            fmt::format("checksum mismatch for {}: expected {}, got {} -- refusing to write a model file that "
                        "doesn't match its pinned hash",
                        file.name, file.sha256, actual),
            egress::FailureCause::mismatch);
        break;
      }
      const fs::path tmp = partial_name(target);
      // The target must appear whole or not at all, because has_entry would take a half-written
      // file for a finished one.
      if (auto w = write_model_file(target, tmp, *fetched); !w) {
        const std::string_view step = w.error().step == support::WriteStep::rename ? "finalize" : "write";
        // A full disk and a used-up quota are both reported as no space; other write errors count
        // as disk failures.
        const bool full = w.error().error == ENOSPC || w.error().error == EDQUOT;
        failure = TranscriptionError::model_fetch(
            fmt::format("could not {} {}: {}", step, file.name, support::errno_text(w.error().error)),
            full ? egress::FailureCause::no_space : egress::FailureCause::disk);
        break;
      }
    }
    // Files that were skipped count too. With the encoder already present, the first report is
    // 187,823,992 of 190,180,941.
    done += file.size;
    report(done);
  }

  if (failure) {
    if (failure->kind() == TranscriptionError::Kind::DownloadCancelled) {
      std::error_code ec;
      // A cancel removes the whole model folder, including files finished by earlier calls. Other
      // failures leave finished files for the next attempt. The lock is still held, so no other
      // download in this process is writing there.
      fs::remove_all(dir, ec);
    } else {
      // The user reads the cause's plain text; what failed, and where, is for diagnostics.
      support::diag("SM-02", "{}", failure->detail());
    }
    return std::unexpected(*failure);
  }
  // Older entries go after the new files are in place, so a failed download leaves them alone.
  for (std::string_view entry : kSupersededEntries) remove_entry(models_dir / entry);
  return paths_in(dir, source);
}

std::optional<LocalSpeechModelPaths> present_speech_model_paths(const fs::path& models_dir, const ModelSource& source) {
  if (!speech_model_files_present(models_dir, source)) return std::nullopt;
  return paths_in(model_dir(models_dir), source);
}

// Hashes the files in order and stops at the first failure. A wrong hash gives model_unusable, a
// failed read gives model_load, and a cancel gives download_cancelled. It neither repairs nor
// deletes anything.
Status verify_speech_model_files(const fs::path& models_dir, const ModelSource& source, const egress::FetchWatch& watch,
                                 const std::function<bool(const ModelFile&)>& skip) {
  const fs::path dir = model_dir(models_dir);
  const std::uint64_t total = source.total_size();
  std::uint64_t done = 0;
  support::SharedRead how;
  how.read = source.check_read;
  how.program_reads = source.program_disk_reads;
  how.stop = watch.cancel;
  for (const ModelFile& file : source.files) {
    // An empty skip function must be tested first, since calling one throws. Skipped and unpinned
    // files still add their size, so progress reaches the total.
    if (file.sha256.empty() || (skip && skip(file))) {
      done += file.size;
      watch.heard(std::min(done, total), total);
      continue;
    }
    const fs::path path = dir / file.name;
    // A folder in a file's place is no model file (its download mends it); any other read that
    // fails says nothing of the model: the disk failed this check.
    auto unreadable = [&path](int err) {
      std::string text = "could not read " + path.string() + ": " + support::errno_text(err);
      if (err == EISDIR) return std::unexpected(TranscriptionError::model_unusable(std::move(text)));
      return std::unexpected(TranscriptionError::model_load(std::move(text)));
    };
    // Opening a folder for reading succeeds on Linux; EISDIR comes from the read that follows.
    support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return unreadable(errno);
    hash::Sha256 sha;
    std::uint64_t read_here = 0;
    const auto read = support::read_sharing_the_disk(fd.get(), [&](std::string_view step) {
      sha.update(step);
      read_here += step.size();
      // The inner cap stops an overlong file from eating into the next one's share: 9,000 bytes
      // read from a file declared as 5,048 count as 5,048.
      watch.heard(std::min(done + std::min(read_here, file.size), total), total);
    }, how);
    if (!read && read.error() == ECANCELED) return std::unexpected(TranscriptionError::download_cancelled());
    if (!read) return unreadable(read.error());
    const std::string actual = hash::to_hex(sha.finish());
    if (actual != file.sha256) {
      return std::unexpected(TranscriptionError::model_unusable(
          fmt::format("{} does not match its pin (expected {}, got {})", path.string(), file.sha256, actual)));
    }
    done += file.size;
    watch.heard(std::min(done, total), total);
  }
  return {};
}

// Joins device, inode, size and change time for each file, for example
// "2049:131:5048:1700000000.5;". The nanoseconds are not padded, so compare the text as a whole
// and don't read it as a number. A metadata change such as chmod alters it too, and one missing
// file gives nullopt.
std::optional<std::string> speech_model_files_identity(const fs::path& models_dir, const ModelSource& source) {
  const fs::path dir = model_dir(models_dir);
  std::string out;
  for (const ModelFile& file : source.files) {
    struct stat st {};
    if (::stat((dir / file.name).c_str(), &st) != 0) return std::nullopt;
    out += fmt::format("{}:{}:{}:{}.{};", st.st_dev, st.st_ino, st.st_size, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  }
  return out;
}

std::optional<fs::path> ensure_bpe_vocab(const fs::path& file, std::string_view vocab) {
  if (!file.has_parent_path()) return std::nullopt;
  const fs::path v = file.parent_path() / kVocabFileName;
  // An existing file wins, even when its text differs from vocab. An empty vocab therefore matters
  // only when there is no file yet.
  if (has_entry(v)) return v;
  if (vocab.empty()) return std::nullopt;
  const fs::path tmp = partial_name(v);
  if (!write_model_file(v, tmp, vocab)) return std::nullopt;
  return v;
}

}  // namespace velmorrith::transcription::speech_model
