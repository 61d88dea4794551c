// The configuration of one ingest engine: who the events come from, how they are validated,
// encrypted, batched and kept on disk, the heartbeat, the profiler and the configuration's own
// refresh period. Fields mirror the key paths of the JSON texts that set them
// (reserved.event.batchSize is `reserved.event.batchSize`); durations are milliseconds, sizes
// bytes. A plain value: copies are independent; not synchronised.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "telvor/core/types/types.h"
#include "telvor/ingest/service/config/config_types.h"

namespace telvor::service::config::ingest {

struct Config {
  struct Setup {
    struct Ingest {
      std::string project;
      std::string apiKey;
      Environment environment = Environment::prod;
      SourceType sourceType = SourceType::host;
      SourceCategory sourceCategory = SourceCategory::DESKTOP;
      Consent consent = Consent::default_;
    } ingest;
  };

  struct Reserved {
    struct Validation {
      bool flag = true;
      std::unordered_map<std::string, ValidationRule> rules;  // by event key
    } validation;
    struct Security {
      bool encryptionEnabled = false;
      std::string encryptionPassphrase;  // never logged
    } security;
    struct Event {
      struct SubmitParams {
        bool batch = false;
        bool auth = false;
        TriBool validate = TriBool::default_;
      } submitParams;
      std::vector<std::string> standardKeyPrefixes;
      uint64_t batchSize = 0;
      uint64_t batchInterval = 0;
      uint64_t pauseInterval = 0;
      bool orphanInstanceEnabled = false;
      bool flushOnStopEnabled = false;
      bool metaEventEnabled = false;
    } event;
    struct FileRotation {
      uint64_t eventFileRotationSize = 0;
      uint64_t invalidEventFileRotationSize = 0;
      uint64_t eventFileRetentionPeriod = 0;
      uint64_t invalidEventFileRetentionPeriod = 0;
      uint64_t eventFolderSize = 0;
      uint64_t invalidEventFolderSize = 0;
    } filerotation;
    struct Heartbeat {
      bool enabled = false;
      std::string urn;
      uint64_t interval = 0;
    } heartbeat;
    struct Profiler {
      uint64_t cpuSampleInterval = 0;
      uint64_t cpuSampleCount = 0;
      uint64_t memorySampleInterval = 0;
      uint64_t memorySampleCount = 0;
    } profiler;
    Service config;  // the configuration's own endpoint and refresh period
  };

  // Empty strings and lists, validation on, no rules, everything else zero.
  Config() = default;
  // An empty configuration overwritten with `text`.
  explicit Config(const std::string& text);

  // Applies every recognised member of `text` as it is read: scalars replace, prefixes are
  // appended, a rule is added only for a key that has none yet. A text that does not parse
  // keeps what was applied before the error and logs the failure; never throws.
  Config& overwriteWith(const std::string& text);

  Setup setup;
  Reserved reserved;
};

// A copy of the built-in configuration (parsed once, on first use, from any thread).
Config defaultConfig();

// The built-in configuration built afresh: the built-in text, with the API key from the setting
// TELVOR_INGEST_API_KEY and the passphrase from TELVOR_ENCRYPTION_PASSPHRASE (each with the
// product's default).
Config makeBuiltInConfig();

// The API key that the built-in configuration offers.
std::string defaultApiKey();

}  // namespace telvor::service::config::ingest
