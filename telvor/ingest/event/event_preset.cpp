/*
 * Builds event payloads by merging JSON texts in layers, where a text merged later wins on equal
 * member names. The constructor computes the fixed texts once, and the setters replace single
 * layers under the mutex and rebuild `mergedPresets`. For each event, `buildData` stacks the
 * merged presets, the per-event and network fields and then the caller's object. `getEventPayload`
 * validates that result and nests it under "data" in the envelope. Identity and sign-in SDK texts
 * are kept apart from the presets and are only added by `addIdentityData` when a batch is
 * assembled.
 */
#include "telvor/ingest/event/event_preset.h"

#include <map>
#include <system_error>
#include <tuple>

#include "telvor/core/json/utils.h"
#include "telvor/core/logging/log.h"
#include "telvor/core/network/networkmonitor.h"
#include "telvor/core/sysinfo/sysinfo.h"
#include "telvor/core/types/errors.h"
#include "telvor/core/utils/guid.h"
#include "telvor/core/utils/time_utils.h"
#include "telvor/ingest/event/event_builder.h"
#include "telvor/core/types/sdk_version.h"
#include "telvor/ingest/event/keyrix_profile.h"
#include "telvor/ingest/main/ingest_config_provider.h"

namespace telvor {
namespace {

constexpr const char* kModule = "event.preset";
constexpr const char* kIngestType = "telvor";

using Facts = std::map<std::string, std::string>;

// Adds the probe's text under `key` when the probe reports one.
void addText(Facts& facts, const char* key, bool (*probe)(std::string&)) {
  std::string value;
  if (probe(value)) facts[key] = value;
}

void addNumber(Facts& facts, const char* key, bool (*probe)(uint64_t&)) {
  uint64_t value = 0;
  // Numbers become decimal text, so a core count of 8 is stored as "8"; a probe that fails leaves
  // the key absent.
  if (probe(value)) facts[key] = std::to_string(value);
}

// The probe's text, or empty (and so not written) when it reports none.
std::string probed(bool (*probe)(std::string&)) {
  std::string value;
  return probe(value) ? value : std::string();
}

// "true" when the network is offline, "false" when online, empty when the flag cannot be read.
std::string offlineText() {
  bool online = false;
  // When the flag cannot be read, the empty result makes the builder skip "event.offline" and
  // leads buildData to leave "offline" out of entity.env.
  if (!isNetworkOnline(online)) return "";
  return online ? "false" : "true";
}

Facts sourceFacts() {
  Facts facts;
  addText(facts, "device", sysinfo::getModel);
  addText(facts, "platform", sysinfo::getCpuArchitecture);
  addText(facts, "os_version", sysinfo::getOSVersion);
  return facts;
}

Facts deviceFacts() {
  Facts facts;
  addText(facts, "cpu_processor", sysinfo::getCpuBrand);
  addNumber(facts, "cpu_num_cores", sysinfo::getCpuCoreCount);
  addNumber(facts, "cpu_speed", sysinfo::getCpuFrequency);
  addText(facts, "device_guid", sysinfo::getSerialNumber);
  addText(facts, "device_resolution", sysinfo::getDisplayResolution);
  addNumber(facts, "hdd_size", sysinfo::getDiskSize);
  addText(facts, "nic_guid", sysinfo::getPrimaryMACAddress);
  addNumber(facts, "ram_size", sysinfo::getRamSize);
  addText(facts, "pen_touch", sysinfo::isPenTouch);
  return facts;
}

}  // namespace

EventPreset::EventPreset(IngestConfigProvider& config) : config(config), validator(config) {
  // These three values are captured here only, so a later configuration update does not change
  // this instance's category, project or environment.
  const auto [project, environment, category] = config.read([](const IngestConfigProvider::Config& c) {
    const auto& ingest = c.setup.ingest;
    return std::make_tuple(ingest.project, ingest.environment, ingest.sourceCategory);
  });

  std::string presets;
  EventBuilder(presets)
      .entityDatasdk(Facts{{"version", kSdkVersion}})
      .eventDeviceGuid(probed(sysinfo::getSerialNumber))
      .sourceDevice(probed(sysinfo::getModel))
      .sourcePlatform(probed(sysinfo::getCpuArchitecture))
      .sourceOsVersion(probed(sysinfo::getOSVersion))
      .finish();
  // A second builder continues the object already held in `presets`, so the category joins the
  // same object instead of replacing it.
  EventBuilder(presets).eventCategory(sourceCategoryToString(category)).finish();

  // Device, source and envelope are kept as separate texts so that rebuildMergedLocked can
  // re-merge them in a fixed order after any setter runs.
  std::string device;
  EventBuilder(device).entityDevice(deviceFacts()).finish();
  std::string source;
  EventBuilder(source).entitySource(sourceFacts()).finish();
  std::string envelope;
  EventBuilder(envelope).project(project).environment(environmentToString(environment)).ingesttype(kIngestType).finish();

  std::lock_guard<std::mutex> lock(mutex);
  staticPresets = std::move(presets);
  deviceEntity = std::move(device);
  sourceEntity = std::move(source);
  envelopeBase = std::move(envelope);
  // rebuildMergedLocked expects the mutex to be held, which is why the assignments above sit under
  // the lock.
  rebuildMergedLocked();
}

void EventPreset::rebuildMergedLocked() {
  // Common attributes are merged last, so a common attribute named like a preset member replaces
  // that preset member.
  std::string merged = staticPresets;
  json::mergeJSON(merged, deviceEntity);
  json::mergeJSON(merged, sourceEntity);
  json::mergeJSON(merged, commonAttributesText);
  mergedPresets = std::move(merged);
}

std::string EventPreset::getEventPayload(std::string& data, int validate, const std::string& envelope) {
  TELVOR_SLOG(trace, kModule, "In getEventPayload: data=" << data << " config=" << envelope);
  // The GUID and the time are created once and shared: the time becomes both "event.dts_end" in
  // the data and "time" in the envelope.
  const std::string guid = utils::Guid::generate().toString();
  const std::string now = utils::nowIso8601Millis();
  data = buildData(data, guid, now);
  // Validation may add defaults and rewrites `data`; when it throws, `data` already holds the
  // built event rather than the caller's original.
  validator.validate(data, validate);
  std::string payload = buildEnvelope(envelope, now);
  json::mergeJSON(payload, "{\"data\":" + data + "}");
  TELVOR_SLOG(trace, kModule, "In getEventPayload: event=" << payload);
  return payload;
}

std::string EventPreset::buildData(const std::string& data, const std::string& guid, const std::string& time) {
  if (!json::validJSON(data)) throw std::system_error(telvor_error::invalid_json);
  std::string out;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Only a copy is taken under the lock, so setters can run while the rest of the event is
    // built.
    out = mergedPresets;
  }
  const std::string offline = offlineText();
  Facts env;
  // This is a second clock reading, so it can differ slightly from the `time` argument that fills
  // "event.dts_end".
  env["dts_end"] = utils::nowIso8601Millis();
  addText(env, "language", sysinfo::getLanguage);
  if (!offline.empty()) env["offline"] = offline;
  addText(env, "connection_type", sysinfo::getConnectionType);
  // Merged, not appended: a common attribute of the same name would otherwise give the member
  // twice; the per-event value wins.
  std::string perEvent;
  EventBuilder(perEvent).eventDtsEnd(time).eventGuid(guid).entityEnv(env).finish();
  json::mergeJSON(out, perEvent);

  std::string dynamic;
  EventBuilder(dynamic)
      .eventConnection(probed(sysinfo::getConnectionType))
      .eventLanguage(probed(sysinfo::getLanguage))
      .eventOffline(offline)
      .finish();
  // Language and connection type are probed again here, while `offline` is the single reading
  // shared with entity.env.
  json::mergeJSON(out, dynamic);
  // The caller's object is merged last, so its members win; for example, a submitted "event.guid"
  // replaces the generated one.
  json::mergeJSON(out, data);
  return out;
}

std::string EventPreset::buildEnvelope(const std::string& envelope, const std::string& time) {
  const std::string extra = envelope.empty() ? "{}" : envelope;
  if (!json::validJSON(extra)) throw std::system_error(telvor_error::invalid_json);
  std::string out;
  {
    std::lock_guard<std::mutex> lock(mutex);
    out = envelopeBase;
  }
  // "time" is added before `extra` is merged, so a caller's envelope can override it as well as
  // project, environment and ingesttype.
  EventBuilder(out).time(time).finish();
  json::mergeJSON(out, extra);
  return out;
}

void EventPreset::setSessionGuid(const std::string& guid) {
  std::lock_guard<std::mutex> lock(mutex);
  EventBuilder(staticPresets).eventSessionGuid(guid).finish();
  // mergedPresets is derived from staticPresets, so it must be rebuilt for events to carry the
  // session GUID.
  rebuildMergedLocked();
}

void EventPreset::setZynData(const ZynAttributes& attributes) {
  std::string text;
  // The text is built outside the lock, and no rebuild follows because this group only enters
  // payloads through addIdentityData.
  EventBuilder(text).entityZyn(attributes).finish();
  std::lock_guard<std::mutex> lock(mutex);
  zynText = std::move(text);
}

void EventPreset::setCommonAttributes(const CommonAttributes& attributes) {
  std::lock_guard<std::mutex> lock(mutex);
  // Working on a copy means a throw leaves both the map and its text unchanged. insert keeps
  // existing keys: with {"a":"1"} stored and {"a":"2","b":"3"} passed, the result is
  // {"a":"1","b":"3"}.
  CommonAttributes next = commonAttributes;
  for (const auto& pair : attributes) next.insert(pair);
  std::string text = json::objectFromPairs(next);
  if (!json::validJSON(text)) throw std::system_error(telvor_error::invalid_argument);
  commonAttributes = std::move(next);
  commonAttributesText = std::move(text);
  rebuildMergedLocked();
}

void EventPreset::addCommonAttribute(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex);
  CommonAttributes next = commonAttributes;
  // Unlike setCommonAttributes, this overwrites a value that is already stored under the key.
  next[key] = value;
  // objectFromPairs refuses text that would need escaping, so an attribute can never smuggle
  // in members of its own.
  std::string text = json::objectFromPairs(next);
  if (!json::validJSON(text)) throw std::system_error(telvor_error::invalid_argument);
  commonAttributes = std::move(next);
  commonAttributesText = std::move(text);
  rebuildMergedLocked();
}

void EventPreset::removeCommonAttribute(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex);
  commonAttributes.erase(key);
  // Removing a key cannot introduce text that needs escaping, so no validity check is made here.
  commonAttributesText = json::objectFromPairs(commonAttributes);
  rebuildMergedLocked();
}

void EventPreset::setKeyrixData(const service::keyrix::Profile& profile) {
  std::string text;
  EventBuilder(text).identity(profile).finish();
  std::lock_guard<std::mutex> lock(mutex);
  identityText = std::move(text);
}

void EventPreset::clearKeyrixData() {
  std::lock_guard<std::mutex> lock(mutex);
  // "{}" merges nothing, so batches assembled from now on carry no identity members.
  identityText = "{}";
}

std::string EventPreset::addIdentityData(std::string payload, bool withIdentity) const {
  if (!withIdentity) return payload;
  std::string identity;
  std::string zyn;
  {
    std::lock_guard<std::mutex> lock(mutex);
    identity = identityText;
    zyn = zynText;
  }
  // Identity is merged before the sign-in SDK group, so the latter wins on equal names inside
  // "data".
  json::mergeJSON(payload, "{\"data\":" + identity + "}");
  json::mergeJSON(payload, "{\"data\":" + zyn + "}");
  return payload;
}

// For payloads A and B the body is {"events":[\nA,\nB\n]}; with no payloads it is {"events":[\n]}.
std::string makeBatchBody(const std::vector<std::string>& payloads) {
  std::string body = "{\"events\":[";
  for (size_t i = 0; i < payloads.size(); ++i) {
    if (i) body += ',';
    body += '\n' + payloads[i];
  }
  return body + "\n]}";
}

}  // namespace telvor
