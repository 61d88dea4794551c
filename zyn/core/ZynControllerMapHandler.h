// The controller's request model: every asynchronous operation becomes a numbered request whose
// work runs on an SDK task, stores typed results under its id and notifies the application with
// the id; the application reads the latest result by id.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "zyn/identity/keyrix/ZynApiResults.h"
#include "zyn/identity/principal/GetZynProfileResult.h"

namespace orvix::zyn {

class WorkflowResult;
class ZynSDKInterface;

using RequestId = uint64_t;
using RequestNotifier = std::function<void(RequestId)>;

// Which controller operation issued a request.
enum RequestDataAPI : int32_t {
  kRequestSignIn = 0,  // sign-in workflow, initial profile request and initial profile timer
  kRequestLocalSignout = 1,
  kRequestAccessToken = 2,
  kRequestProfileRefresh = 12,
};

using ZynProfileStatusResult = APIStatusResult<GetZynProfileResult>;
using AccessTokenStatusResult = APIStatusResult<GetKeyrixAccessTokenApiResult>;

// The result-type tag of a result class.
template <typename R>
struct RequestResultType;
template <>
struct RequestResultType<ZynProfileStatusResult> {
  static constexpr int32_t value = 1;
};
template <>
struct RequestResultType<AccessTokenStatusResult> {
  static constexpr int32_t value = 2;
};

class Request {
 public:
  Request(int32_t resultTypeTag, RequestId id, RequestNotifier notifierFn, RequestNotifier workflowNotifierFn,
          RequestDataAPI apiKind, std::function<std::future<void>()> taskFn);
  virtual ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // True when `url` does not lead through the identity service's jump path.
  virtual bool LacksJumpPath(const std::string& url) const;

  const int32_t resultType;
  const RequestId requestId;
  const RequestNotifier notifier;
  const RequestNotifier workflowNotifier;
  RequestNotifier extraNotifier;  // never set; the workflow delivery clears it (ClearExtraNotifier)
  std::atomic<bool> workflowPending{false};
  std::atomic<bool> notifyEnabled{true};
  const RequestDataAPI api;
  std::atomic<int32_t> launchCount{0};
  std::atomic<int32_t> notifyCount{0};
  int32_t resultReadCount = 0;          // under the table's request mutex
  int32_t workflowResultCount = 0;      // under the table's request mutex
  int32_t workflowResultReadCount = 0;  // under the table's request mutex
  std::vector<std::string> workflowResults;  // under the table's request mutex
  const std::function<std::future<void>()> task;
  std::mutex launchMutex;        // guards taskFuture
  std::future<void> taskFuture;  // the latest run
  bool interfaceBound = false;
  std::weak_ptr<ZynSDKInterface> sdkInterface;

  // The web-workflow outcome for the next run of the work; taken out by that run.
  void SetPendingWorkflowResult(std::unique_ptr<WorkflowResult> result);
  std::unique_ptr<WorkflowResult> TakePendingWorkflowResult();
  void ClearExtraNotifier();

 private:
  std::mutex pendingMutex_;
  std::unique_ptr<WorkflowResult> pendingWorkflowResult_;
};

template <typename R>
class TypedRequest : public Request {
 public:
  using Request::Request;
  std::vector<std::shared_ptr<R>> results;  // only grows; under the table's request mutex
};

class ZynControllerMapHandler {
 public:
  ZynControllerMapHandler() = default;
  ZynControllerMapHandler(const ZynControllerMapHandler&) = delete;
  ZynControllerMapHandler& operator=(const ZynControllerMapHandler&) = delete;

  RequestId NextRequestId() { return nextRequestId_.fetch_add(1); }
  RequestId PeekNextRequestId() const { return nextRequestId_.load(); }

  template <typename R>
  std::shared_ptr<Request> AddRequest(RequestId id, RequestNotifier notifier, RequestNotifier workflowNotifier,
                                      RequestDataAPI api, std::function<std::future<void>()> task,
                                      bool interfaceBound, std::weak_ptr<ZynSDKInterface> sdkInterface);

  // Runs the request's work once more (a relaunch waits for the previous run's end).
  void LaunchRequest(const std::shared_ptr<Request>& request);
  // Launches, in ascending id order, every request not launched yet.
  void LaunchPendingRequests();

  // Appends `result` to the request's results; throws std::runtime_error for an unknown id or a
  // request of another result class.
  template <typename R>
  std::shared_ptr<Request> AddResult(RequestId id, std::shared_ptr<R> result);
  // The latest stored result; the shared pending result (1) before any, the shared bad-id result
  // (7) for an unknown id; std::runtime_error for a request of another result class.
  template <typename R>
  std::shared_ptr<R> GetResult(RequestId id);

  std::shared_ptr<Request> FindRequest(RequestId id);
  // The last workflow descriptor recorded for the request, "" when none.
  std::string GetLastWorkflowResult(RequestId id);
  // Records a workflow descriptor delivered for the request.
  void AddWorkflowResult(const std::shared_ptr<Request>& request, const std::string& descriptor);
  // The number of descriptors recorded for the request and the one before the last ("" if none).
  size_t CountWorkflowResults(const std::shared_ptr<Request>& request, std::string* last, std::string* beforeLast);

  void SetWorkflowRequest(const std::string& instanceId, RequestId id);
  RequestId GetWorkflowRequest(const std::string& instanceId);

  // Waits for the latest run of every request.
  void WaitForAllRequests();

 private:
  template <typename R>
  static const std::shared_ptr<R>& PendingResult();
  template <typename R>
  static const std::shared_ptr<R>& BadIdResult();

  std::mutex workflowMutex_;
  std::unordered_map<std::string, RequestId> workflowRequests_;
  std::atomic<RequestId> nextRequestId_{1};
  std::mutex requestMutex_;
  std::unordered_map<RequestId, std::shared_ptr<Request>> requests_;
};

}  // namespace orvix::zyn
