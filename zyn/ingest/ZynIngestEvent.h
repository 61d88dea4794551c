// The base of every telemetry event of the SDK: the common fields filled from the SDK's shared
// state when the event is made, the envelope every event writes, the helpers the event kinds
// share, and the store in which successes are counted instead of being sent one by one.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace orvix::zyn::internal {

// Event categories.
inline constexpr int32_t kIngestCategoryProfile = 1;
inline constexpr int32_t kIngestCategoryWorkflow = 2;
inline constexpr int32_t kIngestCategoryNetwork = 3;
inline constexpr int32_t kIngestCategoryStorage = 4;
// Event levels and types.
inline constexpr int32_t kIngestLevelError = -1;
inline constexpr int32_t kIngestLevelInfo = 0;
inline constexpr int32_t kIngestTypeNotification = 0;
inline constexpr int32_t kIngestTypeResponse = 1;

class ZynIngestEvent {
 public:
  explicit ZynIngestEvent(int32_t subCategory);
  virtual ~ZynIngestEvent();
  ZynIngestEvent(const ZynIngestEvent&) = delete;
  ZynIngestEvent& operator=(const ZynIngestEvent&) = delete;

  // Writes the kind's own members into the event's "data" object.
  virtual void BuildData(Json::Value& data) = 0;

  int32_t GetSubCategory() const { return subCategory_; }
  bool IsPrincipalReadEvent() const { return subCategory_ == 410; }
  bool IsProxyReadEvent() const { return subCategory_ == 411 || subCategory_ == 412; }
  bool IsSpecial() const { return special_; }
  void SetSpecial(bool special) { special_ = special; }

  // Writes the envelope into `event` and its "data" member; false when the event names neither a
  // device nor a user (the members written stay) or when building it failed.
  bool BuildCommonData(Json::Value& event);
  // The envelope, then the kind's members; the envelope's answer.
  bool ToJson(Json::Value& event);

  const std::string& GetEventGuid() const { return eventGuid_; }
  const std::string& GetScope() const { return scope_; }
  int32_t GetEnvironment() const { return environment_; }
  const std::string& GetErrorDescription() const { return errorDescription_; }
  int32_t GetLevel() const { return level_; }
  uint64_t GetCount() const { return count_; }

 protected:
  std::string creationTime_;
  std::string eventGuid_;
  std::string sessionGuid_;
  int32_t category_ = 0;
  std::string startTime_;
  std::string endTime_;
  std::string eventCategory_;
  int32_t level_ = kIngestLevelError;
  int32_t type_ = kIngestTypeNotification;
  int32_t subCategory_ = 0;
  std::string language_;
  std::string deviceGuid_;
  std::string ludDeviceId_;
  std::string errorDescription_;
  uint64_t count_ = 1;
  std::string machineName_;
  std::string appId_;
  std::string appVersion_;
  std::string osVersion_;
  std::string libraryName_;
  std::string libraryVersion_;
  std::string scope_;
  std::string clientId_;
  int32_t environment_ = 6;
  std::string umiVersion_;
  std::string umiIdList_;
  bool special_ = false;
};

// Where the envelope reads the machine's identity when it is built: the VDI mode, the device id
// and the machine-identifier list. Tests replace it.
struct IngestDeviceFacts {
  bool vdiMode = false;
  std::string deviceId;    // the VDI mode's device guid
  std::string primaryId;   // the machine-identifier list's primary id, outside VDI mode
  std::string umiVersion;
  std::string umiIdList;
};
using IngestDeviceFactsReader = std::function<IngestDeviceFacts()>;
// Replaces the reader (empty: the component factory's facts). Returns the previous one.
IngestDeviceFactsReader SetIngestDeviceFactsReader(IngestDeviceFactsReader reader);

// The current local time as 2021-03-04T05:06:07.089+0100.
std::string GetIngestTimestamp();
// 1 "dev", 2 "stage", 3 "qa", 4 "ppd", 5 "prod"; any other environment "unspecified" with an
// error line.
std::string GetIngestEnvironmentName(const ZynIngestEvent& event);
std::string GetIngestPlatformText();
// The text with every "," replaced by "|".
std::string FormatServiceCode(const std::string& serviceCode);
// The event's scope with every "," replaced by "_".
std::string FormatServiceCodeForStorage(const ZynIngestEvent& event);
// printf-style text of a format with one int and one text, never cut.
std::string FormatNetworkErrorDescription(const char* format, int32_t number, const std::string& text);

// The block-rule checks of the kinds. The network check lets exceptions through; the other two
// log them and answer false.
bool IsNetworkEventAllowed(int32_t subCategory, int32_t errorCode, int64_t osErrorCode);
bool IsWorkflowEventAllowed(int32_t subCategory, int32_t errorCode, const std::string& osErrorCode);
bool IsProfileEventAllowed(int32_t subCategory, int32_t statusCode);

// Successes of the network, workflow and storage kinds, counted per sub-category while the
// telemetry service runs; the sender's monitor task turns them into summary events.
class ZynIngestEventCountMonitor {
 public:
  static ZynIngestEventCountMonitor& GetInstance();
  ~ZynIngestEventCountMonitor();

  // One more success; only while the service runs. A new id keeps the category it came with.
  void Add(int32_t subCategory, int32_t category);
  // The count, which becomes 0; 0 for an id never counted.
  uint64_t TakeCount(int32_t subCategory);
  // The category; std::out_of_range for an id never counted.
  int32_t GetCategory(int32_t subCategory);
  bool Contains(int32_t subCategory);
  // Every id ever counted, ascending.
  std::set<int32_t> GetKeys();
  void Clear();

 private:
  struct Entry {
    int32_t category = 0;
    uint64_t count = 0;
  };
  std::mutex mutex_;
  std::map<int32_t, Entry> counts_;
  std::set<int32_t> keys_;
};

// Counts one success when the telemetry service runs.
void CountIngestSuccess(int32_t subCategory, int32_t category);

}  // namespace orvix::zyn::internal
