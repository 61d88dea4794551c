// A client of the privileged helper tool for the tests, playing what a local user may do:
//   request_client --request <socket> <action xml> <count>   sends the action count times on
//                                                            one connection, one reply a line
//   request_client --swap <path> <a> <b> <ms>                 for ms, keeps replacing path by
//                                                            hard links of a and b in turn
//   request_client --exec-after-connect <socket> <action xml> <program> [arguments]
//                                                            connects, then has the process
//                                                            that connected exec program
//                                                            (held stopped at its start, as a
//                                                            debugger would) while a second
//                                                            process sends the action on that
//                                                            connection; prints the reply
//   request_client --hold <socket> <count> <ms>              opens count connections that send
//                                                            nothing, prints "held", then for
//                                                            each "closed" once the tool has
//                                                            closed it, or "open" when ms passed
//   request_client --pipename=... (as the elevated child)    appends "<uid> <arguments>" to
//                                                            "ran-signed", and the size of the
//                                                            file that runs to "ran-bytes", in
//                                                            the folder of its argv[0]; with
//                                                            "--test=hold-ms=<ms>" last, then
//                                                            writes its pid to "ran-pid" there
//                                                            and runs on for ms
//   request_client --mode=blessHelper (as the family         the same, holding for the ms in
//                                      installer)            "hold-ms" beside it when there
// As either, it also appends to "ran-console" there the uid of the console user it takes (or
// "none").
// It runs as whoever starts it; the tests start it as an ordinary user.
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "compat/platform/settings.h"
#include "compat/xpc/xpc.h"

namespace {

// How long a reply may take: the tool may wait for the whole run of what it started, which on
// a loaded machine (and in the sanitizer builds) takes minutes; a client that is still waiting
// then says "dropped".
constexpr int kReplyWaitMs = 10 * 60 * 1000;

int request(const std::string& socketPath, const std::string& xml, int count) {
  const int fd = compat::xpc::connectTo(socketPath);
  if (fd < 0) {
    std::printf("no connection\n");
    return 1;
  }
  for (int i = 0; i < count; ++i) {
    std::string reply;
    if (!compat::xpc::sendFrame(fd, xml) || compat::xpc::receiveFrame(fd, reply, kReplyWaitMs) != compat::xpc::Receive::kFrame) {
      std::printf("dropped\n");
      return 1;
    }
    std::printf("%s\n", reply.c_str());
  }
  ::close(fd);
  return 0;
}

int swap(const std::string& path, const std::string& a, const std::string& b, int ms) {
  const std::string temp = path + ".swap";
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (bool first = true; std::chrono::steady_clock::now() < end; first = !first) {
    ::unlink(temp.c_str());
    if (::link((first ? b : a).c_str(), temp.c_str()) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) return 1;
  }
  return 0;
}

std::string exeOf(pid_t pid) {
  char buffer[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// The process that connects is the one the tool names as its peer; once it runs the signed
// program, the tool's checks of the peer pass, whoever holds the other end of the connection.
int execAfterConnect(const std::string& socketPath, const std::string& xml, char** program) {
  char resolved[4096];
  int done[2];
  if (!::realpath(program[0], resolved) || ::pipe2(done, O_CLOEXEC) != 0) return 1;
  const pid_t connecting = ::fork();
  if (connecting < 0) return 1;
  if (connecting == 0) {
    const int fd = compat::xpc::connectTo(socketPath);
    if (fd < 0) ::_exit(1);
    const pid_t self = ::getpid();
    const pid_t sender = ::fork();
    if (sender < 0) ::_exit(1);
    if (sender == 0) {  // keeps the write end of done open until it has its answer
      while (exeOf(self) != resolved) ::usleep(1000);
      std::string reply;
      const bool answered = compat::xpc::sendFrame(fd, xml) &&
                            compat::xpc::receiveFrame(fd, reply, kReplyWaitMs) == compat::xpc::Receive::kFrame;
      std::printf("%s\n", answered ? reply.c_str() : "dropped");
      std::fflush(stdout);
      ::_exit(0);
    }
    // Stopped by the kernel right after the exec: nothing of the program runs.
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::execv(program[0], program);
    ::_exit(1);
  }
  ::close(done[1]);
  char byte;
  while (::read(done[0], &byte, 1) > 0) {
  }
  ::close(done[0]);
  ::kill(connecting, SIGKILL);
  int status = 0;
  ::waitpid(connecting, &status, 0);
  return 0;
}

int hold(const std::string& socketPath, int count, int ms) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) fds.push_back(compat::xpc::connectTo(socketPath));
  std::printf("held\n");
  std::fflush(stdout);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (int fd : fds) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    std::string body;
    const bool closed =
        fd < 0 || compat::xpc::receiveFrame(fd, body, static_cast<int>(std::max<int64_t>(left.count(), 1))) ==
                      compat::xpc::Receive::kClosed;
    std::printf("%s\n", closed ? "closed" : "open");
    if (fd >= 0) ::close(fd);
  }
  return 0;
}

// Records in the folder of the name it was started by (where its bundle lies, whatever file
// runs) who ran it with what, and how long the file that runs is.
int ranAsChild(int argc, char** argv) {
  std::string folder = argv[0];
  folder = folder.substr(0, folder.find_last_of('/'));
  struct stat self {};
  if (::stat("/proc/self/exe", &self) != 0) return 1;
  {
    std::ofstream out(folder + "/ran-signed", std::ios::app);
    out << ::getuid();
    for (int i = 1; i < argc; ++i) out << " " << argv[i];
    out << "\n";
  }
  {
    const auto& console = compat::Settings::instance().consoleUser();
    std::ofstream(folder + "/ran-console", std::ios::app) << (console ? std::to_string(console->uid) : "none") << "\n";
  }
  // Last, so that a reader who sees it sees the whole record.
  std::ofstream(folder + "/ran-bytes", std::ios::app) << self.st_size << "\n";
  const std::string holdPrefix = "--test=hold-ms=";
  const std::string last = argv[argc - 1];
  std::string hold = last.rfind(holdPrefix, 0) == 0 ? last.substr(holdPrefix.size()) : std::string();
  if (last == "--mode=blessHelper") std::getline(std::ifstream(folder + "/hold-ms"), hold);
  if (!hold.empty()) {
    std::ofstream(folder + "/ran-pid") << ::getpid() << "\n";
    ::usleep(static_cast<useconds_t>(std::atoll(hold.c_str()) * 1000));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--request" && argc == 5) return request(argv[2], argv[3], std::atoi(argv[4]));
  if (mode == "--swap" && argc == 6) return swap(argv[2], argv[3], argv[4], std::atoi(argv[5]));
  if (mode == "--exec-after-connect" && argc >= 5) return execAfterConnect(argv[2], argv[3], argv + 4);
  if (mode == "--hold" && argc == 5) return hold(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  if (mode.rfind("--pipename=", 0) == 0 || (mode == "--mode=blessHelper" && argc == 2)) return ranAsChild(argc, argv);
  std::fprintf(stderr, "usage: %s --request <socket> <xml> <count> | --swap <path> <a> <b> <ms>\n", argv[0]);
  return 2;
}
