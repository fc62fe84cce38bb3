// The real recognizer library: its version, the config layout (printed back by the library in
// debug mode), its refusal of missing files, and its own onnxruntime beside the program's.

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "sherpa_api.hpp"
#include "velmorrith/platform/onnx_runtime.hpp"
#include "velmorrith/transcription/local.hpp"
#include "velmorrith/transcription/speech_model.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velmorrith::transcription;
using ::testing::HasSubstr;

const fs::path kSherpa = VELMORRITH_SHERPA_LIBRARY_PATH;
const fs::path kOrt = VELMORRITH_ORT_LIBRARY_PATH;
const fs::path kAddModel = fs::path(VELMORRITH_TEST_MODEL_DIR) / "add.onnx";

// Runs `fn` with the process's stderr captured; answers what was written.
template <class F>
std::string capture_stderr(F fn) {
  fs::create_directories(VELMORRITH_TEST_TMP);
  std::string templ = (fs::path(VELMORRITH_TEST_TMP) / "stderr-XXXXXX").string();
  const int fd = ::mkstemp(templ.data());
  std::fflush(stderr);
  const int saved = ::dup(2);
  ::dup2(fd, 2);
  fn();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(fd);
  std::ifstream in(templ);
  std::stringstream ss;
  ss << in.rdbuf();
  fs::remove(templ);
  return ss.str();
}

TEST(SherpaLibrary, ReportsItsVersionAndItsOwnRuntime) {
  auto api = sherpa::open_library(kSherpa);
  ASSERT_TRUE(api.has_value()) << api.error().message;
  EXPECT_STREQ((*api)->get_version(), "1.13.8");
  const std::string own = (*api)->get_onnxruntime_version();
  EXPECT_FALSE(own.empty());
  std::cerr << "sherpa-onnx's own onnxruntime: " << own << "\n";
}

TEST(SherpaLibrary, PrintsEveryConfigFieldBackInDebugMode) {
  local::RecognizerConfig c;
  c.encoder = "/missing/enc-A.onnx";
  c.decoder = "/missing/dec-B.onnx";
  c.joiner = "/missing/join-C.onnx";
  c.tokens = "/missing/tok-D.txt";
  c.bpe_vocab = "/missing/vocab-E.vocab";
  c.sample_rate = 8123;
  c.feature_dim = 71;
  c.num_threads = 3;
  c.debug = true;
  c.model_type = "zipformer2";
  c.max_active_paths = 7;
  c.hotwords_score = 3.25f;
  c.blank_penalty = 0.5f;
  Result<std::unique_ptr<local::StreamingRecognizer>> r = std::unexpected(TranscriptionError::closed());
  const std::string printed = capture_stderr([&] { r = local::sherpa_loader(kSherpa)(c); });
  // Each value comes back in its own field: the structs match the library's layout.
  for (const char* field :
       {"sampling_rate=8123", "feature_dim=71", "encoder=\"/missing/enc-A.onnx\"", "decoder=\"/missing/dec-B.onnx\"",
        "joiner=\"/missing/join-C.onnx\"", "tokens=\"/missing/tok-D.txt\"", "num_threads=3", "provider=\"cpu\"",
        "debug=True", "model_type=\"zipformer2\"", "modeling_unit=\"bpe\"", "bpe_vocab=\"/missing/vocab-E.vocab\"",
        "enable_endpoint=True", "max_active_paths=7", "hotwords_score=3.25", "hotwords_file=\"\"",
        "decoding_method=\"modified_beam_search\"", "blank_penalty=0.5", "rule_fsts=\"\"", "rule_fars=\"\"",
        // Rules given as 0 take the library's own values.
        "min_trailing_silence=2.4", "min_trailing_silence=1.2", "min_utterance_length=20"}) {
    EXPECT_THAT(printed, HasSubstr(field));
  }
  // Missing files: the library creates nothing.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "could not load local transcription model: OnlineRecognizer::create returned None");
}

TEST(SherpaLibrary, TheTierConfigIsAcceptedAsItsOwnDefaults) {
  local::RecognizerConfig c;
  c.encoder = "/missing/e";
  c.debug = true;
  const std::string printed = capture_stderr([&] { (void)local::sherpa_loader(kSherpa)(c); });
  for (const char* field : {"sampling_rate=16000", "feature_dim=80", "num_threads=1", "debug=True", "max_active_paths=4",
                            "hotwords_score=2.5", "enable_endpoint=True", "blank_penalty=0,", "bpe_vocab=\"\""}) {
    EXPECT_THAT(printed, HasSubstr(field));
  }
}

TEST(SherpaLibrary, AnUnopenableLibraryIsALoadError) {
  auto r = local::sherpa_loader(fs::path("relative/libnothing.so"))(local::RecognizerConfig{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "could not load local transcription model: the recognizer library path is not absolute: "
            "relative/libnothing.so");
}

// Runs the program's runtime on the generated model; answers what went wrong, or nothing.
std::string project_runtime_runs() {
  auto rt = velmorrith::platform::ort::Runtime::load(kOrt);
  if (!rt) return "load: " + rt.error().message;
  if ((*rt)->version() != "1.22.0") return "version " + (*rt)->version();
  auto session = (*rt)->open_session(kAddModel);
  if (!session) return "session: " + session.error().message;
  const std::vector<velmorrith::platform::ort::FloatTensor> in{{"a", {2}, {1.5f, 2.0f}}, {"b", {2}, {0.5f, -3.0f}}};
  auto out = (*session)->run(in, std::vector<std::string>{"sum"});
  if (!out) return "run: " + out.error().message;
  if ((*out)[0].values != std::vector<float>{2.0f, -1.0f}) return "wrong sum";
  return {};
}

std::string recognizer_library_answers() {
  auto api = sherpa::open_library(kSherpa);
  if (!api) return api.error().message;
  if (std::string((*api)->get_version()) != "1.13.8") return "version";
  // Its own runtime, not the program's.
  if (std::string((*api)->get_onnxruntime_version()) == "1.22.0") return "shares the program's runtime";
  return {};
}

// Each order in a fresh process: neither library can be unloaded once opened.
void both_in_order(bool recognizer_first) {
  std::string fault = recognizer_first ? recognizer_library_answers() : project_runtime_runs();
  if (fault.empty()) fault = recognizer_first ? project_runtime_runs() : recognizer_library_answers();
  if (fault.empty()) fault = project_runtime_runs();  // still runs after both are in
  if (!fault.empty()) {
    std::fprintf(stderr, "%s\n", fault.c_str());
    std::_Exit(1);
  }
  std::_Exit(0);
}

TEST(SherpaLibrary, TheProgramsRuntimeStillRunsBesideItInEitherOrder) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(both_in_order(false), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(both_in_order(true), ::testing::ExitedWithCode(0), "");
}

// The generated stand-in of the speech model (its graphs' shapes and metadata the library's,
// its blank always winning) in a model root the tier opens.
fs::path generated_speech_model(const fs::path& root) {
  const fs::path dir = speech_model::model_dir(root);
  fs::create_directories(dir);
  const auto& files = speech_model::default_source().files;
  const fs::path models(VELMORRITH_TEST_MODEL_DIR);
  fs::copy_file(models / "speech_encoder.onnx", dir / files[0].name, fs::copy_options::overwrite_existing);
  fs::copy_file(models / "speech_decoder.onnx", dir / files[1].name, fs::copy_options::overwrite_existing);
  fs::copy_file(models / "speech_joiner.onnx", dir / files[2].name, fs::copy_options::overwrite_existing);
  std::ofstream(dir / files[3].name) << "<blk> 0\n<sos/eos> 1\n\u2581A 2\n\u2581B 3\nC 4\n";
  return root;
}

// The library opens the generated model and decodes through it; files of the same names and the
// wrong bytes are refused as a model this computer cannot use, in the library's words, and the
// library serves the good model again after that.
TEST(SherpaLibrary, OpensTheGeneratedModelAndRefusesWrongBytes) {
  const fs::path tmp = fs::path(VELMORRITH_TEST_TMP) / "sherpa-generated";
  fs::remove_all(tmp);
  const fs::path good = generated_speech_model(tmp / "good");
  const fs::path bad = generated_speech_model(tmp / "bad");
  for (const auto& f : speech_model::default_source().files) {
    if (f.name.ends_with(".onnx")) std::ofstream(speech_model::model_dir(bad) / f.name) << std::string(4096, 'w');
  }
  local::RecognizerCache cache({velmorrith::support::system_clock(), local::sherpa_loader(kSherpa),
                                speech_model::default_source(), {}});
  auto refused = local::LocalTranscriptionProvider(bad, cache).start(SessionSettings{{AudioSource::Mic}, {}, {}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), TranscriptionError::Kind::ModelUnusable);
  EXPECT_THAT(refused.error().detail(), HasSubstr("Protobuf parsing failed"));

  auto session = local::LocalTranscriptionProvider(good, cache).start(SessionSettings{{AudioSource::Mic}, {}, {}});
  ASSERT_TRUE(session.has_value()) << session.error().detail();
  const std::vector<float> silence(1600, 0.0f);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE((*session)->push_audio(AudioSource::Mic, silence, i * 100'000));
  auto totals = (*session)->close();
  ASSERT_TRUE(totals.has_value());
  EXPECT_DOUBLE_EQ(totals->audio_seconds, 2.0);
  fs::remove_all(tmp);
}

TEST(SherpaLibrary, RecognizesSpeechWithTheRealModel) {
  const char* root = std::getenv("VELMORRITH_SPEECH_MODEL_ROOT");
  if (root == nullptr || !speech_model::speech_model_files_present(root)) {
    GTEST_SKIP() << "the speech model files are not here (set VELMORRITH_SPEECH_MODEL_ROOT to a directory holding "
                    "sherpa-onnx-streaming-zipformer-en-2023-06-21/ with encoder-epoch-99-avg-1.int8.onnx, "
                    "decoder-epoch-99-avg-1.onnx, joiner-epoch-99-avg-1.int8.onnx and tokens.txt)";
  }
  local::RecognizerCache cache({velmorrith::support::system_clock(), local::sherpa_loader(kSherpa),
                                speech_model::default_source(), {}});
  local::LocalTranscriptionProvider provider(root, cache);
  auto session = provider.start(SessionSettings{{AudioSource::Mic}, {}, {}});
  ASSERT_TRUE(session.has_value()) << session.error().display();
  // Three seconds of silence decode to nothing and end no turn with text.
  const std::vector<float> silence(1600, 0.0f);
  for (int i = 0; i < 30; ++i) ASSERT_TRUE((*session)->push_audio(AudioSource::Mic, silence, i * 100'000));
  auto totals = (*session)->close();
  ASSERT_TRUE(totals.has_value());
  EXPECT_DOUBLE_EQ(totals->audio_seconds, 3.0);
  while (auto e = (*session)->events()->try_recv()) {
    EXPECT_FALSE(std::holds_alternative<event::Final>(*e));
  }
}

}  // namespace
