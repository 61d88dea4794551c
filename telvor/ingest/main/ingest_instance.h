// One ingest instance: the engine that takes the events of one configuration GUID. The function
// interface feeds it; the session passes it identity, network and error news.
#pragma once

#include <memory>
#include <string>

#include "telvor/core/types/errors.h"
#include "telvor/ingest/main/ingest_callbacks.h"

namespace telvor {

namespace service::keyrix {
struct Profile;
}  // namespace service::keyrix

class IngestInstance {
 public:
  virtual ~IngestInstance() = default;

  // Operations of the function interface; failures are thrown as std::system_error.
  virtual void addCommonAttribute(const char* key, const char* value) = 0;
  // `extra` is a JSON object text merged into the event.
  virtual void submitEvent(const char* json, bool batch, bool auth, int validate, const char* extra) = 0;
  // Without a callback flushes on the calling thread; with one flushes on the instance's queue
  // and reports the outcome to it.
  virtual void flush(telvor_ingest_FlushCallback callback, void* context) = 0;

  // Operations the session's broadcasts call, in this order; none may take the session's
  // registry lock.
  // An empty profile clears the instance's identity data.
  virtual void updateKeyrixData(std::shared_ptr<service::keyrix::Profile> profile) = 0;
  // Recomputes the pipeline states on the instance's own queue.
  virtual void updateState() = 0;
  // Submits one meta event (a JSON object text) when the configuration enables meta events.
  virtual void logMetaEvent(const std::string& json) = 0;
  // Hands the code to the host's error callback, when it gave one.
  virtual void reportError(telvor_error code) = 0;
};

// The handle of an instance is its address.
inline telvor_ingest_handle toHandle(IngestInstance* instance) {
  return reinterpret_cast<telvor_ingest_handle>(instance);
}

}  // namespace telvor
