#pragma once
// The local recognizer's model files: which they are, where they live, how they are fetched
// through the pinned downloader, and the BPE vocabulary written beside them.
//
// The model lives in "sherpa-onnx-streaming-zipformer-en-2023-06-21" under the models directory
// the caller names. A file gets its final name only once its digest matched its pin and it was
// written in full, so the files' existence is the only record of completeness.
//
// Thread safety: every function may be called from any thread. Downloads are serialised by one
// process-wide lock; the presence check and ensure_bpe_vocab take no lock.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmorrith/egress/fetch.hpp"
#include "velmorrith/transcription/transcription.hpp"

namespace velmorrith::transcription::speech_model {

inline constexpr std::string_view kModelDirName = "sherpa-onnx-streaming-zipformer-en-2023-06-21";
inline constexpr std::string_view kVocabFileName = "bpe.vocab";
inline constexpr std::string_view kPurpose = "On-device AI: speech to text";
inline constexpr std::string_view kDestination = "model-host";
inline constexpr std::uint64_t kBodyCap = 268'435'456;  // bytes; the largest file is ~180 MiB
// Entries of another release of the model, removed after a complete download.
inline constexpr std::array<std::string_view, 2> kSupersededEntries = {
    "sherpa-onnx-streaming-zipformer-en-2023-06-26", "sherpa-onnx-streaming-zipformer-en-2023-06-26.tar.bz2"};

struct ModelFile {
  std::string name;    // a single path component
  std::string sha256;  // 64 lowercase hex digits; empty when no pin is compiled in
  std::uint64_t size;  // bytes
};

// The file table and where its files come from. The row order is fixed: encoder, decoder,
// joiner, token table.
struct ModelSource {
  std::array<ModelFile, 4> files;
  std::vector<std::string> origins;  // the product's download host, then its storage mirror
  std::string upstream_base;         // "<hub>/<repo>/resolve/main"; empty: no upstream URL
  std::string bpe_vocab;             // the carried vocabulary; empty: none available
  // How the fetches reach the hosts.
  egress::TransportSettings transport = {};
  // How the pin check reads a file: read(2) when unset; a stand-in slow disk in tests.
  std::function<ssize_t(int fd, char* buffer, std::size_t size)> check_read = {};
  // A count that rises whenever the rest of the program reads from the disk (its code paged in,
  // a file read by another thread); the pin check pauses while it rises. Unset: the process's
  // own counters (support::program_disk_reads).
  std::function<std::uint64_t()> program_disk_reads = {};

  [[nodiscard]] std::uint64_t total_size() const;
};

// The program's table: the model's names and sizes (190,180,941 bytes in all), the pins of the
// published files as the build sets them, the product's hosts and the hub's folder. It carries
// no vocabulary, so loads go on without one.
[[nodiscard]] const ModelSource& default_source();

// False when any file of the table has no pin: the build then has no speech model to offer and
// nothing is ever fetched for it.
[[nodiscard]] bool available_in_this_build(const ModelSource& source = default_source());

struct LocalSpeechModelPaths {
  std::filesystem::path encoder;
  std::filesystem::path decoder;
  std::filesystem::path joiner;
  std::filesystem::path tokens;
};

// models_dir / kModelDirName.
[[nodiscard]] std::filesystem::path model_dir(const std::filesystem::path& models_dir);

// True when all four files of the table exist (existence only; a ".partial" does not count).
[[nodiscard]] bool speech_model_files_present(const std::filesystem::path& models_dir,
                                              const ModelSource& source = default_source());

// The four paths, at once when all exist; else downloads the missing ones in table order, as
// one download for `watch`: its progress hears the bytes done of the whole table (never more
// than the table's total) and that total.
// Errors: ModelUnavailable when a file has no pin (no request is made); ModelFetch "could not
// create cache dir: ...", the downloader's "every origin failed
// for <file>: ...", "checksum mismatch for <file>: ...", "could not write <file>: ...",
// "could not finalize <file>: ..."; DownloadCancelled (the model directory is then removed).
// Files finished before any other failure stay.
[[nodiscard]] Result<LocalSpeechModelPaths> fetch_local_speech_model(const std::filesystem::path& models_dir,
                                                                     const ModelSource& source = default_source(),
                                                                     const egress::FetchWatch& watch = {});

// The four paths when all of them exist; nothing otherwise. Never downloads.
[[nodiscard]] std::optional<LocalSpeechModelPaths> present_speech_model_paths(
    const std::filesystem::path& models_dir, const ModelSource& source = default_source());

// Whether the table's files in `models_dir` are the pinned ones, read whole in steps that leave
// the disk to the program (support::read_sharing_the_disk, pausing while
// `source.program_disk_reads` rises). Errors:
// ModelUnusable "<path> does not match its pin (expected <pin>, got <digest>)" for the first that
// is not, or "could not read <path>: Is a directory" for a folder in a file's place; ModelLoad
// "could not read <path>: <cause>" when one cannot be read otherwise (the disk's failure, not the
// files'). `watch` hears the bytes read of the whole table (never more than its total)
// after every step and is asked for a stop before each: DownloadCancelled once it says so. A file
// without a pin is not checked, nor one `skip` names (checked already, unchanged since).
[[nodiscard]] Status verify_speech_model_files(const std::filesystem::path& models_dir,
                                               const ModelSource& source = default_source(),
                                               const egress::FetchWatch& watch = {},
                                               const std::function<bool(const ModelFile&)>& skip = {});

// What stands for the files' contents without reading them: each file's device, inode, size and
// change time, or nothing when one cannot be looked at. Equal identities mean files not replaced
// or written since.
[[nodiscard]] std::optional<std::string> speech_model_files_identity(const std::filesystem::path& models_dir,
                                                                     const ModelSource& source = default_source());

// The path of "bpe.vocab" beside `file`, writing `vocab` there first when it is missing (never
// overwriting one that exists). Nothing when `file` has no parent, when no vocabulary is given,
// or when writing fails.
[[nodiscard]] std::optional<std::filesystem::path> ensure_bpe_vocab(const std::filesystem::path& file,
                                                                    std::string_view vocab = default_source().bpe_vocab);

// `path` with its last extension replaced by "partial" (the temporary name of a download).
[[nodiscard]] std::filesystem::path partial_name(const std::filesystem::path& path);

}  // namespace velmorrith::transcription::speech_model
