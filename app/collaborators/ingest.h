// The installer's analytics event builder: one process-wide instance, made on first use by
// the factory registered in CollaboratorFactories.
#pragma once

#include <cstdint>
#include <map>
#include <string>

class Ingest {
 public:
  virtual ~Ingest() = default;

  // The process-wide builder, created on first use.
  static Ingest* getInstance();
  // Deletes the builder; the next getInstance makes a new one.
  static void destroyInstance();

  // Builds and submits one event with the given fields (context GUID and value only when not
  // empty) and the extra fields; callers do not look at the result.
  virtual bool sendAnalyticsEvent(const std::string& contextGuid, const std::string& subcategory,
                                  const std::string& type, const std::string& subtype, const std::string& value,
                                  const std::map<std::string, std::string>& extraFields) = 0;
  // As sendAnalyticsEvent with the type "error" and the error fields (the code only when not
  // 0, the sub code only when both are not 0); callers do not look at the result.
  virtual bool sendErrorEvent(const std::string& /*contextGuid*/, const std::string& /*subcategory*/,
                              const std::string& /*subtype*/, int32_t /*errorCode*/,
                              const std::string& /*errorType*/, const std::string& /*errorDescription*/,
                              int32_t /*subErrorCode*/, const std::map<std::string, std::string>& /*extraFields*/) {
    return false;
  }
  // Sets up the telemetry wrapper and the common event fields; with esd the events' source
  // is "ESD". Called once at the end of a successful pre-initialisation.
  virtual bool initialize(bool /*esd*/) { return false; }
  // The quit-click event with the workflow's progress and error values.
  virtual void sendQuitEvent() {}
  // Hands the proxy credentials to the telemetry transport.
  virtual void setProxyCredentials(const std::string& /*userName*/, const std::string& /*password*/) {}
  // Add the workflow's progress fields ("event.value", "lui.minutes_left_max", "event.count"),
  // the current error fields and the current page's fields to an event's extra map.
  virtual void addCountParams(std::map<std::string, std::string>& /*fields*/) {}
  virtual void addErrorParams(std::map<std::string, std::string>& /*fields*/) {}
  virtual void addPageParams(std::map<std::string, std::string>& /*fields*/) {}
  // The workflow name of sign-in events, by the current workflow kind.
  virtual std::string getWorkflowName() { return {}; }
  // The user's data reported with later events.
  virtual void setUserGuid(const std::string& /*guid*/) {}
  virtual void setServiceLevel(const std::string& /*level*/) {}
  virtual void setServiceCode(const std::string& /*code*/) {}
  virtual void setCountryCode(const std::string& /*code*/) {}
  // "LUI Update" when the run is an update, otherwise "LUI Install".
  std::string getInstallWorkflowName() const { return updateWorkflow ? "LUI Update" : "LUI Install"; }

  // Written at pre-initialisation: the run updates an installed family (events then carry
  // the "update" workflow), and the installed version.
  bool updateWorkflow = false;
  std::string currentVersion;

  // Adds each "//install_result/vod_params/param" of the library's result text to fields, its
  // name attribute prefixed with "lui.".
  virtual void addQIRStatusData(const std::string& /*resultText*/, std::map<std::string, std::string>& /*fields*/,
                                const std::string& /*name*/) {}
  // Set by the library's progress callback; the download-end, download-failure and install
  // outcome events are sent only when the matching mark is set.
  bool downloadStarted = false;
  bool installStarted = false;
};
