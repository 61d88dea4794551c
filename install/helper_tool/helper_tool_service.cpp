#include "install/helper_tool/helper_tool_service.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "foundation/crypto/crypt_utils.h"
#include "foundation/log/log_levels.h"
#include "foundation/log/log_sink.h"
#include "foundation/process/spawn.h"
#include "foundation/strings/string_utils.h"
#include "foundation/system/unique_fd.h"
#include "foundation/xml/xml_document.h"
#include "install/helper_tool/helper_tool_protocol.h"

namespace install::helper_tool {
namespace {

constexpr const char* kModule = "VURedidoRodo";
constexpr int kAcceptSliceMs = 200;
constexpr int kDefaultIdleMs = 120000;
constexpr int kStartWaitMs = 5000;

std::string realPath(const std::string& path) {
  char buffer[PATH_MAX];
  return ::realpath(path.c_str(), buffer) ? std::string(buffer) : std::string();
}

std::string reply(bool success, const std::string& detailName, const std::string& detail) {
  XmlDocument doc;
  doc.loadString("<output/>");
  XmlNode root = nullptr;
  doc.getRootNode(root);
  doc.addChild("result", success ? kSuccess : "Fail", root);
  doc.addChild(detailName, detail, root);
  std::string text;
  doc.toString(text);
  return text;
}

std::string refuse(const std::string& reason) {
  zuvu::utilLog(nullptr, kModule, zuvu::LOG_LEVEL_ERROR, "Refused: %s", reason.c_str());
  return reply(false, "reason", reason);
}

bool makerSigned(const std::string& path) {
  std::string chain;
  return !CryptUtils::getCANameChain(path, chain) && CryptUtils::isOrvixCertificateChain(chain);
}

// A destination below the program's folder: relative, without "..".
bool safeRelative(const std::string& destination) {
  if (destination.empty() || destination[0] == '/') return false;
  std::vector<std::string> parts;
  StringUtils::split(parts, destination, "/");
  for (const std::string& part : parts)
    if (part == "..") return false;
  return true;
}

std::string lastComponent(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool makeFolders(const std::string& path) {
  for (size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
    const std::string part = pos == std::string::npos ? path : path.substr(0, pos);
    struct stat st {};
    if (::lstat(part.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return false;  // a link or a file in the way
    } else if (::mkdir(part.c_str(), 0755) != 0) {
      return false;
    }
    if (pos == std::string::npos) return true;
  }
}

bool copyFileNoLinks(const std::string& source, const std::string& destination, mode_t mode) {
  zuvu::UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.valid()) return false;
  struct stat st {};
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  struct stat existing {};
  if (::lstat(destination.c_str(), &existing) == 0) {
    if (!S_ISREG(existing.st_mode) || ::unlink(destination.c_str()) != 0) return false;
  }
  zuvu::UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out.valid()) return false;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buffer + done, static_cast<size_t>(n - done));
      if (w <= 0) return false;
      done += w;
    }
  }
}

}  // namespace

bool copyRefusingLinks(const std::string& source, const std::string& destination) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
  if (S_ISREG(st.st_mode)) return copyFileNoLinks(source, destination, st.st_mode & 0755);
  if (!S_ISDIR(st.st_mode) || !makeFolders(destination)) return false;
  DIR* dir = ::opendir(source.c_str());
  if (!dir) return false;
  bool ok = true;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!copyRefusingLinks(source + "/" + name, destination + "/" + name)) ok = false;
  }
  ::closedir(dir);
  return ok;
}

Service::Service() : signatureCheck(makerSigned) {}

bool Service::listenAt(const std::string& socketPath) { return listener_.listenAt(socketPath); }

std::string Service::handleAction(const std::string& actionXml, const compat::xpc::PeerCredentials& peer) {
  XmlDocument doc;
  std::string type;
  if (!doc.loadString(actionXml) || !doc.getValue("/action/actionType", type)) return refuse("unreadable action");
  if (type == "shutdown") {
    if (peer.uid != 0 && peer.uid != ::geteuid()) return refuse("shutdown from another user");
    stop_ = true;
    return reply(true, "retCode", "0");
  }
  if (type != "createProcess") return refuse("unknown action " + type);

  std::string processPath;
  doc.getValue("/action/actionArgs/processPath", processPath);
  const std::string program = realPath(processPath);
  if (program.empty()) return refuse("no program at " + processPath);
  // Only the requester's own executable, or the family installer, may run as root.
  const std::string requester = realPath("/proc/" + std::to_string(peer.pid) + "/exe");
  const std::string family = familyInstaller.empty() ? std::string() : realPath(familyInstaller);
  if (program != requester && (family.empty() || program != family))
    return refuse(program + " is neither the requester's executable nor the family installer");
  if (!signatureCheck || !signatureCheck(program)) return refuse(program + " does not carry the maker's signature");

  const std::string folder = program.substr(0, program.find_last_of('/'));
  for (const char* kind : {"file", "folder"}) {
    int count = 0;
    XmlNodeList nodes = doc.selectNodes(std::string("/action/actionArgs/dependencies/") + kind, &count);
    for (XmlNode node : nodes) {
      std::string source, destination;
      doc.getValue("source", source, node);
      doc.getValue("destination", destination, node);
      if (!safeRelative(destination)) return refuse("dependency destination " + destination + " leaves the program's folder");
      const std::string targetFolder = folder + "/" + destination;
      if (!makeFolders(targetFolder) || !copyRefusingLinks(source, targetFolder + "/" + lastComponent(source)))
        return refuse("dependency " + source + " could not be copied");
    }
  }

  std::vector<std::string> argv{program};
  std::vector<std::string> args;
  int count = 0;
  doc.getValues("/action/actionArgs/cmdArgs/cmdArg", args, &count);
  argv.insert(argv.end(), args.begin(), args.end());
  zuvu::proc::SpawnOptions options;
  options.extraEnv = zuvu::proc::platformEnvironment();
  options.extraEnv.push_back(std::string(kRequesterUidEnv) + "=" + std::to_string(peer.uid));
  const pid_t pid = zuvu::proc::spawnWith(argv, options);
  if (pid < 0) return refuse("could not start " + program);
  std::string waitText;
  doc.getValue("/action/actionArgs/waitForFinish", waitText);
  if (StringUtils::toLower(waitText) == "true") {
    int status = 0;
    bool signaled = false;
    if (!zuvu::proc::waitStatus(pid, status, signaled)) return refuse("lost " + program);
    return reply(true, "retCode", std::to_string(signaled ? -status : status));
  }
  zuvu::proc::reapInBackground(pid);
  return reply(true, "retCode", "0");
}

void Service::serveConnection(int fd) {
  compat::xpc::PeerCredentials peer;
  if (compat::xpc::peerCredentials(fd, peer)) {
    std::string body;
    while (!stop_ && compat::xpc::receiveFrame(fd, body, kAcceptSliceMs) != compat::xpc::Receive::kClosed) {
      if (body.empty()) continue;  // a time slice passed
      const std::string answer = handleAction(body, peer);
      body.clear();
      if (!compat::xpc::sendFrame(fd, answer)) break;
    }
  }
  ::close(fd);
  --open_;
}

void Service::run(int idleMs) {
  std::vector<std::thread> threads;
  auto lastActivity = std::chrono::steady_clock::now();
  while (!stop_) {
    const int fd = listener_.accept(kAcceptSliceMs);
    const auto now = std::chrono::steady_clock::now();
    if (fd >= 0) {
      // With no connection open every earlier thread has ended: collect them.
      if (open_ == 0) {
        for (std::thread& t : threads) t.join();
        threads.clear();
      }
      ++open_;
      threads.emplace_back([this, fd] { serveConnection(fd); });
      lastActivity = now;
    } else if (open_ > 0) {
      lastActivity = now;
    } else if (idleMs >= 0 && now - lastActivity > std::chrono::milliseconds(idleMs)) {
      break;
    }
  }
  stop_ = true;
  listener_.close();
  for (std::thread& t : threads) t.join();
}

int toolMain(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--serve") {
    int idleMs = kDefaultIdleMs;
    for (int i = 2; i < argc; ++i)
      if (std::string(argv[i]).rfind("--idle-ms=", 0) == 0) idleMs = std::atoi(argv[i] + 10);
    Service service;
    service.familyInstaller = familyInstallerPath();
    if (!service.listenAt(compat::xpc::servicePath(kLabel))) return 1;
    service.run(idleMs);
    return 0;
  }
  if (mode != "--install") {
    std::fprintf(stderr, "usage: %s --install | --serve [--idle-ms=N]\n", argv[0]);
    return 2;
  }
  const std::string self = realPath("/proc/self/exe");
  const std::string installed = installedToolPath();
  const std::string socketPath = compat::xpc::servicePath(kLabel);
  // A tool that already serves is replaced: it is asked to stop first.
  const int old = compat::xpc::connectTo(socketPath);
  if (old >= 0) {
    std::string ignored;
    if (compat::xpc::sendFrame(old, "<action><actionType>shutdown</actionType></action>"))
      compat::xpc::receiveFrame(old, ignored, kStartWaitMs);
    ::close(old);
    for (int i = 0; i < kStartWaitMs / 50; ++i) {
      struct stat st {};
      if (::lstat(socketPath.c_str(), &st) != 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  if (self != realPath(installed)) {
    const std::string folder = installed.substr(0, installed.find_last_of('/'));
    if (!makeFolders(folder) || !copyFileNoLinks(self, installed, 0755)) {
      std::fprintf(stderr, "cannot install the helper tool at %s\n", installed.c_str());
      return 1;
    }
  }
  zuvu::UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  zuvu::proc::SpawnOptions options;
  options.stdinFd = options.stdoutFd = options.stderrFd = devNull.get();
  options.extraEnv = zuvu::proc::platformEnvironment();
  const pid_t pid = zuvu::proc::spawnWith({installed, "--serve"}, options);
  if (pid < 0) return 1;
  for (int i = 0; i < kStartWaitMs / 50; ++i) {
    const int fd = compat::xpc::connectTo(socketPath);
    if (fd >= 0) {
      ::close(fd);
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 1;
}

}  // namespace install::helper_tool
