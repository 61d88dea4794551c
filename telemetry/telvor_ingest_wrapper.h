// The installer's only door to the telemetry SDK: configures it for the installer's GUID, lends
// it the installer's HTTP transport, starts one ingest instance and submits events as JSON.
// When the SDK cannot be set up, the failure is posted straight to the ingest service.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "telvor/service/api/telvor.h"

namespace telvor {

// Holds the SDK's ingest instance of one configuration GUID.
class Ingest {
 public:
  // Starts (or finds) the instance; a failure is thrown as the SDK's error value (int).
  Ingest(const std::string& configGuid, const std::string& commonData, telvor_ingest_ErrorCallback errorCallback);
  telvor_ingest_handle handle() const { return handle_; }

 private:
  telvor_ingest_handle handle_ = nullptr;
};

}  // namespace telvor

struct IngestConfigRecord {
  std::string configGuid;
  int environment = 0;  // non-zero: stage
  std::string project;
  std::string apiKey;
  int consent = 0;  // 0 default, 1 true, anything else false
};

struct TelvorIngestFailureInfo {
  int environment = 0;
  std::string project;
  std::string subtype;    // always empty
  std::string operation;  // the failed step
  std::string errorCode;  // decimal, or empty
};

// The SDK functions the wrapper calls, replaceable so that tests can watch them.
struct TelvorApi {
  decltype(&telvor_setIngestConfig) setIngestConfig = &telvor_setIngestConfig;
  decltype(&telvor_online) online = &telvor_online;
  decltype(&telvor_ingest_start) ingestStart = &telvor_ingest_start;
  decltype(&telvor_ingest_addCommonAttribute) addCommonAttribute = &telvor_ingest_addCommonAttribute;
  decltype(&telvor_ingest_submitEvent) submitEvent = &telvor_ingest_submitEvent;
  decltype(&telvor_ingest_flush) flush = &telvor_ingest_flush;
  decltype(&telvor_exit) exit = &telvor_exit;
};
// The functions in force; null restores the SDK's own.
const TelvorApi& telvorApi();
void setTelvorApi(const TelvorApi* api);

class TelvorIngestWrapper {
 public:
  TelvorIngestWrapper();
  // Flushes the instance; the last live wrapper stops the SDK and then drops the transport.
  ~TelvorIngestWrapper();
  TelvorIngestWrapper(const TelvorIngestWrapper&) = delete;
  TelvorIngestWrapper& operator=(const TelvorIngestWrapper&) = delete;

  // Once per wrapper; a later call only logs and returns true.
  bool setTelvorConfigData(const IngestConfigRecord& record, bool goOnline,
                           const std::map<std::string, std::string>& attributes);
  static void registerHttpCallbacks();
  bool sendIngestEvent(const std::map<std::string, std::string>& event, bool batch);
  bool addCommonAttributes(const std::map<std::string, std::string>& attributes);
  void sendFailureEvent(const TelvorIngestFailureInfo& failure);
  std::string buildFailureEventJson(const TelvorIngestFailureInfo& failure);
  static void onIngestError(int error);

  bool isInitialized() const { return ingest_ != nullptr; }
  // The compact one-line JSON object of the map (string members, ascending keys, names that
  // differ only in case folded into one), then a line feed.
  static std::string mapToJson(const std::map<std::string, std::string>& map);
  // Whether the SDK has been brought online by a wrapper of this process.
  static bool isOnline();
  // Forgets that the SDK went online, for tests that each start from a fresh process state.
  static void resetOnlineForTesting();

 private:
  bool fail(const IngestConfigRecord& record, const std::string& operation, const std::string& errorCode);

  bool authenticated_ = false;
  std::unique_ptr<telvor::Ingest> ingest_;
  std::string cpuName_;
  std::string workflowId_;
};
