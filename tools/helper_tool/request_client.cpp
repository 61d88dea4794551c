// A client of the privileged helper tool for the tests, playing what a local user may do:
//   request_client --request <socket> <action xml> <count>   sends the action count times on
//                                                            one connection, one reply a line
//   request_client --swap <path> <a> <b> <ms>                 for ms, keeps replacing path by
//                                                            hard links of a and b in turn
//   request_client --pipename=... (as the elevated child)    appends "<uid> <arguments>" to
//                                                            "ran-signed" in its own folder
// It runs as whoever starts it; the tests start it as an ordinary user.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "compat/xpc/xpc.h"

namespace {

int request(const std::string& socketPath, const std::string& xml, int count) {
  const int fd = compat::xpc::connectTo(socketPath);
  if (fd < 0) {
    std::printf("no connection\n");
    return 1;
  }
  for (int i = 0; i < count; ++i) {
    std::string reply;
    if (!compat::xpc::sendFrame(fd, xml) || compat::xpc::receiveFrame(fd, reply, 60000) != compat::xpc::Receive::kFrame) {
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

int ranAsChild(int argc, char** argv) {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  std::string folder(self, static_cast<size_t>(n));
  folder = folder.substr(0, folder.find_last_of('/'));
  std::ofstream out(folder + "/ran-signed", std::ios::app);
  out << ::getuid();
  for (int i = 1; i < argc; ++i) out << " " << argv[i];
  out << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--request" && argc == 5) return request(argv[2], argv[3], std::atoi(argv[4]));
  if (mode == "--swap" && argc == 6) return swap(argv[2], argv[3], argv[4], std::atoi(argv[5]));
  if (mode.rfind("--pipename=", 0) == 0) return ranAsChild(argc, argv);
  std::fprintf(stderr, "usage: %s --request <socket> <xml> <count> | --swap <path> <a> <b> <ms>\n", argv[0]);
  return 2;
}
