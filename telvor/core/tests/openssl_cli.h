// Running the openssl command-line tool beside the SDK's own encryption, with argv (no shell).
#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

extern char** environ;

namespace telvor::test {

inline std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Runs `openssl enc [-d] -aes-256-cbc -K <key> -iv <iv> -in <in> -out <out>`; answers its exit
// status, -1 when it could not run or did not exit.
inline int opensslEnc(bool decrypt, const std::string& key, const std::string& iv, const std::string& in,
                      const std::string& out) {
  std::vector<std::string> args = {"openssl", "enc"};
  if (decrypt) args.push_back("-d");
  for (const std::string& a : {std::string("-aes-256-cbc"), std::string("-K"), hex(key), std::string("-iv"), hex(iv),
                               std::string("-in"), in, std::string("-out"), out})
    args.push_back(a);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int status = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace telvor::test
