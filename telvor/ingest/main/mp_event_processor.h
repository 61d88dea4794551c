// Events a host builds over time: each step (begin, part, submit parameters, end) is written at
// once to a multi-part record store, so that an event survives a restart. When the store hands
// back the records of a completed event, they are merged into one event object and submitted
// like any other event. An event a dead process left open is completed by the store at start.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "telvor/core/filesystem/path.h"
#include "telvor/core/persist/mpfq_store.h"
#include "telvor/core/types/types.h"
#include "telvor/core/utils/guid.h"

namespace telvor {

class IngestConfigProvider;

struct GuidHash {
  size_t operator()(const utils::Guid& guid) const;
};

class MPEventProcessor {
 public:
  using PurgeCallback = MPFQStore::PurgeCallback;
  using SubmitCallback = std::function<void(const char* json, bool batch, bool auth, int validate, const char* config)>;

  struct OpenEvent {
    std::string document = "{}";
    bool batch = true;
    bool auth = true;
    TriBool validate = TriBool::default_;
  };

  // Creates nothing on disk; the payload key is fixed here.
  MPEventProcessor(IngestConfigProvider& config, Path folder, PurgeCallback purgeCallback, std::string name);
  MPEventProcessor(const MPEventProcessor&) = delete;
  MPEventProcessor& operator=(const MPEventProcessor&) = delete;

  // Set before start.
  void setSubmitCallback(SubmitCallback callback);
  void setFileDeletedHandler(std::function<void()> handler);
  // Completes and hands over the events earlier runs left in the folder.
  void start();
  bool isEmpty() const;

  // Each does nothing for the all-zero GUID. Write failures of the store are thrown.
  void begin(const utils::Guid& guid);
  void end(const utils::Guid& guid);
  // {key: json}, or with an empty key the object `json` itself. Throws std::system_error
  // (telvor_error invalid_argument), writing nothing, when `json` is no JSON or an empty key
  // comes with something other than an object.
  void addPart(const utils::Guid& guid, const std::string& key, const std::string& json, bool partFlag);
  void setSubmitParams(const utils::Guid& guid, bool batch, bool auth, TriBool validate);

  // The store's record handler; consumes every record (answers true).
  bool processRecord(const MPRecord::Header& header, const std::string& payload);

  const std::string& name() const { return name_; }

 private:
  std::string encryptPayload(const std::string& text) const;
  std::string decryptPayload(const std::string& text) const;
  bool encryptionEnabled() const;
  void submit(const utils::Guid& guid, const OpenEvent& event);

  IngestConfigProvider& config;
  std::string name_;
  std::string key;
  SubmitCallback submitCallback;
  std::mutex mutex;  // guards openEvents
  std::unordered_map<utils::Guid, std::shared_ptr<OpenEvent>, GuidHash> openEvents;
  // Last: its workers (which call processRecord) stop before the rest goes.
  MPFQStore store;
};

}  // namespace telvor
