// The configuration of the SDK's process-wide session: network polling, the SDK's own log
// files, retry intervals after failed service calls, the permission, identity and feedback
// endpoints per environment, the account types an identity profile may have, and the
// configuration's own refresh period. Fields mirror the key paths of the JSON texts that set
// them; durations are milliseconds, sizes bytes. A plain value; not synchronised.
#pragma once

#include <boost/regex.hpp>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "telvor/core/types/types.h"
#include "telvor/ingest/service/config/config_types.h"

namespace telvor::service::config::session {

struct Config {
  struct Reserved {
    struct Network {
      uint64_t pollInterval = 0;
    } network;
    struct Log {
      std::string prefix;
      LogLevel level = LogLevel::off;
    } log;
    struct Error {
      std::vector<uint64_t> retryInterval;
    } error;
    struct FileRotation {
      uint64_t logFileRotationSize = 0;
      uint64_t logFileRetentionPeriod = 0;
      uint64_t logFolderSize = 0;
    } filerotation;
    struct Permission {
      ServiceMap endpoint;
    } permission;
    struct Identity {
      ServiceMap endpoint;
      std::vector<std::string> accountTypeAllowList;  // lower case
      // Lower-case account type to the patterns its domain must match.
      std::unordered_map<std::string, std::vector<boost::regex>> accountTypeDomainAllowList;
    } identity;
    struct Feedback {
      struct Legacy {
        ServiceMap policy;
        ServiceMap localization;
      } legacy;
    } feedback;
    Service config;  // the configuration's own endpoint and refresh period
  };

  // Empty prefix, lists and maps, everything else zero.
  Config() = default;
  // An empty configuration overwritten with `text`.
  explicit Config(const std::string& text);

  // Applies every recognised member of `text`: scalars are overwritten one by one, the two
  // lists and the domain allow list are replaced whole when the text carries them, endpoint
  // entries are merged. A text that does not parse keeps what was applied before the error and
  // logs the failure; never throws.
  Config& overwriteWith(const std::string& text);

  Reserved reserved;
};

// A copy of the built-in configuration (parsed once, on first use, from any thread; the
// endpoint hosts are read from their settings then).
Config defaultConfig();

// The built-in text, with the endpoint hosts as their settings give them now.
std::string builtInText();

}  // namespace telvor::service::config::session
