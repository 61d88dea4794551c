/*
 * Keeps the controller's table of numbered requests, together with the typed results, workflow
 * descriptors and workflow-instance links stored for them. AddRequest creates a TypedRequest for a
 * result class and files it under its id. LaunchRequest runs the request's work and keeps the
 * future of that run. AddResult and GetResult append and read results under the same table mutex.
 * FindRequest takes that mutex itself, so each method looks the request up first and locks only
 * afterwards, because the mutex is not recursive. A second mutex guards only the map from workflow
 * instance ids to request ids.
 */
#include "zyn/core/ZynControllerMapHandler.h"

#include <map>
#include <stdexcept>

#include "zyn/identity/workflow/WorkflowResult.h"
#include "zyn/platform/logging/LogLevel.h"
#include "zyn/platform/logging/ZynLog.h"

namespace orvix::zyn {
namespace {

constexpr char kComponent[] = "ZynControllerMapHander";

const char* YesNo(bool value) { return value ? "yes" : "no"; }

}  // namespace

Request::Request(int32_t resultTypeTag, RequestId id, RequestNotifier notifierFn, RequestNotifier workflowNotifierFn,
                 RequestDataAPI apiKind, std::function<std::future<void>()> taskFn)
    : resultType(resultTypeTag),
      requestId(id),
      notifier(std::move(notifierFn)),
      workflowNotifier(std::move(workflowNotifierFn)),
      api(apiKind),
      task(std::move(taskFn)) {}

// Defined here, where WorkflowResult is a complete type, because destroying the pending unique_ptr
// needs the full type.
Request::~Request() = default;

// Searches the whole string, so the path counts anywhere in the url, query included; an empty url
// yields true.
bool Request::LacksJumpPath(const std::string& url) const { return url.find("/keyrix/jump/") == std::string::npos; }

void Request::SetPendingWorkflowResult(std::unique_ptr<WorkflowResult> result) {
  std::lock_guard<std::mutex> lock(pendingMutex_);
  pendingWorkflowResult_ = std::move(result);
}

// Moves the result out, so a second take before another Set returns null.
std::unique_ptr<WorkflowResult> Request::TakePendingWorkflowResult() {
  std::lock_guard<std::mutex> lock(pendingMutex_);
  return std::move(pendingWorkflowResult_);
}

void Request::ClearExtraNotifier() {
  std::lock_guard<std::mutex> lock(pendingMutex_);
  extraNotifier = nullptr;
}

template <typename R>
std::shared_ptr<Request> ZynControllerMapHandler::AddRequest(RequestId id, RequestNotifier notifier,
                                                             RequestNotifier workflowNotifier, RequestDataAPI api,
                                                             std::function<std::future<void>()> task,
                                                             bool interfaceBound,
                                                             std::weak_ptr<ZynSDKInterface> sdkInterface) {
  // The tag comes from RequestResultType and is compared with the same trait in AddResult and
  // GetResult before they static_cast down to TypedRequest<R>.
  auto request = std::make_shared<TypedRequest<R>>(RequestResultType<R>::value, id, std::move(notifier),
                                                   std::move(workflowNotifier), api, std::move(task));
  request->interfaceBound = interfaceBound;
  request->sdkInterface = std::move(sdkInterface);
  std::lock_guard<std::mutex> lock(requestMutex_);
  // An entry already filed under the same id is replaced, not merged.
  requests_[id] = request;
  return request;
}

void ZynControllerMapHandler::LaunchRequest(const std::shared_ptr<Request>& request) {
  if (!request || !request->task) return;
  ZynLog(kComponent, kLogDebug, nullptr, "Launching request %llu, api %d, launches %d, workflow pending %s",
         static_cast<unsigned long long>(request->requestId), request->api, request->launchCount.load(),
         YesNo(request->workflowPending.load()));
  // Counted before the work is started; LaunchPendingRequests treats a zero count as never
  // launched.
  request->launchCount.fetch_add(1);
  std::future<void> previous;
  {
    std::lock_guard<std::mutex> lock(request->launchMutex);
    // Swapping under launchMutex keeps WaitForAllRequests from taking a half-replaced future.
    previous = std::move(request->taskFuture);
    request->taskFuture = request->task();
  }
  // Released here, outside every lock: this waits for the previous run's end.
}

void ZynControllerMapHandler::LaunchPendingRequests() {
  // std::map sorts the snapshot by id, which the unordered table cannot. Launching from the copy
  // also keeps requestMutex_ free while the work starts.
  std::map<RequestId, std::shared_ptr<Request>> ordered;
  {
    std::lock_guard<std::mutex> lock(requestMutex_);
    for (const auto& [id, request] : requests_) ordered.emplace(id, request);
  }
  for (const auto& [id, request] : ordered) {
    if (request->launchCount.load() == 0) LaunchRequest(request);
  }
}

template <typename R>
std::shared_ptr<Request> ZynControllerMapHandler::AddResult(RequestId id, std::shared_ptr<R> result) {
  std::shared_ptr<Request> request = FindRequest(id);
  // A request filed under another result class would be reinterpreted by the cast below, so a
  // mismatch throws instead.
  if (!request || request->resultType != RequestResultType<R>::value) {
    ZynLog(kComponent, kLogError, "", "%s: Fatal Error - No map entry or bad result type for request %d", "AddResult",
           static_cast<int>(id));
    throw std::runtime_error("Trying to insert result but no map entry or trying to insert invalid ResultType");
  }
  // Locked only after FindRequest has returned, since FindRequest takes the same mutex.
  std::lock_guard<std::mutex> lock(requestMutex_);
  static_cast<TypedRequest<R>&>(*request).results.push_back(std::move(result));
  return request;
}

template <typename R>
const std::shared_ptr<R>& ZynControllerMapHandler::PendingResult() {
  // Allocated once per result class and never freed, so the returned reference stays valid even
  // during static destruction. It holds status 1 with no payload, and every caller that finds no
  // result shares this one object.
  static const auto* pending = new std::shared_ptr<R>(std::make_shared<R>(1, nullptr));
  return *pending;
}

template <typename R>
const std::shared_ptr<R>& ZynControllerMapHandler::BadIdResult() {
  // Same scheme with status 7, used for ids the table does not hold.
  static const auto* badId = new std::shared_ptr<R>(std::make_shared<R>(7, nullptr));
  return *badId;
}

template <typename R>
std::shared_ptr<R> ZynControllerMapHandler::GetResult(RequestId id) {
  // Both shared results are fetched first, outside requestMutex_.
  const std::shared_ptr<R>& pending = PendingResult<R>();
  const std::shared_ptr<R>& badId = BadIdResult<R>();
  std::shared_ptr<Request> request = FindRequest(id);
  if (!request) return badId;
  if (request->resultType != RequestResultType<R>::value) {
    ZynLog(kComponent, kLogError, "", "%s: Fatal Error - Trying to retrieve Request of invalid ResultType %d",
           "GetResult", static_cast<int>(id));
    throw std::runtime_error("Trying to retrieve Request of invalid ResultType");
  }
  std::lock_guard<std::mutex> lock(requestMutex_);
  auto& results = static_cast<TypedRequest<R>&>(*request).results;
  // With no result yet the pending object comes back and resultReadCount stays unchanged; only
  // real reads are counted.
  if (results.empty()) return pending;
  ++request->resultReadCount;
  return results.back();
}

std::shared_ptr<Request> ZynControllerMapHandler::FindRequest(RequestId id) {
  std::lock_guard<std::mutex> lock(requestMutex_);
  const auto found = requests_.find(id);
  return found == requests_.end() ? nullptr : found->second;
}

std::string ZynControllerMapHandler::GetLastWorkflowResult(RequestId id) {
  std::shared_ptr<Request> request = FindRequest(id);
  if (!request) return "";
  std::lock_guard<std::mutex> lock(requestMutex_);
  if (request->workflowResults.empty()) return "";
  ++request->workflowResultReadCount;
  return request->workflowResults.back();
}

void ZynControllerMapHandler::AddWorkflowResult(const std::shared_ptr<Request>& request,
                                                const std::string& descriptor) {
  std::lock_guard<std::mutex> lock(requestMutex_);
  request->workflowResults.push_back(descriptor);
  ++request->workflowResultCount;
}

size_t ZynControllerMapHandler::CountWorkflowResults(const std::shared_ptr<Request>& request, std::string* last,
                                                     std::string* beforeLast) {
  std::lock_guard<std::mutex> lock(requestMutex_);
  const auto& list = request->workflowResults;
  if (last) *last = list.empty() ? "" : list.back();
  // Example: descriptors {"a","b","c"} give last "c", beforeLast "b" and a count of 3; a single
  // "a" gives "a", "" and 1.
  if (beforeLast) *beforeLast = list.size() < 2 ? "" : list[list.size() - 2];
  return list.size();
}

void ZynControllerMapHandler::SetWorkflowRequest(const std::string& instanceId, RequestId id) {
  // An empty instance id is never recorded, so looking it up always yields 0. A later id for the
  // same instance replaces the earlier one.
  if (instanceId.empty()) return;
  std::lock_guard<std::mutex> lock(workflowMutex_);
  workflowRequests_[instanceId] = id;
}

RequestId ZynControllerMapHandler::GetWorkflowRequest(const std::string& instanceId) {
  std::lock_guard<std::mutex> lock(workflowMutex_);
  const auto found = workflowRequests_.find(instanceId);
  // 0 lies below the first id NextRequestId issues, so it marks an unknown instance.
  return found == workflowRequests_.end() ? 0 : found->second;
}

void ZynControllerMapHandler::WaitForAllRequests() {
  std::vector<std::shared_ptr<Request>> all;
  {
    std::lock_guard<std::mutex> lock(requestMutex_);
    // Snapshot, so the waits below hold no table lock; requests added meanwhile are not waited
    // for.
    for (const auto& entry : requests_) all.push_back(entry.second);
  }
  for (const auto& request : all) {
    // The run is waited for outside the request's lock, so that a relaunch cannot block on it.
    for (;;) {
      std::future<void> run;
      {
        std::lock_guard<std::mutex> lock(request->launchMutex);
        // Moving the future out leaves taskFuture empty. If a relaunch stores a new future while
        // this run is being waited for, the next pass picks it up, so the loop ends only when no
        // run was started after the last wait.
        run = std::move(request->taskFuture);
      }
      if (!run.valid()) break;
      run.wait();
    }
  }
}

// The template bodies live in this file, so AddRequest, AddResult and GetResult are instantiated
// here for the two result classes only; any other R fails at link time.
#define ZYN_INSTANTIATE_TABLE(R)                                                                                  \
  template std::shared_ptr<Request> ZynControllerMapHandler::AddRequest<R>(                                        \
      RequestId, RequestNotifier, RequestNotifier, RequestDataAPI, std::function<std::future<void>()>, bool,      \
      std::weak_ptr<ZynSDKInterface>);                                                                            \
  template std::shared_ptr<Request> ZynControllerMapHandler::AddResult<R>(RequestId, std::shared_ptr<R>);          \
  template std::shared_ptr<R> ZynControllerMapHandler::GetResult<R>(RequestId);

ZYN_INSTANTIATE_TABLE(ZynProfileStatusResult)
ZYN_INSTANTIATE_TABLE(AccessTokenStatusResult)

#undef ZYN_INSTANTIATE_TABLE

}  // namespace orvix::zyn
