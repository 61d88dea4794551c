// What every fuzz target shares: a private scratch folder that the Mac roots point at, so a
// target never touches the real home or system folders, and a log sink that formats every
// line (so format strings meet hostile text) and drops it.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <sys/stat.h>

#include "compat/platform/settings.h"
#include "foundation/log/log_sink.h"

namespace fuzz {

inline int dropLine(int, const char*, const char*, const char*, const char*, const char* format, ...) {
  if (!format) return 0;
  char line[8192];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  return 0;
}

// The process's scratch folder, made on first use; the Mac roots point below it.
inline const std::string& scratch() {
  static const std::string folder = [] {
    char pattern[] = "/tmp/fuzz.XXXXXX";
    if (!::mkdtemp(pattern)) std::abort();
    const std::string root = pattern;
    const std::string home = root + "/home";
    const std::string system = root + "/root";
    for (const std::string& path : {home, system})
      if (::mkdir(path.c_str(), 0700) != 0) std::abort();
    ::setenv("COMPAT_HOME_ROOT", home.c_str(), 1);
    ::setenv("COMPAT_SYSTEM_ROOT", system.c_str(), 1);
    compat::Settings::instance().setHomeRoot(home);
    compat::Settings::instance().setSystemRoot(system);
    ZUVUUtils::setLogSink(&dropLine, nullptr);
    return root;
  }();
  // Removed when the fuzzer exits (before the path itself is destroyed).
  static const bool removedAtExit = [] {
    return std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
    }) == 0;
  }();
  (void)removedAtExit;
  return folder;
}

// The input as text.
inline std::string text(const uint8_t* data, size_t size) { return std::string(reinterpret_cast<const char*>(data), size); }

// Writes bytes to path (replacing it); aborts when it cannot, since the target would then test nothing.
inline void writeFile(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
}

}  // namespace fuzz
