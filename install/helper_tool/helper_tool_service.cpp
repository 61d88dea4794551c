#include "install/helper_tool/helper_tool_service.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

#include "foundation/crypto/crypt_utils.h"
#include "foundation/files/private_copy.h"
#include "foundation/files/program_folder.h"
#include "foundation/log/log_levels.h"
#include "foundation/log/log_sink.h"
#include "foundation/process/spawn.h"
#include "foundation/strings/string_utils.h"
#include "foundation/system/unique_fd.h"
#include "foundation/xml/xml_document.h"
#include "foundation/zip/extraction_paths.h"
#include "install/helper_tool/helper_tool_protocol.h"

// Older headers lack the option that names the connecting process by a pidfd.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace install::helper_tool {
namespace {

using zuvu::UniqueFd;

constexpr const char* kModule = "VURedidoRodo";
constexpr int kAcceptSliceMs = 200;
constexpr int kDefaultIdleMs = 120000;
constexpr int kStartWaitMs = 5000;
constexpr const char* kSignatureSuffix = ".p7s";
constexpr size_t kGuidLength = 36;
constexpr size_t kMaxLocaleLength = 32;

#define HT_LOG(level, ...) zuvu::utilLog(nullptr, kModule, level, __VA_ARGS__)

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
  HT_LOG(zuvu::LOG_LEVEL_ERROR, "Refused: %s", reason.c_str());
  return reply(false, "reason", reason);
}

bool makerSigned(const std::string& path) {
  std::string chain;
  return !CryptUtils::getCANameChain(path, chain) && CryptUtils::isOrvixCertificateChain(chain);
}

std::string folderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string lastComponent(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Opens an absolute path walking from "/" without following a link in any component.
UniqueFd openNoLinks(const std::string& path, int flags) {
  if (path.empty() || path[0] != '/') return UniqueFd();
  return UniqueFd(zuvu::zip::openBelow("/", path.substr(1), flags, 0));
}

// Opens (making what is missing, 0755) the folder at an absolute path, following no link.
UniqueFd makeFolderNoLinks(const std::string& path) {
  UniqueFd dir(::open("/", O_DIRECTORY | O_RDONLY | O_CLOEXEC));
  for (const std::string& name : zuvu::zip::pathComponents(path)) {
    if (!dir.valid() || name == "..") return UniqueFd();
    if (::mkdirat(dir.get(), name.c_str(), 0755) != 0 && errno != EEXIST) return UniqueFd();
    dir.reset(::openat(dir.get(), name.c_str(), O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  }
  return dir;
}

// What identifies a file's content at one moment: a change between the check and the start
// shows in one of these.
struct Stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{}, ctime{};
  bool sameFile(const Stamp& o) const { return dev == o.dev && ino == o.ino; }
  bool sameContent(const Stamp& o) const {
    return sameFile(o) && size == o.size && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
           ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

bool regularStamp(int fd, Stamp& out) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  out = {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  return true;
}

// Copies what src holds to name in the folder dst: a file's bytes (its mode, 0755 at most; an
// existing file there is replaced, anything else refuses; an oversized or sparse file refuses
// before a byte is written), or a folder entry by entry.
bool copyInto(int src, int dst, const std::string& name) {
  struct stat st {};
  if (::fstat(src, &st) != 0) return false;
  if (S_ISREG(st.st_mode)) {
    struct stat existing {};
    if (::fstatat(dst, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
        (!S_ISREG(existing.st_mode) || ::unlinkat(dst, name.c_str(), 0) != 0))
      return false;
    return zuvu::files::copyOpenFile(src, dst, name);
  }
  if (!S_ISDIR(st.st_mode)) return false;
  if (::mkdirat(dst, name.c_str(), 0755) != 0 && errno != EEXIST) return false;
  UniqueFd target(::openat(dst, name.c_str(), O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  const int listing = target.valid() ? ::dup(src) : -1;
  DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
  if (!dir) {
    if (listing >= 0) ::close(listing);
    return false;
  }
  bool ok = true;
  while (dirent* entry = ::readdir(dir)) {
    const std::string child = entry->d_name;
    if (child == "." || child == "..") continue;
    // A link below the source fails to open here; a FIFO does not block the copy.
    UniqueFd in(::openat(src, child.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in.valid() || !copyInto(in.get(), target.get(), child)) ok = false;
  }
  ::closedir(dir);
  return ok;
}

// True when the file behind fd may be copied for its check (bounded, without holes): nothing
// is written out for one that is not.
bool checkable(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && zuvu::files::copyableFile(st);
}

// Checks the content behind fd: a copy of it, with the signature that lies beside path, goes
// into a private folder that nobody else can change, and the check runs on that copy.
bool checkContent(int fd, const std::string& path, const std::function<bool(const std::string&)>& check) {
  if (!check) return false;
  char folder[] = "/tmp/vurc.XXXXXX";
  if (!::mkdtemp(folder)) return false;
  UniqueFd dir(::open(folder, O_DIRECTORY | O_RDONLY | O_CLOEXEC));
  const std::string name = lastComponent(path);
  const std::string signature = name + kSignatureSuffix;
  UniqueFd signatureFd = openNoLinks(path + kSignatureSuffix, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  bool ok = dir.valid() && copyInto(fd, dir.get(), name) &&
            (!signatureFd.valid() || copyInto(signatureFd.get(), dir.get(), signature)) &&
            check(std::string(folder) + "/" + name);
  if (dir.valid()) {
    ::unlinkat(dir.get(), name.c_str(), 0);
    ::unlinkat(dir.get(), signature.c_str(), 0);
  }
  ::rmdir(folder);
  return ok;
}

// True unless the process behind the pidfd has ended.
bool stillThere(int peerPidFd) { return peerPidFd < 0 || ::syscall(SYS_pidfd_send_signal, peerPidFd, 0, nullptr, 0) == 0; }

// The peer's executable as the kernel links it, opened, with its path. False when it cannot
// be read or the peer has gone since it connected (its pid may name another process now).
bool openPeerExecutable(const compat::xpc::PeerCredentials& peer, int peerPidFd, UniqueFd& fd, std::string& path,
                        Stamp& stamp) {
  if (peer.pid <= 0) return false;
  const std::string link = "/proc/" + std::to_string(peer.pid) + "/exe";
  fd.reset(::open(link.c_str(), O_RDONLY | O_CLOEXEC));
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
  if (!fd.valid() || n <= 0 || !regularStamp(fd.get(), stamp)) return false;
  path.assign(buffer, static_cast<size_t>(n));
  return stillThere(peerPidFd);
}

bool isGuid(const std::string& text) {
  if (text.size() != kGuidLength) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

bool isLocale(const std::string& text) {
  if (text.size() > kMaxLocaleLength) return false;
  for (char c : text)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '@' && c != '.') return false;
  return true;
}

bool hasControl(const std::string& text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  return false;
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

// The elevated child's command line: "--pipename=" with a GUID, "--locale=" and, optionally,
// "--test=" with a value; nothing else.
bool childArguments(const std::vector<std::string>& args) {
  if (args.size() < 2 || args.size() > 3) return false;
  if (!startsWith(args[0], "--pipename=") || !isGuid(args[0].substr(11))) return false;
  if (!startsWith(args[1], "--locale=") || !isLocale(args[1].substr(9))) return false;
  return args.size() == 2 || (startsWith(args[2], "--test=") && !hasControl(args[2]));
}

bool ownedBy(int fd, uid_t uid) {
  struct stat st {};
  return fd >= 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid;
}

bool readableBy(const struct stat& st, const compat::xpc::PeerCredentials& peer) {
  if (peer.uid == 0) return true;
  if (st.st_uid == peer.uid) return (st.st_mode & S_IRUSR) != 0;
  if (st.st_gid == peer.gid) return (st.st_mode & S_IRGRP) != 0;
  return (st.st_mode & S_IROTH) != 0;
}

// Copies the one dependency the child's launch may carry: the library beside the requester's
// own application, readable by the requester, into "resources" beside the program.
std::string copyDependency(XmlDocument& doc, const std::string& requesterExe, const std::string& program,
                           const compat::xpc::PeerCredentials& peer) {
  int files = 0, folders = 0;
  XmlNodeList fileNodes = doc.selectNodes("/action/actionArgs/dependencies/file", &files);
  doc.selectNodes("/action/actionArgs/dependencies/folder", &folders);
  if (folders > 0 || files > 1) return "only the library beside the requester's application may be copied";
  if (files == 0) return {};
  std::string source, destination;
  doc.getValue("source", source, fileNodes[0]);
  doc.getValue("destination", destination, fileNodes[0]);
  const std::string allowed = zuvu::files::programParentFolder(requesterExe) + "/" + kQirFolder + "/" + kQirLibrary;
  if (source != allowed || destination != kQirFolder)
    return "dependency " + source + " -> " + destination + " is not the library beside the requester's application";
  UniqueFd in = openNoLinks(source, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (!in.valid() || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) || !readableBy(st, peer))
    return "dependency " + source + " is not a file the requester may read";
  // Root makes and replaces files only in the requester's own folders, never a file of
  // another user's: the program may be a second name of the requester's executable in a
  // folder that others share.
  UniqueFd programFolder = openNoLinks(folderOf(program), O_DIRECTORY | O_RDONLY);
  if (!ownedBy(programFolder.get(), peer.uid)) return "the folder of " + program + " is not the requester's own";
  const bool made = ::mkdirat(programFolder.get(), kQirFolder, 0755) == 0;
  if (!made && errno != EEXIST) return "dependency folder beside " + program + " could not be made";
  UniqueFd target(::openat(programFolder.get(), kQirFolder, O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (made && target.valid() && ::fchown(target.get(), peer.uid, peer.gid) != 0) target.reset();
  if (!ownedBy(target.get(), peer.uid))
    return "the dependency folder beside " + program + " is not the requester's own";
  struct stat existing {};
  if (::fstatat(target.get(), kQirLibrary, &existing, AT_SYMLINK_NOFOLLOW) == 0 && existing.st_uid != peer.uid)
    return "the dependency beside " + program + " belongs to another user";
  if (!copyInto(in.get(), target.get(), kQirLibrary)) return "dependency " + source + " could not be copied";
  UniqueFd copied(::openat(target.get(), kQirLibrary, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!copied.valid() || ::fchown(copied.get(), peer.uid, peer.gid) != 0)
    return "dependency " + source + " could not be given to the requester";
  return {};
}

}  // namespace

struct Service::Client {
  std::thread thread;
  uid_t uid = 0;
  std::atomic<bool> done{false};
};

bool copyRefusingLinks(const std::string& source, const std::string& destination) {
  UniqueFd in = openNoLinks(source, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (!in.valid() || destination.empty() || destination[0] != '/') return false;
  UniqueFd folder = makeFolderNoLinks(folderOf(destination));
  const std::string name = lastComponent(destination);
  return folder.valid() && !name.empty() && name != ".." && copyInto(in.get(), folder.get(), name);
}

Service::Service()
    : signatureCheck(makerSigned), makeThread([](std::function<void()> body) { return std::thread(std::move(body)); }) {}

Service::~Service() {
  stop_ = true;
  reapFinished(true);
}

bool Service::listenAt(const std::string& socketPath) { return listener_.listenAt(socketPath); }

std::string Service::handleAction(const std::string& actionXml, const compat::xpc::PeerCredentials& peer,
                                  int peerPidFd) {
  XmlDocument doc;
  std::string type;
  if (!doc.loadString(actionXml) || !doc.getValue("/action/actionType", type)) return refuse("unreadable action");
  if (type == "shutdown") {
    // Our own request, from the tool being installed anew: only a root (or the tool's own) user.
    if (peer.uid != 0 && peer.uid != ::geteuid()) return refuse("shutdown from another user");
    stop_ = true;
    return reply(true, "retCode", "0");
  }
  if (type != "createProcess") return refuse("unknown action " + type);

  // Who asks: only the maker's signed installer is served.
  UniqueFd requester;
  std::string requesterPath;
  Stamp requesterStamp;
  if (!openPeerExecutable(peer, peerPidFd, requester, requesterPath, requesterStamp))
    return refuse("the requester's executable cannot be read");
  if (!checkable(requester.get())) return refuse("the requester " + requesterPath + " is too large or sparse to check");
  if (!checkContent(requester.get(), requesterPath, signatureCheck))
    return refuse("the requester " + requesterPath + " does not carry the maker's signature");

  // What runs: opened once, without following links; that descriptor is checked and started.
  std::string processPath;
  doc.getValue("/action/actionArgs/processPath", processPath);
  UniqueFd program = openNoLinks(processPath, O_RDONLY | O_CLOEXEC);
  Stamp checked;
  if (!regularStamp(program.get(), checked)) return refuse("no program at " + processPath + " reachable without links");
  std::vector<std::string> args;
  int count = 0;
  doc.getValues("/action/actionArgs/cmdArgs/cmdArg", args, &count);
  const bool own = checked.sameFile(requesterStamp);
  bool family = false;
  if (!own && !familyInstaller.empty()) {
    UniqueFd installer = openNoLinks(familyInstaller, O_RDONLY | O_CLOEXEC);
    Stamp installerStamp;
    family = regularStamp(installer.get(), installerStamp) && checked.sameFile(installerStamp);
  }
  if (!own && !family)
    return refuse(processPath + " is neither the requester's executable nor the family installer");
  if (own ? !childArguments(args) : args != std::vector<std::string>{kBlessHelperArgument})
    return refuse("arguments not allowed for " + processPath);
  if (!checkable(program.get())) return refuse(processPath + " is too large or sparse to check");
  if (!checkContent(program.get(), processPath, signatureCheck))
    return refuse(processPath + " does not carry the maker's signature");

  int dependencies = 0;
  doc.selectNodes("/action/actionArgs/dependencies/*", &dependencies);
  if (family && dependencies > 0) return refuse("the family installer takes no dependencies");
  if (own) {
    const std::string refusal = copyDependency(doc, requesterPath, processPath, peer);
    if (!refusal.empty()) return refuse(refusal);
  }

  // A running program cannot be written; one that nobody runs any more shows a change here.
  Stamp now;
  if (!regularStamp(program.get(), now) || !now.sameContent(checked) || !stillThere(peerPidFd))
    return refuse(processPath + " changed while it was checked");
  std::vector<std::string> argv{processPath};
  argv.insert(argv.end(), args.begin(), args.end());
  zuvu::proc::SpawnOptions options;
  options.execFd = program.get();
  options.extraEnv = zuvu::proc::platformEnvironment();
  options.extraEnv.push_back(std::string(kRequesterUidEnv) + "=" + std::to_string(peer.uid));
  const pid_t pid = zuvu::proc::spawnWith(argv, options);
  if (pid < 0) return refuse("could not start " + processPath);
  std::string waitText;
  doc.getValue("/action/actionArgs/waitForFinish", waitText);
  if (StringUtils::toLower(waitText) == "true") {
    int status = 0;
    bool signaled = false;
    if (!zuvu::proc::waitStatus(pid, status, signaled)) return refuse("lost " + processPath);
    return reply(true, "retCode", std::to_string(signaled ? -status : status));
  }
  zuvu::proc::reapInBackground(pid);
  return reply(true, "retCode", "0");
}

namespace {

int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool served(const std::string& answer) {
  return answer.find(std::string("<result>") + kSuccess + "</result>") != std::string::npos;
}

}  // namespace

void Service::noteActivity() { lastActivityMs_ = steadyMs(); }

void Service::serveConnection(int fd) {
  UniqueFd connection(fd);
  compat::xpc::PeerCredentials peer;
  if (!compat::xpc::peerCredentials(fd, peer)) return;
  // A handle on the very process that connected, so that a pid reused later is told apart.
  UniqueFd peerPidFd;
  int pidFd = -1;
  socklen_t length = sizeof pidFd;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidFd, &length) == 0) peerPidFd.reset(pidFd);
  // The connection must bring a whole frame that is served before this moment, again and again.
  int64_t deadline = steadyMs() + connectionIdleMs;
  while (!stop_) {
    int slice = kAcceptSliceMs, frame = frameMs;
    if (connectionIdleMs >= 0) {
      const int64_t left = deadline - steadyMs();
      if (left <= 0) break;
      slice = static_cast<int>(std::min<int64_t>(slice, left));
      if (frame < 0 || frame > left) frame = static_cast<int>(left);
    }
    std::string body;
    const compat::xpc::Receive got = compat::xpc::receiveFrame(fd, body, slice, frame);
    if (got == compat::xpc::Receive::kClosed) break;
    if (got == compat::xpc::Receive::kTimedOut) continue;
    std::string answer;
    ++busy_;
    try {
      answer = handleAction(body, peer, peerPidFd.get());
    } catch (const std::exception& e) {
      answer = refuse(std::string("the action failed: ") + e.what());
    }
    if (served(answer)) {
      noteActivity();
      deadline = steadyMs() + connectionIdleMs;
    }
    --busy_;
    if (!compat::xpc::sendFrame(fd, answer)) break;
  }
}

void Service::reapFinished(bool all) {
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (all || (*it)->done) {
      if ((*it)->thread.joinable()) (*it)->thread.join();
      it = clients_.erase(it);
    } else {
      ++it;
    }
  }
}

void Service::run(int idleMs) {
  noteActivity();
  while (!stop_) {
    const int fd = listener_.accept(kAcceptSliceMs);
    reapFinished(false);
    if (fd >= 0) {
      compat::xpc::PeerCredentials peer;
      if (!compat::xpc::peerCredentials(fd, peer)) {
        ::close(fd);
        continue;
      }
      int held = 0;
      for (const auto& client : clients_) held += client->uid == peer.uid;
      if (static_cast<int>(clients_.size()) >= maxClients) {
        HT_LOG(zuvu::LOG_LEVEL_ERROR, "Refused a connection: %d clients are served already", maxClients);
        ::close(fd);
        continue;
      }
      if (held >= maxClientsPerUid) {
        HT_LOG(zuvu::LOG_LEVEL_ERROR, "Refused a connection: uid %d holds %d connections already",
               static_cast<int>(peer.uid), held);
        ::close(fd);
        continue;
      }
      auto client = std::make_unique<Client>();
      client->uid = peer.uid;
      Client* raw = client.get();
      try {
        client->thread = makeThread([this, fd, raw] {
          serveConnection(fd);
          raw->done = true;
        });
      } catch (const std::system_error& e) {
        HT_LOG(zuvu::LOG_LEVEL_ERROR, "Refused a connection: no thread to serve it (%s)", e.what());
        ::close(fd);
        continue;
      }
      clients_.push_back(std::move(client));
    }
    // Only actions keep the tool: connections held open, served or not, do not.
    if (busy_ > 0) noteActivity();
    if (idleMs >= 0 && steadyMs() - lastActivityMs_ > idleMs) break;
  }
  stop_ = true;
  listener_.close();
  reapFinished(true);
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
    if (!copyRefusingLinks(self, installed)) {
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
