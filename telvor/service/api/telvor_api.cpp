/*
 * Implements the C function interface. Each function runs its argument checks, a trace scope and
 * its work inside apiCall, which turns any exception into the returned telvor_error value. A
 * failed check logs one error line and throws through reject before the trace scope is created, so
 * a rejected call writes no trace pair. Functions that take a handle reach the instance through
 * withInstance, which holds the session registry lock shared and verifies the handle before
 * casting it. All other work is passed to the Session singleton.
 */
#include "telvor/service/api/telvor.h"

#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <system_error>

#include "telvor/core/json/utils.h"
#include "telvor/core/logging/log.h"
#include "telvor/core/logging/log_scope.h"
#include "telvor/core/utils/exception_utils.h"
#include "telvor/service/api/api_support.h"
#include "telvor/service/session/session.h"

namespace telvor {

// Only reports whether the address is registered; the handle is not dereferenced here, so an
// unknown pointer fails before any use.
telvor_ingest_handle checkIngestInstance(telvor_ingest_handle instance) {
  if (!Session::instance().hasIngestInstance(instance))
    throw std::system_error(makeErrorCode(telvor_error::ingest_instance_not_found));
  return instance;
}

telvor_error consentToAuthError(int consentState) {
  switch (consentState) {
    case 2:
      return telvor_error::auth_optin;
    case 0:
      return telvor_error::auth_optout;
    default:
      return telvor_error::auth_unknown;
  }
}

std::error_code makeErrorCode(telvor_error code) { return make_error_code(code); }

namespace {

constexpr const char* kModule = "api";
constexpr int kInfo = static_cast<int>(LogLevel::info);

// A text as the check lines show it.
const char* shown(const char* text) { return text ? text : "(nullptr)"; }
// Null and empty strings are both treated as missing, so every required text must have at least
// one character.
bool missing(const char* text) { return !text || !*text; }

// A failed argument check: one error line, then the failure that the conversion reports.
[[noreturn]] void reject(const char* function, const std::string& line,
                         telvor_error code = telvor_error::invalid_argument) {
  // The line names the failing argument and its value, because the caller receives only the code.
  TELVOR_SLOG_FN(error, kModule, function, line);
  throw std::system_error(makeErrorCode(code));
}

// The frame of every function: the body (checks, trace pair, work) runs inside the conversion
// of failures into a result code.
template <class Body>
int apiCall(const char* function, Body&& body) noexcept {
  // Every exception is caught here, including the system_error thrown by reject and
  // checkIngestInstance. exceptionToTelvorError maps it to the result, so nothing escapes the
  // noexcept boundary into C callers.
  try {
    body(function);
    return 0;
  } catch (...) {
    return static_cast<int>(exceptionToTelvorError(function, __FILE__, __LINE__));
  }
}

// The trace pair of one call; the End line is written when it goes, also on failure.
LogScope traceScope(const char* function) { return LogScope(kModule, kInfo, function, __FILE__, __LINE__); }

// Runs `operation` on the instance with the registry held shared, so that the instance cannot
// leave the registry while it is called.
template <class Operation>
void withInstance(telvor_ingest_handle handle, Operation&& operation) {
  Session& session = Session::instance();
  // The lock is taken before the check and held until the operation returns, so the instance
  // cannot be removed between verification and use.
  std::shared_lock<std::shared_timed_mutex> lock(session.registryLock());
  // The cast relies on a handle being the address of its IngestInstance, as the registry check
  // confirms.
  operation(*reinterpret_cast<IngestInstance*>(checkIngestInstance(handle)));
}

}  // namespace
}  // namespace telvor

using telvor::apiCall;
using telvor::missing;
using telvor::reject;
using telvor::shown;

extern "C" {

// The three texts are checked before the trace scope opens. The int arguments are then cast to
// their enums as given.
int telvor_setIngestConfig(const char* configGuid, int environment, const char* project, const char* apiKey,
                           int sourceType, int sourceCategory, int consent) {
  return apiCall(__func__, [&](const char* fn) {
    if (missing(configGuid)) reject(fn, std::string("setIngestConfig: configGuid=") + shown(configGuid));
    if (missing(project)) reject(fn, std::string("setIngestConfig: project=") + shown(project));
    if (missing(apiKey)) reject(fn, std::string("setIngestConfig: apiKey=") + shown(apiKey));
    telvor::LogScope scope = telvor::traceScope(fn);
    // The key is a credential of the ingest service: the trace shows that one was given, not its value.
    scope << "setIngestConfig: configGuid=" << configGuid << " project=" << project << " apiKey=***";
    scope.begin();
    const telvor::IngestSetup setup{project,
                                    apiKey,
                                    static_cast<telvor::Environment>(environment),
                                    static_cast<telvor::SourceType>(sourceType),
                                    static_cast<telvor::SourceCategory>(sourceCategory),
                                    static_cast<telvor::Consent>(consent)};
    telvor::Session::instance().setIngestConfig(configGuid, setup);
  });
}

int telvor_online(void) {
  return apiCall(__func__, [&](const char* fn) {
    telvor::LogScope scope = telvor::traceScope(fn);
    scope << "online";
    scope.begin();
    telvor::Session::instance().online();
  });
}

int telvor_ingest_start(const char* configGuid, const char* commonData, telvor_ingest_ErrorCallback errorCallback,
                        telvor_ingest_handle* pInstance) {
  return apiCall(__func__, [&](const char* fn) {
    // A null commonData passes the checks and becomes "{}", but a given one must be valid JSON or
    // the call fails with invalid_json. *pInstance is assigned only after
    // getOrCreateIngestInstance returns, so any failure leaves it unchanged.
    if (missing(configGuid)) reject(fn, std::string("ingest start for config=") + shown(configGuid));
    if (!pInstance) reject(fn, "ingest start for pInstance=nullptr");
    if (commonData && !telvor::json::validJSON(commonData))
      reject(fn, std::string("ingest start for commonData=") + commonData, telvor_error::invalid_json);
    telvor::LogScope scope = telvor::traceScope(fn);
    scope << "ingest start for config=" << configGuid;
    scope.begin();
    *pInstance = telvor::Session::instance().getOrCreateIngestInstance(configGuid, commonData ? commonData : "{}",
                                                                       errorCallback);
  });
}

int telvor_ingest_addCommonAttribute(telvor_ingest_handle instance, const char* key, const char* value) {
  return apiCall(__func__, [&](const char* fn) {
    // A null handle is rejected before the registry is consulted. A non-null but unknown handle
    // fails later, in checkIngestInstance, with ingest_instance_not_found.
    if (!instance) {
      std::ostringstream line;
      line << "add common attribute for instance=" << static_cast<const void*>(instance);
      reject(fn, line.str());
    }
    if (missing(key)) reject(fn, std::string("add common attribute for key=") + shown(key));
    if (missing(value)) reject(fn, std::string("add common attribute for value=") + shown(value));
    telvor::LogScope scope = telvor::traceScope(fn);
    scope << "add common attribute for instance=" << instance << " key=" << key << " val=" << value;
    scope.begin();
    telvor::withInstance(instance, [&](telvor::IngestInstance& i) { i.addCommonAttribute(key, value); });
  });
}

int telvor_ingest_submitEvent(telvor_ingest_handle instance, const char* json, int batch, int auth, int validate) {
  return apiCall(__func__, [&](const char* fn) {
    if (!instance) reject(fn, "submitEvent for instance=(nullptr)");
    // Only a null json is rejected here; an empty text is handed on.
    if (!json) reject(fn, "submitEvent with json=(nullptr)");
    telvor::LogScope scope = telvor::traceScope(fn);
    scope << "submitEvent for instance=" << instance << " json=" << json << " batch=" << batch << " auth=" << auth
          << " validate=" << validate;
    scope.begin();
    telvor::withInstance(instance,
                         [&](telvor::IngestInstance& i) { i.submitEvent(json, batch != 0, auth != 0, validate, "{}"); });
  });
}

int telvor_ingest_flush(telvor_ingest_handle instance, telvor_ingest_FlushCallback callback, void* context) {
  return apiCall(__func__, [&](const char* fn) {
    if (!instance) {
      std::ostringstream line;
      line << "flush for instance=" << static_cast<const void*>(instance);
      reject(fn, line.str());
    }
    telvor::LogScope scope = telvor::traceScope(fn);
    scope << "flush for instance=" << instance;
    scope.begin();
    // The callback and context reach the instance unchanged; choosing between a synchronous and a
    // background flush is left to IngestInstance::flush.
    telvor::withInstance(instance, [&](telvor::IngestInstance& i) { i.flush(callback, context); });
  });
}

int telvor_exit(void) {
  return apiCall(__func__, [&](const char* fn) {
    telvor::LogScope scope = telvor::traceScope(fn);
    scope << "exit";
    scope.begin();
    // Called through Session's static stopInstance rather than on Session::instance().
    telvor::Session::stopInstance();
  });
}

}  // extern "C"
