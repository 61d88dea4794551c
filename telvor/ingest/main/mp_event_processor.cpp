/*
 * Keeps multi-part events in an on-disk store and assembles them as the store plays back its
 * records. A begin record opens an event with the config's default submit parameters, parts are
 * merged into its JSON document, and submit-parameter records override the defaults. An end record
 * hands the document to the submit callback and removes the event. Callers only append records,
 * encrypted when the config enables it; assembly happens in processRecord, the store's record
 * handler. The public calls ignore the all-zero GUID.
 */
#include "telvor/ingest/main/mp_event_processor.h"

#include <rapidjson/document.h>

#include <system_error>
#include <utility>

#include "telvor/core/crypto/crypto.h"
#include "telvor/core/json/utils.h"
#include "telvor/core/logging/log.h"
#include "telvor/core/types/errors.h"
#include "telvor/core/utils/exception_utils.h"
#include "telvor/ingest/main/ingest_config_provider.h"
#include "telvor/ingest/main/pipeline.h"

namespace telvor {
namespace {

constexpr const char* kModule = "multipart";
using Config = service::config::ingest::Config;

bool zero(const utils::Guid& guid) { return guid == utils::Guid(); }

}  // namespace

// Folds the GUID's bytes in order as h = h*131 + b, with size_t wraparound; for example, leading
// bytes 1 then 2 give 1, then 133.
size_t GuidHash::operator()(const utils::Guid& guid) const {
  size_t h = 0;
  for (uint8_t b : guid.bytes()) h = h * 131 + b;
  return h;
}

// The key is the SHA-256 of the passphrase read once here, so a later passphrase change does not
// reach this processor, while whether to encrypt is read again on each call. The store's
// parameters come from the file rotation settings.
MPEventProcessor::MPEventProcessor(IngestConfigProvider& config, Path folder, PurgeCallback purgeCallback,
                                   std::string name)
    : config(config),
      name_(extendName(std::move(name), folder)),
      key(crypto::sha256(config.read([](const Config& c) { return c.reserved.security.encryptionPassphrase; }))),
      store(folder, std::move(purgeCallback),
            config.read([this](const Config& c) {
              return MPFQStore::Params{name_, c.reserved.filerotation.eventFileRotationSize,
                                       c.reserved.filerotation.eventFolderSize,
                                       c.reserved.filerotation.eventFileRetentionPeriod};
            })) {
  // The store calls processRecord for each record it plays back; every path returns true, so each
  // record is consumed.
  store.setRecordHandler(
      [this](const MPRecord::Header& header, const std::string& payload) { return processRecord(header, payload); });
}

void MPEventProcessor::setSubmitCallback(SubmitCallback callback) { submitCallback = std::move(callback); }

void MPEventProcessor::setFileDeletedHandler(std::function<void()> handler) {
  store.setFileDeletedHandler(std::move(handler));
}

void MPEventProcessor::start() { store.start(); }

bool MPEventProcessor::isEmpty() const { return store.isEmpty(); }

void MPEventProcessor::begin(const utils::Guid& guid) {
  if (!zero(guid)) store.pushBegin(guid);
}

void MPEventProcessor::end(const utils::Guid& guid) {
  if (!zero(guid)) store.pushEnd(guid);
}

// A part is checked before it is stored: it must be valid JSON, and an object when no key is
// given. It is then wrapped by makeKeyValueJson, and an empty result is refused as well. Both
// refusals throw invalid_argument.
void MPEventProcessor::addPart(const utils::Guid& guid, const std::string& partKey, const std::string& json,
                               bool partFlag) {
  if (zero(guid)) return;
  json::Document doc;
  if (!json::isValidJson(json, doc) || (partKey.empty() && !doc.IsObject()))
    throw std::system_error(telvor_error::invalid_argument, "multi-part event part");
  const std::string text = json::makeKeyValueJson(partKey, json);
  if (text.empty()) throw std::system_error(telvor_error::invalid_argument, "multi-part event part");
  store.pushPart(guid, encryptPayload(text), partFlag);
}

void MPEventProcessor::setSubmitParams(const utils::Guid& guid, bool batch, bool auth, TriBool validate) {
  if (zero(guid)) return;
  // For example, batch true and auth false give submit_param.batch true, submit_param.auth false
  // and submit_param.validate as a string, which are the keys processRecord reads back.
  const std::string text = std::string("{\"submit_param.batch\":") + (batch ? "true" : "false") +
                           ",\"submit_param.auth\":" + (auth ? "true" : "false") + ",\"submit_param.validate\":\"" +
                           triBoolToString(validate) + "\"}";
  store.pushSubmitParams(guid, encryptPayload(text));
}

bool MPEventProcessor::encryptionEnabled() const {
  return config.read([](const Config& c) { return c.reserved.security.encryptionEnabled; });
}

std::string MPEventProcessor::encryptPayload(const std::string& text) const {
  return encryptionEnabled() ? crypto::encrypt(key, text) : text;
}

std::string MPEventProcessor::decryptPayload(const std::string& text) const {
  return encryptionEnabled() ? crypto::decrypt(key, text) : text;
}

// Begin records need no lookup. Any other record for a GUID with no open event, such as a part
// whose begin was never seen, is consumed and dropped. The shared pointer keeps the event alive
// after the lock is released.
bool MPEventProcessor::processRecord(const MPRecord::Header& header, const std::string& stored) {
  const utils::Guid& guid = header.guid;
  std::shared_ptr<OpenEvent> event;
  if (header.kind != MPRecord::kBegin) {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = openEvents.find(guid);
    if (found == openEvents.end()) return true;
    event = found->second;
  }
  // An empty stored payload is used as it is, without decryption.
  const std::string payload = stored.empty() ? stored : decryptPayload(stored);

  switch (header.kind) {
    // The defaults come from the config at play-back time, not from when begin was called.
    case MPRecord::kBegin: {
      auto fresh = std::make_shared<OpenEvent>();
      config.read([&fresh](const Config& c) {
        fresh->batch = c.reserved.event.submitParams.batch;
        fresh->auth = c.reserved.event.submitParams.auth;
        fresh->validate = c.reserved.event.submitParams.validate;
        return 0;
      });
      std::lock_guard<std::mutex> lock(mutex);
      openEvents.emplace(guid, std::move(fresh));  // a second begin keeps the first
      break;
    }
    // Only object parts are merged; anything else is logged and skipped, so one bad part does not
    // stop the event.
    case MPRecord::kPart: {
      json::Document doc;
      if (json::isValidJson(payload, doc) && doc.IsObject())
        json::mergeJSON(event->document, payload);
      else
        TELVOR_SLOG(warn, kModule, "Ignoring unreadable part: guid=" << guid.toString() << " name=" << name_);
      break;
    }
    case MPRecord::kSubmitParams: {
      json::Document parsed;
      // Each field overrides the default only when it is present with the right type; a string
      // validate goes through triBoolFromString.
      if (!json::isValidJson(payload, parsed) || !parsed.IsObject()) break;
      const json::Document& doc = parsed;  // read only: its member iterators compare unambiguously
      auto member = doc.FindMember("submit_param.batch");
      if (member != doc.MemberEnd() && member->value.IsBool()) event->batch = member->value.GetBool();
      member = doc.FindMember("submit_param.auth");
      if (member != doc.MemberEnd() && member->value.IsBool()) event->auth = member->value.GetBool();
      member = doc.FindMember("submit_param.validate");
      if (member != doc.MemberEnd() && member->value.IsString())
        event->validate = triBoolFromString(member->value.GetString());
      break;
    }
    // The callback runs outside the mutex, and the event leaves the map after submission even when
    // the submit was refused.
    case MPRecord::kEnd:
      submit(guid, *event);
      {
        std::lock_guard<std::mutex> lock(mutex);
        openEvents.erase(guid);
      }
      break;
    default:
      break;
  }
  return true;
}

void MPEventProcessor::submit(const utils::Guid& guid, const OpenEvent& event) {
  // With no submit callback set, the finished event is discarded.
  if (!submitCallback) return;
  // A refused event would otherwise stay unconsumed at the head of its shard and block every
  // event behind it: it is logged (the submit path has counted it as rejected) and dropped.
  try {
    submitCallback(event.document.c_str(), event.batch, event.auth, static_cast<int>(event.validate), "");
  } catch (const std::system_error& e) {
    TELVOR_SLOG(error, kModule,
                "Dropping refused multi-part event: guid=" << guid.toString() << " error=" << e.code().message()
                                                           << " name=" << name_);
  }
}

}  // namespace telvor
