// Reading /proc and /sys for the probes, below the probe root that tests may set. Nothing
// here throws.
#pragma once

#include <string>
#include <vector>

namespace telvor::sysinfo::detail {

// `path` below the probe root.
std::string probePath(const std::string& path);
// The whole file below the probe root, trimmed; false when it cannot be read.
bool readText(const std::string& path, std::string& out);
// The names in a folder below the probe root, sorted; empty when it cannot be listed.
std::vector<std::string> listFolder(const std::string& path);

}  // namespace telvor::sysinfo::detail
