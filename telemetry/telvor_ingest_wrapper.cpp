/*
 * Bridges the installer to the telemetry SDK through a replaceable TelvorApi table.
 * setTelvorConfigData registers the HTTP callbacks, configures the SDK, starts one telvor::Ingest
 * and can bring the SDK online; a failing step posts a failure event directly through
 * TelvorIngestHttpHandler. Events and common attributes go to the SDK built from string maps.
 * Process-wide atomics count live wrappers and record whether the SDK went online, so the last
 * wrapper to be destroyed calls exit and then drops the HTTP handler, and online is not called
 * again after it has succeeded.
 */
#include "telemetry/telvor_ingest_wrapper.h"

#include <json/json.h>

#include <atomic>

#include "foundation/json/json_nocase.h"
#include "foundation/log/log_levels.h"
#include "foundation/log/log_sink.h"
#include "telemetry/telvor_ingest_common_data.h"
#include "telemetry/telvor_ingest_http_handler.h"
#include "telvor/ingest/service/ingest_request.h"

namespace {

constexpr const char* kModule = "TelvorIngestWrapper";

// Null means the SDK's own functions are used; a table set here must outlive every call made
// through it.
std::atomic<const TelvorApi*> installedApi{nullptr};
// Live wrappers and whether the SDK went online, for the whole process.
std::atomic<int> liveWrappers{0};
std::atomic<bool> online{false};

// No indentation, non-ASCII characters written raw rather than escaped, and a line feed appended:
// {"a":"1"} becomes {"a":"1"} followed by a line feed.
std::string compactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value) + "\n";
}

// String members; a name that differs only in case from an earlier one sets that member.
Json::Value objectOf(const std::map<std::string, std::string>& map) {
  Json::Value object(Json::objectValue);
  for (const auto& [key, value] : map) {
    // Example: std::map orders "A" before "a", so {"A":"1","a":"2"} yields {"A":"2"}.
    if (Json::Value* existing = zuvu::json::findMember(object, key))
      *existing = value;
    else
      object[key] = value;
  }
  return object;
}

}  // namespace

// The installed table is reloaded atomically on each call, so tests can swap it between calls.
const TelvorApi& telvorApi() {
  static const TelvorApi sdk;
  const TelvorApi* api = installedApi.load();
  return api ? *api : sdk;
}

void setTelvorApi(const TelvorApi* api) { installedApi.store(api); }

namespace telvor {

Ingest::Ingest(const std::string& configGuid, const std::string& commonData,
               telvor_ingest_ErrorCallback errorCallback) {
  int result = telvorApi().ingestStart(configGuid.c_str(), commonData.c_str(), errorCallback, &handle_);
  // The SDK's error value is thrown as a plain int, which setTelvorConfigData catches separately.
  if (result != 0) throw result;
}

}  // namespace telvor

// Counted even if the wrapper is never configured, so the destructor's decrement always balances.
TelvorIngestWrapper::TelvorIngestWrapper() { ++liveWrappers; }

TelvorIngestWrapper::~TelvorIngestWrapper() {
  // The exit's flush and stop wait for the service, unless a termination signal says to end.
  const TelvorIngestHttpHandler::StopOnTermination stopOnTermination;
  if (ingest_) {
    telvorApi().flush(ingest_->handle(), nullptr, nullptr);
    ingest_.reset();
  }
  // The last wrapper calls exit even if it never configured. The handler is dropped only after
  // exit, once no SDK thread can still call into it.
  if (--liveWrappers == 0) {
    // The SDK stops its transfer threads first, so no send can still be using the transport.
    telvorApi().exit();
    TelvorIngestHttpHandler::destroyInstance();
  }
}

bool TelvorIngestWrapper::isOnline() { return online.load(); }

void TelvorIngestWrapper::resetOnlineForTesting() { online.store(false); }

std::string TelvorIngestWrapper::mapToJson(const std::map<std::string, std::string>& map) {
  return compactJson(objectOf(map));
}

void TelvorIngestWrapper::registerHttpCallbacks() {
  telvor_http_setNewSessionCallback(&TelvorIngestHttpHandler::onNewSession);
  telvor_http_setDeleteSessionCallback(&TelvorIngestHttpHandler::onDeleteSession);
  telvor_http_setSendRequestCallback(&TelvorIngestHttpHandler::onSendRequest);
  telvor_http_setCancelRequestCallback(&TelvorIngestHttpHandler::onCancelRequest);
}

// Errors the SDK reports asynchronously are ignored.
void TelvorIngestWrapper::onIngestError(int /*error*/) {}

bool TelvorIngestWrapper::fail(const IngestConfigRecord& record, const std::string& operation,
                               const std::string& errorCode) {
  // Always returns false, so each failing step can return it directly; subtype stays empty.
  TelvorIngestFailureInfo failure;
  failure.environment = record.environment;
  failure.project = record.project;
  failure.operation = operation;
  failure.errorCode = errorCode;
  sendFailureEvent(failure);
  return false;
}

bool TelvorIngestWrapper::setTelvorConfigData(const IngestConfigRecord& record, bool goOnline,
                                              const std::map<std::string, std::string>& attributes) {
  if (ingest_) {
    zuvu::utilLog(nullptr, kModule, zuvu::LOG_LEVEL_ERROR,
                  "Inside setTelvorConfigData, IngestObj is already initilized. Shouldn't be called again");
    return true;
  }
  // Registered before setIngestConfig so the SDK already has the installer's transport for any
  // request.
  registerHttpCallbacks();

  // Consent 0 and 1 pass through and anything else becomes 2, so -1 gives 2. The environment is
  // reduced to 1 or 0.
  const int consent = record.consent == 0 || record.consent == 1 ? record.consent : 2;
  int result = telvorApi().setIngestConfig(record.configGuid.c_str(), record.environment != 0 ? 1 : 0,
                                           record.project.c_str(), record.apiKey.c_str(), 0, 0, consent);
  if (result != 0) {
    zuvu::utilLog(nullptr, kModule, zuvu::LOG_LEVEL_ERROR, "Inside setTelvorConfigData, setIngestConfig failed %d",
                  result);
    return fail(record, "telvor_setIngestConfig", std::to_string(result));
  }

  // No attributes gives "{}" without a line feed; otherwise mapToJson's text, which ends in one.
  const std::string commonData = attributes.empty() ? "{}" : mapToJson(attributes);
  try {
    ingest_ = std::make_unique<telvor::Ingest>(record.configGuid, commonData, &TelvorIngestWrapper::onIngestError);
  } catch (int error) {
    zuvu::utilLog(nullptr, kModule, zuvu::LOG_LEVEL_ERROR,
                  "Inside setTelvorConfigData, telvor::Ingest failed with error %d", error);
    return fail(record, "telvor_Ingest", std::to_string(error));
  } catch (...) {
    zuvu::utilLog(nullptr, kModule, zuvu::LOG_LEVEL_ERROR, "Inside setTelvorConfigData, telvor::Ingest failed");
    return fail(record, "telvor_Ingest", "");
  }

  // If online fails, ingest_ stays set, so isInitialized is true although this call returns false.
  if (goOnline && !online.load()) {
    result = telvorApi().online();
    if (result != 0) {
      zuvu::utilLog(nullptr, kModule, zuvu::LOG_LEVEL_ERROR, "Inside setTelvorConfigData, telvor_online failed %d",
                    result);
      return fail(record, "telvor_online", std::to_string(result));
    }
    online.store(true);
  }
  zuvu::utilLog(nullptr, kModule, zuvu::LOG_LEVEL_INFO, "Inside setTelvorConfigData, Config set Successfully");
  return true;
}

bool TelvorIngestWrapper::sendIngestEvent(const std::map<std::string, std::string>& event, bool batch) {
  if (event.empty() || !ingest_) {
    zuvu::utilLog(nullptr, kModule, zuvu::LOG_LEVEL_ERROR, "Inside sendIngestEvent, inArgumentMap/m_pIngestObj Empty");
    return false;
  }
  const std::string json = mapToJson(event);
  // batch and authenticated_ are passed to the SDK as 1 or 0.
  int result = telvorApi().submitEvent(ingest_->handle(), json.c_str(), batch ? 1 : 0, authenticated_ ? 1 : 0, 0);
  if (result != 0)
    zuvu::utilLog(nullptr, kModule, zuvu::LOG_LEVEL_ERROR, "Inside sendIngestEvent, sent event failed with error %d",
                  result);
  return result == 0;
}

bool TelvorIngestWrapper::addCommonAttributes(const std::map<std::string, std::string>& attributes) {
  if (attributes.empty() || !ingest_) {
    zuvu::utilLog(nullptr, kModule, zuvu::LOG_LEVEL_ERROR,
                  "Inside addCommonAttributes, argumentMap/m_pIngestObj is empty");
    return false;
  }
  bool all = true;
  // One SDK call per key in ascending order. A failing key does not stop the rest, but the call
  // then returns false.
  for (const auto& [key, value] : attributes) {
    int result = telvorApi().addCommonAttribute(ingest_->handle(), key.c_str(), value.c_str());
    if (result == 0) {
      zuvu::utilLog(nullptr, kModule, zuvu::LOG_LEVEL_TRACE, "Inside addCommonAttributes, added key: %s value: %s",
                    key.c_str(), value.c_str());
    } else {
      zuvu::utilLog(nullptr, kModule, zuvu::LOG_LEVEL_ERROR,
                    "Inside addCommonAttributes, failed to add key: %s value: %s with Error %d", key.c_str(),
                    value.c_str(), result);
      all = false;
    }
  }
  return all;
}

std::string TelvorIngestWrapper::buildFailureEventJson(const TelvorIngestFailureInfo& failure) {
  std::map<std::string, std::string> data;
  std::string timeStamp;
  // The common data, and with it the time stamp, is computed fresh on each call.
  TelvorIngestCommonData::getCommonData(data, timeStamp);
  // Cached on the wrapper once non-empty; an empty result is looked up again on the next call.
  if (workflowId_.empty()) workflowId_ = TelvorIngestCommonData::getWorkflowId();
  if (cpuName_.empty()) cpuName_ = TelvorIngestCommonData::getCpuName();
  data["event.device_guid"] = workflowId_;
  data["source.device"] = cpuName_;
  // These keys are set after the common data, so they replace any common key of the same name.
  data["event.type"] = "error";
  data["event.error_code"] = "800";
  data["lui.sub_error_code"] = failure.errorCode;
  data["event.subtype"] = failure.subtype;
  data["event.value"] = failure.operation;

  Json::Value event(Json::objectValue);
  event["data"] = objectOf(data);
  // Any non-zero environment is "stage"; 0 is "prod".
  event["environment"] = failure.environment != 0 ? "stage" : "prod";
  event["ingesttype"] = "telvor";
  event["project"] = failure.project;
  event["time"] = timeStamp;
  Json::Value root(Json::objectValue);
  // The body wraps the single event as {"events":[event]}.
  root["events"].append(event);
  return compactJson(root);
}

void TelvorIngestWrapper::sendFailureEvent(const TelvorIngestFailureInfo& failure) {
  const std::string body = buildFailureEventJson(failure);
  zuvu::utilLog(nullptr, kModule, zuvu::LOG_LEVEL_ERROR, "Sending failure event: %s", body.c_str());
  if (body.empty()) return;

  using telvor::service::ingest::ingestBaseUrl;
  using telvor::service::ingest::ingestUrl;
  TelvorIngestHttpRequest request;
  request.method = "POST";
  // The service URL follows the same environment choice, and the project is sent as the x-api-key
  // header.
  request.url = ingestUrl(ingestBaseUrl(failure.environment != 0 ? telvor::Environment::stage
                                                                  : telvor::Environment::prod));
  request.headers["x-api-key"] = failure.project;
  request.headers["Content-Type"] = "application/json";
  request.body = body;
  // Sent directly, so no SDK reply is given. The result still passes through the handler's failure
  // spacing, so this call can block during a pause.
  TelvorIngestHttpHandler::getInstance()->processRequest(request, true);
}
