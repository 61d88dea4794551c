/*
 * Owns one dynamic-loader handle: load opens it once, getSymbol looks names up in it, and unload
 * or destruction closes it.
 */
#include "foundation/dynlib/native_library.h"

#include <dlfcn.h>

#include <utility>

#include "foundation/log/log_sink.h"

NativeLibrary::~NativeLibrary() { unload(); }

// The source is left null so its destructor closes nothing.
NativeLibrary::NativeLibrary(NativeLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

NativeLibrary& NativeLibrary::operator=(NativeLibrary&& other) noexcept {
  if (this != &other) {
    unload();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

bool NativeLibrary::load(const std::string& path, zuvu::Logger* logger) {
  if (handle_) return true;
  // RTLD_NOW resolves every undefined symbol now, so a library with missing dependencies fails
  // here instead of at first call.
  handle_ = dlopen(path.c_str(), RTLD_NOW);
  if (!handle_) {
    // Read straight after dlopen, since dlerror reports only the latest loader error.
    const char* error = dlerror();
    zuvu::utilLog(logger, "NativeLibrary", zuvu::LOG_LEVEL_WARN, "Unable to load library at path: %s. Error: %s",
                  path.c_str(), error ? error : "");
    return false;
  }
  return true;
}

void* NativeLibrary::getSymbol(const char* name) const {
  // Without a handle dlsym would search the global scope; that is never what callers want.
  if (!handle_ || !name) return nullptr;
  return dlsym(handle_, name);
}

bool NativeLibrary::unload() {
  if (!handle_) return false;
  if (dlclose(handle_) != 0) return false;
  handle_ = nullptr;
  return true;
}
