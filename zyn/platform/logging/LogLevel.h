// Levels of the SDK's log records; a target writes a record whose level is not below its own.
#pragma once

#include <cstdint>

namespace orvix::zyn {

enum LogLevel : int32_t {
  kLogAll = 0,  // target level only
  kLogTrace = 10,
  kLogDebug = 20,
  kLogInfo = 30,
  kLogWarn = 40,
  kLogError = 50,
  kLogFatal = 60,
  kLogNone = 70,  // target level only
};

}  // namespace orvix::zyn
