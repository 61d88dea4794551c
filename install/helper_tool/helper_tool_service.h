// The privileged helper tool itself: a root service on a Unix socket that runs "createProcess"
// actions. It trusts no word of the request about who asks: the kernel names the peer, whose
// executable must carry the maker's code signature; the program to run must be that very
// executable (with the elevated child's arguments) or the installed family installer (with
// "--mode=blessHelper"). What is checked is what runs: the program is opened once, without
// following a link, copied through that descriptor into a folder only root can enter, and that
// copy is checked and executed (under the name asked for); a refusal leaves no copy behind.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "compat/platform/owned_fd.h"
#include "compat/xpc/xpc.h"

namespace install::helper_tool {

class Service {
 public:
  Service();
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Listens at socketPath; false when it cannot.
  bool listenAt(const std::string& socketPath);
  // Serves connections, one thread each, until a shutdown action or until idleMs pass with no
  // action served or being served (-1: no idle end); connections held open, and waits for a
  // started program to finish, do not count (such a wait then gives up).
  void run(int idleMs);
  // The reply to one action from peer. peerPidFd, when >= 0, is a pidfd of the peer taken at
  // connect time: a peer that has gone (its pid perhaps reused) is refused. One requester (uid)
  // has at most one elevated installer running, and one family installer run (whose place
  // outlives the tool): a further one is refused while it runs; a child that cannot be followed
  // to its end is ended and refused. What starts is told its requester (kRequesterUidEnv),
  // whose it is. With
  // waitForFinish the reply waits for the program's end, at most childWaitMs and never past
  // the tool's own end.
  std::string handleAction(const std::string& actionXml, const compat::xpc::PeerCredentials& peer,
                           int peerPidFd = -1);

  // The family installer, which a checked peer may have run with "--mode=blessHelper".
  std::string familyInstaller;
  // True when the file at path (a private copy of what is checked, its signature beside it)
  // carries the maker's signature; tests replace it.
  std::function<bool(const std::string& path)> signatureCheck;
  // Limits that keep one client from holding the tool: the time a begun frame may take, the
  // time a connection may go without a served action (from its start, or its last served
  // action; a refused one does not renew it, but the time root spends on any action is never
  // counted), how many connections are served at once, how many of them one user may hold, and
  // how long a reply waits for the program it started (waitForFinish).
  int frameMs = 10000;
  int connectionIdleMs = 5000;
  int maxClients = 16;
  int maxClientsPerUid = 4;
  int64_t childWaitMs = 10 * 60 * 1000;
  // Makes the thread that serves one connection; tests replace it to make it fail.
  std::function<std::thread(std::function<void()>)> makeThread;
  // Milliseconds on a steady clock, by which the limits above are kept; tests replace it.
  std::function<int64_t()> clockMs;

 private:
  struct Client;
  void serveConnection(int fd);
  void reapFinished(bool all);
  void noteActivity();
  bool takeChildPlace(uid_t uid);
  // Holds uid's place for the started child pid (pid <= 0: frees it). False, with errno and the
  // place free, when the child cannot be followed to its end.
  bool settleChildPlace(uid_t uid, pid_t pid);
  compat::xpc::Listener listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> busy_{0};                  // actions being handled now
  std::atomic<int> waiting_{0};               // of them, those waiting for a started program
  std::atomic<int64_t> lastActivityMs_{0};    // steady clock, when the last action was served
  std::list<std::unique_ptr<Client>> clients_;
  std::mutex childrenMutex_;
  // Each requester's elevated installer: a pidfd, readable once it has ended (none while it starts).
  std::map<uid_t, compat::OwnedFd> children_;
};

// Copies the regular file at source to destination (absolute paths), replacing a regular file
// there. Every component of both paths is opened without following a link; a missing folder
// of the destination is made. False on any failure.
bool copyRefusingLinks(const std::string& source, const std::string& destination);

// The tool's entry: "--install" installs this executable as the privileged helper tool and
// starts it; "--serve [--idle-ms=N]" serves.
int toolMain(int argc, char** argv);

}  // namespace install::helper_tool
