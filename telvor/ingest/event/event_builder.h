// The chained writer of event members: continues the JSON object held in a target text, adds
// one member per call and writes the object back into the target on finish. Values written
// here are strings (numbers as decimal text); empty strings are skipped unless said otherwise.
#pragma once

#include <memory>
#include <string>

#include "telvor/core/json/writer.h"

namespace telvor {

namespace service::keyrix {
struct Profile;
}

class EventBuilder {
 public:
  // `target` must outlive the builder; an empty or non-object target starts a new object.
  explicit EventBuilder(std::string& target);

  EventBuilder& environment(const std::string& v) { return string("environment", v); }
  EventBuilder& ingesttype(const std::string& v) { return string("ingesttype", v); }
  EventBuilder& project(const std::string& v) { return string("project", v); }
  EventBuilder& time(const std::string& v) { return string("time", v); }
  EventBuilder& eventCategory(const std::string& v) { return string("event.category", v); }
  EventBuilder& eventConnection(const std::string& v) { return string("event.connection", v); }
  EventBuilder& eventCount(const std::string& v) { return string("event.count", v); }
  EventBuilder& eventDeviceGuid(const std::string& v) { return string("event.device_guid", v); }
  EventBuilder& eventErrorCode(const std::string& v) { return string("event.error_code", v); }
  EventBuilder& eventErrorDesc(const std::string& v) { return string("event.error_desc", v); }
  EventBuilder& eventErrorType(const std::string& v) { return string("event.error_type", v); }
  EventBuilder& eventGuid(const std::string& v) { return string("event.guid", v); }
  EventBuilder& eventLanguage(const std::string& v) { return string("event.language", v); }
  EventBuilder& eventOffline(const std::string& v) { return string("event.offline", v); }
  EventBuilder& eventSessionGuid(const std::string& v) { return string("event.session_guid", v); }
  EventBuilder& eventSubcategory(const std::string& v) { return string("event.subcategory", v); }
  EventBuilder& eventSubtype(const std::string& v) { return string("event.subtype", v); }
  EventBuilder& eventDtsEnd(const std::string& v) { return string("event.dts_end", v); }
  EventBuilder& eventType(const std::string& v) { return string("event.type", v); }
  EventBuilder& eventValue(const std::string& v) { return string("event.value", v); }
  EventBuilder& eventWorkflow(const std::string& v) { return string("event.workflow", v); }
  EventBuilder& sourceDevice(const std::string& v) { return string("source.device", v); }
  EventBuilder& sourceOsVersion(const std::string& v) { return string("source.os_version", v); }
  EventBuilder& sourcePlatform(const std::string& v) { return string("source.platform", v); }

  // Groups: the key as an object of the map's pairs (an empty map gives an empty object).
  template <class Map>
  EventBuilder& entityZyn(const Map& m) { return group("entity.zyn", m); }
  template <class Map>
  EventBuilder& entityDevice(const Map& m) { return group("entity.device", m); }
  template <class Map>
  EventBuilder& entityEnv(const Map& m) { return group("entity.env", m); }
  template <class Map>
  EventBuilder& entitySource(const Map& m) { return group("entity.source", m); }
  template <class Map>
  EventBuilder& entityConfig(const Map& m) { return group("entity.config", m); }
  template <class Map>
  EventBuilder& entityDatasdk(const Map& m) { return group("entity.datasdk", m); }

  // The identity members: "entity.keyrix", "event.user_guid" and, with a service account,
  // the three "user.service_*" members.
  EventBuilder& identity(const service::keyrix::Profile& profile);

  // A string member, skipped when the value is empty.
  EventBuilder& string(const std::string& key, const std::string& value);
  EventBuilder& boolean(const std::string& key, bool value);

  // The writer underneath, for groups that other components write themselves.
  JsonWriter& writer() { return *writer_; }

  // Writes the object into the target.
  void finish() { writer_->flush(); }

 private:
  template <class Map>
  EventBuilder& group(const char* key, const Map& m) {
    writer_->startObject(key);
    for (const auto& [name, value] : m) writer_->writeString(name, value);
    writer_->endObject(true);
    return *this;
  }

  std::shared_ptr<JsonWriter> writer_;
};

}  // namespace telvor
