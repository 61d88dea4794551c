// The ingest engine of one configuration GUID: it locks an instance folder, keeps five pipelines
// (meta, auth_invalid, auth, anon_invalid, anon) in it, routes submitted events, flushes, keeps
// multi-part events, drains folders earlier processes left (orphan instance), emits its meta
// events and reacts to state changes and failed batches.
//
// Threads: the host and the session call in from their own threads; the instance's own work
// (flush with a callback, state computation, error reaction, purge meta event) runs one task at
// a time on `queue`.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "telvor/core/filesystem/locked_path.h"
#include "telvor/core/task/serial_queue.h"
#include "telvor/core/task/task_engine.h"
#include "telvor/core/types/errors.h"
#include "telvor/core/types/types.h"
#include "telvor/core/utils/guid.h"
#include "telvor/ingest/event/debug_statistics.h"
#include "telvor/ingest/event/event_preset.h"
#include "telvor/ingest/event/meta_event.h"
#include "telvor/ingest/main/ingest_instance.h"
#include "telvor/ingest/main/pipeline_state.h"

namespace telvor {

class HealthCheck;
class IngestConfigProvider;
class MPEventProcessor;
class OrphanInstance;
class Pipeline;

class IngestInstanceImpl final : public IngestInstance {
  // First, so that it is the last to go.
  SerialQueue queue;

 public:
  // Throws std::system_error: cache_lock_error when no instance folder can be locked,
  // invalid_json for common data that is no flat JSON object, what the members throw.
  IngestInstanceImpl(std::string configGuid, std::string commonData, telvor_ingest_ErrorCallback errorCallback);
  ~IngestInstanceImpl() override;
  IngestInstanceImpl(const IngestInstanceImpl&) = delete;
  IngestInstanceImpl& operator=(const IngestInstanceImpl&) = delete;

  // The factory the session uses by default.
  static std::shared_ptr<IngestInstance> create(const std::string& configGuid, const std::string& commonData,
                                                telvor_ingest_ErrorCallback errorCallback);

  void addCommonAttribute(const char* key, const char* value) override;
  void removeCommonAttribute(const char* key);
  void submitEvent(const char* json, bool batch, bool auth, int validate, const char* extra) override;
  void flush(telvor_ingest_FlushCallback callback, void* context) override;
  std::string getConfigGuid() const { return configGuid; }
  void updateKeyrixData(std::shared_ptr<service::keyrix::Profile> profile) override;
  void updateState() override;
  void logMetaEvent(const std::string& json) override;
  void logMetaEvent(const MetaEvent& event) { logMetaEvent(event.text); }
  void reportError(telvor_error code) override;
  Consent getConsent() const;
  Environment getEnvironment() const;

  // Multi-part events; nothing happens for the all-zero GUID.
  void beginMultiPartEvent(utils::Guid& out);
  void endMultiPartEvent(const utils::Guid& guid);
  void setMultiPartSubmitParams(const utils::Guid& guid, bool batch, bool auth, TriBool validate);
  void addMultiPartEventPart(const utils::Guid& guid, const char* key, const char* json);

  // Applies the states at once: anon = min(network, anonState), auth = min(anon, authState).
  void setPipelineStates(State anonState, State authState);
  // Schedules the reaction to a failed batch: a 5xx pauses posting for pauseInterval, a 403
  // pauses it until the next state computation.
  void handleError(std::error_code error);
  // A failed batch handed back: valid events go back into the line's queue, invalid ones into
  // its invalid queue.
  void onErrorFromAuthLine(std::error_code error, const std::vector<std::string>& valid,
                           const std::vector<std::string>& invalid);
  void onErrorFromAnonLine(std::error_code error, const std::vector<std::string>& valid,
                           const std::vector<std::string>& invalid);
  void onQueuePurge(const std::string& name, const std::string& reason, uint64_t count, uint64_t size);
  std::string addIdentityData(std::string payload, bool withIdentity) const;
  void recordDebugStat(const std::string& name, PipelineKind kind, debug::Item item, debug::Action action,
                       debug::Reason reason, uint64_t count);

  // For the owner's diagnostics and tests.
  Pipeline& pipeline(PipelineKind kind);
  const std::string& statsName() const { return folderName; }
  DebugStatistics& statistics() { return *debugStats; }
  const Path& folder() const { return *workPath; }

 private:
  void submitEventInPipeline(Pipeline& pipeline, const char* json, bool batch, int validate, const char* extra);
  std::error_code flushPipelines();
  void flushOnStop();
  void computeStates();
  void reactToError(std::error_code error);
  void onErrorFromLine(bool auth, std::error_code error, const std::vector<std::string>& valid,
                       const std::vector<std::string>& invalid);
  std::unique_ptr<DebugStatistics> snapshot();
  bool stopped() const;

  std::string configGuid;
  std::unique_ptr<LockedPath> workPath;
  telvor_ingest_ErrorCallback errorCallback;
  std::unique_ptr<IngestConfigProvider> configProvider;
  SourceType sourceType;
  CommonAttributes commonAttributes;
  std::string folderName;
  std::unique_ptr<DebugStatistics> debugStats;
  std::unique_ptr<EventPreset> presets;
  std::unique_ptr<Pipeline> pipelines[5];
  std::unique_ptr<MPEventProcessor> multiPart;
  std::unique_ptr<OrphanInstance> orphan;
  std::unique_ptr<HealthCheck> healthCheck;
  TaskEngine pauseEngine;
};

}  // namespace telvor
