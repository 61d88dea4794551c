/*
 * Collects the installer's analytics fields and sends each event through wrapper_. initialize
 * configures the wrapper for the stage or production project, works out the OS text and user
 * agent, starts one background thread that adds the CPU name, and registers the common attributes.
 * sendEvent refreshes userData_ from the application context and copies it under userDataMutex_,
 * then adds the event's own fields without replacing any user-data key except event.workflow. The
 * other senders only build field maps for sendEvent, while setUserValue and refreshUserData expect
 * the caller to hold userDataMutex_.
 */
#include "telemetry/ingest.h"

#include <chrono>
#include <cstdlib>

#include "app/collaborators/user_profile.h"
#include "app/collaborators/view_mediator_base.h"
#include "app/context/application_context.h"
#include "app/workflow/workflow_manager.h"
#include "app/workflow/workflow_state.h"
#include "compat/platform/clock.h"
#include "foundation/log/log_levels.h"
#include "foundation/log/log_sink.h"
#include "foundation/system/os_info.h"
#include "foundation/xml/xml_document.h"
#include "telemetry/analytics_framework.h"
#include "telemetry/telvor_ingest_common_data.h"
#include "telemetry/telvor_ingest_http_handler.h"

namespace telemetry {
namespace {

constexpr const char* kModule = "Ingest";
constexpr const char* kWrapperModule = "IngestWrapper";
constexpr const char* kZuzu = "ZUZU";

// The context can be absent, so every helper below checks for null and falls back to fewer fields
// instead of failing.
ApplicationContext* context() { return ApplicationContext::peekInstance(); }

WorkflowManager* workflow() {
  ApplicationContext* ctx = context();
  return ctx ? ctx->workflowManager.get() : nullptr;
}

// An empty value leaves any earlier entry as it is; it never erases one.
void setIfNotEmpty(EventFields& fields, const char* key, const std::string& value) {
  if (!value.empty()) fields[key] = value;
}

// Entries of from whose keys are not yet in to.
void insertMissing(EventFields& to, const EventFields& from) {
  for (const auto& entry : from) to.insert(entry);
}

}  // namespace

// An environment variable named by kApiKeySetting overrides the key; when it is unset or empty,
// kIngestProject is used.
std::string ingestApiKey() {
  const char* value = std::getenv(kApiKeySetting);
  return value && *value ? value : kIngestProject;
}

Ingest::~Ingest() {
  // Joined here so the CPU thread, which writes userData_, never outlives the object.
  if (cpuThread_.joinable()) cpuThread_.join();
}

// A failed wrapper configuration is only logged, so this always returns true; esd only changes how
// env.com.name is chosen.
bool Ingest::initialize(bool esd) {
  ApplicationContext* ctx = context();
  const bool stage = ctx && ctx->configXml.isStageEnvironment();
  IngestConfigRecord record;
  record.configGuid = stage ? kStageConfigGuid : kProdConfigGuid;
  record.environment = stage ? 1 : 0;
  record.project = kIngestProject;
  record.apiKey = ingestApiKey();
  record.consent = 0;
  if (!wrapper_.setTelvorConfigData(record, true, {}))
    zuvu::utilLog(nullptr, kWrapperModule, zuvu::LOG_LEVEL_ERROR, "Failed to initialize Ingest framework");

  osVersionText_ = TelvorIngestCommonData::getOsVersionText(kModule);
  OSVersion version;
  GetCurrentOSVersion(version);
  // Only the major and minor versions are used, e.g. 13.4 gives "Lumora/" + kInstallerVersion +
  // "/Mac-13.4".
  userAgent_ = std::string("Lumora/") + kInstallerVersion + "/" + "Mac" + "-" + std::to_string(version.major) + "." +
               std::to_string(version.minor);

  // joinable stays true until the destructor joins, so repeated calls start at most one CPU thread
  // per object.
  if (!cpuThread_.joinable()) cpuThread_ = std::thread([this] { addCpuData(); });
  // Must come after osVersionText_ and userAgent_ are set, because buildCommonAttributes copies
  // them.
  wrapper_.addCommonAttributes(buildCommonAttributes(esd));
  return true;
}

void Ingest::addCpuData() {
  // Runs on the background thread; the lookup happens outside the lock, so only the map write is
  // serialised. An empty name leaves source.device unset.
  const std::string name = TelvorIngestCommonData::getCpuName(kModule);
  if (name.empty()) return;
  std::lock_guard<std::mutex> lock(userDataMutex_);
  userData_["source.device"] = name;
}

EventFields Ingest::buildCommonAttributes(bool esd) const {
  EventFields a;
  ApplicationContext* ctx = context();
  a["event.category"] = kEventCategory;
  a["event.offline"] = "false";
  a["event.language"] = ApplicationContext::getLocale();
  a["event.user_agent"] = userAgent_;
  // Kind 0 workflow id, created and stored on first use.
  a["event.device_guid"] = getBoskWorkflowId(0, false);
  a["env.fw.name"] = updateWorkflow ? "update" : "fresh";
  a["consumer.client_id"] = "KQRT";
  a["consumer.name"] = kConsumerName;
  a["source.name"] = "LU Installer";
  a["source.platform"] = getPlatformName();
  a["source.version"] = kInstallerVersion;
  a["source.os_version"] = osVersionText_;
  // Without a context, only the twelve fields above are sent as common attributes.
  if (!ctx) return a;

  ConfigXml& config = ctx->configXml;
  setIfNotEmpty(a, "event.visitor_guid", config.getVisitorGuid());
  const auto params = config.getContextParamsMap();
  const auto referrer = params.find("lumora-referrer");
  if (referrer != params.end()) setIfNotEmpty(a, "event.referrer", referrer->second);
  std::string comName = config.getContextComName();
  if (comName.empty()) {
    const std::string component = config.getComponent();
    // A component and esd false gives the component; esd true gives "ESD" even when a component
    // exists; no component and esd false gives "LU Installer".
    comName = !component.empty() && !esd ? component : esd ? "ESD" : "LU Installer";
  }
  a["env.com.name"] = comName;
  setIfNotEmpty(a, "exp.campaign_id", config.getCampaignId());
  setIfNotEmpty(a, "exp.variation_id", config.getVariationId());
  std::string svcName = config.getContextSvcName();
  // Filled in only in stub mode, and only when the configuration names no service.
  if (svcName.empty() && ctx->stubMode) svcName = updateWorkflow ? "LUD" : "NO-LUD";
  setIfNotEmpty(a, "env.svc.name", svcName);
  a["content.id"] = config.getSapCode();
  a["content.name"] = config.getProductName();
  a["source.client_id"] = ctx->userProfile ? ctx->userProfile->nativeClientId() : std::string();
  std::string created;
  a["context.guid"] = config.getContextGuid(created);
  // context.init is "true" only when getContextGuid sets its out-parameter to exactly "true".
  a["context.init"] = created == "true" ? "true" : "false";
  a["context.params"] = config.getContextParamsString();
  a["ui.view_type"] = ctx->silentMode ? "cli" : "ui";
  return a;
}

void Ingest::setUserValue(const char* key, const std::string& value) {
  if (!value.empty()) userData_[key] = value;
}

void Ingest::addUserData() {
  std::lock_guard<std::mutex> lock(userDataMutex_);
  refreshUserData();
}

// Runs with userDataMutex_ held. Entries are only added or overwritten, so a value that later
// becomes empty keeps its last non-empty value. event.workflow goes back to "Bootstrap" on every
// refresh.
void Ingest::refreshUserData() {
  userData_["event.workflow"] = "Bootstrap";
  ApplicationContext* ctx = context();
  if (!ctx) return;
  if (UserProfile* profile = ctx->userProfile.get()) {
    setUserValue("event.org_guid", profile->orgIds());
    setUserValue("lui.authGuid", profile->authId());
    setUserValue("lui.account_type", profile->accountType());
  }
  setUserValue("lui.webContext", ctx->configXml.getContextParams());
  if (UserProfile* profile = ctx->userProfile.get()) {
    setUserValue("event.user_guid", profile->userId());
    setUserValue("user.service_level", profile->serviceLevel());
    setUserValue("user.service_code", profile->serviceCode());
  }
  setUserValue("event.session_guid", ctx->sessionId.get());
  // sendEvent gives user data precedence, so this also wins over an env.com.name in an event's own
  // fields.
  if (ctx->kwzWorkflow == "true") userData_["env.com.name"] = "KWZ";
  const std::string version = ctx->selfUpdateVersion;
  // The same self-update version fills all three keys.
  for (const char* key : {"env.com.version", "consumer.version", "content.author"}) setUserValue(key, version);
  if (UserProfile* profile = ctx->userProfile.get()) setUserValue("lui.countryCode", profile->countryCode());
  setUserValue("lui.current_version", currentVersion);
}

EventFields Ingest::userData() const {
  std::lock_guard<std::mutex> lock(userDataMutex_);
  return userData_;
}

// A profile with a non-empty user id overwrites this on the next refresh, that is, on the next
// send.
void Ingest::setUserGuid(const std::string& guid) {
  std::lock_guard<std::mutex> lock(userDataMutex_);
  setUserValue("event.user_guid", guid);
}

void Ingest::setServiceLevel(const std::string& level) {
  std::lock_guard<std::mutex> lock(userDataMutex_);
  setUserValue("user.service_level", level);
}

void Ingest::setServiceCode(const std::string& code) {
  std::lock_guard<std::mutex> lock(userDataMutex_);
  setUserValue("user.service_code", code);
}

void Ingest::setCountryCode(const std::string& code) {
  std::lock_guard<std::mutex> lock(userDataMutex_);
  setUserValue("lui.countryCode", code);
}

void Ingest::setProxyCredentials(const std::string& userName, const std::string& password) {
  TelvorIngestHttpHandler::setProxyCredentials(userName, password);
}

// On a shared key the user data wins, e.g. an event's own event.user_guid is ignored when user
// data holds one.
bool Ingest::sendEvent(const EventFields& event) {
  EventFields merged;
  {
    // One lock over the refresh and the copy: concurrent sends each see a whole user data.
    std::lock_guard<std::mutex> lock(userDataMutex_);
    refreshUserData();
    merged = userData_;
  }
  insertMissing(merged, event);
  const auto workflowName = event.find("event.workflow");
  // Without this, every event would carry the "Bootstrap" that refreshUserData sets; an event that
  // names its workflow keeps that name.
  if (workflowName != event.end()) merged["event.workflow"] = workflowName->second;
  const bool sent = wrapper_.sendIngestEvent(merged, true);
  if (!sent) zuvu::utilLog(nullptr, kWrapperModule, zuvu::LOG_LEVEL_WARN, "Error in ingest event");
  return sent;
}

bool Ingest::sendAnalyticsEvent(const std::string& contextGuid, const std::string& subcategory,
                                const std::string& type, const std::string& subtype, const std::string& value,
                                const EventFields& extra) {
  EventFields event;
  setIfNotEmpty(event, "event.context_guid", contextGuid);
  event["event.subcategory"] = subcategory;
  event["event.type"] = type;
  event["event.subtype"] = subtype;
  setIfNotEmpty(event, "event.value", value);
  // extra cannot replace the context guid, subcategory, type, subtype or value set above.
  insertMissing(event, extra);
  return sendEvent(event);
}

bool Ingest::sendErrorEvent(const std::string& contextGuid, const std::string& subcategory,
                            const std::string& subtype, int32_t errorCode, const std::string& errorType,
                            const std::string& errorDescription, int32_t subErrorCode, const EventFields& extra) {
  EventFields event;
  setIfNotEmpty(event, "event.context_guid", contextGuid);
  event["event.subcategory"] = subcategory;
  event["event.type"] = "error";
  event["event.subtype"] = subtype;
  // An errorCode of 0 drops both the code and the sub code, whatever subErrorCode is.
  if (errorCode != 0) {
    event["event.error_code"] = std::to_string(errorCode);
    // A sub code is never reported without a code.
    if (subErrorCode != 0) event["lui.sub_error_code"] = std::to_string(subErrorCode);
  }
  event["event.error_type"] = errorType;
  event["event.error_desc"] = errorDescription;
  insertMissing(event, extra);
  return sendEvent(event);
}

// Screens numbered 3 to 9 that no case above matches count as sign-in: "SSO" for browser sign-in,
// else "ZUZU". Any other screen gives an empty name.
std::string Ingest::getWorkflowName() {
  WorkflowManager* wm = workflow();
  const int32_t screen = wm ? wm->getWorkflowData().screen : NO_SCREEN;
  switch (screen) {
    case NO_SCREEN: return "Boot Strap";
    case SPINNER_BEFORE_WELCOME_SCREEN:
    case WELCOME_SCREEN: return "Elevation+SSO";
    case GDPR_SCREEN: return "PII";
    case MAIN_SCREEN:
    case LAUNCH_SCREEN: return getInstallWorkflowName();
    default: break;
  }
  if (screen >= 3 && screen <= 9) {
    ApplicationContext* ctx = context();
    const bool browser = ctx && ctx->viewMediator && ctx->viewMediator->ssoSignIn.load();
    return browser ? "SSO" : kZuzu;
  }
  return {};
}

void Ingest::sendQuitEvent() {
  const std::string name = getWorkflowName();
  std::string value;
  if (name == kZuzu) {
    ApplicationContext* ctx = context();
    const bool social = ctx && ctx->viewMediator && ctx->viewMediator->socialSignIn.load();
    value = social ? "social-zuzu" : "zuzu";
  }
  EventFields extra;
  WorkflowManager* wm = workflow();
  // Progress counts are added only on the main screen, where the install runs.
  if (wm && wm->getWorkflowData().screen == MAIN_SCREEN) addCountParams(extra);
  addErrorParams(extra);
  addPageParams(extra);
  sendAnalyticsEvent("bosk-quit-clicked", name, "click", "quit", value, extra);
}

void Ingest::addCountParams(EventFields& fields) {
  WorkflowManager* wm = workflow();
  if (!wm) return;
  const ProgressData progress = wm->getProgressData();
  // Minutes become milliseconds, e.g. 3 becomes "180000"; the 64-bit cast keeps the product from
  // overflowing int.
  fields["event.value"] = std::to_string(static_cast<int64_t>(progress.minutesLeftMin) * 60000);
  fields["lui.minutes_left_max"] = std::to_string(progress.minutesLeftMax);
  fields["event.count"] = std::to_string(progress.overallProgress);
}

void Ingest::addErrorParams(EventFields& fields) {
  WorkflowManager* wm = workflow();
  if (!wm) return;
  const WorkflowData data = wm->getWorkflowData();
  // "P1234" gives code "1234" of type "qir"; "P0" or a bare "P" gives atoi 0, so code "P0" or "P"
  // of type "qev"; "X12" gives "X12" of type "qev".
  const std::string code = workflowText(data.errorCodeText);
  if (!code.empty()) {
    // The first letter names the error's source when a number other than 0 follows it.
    static const std::map<char, const char*> kSources = {{'P', "qir"}, {'C', "luim"}, {'K', "qev"}};
    const auto source = kSources.find(code[0]);
    if (source != kSources.end() && std::atoi(code.c_str() + 1) != 0) {
      fields["event.error_code"] = code.substr(1);
      fields["event.error_type"] = source->second;
    } else {
      fields["event.error_code"] = code;
      fields["event.error_type"] = "qev";
    }
  }
  // The workflow's error description is reported as the sub error code, not as the description.
  setIfNotEmpty(fields, "lui.sub_error_code", workflowText(data.errorDescription));
  setIfNotEmpty(fields, "event.error_desc", data.errorDetail);
}

void Ingest::addPageParams(EventFields& fields) {
  WorkflowManager* wm = workflow();
  ApplicationContext* ctx = context();
  if (!wm || !ctx) return;
  const WorkflowData data = wm->getWorkflowData();
  fields["event.pagename"] = wm->screenName(data.screen);
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          compat::clock().wallNow().time_since_epoch())
                          .count();
  // The current wall time in seconds minus the screen's stored start time.
  fields["lui.screen_time_elapsed"] = std::to_string(now - ctx->screenStartTime.load());
  fields["ui.sequence"] = wm->stateName(data.state);
}

// Keeps the fields and discards both the summary and the parse result.
void Ingest::addQIRStatusData(const std::string& resultText, EventFields& fields, const std::string& /*name*/) {
  std::string summary;
  addQIRStatusData(resultText, fields, summary);
}

// Each <param> under //install_result/vod_params becomes the field "lui.<name attribute>" with the
// first name/value entry of the node, or empty. A missing name gives the key "lui.", and a
// repeated name overwrites the field while the summary keeps both. Returns false only when the XML
// does not load; no params still returns true with an empty summary.
bool Ingest::addQIRStatusData(const std::string& xml, EventFields& fields, std::string& summary) {
  zuvu::utilLog(nullptr, kModule, zuvu::LOG_LEVEL_TRACE, "Inside addQIRStatusData | QIRStatusXML: %s", xml.c_str());
  summary.clear();
  XmlDocument document;
  if (!document.loadString(xml)) {
    zuvu::utilLog(nullptr, kModule, zuvu::LOG_LEVEL_WARN, "Inside addQIRStatusData | Invalid XML");
    return false;
  }
  int count = 0;
  const XmlNodeList nodes = document.selectNodes("//install_result/vod_params/param", &count);
  for (XmlNode node : nodes) {
    const auto attributes = XmlDocument::getAttributes(node);
    const auto name = attributes.find("name");
    const auto nameValue = XmlDocument::getNameValue(node);
    const std::string key = "lui." + (name == attributes.end() ? std::string() : name->second);
    const std::string value = nameValue.empty() ? std::string() : nameValue.begin()->second;
    fields[key] = value;
    // Two params a=1 and b=2 give "lui.a : 1 {{|}} lui.b : 2 {{|}} ".
    summary += key + " : " + value + " {{|}} ";
  }
  return true;
}

}  // namespace telemetry
