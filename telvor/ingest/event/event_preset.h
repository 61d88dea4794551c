// Turns a submitted event into the payload text that a pipeline stores: the configuration's
// envelope, the presets computed once per instance (SDK version, device, source, category,
// session), the instance's common attributes, the fields of each event (GUID, time, network
// state) and the caller's event, validated; at batch time the signed-in user's identity.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "telvor/ingest/event/event_validator.h"

namespace telvor {

class IngestConfigProvider;

namespace service::keyrix {
struct Profile;
}

// The session's sign-in SDK attributes, as the session hands them to a new instance.
using ZynAttributes = std::unordered_map<std::string, std::string>;
using CommonAttributes = std::unordered_map<std::string, std::string>;

class EventPreset {
 public:
  // Computes the presets; project, environment and source category are read once, here.
  explicit EventPreset(IngestConfigProvider& config);
  EventPreset(const EventPreset&) = delete;
  EventPreset& operator=(const EventPreset&) = delete;

  // The payload of one event. `data` (the submitted event object) is replaced by the finished
  // event object; `validate` is the validation mode of EventValidator; `envelope` is merged
  // over the top level (empty counts as "{}"). Throws std::system_error with telvor_error
  // invalid_json (event or envelope no JSON object) or invalid_event_format.
  std::string getEventPayload(std::string& data, int validate, const std::string& envelope);

  // The event object without validation: presets, common attributes, this event's GUID and
  // time, network state, then `data`. Throws invalid_json when `data` is no JSON object.
  std::string buildData(const std::string& data, const std::string& guid, const std::string& time);
  // The top level without "data": project, environment, ingesttype, time, then `envelope`.
  std::string buildEnvelope(const std::string& envelope, const std::string& time);

  // Set once, by the instance, right after construction.
  void setSessionGuid(const std::string& guid);
  void setZynData(const ZynAttributes& attributes);

  // Adds pairs whose keys are not present yet. Throws invalid_argument, changing nothing, when
  // a key or value holds a double quote, a backslash or a control character.
  void setCommonAttributes(const CommonAttributes& attributes);
  // Sets (or overwrites) one attribute; throws as setCommonAttributes does, keeping the old ones.
  void addCommonAttribute(const std::string& key, const std::string& value);
  // No error when the key is absent.
  void removeCommonAttribute(const std::string& key);

  void setKeyrixData(const service::keyrix::Profile& profile);
  void clearKeyrixData();

  // With `withIdentity` (meta and authenticated batches), the payload with the current identity
  // members and sign-in SDK group merged into "data"; otherwise the payload unchanged.
  std::string addIdentityData(std::string payload, bool withIdentity) const;

 private:
  // Under the mutex: merged = static presets, device, source, common attributes.
  void rebuildMergedLocked();

  IngestConfigProvider& config;
  EventValidator validator;
  mutable std::mutex mutex;  // guards every text and the map below
  std::string staticPresets = "{}";
  CommonAttributes commonAttributes;
  std::string commonAttributesText = "{}";
  std::string identityText = "{}";
  std::string zynText = "{}";
  std::string deviceEntity = "{}";
  std::string sourceEntity = "{}";
  std::string envelopeBase = "{}";
  std::string mergedPresets = "{}";
};

// The body of a batch: {"events":[, each payload after a line feed (and from the second on a
// comma before it), then a line feed and ]}. Payloads go in verbatim.
std::string makeBatchBody(const std::vector<std::string>& payloads);

}  // namespace telvor
