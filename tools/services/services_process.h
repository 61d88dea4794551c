// For tests: runs the local services program from the build's tools folder on a free loopback
// port, serving a fixtures folder, and stops it when the object goes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "foundation/process/spawn.h"
#include "foundation/system/unique_fd.h"

namespace services_test {

class ServicesProcess {
 public:
  // Starts the program below $TEST_BINARY_DIR and reads the port it prints first; false when it
  // cannot start.
  bool start(const std::string& fixtures) {
    const char* build = std::getenv("TEST_BINARY_DIR");
    if (!build) return false;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    zuvu::UniqueFd readEnd(fds[0]);
    zuvu::UniqueFd writeEnd(fds[1]);
    zuvu::proc::SpawnOptions options(zuvu::proc::RunAs::kRoot);
    options.stdoutFd = writeEnd.get();
    pid_ = zuvu::proc::spawnWith({std::string(build) + "/tools/bin/services", "--fixtures", fixtures}, options);
    writeEnd.reset();
    if (pid_ < 0) return false;
    std::string line;
    char c = 0;
    while (::read(readEnd.get(), &c, 1) == 1 && c != '\n') line += c;
    port_ = std::atoi(line.c_str());
    return port_ > 0;
  }
  // The fixtures committed beside the program, as the build copies them.
  static std::string committedFixtures() {
    const char* build = std::getenv("TEST_BINARY_DIR");
    return build ? std::string(build) + "/tools/services/fixtures" : std::string();
  }
  ~ServicesProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    bool signaled = false;
    zuvu::proc::waitStatus(pid_, status, signaled);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace services_test
