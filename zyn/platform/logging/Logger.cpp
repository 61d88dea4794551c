/*
 * Keeps the identification texts set through the setters and sends every record through LogV to
 * LoggingCore::Dispatch, with the component name fixed at construction and a time of 0. Null error
 * ids, extra texts and header fields become empty strings before they reach the core, and a null
 * format drops the record. The logger formats nothing itself. Its destructor clears the core's
 * targets while its own shared reference still keeps the core alive.
 */
#include "zyn/platform/logging/Logger.h"

#include "zyn/platform/logging/LogLevel.h"
#include "zyn/platform/logging/LoggingCore.h"

namespace orvix::zyn {
namespace {

// For null the field keeps its earlier value, so a setter called with null reports false and
// changes nothing.
bool AssignIfSet(const char* text, std::string& field) {
  if (text == nullptr) return false;
  field = text;
  return true;
}

const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

Logger::Logger(const char* componentName)
    : core_(LoggingCore::GetInstance()), componentName_(OrEmpty(componentName)) {}

// Clear removes and deletes the targets of every component in the core, not only this logger's. It
// runs before the core_ member is destroyed, so the core is still valid here.
Logger::~Logger() { core_->Clear(); }

bool Logger::SetSessionId(const char* text) { return AssignIfSet(text, sessionId_); }
bool Logger::SetProductTag(const char* text) { return AssignIfSet(text, productTag_); }
bool Logger::SetLibraryTag(const char* text) { return AssignIfSet(text, libraryTag_); }
bool Logger::SetSubComponent(const char* text) { return AssignIfSet(text, subComponent_); }

void Logger::LogV(int32_t level, const char* errorId, const char* extraText, const char* format, va_list args) {
  // LogV checks the format again because it is also called directly, without going through a level
  // call.
  if (format == nullptr) return;
  // A time of 0 is handed on unchanged, so every target chooses its own time stamp.
  core_->Dispatch(componentName_.c_str(), level, sessionId_, productTag_, libraryTag_, subComponent_,
                  OrEmpty(errorId), OrEmpty(extraText), format, args, 0);
}

// The level calls differ only in their fixed level and whether they take an error id.
#define ZYN_FORWARD_TO_LOGV(level, errorId)      \
  do {                                           \
    if (format == nullptr) return;               \
    va_list args;                                \
    va_start(args, format);                      \
    LogV(level, errorId, nullptr, format, args); \
    va_end(args);                                \
  } while (0)

void Logger::Trace(const char* format, ...) { ZYN_FORWARD_TO_LOGV(kLogTrace, nullptr); }
void Logger::Debug(const char* format, ...) { ZYN_FORWARD_TO_LOGV(kLogDebug, nullptr); }
void Logger::Info(const char* format, ...) { ZYN_FORWARD_TO_LOGV(kLogInfo, nullptr); }
// Only the warning, error and fatal calls take an error id; the lower levels always pass null,
// which LogV turns into an empty id.
void Logger::Warn(const char* errorId, const char* format, ...) { ZYN_FORWARD_TO_LOGV(kLogWarn, errorId); }
void Logger::Error(const char* errorId, const char* format, ...) { ZYN_FORWARD_TO_LOGV(kLogError, errorId); }
void Logger::Fatal(const char* errorId, const char* format, ...) { ZYN_FORWARD_TO_LOGV(kLogFatal, errorId); }

// The only call that passes an extra text; the level calls always pass null there.
void Logger::Log(int32_t level, const char* errorId, const char* extraText, const char* format, ...) {
  if (format == nullptr) return;
  va_list args;
  va_start(args, format);
  LogV(level, errorId, extraText, format, args);
  va_end(args);
}

#undef ZYN_FORWARD_TO_LOGV

// There is no format to check, so a header is always dispatched, with each null field sent as an
// empty text.
void Logger::LogHeader(const char* codecId, const char* deviceId, const char* osUserId, const char* extraValue) {
  core_->DispatchHeader(componentName_.c_str(), sessionId_, OrEmpty(codecId), OrEmpty(deviceId), OrEmpty(osUserId),
                        OrEmpty(extraValue));
}

}  // namespace orvix::zyn
