/*
 * Fetches the identity profile and the tracking flag that the session's consent decision needs,
 * caches them, and retries failed fetches on the configured schedule. fetchInfo queues fetch tasks
 * on the serial queue. fetch builds each request under `mutex`, sends it without the lock, then
 * stores the handle. The answer is queued again for onKeyrixProfileResponse or
 * onQuorTrackingFlagResponse, and storeAnswer caches the record and asks checkAndSetupRetry
 * whether to try again. The retry handler's wait goes through armRetry, which schedules doRetry on
 * the timer engine; doRetry only queues the fetch again.
 */
#include "telvor/service/identity/identity_manager.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "telvor/core/http/status.h"
#include "telvor/core/json/writer.h"
#include "telvor/core/logging/log.h"
#include "telvor/core/task/timer.h"
#include "telvor/core/transfer/executor_impl.h"
#include "telvor/core/transfer/get_entity.h"
#include "telvor/core/types/errors.h"
#include "telvor/service/identity/endpoint_url.h"
#include "telvor/service/keyrix/profile_parser.h"
#include "telvor/service/keyrix/profile_request.h"
#include "telvor/service/session/session.h"

namespace telvor {
namespace {

using service::keyrix::Profile;
using service::quor::TrackingFlag;

constexpr const char* kModule = "identitymanager";

// What the meta event of a successful profile answer says: the account type, as JSON.
std::string accountTypeText(const Profile& received) {
  // The JSON is written into `text` through the writer, and flush moves the written output into
  // `text` before it is returned.
  std::string text;
  const std::shared_ptr<JsonWriter> writer = json::makeStringWriter(text, -1, false);
  writer->writeString("account_type", received.account_type);
  writer->flush();
  return text;
}

// The number and the http category must both match, so a transport error that happens to carry 401
// is not taken as an HTTP 401.
bool isHttpStatus(const std::error_code& error, int status) {
  return error == std::error_code(status, http::httpErrorCategory());
}

}  // namespace

IdentityManager::IdentityManager(Session& session) : session(session) {
  TELVOR_LOG(trace, kModule, "In IdentityManager");
}

IdentityManager::~IdentityManager() {
  TELVOR_LOG(trace, kModule, "In ~IdentityManager");
  // The queue is stopped first so that no fetch or response task runs while the handles are
  // cleared. The setters are called under `mutex`, as they require. retryTaskEngine is the last
  // member, so it is destroyed first, right after this body.
  queue.stop();
  std::lock_guard<std::mutex> lock(mutex);
  setProfileRequest(nullptr);
  setTrackingFlagRequest(nullptr);
}

void IdentityManager::setEnvironment(Environment value) {
  std::lock_guard<std::mutex> lock(mutex);
  // The first value wins. Later calls are ignored, even when they pass a different environment.
  if (environmentSet) return;
  environment = value;
  environmentSet = true;
}

bool IdentityManager::isEnvironmentSet() const {
  std::lock_guard<std::mutex> lock(mutex);
  return environmentSet;
}

bool IdentityManager::hasAccessToken() const {
  std::lock_guard<std::mutex> lock(mutex);
  return !accessToken.empty();
}

std::error_code IdentityManager::fetchInfo(bool skipQuor) {
  std::lock_guard<std::mutex> lock(mutex);
  TELVOR_LOG_FN(info, kModule, "fetchInfo", "fetch info for environment=%s skip_quor=%d",
                environmentToString(environment).c_str(), skipQuor ? 1 : 0);
  // Without a token there is nothing to send, so nothing is queued.
  if (accessToken.empty()) return std::make_error_code(std::errc::operation_not_supported);
  // While either kind has an armed retry handler, the call neither queues nor reports readiness,
  // even if both records are cached.
  if (profileRetryHandler || trackingFlagRetryHandler) {
    TELVOR_LOG_FN(info, kModule, "fetchInfo", "retry request has been scheduled");
    return std::make_error_code(std::errc::operation_in_progress);
  }
  // The records as they are now; a fetch task finding its record cached sends nothing.
  queue.schedule<SerialQueue>(0, [this] { fetchKeyrixProfile(); });
  if (!skipQuor) queue.schedule<SerialQueue>(0, [this] { fetchQuorTrackingFlag(); });
  // Readiness reflects the records cached at this moment, before the queued tasks run. With the
  // profile cached, the flag missing and skipQuor false, the answer is operation_in_progress.
  const bool ready = profile && (skipQuor || trackingFlag);
  return ready ? std::error_code() : std::make_error_code(std::errc::operation_in_progress);
}

bool IdentityManager::isTrackingAllowed() {
  std::string accountType;
  std::string userId;
  bool optedOut = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (profile) {
      accountType = profile->account_type;
      userId = profile->userId;
    }
    // Only a cached flag can opt the user out. A missing flag counts as not opted out.
    optedOut = trackingFlag && service::quor::isOptOut(*trackingFlag);
  }
  if (optedOut) return false;
  // The allow lists are read after `mutex` is released, so this method never holds both locks.
  SessionConfigProvider& provider = session.configProvider();
  // Without a profile, an empty account type goes to the allow-list check.
  if (!provider.isAccountTypeAllowed(accountType)) return false;
  const size_t at = userId.find('@');
  const std::string domain = at == std::string::npos ? userId : userId.substr(at + 1);
  return provider.isAccountDomainAllowed(accountType, domain);
}

void IdentityManager::setProfileRequest(std::shared_ptr<transfer::RequestHandle> handle) {
  // Passing nullptr only cancels the held request and clears the slot.
  if (profileRequest) profileRequest->cancel();
  profileRequest = std::move(handle);
}

void IdentityManager::setTrackingFlagRequest(std::shared_ptr<transfer::RequestHandle> handle) {
  if (trackingFlagRequest) trackingFlagRequest->cancel();
  trackingFlagRequest = std::move(handle);
}

bool IdentityManager::checkAndSetupRetry(const http::Response& response, RequestType type) {
  std::unique_ptr<http::RetryHandler>& handler =
      type == RequestType::Profile ? profileRetryHandler : trackingFlagRetryHandler;
  // The handler is created by the first answer that finds none. This includes a successful answer,
  // since storeAnswer asks about every answer.
  if (!handler) {
    const size_t intervals =
        session.configProvider().read([](const SessionConfigProvider::Config& c) { return c.reserved.error.retryInterval.size(); });
    // The count given is the length of the configured interval list, capped at INT32_MAX so that
    // the conversion to int cannot overflow.
    handler = std::make_unique<http::RetryHandler>(
        static_cast<int>(std::min<size_t>(intervals, INT32_MAX)), 0,
        [this, type](std::chrono::milliseconds wait, unsigned attempt) { return armRetry(type, wait, attempt); });
  }
  const std::error_code& error = response.error;
  // Transport failures and unreadable bodies may pass; of the HTTP statuses only the handler's
  // own list is retried.
  if (error.value() != 0 && !http::isErrorStatus(error)) {
    TELVOR_SLOG_FN(info, kModule, "checkAndSetupRetry",
                   "add retriable error=" << error.category().name() << ":" << error.value());
    handler->addRetriableError(error.value(), error.category());
  }
  const bool retry = handler->shouldRetry(response);
  TELVOR_SLOG_FN(info, kModule, "checkAndSetupRetry",
                 "will" << (retry ? "" : " not") << " retry request error=" << error.category().name() << ":"
                        << error.value() << " body=" << response.body);
  // Resetting the handler makes the next failure start its attempts afresh, and lets fetchInfo
  // stop answering operation_in_progress.
  if (!retry) handler.reset();
  return retry;
}

bool IdentityManager::armRetry(RequestType type, std::chrono::milliseconds wait, unsigned attempt) {
  const std::optional<uint64_t> interval =
      session.configProvider().read([attempt](const SessionConfigProvider::Config& c) -> std::optional<uint64_t> {
        const std::vector<uint64_t>& list = c.reserved.error.retryInterval;
        if (list.empty()) return std::nullopt;
        // An attempt past the end of the list reuses the last entry. With the list {1000, 5000},
        // attempt 3 waits 5000 ms.
        return list[std::min<size_t>(attempt, list.size() - 1)];
      });
  // Without an interval there is no schedule to follow: the failure stays final.
  if (!interval) {
    TELVOR_LOG_FN(warn, kModule, "operator()", "no retry interval configured; the request is not retried");
    return false;
  }
  // The wait is the larger of the two values. With wait 2000 and interval 1000 the delay is 2000
  // ms. The interval is capped at INT64_MAX so that the signed conversion cannot wrap.
  const int64_t delay = std::max<int64_t>(wait.count(), static_cast<int64_t>(std::min<uint64_t>(*interval, INT64_MAX)));
  TELVOR_LOG_FN(info, kModule, "operator()", "will retry request after %lld milliseconds", static_cast<long long>(delay));
  // The timer task captures `this`. It stays valid because retryTaskEngine is destroyed before the
  // other members.
  retryTaskEngine.schedule<Timer>(std::chrono::milliseconds(delay), [this, type] { doRetry(type); });
  return true;
}

// The retry runs on the timer engine, but the fetch itself goes back onto `queue` so that it stays
// serial with the response tasks.
void IdentityManager::doRetry(RequestType type) {
  TELVOR_LOG_FN(info, kModule, "doRetry", "time to retry request");
  // The handler stays until the retried request's answer decides again.
  if (type == RequestType::Profile)
    queue.schedule<SerialQueue>(0, [this] { fetchKeyrixProfile(); });
  else if (type == RequestType::TrackingFlag)
    queue.schedule<SerialQueue>(0, [this] { fetchQuorTrackingFlag(); });
}

template <class Entity, class Parser, class Record, class MakeRequest>
void IdentityManager::fetch(const std::shared_ptr<Record>& record, RequestType type, MakeRequest makeRequest,
                            void (IdentityManager::*onAnswer)(const Entity&, const http::Response&)) {
  http::Request request;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // A cached record is never fetched again, and one request is out at a time.
    if (record || (type == RequestType::Profile ? profileRequest : trackingFlagRequest)) return;
    // The request is built under the lock because it reads `environment` and `accessToken`.
    request = makeRequest();
  }
  // Started without `mutex`: the host may answer inside its send callback. The answer's task
  // waits on `queue` until the handle is stored below.
  transfer::ExecutorImpl executor(session.getTransferEngine());
  // The queued task captures copies of the record and the response, so it does not rely on the
  // callback's arguments after the callback returns.
  std::shared_ptr<transfer::RequestHandle> handle = transfer::getEntity<Entity, Parser>(
      executor, request, [this, onAnswer](const Entity& received, const http::Response& response) {
        queue.schedule<SerialQueue>(0, [this, onAnswer, received, response] { (this->*onAnswer)(received, response); });
      });
  std::lock_guard<std::mutex> lock(mutex);
  if (type == RequestType::Profile)
    setProfileRequest(std::move(handle));
  else
    setTrackingFlagRequest(std::move(handle));
}

template <class Record>
bool IdentityManager::storeAnswer(std::shared_ptr<Record>& slot, std::shared_ptr<Record> received,
                                  const http::Response& response, RequestType type) {
  std::lock_guard<std::mutex> lock(mutex);
  slot = std::move(received);  // a failure empties the slot
  if (type == RequestType::Profile)
    setProfileRequest(nullptr);
  else
    setTrackingFlagRequest(nullptr);
  // The finished request is released before the retry decision. A retried fetch therefore finds
  // its slot empty and is not turned away as an outstanding request.
  return checkAndSetupRetry(response, type);
}

void IdentityManager::fetchKeyrixProfile() {
  fetch<Profile, service::keyrix::ProfileParser>(
      profile, RequestType::Profile,
      [this] {
        // identityEndpointUrl throws out_of_range when the configuration has no entry for the
        // environment.
        return service::keyrix::makeProfileRequest(identityEndpointUrl(session.configProvider(), environment),
                                                   accessToken);
      },
      &IdentityManager::onKeyrixProfileResponse);
}

void IdentityManager::onKeyrixProfileResponse(const Profile& received, const http::Response& response) {
  const std::error_code& error = response.error;
  // After a failure `next` is null, so the cached profile is cleared and a later fetchInfo fetches
  // it again.
  std::shared_ptr<Profile> next = error.value() == 0 ? std::make_shared<Profile>(received) : nullptr;
  const bool retry = storeAnswer(profile, next, response, RequestType::Profile);
  // The profile callback receives null after a failure as well as the record after a success.
  updateKeyrixDataCallback(next);
  if (error.value() == 0) updateStateCallback();
  // On success the meta event text is the account type as JSON; on failure it is the raw response
  // body.
  const std::string text = error.value() == 0 ? accountTypeText(received) : response.body;
  logMetaEventCallback(makeApiMetaEvent("KEYRIX", error.value(), error.category(), text));
  // An error is reported only once a failure is final. A 401 maps to keyrix_unauthorized and every
  // other failure to keyrix_error.
  if (!retry && error.value() != 0)
    session.reportError(isHttpStatus(error, 401) ? telvor_error::keyrix_unauthorized : telvor_error::keyrix_error);
}

void IdentityManager::fetchQuorTrackingFlag() {
  fetch<TrackingFlag, service::quor::TrackingFlagParser>(
      trackingFlag, RequestType::TrackingFlag,
      [this] {
        return service::quor::makeTrackingFlagRequest(permissionEndpointUrl(session.configProvider(), environment),
                                                      accessToken);
      },
      &IdentityManager::onQuorTrackingFlagResponse);
}

void IdentityManager::onQuorTrackingFlagResponse(const TrackingFlag& received, const http::Response& response) {
  const std::error_code& error = response.error;
  const bool retry = storeAnswer(trackingFlag, error.value() == 0 ? std::make_shared<TrackingFlag>(received) : nullptr,
                                 response, RequestType::TrackingFlag);
  if (error.value() == 0) updateStateCallback();
  // This meta event always carries the raw body, on success and on failure alike.
  logMetaEventCallback(makeApiMetaEvent("QUOR", error.value(), error.category(), response.body));
  // A 400 maps to quor_bad_request and every other final failure to quor_error.
  if (!retry && error.value() != 0)
    session.reportError(isHttpStatus(error, 400) ? telvor_error::quor_bad_request : telvor_error::quor_error);
}

}  // namespace telvor
