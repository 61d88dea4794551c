// Test helpers of the telemetry component: a stand-in for the telemetry SDK's functions that
// records what the wrapper hands it.
#pragma once

#include <json/json.h>

#include <map>
#include <string>
#include <vector>

#include "telemetry/telvor_ingest_wrapper.h"

namespace teltest {

// Records the SDK calls the wrapper makes; results are scripted.
struct FakeSdk {
  static inline int setConfigResult = 0;
  static inline int startResult = 0;
  static inline std::vector<std::string> calls;
  static inline int lastConsent = -1;
  static inline std::string lastConfigGuid;
  static inline std::string lastProject;
  static inline std::string lastApiKey;
  static inline std::string lastCommonData;
  static inline std::string lastEvent;
  static inline std::vector<std::string> events;
  static inline std::map<std::string, std::string> attributes;
  static inline int dummy = 0;

  static int setIngestConfig(const char* guid, int, const char* project, const char* apiKey, int, int, int consent) {
    calls.push_back("setIngestConfig");
    lastConfigGuid = guid;
    lastProject = project;
    lastApiKey = apiKey;
    lastConsent = consent;
    return setConfigResult;
  }
  static int online() {
    calls.push_back("online");
    return 0;
  }
  static int start(const char*, const char* commonData, telvor_ingest_ErrorCallback, telvor_ingest_handle* out) {
    calls.push_back("start");
    lastCommonData = commonData;
    if (startResult == 0) *out = reinterpret_cast<telvor_ingest_handle>(&dummy);
    return startResult;
  }
  static int addAttribute(telvor_ingest_handle, const char* key, const char* value) {
    attributes[key] = value;
    return 0;
  }
  static int submit(telvor_ingest_handle, const char* json, int, int, int) {
    lastEvent = json;
    events.push_back(json);
    return 0;
  }
  static int flush(telvor_ingest_handle, telvor_ingest_FlushCallback, void*) {
    calls.push_back("flush");
    return 0;
  }
  static int exit() {
    calls.push_back("exit");
    return 0;
  }

  // Clears the record and puts these functions in force through api.
  static void install(TelvorApi& api) {
    calls.clear();
    events.clear();
    attributes.clear();
    setConfigResult = 0;
    startResult = 0;
    api.setIngestConfig = &setIngestConfig;
    api.online = &online;
    api.ingestStart = &start;
    api.addCommonAttribute = &addAttribute;
    api.submitEvent = &submit;
    api.flush = &flush;
    api.exit = &exit;
    setTelvorApi(&api);
    TelvorIngestWrapper::resetOnlineForTesting();
  }

  // The last submitted event as a map of its members.
  static std::map<std::string, std::string> lastEventFields() {
    std::map<std::string, std::string> fields;
    Json::Value root;
    if (!Json::Reader().parse(lastEvent, root) || !root.isObject()) return fields;
    for (const std::string& name : root.getMemberNames()) fields[name] = root[name].asString();
    return fields;
  }
};

}  // namespace teltest
