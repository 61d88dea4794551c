// The records' exchange with the other process, the screen and the progress.

#include <chrono>
#include <memory>

#include "app/collaborators/message_gateway.h"
#include "app/collaborators/view_mediator_base.h"
#include "app/context/app_log.h"
#include "app/context/application_context.h"
#include "app/workflow/workflow_log.h"
#include "app/workflow/workflow_manager.h"
#include "compat/platform/clock.h"
#include "foundation/strings/base64.h"

namespace {

// The byte count is narrowed to int32_t for the encoder.
std::string encode(const std::string& bytes) {
  std::string text;
  utilEncodeDataInBase64(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int32_t>(bytes.size()),
                         text);
  return text;
}

// The bytes of a Base64 payload; false when it does not decode.
bool decode(const std::string& payload, std::string& bytes) {
  // An empty payload is rejected before the decoder runs.
  if (payload.empty()) return false;
  std::unique_ptr<unsigned char[]> buffer;
  int32_t length = 0;
  if (!utilDecodeBase64Data(payload.c_str(), payload.size(), &buffer, length)) return false;
  // A decode that succeeds but yields no bytes, or no buffer, still returns true with an empty
  // string; the image parser then rejects it on size.
  bytes.assign(buffer && length > 0 ? reinterpret_cast<const char*>(buffer.get()) : "",
               length > 0 ? static_cast<size_t>(length) : 0);
  return true;
}

// With no context or gateway, nothing is sent and -4 is returned. Both sync methods ignore the
// return value.
int32_t sendToOtherProcess(int32_t packetType, const std::string& payload) {
  ApplicationContext* ctx = ApplicationContext::peekInstance();
  MessageGateway* gateway = ctx ? ctx->messageGateway.get() : nullptr;
  // A failed send is the gateway's to log; the record counts as sent either way.
  return gateway ? gateway->sendPacket(packetType, payload) : -4;
}

}  // namespace

// sendMutex_ keeps two syncs from sending at the same time. dataMutex_ is held only while taking
// the snapshot and while updating the bookkeeping, never during the send, so records received
// meanwhile are not blocked. An unchanged record is not sent.
void WorkflowManager::syncWorkflowData() {
  std::lock_guard<std::mutex> sendLock(sendMutex_);
  WorkflowData snapshot;
  uint64_t receipts = 0;
  {
    std::lock_guard<std::mutex> lock(dataMutex_);
    if (isWorkflowDataUnchanged(workflowData_, lastSentWorkflowData_)) return;
    snapshot = workflowData_;
    receipts = workflowReceipts_;
  }
  sendToOtherProcess(kWorkflowDataPacketType, encode(workflowDataToImage(snapshot)));
  std::lock_guard<std::mutex> lock(dataMutex_);
  // A record received meanwhile is the newer one and already counts as sent.
  if (workflowReceipts_ == receipts) lastSentWorkflowData_ = snapshot;
}

void WorkflowManager::syncProgressData() {
  std::lock_guard<std::mutex> sendLock(sendMutex_);
  ProgressData snapshot;
  uint64_t receipts = 0;
  {
    std::lock_guard<std::mutex> lock(dataMutex_);
    if (progressData_ == lastSentProgressData_) return;
    snapshot = progressData_;
    receipts = progressReceipts_;
  }
  sendToOtherProcess(kProgressDataPacketType, encode(progressDataToImage(snapshot)));
  std::lock_guard<std::mutex> lock(dataMutex_);
  if (progressReceipts_ == receipts) lastSentProgressData_ = snapshot;
}

bool WorkflowManager::applyWorkflowDataFromOtherProcess(const std::string& payload) {
  std::string bytes;
  WorkflowData received;
  // On a decode or size failure, the current record is left as it was; the log gives the decoded
  // size against the expected image size.
  if (!decode(payload, bytes) || !workflowDataFromImage(bytes, received)) {
    qevLog(kWorkflowModule, zuvu::LOG_LEVEL_WARN, nullptr,
           "Ignoring workflow data from the other process: %zu bytes where %zu were expected", bytes.size(),
           kWorkflowDataImageSize);
    return false;
  }
  std::lock_guard<std::mutex> lock(dataMutex_);
  workflowData_ = received;
  // The received record is not sent back.
  lastSentWorkflowData_ = received;
  // The counter lets a sync that is in flight see that its snapshot has been overtaken.
  ++workflowReceipts_;
  return true;
}

bool WorkflowManager::applyProgressDataFromOtherProcess(const std::string& payload) {
  std::string bytes;
  ProgressData received;
  if (!decode(payload, bytes) || !progressDataFromImage(bytes, received)) {
    qevLog(kWorkflowModule, zuvu::LOG_LEVEL_WARN, nullptr,
           "Ignoring progress data from the other process: %zu bytes where %zu were expected", bytes.size(),
           kProgressDataImageSize);
    return false;
  }
  std::lock_guard<std::mutex> lock(dataMutex_);
  progressData_ = received;
  lastSentProgressData_ = received;
  ++progressReceipts_;
  return true;
}

void WorkflowManager::setCurrentScreen(int32_t screen) {
  if (ApplicationContext* ctx = context()) {
    // The screen start time is stored as whole wall-clock seconds since the epoch. Setting the
    // screen does not sync the record.
    const auto now = compat::clock().wallNow().time_since_epoch();
    ctx->screenStartTime = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  }
  std::lock_guard<std::mutex> lock(dataMutex_);
  workflowData_.screen = screen;
}

void WorkflowManager::setProgress(int32_t percentage) {
  bool show = false;
  {
    std::lock_guard<std::mutex> lock(dataMutex_);
    workflowData_.progress = static_cast<float>(percentage);
    // For example, with 40 last sent, 60 is shown. A following 30 is not shown, but it lowers the
    // last-sent value to 30, so a later 35 is shown.
    show = static_cast<float>(percentage) > lastSentWorkflowData_.progress;
    // The last-sent copy keeps the last value given; the page only ever sees a rise.
    lastSentWorkflowData_.progress = static_cast<float>(percentage);
  }
  ApplicationContext* ctx = context();
  if (show && ctx && ctx->viewMediator) ctx->viewMediator->updateOLUProgress(percentage);
}
