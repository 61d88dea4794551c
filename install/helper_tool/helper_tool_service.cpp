#include "install/helper_tool/helper_tool_service.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstring>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "compat/platform/no_links.h"
#include "compat/platform/owned_fd.h"
#include "compat/platform/paths.h"
#include "foundation/crypto/crypt_utils.h"
#include "foundation/files/private_copy.h"
#include "foundation/files/program_folder.h"
#include "foundation/log/log_levels.h"
#include "foundation/log/log_sink.h"
#include "foundation/process/spawn.h"
#include "foundation/strings/string_utils.h"
#include "foundation/xml/xml_document.h"
#include "install/helper_tool/helper_tool_protocol.h"

// Older headers lack the option that names the connecting process by a pidfd.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace install::helper_tool {
namespace {

using compat::OwnedFd;
namespace fs = std::filesystem;

constexpr const char* kModule = "VURedidoRodo";
constexpr int kAcceptSliceMs = 200;
constexpr int kDefaultIdleMs = 120000;
constexpr int kStartWaitMs = 5000;
constexpr const char* kSignatureSuffix = ".p7s";
// Where the private copies that root checks and starts are made, each in a folder of its own.
constexpr const char* kCopyBase = "/tmp";
constexpr size_t kGuidLength = 36;
constexpr size_t kMaxLocaleLength = 32;

#define HT_LOG(level, ...) zuvu::utilLog(nullptr, kModule, level, __VA_ARGS__)

int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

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

// Opens the regular file at an absolute path for reading, following no link anywhere on the way
// from "/" nor at the name, and never waiting on a FIFO or device; -1 with errno otherwise.
int openFileNoLinks(const std::string& path) {
  const fs::path p(path);
  if (!p.is_absolute() || !p.has_filename()) {
    errno = EINVAL;
    return -1;
  }
  OwnedFd folder(compat::nolinks::openFolderBelow("/", p.parent_path().relative_path().string(), false, 0));
  return folder.get() < 0 ? -1 : zuvu::files::openRegularFileAt(folder.get(), p.filename().string());
}

// The identity of an open file: what the requester runs and what it asks to start are compared
// by it.
struct Stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  bool sameFile(const Stamp& o) const { return dev == o.dev && ino == o.ino; }
};

bool regularStamp(int fd, Stamp& out) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  out = {st.st_dev, st.st_ino};
  return true;
}

// A private copy in a folder only root can enter; removed, with its folder, when it goes.
class PrivateCopy {
 public:
  PrivateCopy() = default;
  PrivateCopy(const PrivateCopy&) = delete;
  PrivateCopy& operator=(const PrivateCopy&) = delete;
  ~PrivateCopy() { remove(); }
  void remove() {
    zuvu::files::removePrivateCopy(path, kSignatureSuffix);
    path.clear();
  }
  std::string path;
};

// Copies the content behind fd, with the signature that lies beside path, into a private copy
// and checks that copy. The refusal (naming the file as `what`), or empty when the check
// passed; the copy then stays for the caller to start. A signature that is not a regular file,
// or that is too large or sparse, refuses before a byte is written, and a refusal leaves
// nothing behind.
std::string checkedCopy(int fd, const std::string& path, const std::string& what,
                        const std::function<bool(const std::string&)>& check, PrivateCopy& copy) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !zuvu::files::copyableFile(st)) return what + " is too large or sparse to check";
  OwnedFd signature(openFileNoLinks(path + kSignatureSuffix));
  if (signature.get() < 0 && errno != ENOENT) return "the signature of " + what + " is not a regular file";
  if (signature.get() >= 0 &&
      (::fstat(signature.get(), &st) != 0 || !zuvu::files::copyableFile(st, zuvu::files::kMaxSignatureBytes)))
    return "the signature of " + what + " is too large or sparse to check";
  copy.path = zuvu::files::makePrivateCopyOf(fd, fs::path(path).filename().string(), signature.get(), kCopyBase,
                                             kSignatureSuffix);
  if (copy.path.empty()) return what + " could not be copied for its check";
  if (!check || !check(copy.path)) return what + " does not carry the maker's signature";
  return {};
}

// True unless the process behind the pidfd has ended.
bool stillThere(int peerPidFd) { return peerPidFd < 0 || ::syscall(SYS_pidfd_send_signal, peerPidFd, 0, nullptr, 0) == 0; }

// True once the process behind the pidfd has ended (reaped or not).
bool ended(int pidFd) {
  pollfd p{pidFd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// The peer's executable as the kernel links it, opened, with its path. False when it cannot
// be read or the peer has gone since it connected (its pid may name another process now).
bool openPeerExecutable(const compat::xpc::PeerCredentials& peer, int peerPidFd, OwnedFd& fd, std::string& path,
                        Stamp& stamp) {
  if (peer.pid <= 0) return false;
  const std::string link = "/proc/" + std::to_string(peer.pid) + "/exe";
  fd.reset(::open(link.c_str(), O_RDONLY | O_CLOEXEC));
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
  if (n <= 0 || !regularStamp(fd.get(), stamp)) return false;
  path.assign(buffer, static_cast<size_t>(n));
  return stillThere(peerPidFd);
}

// Takes the requester's place for a family installer run: a file of root's, one per requester,
// in a folder only root can enter beside the tool's socket, locked for as long as the run holds
// it open (it is the run's standard input). The lock outlives this tool, which a family
// installer run replaces when it blesses the tool anew. The refusal, or empty with the place
// held in `place`.
std::string takeFamilyPlace(uid_t uid, OwnedFd& place) {
  const std::string folderPath = compat::paths::machine(std::string("/private/var/run/") + kLabel + ".family");
  OwnedFd folder(compat::nolinks::openFolder(folderPath, true, 0700));
  struct stat st {};
  if (folder.get() < 0 || ::fstat(folder.get(), &st) != 0 || st.st_uid != 0 || (st.st_mode & 077) != 0)
    return "the family installer's places are not root's alone";
  place.reset(compat::nolinks::openFileAt(folder.get(), std::to_string(uid), O_RDONLY | O_CREAT, 0600));
  if (place.get() < 0) return "the family installer's place for this user cannot be opened";
  if (::flock(place.get(), LOCK_EX | LOCK_NB) != 0) {
    const bool held = errno == EWOULDBLOCK;
    place.reset();
    return held ? "the family installer started for this user still runs"
                : "the family installer's place for this user cannot be taken";
  }
  return {};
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
  OwnedFd in(openFileNoLinks(source));
  struct stat st {};
  if (in.get() < 0 || ::fstat(in.get(), &st) != 0 || !readableBy(st, peer))
    return "dependency " + source + " is not a file the requester may read";
  // Root makes and replaces files only in the requester's own folders, never a file of
  // another user's: the program may be a second name of the requester's executable in a
  // folder that others share.
  OwnedFd programFolder(compat::nolinks::openFolderBelow("/", fs::path(program).parent_path().relative_path().string(),
                                                         false, 0));
  if (!ownedBy(programFolder.get(), peer.uid)) return "the folder of " + program + " is not the requester's own";
  // A folder root makes is root's, private and empty until it is handed over through the
  // descriptor checked here: one the requester swapped in at the name meanwhile is not.
  const bool made = ::mkdirat(programFolder.get(), kQirFolder, 0700) == 0;
  if (!made && errno != EEXIST) return "dependency folder beside " + program + " could not be made";
  OwnedFd target(::openat(programFolder.get(), kQirFolder, O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (made && (!compat::nolinks::isNewPrivateFolder(target.get(), 0) || ::fchown(target.get(), peer.uid, peer.gid) != 0 ||
               ::fchmod(target.get(), 0755) != 0))
    return "the dependency folder made beside " + program + " was replaced before it was handed over";
  if (!ownedBy(target.get(), peer.uid)) return "the dependency folder beside " + program + " is not the requester's own";
  struct stat existing {};
  if (::fstatat(target.get(), kQirLibrary, &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
      (existing.st_uid != peer.uid || !S_ISREG(existing.st_mode) || ::unlinkat(target.get(), kQirLibrary, 0) != 0))
    return "the dependency beside " + program + " belongs to another user or is no file";
  // The copy is handed over through the very descriptor that writes it.
  OwnedFd out(compat::nolinks::openFileAt(target.get(), kQirLibrary, O_WRONLY | O_CREAT | O_EXCL, st.st_mode & 0755));
  if (out.get() < 0 || ::fchown(out.get(), peer.uid, peer.gid) != 0)
    return "dependency " + source + " could not be given to the requester";
  if (!zuvu::files::copyOpenFileTo(in.get(), out.get())) return "dependency " + source + " could not be copied";
  return {};
}

}  // namespace

struct Service::Client {
  std::thread thread;
  uid_t uid = 0;
  std::atomic<bool> done{false};
};

bool copyRefusingLinks(const std::string& source, const std::string& destination) {
  OwnedFd in(openFileNoLinks(source));
  const fs::path to(destination);
  const std::string name = to.filename().string();
  if (in.get() < 0 || !to.is_absolute() || name.empty() || name == "..") return false;
  const std::string folderPath = to.parent_path().relative_path().string();
  OwnedFd folder(compat::nolinks::openFolderBelow("/", folderPath, false, 0));
  if (folder.get() < 0 && errno == ENOENT) {
    // Made as the system's folders are, then reached again without following a link.
    OwnedFd made(compat::nolinks::openFolder(to.parent_path().string(), true, 0755));
    if (made.get() >= 0) folder.reset(compat::nolinks::openFolderBelow("/", folderPath, false, 0));
  }
  if (folder.get() < 0) return false;
  struct stat existing {};
  if (::fstatat(folder.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
      (!S_ISREG(existing.st_mode) || ::unlinkat(folder.get(), name.c_str(), 0) != 0))
    return false;
  return zuvu::files::copyOpenFile(in.get(), folder.get(), name);
}

Service::Service()
    : signatureCheck(makerSigned),
      makeThread([](std::function<void()> body) { return std::thread(std::move(body)); }),
      clockMs(steadyMs) {}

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
  OwnedFd requester;
  std::string requesterPath;
  Stamp requesterStamp;
  if (!openPeerExecutable(peer, peerPidFd, requester, requesterPath, requesterStamp))
    return refuse("the requester's executable cannot be read");
  {
    PrivateCopy requesterCopy;
    const std::string refusal =
        checkedCopy(requester.get(), requesterPath, "the requester " + requesterPath, signatureCheck, requesterCopy);
    if (!refusal.empty()) return refuse(refusal);
  }

  // What runs: opened once, without following links, and copied where only root can change it;
  // that copy is checked and started, whatever the path names by then.
  std::string processPath;
  doc.getValue("/action/actionArgs/processPath", processPath);
  OwnedFd program(openFileNoLinks(processPath));
  Stamp checked;
  if (!regularStamp(program.get(), checked)) return refuse("no program at " + processPath + " reachable without links");
  std::vector<std::string> args;
  int count = 0;
  doc.getValues("/action/actionArgs/cmdArgs/cmdArg", args, &count);
  const bool own = checked.sameFile(requesterStamp);
  bool family = false;
  if (!own && !familyInstaller.empty()) {
    OwnedFd installer(openFileNoLinks(familyInstaller));
    Stamp installerStamp;
    family = regularStamp(installer.get(), installerStamp) && checked.sameFile(installerStamp);
  }
  if (!own && !family)
    return refuse(processPath + " is neither the requester's executable nor the family installer");
  if (own ? !childArguments(args) : args != std::vector<std::string>{kBlessHelperArgument})
    return refuse("arguments not allowed for " + processPath);
  // One installation runs at a time: a requester's second elevated installer would only let
  // that user hold more of root's processes.
  struct ChildPlace {
    Service* service = nullptr;
    uid_t uid = 0;
    ~ChildPlace() {
      if (service) service->settleChildPlace(uid, -1);
    }
  } place;
  if (own) {
    if (!takeChildPlace(peer.uid)) return refuse("an elevated installer started for this user still runs");
    place.service = this;
    place.uid = peer.uid;
  }
  // The family installer's hand-over starts the desktop application for its console user, its
  // requester (kRequesterUidEnv): one run at a time per requester.
  OwnedFd familyPlace;
  if (family) {
    const std::string placeRefusal = takeFamilyPlace(peer.uid, familyPlace);
    if (!placeRefusal.empty()) return refuse(placeRefusal);
  }
  PrivateCopy programCopy;
  const std::string refusal = checkedCopy(program.get(), processPath, processPath, signatureCheck, programCopy);
  if (!refusal.empty()) return refuse(refusal);

  int dependencies = 0;
  doc.selectNodes("/action/actionArgs/dependencies/*", &dependencies);
  if (family && dependencies > 0) return refuse("the family installer takes no dependencies");
  if (own) {
    const std::string dependencyRefusal = copyDependency(doc, requesterPath, processPath, peer);
    if (!dependencyRefusal.empty()) return refuse(dependencyRefusal);
  }

  // The program keeps the name it was asked by (its bundle lies there) while what runs is the
  // checked copy; once started, the copy is no longer needed.
  OwnedFd start(::open(programCopy.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (start.get() < 0) return refuse("could not start " + processPath);
  std::vector<std::string> argv{processPath};
  argv.insert(argv.end(), args.begin(), args.end());
  // Root's checked private copy, started through its descriptor.
  zuvu::proc::SpawnOptions options(zuvu::proc::RunAs::kRoot);
  options.execFd = start.get();
  options.stdinFd = familyPlace.get();
  options.extraEnv = zuvu::proc::platformEnvironment();
  options.extraEnv.push_back(std::string(kRequesterUidEnv) + "=" + std::to_string(peer.uid));
  const pid_t pid = zuvu::proc::spawnWith(argv, options);
  programCopy.remove();
  if (pid < 0) return refuse("could not start " + processPath);
  if (place.service) {
    place.service = nullptr;
    if (!settleChildPlace(peer.uid, pid)) {
      // A child the rule cannot follow would leave the requester's place free at once: it ends
      // here instead.
      const int error = errno;
      ::kill(pid, SIGKILL);
      zuvu::proc::reapInBackground(pid);
      return refuse("the elevated installer cannot be followed to its end (" + std::string(std::strerror(error)) +
                    "), so it was ended");
    }
  }
  std::string waitText;
  doc.getValue("/action/actionArgs/waitForFinish", waitText);
  if (StringUtils::toLower(waitText) == "true") {
    int status = 0;
    bool signaled = false;
    // The requester's program may run as long as the requester keeps it busy: the wait neither
    // keeps the tool from its end nor outlasts its bound.
    ++waiting_;
    const zuvu::proc::WaitEnd end =
        zuvu::proc::waitWithin(pid, childWaitMs, [this] { return stop_.load(); }, status, signaled);
    --waiting_;
    if (end == zuvu::proc::WaitEnd::kGaveWay) return refuse(processPath + " still runs as the tool ends");
    if (end == zuvu::proc::WaitEnd::kTimedOut) return refuse(processPath + " did not finish in time");
    if (status == -1 && !signaled) return refuse("lost " + processPath);
    return reply(true, "retCode", std::to_string(signaled ? -status : status));
  }
  zuvu::proc::reapInBackground(pid);
  return reply(true, "retCode", "0");
}

bool Service::takeChildPlace(uid_t uid) {
  std::lock_guard<std::mutex> lock(childrenMutex_);
  const auto it = children_.find(uid);
  if (it != children_.end()) {
    if (!it->second.valid() || !ended(it->second.get())) return false;
    children_.erase(it);
  }
  children_.emplace(uid, OwnedFd());
  return true;
}

bool Service::settleChildPlace(uid_t uid, pid_t pid) {
  // Taken before the child can be reaped, so the pid is still the child's.
  OwnedFd pidFd(pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1);
  const int error = errno;
  const bool followed = pidFd.valid();
  std::lock_guard<std::mutex> lock(childrenMutex_);
  if (followed)
    children_[uid] = std::move(pidFd);
  else
    children_.erase(uid);
  errno = error;
  return pid <= 0 || followed;
}

namespace {

bool served(const std::string& answer) {
  return answer.find(std::string("<result>") + kSuccess + "</result>") != std::string::npos;
}

}  // namespace

void Service::noteActivity() { lastActivityMs_ = clockMs(); }

void Service::serveConnection(int fd) {
  OwnedFd connection(fd);
  compat::xpc::PeerCredentials peer;
  if (!compat::xpc::peerCredentials(fd, peer)) return;
  // A handle on the very process that connected, so that a pid reused later is told apart.
  OwnedFd peerPidFd;
  int pidFd = -1;
  socklen_t length = sizeof pidFd;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidFd, &length) == 0) peerPidFd.reset(pidFd);
  // The connection must bring a whole frame that is served before this moment, again and again.
  int64_t deadline = clockMs() + connectionIdleMs;
  while (!stop_) {
    int slice = kAcceptSliceMs, frame = frameMs;
    if (connectionIdleMs >= 0) {
      const int64_t left = deadline - clockMs();
      if (left <= 0) break;
      slice = static_cast<int>(std::min<int64_t>(slice, left));
      if (frame < 0 || frame > left) frame = static_cast<int>(left);
    }
    std::string body;
    const compat::xpc::Receive got = compat::xpc::receiveFrame(fd, body, slice, frame);
    if (got == compat::xpc::Receive::kClosed) break;
    if (got == compat::xpc::Receive::kTimedOut) continue;
    std::string answer;
    const int64_t began = clockMs();
    ++busy_;
    try {
      answer = handleAction(body, peer, peerPidFd.get());
    } catch (const std::exception& e) {
      answer = refuse(std::string("the action failed: ") + e.what());
    }
    if (served(answer)) {
      noteActivity();
      deadline = clockMs() + connectionIdleMs;
    } else {
      // Only the requester's own idle time counts: root's time on its request does not.
      deadline += clockMs() - began;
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
    // Only actions keep the tool: connections held open, served or not, and waits for what an
    // action started do not.
    if (busy_ > waiting_) noteActivity();
    if (idleMs >= 0 && clockMs() - lastActivityMs_ > idleMs) break;
  }
  stop_ = true;
  listener_.close();
  reapFinished(true);
}

int toolMain(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--serve") {
    // The console setting it was blessed with is its blesser's: what it starts takes its
    // requester's (kRequesterUidEnv) instead.
    ::unsetenv("COMPAT_CONSOLE_USER");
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
  OwnedFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  // The installed tool, root's own copy.
  zuvu::proc::SpawnOptions options(zuvu::proc::RunAs::kRoot);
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
