// The SDK's path value. Path arithmetic and the queries run on Boost.Filesystem; the queries
// never throw: they log the failure (module "fs") and answer a safe value.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace telvor {

class Path {
 public:
  Path();
  Path(std::string path);
  Path(const char* path);
  Path(const Path& other);
  Path(Path&& other) noexcept;
  Path& operator=(const Path& other);
  Path& operator=(Path&& other) noexcept;
  virtual ~Path();

  std::string toString() const;
  // The last component.
  std::string filename() const;
  // The path without its last component.
  Path parentPath() const;

  // Appends a component with a separator.
  Path& operator/=(const std::string& component);
  Path operator/(const std::string& component) const;
  Path operator/(const char* component) const;
  // Appends text without a separator ("v" + "1").
  Path& operator+=(const std::string& text);
  Path operator+(const std::string& text) const;
  bool operator==(const Path& other) const;

  // False also when the status cannot be read.
  bool exists() const;
  bool isDirectory() const;
  bool isRegularFile() const;
  // Size in bytes; -1 on failure.
  int64_t getFileSize() const;
  // Last modification in seconds since the epoch; 0 on failure.
  int64_t getModTime() const;

 private:
  struct Impl;
  // The path held; an empty one for a moved-from object.
  const Impl& impl() const;
  Impl& mutableImpl();
  std::unique_ptr<Impl> impl_;
};

}  // namespace telvor
