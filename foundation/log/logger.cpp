/*
 * Builds each entry from two fixed context strings and two replaceable names and hands it to the
 * process registry under the logger's target name. Every level method runs its variadic arguments
 * through one of two macros into vlog or dispatchModule. Both copy the names under namesMutex_
 * first, so a concurrent rename never changes an entry halfway, then call dispatch with a copied
 * va_list and a time of 0.
 */
#include "foundation/log/logger.h"

#include "foundation/log/log_levels.h"
#include "foundation/log/log_target_registry.h"

namespace zuvu {
namespace {
// Turns a null C string into an empty one, so every stored field and every context handed on is
// non-null.
const char* orEmpty(const char* s) { return s ? s : ""; }
}  // namespace

Logger::Logger(const char* targetName, const char* context1, const char* context2, const char* libraryName,
               const char* moduleName)
    : registry_(&LogTargetRegistry::instance()),
      context1_(orEmpty(context1)),
      context2_(orEmpty(context2)),
      libraryName_(orEmpty(libraryName)),
      moduleName_(orEmpty(moduleName)),
      targetName_(orEmpty(targetName)) {}

Logger::Logger(const char* targetName) : Logger(targetName, nullptr, nullptr, nullptr, nullptr) {}

bool Logger::setLibraryName(const char* name) {
  if (!name) return false;
  std::lock_guard<std::mutex> lock(namesMutex_);
  libraryName_ = name;
  return true;
}

bool Logger::setModuleName(const char* name) {
  if (!name) return false;
  std::lock_guard<std::mutex> lock(namesMutex_);
  moduleName_ = name;
  return true;
}

// Returns a copy taken under the mutex; a reference could change under the caller while
// setLibraryName runs.
std::string Logger::libraryName() const {
  std::lock_guard<std::mutex> lock(namesMutex_);
  return libraryName_;
}

std::string Logger::moduleName() const {
  std::lock_guard<std::mutex> lock(namesMutex_);
  return moduleName_;
}

void Logger::vlog(int level, const char* context, const char* module, const char* format, va_list args) {
  // These local copies stay alive until dispatch returns, so the c_str pointers passed on remain
  // valid even if the names are replaced meanwhile.
  const std::string library = libraryName();
  const std::string moduleName = this->moduleName();
  va_list copy;
  va_copy(copy, args);
  registry_->dispatch(targetName_.c_str(), level, context1_.c_str(), context2_.c_str(), library.c_str(),
                      moduleName.c_str(), orEmpty(context), orEmpty(module), format, &copy, 0);
  va_end(copy);
}

void Logger::dispatchModule(int level, const char* module, const char* context, const char* format, va_list args) {
  const std::string library = libraryName();
  va_list copy;
  va_copy(copy, args);
  // The module argument fills the fourth context slot in place of moduleName_, the tag goes to the
  // context slot, and the module slot is left empty.
  registry_->dispatch(targetName_.c_str(), level, context1_.c_str(), context2_.c_str(), library.c_str(), module,
                      context, "", format, &copy, 0);
  va_end(copy);
}

// The null check comes before va_start, so a null format returns before any va_list is started;
// va_start needs format as the last named parameter.
#define ZUVU_FORWARD(level, context)        \
  if (!format) return;                      \
  va_list args;                             \
  va_start(args, format);                   \
  vlog(level, context, "", format, args);   \
  va_end(args)

void Logger::trace(const char* format, ...) { ZUVU_FORWARD(LOG_LEVEL_TRACE, ""); }
void Logger::debug(const char* format, ...) { ZUVU_FORWARD(LOG_LEVEL_DEBUG, ""); }
void Logger::info(const char* format, ...) { ZUVU_FORWARD(LOG_LEVEL_INFO, ""); }
// The error tag becomes the entry's context, so warn(tag, ...) and log(40, tag, "", ...) send the
// same fields when the warn level is 40.
void Logger::warn(const char* errorTag, const char* format, ...) { ZUVU_FORWARD(LOG_LEVEL_WARN, orEmpty(errorTag)); }
void Logger::error(const char* errorTag, const char* format, ...) { ZUVU_FORWARD(LOG_LEVEL_ERROR, orEmpty(errorTag)); }
void Logger::fatal(const char* errorTag, const char* format, ...) { ZUVU_FORWARD(LOG_LEVEL_FATAL, orEmpty(errorTag)); }
#undef ZUVU_FORWARD

void Logger::log(int level, const char* context, const char* module, const char* format, ...) {
  if (!format) return;
  va_list args;
  va_start(args, format);
  vlog(level, orEmpty(context), orEmpty(module), format, args);
  va_end(args);
}

// All three pointers are checked; the trace, debug and info forms pass a literal "" as tag, so
// only a null module or format can stop them.
#define ZUVU_MODULE(level, tag)                    \
  if (!module || !(tag) || !format) return;        \
  va_list args;                                    \
  va_start(args, format);                          \
  dispatchModule(level, module, tag, format, args); \
  va_end(args)

void Logger::traceModule(const char* module, const char* format, ...) { ZUVU_MODULE(LOG_LEVEL_TRACE, ""); }
void Logger::debugModule(const char* module, const char* format, ...) { ZUVU_MODULE(LOG_LEVEL_DEBUG, ""); }
void Logger::infoModule(const char* module, const char* format, ...) { ZUVU_MODULE(LOG_LEVEL_INFO, ""); }
void Logger::warnModule(const char* module, const char* errorTag, const char* format, ...) {
  ZUVU_MODULE(LOG_LEVEL_WARN, errorTag);
}
void Logger::errorModule(const char* module, const char* errorTag, const char* format, ...) {
  ZUVU_MODULE(LOG_LEVEL_ERROR, errorTag);
}
void Logger::fatalModule(const char* module, const char* errorTag, const char* format, ...) {
  ZUVU_MODULE(LOG_LEVEL_FATAL, errorTag);
}
#undef ZUVU_MODULE

}  // namespace zuvu
