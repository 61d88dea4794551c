// The telemetry ingest service's API key: sent as "X-Api-Key" and as every event's "project". It
// is a setting: the environment variable ZYN_INGEST_API_KEY (when set and not empty) replaces the
// key the SDK ships with. Never log it.
#pragma once

#include <string>

namespace orvix::zyn::internal {

inline constexpr char kIngestApiKeySetting[] = "ZYN_INGEST_API_KEY";

// The key in force: the setting, else the shipped key (built at run time, so it does not stand in
// the binary as plain text).
std::string GetIngestApiKey();

}  // namespace orvix::zyn::internal
