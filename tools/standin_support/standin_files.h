// File helpers of the stand-in programs, which a test scripts through control files and which
// record what they saw into files the test reads.
#pragma once

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace standin {

// The whole file; false when it cannot be read.
inline bool readFile(const std::string& path, std::string& content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  content = text.str();
  return true;
}

// Written whole under a temporary name and renamed, so a reader never sees half a file.
inline bool writeFile(const std::string& path, const std::string& content) {
  const std::string temporary = path + ".part";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush()) return false;
  }
  return std::rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace standin
