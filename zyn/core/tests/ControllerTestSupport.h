// A controller whose SDK entry answers as the test scripts it, with the application's notifiers
// and the controller's telemetry recorded.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "compat/platform/clock.h"
#include "zyn/core/ZynController.h"
#include "zyn/core/ZynControllerInternal.h"
#include "zyn/platform/factory/ZynLibFactory.h"
#include "zyn/platform/services/ControllerEvents.h"
#include "zyn/platform/services/FeatureFlagValues.h"
#include "zyn/platform/services/StorageEvents.h"
#include "zyn/platform/tests/RecordingTarget.h"
#include "zyn/platform/tests/SdkTestSupport.h"
#include "zyn/storage/runtime/InMemoryStorage.h"

namespace orvix::zyn {

// What the controller keeps to itself, for its own tests.
class ZynControllerTestAccess {
 public:
  // Holds a reference, so the controller must outlive this accessor; ControllerTest emplaces a new
  // accessor each time Make builds a controller.
  explicit ZynControllerTestAccess(ZynController& controller) : c_(controller) {}

  // requestTable_ is dereferenced without a null check.
  ZynControllerMapHandler& Table() { return *c_.requestTable_; }
  std::atomic<int32_t>& SignInState() { return c_.signInState_; }
  std::atomic<int32_t>& Delivered() { return c_.initialProfileDelivered_; }
  std::atomic<int32_t>& InFlight() { return c_.workflowsInFlight_; }
  std::atomic<int64_t>& RefreshInterval() { return c_.profileRefreshInterval_; }
  bool CheckStarted() { return c_.checkStarted_.load(); }
  bool LogPostingStarted() { return c_.logPostingStarted_.load(); }
  int32_t CheckTrigger() {
    // checkTrigger_ is guarded by the process-wide check mutex in zyncontroller_detail, not by a
    // controller member, so the read takes that lock.
    std::lock_guard<std::mutex> lock(zyncontroller_detail::Globals().checkMutex);
    return c_.checkTrigger_;
  }
  // Returns a copy taken under profileMutex_, a snapshot that later controller updates do not
  // change.
  ZynProfileStatusResult Latest() {
    std::lock_guard<std::mutex> lock(c_.profileMutex_);
    return c_.latestProfile_;
  }
  void SetLatest(const ZynProfileStatusResult& answer) {
    std::lock_guard<std::mutex> lock(c_.profileMutex_);
    // SetLatestProfile is called with profileMutex_ already held by this accessor.
    c_.SetLatestProfile(answer);
  }
  void SetFlagFetch(std::function<void()> fetch) { c_.fetchFlags_ = std::move(fetch); }
  void SetAppName(const std::string& name, const std::string& locale) {
    std::lock_guard<std::mutex> lock(c_.paramsMutex_);
    c_.appName_ = name;
    c_.locale_ = locale;
  }
  void SetNotifiers(RequestNotifier profileReady, RequestNotifier workflowReady) {
    std::lock_guard<std::mutex> lock(c_.notifierMutex_);
    c_.profileReadyNotifier_ = std::move(profileReady);
    c_.workflowReadyNotifier_ = std::move(workflowReady);
  }
  // The state is process-wide, so it affects every controller in the process, not only c_.
  void SetState(int32_t state) { zyncontroller_detail::Globals().state.store(state); }

  // A profile request whose work runs `work` (nothing by default).
  RequestId Issue(RequestDataAPI api, std::function<void(RequestId)> work = nullptr, RequestNotifier notifier = nullptr,
                  RequestNotifier workflowNotifier = nullptr, bool bound = false,
                  std::weak_ptr<ZynSDKInterface> entry = {}) {
    // A null work is replaced by a no-op, so ExecuteRequest always receives a callable.
    if (!work) work = [](RequestId) {};
    // Instantiating ExecuteRequest for ZynProfileStatusResult is what lets ResultOf read the
    // stored answer back with GetResult<ZynProfileStatusResult>.
    return c_.ExecuteRequest<ZynProfileStatusResult>(api, std::move(notifier), std::move(workflowNotifier),
                                                      std::move(work), bound, std::move(entry));
  }
  void LoadStoredProfile() { c_.LoadStoredProfile(); }
  void StartCheck() { c_.OZYNSRAAPC(); }
  void CheckAuthState(int32_t trigger, uint32_t delay) { c_.CheckAuthState(trigger, delay); }
  void Process(RequestId id, const ZynProfileStatusResult& answer, int32_t kind) {
    c_.ProcessProfileResult(id, answer, kind);
  }
  void Notify(const std::shared_ptr<Request>& request) { c_.NotifyRequestComplete(request); }
  void Invoke(const std::shared_ptr<Request>& request, const RequestNotifier& notifier) {
    c_.InvokeNotifier(request, notifier);
  }
  std::string LocalWorkflow(int32_t status, const std::shared_ptr<Request>& request, const ErrorDetailList& details) {
    // The third argument is always false here.
    return c_.BuildLocalWorkflow(status, request, false, details);
  }
  void Deliver(const std::shared_ptr<Request>& request, const RequestNotifier& notifier, const std::string& text) {
    c_.DeliverWorkflow(request, notifier, text);
  }
  int32_t Convert(const std::string& text, std::string& converted, std::string& instanceId) {
    return c_.ConvertToExternalBrowserWorkflow(text, converted, instanceId);
  }
  bool AddAppCanRun(std::string& text) { return c_.AddAppCanRunParameter(text); }
  // The four arguments are fixed, so tests compare the recorded continue calls against these
  // values.
  std::string ContinueToken() { return c_.GetContinueToken("other-client", "target%3A", "scope", "token"); }
  static std::string AccessTokenFromJson(const std::string& json) { return ZynController::GetAccessTokenFromJson(json); }
  std::string JumpFromJson(const std::string& json) { return c_.GetJumpFromJson(json); }
  static void ValidateLocale(const std::string& locale, std::string& out) { ZynController::ValidateLocale(locale, out); }
  void Timer() { c_.InitialProfileTimer(); }
  void InitialRequest() { c_.OZYNGIP(); }

 private:
  ZynController& c_;
};

namespace test {

// The SDK entry's answers as a test scripts them; the runtime store and the configuration are the
// real ones.
struct EntryScript {
  using Latest = std::function<APIStatusResult<GetZynProfileResultInternal>(const WorkflowResult*, int32_t, int32_t)>;
  // Guards every member; ScriptedEntry copies a scripted function under this lock and calls the
  // copy after releasing it, so a scripted function may lock this mutex itself without deadlock.
  std::mutex mutex;
  // When set, the real Init still runs and only its error code is replaced by Code(*initStatus).
  std::optional<int32_t> initStatus;  // none: the real initialisation
  // Left empty, GetLatestZynProfile answers Fetched(0, 1, "{\"authId\":\"u1\"}").
  Latest latest;
  std::function<ZynProfileStatusResult()> cached;
  std::function<ZynProfileStatusResult()> prefetched;
  std::function<ZynApiAnswer<GetKeyrixAccessTokenApiResult>(bool)> token;
  std::function<ZynApiAnswer<GetPrincipalApiResult>()> principal;
  std::function<std::pair<std::error_code, std::string>()> connector;
  std::function<ZynApiAnswer<GetKeyrixContinueTokenApiResult>(const std::string&, const std::string&,
                                                              const std::string&)>
      continueToken;  // bearer, target client, redirect URI
  std::function<int32_t(std::string&, std::string&)> urls;
  std::function<ZynApiAnswer<ProcessAuthResultApiResult>(const WorkflowResult&)> processAuth;

  // One record per GetLatestZynProfile call; workflowId and resultUrl are empty when no
  // WorkflowResult was passed.
  struct Fetch {
    int32_t delivered;
    int32_t type;
    std::string workflowId;
    std::string resultUrl;
  };
  // Appended in call order under mutex.
  std::vector<Fetch> fetches;
  // Counts ClearCachedUserData calls; the real cached data is not touched.
  int clearedUserData = 0;
  // Each entry joins bearer, target client and redirect URI with "|", so bearer "b", client "c"
  // and URI "u" give "b|c|u"; scope and response type are not recorded.
  std::vector<std::string> continueCalls;
};

// The int is cast to ZynStatusCode and make_error_code is found through argument-dependent lookup
// in the enum's namespace.
inline std::error_code Code(int32_t status) { return make_error_code(static_cast<ZynStatusCode>(status)); }

// The profile data carries only userProfile; workflow and ownStatus go to the GetZynProfileResult
// record, so ProfileAnswer(207, "", "", 207) gives outer status 207 and own status 207.
inline ZynProfileStatusResult ProfileAnswer(int32_t status, const std::string& userProfile = "",
                                            const std::string& workflow = "", int32_t ownStatus = 0) {
  ZynProfileData data;
  data.userProfile = userProfile;
  return ZynProfileStatusResult(status, std::make_shared<GetZynProfileResult>(workflow, data, ownStatus));
}

inline APIStatusResult<GetZynProfileResultInternal> Fetched(int32_t status, int32_t kind,
                                                            const std::string& userProfile = "",
                                                            const std::string& workflow = "") {
  auto internal = std::make_shared<GetZynProfileResultInternal>();
  internal->responseKind = kind;
  // Only the payload of ProfileAnswer is kept, and the same status serves as the record's own
  // status, so Fetched(0, 1, ...) yields outer status 0, own status 0 and responseKind 1.
  internal->result = ProfileAnswer(status, userProfile, workflow, status).payload;
  return APIStatusResult<GetZynProfileResultInternal>(status, internal);
}

class ScriptedEntry : public ZynSDKInterface {
 public:
  explicit ScriptedEntry(std::shared_ptr<EntryScript> script) : script_(std::move(script)) {}

  ZynApiAnswer<SetConfigResultInternal> Init(const ZynAppLibConfig& config) override {
    // The real initialisation always runs, whatever initStatus holds, so its side effects happen
    // in every test.
    auto answer = ZynSDKInterface::Init(config);
    std::lock_guard<std::mutex> lock(script_->mutex);
    if (script_->initStatus) answer.first = Code(*script_->initStatus);
    return answer;
  }
  APIStatusResult<GetZynProfileResultInternal> GetLatestZynProfile(std::unique_ptr<WorkflowResult> result,
                                                                   int32_t delivered, int32_t type) override {
    EntryScript::Latest latest;
    {
      std::lock_guard<std::mutex> lock(script_->mutex);
      // The call is recorded before the scripted function runs, so it is counted even when that
      // function blocks or throws.
      script_->fetches.push_back({delivered, type, result ? result->GetId() : "", result ? result->GetResultUrl() : ""});
      latest = script_->latest;
    }
    return latest ? latest(result.get(), delivered, type) : Fetched(0, 1, "{\"authId\":\"u1\"}");
  }
  ZynProfileStatusResult GetCachedZynProfile() override {
    auto cached = Get(&EntryScript::cached);
    // Without a scripted cached profile the answer is 207 with a record of own status 207.
    return cached ? cached() : ProfileAnswer(207, "", "", 207);
  }
  ZynProfileStatusResult GetPrefetchedZynProfile() override {
    auto prefetched = Get(&EntryScript::prefetched);
    return prefetched ? prefetched() : ProfileAnswer(207, "", "", 207);
  }
  ZynApiAnswer<GetKeyrixAccessTokenApiResult> KeyrixAccessToken(bool force) override {
    auto token = Get(&EntryScript::token);
    // The unscripted defaults are 503 with a null payload here, 218 for the principal and 503 with
    // an empty string for the connector.
    return token ? token(force) : ZynApiAnswer<GetKeyrixAccessTokenApiResult>{Code(503), nullptr};
  }
  ZynApiAnswer<GetPrincipalApiResult> GetPrincipal() override {
    auto principal = Get(&EntryScript::principal);
    return principal ? principal() : ZynApiAnswer<GetPrincipalApiResult>{Code(218), nullptr};
  }
  std::pair<std::error_code, std::string> GetConnectorStatus() override {
    auto connector = Get(&EntryScript::connector);
    return connector ? connector() : std::pair<std::error_code, std::string>{Code(503), ""};
  }
  // The last two parameters are unnamed and ignored, so scope and response type never reach the
  // script.
  ZynApiAnswer<GetKeyrixContinueTokenApiResult> KeyrixContinueToken(const std::string& bearer,
                                                                   const std::string& targetClientId,
                                                                   const std::string& targetRedirectUri,
                                                                   const std::string&, const std::string&) override {
    decltype(EntryScript::continueToken) call;
    {
      std::lock_guard<std::mutex> lock(script_->mutex);
      script_->continueCalls.push_back(bearer + "|" + targetClientId + "|" + targetRedirectUri);
      call = script_->continueToken;
    }
    return call ? call(bearer, targetClientId, targetRedirectUri)
                : ZynApiAnswer<GetKeyrixContinueTokenApiResult>{Code(503), nullptr};
  }
  int32_t GetKeyrixZuzuInternalExternalBrowserUrls(std::string& internalUrl, std::string& externalUrl) override {
    auto urls = Get(&EntryScript::urls);
    // The unscripted default returns 1 and leaves both URL strings untouched.
    return urls ? urls(internalUrl, externalUrl) : 1;
  }
  ZynApiAnswer<ProcessAuthResultApiResult> ProcessAuthorizationResult(const WorkflowResult& result) override {
    auto process = Get(&EntryScript::processAuth);
    // The unscripted default is code 0 with a null payload.
    return process ? process(result) : ZynApiAnswer<ProcessAuthResultApiResult>{Code(0), nullptr};
  }
  // The real ClearCachedUserData is not called; only the count changes.
  void ClearCachedUserData() override {
    std::lock_guard<std::mutex> lock(script_->mutex);
    ++script_->clearedUserData;
  }

 private:
  // Copies the member function object under the lock, so a test can replace it while the
  // controller's threads call the entry.
  template <typename F>
  F Get(F EntryScript::*member) {
    std::lock_guard<std::mutex> lock(script_->mutex);
    return (*script_).*member;
  }
  std::shared_ptr<EntryScript> script_;
};

// The application's two notifiers.
struct Notifications {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<RequestId> profile;
  std::vector<RequestId> workflow;

  RequestNotifier ProfileReady() {
    // The lambda captures this, so Notifications must outlive any controller holding the notifier;
    // ControllerTest declares notes_ before controller_, and members are destroyed in reverse
    // order, so the controller goes first.
    return [this](RequestId id) { Add(profile, id); };
  }
  RequestNotifier WorkflowReady() {
    return [this](RequestId id) { Add(workflow, id); };
  }
  void Add(std::vector<RequestId>& list, RequestId id) {
    std::lock_guard<std::mutex> lock(mutex);
    list.push_back(id);
    // notify_all under the lock wakes every WaitFor, each of which rechecks its own list.
    changed.notify_all();
  }
  // Waits (bounded, so a fault fails instead of hanging) until `list` holds `count` ids.
  bool WaitFor(std::vector<RequestId>& list, size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    // Returns false after 20 seconds; the predicate uses >= count, so extra ids beyond the
    // expected number still pass.
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return list.size() >= count; });
  }
  std::vector<RequestId> Copy(const std::vector<RequestId>& list) {
    std::lock_guard<std::mutex> lock(mutex);
    return list;
  }
};

// Polls `done` until it holds (bounded, so a fault fails instead of hanging).
inline bool Eventually(const std::function<bool()>& done) {
  // 2000 polls of 10 ms give about 20 seconds, the same bound as WaitFor; done() is checked once
  // more after the last sleep.
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

class ControllerTest : public FactoryLogTest {
 protected:
  void SetUp() override {
    FactoryLogTest::SetUp();
    // A fresh SDK instance comes first, then SDK state and the runtime store are reset, so no
    // state from an earlier test leaks in.
    ZynSDKInterface::CreateAppLib();
    ZynLibFactory::SetSdkState("", true);
    InMemoryStorage::GetInstance()->Reset();
    // Both sinks capture this, and TearDown clears them before the fixture's members are
    // destroyed.
    SetControllerEventSink([this](const ControllerEvent& event) {
      std::lock_guard<std::mutex> lock(eventsMutex_);
      events_.push_back(event);
    });
    SetStorageEventSink([this](const StorageEvent& event) {
      std::lock_guard<std::mutex> lock(eventsMutex_);
      storageEvents_.push_back(event);
    });
    // flags_ is empty at this point, so every flag reads false until EnableFlag adds one.
    InstallFlagReader();
  }
  // The flags of EnableFlag; the feature manager installs its own reader when it comes up.
  void InstallFlagReader() {
    // Only names in flags_ get value "true" and a true return; other names return false and leave
    // value untouched. flags_ is read under eventsMutex_, the same lock that guards the event
    // lists.
    SetFeatureFlagValueReader([this](const std::string& name, const std::string&, std::string& value, int) {
      std::lock_guard<std::mutex> lock(eventsMutex_);
      for (const auto& flag : flags_) {
        if (flag == name) {
          value = "true";
          return true;
        }
      }
      return false;
    });
  }
  void TearDown() override {
    // The controller is destroyed before the clock scope ends, so its tasks never run with the
    // fake clock gone; the sinks and the reader are cleared next, then the store and SDK instance
    // are reset for the next test.
    controller_.reset();
    scopedClock_.reset();
    SetFeatureFlagValueReader(nullptr);
    SetStorageEventSink(nullptr);
    SetControllerEventSink(nullptr);
    InMemoryStorage::GetInstance()->Reset();
    ZynSDKInterface::CreateAppLib();
    FactoryLogTest::TearDown();
  }

  static ZynAppLibConfig Config() {
    ZynAppLibConfig config;
    config.appId = "App";
    config.appVersion = "1.0";
    config.clientId = "cid";
    config.clientSecret = "secret";
    config.scope = "openid";
    config.environment = 1;
    config.runtimeMode = 4;
    config.startupProfileMode = 0;
    config.resetFlag = 1;  // the controller state is process-wide: each test starts afresh
    config.helperToolFolder = "/nonexistent";
    return config;
  }
  // A controller on the scripted entry; flag fetches are only counted.
  ZynController& Make(ZynAppLibConfig config = Config()) {
    // script_ is shared with the entry, so the test can keep editing the script after the
    // controller owns the entry; access_ is re-emplaced to refer to this new controller.
    controller_ = std::make_unique<ZynController>(config, std::make_unique<ScriptedEntry>(script_));
    access_.emplace(*controller_);
    // Flag fetches only bump a counter, so no real fetch runs.
    access_->SetFlagFetch([this] { ++flagFetches_; });
    return *controller_;
  }
  ZynControllerTestAccess& Access() { return *access_; }
  // A clock the test moves; it outlives the controller's tasks.
  compat::FakeClock& UseFakeClock() {
    // fakeClock_ is declared before scopedClock_, which is declared before controller_, so
    // destruction runs controller, then scope, then clock.
    scopedClock_.emplace(&fakeClock_);
    return fakeClock_;
  }
  // The parameters are fixed: locale "en_US", application "App", version "1.0".
  void Apply(bool recurring = false) { controller_->ApplyWorkflowParams({"en_US", "App", "1.0"}, recurring); }

  std::vector<ControllerEvent> Events(ControllerEvent::Kind kind, int32_t subCategory) {
    std::lock_guard<std::mutex> lock(eventsMutex_);
    std::vector<ControllerEvent> out;
    for (const auto& event : events_)
      if (event.kind == kind && event.subCategory == subCategory) out.push_back(event);
    return out;
  }
  std::vector<StorageEvent> StorageEvents() {
    std::lock_guard<std::mutex> lock(eventsMutex_);
    return storageEvents_;
  }
  void EnableFlag(const std::string& name) {
    {
      std::lock_guard<std::mutex> lock(eventsMutex_);
      flags_.push_back(name);
    }
    // Reinstalling puts the test's reader back if the feature manager has installed its own since
    // SetUp.
    InstallFlagReader();
  }
  // The result stored last for a request, once its work stored any.
  ZynProfileStatusResult ResultOf(RequestId id) {
    ZynProfileStatusResult result;
    Eventually([&] {
      // GetResult's pointer is dereferenced without a check, and status 1 is treated as not yet
      // stored.
      result = *Access().Table().GetResult<ZynProfileStatusResult>(id);
      return result.status != 1;
    });
    return result;
  }

  ScopedSdkRoots roots_;
  ScopedEnv noEnvironment_{"ZYN_ENVIRONMENT", std::nullopt};
  // Anything the SDK would send goes to a closed loopback port.
  ScopedEnv base_{"ZYN_SERVICE_BASE_URL", std::string("http://127.0.0.1:9")};
  std::shared_ptr<EntryScript> script_ = std::make_shared<EntryScript>();
  Notifications notes_;
  // Atomic because the flag fetch may run on the controller's threads rather than the test thread.
  std::atomic<int> flagFetches_{0};
  compat::FakeClock fakeClock_;
  std::optional<compat::ScopedClock> scopedClock_;
  std::unique_ptr<ZynController> controller_;
  // Optional because the accessor binds a reference and can only be built once Make has a
  // controller.
  std::optional<ZynControllerTestAccess> access_;
  // Guards events_, storageEvents_ and flags_ together.
  std::mutex eventsMutex_;
  std::vector<ControllerEvent> events_;
  std::vector<StorageEvent> storageEvents_;
  std::vector<std::string> flags_;
};

}  // namespace test
}  // namespace orvix::zyn
