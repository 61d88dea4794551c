// A dynamic library loaded at run time, whose functions are found by name. The object owns
// the loader handle and unloads the library when destroyed.
#pragma once

#include <string>

namespace zuvu {
class Logger;
}

class NativeLibrary {
 public:
  NativeLibrary() = default;
  ~NativeLibrary();
  NativeLibrary(const NativeLibrary&) = delete;
  NativeLibrary& operator=(const NativeLibrary&) = delete;
  NativeLibrary(NativeLibrary&& other) noexcept;
  NativeLibrary& operator=(NativeLibrary&& other) noexcept;

  // Loads the library at path with every symbol bound at once; true when loaded (also when
  // a library was already loaded, the path is then ignored). Logs the loader's error.
  bool load(const std::string& path, zuvu::Logger* logger = nullptr);
  // True while a library is loaded.
  bool isLoaded() const { return handle_ != nullptr; }
  // The address of the named symbol in the loaded library; null when nothing is loaded or
  // the library has no such symbol.
  void* getSymbol(const char* name) const;
  // Unloads the library; false when nothing is loaded or the loader refuses (the library
  // then stays loaded).
  bool unload();

 private:
  void* handle_ = nullptr;
};
