#pragma once
// Shared pieces of the download tests: a private folder, the loopback HTTPS server trusted
// through a CA made for this process, and small file helpers.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "base/states.hpp"
#include "models/models.hpp"
#include "support/temp_dir.hpp"
#include "velmorrith/egress/fetch.hpp"
#include "velmorrith/egress_testing/https_server.hpp"

namespace velmorrith::desktop::testing_downloads {

namespace fs = std::filesystem;
using egress_testing::HttpRequest;
using egress_testing::HttpResponse;
using egress_testing::HttpsServer;

struct TempDir : testing_live::TempDir {
  TempDir() : testing_live::TempDir("velmorrith-dl") {}
};

inline const egress_testing::TestCa& test_ca() {
  static const egress_testing::TestCa ca = [] {
    auto g = egress_testing::TestCa::generate();
    if (!g) throw std::runtime_error(g.error().message);
    return *g;
  }();
  return ca;
}

// Transport settings that trust the test CA. The stall guard keeps its usual strength: a loaded
// machine must not turn a slow loopback transfer into a retry.
inline egress::TransportSettings test_transport() {
  egress::TransportSettings t;
  t.extra_ca_pem = test_ca().ca_cert_pem;
  t.connect_timeout = std::chrono::seconds(30);
  return t;
}

// The downloads of `app` trust the test CA (as its set-up would have them from the options).
inline void trust_test_ca(platform::shell::App& app, egress::TransportSettings transport = test_transport()) {
  app.manage(std::make_shared<base::Transport>(base::Transport{std::move(transport)}));
}

inline std::unique_ptr<HttpsServer> serve(egress_testing::HttpHandler handler) {
  auto s = HttpsServer::start(test_ca(), std::move(handler));
  if (!s) throw std::runtime_error(s.error().message);
  return std::move(*s);
}

// Model settings under which the on-device models fail to download at once and without any
// network use: no origins, no hub, and a development base with nothing in it (under `dir`). For
// tests whose program loads a model it has no files for (through `SetupOptions::models`).
inline models::Settings no_model_downloads(const fs::path& dir) {
  models::Settings settings;
  auto table = models::built_in_catalogue();
  for (auto& spec : table) spec.base_url = {};
  settings.catalogue = table;
  settings.origins = std::vector<std::string>{};
  settings.development_base = dir / "no-dev-models" / "a" / "b" / "c";
  return settings;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace velmorrith::desktop::testing_downloads
