// The pins this build compiles in, held to the published files (names, sizes, digests and
// upstream URLs as the model hub and the source host publish them), and what a model without
// pins does: nothing is asked for, fetched or marked ready, and its callers get the plain
// "not available in this build" text. Nothing here reaches a network: the one server is on
// loopback and must see no request.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "app/app_context.hpp"
#include "base/deployment.hpp"
#include "base/states.hpp"
#include "live/transcript_bridge.hpp"
#include "models/models.hpp"
#include "models/voice_model.hpp"
#include "models/speech_model.hpp"
#include "retrieval/retrieval.hpp"
#include "support/download_fixture.hpp"
#include "velmorrith/platform/shell_testing.hpp"
#include "velmorrith/transcription/speech_model.hpp"

#ifndef VELMORRITH_PINS_ARE_PUBLISHED
// Without a definition from the build, the pins count as not published, so a build that sets its
// own pins or hosts skips the comparison below instead of failing it.
#define VELMORRITH_PINS_ARE_PUBLISHED 0
#endif

namespace velmorrith::desktop::models {
namespace {

using namespace desktop::testing_downloads;
namespace shell = platform::shell;
namespace sm = transcription::speech_model;

// ---- the published files

struct Published {
  // Its numeric value is also the entry's index in the table of built_in_catalogue(), which is how
  // the test finds the entry to compare.
  ModelRole role;
  bool tokenizer;  // the tokenizer file, else the graph
  std::string_view local_name;
  std::string_view url;
  // The two files of a role add up to the entry's size_bytes(). For the embedder that is
  // 22'972'370 + 231'508 = 23'203'878, the sizeBytes in the summary checked further down.
  std::uint64_t bytes;
  std::string_view sha256;
};

// Local and remote names are held separately because they can differ: the multilingual graph is
// published as model_quint8_avx2.onnx but kept as model_int8.onnx. The embedder and the reranker
// share one vocabulary, so their vocab.txt rows carry the same size and digest under different
// URLs.
constexpr Published kCatalogue[] = {
    {ModelRole::embedder, false, "model_int8.onnx",
     "https://huggingface.co/Xenova/all-MiniLM-L6-v2/resolve/main/onnx/model_int8.onnx", 22'972'370,
     "afdb6f1a0e45b715d0bb9b11772f032c399babd23bfc31fed1c170afc848bdb1"},
    {ModelRole::embedder, true, "vocab.txt", "https://huggingface.co/Xenova/all-MiniLM-L6-v2/resolve/main/vocab.txt",
     231'508, "07eced375cec144d27c900241f3e339478dec958f92fddbc551f295c992038a3"},
    {ModelRole::reranker, false, "model_int8.onnx",
     "https://huggingface.co/Xenova/ms-marco-MiniLM-L-6-v2/resolve/main/onnx/model_int8.onnx", 23'012'404,
     "a13ec391ca99f49886694e12d3e800521f36d4267d7d448c34421c541a2baf50"},
    {ModelRole::reranker, true, "vocab.txt", "https://huggingface.co/Xenova/ms-marco-MiniLM-L-6-v2/resolve/main/vocab.txt",
     231'508, "07eced375cec144d27c900241f3e339478dec958f92fddbc551f295c992038a3"},
    {ModelRole::multilingual_rerank, false, "model_int8.onnx",
     "https://huggingface.co/cross-encoder/mmarco-mMiniLMv2-L12-H384-v1/resolve/main/onnx/model_quint8_avx2.onnx",
     118'620'016, "6c2513767fb63d008a4377bef7a7a3555433d9436342bb53e35a3a72ffc52d4b"},
    {ModelRole::multilingual_rerank, true, "tokenizer.json",
     "https://huggingface.co/cross-encoder/mmarco-mMiniLMv2-L12-H384-v1/resolve/main/tokenizer.json", 17'082'660,
     "62c24cdc13d4c9952d63718d6c9fa4c287974249e16b7ade6d5a85e7bbb75626"},
};

struct PublishedSpeechFile {
  std::string_view name;
  std::uint64_t bytes;
  std::string_view sha256;
};

// Ends in a slash, unlike the compiled upstream_base, to which the test adds one before it
// compares the joined URLs.
constexpr std::string_view kSpeechRepository =
    "https://huggingface.co/csukuangfj/sherpa-onnx-streaming-zipformer-en-2023-06-21/resolve/main/";
// Compared with the compiled list index by index, so the order of the rows matters as well as
// their content.
constexpr PublishedSpeechFile kSpeech[] = {
    {"encoder-epoch-99-avg-1.int8.onnx", 187'823'992, "32c98281c7bd8b63e3e142d007251b37f120572e8fdea9a4f5a79ce22b10ec4f"},
    {"decoder-epoch-99-avg-1.onnx", 2'092'566, "9da02b77cb08826756ec6a88635f35a40374e4164e7c6359121a9145958a6ceb"},
    {"joiner-epoch-99-avg-1.int8.onnx", 259'335, "831477d390e59a61f1b6a6f763b9903e6c6366ff6034f1ddba613be82637122f"},
    {"tokens.txt", 5'048, "49e3c2646595fd907228b3c6787069658f67b17377c60aeb8619c4551b2316fb"},
};

// The path names a tag, so a change of version has to be made here together with the digest below.
constexpr std::string_view kVoiceUpstream =
    "https://raw.githubusercontent.com/snakers4/silero-vad/v5.1.2/src/silero_vad/data/silero_vad.onnx";
constexpr std::string_view kVoicePin = "2623a2953f6ff3d2c1e61740c6cdb7168133479b267dfef114a4a3cc5bdd788f";

TEST(PublishedPins, TheCompiledDefaultsAreThePublishedFiles) {
  // A plain if rather than an #if keeps the body compiled in every build, even where it is
  // skipped.
  if (!VELMORRITH_PINS_ARE_PUBLISHED) GTEST_SKIP() << "this build sets its own model pins or hosts";
  const auto table = built_in_catalogue();
  for (const auto& p : kCatalogue) {
    const ModelSpec& spec = table[static_cast<std::size_t>(p.role)];
    const ModelFile& file = p.tokenizer ? spec.tokenizer : spec.model;
    SCOPED_TRACE(std::string(spec.name) + " " + std::string(p.local_name));
    EXPECT_EQ(file.local_name, p.local_name);
    // The base URL is stored without a trailing slash and the path without a leading one.
    // Comparing the joined text catches a slash doubled or lost on either side.
    EXPECT_EQ(std::string(spec.base_url) + "/" + std::string(file.remote_path), p.url);
    EXPECT_EQ(file.size_bytes, p.bytes);
    EXPECT_EQ(file.sha256, p.sha256);
    EXPECT_TRUE(available_in_this_build(spec));
  }
  // The two entries without a published digest are not available; their sizes are still the
  // catalogue's, so the status list reports them.
  for (ModelRole role : {ModelRole::answer_check, ModelRole::repeat_check}) {
    const ModelSpec& spec = table[static_cast<std::size_t>(role)];
    // An empty digest is how an entry says that it has no pin. Both files are looked at, since the
    // availability check alone would also be false with just one of them missing.
    EXPECT_TRUE(spec.model.sha256.empty()) << spec.name;
    EXPECT_TRUE(spec.tokenizer.sha256.empty()) << spec.name;
    EXPECT_FALSE(available_in_this_build(spec)) << spec.name;
  }
  // Indexes 2 and 3 are the answer check and the repeat check, the two roles of the loop above.
  EXPECT_EQ(table[2].size_bytes(), 219'659'261u);
  EXPECT_EQ(table[3].size_bytes(), 86'380'151u);

  const sm::ModelSource& speech = sm::default_source();
  // Has to stop the test on a mismatch, because the loop below indexes speech.files by the length
  // of kSpeech.
  ASSERT_EQ(speech.files.size(), std::size(kSpeech));
  for (std::size_t i = 0; i < std::size(kSpeech); ++i) {
    SCOPED_TRACE(std::string(kSpeech[i].name));
    EXPECT_EQ(speech.files[i].name, kSpeech[i].name);
    EXPECT_EQ(speech.files[i].size, kSpeech[i].bytes);
    EXPECT_EQ(speech.files[i].sha256, kSpeech[i].sha256);
    EXPECT_EQ(speech.upstream_base + "/" + speech.files[i].name, std::string(kSpeechRepository) + std::string(kSpeech[i].name));
  }
  // The four sizes above summed: 187'823'992 + 2'092'566 + 259'335 + 5'048. The next check holds
  // the separately kept kSpeechModelSize to the same figure, so a new model file means changing
  // both.
  EXPECT_EQ(speech.total_size(), 190'180'941u);
  EXPECT_EQ(speech.total_size(), desktop::models::kSpeechModelSize);
  EXPECT_TRUE(sm::available_in_this_build());
  const auto origins = desktop::base::download_origins();
  // Compared as whole lists, so the order of the hosts has to agree too.
  EXPECT_EQ(speech.origins, std::vector<std::string>(origins.begin(), origins.end()))
      << "the speech model comes from the same hosts as every other model";

  const vad::SileroModelSource voice = desktop::models::voice_model_source();
  EXPECT_EQ(voice.sha256, kVoicePin);
  EXPECT_EQ(voice.upstream, std::optional<std::string>(kVoiceUpstream)) << "the upstream names the v5.1.2 tag";
  EXPECT_EQ(voice.origins, std::vector<std::string>(origins.begin(), origins.end()));
}

// ---- a model without pins

// A model is available only when both of its files are pinned: one pin alone accepts no model.
TEST(ModelPins, BothFilesMustBePinned) {
  // Any 64 lower-case hex digits have the shape of a SHA-256 digest. No file is hashed in this
  // test, so the values need not belong to one.
  static const std::string kGraphPin(64, 'a'), kTokenizerPin(64, 'b');
  ModelSpec spec = built_in_catalogue()[0];
  spec.model.sha256 = kGraphPin;
  spec.tokenizer.sha256 = kTokenizerPin;
  EXPECT_TRUE(available_in_this_build(spec));
  spec.tokenizer.sha256 = {};
  EXPECT_FALSE(available_in_this_build(spec));
  // Put back before the graph's pin is cleared, so that exactly one pin is missing in this case as
  // well.
  spec.tokenizer.sha256 = kTokenizerPin;
  spec.model.sha256 = {};
  EXPECT_FALSE(available_in_this_build(spec));
}

// A catalogue whose embedder and repeat check have no pins; its hub and the product's origins
// are one loopback server, which must never be asked for anything.
class Unpinned : public ::testing::Test {
 protected:
  void SetUp() override {
    // Answers every request with success, so a stray one is counted by the server and not lost as
    // a refused connection.
    server = serve([](const HttpRequest&) { return HttpResponse::ok("x"); });
    hub = server->origin() + "/up";
    auto table = built_in_catalogue();
    for (auto& spec : table) {
      // The answer check is left as it is built in; the test below counts on that entry having no
      // pins either.
      if (spec.role == ModelRole::embedder || spec.role == ModelRole::repeat_check) {
        spec.model.sha256 = {};
        spec.tokenizer.sha256 = {};
      }
      // Points the entries that have a hub at loopback, so that a mistaken fetch cannot leave the
      // computer. An empty base URL means no hub and stays empty.
      if (!spec.base_url.empty()) spec.base_url = hub;
    }
    Settings t;
    t.catalogue = table;
    t.origins = std::vector<std::string>{server->origin(), server->origin()};
    // Development paths can climb three folders from this base (../../../packages/...). The
    // folders a, b and c keep such a path inside the temporary directory.
    t.development_base = tmp.dir / "dev" / "a" / "b" / "c";
    reg = std::make_shared<ModelRegistry>(std::move(t));
    data = tmp.dir / "data";
    // Files of the catalogue's sizes where the cache keeps them: without pins they prove nothing.
    const ModelSpec& spec = reg->spec_for(ModelRole::embedder);
    // Right size, wrong bytes: the start-up scan goes by size and would call these files ready if
    // the entry had pins. They must be on disk before the shell below is made, because its setup
    // runs that scan.
    write_file(data / "models" / spec.name / "model_int8.onnx", std::string(spec.model.size_bytes, 'g'));
    write_file(data / "models" / spec.name / spec.tokenizer.local_name, std::string(spec.tokenizer.size_bytes, 't'));
    shell::Builder b;
    const fs::path d = data;
    b.setup([d, r = reg](shell::App& app) {
      app.manage(std::make_shared<desktop::base::AppDataDir>(desktop::base::AppDataDir{d}));
      // With the test certificate trusted, a mistaken request would get through and be counted
      // rather than end in a failed handshake.
      trust_test_ca(app);
      app.manage(r);
      // Comes last because the scan is handed only the app and needs the data directory and the
      // registry registered above.
      startup_scan(app);
      return shell::Result<void>{};
    });
    s = std::make_unique<shell::TestShell>(
        std::move(b), desktop::app::shell_context(std::make_shared<const desktop::app::AppContext>(desktop::app::build_app_context())));
  }

  // Members are destroyed in reverse order: the shell goes first, then the registry, the hub text
  // its catalogue was given, the server and last the folder they all used.
  TempDir tmp;
  std::unique_ptr<HttpsServer> server;
  std::string hub;
  fs::path data;
  std::shared_ptr<ModelRegistry> reg;
  std::unique_ptr<shell::TestShell> s;
};

TEST_F(Unpinned, NothingIsAskedForFetchedOrMarkedReadyAndTheCallersSaySo) {
  EXPECT_EQ(reg->status_of(ModelRole::embedder)->status, ModelState::waiting) << "a cached file of the right size is no proof";
  EXPECT_EQ(reg->status_of(ModelRole::repeat_check)->status, ModelState::waiting);
  EXPECT_FALSE(local_model_if_present(s->app(), reg->spec_for(ModelRole::embedder)));

  // Asks by the road that would normally download. The error names the model by its label and its
  // catalogue name, and the retrieval wrappers below must pass the same wording on unchanged.
  auto got = ensure_model(s->app(), reg->spec_for(ModelRole::embedder));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "the embedder model all-MiniLM-L6-v2 is not available in this build");
  auto files = desktop::retrieval::ensure_embedder_model(s->app());
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error(), "the embedder model all-MiniLM-L6-v2 is not available in this build");
  auto repeat = desktop::retrieval::present_repeat_check_model(s->app());
  ASSERT_FALSE(repeat);
  EXPECT_EQ(repeat.error(), "the repeat check model quora-distilroberta-base is not available in this build");
  auto answer = ensure_model(s->app(), reg->spec_for(ModelRole::answer_check));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "the answer check model qnli-electra-base is not available in this build");

  // The entries keep the catalogue's names and their sizes, and say which never come; nothing was
  // sent to the front end.
  EXPECT_EQ(reg->summary_json(),
            R"({"models":[{"id":"embedder","status":"waiting","sizeBytes":23203878,"doneBytes":0,"totalBytes":null,"available":false},)"
            R"({"id":"reranker","status":"waiting","sizeBytes":23243912,"doneBytes":0,"totalBytes":null},)"
            R"({"id":"answer_check","status":"waiting","sizeBytes":219659261,"doneBytes":0,"totalBytes":null,"available":false},)"
            R"({"id":"repeat_check","status":"waiting","sizeBytes":86380151,"doneBytes":0,"totalBytes":null,"available":false},)"
            R"({"id":"multilingual_rerank","status":"waiting","sizeBytes":135702676,"doneBytes":0,"totalBytes":null},)"
            R"({"id":"voice_activity","status":"waiting","sizeBytes":2327524,"doneBytes":0,"totalBytes":null}]})");
  // Read after all the calls above, so one announcement from any of them fails the test.
  for (const auto& e : s->events()) {
    EXPECT_NE(e.name, "models:needed");
    EXPECT_NE(e.name, "models:progress");
  }
  EXPECT_EQ(server->request_count(), 0u);
  // Looks at the answer check because SetUp wrote the embedder's folder itself, so that one exists
  // in any case.
  EXPECT_FALSE(fs::exists(data / "models" / "qnli-electra-base")) << "no cache folder is made for it";
}

// The development location still serves a model the build has no pins for.
TEST_F(Unpinned, DevelopmentFilesStillServe) {
  // The pair holds the graph's path first and the tokenizer's second. Both files are written,
  // since one development file alone is not taken.
  const auto dev = reg->model_file_path(reg->spec_for(ModelRole::embedder));
  // Any content will do: development files are taken without hashing, which is why a model without
  // pins can still be served from there.
  write_file(dev.first, "graph");
  write_file(dev.second, "[PAD]\n");
  auto got = ensure_model(s->app(), reg->spec_for(ModelRole::embedder));
  ASSERT_TRUE(got) << got.error();
  // The cache also holds files for this model, so the path shows which location answered.
  EXPECT_EQ(got->first, dev.first);
  // The entry was waiting after the start-up scan; finding the development files is what turns it
  // ready, with no pin involved.
  EXPECT_EQ(reg->status_of(ModelRole::embedder)->status, ModelState::ready);
  EXPECT_EQ(server->request_count(), 0u);
}

}  // namespace
}  // namespace velmorrith::desktop::models
