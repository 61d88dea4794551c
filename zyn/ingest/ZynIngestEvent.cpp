/*
 * Builds the common part of every telemetry event, runs the block-rule checks and counts successes
 * for later summaries. A ZynIngestEvent takes a snapshot of application, session, OS and machine
 * details from the library factory when it is constructed. ToJson later reads device identity
 * through a replaceable reader, writes the common fields, and then lets BuildData add the
 * kind-specific ones to the same data object. The Is...Allowed helpers consult the shared block
 * rules. CountIngestSuccess feeds a process-wide monitor whose per-sub-category counts TakeCount
 * reads and resets.
 */
#include "zyn/ingest/ZynIngestEvent.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "zyn/identity/workflow/WorkflowParams.h"
#include "zyn/ingest/IngestApiKey.h"
#include "zyn/ingest/IngestBlockRules.h"
#include "zyn/ingest/ZynIngestConfig.h"
#include "zyn/ingest/ZynIngestManager.h"
#include "zyn/platform/config/SdkConfigContext.h"
#include "zyn/platform/config/ZynConstants.h"
#include "zyn/platform/encoding/TimeHelpers.h"
#include "zyn/platform/factory/ZynLibFactory.h"
#include "zyn/platform/http/RequestUtils.h"
#include "zyn/platform/ids/UmiInfo.h"
#include "zyn/platform/logging/ZynLog.h"
#include "zyn/platform/os/OSUtils.h"
#include "zyn/platform/os/ZynOSUtils.h"

namespace orvix::zyn::internal {
namespace {

constexpr char kModule[] = "ZynIngestEvent";
// Member of the event object that holds all fields; BuildCommonData and BuildData both write into
// it.
constexpr char kDataKey[] = "data";

// Holds the replaceable device-facts reader; the mutex guards swaps against concurrent reads.
struct FactsReaderSlot {
  std::mutex mutex;
  IngestDeviceFactsReader reader;
};

FactsReaderSlot& FactsSlot() {
  // Heap-allocated behind a static pointer, so the slot outlives static destruction.
  static auto* slot = new FactsReaderSlot();
  return *slot;
}

IngestDeviceFacts ReadDeviceFacts() {
  IngestDeviceFactsReader reader;
  {
    std::lock_guard<std::mutex> lock(FactsSlot().mutex);
    // The reader is copied under the lock and called after the lock is released, so a reader never
    // runs while holding the slot's mutex.
    reader = FactsSlot().reader;
  }
  // An empty reader means the facts come from the library factory.
  if (reader) return reader();
  IngestDeviceFacts facts;
  std::shared_ptr<ZynLibFactory> factory = ZynLibFactory::GetInstance();
  facts.vdiMode = factory->IsVdiMode();
  // In VDI mode only the device id is read. Otherwise the machine id list, when one exists,
  // supplies the primary id, version and id list; with no list all three stay empty.
  if (facts.vdiMode) {
    facts.deviceId = factory->GetDeviceId();
  } else if (std::shared_ptr<const UmiInfo> list = factory->GetMachineIdList()) {
    facts.primaryId = list->GetPrimaryId();
    facts.umiVersion = list->GetVersion();
    facts.umiIdList = list->GetIdListText();
  }
  return facts;
}

// Takes the text by value and returns the changed copy; for example "a,b" with ',' replaced by ';'
// becomes "a;b".
std::string Replace(std::string text, char from, char to) {
  std::replace(text.begin(), text.end(), from, to);
  return text;
}

}  // namespace

IngestDeviceFactsReader SetIngestDeviceFactsReader(IngestDeviceFactsReader reader) {
  std::lock_guard<std::mutex> lock(FactsSlot().mutex);
  // Returns the previous reader so that a caller can restore it; setting an empty reader brings
  // back the factory path.
  std::swap(FactsSlot().reader, reader);
  return reader;
}

ZynIngestEvent::ZynIngestEvent(int32_t subCategory) : subCategory_(subCategory) {
  std::shared_ptr<ZynLibFactory> factory = ZynLibFactory::GetInstance();
  // May be null; then app id, version, scope and client id stay empty and the environment is set
  // to 6.
  const SdkConfigContext* config = factory->GetAppConfig();
  std::shared_ptr<const ZynWorkflowParams> params = factory->GetWorkflowParams();

  creationTime_ = GetIngestTimestamp();
  machineName_ = factory->GetMachineName();
  if (config != nullptr) {
    appId_ = config->GetAppId();
    appVersion_ = config->GetAppVersion();
    scope_ = config->GetScope();
    clientId_ = config->GetClientId();
  }
  OSUtils::GetOSVersionString(osVersion_);
  libraryName_ = "Zyn Library";
  libraryVersion_ = "1.40.0.10";
  count_ = 1;
  eventGuid_ = MakeRandomId();
  sessionGuid_ = SessionIdLockedRead(factory->GetSessionId());
  // Only the part before the first dot is kept, so a session id "abc.def" becomes "abc".
  if (const size_t dot = sessionGuid_.find('.'); dot != std::string::npos) sessionGuid_.resize(dot);
  // The LUD helper is not queried in the shutdown state, and its workflow id is used only when its
  // load status is 0.
  if (ZynLibFactory::GetSdkState() != kShutdownState) {
    if (std::shared_ptr<ZynLUDDataHelper> lud = factory->GetLUDDataHelper(); lud && lud->GetLoadStatus() == 0) {
      ludDeviceId_ = lud->GetWorkflowId();
    }
  }
  category_ = 0;
  level_ = kIngestLevelError;
  startTime_ = creationTime_;
  endTime_ = creationTime_;
  eventCategory_ = "DESKTOP";
  language_ = params ? params->locale : "en_US";
  // GetIngestEnvironmentName has no name for 6, so an event built without a configuration reports
  // "unspecified" and logs an error line.
  environment_ = config != nullptr ? static_cast<int32_t>(config->GetEnvironment()) : 6;
  special_ = false;
}

ZynIngestEvent::~ZynIngestEvent() = default;

bool ZynIngestEvent::BuildCommonData(Json::Value& event) {
  try {
    // Device facts are read at serialisation, not at construction, so a reader set after an event
    // was made still applies to that event.
    const IngestDeviceFacts facts = ReadDeviceFacts();
    if (facts.vdiMode) {
      deviceGuid_ = facts.deviceId;
    } else {
      deviceGuid_ = facts.primaryId;
      umiVersion_ = facts.umiVersion;
      umiIdList_ = facts.umiIdList;
    }
    event["time"] = creationTime_;
    event["project"] = GetIngestApiKey();
    event["environment"] = GetIngestEnvironmentName(*this);
    event["ingesttype"] = "telvor";

    Json::Value& data = event[kDataKey];
    data["event.guid"] = eventGuid_;
    data["event.session_guid"] = sessionGuid_;
    data["event.workflow"] = GetIngestCategoryName(category_);
    data["event.dts_start"] = startTime_;
    data["event.dts_end"] = endTime_;
    data["event.category"] = eventCategory_;
    data["event.subcategory"] = GetIngestApiName(subCategory_);
    data["event.type"] = GetIngestLevelName(level_);
    data["event.subtype"] = GetIngestTypeName(type_);
    data["event.language"] = language_;
    const std::string userGuid = GetIngestConfig().GetUserGuid();
    // Optional identifiers are left out when empty rather than sent as empty texts.
    if (!userGuid.empty()) data["event.user_guid"] = userGuid;
    if (!deviceGuid_.empty()) data["event.device_guid"] = deviceGuid_;
    if (!ludDeviceId_.empty()) data["zyn.lud_device_id"] = ludDeviceId_;
    // Outside VDI mode the UMI fields are sent even when they are empty.
    if (!facts.vdiMode) {
      data["zyn.umi_version"] = umiVersion_;
      data["zyn.umi_id_list"] = umiIdList_;
    }
    data["source.device"] = machineName_;
    data["source.name"] = appId_;
    data["source.version"] = appVersion_;
    data["source.platform"] = GetIngestPlatformText();
    data["source.os_version"] = osVersion_;
    data["env.com.name"] = libraryName_;
    data["env.com.version"] = libraryVersion_;
    data["event.count"] = std::to_string(count_);
    // Commas in the description become semicolons, so "a,b" is sent as "a;b".
    if (!errorDescription_.empty()) data["event.error_desc"] = Replace(errorDescription_, ',', ';');

    // All fields are written before this check, so a rejected event still holds a filled JSON
    // object; only the return value marks it as not to be sent.
    if (deviceGuid_.empty() && userGuid.empty()) {
      ZynLog(kModule, kLogError, nullptr, "Event %s names neither a device nor a user; not sent", eventGuid_.c_str());
      return false;
    }
    return true;
  } catch (...) {
    return false;
  }
}

bool ZynIngestEvent::ToJson(Json::Value& event) {
  const bool built = BuildCommonData(event);
  // BuildData runs even when the common part failed; the return value reflects only the common
  // part.
  BuildData(event[kDataKey]);
  return built;
}

std::string GetIngestTimestamp() { return FormatLocalTimestamp(); }

std::string GetIngestEnvironmentName(const ZynIngestEvent& event) {
  // Only 1-5 have names; the default branch also catches 6, the value an event gets without an app
  // configuration.
  switch (event.GetEnvironment()) {
    case 1:
      return "dev";
    case 2:
      return "stage";
    case 3:
      return "qa";
    case 4:
      return "ppd";
    case 5:
      return "prod";
    default:
      ZynLog(kModule, kLogError, nullptr, "Event %s has the unknown environment %d", event.GetEventGuid().c_str(),
             event.GetEnvironment());
      return "unspecified";
  }
}

// A fixed text, the same whatever host the code runs on.
std::string GetIngestPlatformText() { return "Mac-x86:64"; }

// Example: service code "a,b,c" becomes "a|b|c".
std::string FormatServiceCode(const std::string& serviceCode) { return Replace(serviceCode, ',', '|'); }

// Uses the event's scope, not a service code: scope "x,y" becomes "x_y".
std::string FormatServiceCodeForStorage(const ZynIngestEvent& event) { return Replace(event.GetScope(), ',', '_'); }

std::string FormatNetworkErrorDescription(const char* format, int32_t number, const std::string& text) {
  // The first pass only measures the length. The format must take an int and then a C string,
  // because both calls pass the number and the text in that order.
  const int size = std::snprintf(nullptr, 0, format, number, text.c_str());
  // A format error or an empty result gives an empty text.
  if (size <= 0) return std::string();
  std::vector<char> buffer(static_cast<size_t>(size) + 1);
  // Example: "%d: %s" with 404 and "x" measures 6, fills a 7-byte buffer and returns "404: x".
  std::snprintf(buffer.data(), buffer.size(), format, number, text.c_str());
  return std::string(buffer.data(), static_cast<size_t>(size));
}

bool IsNetworkEventAllowed(int32_t subCategory, int32_t errorCode, int64_t osErrorCode) {
  // Not wrapped: an exception from the block rules reaches the caller, whereas the workflow and
  // profile checks below log it and return false.
  return IsIngestEventAllowed(GetIngestBlockRules(), subCategory, errorCode, std::to_string(osErrorCode));
}

bool IsWorkflowEventAllowed(int32_t subCategory, int32_t errorCode, const std::string& osErrorCode) {
  try {
    return IsIngestEventAllowed(GetIngestBlockRules(), subCategory, errorCode, osErrorCode);
  } catch (const std::exception& error) {
    ZynLog(kModule, kLogError, nullptr, "Block check of a workflow event with error code %d failed: %s", errorCode,
           error.what());
    return false;
  }
}

bool IsProfileEventAllowed(int32_t subCategory, int32_t statusCode) {
  try {
    // Profile events carry no OS error code, so "0" is checked against the rules.
    return IsIngestEventAllowed(GetIngestBlockRules(), subCategory, statusCode, "0");
  } catch (const std::exception& error) {
    ZynLog(kModule, kLogError, nullptr, "Block check of a profile event with status %d failed: %s", statusCode,
           error.what());
    return false;
  }
}

// ---- Success counters ---------------------------------------------------------------------

ZynIngestEventCountMonitor& ZynIngestEventCountMonitor::GetInstance() {
  // Heap-allocated so that counting during exit still finds the monitor.
  static auto* monitor = new ZynIngestEventCountMonitor();  // reporters may count during exit
  return *monitor;
}

ZynIngestEventCountMonitor::~ZynIngestEventCountMonitor() { Clear(); }

void ZynIngestEventCountMonitor::Add(int32_t subCategory, int32_t category) {
  // Counts are dropped while the service is not running; CountIngestSuccess makes the same check
  // before calling.
  if (!IsIngestServiceRunning()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // The first Add of a sub-category records its category and adds the key, and later calls only
  // increment, keeping that first category. For example, three Adds for 410 give count 3 and one
  // key.
  auto [entry, added] = counts_.try_emplace(subCategory, Entry{category, 0});
  ++entry->second.count;
  if (added) keys_.insert(subCategory);
}

uint64_t ZynIngestEventCountMonitor::TakeCount(int32_t subCategory) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = counts_.find(subCategory);
  if (found == counts_.end()) return 0;
  // Returns the count and resets it to 0 while keeping the entry and key, so a second call right
  // after returns 0.
  return std::exchange(found->second.count, 0);
}

int32_t ZynIngestEventCountMonitor::GetCategory(int32_t subCategory) {
  std::lock_guard<std::mutex> lock(mutex_);
  // at throws std::out_of_range for a sub-category that was never added; Contains tells whether
  // one was.
  return counts_.at(subCategory).category;
}

bool ZynIngestEventCountMonitor::Contains(int32_t subCategory) {
  std::lock_guard<std::mutex> lock(mutex_);
  return counts_.count(subCategory) != 0;
}

std::set<int32_t> ZynIngestEventCountMonitor::GetKeys() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy, so callers can iterate without holding the lock.
  return keys_;
}

// Drops every count and key; counts not yet taken are lost.
void ZynIngestEventCountMonitor::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  counts_.clear();
  keys_.clear();
}

void CountIngestSuccess(int32_t subCategory, int32_t category) {
  if (IsIngestServiceRunning()) ZynIngestEventCountMonitor::GetInstance().Add(subCategory, category);
}

}  // namespace orvix::zyn::internal
