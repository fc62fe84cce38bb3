/*
 * Opens one transcription session that sends some audio sources to cloud vendors and the rest to a
 * local provider. Vendor credentials pass through a slot: a provider's fetch asks the application
 * for one by event, then blocks until another thread deposits it, reports none or closes the slot.
 * Each vendor line yields providers wrapped in a meter that adds heard seconds to a total shared
 * by that line. The opening step stacks those providers as failover tiers for the cloud sources,
 * starts the local provider for the others and joins both as routes.
 */
#include "live/cloud_transcription.hpp"

#include <algorithm>
#include <array>

#include "velmorrith/platform/shell.hpp"
#include "velmorrith/support/json.hpp"
#include "velmorrith/support/try.hpp"
#include "velmorrith/transcription/failover.hpp"
#include "velmorrith/transcription/routed.hpp"

namespace velmorrith::desktop::live {

namespace tr = transcription;
namespace cs = transcription::cloud_stream;

namespace {

// The first two differ in who ended the wait: this one means an answer came that held no
// credential, the next that the deadline passed without an answer.
constexpr std::string_view kNoCredential = "no speech-to-text credential is available";
constexpr std::string_view kCredentialLate = "no speech-to-text credential arrived in time";
constexpr std::string_view kOtherVendor = "refused a speech-to-text credential meant for another vendor";
constexpr std::string_view kNoSecret = "the speech-to-text credential carries no secret";
constexpr std::string_view kStopped = "the live session stopped before a speech-to-text credential arrived";

// Overwrites a secret before its memory is released.
void wipe(std::string& secret) {
  std::fill(secret.begin(), secret.end(), '\0');
  secret.clear();
}

// The URL is wiped along with the authorization because it can be the whole credential: the Gemini
// path hands over nothing else.
void wipe(CloudCredential& credential) {
  wipe(credential.socket_url);
  if (credential.authorization) wipe(*credential.authorization);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Credential hand-over

CloudCredentialSlot::CloudCredentialSlot(Request request, std::shared_ptr<support::Clock> clock)
    : request_(std::move(request)), clock_(std::move(clock)) {}

std::shared_ptr<CloudCredentialSlot> CloudCredentialSlot::create(std::shared_ptr<platform::shell::App> app,
                                                                 std::string vendor,
                                                                 std::shared_ptr<support::Clock> clock) {
  // A weak handle: the slot lives in the bridge, which the application owns.
  std::weak_ptr<platform::shell::App> handle = app;
  // If the application is gone, or the event cannot be emitted, nothing is reported here; the
  // waiter then finds out through its deadline or through the slot being closed.
  Request request = [handle = std::move(handle), vendor = std::move(vendor)] {
    if (auto app = handle.lock()) (void)app->emit(kCloudTokenRequestEvent, cloud_token_request_payload(vendor));
  };
  return std::make_shared<CloudCredentialSlot>(std::move(request), std::move(clock));
}

// For the vendor "gemini" the payload is an object with the single member "provider" set to
// "gemini".
std::string cloud_token_request_payload(std::string_view vendor) {
  json::Writer w;
  w.begin_object().key("provider").value(vendor).end_object();
  return w.take();
}

// Blocks the calling thread until the slot is answered, closed or timed out. A credential is
// handed out once: taking it empties the slot, so the next call has to ask again.
std::expected<CloudCredential, std::string> wait_for_credential(CloudCredentialSlot& slot) {
  std::unique_lock lock(slot.mutex_);
  if (slot.closed_) return std::unexpected(std::string(kStopped));
  // A credential deposited before anyone waited is used at once, without emitting a request.
  if (slot.pending_) return *std::exchange(slot.pending_, std::nullopt);
  // An earlier answer without a credential does not fail this new request.
  slot.unavailable_ = false;
  // The request runs unlocked because provide_credential and close_slot take the same mutex; an
  // answer given from inside the request would otherwise block on it.
  lock.unlock();
  if (slot.request_) slot.request_();
  // The deadline counts from after the request was sent, so time spent emitting it does not
  // shorten the wait.
  const auto deadline = slot.clock_->monotonic_now() + slot.timeout_;
  lock.lock();
  // The order of the tests decides ties: closing beats a pending credential, and a credential
  // beats both a refusal and the deadline. One that lands just as the time runs out is therefore
  // still returned rather than reported as late.
  while (true) {
    if (slot.closed_) return std::unexpected(std::string(kStopped));
    if (slot.pending_) return *std::exchange(slot.pending_, std::nullopt);
    if (slot.unavailable_) {
      slot.unavailable_ = false;
      return std::unexpected(std::string(kNoCredential));
    }
    if (slot.clock_->monotonic_now() >= deadline) return std::unexpected(std::string(kCredentialLate));
    (void)slot.clock_->wait_until(lock, slot.deposited_, deadline,
                                  [&] { return slot.pending_.has_value() || slot.unavailable_ || slot.closed_; });
  }
}

void provide_credential(CloudCredentialSlot& slot, std::optional<CloudCredential> credential) {
  {
    std::lock_guard lock(slot.mutex_);
    if (!credential) {
      slot.unavailable_ = true;  // a credential already pending stays pending
    } else {
      // The newest credential replaces one nobody has taken yet; the old one is wiped first since
      // the assignment drops it.
      if (slot.pending_) wipe(*slot.pending_);
      slot.pending_ = std::move(credential);
      // Clears a refusal the waiter has not yet seen, so a refusal followed by a credential counts
      // as a credential.
      slot.unavailable_ = false;
    }
  }
  slot.deposited_.notify_all();
}

void close_slot(CloudCredentialSlot& slot) {
  {
    std::lock_guard lock(slot.mutex_);
    // A waiter tests this flag first, so both a wait in progress and a later one end with the
    // stopped message.
    slot.closed_ = true;
    if (slot.pending_) wipe(*slot.pending_);
    slot.pending_.reset();
  }
  slot.deposited_.notify_all();
}

std::expected<std::string, std::string> SlotGeminiCredentials::fetch() {
  auto credential = wait_for_credential(*slot_);
  VEL_TRY(credential);
  // The two vendors are told apart by shape: a Gemini credential is a URL alone, so a separate
  // authorization marks one meant for the other vendor.
  if (credential->authorization) {
    wipe(*credential);
    return std::unexpected(std::string(kOtherVendor));
  }
  return std::move(credential->socket_url);
}

std::expected<tr::openai::OpenAiCredential, std::string> SlotOpenAiCredentials::fetch() {
  auto credential = wait_for_credential(*slot_);
  VEL_TRY(credential);
  // The reverse of the Gemini check: here the secret travels beside the URL, and a URL alone is
  // refused.
  if (!credential->authorization) {
    wipe(*credential);
    return std::unexpected(std::string(kNoSecret));
  }
  return tr::openai::OpenAiCredential{std::move(credential->socket_url), std::move(*credential->authorization)};
}

// ---------------------------------------------------------------------------------------------
// Vendors

namespace {

tr::ProviderPtr make_gemini(std::shared_ptr<CloudCredentialSlot> slot, const CloudNetworkOptions& options) {
  cs::GeminiOptions gemini;
  gemini.network = options.network;
  gemini.clock = options.clock;
  gemini.host = options.gemini_host;
  return std::make_shared<cs::GeminiLiveProvider>(std::make_shared<SlotGeminiCredentials>(std::move(slot)),
                                                  std::move(gemini));
}

tr::ProviderPtr make_openai(std::shared_ptr<CloudCredentialSlot> slot, const CloudNetworkOptions& options) {
  tr::openai::OpenAiOptions openai;
  openai.network = options.network;
  openai.clock = options.clock;
  return std::make_shared<tr::openai::OpenAiRealtimeProvider>(std::make_shared<SlotOpenAiCredentials>(std::move(slot)),
                                                              std::move(openai));
}

// Both the name check in CloudVendor::parse and the lookup in CloudVendor::provider read this
// table, so a new vendor needs only a row and its maker.
constexpr std::array<CloudVendorRow, 2> kVendorTable{{{"gemini", &make_gemini}, {"openai", &make_openai}}};

}  // namespace

std::span<const CloudVendorRow> cloud_vendor_table() { return kVendorTable; }

// ---------------------------------------------------------------------------------------------
// Metering

double MeteredCloudSession::audio_seconds() {
  // Read before the lock, so two callers may arrive out of order; the comparison below lets only
  // growth count. With 10 seconds already seen, a reading of 12.5 adds 2.5 to the total, and a
  // late reading of 12 adds nothing.
  const double v = inner_->audio_seconds();
  std::lock_guard lock(last_seen_mutex_);
  if (v > last_seen_) {
    auto usage = usage_->lock();
    // A poisoned total ends the program instead of continuing with a wrong count.
    if (!usage) tr::stop_program(usage.error());
    **usage += v - last_seen_;
    last_seen_ = v;
  }
  return v;
}

tr::Result<tr::SessionTotals> MeteredCloudSession::close() {
  (void)audio_seconds();
  // The reading above must come before this call, so that audio heard since the last poll, or in a
  // session never polled, reaches the total.
  return inner_->close();
}

tr::Result<tr::SessionPtr> MeteredCloudProvider::start(tr::SessionSettings settings) {
  VEL_ASSIGN_OR_RETURN(auto session, inner_->start(std::move(settings)));
  // Each session keeps its own last reading but shares the usage total, so sessions after a
  // failover or restart add up.
  return std::make_unique<MeteredCloudSession>(std::move(session), usage_);
}

// ---------------------------------------------------------------------------------------------
// Opening

std::pair<std::vector<AudioSource>, std::vector<AudioSource>> partition_chars(std::span<const AudioSource> items,
                                                                              std::span<const AudioSource> set) {
  std::pair<std::vector<AudioSource>, std::vector<AudioSource>> out;
  // Input order and duplicates are kept, and entries of the set that are not among the items are
  // ignored: items A, B with set B, C give B first and A second.
  for (AudioSource item : items) {
    const bool listed = std::find(set.begin(), set.end(), item) != set.end();
    (listed ? out.first : out.second).push_back(item);
  }
  return out;
}

std::expected<tr::SessionPtr, std::string> open_transcription(const CloudPlan& plan, tr::ProviderPtr local,
                                                              std::span<const AudioSource> sources) {
  std::vector<tr::ProviderPtr> tiers;
  tiers.reserve(plan.cloud_lines.size());
  // Tier order is the plan's line order, which is the order the failover provider receives.
  for (const auto& line : plan.cloud_lines) tiers.push_back(line.provider());
  return open_with_tiers(plan, std::move(tiers), std::move(local), sources);
}

std::expected<tr::SessionPtr, std::string> open_with_tiers(const CloudPlan& plan, std::vector<tr::ProviderPtr> tiers,
                                                           tr::ProviderPtr local, std::span<const AudioSource> sources) {
  std::vector<tr::KeyTerm> key_terms;
  key_terms.reserve(plan.key_terms.size());
  for (const auto& text : plan.key_terms) key_terms.push_back(tr::KeyTerm{text, 1.0f});
  // With sources A and B and only A in the plan's cloud sources, A goes to the failover tiers and
  // B to the local provider, giving two routes. Where one part is empty, its provider is not
  // started for it.
  auto [cloud_part, local_part] = partition_chars(sources, plan.cloud_sources);

  std::vector<tr::routed::Route> routes;
  if (!cloud_part.empty()) {
    // The device does not stand in when specific languages are asked for.
    if (plan.languages.empty()) tiers.push_back(local);
    // A plan always has a line; without one there is nothing to fail over between.
    if (tiers.empty()) {
      return std::unexpected("failed to open cloud transcription: " +
                             tr::TranscriptionError::connection("no transcription providers configured").display());
    }
    auto failover = tr::failover::FailoverTranscriptionProvider::create(std::move(tiers));
    // The sources are copied into the settings because the route below still needs them.
    auto session = failover->start(tr::SessionSettings{cloud_part, key_terms, plan.languages});
    if (!session) return std::unexpected("failed to open cloud transcription: " + session.error().display());
    routes.push_back(tr::routed::Route{std::move(cloud_part), std::move(*session)});
  }
  if (!local_part.empty()) {
    auto session = local->start(tr::SessionSettings{local_part, key_terms, plan.languages});
    // Returning drops a cloud route made above, which closes its tier.
    if (!session) return std::unexpected("failed to open local transcription session: " + session.error().display());
    routes.push_back(tr::routed::Route{std::move(local_part), std::move(*session)});
  }
  // Reached with no routes only when the caller passed no sources.
  if (routes.empty()) return std::unexpected(std::string("no transcription source"));
  // A forwarder the system refuses closes the routes made above before the start fails.
  VEL_ASSIGN_OR_RETURN(auto routed, tr::routed::RoutedSession::start(std::move(routes)),
                       support::with_context("failed to open transcription"));
  return routed;
}

// ---------------------------------------------------------------------------------------------
// Vendor lines

std::optional<CloudVendor> CloudVendor::parse(std::string name, std::shared_ptr<CloudCredentialSlot> slot,
                                              std::shared_ptr<const CloudNetworkOptions> network) {
  const auto table = cloud_vendor_table();
  const bool known = std::any_of(table.begin(), table.end(), [&](const auto& row) { return row.name == name; });
  if (!known) return std::nullopt;  // the slot reference goes with the argument
  // A null argument means default options, so lines made here always hold a network setup.
  if (!network) network = std::make_shared<const CloudNetworkOptions>();
  // The usage total starts at zero here, once per line; copies of the handle given to providers
  // all add to this one.
  return CloudVendor{std::move(name), std::move(slot), std::make_shared<CloudUsageTotal>("cloud usage lock", 0.0),
                     std::move(network)};
}

// Makes a new provider on every call, but all of them draw on the line's one credential slot and
// usage total.
tr::ProviderPtr CloudVendor::provider() const {
  for (const auto& row : cloud_vendor_table()) {
    if (row.name != name) continue;
    auto vendor = row.make(slot, network ? *network : CloudNetworkOptions{});
    return std::make_shared<MeteredCloudProvider>(std::move(vendor), usage);
  }
  // parse refuses names missing from the table, so getting here means a line was built or renamed
  // some other way.
  tr::stop_program("checked when the line was made");
}

}  // namespace velmorrith::desktop::live
