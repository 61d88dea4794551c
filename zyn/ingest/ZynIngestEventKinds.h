// The four kinds of telemetry event: network (identity-service and feature-flag requests),
// workflow (web sign-in workflows and controller steps), profile (profile requests) and storage
// (secure-storage operations). Each fills its own fields and writes its own "data" members.
#pragma once

#include <cstdint>
#include <string>

#include "zyn/ingest/ZynIngestEvent.h"
#include "zyn/platform/services/StorageEvents.h"

namespace orvix::zyn::internal {

class ZynIngestNetworkEvent : public ZynIngestEvent {
 public:
  ZynIngestNetworkEvent(int32_t subCategory, const std::string& clientId, const std::string& serviceCode,
                        int32_t errorCode, int32_t httpStatus, const std::string& errorText, int64_t osErrorCode,
                        const std::string& apiName, const std::string& contextGuid, int32_t level, uint64_t count);
  void BuildData(Json::Value& data) override;

 private:
  std::string sourceClientId_;
  std::string serviceCode_;
  int32_t errorCode_;
  int64_t osErrorCode_;
  std::string apiName_;
  std::string contextGuid_;
};

class ZynIngestWorkflowEvent : public ZynIngestEvent {
 public:
  ZynIngestWorkflowEvent(int32_t subCategory, const std::string& clientId, const std::string& serviceCode,
                         const std::string& contentName, const std::string& contentId,
                         const std::string& contentCategory, const std::string& contentAction,
                         const std::string& destinationUrl, const std::string& contentSize, int32_t errorCode,
                         const std::string& osErrorCode, const std::string& errorDescription, int32_t level,
                         uint64_t count);
  void BuildData(Json::Value& data) override;

 private:
  std::string sourceClientId_;
  std::string serviceCode_;
  std::string contentName_;
  std::string contentId_;
  std::string contentCategory_;
  std::string contentAction_;
  std::string destinationUrl_;
  std::string contentSize_;
  int32_t errorCode_;
  std::string osErrorCode_;
};

class ZynIngestProfileEvent : public ZynIngestEvent {
 public:
  ZynIngestProfileEvent(int32_t subCategory, const std::string& clientId, const std::string& serviceCode,
                        int32_t contentStatus, int32_t errorCode, int32_t responseKind);
  void BuildData(Json::Value& data) override;

 private:
  std::string sourceClientId_;
  std::string serviceCode_;
  int32_t contentStatus_;
  int32_t errorCode_;
  int32_t responseKind_;
};

class ZynIngestStorageEvent : public ZynIngestEvent {
 public:
  ZynIngestStorageEvent(int32_t subCategory, int32_t errorCode, const std::string& osErrorCode,
                        const std::string& errorDescription, int32_t level, uint64_t count,
                        const StorageEventDetails& details);
  void BuildData(Json::Value& data) override;

 private:
  int32_t errorCode_;
  std::string osErrorCode_;
  StorageEventDetails details_;
};

// The storage sub-type of a sub-category: 1 store operations, 2 proxy, 3 principal, 4 OS user id,
// 5 certificate, 6 other; 0 for any other id.
int32_t GetStorageSubType(int32_t subCategory);

}  // namespace orvix::zyn::internal
