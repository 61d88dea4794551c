// The installer's analytics event builder: fills the keys that describe an event, merges the
// installer's user data into it and hands it to the telemetry wrapper. Once, at
// initialisation, it configures the wrapper and gives the SDK the attributes every event
// carries. One per installer process, installed in the application core's registry.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "app/collaborators/ingest.h"
#include "telemetry/telvor_ingest_wrapper.h"

namespace telemetry {

using EventFields = std::map<std::string, std::string>;

// The installer's ingest configuration GUIDs and its project.
inline constexpr const char* kProdConfigGuid = "9c5e2b70-d8a3-4f16-be49-0a3f7c5d1e82";
inline constexpr const char* kStageConfigGuid = "2e8f7a1d-6b04-49c3-9d5e-b8c1f0a6e374";
inline constexpr const char* kIngestProject = "quorbanetix-lampode";
// The setting that holds the ingest API key; its default is the product's key.
inline constexpr const char* kApiKeySetting = "QEV_INGEST_API_KEY";
std::string ingestApiKey();

class Ingest : public ::Ingest {
 public:
  Ingest() = default;
  // Waits for the CPU-parameter thread, which writes into this object.
  ~Ingest() override;

  // Configures the wrapper and the common attributes; always true.
  bool initialize(bool esd) override;
  bool sendAnalyticsEvent(const std::string& contextGuid, const std::string& subcategory, const std::string& type,
                          const std::string& subtype, const std::string& value, const EventFields& extra) override;
  bool sendErrorEvent(const std::string& contextGuid, const std::string& subcategory, const std::string& subtype,
                      int32_t errorCode, const std::string& errorType, const std::string& errorDescription,
                      int32_t subErrorCode, const EventFields& extra) override;
  void sendQuitEvent() override;
  // Merges the user data (which wins, except for an event's own "event.workflow") and submits.
  bool sendEvent(const EventFields& event);
  // Refreshes the user data from the application context, configuration and signed-in user.
  void addUserData();

  void setUserGuid(const std::string& guid) override;
  void setServiceLevel(const std::string& level) override;
  void setServiceCode(const std::string& code) override;
  void setCountryCode(const std::string& code) override;
  void setProxyCredentials(const std::string& userName, const std::string& password) override;

  void addCountParams(EventFields& fields) override;
  void addErrorParams(EventFields& fields) override;
  void addPageParams(EventFields& fields) override;
  std::string getWorkflowName() override;
  void addQIRStatusData(const std::string& resultText, EventFields& fields, const std::string& name) override;
  // Adds "lui.<name>" per "//install_result/vod_params/param" and the summary
  // "lui.k : v {{|}} " per node; false when the text is not XML.
  bool addQIRStatusData(const std::string& xml, EventFields& fields, std::string& summary);

  // The attributes given to the SDK at initialisation.
  EventFields buildCommonAttributes(bool esd) const;
  // A copy of the user data.
  EventFields userData() const;
  const std::string& userAgent() const { return userAgent_; }
  TelvorIngestWrapper& wrapper() { return wrapper_; }

 private:
  void addCpuData();
  // addUserData's work; the caller holds the user-data lock.
  void refreshUserData();
  // Stores a non-empty value; the caller holds the user-data lock.
  void setUserValue(const char* key, const std::string& value);

  TelvorIngestWrapper wrapper_;
  std::string osVersionText_;  // "10.15.7:64"
  std::string userAgent_;
  // One lock over the refresh and the copy of the user data, and the CPU thread's write.
  mutable std::mutex userDataMutex_;
  EventFields userData_;
  std::thread cpuThread_;
};

}  // namespace telemetry
