// The user's identity as the session's consent decision needs it: the identity profile and the
// privacy tracking flag, each fetched once with the user's access token, cached, and retried on
// the session configuration's schedule after a failure that may pass. Every answer reaches the
// session through three callbacks (profile, state update, meta event) and, when a failure is
// final, through the session's error report.
//
// No operation of the SDK gives the manager an access token, so as the SDK stands it fetches
// nothing (fetchInfo answers "not supported").
//
// Threads: the fetch and response tasks run one at a time on `queue`; delayed retries run on
// `retryTaskEngine` and only queue a fetch. `mutex` guards fields from `accessToken` on. Lock
// order: `mutex` before the session configuration's lock. The session callbacks and the error
// report are called without `mutex`.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "telvor/core/http/response.h"
#include "telvor/core/http/retry_handler.h"
#include "telvor/core/task/serial_queue.h"
#include "telvor/core/task/task_engine.h"
#include "telvor/core/transfer/request_handle.h"
#include "telvor/core/types/types.h"
#include "telvor/ingest/event/keyrix_profile.h"
#include "telvor/ingest/event/meta_event.h"
#include "telvor/service/quor/tracking_flag.h"

namespace telvor {

class Session;

namespace test {
struct IdentityManagerPeer;
}  // namespace test

class IdentityManager {
 public:
  using UpdateStateCallback = std::function<void()>;
  using UpdateKeyrixDataCallback = std::function<void(std::shared_ptr<service::keyrix::Profile>)>;
  using LogMetaEventCallback = std::function<void(MetaEvent)>;

  enum class RequestType : int { Profile = 0, TrackingFlag = 1 };

  // `session` owns the manager; its configuration provider and transfer engine outlive it.
  explicit IdentityManager(Session& session);
  // Drops queued tasks, cancels outstanding requests and disarms pending retries.
  ~IdentityManager();
  IdentityManager(const IdentityManager&) = delete;
  IdentityManager& operator=(const IdentityManager&) = delete;

  // Keeps the first environment it is given.
  void setEnvironment(Environment environment);
  bool isEnvironmentSet() const;
  // True when an access token is held.
  bool hasAccessToken() const;

  // Queues the fetches of the records that are missing (the tracking flag not when skipQuor)
  // and answers 0 when the records the caller needs are already here. Otherwise:
  // operation_not_supported without an access token, operation_in_progress while a fetch or a
  // retry is under way (nothing is queued during a retry).
  std::error_code fetchInfo(bool skipQuor);
  // False for an opted-out user, else whether the profile's account type and its user id's
  // domain pass the session configuration's allow lists. Asked after fetchInfo answered 0.
  bool isTrackingAllowed();

  // Set by the session right after construction, before anything can be fetched.
  UpdateStateCallback updateStateCallback;
  UpdateKeyrixDataCallback updateKeyrixDataCallback;
  LogMetaEventCallback logMetaEventCallback;

 private:
  friend struct test::IdentityManagerPeer;

  // With `mutex` held: cancels the request the slot holds (a finished one is not affected) and
  // stores the given handle, which may be empty.
  void setProfileRequest(std::shared_ptr<transfer::RequestHandle> handle);
  void setTrackingFlagRequest(std::shared_ptr<transfer::RequestHandle> handle);
  // With `mutex` held: decides whether the failed answer is tried again and arms the retry;
  // the kind's retry handler lives from the first failure until an answer is not retried.
  bool checkAndSetupRetry(const http::Response& response, RequestType type);
  // The retry handler's wait: arms the retry after the larger of `wait` and the configured
  // interval for `attempt`. False (no retry) when no interval is configured.
  bool armRetry(RequestType type, std::chrono::milliseconds wait, unsigned attempt);
  // The delayed retry: queues the kind's fetch again.
  void doRetry(RequestType type);

  // Task bodies on `queue`: the fetches, and the tasks that the answers' callbacks queue with
  // copies of the record and the response.
  void fetchKeyrixProfile();
  void onKeyrixProfileResponse(const service::keyrix::Profile& received, const http::Response& response);
  void fetchQuorTrackingFlag();
  void onQuorTrackingFlagResponse(const service::quor::TrackingFlag& received, const http::Response& response);

  // Sends the kind's request unless its record is cached or a request is out, and keeps the
  // handle; the answer is handed to `onAnswer` on `queue`.
  template <class Entity, class Parser, class Record, class MakeRequest>
  void fetch(const std::shared_ptr<Record>& record, RequestType type, MakeRequest makeRequest,
             void (IdentityManager::*onAnswer)(const Entity&, const http::Response&));
  // Stores what the answer brought (nothing after a failure), releases the finished request and
  // decides on the retry.
  template <class Record>
  bool storeAnswer(std::shared_ptr<Record>& slot, std::shared_ptr<Record> received, const http::Response& response,
                   RequestType type);

  Session& session;
  SerialQueue queue;
  mutable std::mutex mutex;
  std::string accessToken;  // the SDK offers no way to set one
  std::shared_ptr<service::keyrix::Profile> profile;
  std::shared_ptr<service::quor::TrackingFlag> trackingFlag;
  bool environmentSet = false;
  Environment environment = Environment::prod;
  std::unique_ptr<http::RetryHandler> profileRetryHandler;
  std::unique_ptr<http::RetryHandler> trackingFlagRetryHandler;
  std::shared_ptr<transfer::RequestHandle> profileRequest;
  std::shared_ptr<transfer::RequestHandle> trackingFlagRequest;
  // Last, so that it is destroyed (and stopped) before anything an armed retry would touch.
  TaskEngine retryTaskEngine;
};

}  // namespace telvor
