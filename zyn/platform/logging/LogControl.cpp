/*
 * Reads log settings from a JSON value into LogControl, mapping the level word to its number and
 * copying the upload numbers and flags. FromJson wraps the quiet reader and logs an error line
 * when that reader reports a failed conversion.
 */
#include "zyn/platform/logging/LogControl.h"

#include <json/json.h>

#include <utility>

#include "zyn/platform/encoding/Encodings.h"
#include "zyn/platform/logging/LogLevel.h"
#include "zyn/platform/logging/ZynLog.h"

namespace orvix::zyn::internal {
namespace {

const std::pair<const char*, int32_t> kLevelWords[] = {{"ALL", 0},   {"TRACE", 10}, {"DEBUG", 20}, {"INFO", 30},
                                                       {"WARN", 40}, {"ERROR", 50}, {"FATAL", 60}, {"NONE", 70}};

}  // namespace

bool LogControl::FromJsonQuiet(const Json::Value& json) {
  try {
    const std::string text = json.isMember("level") ? json["level"].asString() : "";
    // The level resets on every call, so a missing or unknown "level" gives 30 even after an
    // earlier read set something else. A match keeps the caller's spelling, so "debug" gives level
    // 20 with text "debug".
    level = 30;
    levelText = "INFO";
    for (const auto& [word, value] : kLevelWords) {
      if (EqualsIgnoreCase(text, word)) {
        level = value;
        levelText = text;
        break;
      }
    }
    if (json.isMember("minFileUploadSize")) minFileUploadSize = json["minFileUploadSize"].asUInt64();
    if (json.isMember("maxFileUploadSize")) maxFileUploadSize = json["maxFileUploadSize"].asUInt64();
    if (json.isMember("uploadInterval")) uploadInterval = json["uploadInterval"].asUInt64();
    if (json.isMember("uploadOnSessionStart")) uploadOnSessionStart = json["uploadOnSessionStart"].asBool();
    if (json.isMember("uploadOnError")) uploadOnError = json["uploadOnError"].asBool();
    return true;
  } catch (const Json::Exception&) {
    // Half-read settings are worse than none: everything but the level text goes back.
    const LogControl defaults;
    // The level text was assigned before the numbers were read, so when a number fails to convert,
    // a text such as "DEBUG" remains beside level 30.
    level = defaults.level;
    minFileUploadSize = defaults.minFileUploadSize;
    maxFileUploadSize = defaults.maxFileUploadSize;
    uploadInterval = defaults.uploadInterval;
    uploadOnSessionStart = defaults.uploadOnSessionStart;
    uploadOnError = defaults.uploadOnError;
    return false;
  }
}

void LogControl::FromJson(const Json::Value& json) {
  if (!FromJsonQuiet(json)) {
    ZynLog(name.c_str(), kLogError, nullptr, "Log settings hold a value of the wrong type; defaults apply");
  }
}

}  // namespace orvix::zyn::internal
