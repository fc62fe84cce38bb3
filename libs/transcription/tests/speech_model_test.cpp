// The speech model files against loopback HTTPS origins, with a table of the real names and
// sizes and test pins; files that are "present" are sparse files of the table's size.

#include "velmorrith/transcription/speech_model.hpp"

#include <sys/resource.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "velmorrith/egress/fetch.hpp"
#include "velmorrith/egress_testing/https_server.hpp"
#include "velmorrith/support_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace egress = velmorrith::egress;
using namespace velmorrith::transcription;
using namespace velmorrith::transcription::speech_model;
using velmorrith::egress_testing::HttpRequest;
using velmorrith::egress_testing::HttpResponse;
using velmorrith::egress_testing::HttpsServer;
using velmorrith::egress_testing::TestCa;
using velmorrith::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// One authority is generated on first use and shared by the servers and the sources that must
// trust them. If generation fails the exception reaches the calling test, and the next call tries
// again.
const TestCa& test_ca() {
  static const TestCa ca = [] {
    auto g = TestCa::generate();
    if (!g) throw std::runtime_error(g.error().message);
    return *g;
  }();
  return ca;
}

std::string sha(std::string_view s) {
  return velmorrith::egress::sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// A file that cannot be opened reads as an empty string, so comparing with a non-empty body also
// catches a missing file.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Bodies the origins serve for each file (small stand-ins; the table keeps the real sizes).
struct Bodies {
  // The encoder is the longest body, long enough that a throttled transfer can be interrupted or
  // overlapped. The tokens body has the same 5'048 bytes as its table entry, which lets the
  // progress test reach the exact total.
  std::string encoder = std::string(300'000, 'e');
  std::string decoder = std::string(1'000, 'd');
  std::string joiner = std::string(700, 'j');
  std::string tokens = std::string(5'048, 't');
  // Matches by prefix, and any name that fits none of the three gets the tokens body.
  const std::string& of(const std::string& name) const {
    if (name.starts_with("encoder")) return encoder;
    if (name.starts_with("decoder")) return decoder;
    if (name.starts_with("joiner")) return joiner;
    return tokens;
  }
};

// Gives each test a fresh model root, origins it can start at will, and a source table whose pins
// match the served bodies. A test usually starts an origin, places the files that should already
// be here, then calls the fetch or the check.
class SpeechModel : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests do not look at egress events, so the sink discards them.
    velmorrith::egress::install_sink([](velmorrith::egress::EgressEvent) {});
  }

  // An origin that serves each file's body under its pinned address (or `wrong` bytes).
  HttpsServer& serve(bool wrong = false, std::size_t trickle = 0) {
    auto s = HttpsServer::start(test_ca(), [this, wrong, trickle](const HttpRequest& r) {
      for (const auto& f : default_source().files) {
        // Only the end of the path is compared, so the same handler answers whatever prefix the
        // fetch puts before the file name.
        if (r.target.ends_with("/" + f.name)) {
          // The wrong body has the right length, so the digest alone can tell it from the good
          // one.
          HttpResponse resp = HttpResponse::ok(wrong ? std::string(bodies.of(f.name).size(), '?') : bodies.of(f.name));
          resp.trickle_bytes_per_second = trickle;
          return resp;
        }
      }
      return HttpResponse::with_status(404);
    });
    if (!s) throw std::runtime_error(s.error().message);
    // Servers are held by pointer, so a reference returned earlier stays valid when a later call
    // grows the vector.
    servers.push_back(std::move(*s));
    return *servers.back();
  }

  // The real table's names and sizes with the test pins and the given origins.
  ModelSource source(std::vector<std::string> origins, std::string upstream = {}) const {
    ModelSource s = default_source();
    // Pins are computed from the bodies as they are now, so a test that changes a body must do so
    // before calling this. The sizes stay those of the real table: a 300'000-byte encoder is
    // accepted on its digest although the table lists far more.
    for (auto& f : s.files) f.sha256 = sha(bodies.of(f.name));
    s.origins = std::move(origins);
    s.upstream_base = std::move(upstream);
    // Without this authority the TLS handshake with the loopback origins would fail.
    s.transport.extra_ca_pem = test_ca().ca_cert_pem;
    return s;
  }

  // Sparse files of the table's sizes for every name but `missing`.
  void place_all_but(std::initializer_list<std::string_view> missing) {
    fs::create_directories(model_dir(root()));
    for (const auto& f : default_source().files) {
      if (std::find(missing.begin(), missing.end(), f.name) != missing.end()) continue;
      std::ofstream(model_dir(root()) / f.name).close();
      // Growing an empty file leaves a hole that reads as zeros, so hundreds of megabytes cost
      // almost no disk. Such a file would not match its pin; the fetch accepts it because it does
      // not check files that are already present.
      fs::resize_file(model_dir(root()) / f.name, f.size);
    }
  }
  fs::path root() const { return tmp.path() / "transcription-local"; }

  Bodies bodies;
  TempDir tmp{"speech"};
  // Declared last and so destroyed first: the handlers read bodies, which must outlive the
  // servers.
  std::vector<std::unique_ptr<HttpsServer>> servers;
};

TEST_F(SpeechModel, AllPresentNeedsNoRequestNoProgressAndIgnoresCancel) {
  HttpsServer& origin = serve();
  place_all_but({});
  int progress_calls = 0;
  int started = 0;
  std::stop_source cancelled;
  // The stop is requested before the call. With nothing to download it must not turn a ready model
  // into a cancelled one.
  cancelled.request_stop();
  auto r = fetch_local_speech_model(root(), source({origin.origin()}),
                                    {.downloading = [&] { ++started; },
                                     .progress = [&](std::uint64_t, std::optional<std::uint64_t>) { ++progress_calls; },
                                     .cancel = cancelled.get_token()});
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->encoder, model_dir(root()) / "encoder-epoch-99-avg-1.int8.onnx");
  EXPECT_EQ(r->decoder, model_dir(root()) / "decoder-epoch-99-avg-1.onnx");
  EXPECT_EQ(r->joiner, model_dir(root()) / "joiner-epoch-99-avg-1.int8.onnx");
  EXPECT_EQ(r->tokens, model_dir(root()) / "tokens.txt");
  EXPECT_EQ(progress_calls, 0);
  EXPECT_EQ(started, 0) << "files already here are no download";
  EXPECT_EQ(origin.request_count(), 0u);
}

TEST_F(SpeechModel, OnlyTheMissingFileIsFetchedAndProgressCountsThePresentOnes) {
  HttpsServer& origin = serve();
  place_all_but({"tokens.txt"});
  std::vector<std::uint64_t> progress;
  std::set<std::optional<std::uint64_t>> totals;
  int started = 0;
  auto r = fetch_local_speech_model(root(), source({origin.origin()}),
                                    {.downloading = [&] { ++started; },
                                     .progress =
                                         [&](std::uint64_t d, std::optional<std::uint64_t> t) {
                                           progress.push_back(d);
                                           totals.insert(t);
                                         },
                                     .cancel = std::stop_source().get_token()});
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(started, 1);
  EXPECT_EQ(totals, (std::set<std::optional<std::uint64_t>>{190'180'941u})) << "the whole table's size, at every report";
  EXPECT_EQ(origin.request_count(), 1u);
  // Three reports for the files already here, then at least one for the download.
  ASSERT_GE(progress.size(), 4u);
  EXPECT_EQ(std::vector<std::uint64_t>(progress.begin(), progress.begin() + 3),
            (std::vector<std::uint64_t>{187'823'992, 189'916'558, 190'175'893}));
  // The present files add up in table order, starting with the encoder's 187'823'992; the next two
  // add 2'092'566 and 259'335. The 5'048 bytes of tokens then bring 190'175'893 to 190'180'941.
  EXPECT_EQ(progress.back(), 190'180'941u);
  for (std::size_t i = 1; i < progress.size(); ++i) {
    EXPECT_LE(progress[i - 1], progress[i]);
    EXPECT_LE(progress[i], 190'180'941u);
  }
  EXPECT_EQ(read_all(r->tokens), bodies.tokens);
  // The finished download must leave no partial file beside the final one.
  EXPECT_FALSE(fs::exists(model_dir(root()) / "tokens.partial"));
}

TEST_F(SpeechModel, AWrongDigestMirrorFallsThroughAndAFinalFailureNamesTheFile) {
  // The wrong origin is listed first, so success depends on moving on to the second after the
  // digest fails.
  HttpsServer& bad = serve(/*wrong=*/true);
  HttpsServer& good = serve();
  place_all_but({"joiner-epoch-99-avg-1.int8.onnx"});
  auto r = fetch_local_speech_model(root(), source({bad.origin(), good.origin()}));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // A mismatch is not retried at the same origin: one request, then the next origin.
  EXPECT_EQ(bad.request_count(), 1u);
  EXPECT_EQ(read_all(r->joiner), bodies.joiner);

  // Makes the joiner missing again, so the second fetch has to download it, this time with no good
  // origin in the list.
  fs::remove(r->joiner);
  HttpsServer& bad2 = serve(/*wrong=*/true);
  auto failed = fetch_local_speech_model(root(), source({bad.origin(), bad2.origin()}));
  ASSERT_FALSE(failed.has_value());
  // The detail names the file for the log, while display gives just the general text for the
  // cause.
  EXPECT_THAT(failed.error().detail(),
              StartsWith("could not fetch local transcription model: every origin failed for "
                         "joiner-epoch-99-avg-1.int8.onnx: "));
  EXPECT_EQ(failed.error().cause(), egress::FailureCause::mismatch);
  EXPECT_EQ(failed.error().display(), egress::failure_text(egress::FailureCause::mismatch)) << "no file name for the user";
  // Bytes that failed the digest must never appear under the final name, where a later run would
  // take them as present.
  EXPECT_FALSE(fs::exists(model_dir(root()) / "joiner-epoch-99-avg-1.int8.onnx"));
}

// A build that leaves any of the four pins empty has no speech model: it says so plainly, asks
// nothing of any host and makes no folder; files that are already here still serve.
TEST_F(SpeechModel, ATableWithoutAPinSaysTheModelIsNotAvailableWithoutARequest) {
  HttpsServer& origin = serve();
  for (std::size_t unpinned = 0; unpinned < 4; ++unpinned) {
    ModelSource s = source({origin.origin()}, origin.origin() + "/hub");
    // Checked before a pin is cleared, so the refusal that follows can be blamed on that one
    // missing pin.
    EXPECT_TRUE(available_in_this_build(s));
    s.files[unpinned].sha256.clear();
    EXPECT_FALSE(available_in_this_build(s)) << unpinned;
    auto r = fetch_local_speech_model(root(), s);
    ASSERT_FALSE(r.has_value()) << unpinned;
    EXPECT_EQ(r.error().kind(), velmorrith::transcription::TranscriptionError::Kind::ModelUnavailable);
    EXPECT_EQ(r.error().display(), "the on-device speech model is not available in this build");
  }
  // Counts over all four rounds; origins and an upstream were configured each time, so a request
  // would have been possible.
  EXPECT_EQ(origin.request_count(), 0u);
  EXPECT_FALSE(fs::exists(model_dir(root())));
  // Keeps the default origins, since a table with no pins at all must still answer from the files
  // on disk.
  ModelSource none = default_source();
  for (auto& f : none.files) f.sha256.clear();
  place_all_but({});
  auto r = fetch_local_speech_model(root(), none);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->tokens, model_dir(root()) / "tokens.txt");
}

TEST_F(SpeechModel, CancelDuringTheEncoderRemovesTheModelDirectory) {
  // At 200'000 bytes a second the 300'000-byte encoder takes about 1.5 s, which leaves time for
  // the stop to land mid-transfer.
  HttpsServer& origin = serve(false, /*trickle=*/200'000);
  place_all_but({"encoder-epoch-99-avg-1.int8.onnx"});
  std::stop_source receiving;  // asked for once bytes come
  auto r = fetch_local_speech_model(root(), source({origin.origin()}),
                                    {.progress = [&](std::uint64_t d, std::optional<std::uint64_t>) { if (d > 0) receiving.request_stop(); },
                                     .cancel = receiving.get_token()});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "the speech model download was cancelled");
  // The whole folder goes, including the three files that were already in place, but the root
  // above it stays.
  EXPECT_FALSE(fs::exists(model_dir(root())));
  EXPECT_TRUE(fs::exists(root()));
}

TEST_F(SpeechModel, ACompleteDownloadRemovesBothSupersededEntries) {
  HttpsServer& origin = serve();
  place_all_but({"decoder-epoch-99-avg-1.onnx"});
  // The nested folder and file make sure the old entry is removed with its contents, not just when
  // it is empty.
  fs::create_directories(root() / "sherpa-onnx-streaming-zipformer-en-2023-06-26" / "inner");
  std::ofstream(root() / "sherpa-onnx-streaming-zipformer-en-2023-06-26" / "inner" / "f") << "x";
  std::ofstream(root() / "sherpa-onnx-streaming-zipformer-en-2023-06-26.tar.bz2") << "x";
  ASSERT_TRUE(fetch_local_speech_model(root(), source({origin.origin()})).has_value());
  EXPECT_FALSE(fs::exists(root() / "sherpa-onnx-streaming-zipformer-en-2023-06-26"));
  EXPECT_FALSE(fs::exists(root() / "sherpa-onnx-streaming-zipformer-en-2023-06-26.tar.bz2"));
  // Their absence changes nothing.
  fs::remove(model_dir(root()) / "decoder-epoch-99-avg-1.onnx");
  // The second download finds no old entries to remove, and that must not count as a failure.
  EXPECT_TRUE(fetch_local_speech_model(root(), source({origin.origin()})).has_value());
}

TEST_F(SpeechModel, APartialFileIsNotPresent) {
  place_all_but({"tokens.txt"});
  EXPECT_FALSE(speech_model_files_present(root()));
  std::ofstream(model_dir(root()) / "tokens.partial") << "t";
  EXPECT_EQ(partial_name(model_dir(root()) / "tokens.txt"), model_dir(root()) / "tokens.partial");
  // Only the last extension is replaced, so ".int8" stays in the name.
  EXPECT_EQ(partial_name(fs::path("a/encoder-epoch-99-avg-1.int8.onnx")), fs::path("a/encoder-epoch-99-avg-1.int8.partial"));
  EXPECT_FALSE(speech_model_files_present(root()));
  std::ofstream(model_dir(root()) / "tokens.txt") << "t";
  // One byte is enough here although the table says 5'048: presence goes by the final name, not by
  // size or content.
  EXPECT_TRUE(speech_model_files_present(root()));
}

TEST_F(SpeechModel, ConcurrentFetchesDownloadOnce) {
  // At 500'000 bytes a second the encoder takes about 0.6 s, so the three calls overlap.
  HttpsServer& origin = serve(false, /*trickle=*/500'000);
  place_all_but({"encoder-epoch-99-avg-1.int8.onnx"});
  const ModelSource s = source({origin.origin()});
  // Prefilled with an error, so a thread that never stored its result would show up as a failure.
  std::vector<Result<LocalSpeechModelPaths>> results(3, std::unexpected(TranscriptionError::closed()));
  {
    // Leaving this block joins the threads, which makes it safe to read the results below. Each
    // thread writes its own element and shares the source read-only.
    std::vector<std::jthread> threads;
    for (auto& r : results) threads.emplace_back([&] { r = fetch_local_speech_model(root(), s); });
  }
  for (const auto& r : results) EXPECT_TRUE(r.has_value());
  // The calls that did not download must find the file the first one finished, not fetch it again.
  EXPECT_EQ(origin.request_count(), 1u);
}

TEST_F(SpeechModel, EnsureBpeVocabWritesOnceAndNeverOverwrites) {
  fs::create_directories(model_dir(root()));
  const fs::path encoder = model_dir(root()) / "encoder-epoch-99-avg-1.int8.onnx";
  EXPECT_EQ(ensure_bpe_vocab(encoder, ""), std::nullopt);  // no vocabulary carried
  EXPECT_EQ(ensure_bpe_vocab(encoder), std::nullopt);      // nor in this build
  // A bare file name has no folder to put the vocabulary in, so nothing is written.
  EXPECT_EQ(ensure_bpe_vocab(fs::path("encoder.onnx"), "<blk>\t0\n"), std::nullopt);  // no parent

  auto v = ensure_bpe_vocab(encoder, "<blk>\t0\n<sos/eos>\t0\n");
  // The vocabulary is placed beside the encoder, under a fixed name.
  ASSERT_EQ(v, model_dir(root()) / "bpe.vocab");
  EXPECT_EQ(read_all(*v), "<blk>\t0\n<sos/eos>\t0\n");
  EXPECT_FALSE(fs::exists(model_dir(root()) / "bpe.partial"));

  std::ofstream(*v, std::ios::trunc) << "the user's own";
  // An existing file wins over the text passed in: its path is returned and its content left
  // alone.
  EXPECT_EQ(ensure_bpe_vocab(encoder, "something else"), v);
  EXPECT_EQ(read_all(*v), "the user's own");

  // An unwritable directory: nothing, and no error escapes.
  const fs::path ro = tmp.path() / "ro";
  fs::create_directories(ro);
  fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec);
  // A privileged user can write here despite the mode bits, so the expectation applies only where
  // the folder really refuses.
  if (::access(ro.c_str(), W_OK) != 0) {
    EXPECT_EQ(ensure_bpe_vocab(ro / "x.onnx", "v"), std::nullopt);
  }
  fs::permissions(ro, fs::perms::owner_all);
}

// In a child process: files may grow to at most 2 KiB, so the token table cannot be written.
void fetch_onto_a_full_disk(const fs::path& root, const ModelSource& source) {
  ::signal(SIGXFSZ, SIG_IGN);
  // The 1'000-byte decoder fits under 2'048 bytes and the 5'048-byte tokens file does not. With
  // SIGXFSZ ignored, the write past the limit fails with "File too large" instead of killing the
  // process.
  rlimit lim{2048, 2048};
  ::setrlimit(RLIMIT_FSIZE, &lim);
  auto r = fetch_local_speech_model(root, source);
  if (r.has_value()) {
    std::fprintf(stderr, "fetched\n");
    std::_Exit(1);
  }
  // The parent matches these two lines: first the detail, then the text meant for the user.
  std::fprintf(stderr, "%s\n%s\n", r.error().detail().c_str(), r.error().display().c_str());
  // The size of the served body, not of the table entry, which shows that the decoder was really
  // downloaded before the failure.
  const bool decoder_stays = fs::file_size(model_dir(root) / "decoder-epoch-99-avg-1.onnx") == 1'000;
  const bool no_tokens = !fs::exists(model_dir(root) / "tokens.txt") && !fs::exists(model_dir(root) / "tokens.partial");
  // Exit code 1 means the fetch succeeded, 2 that the wrong files were left behind, and 0 that all
  // is as expected. Leaving through _Exit skips destructors and exit handlers in the child.
  std::_Exit(decoder_stays && no_tokens ? 0 : 2);
}

TEST_F(SpeechModel, AFullDiskNamesTheFileAndKeepsTheFinishedOnes) {
  // The child starts the test over, so it has its own running origin and files before the size
  // limit is set. Continuing from a bare fork would not bring along a thread that serves requests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  HttpsServer& origin = serve();
  place_all_but({"decoder-epoch-99-avg-1.onnx", "tokens.txt"});
  EXPECT_EXIT(fetch_onto_a_full_disk(root(), source({origin.origin()})), ::testing::ExitedWithCode(0),
              "could not fetch local transcription model: could not write tokens.txt: File too large\n"
              "Velmorrith couldn't save its one-time download on this computer");
}

}  // namespace

namespace {

// Files here are checked against their pins read whole: the pinned bodies pass; one byte changed,
// a file cut short or one that cannot be read is named with why, as a model this computer cannot
// use; a file without a pin is not read. Replacing a file changes the files' identity.
TEST_F(SpeechModel, PresentFilesAreCheckedAgainstTheirPins) {
  // No origins are needed, since the check works on local files alone.
  const ModelSource pinned = source({});
  const fs::path dir = model_dir(root());
  fs::create_directories(dir);
  auto place = [&](const std::string& name, const std::string& bytes) { std::ofstream(dir / name, std::ios::binary) << bytes; };
  for (const auto& f : pinned.files) place(f.name, bodies.of(f.name));
  // The bodies differ in length from the table's sizes and still pass: the digest decides.
  ASSERT_TRUE(verify_speech_model_files(root(), pinned).has_value());
  const auto before = speech_model_files_identity(root(), pinned);
  ASSERT_TRUE(before.has_value());

  const std::string encoder = pinned.files[0].name;
  // One way to spoil the encoder, with the start of the message it must give. The rest of the
  // message may depend on the system, as in the folder case.
  struct Case {
    std::string name;
    std::string bytes;  // empty: a folder stands in its place
    std::string want;
  };
  std::string flipped = bodies.encoder;
  // Flips the lowest bit, turning one 'e' into 'd'. The length stays the same, so only reading the
  // content can reveal it.
  flipped[1234] ^= 1;
  const std::vector<Case> cases = {
      {"one byte changed", flipped, (dir / encoder).string() + " does not match its pin (expected " + sha(bodies.encoder) +
                                        ", got " + sha(flipped) + ")"},
      {"cut short", bodies.encoder.substr(0, 1000),
       (dir / encoder).string() + " does not match its pin (expected " + sha(bodies.encoder) + ", got " +
           sha(bodies.encoder.substr(0, 1000)) + ")"},
      {"a folder", "", "could not read " + (dir / encoder).string() + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case may have left a file or a folder here, and remove_all clears either.
    fs::remove_all(dir / encoder);
    if (c.bytes.empty()) {
      fs::create_directory(dir / encoder);
    } else {
      place(encoder, c.bytes);
    }
    auto checked = verify_speech_model_files(root(), pinned);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().kind(), TranscriptionError::Kind::ModelUnusable);
    EXPECT_THAT(checked.error().text(), StartsWith(c.want));
    EXPECT_EQ(checked.error().display(), std::string(kSpeechModelUnusable));
  }
  EXPECT_NE(speech_model_files_identity(root(), pinned), before);

  ModelSource unpinned = pinned;
  unpinned.files[0].sha256.clear();
  // The folder from the last case still stands in the encoder's place, so reading it would fail.
  // Passing shows that it was skipped.
  EXPECT_TRUE(verify_speech_model_files(root(), unpinned).has_value()) << "a file without a pin is not read";

  // A disk that fails the read says nothing of the files: no "unusable", which would have the
  // user download them again.
  fs::remove_all(dir / encoder);
  // The good encoder is back, so the injected read error is the only thing left that can fail.
  place(encoder, bodies.encoder);
  ModelSource failing = pinned;
  // Stands in for read(2) and follows its convention: -1 with the reason in errno.
  failing.check_read = [](int, char*, std::size_t) -> ssize_t {
    errno = EIO;
    return -1;
  };
  auto unread = verify_speech_model_files(root(), failing);
  ASSERT_FALSE(unread.has_value());
  // The message starts like the folder case's, but the kind differs, and the kind is what keeps a
  // passing disk fault apart from a bad file.
  EXPECT_EQ(unread.error().kind(), TranscriptionError::Kind::ModelLoad);
  EXPECT_THAT(unread.error().text(), StartsWith("could not read " + (dir / encoder).string() + ": "));
}

// The check reads in steps: it tells the bytes read of the whole table, never more than its
// total, and a stop asked for between two steps ends it there, having read no further.
TEST_F(SpeechModel, TheCheckToldItsStepsAndEndsAtAStop) {
  const ModelSource pinned = source({});
  const fs::path dir = model_dir(root());
  fs::create_directories(dir);
  for (const auto& f : pinned.files) std::ofstream(dir / f.name, std::ios::binary) << bodies.of(f.name);
  std::vector<std::uint64_t> heard;
  velmorrith::egress::FetchWatch watch;
  watch.progress = [&](std::uint64_t done, std::optional<std::uint64_t> total) {
    // The total comes from the table's sizes, not from the small files on disk.
    EXPECT_EQ(total, pinned.total_size());
    heard.push_back(done);
  };
  ASSERT_TRUE(verify_speech_model_files(root(), pinned, watch).has_value());
  ASSERT_FALSE(heard.empty());
  EXPECT_TRUE(std::is_sorted(heard.begin(), heard.end()));
  // The files hold just 306'748 bytes together, yet the last report must reach the table's total,
  // so a finished check always reads as complete.
  EXPECT_EQ(heard.back(), pinned.total_size());

  std::size_t reads = 0;
  std::stop_source cancel;  // asked for by the first read
  ModelSource counted = pinned;
  // Requests the stop but still does the read, so the stop falls between the first step and the
  // second. The 300'000-byte encoder needs more than one step of 262'144 bytes, so there is a
  // second read to hold back.
  counted.check_read = [&reads, &cancel](int fd, char* buffer, std::size_t size) {
    ++reads;
    cancel.request_stop();
    return ::read(fd, buffer, size);
  };
  // An empty progress callback is allowed; here only the cancel token matters.
  watch.progress = {};
  watch.cancel = cancel.get_token();
  auto stopped = verify_speech_model_files(root(), counted, watch);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind(), TranscriptionError::Kind::DownloadCancelled);
  EXPECT_EQ(reads, 1u) << "no read past the stop";
}

// The check keeps off the disk while the rest of the program reads from it: on a disk whose steps
// take 10 ms, while the program's reads keep rising the check takes a step only after pausing for
// three of its steps' time; once they stop, it runs through. A stop asked for during a pause ends
// it there.
TEST_F(SpeechModel, TheCheckLeavesTheDiskWhileTheProgramReadsFromIt) {
  // 12 MiB in 48 steps is 256 KiB a step. This must come before source(), which computes the pin
  // from the body.
  bodies.encoder = std::string(12u << 20, 'e');  // 48 steps
  ModelSource pinned = source({});
  const fs::path dir = model_dir(root());
  fs::create_directories(dir);
  for (const auto& f : pinned.files) std::ofstream(dir / f.name, std::ios::binary) << bodies.of(f.name);
  std::atomic<bool> busy{true};
  std::atomic<std::uint64_t> program_reads{0};
  // While busy, each look at the counter finds it higher, as if the program had read in between.
  // Afterwards it stands still, which tells the check that the disk is free.
  pinned.program_disk_reads = [&] { return busy ? ++program_reads : program_reads.load(); };
  std::atomic<std::size_t> reads{0};
  std::atomic<std::size_t> reads_while_busy{0};
  pinned.check_read = [&](int fd, char* buffer, std::size_t size) {
    ++reads;
    if (busy) ++reads_while_busy;
    // Fixes a step at about 10 ms, so a pause of three steps is about 30 ms and a paced step takes
    // about 40 ms in all.
    std::this_thread::sleep_for(10ms);
    return ::read(fd, buffer, size);
  };
  // Ends the busy phase after 400 ms, so a single run covers both the paced part and the
  // unhindered rest.
  std::thread program([&] {
    std::this_thread::sleep_for(400ms);
    busy = false;
  });
  const auto checked = verify_speech_model_files(root(), pinned);
  program.join();
  ASSERT_TRUE(checked.has_value()) << checked.error().text();
  // The encoder's 48 steps and one for each of the three small files make 51; the reads that find
  // a file's end carry the count to 52 or more.
  EXPECT_GE(reads.load(), 52u) << "every step of the table, and each file's end";
  // Without the pauses some forty steps fit in the 400 ms; with them about ten.
  EXPECT_LE(reads_while_busy.load(), 20u) << "the check read on while the program read from the disk";

  // Nothing clears the flag this time, so the check stays paced until it is stopped.
  busy = true;
  reads = 0;
  velmorrith::egress::FetchWatch watch;
  const auto began = std::chrono::steady_clock::now();
  std::stop_source cancel;
  watch.cancel = cancel.get_token();
  // Declared after the stop source, so it is joined before the source is destroyed.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel.request_stop();
  });
  const auto stopped = verify_speech_model_files(root(), pinned, watch);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind(), TranscriptionError::Kind::DownloadCancelled);
  // A fully paced run of more than 50 steps at about 40 ms would take over 2 s, so ending within 1
  // s means the stop cut it short.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
  // About three paced steps fit into the 100 ms before the stop; six leaves room for timing
  // jitter.
  EXPECT_LE(reads.load(), 6u);
}

}  // namespace
