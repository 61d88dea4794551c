/*
 * Talks to the privileged helper tool over a local socket: each request is an XML action sent as
 * one frame, and the reply comes back as one frame on the same connection. Each connection has a
 * reader thread that receives frames and hands each one to the single request in flight, recorded
 * in a shared Pending whose event wakes the sender. sendMessageToHelperTool serialises requests
 * under a named lock, drops a connection that failed or timed out, and connects again on demand.
 * blessHelper installs the tool through pkexec, or directly as root, and
 * reBlessHelperToolUsingBOSK asks the running tool to start the family installer.
 */
#include "install/helper_tool/helper_tool_communicator.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "app/context/app_log.h"
#include "compat/platform/clock.h"
#include "compat/platform/paths.h"
#include "compat/platform/settings.h"
#include "compat/xpc/xpc.h"
#include "foundation/files/file_utils.h"
#include "foundation/log/log_levels.h"
#include "foundation/process/spawn.h"
#include "foundation/strings/string_utils.h"
#include "foundation/system/os_info.h"
#include "foundation/threads/events.h"
#include "foundation/threads/mutex.h"
#include "foundation/xml/xml_document.h"
#include "install/helper_tool/helper_tool_protocol.h"

namespace install {
namespace {

constexpr const char* kModule = "HelperToolCommunicator";
constexpr const char* kLockName = "OLUC.EM.HELPERTOOLINTF.LOCK.ID";
// A request not marked waitForFinish gives up after 60 s without a reply.
constexpr int kReplyTimeoutMs = 60000;
// Only a root process gets this many tries; a pkexec run gets one, because each try would prompt
// again.
constexpr int kBlessAttempts = 6;
constexpr int kBlessPauseMs = 100;
constexpr const char* kZeroWidthSpace = "\xE2\x80\x8B";

#define HT_LOG(level, ...) qevLog(kModule, level, nullptr, __VA_ARGS__)

// Adds one element per pair with source and destination children, in the order of the pairs; an
// empty list adds nothing.
void addPairs(XmlDocument& doc, XmlNode parent, const char* element, const PathPairs& pairs) {
  for (const auto& [source, destination] : pairs) {
    XmlNode node = nullptr;
    doc.addChildAndGetNode(element, "", parent, node);
    doc.addChild("source", source, node);
    doc.addChild("destination", destination, node);
  }
}

}  // namespace

// One request waiting for its reply. Shared with the connection's reader, so a reply that
// comes after the request gave up lands in a record that still exists.
struct HelperToolCommunicator::Pending {
  // The event is created with the record and destroyed with it; shared ownership keeps it alive
  // for whichever of sender or reader is last.
  Pending() : event(CreateEvnt()) {}
  ~Pending() { DestroyEvent(event); }
  ZUVU_Event_t* event;
  // Stays kHelperNotSuccess when the reply parses but its /output/result is missing or is not the
  // success value.
  int32_t status = kHelperNotSuccess;
  std::string reply = helper_tool::kDefaultReply;
};

// One connection and its reader thread, which plays the connection's reply queue.
struct HelperToolCommunicator::Connection {
  int fd = -1;
  std::thread reader;
  std::mutex mutex;                  // guards pending and broken
  std::shared_ptr<Pending> pending;  // the request in flight, if any
  bool broken = false;               // the reader saw the connection fail: drop it
  std::atomic<bool> closing{false};  // this side ends it: no invalidation to report

  // Blocks on each frame with no time-out; only a failed receive, including one caused by close's
  // shutdown, ends the loop.
  void readLoop() {
    for (;;) {
      std::string body;
      const compat::xpc::Receive got = compat::xpc::receiveFrame(fd, body, -1);
      std::lock_guard<std::mutex> lock(mutex);
      // Moving the record out means each request is answered by the first frame only, and later
      // frames find nothing and are skipped.
      std::shared_ptr<Pending> request = std::move(pending);
      if (got != compat::xpc::Receive::kFrame) {
        // broken tells the next sender to drop this connection; the request in flight, if any, is
        // woken with kHelperCallFailed rather than left to time out.
        broken = true;
        if (!closing) HT_LOG(zuvu::LOG_LEVEL_ERROR, "connection with helper tool invalidated");
        if (request) {
          HT_LOG(zuvu::LOG_LEVEL_ERROR, "sendMessageToHelperTool ERROR %s:%d", "connection interrupted", 4097);
          request->status = kHelperCallFailed;
          SetEvnt(request->event);
        }
        return;
      }
      if (!request) continue;  // a reply nobody waits for any more
      request->reply = body;
      HT_LOG(zuvu::LOG_LEVEL_TRACE, "sendMessageToHelperTool: Response %s!!", body.c_str());
      XmlDocument doc;
      std::string result;
      if (!doc.loadString(body)) {
        HT_LOG(zuvu::LOG_LEVEL_ERROR, "sendMessageToHelperTool initWithXMLString failed for string %s", body.c_str());
        request->status = kHelperNotSuccess;
      } else if (doc.getValue("/output/result", result) && result == helper_tool::kSuccess) {
        HT_LOG(zuvu::LOG_LEVEL_TRACE, "sendMessageToHelperTool: Success!!");
        request->status = kHelperSuccess;
      }
      SetEvnt(request->event);
    }
  }

  // The order matters: shutdown wakes the blocked receive, join waits for the reader to leave
  // readLoop, and only then is the descriptor closed, so the reader never touches a descriptor
  // number that may already be reused.
  void close() {
    closing = true;
    ::shutdown(fd, SHUT_RDWR);  // ends the reader's wait
    if (reader.joinable()) reader.join();
    ::close(fd);
  }
};

HelperToolCommunicator& HelperToolCommunicator::getInstance() {
  // A function-local static built on first use; its destructor disconnects at program exit.
  static HelperToolCommunicator instance;
  return instance;
}

HelperToolCommunicator::HelperToolCommunicator() : helperToolLock_(std::make_unique<ZUVUUtils::Mutex>(kLockName)) {}

HelperToolCommunicator::~HelperToolCommunicator() { disconnect(); }

// The connection is taken out under the lock but closed outside it, so the reader's join does not
// hold connectionMutex_ and block other threads' connects.
void HelperToolCommunicator::disconnect() {
  std::shared_ptr<Connection> old;
  {
    std::lock_guard<std::mutex> lock(connectionMutex_);
    old = std::move(connection_);
  }
  if (old) old->close();
}

// Builds an action element holding actionType createProcess and an actionArgs element with cmdArgs
// (one cmdArg per argument, in order), processPath and waitForFinish. For example, path /x with
// arguments {-a} and no pairs gives cmdArgs with a single cmdArg -a and waitForFinish false. A
// dependencies element with file and folder pairs is added only when at least one list is
// non-empty.
std::string HelperToolCommunicator::buildCreateProcessXml(const std::string& processPath,
                                                          const std::vector<std::string>& arguments,
                                                          bool waitForFinish, const PathPairs& files,
                                                          const PathPairs& folders) {
  XmlDocument doc;
  doc.loadString("<action></action>");
  XmlNode root = nullptr, actionArgs = nullptr, cmdArgs = nullptr;
  doc.getRootNode(root);
  doc.addChild("actionType", "createProcess", root);
  doc.addChildAndGetNode("actionArgs", "", root, actionArgs);
  doc.addChildAndGetNode("cmdArgs", "", actionArgs, cmdArgs);
  doc.addChild("processPath", processPath, actionArgs);
  doc.addChild("waitForFinish", waitForFinish ? "true" : "false", actionArgs);
  for (const std::string& argument : arguments) doc.addChild("cmdArg", argument, cmdArgs);
  if (!files.empty() || !folders.empty()) {
    XmlNode dependencies = nullptr;
    doc.addChildAndGetNode("dependencies", "", actionArgs, dependencies);
    addPairs(doc, dependencies, "file", files);
    addPairs(doc, dependencies, "folder", folders);
  }
  std::string text;
  doc.toString(text);
  return text;
}

int32_t HelperToolCommunicator::launchProcessViaHelperTool(const std::string& processPath,
                                                           const std::vector<std::string>& arguments,
                                                           bool waitForFinish, std::string& reply,
                                                           const PathPairs& files, const PathPairs& folders) {
  HT_LOG(zuvu::LOG_LEVEL_INFO, "Method Entry: launchProcessViaHelperTool path = %s", processPath.c_str());
  const std::string xml = buildCreateProcessXml(processPath, arguments, waitForFinish, files, folders);
  HT_LOG(zuvu::LOG_LEVEL_INFO, "Inside launchProcessViaHelperTool | Action request passed to VURedidoRodo: %s%s",
         kZeroWidthSpace, xml.c_str());
  // Goes through the singleton to the service named by helper_tool::kLabel; the status and reply
  // are passed back unchanged.
  const int32_t status = getInstance().sendMessageToHelperTool(xml, reply, helper_tool::kLabel);
  HT_LOG(zuvu::LOG_LEVEL_INFO,
         "Inside launchProcessViaHelperTool | Status:%d & Response XML recevied from VURedidoRodo: %s%s", status,
         kZeroWidthSpace, reply.c_str());
  return status;
}

void HelperToolCommunicator::connectToHelperTool(const std::string& serviceName) {
  HT_LOG(zuvu::LOG_LEVEL_TRACE, "Inside connectToHelperTool");
  std::lock_guard<std::mutex> lock(connectionMutex_);
  // An existing connection is reused as it is; a failed one must be dropped first, which
  // sendMessageToHelperTool does.
  if (connection_) return;
  HT_LOG(zuvu::LOG_LEVEL_TRACE, "Not connected with tool, establishing connection");
  const std::string path = socketPathOverride.empty() ? compat::xpc::servicePath(serviceName) : socketPathOverride;
  const int fd = compat::xpc::connectTo(path);
  if (fd < 0) return;
  // The privileged service must be root's; one of our own user's grants nothing we lack.
  compat::xpc::PeerCredentials peer;
  // The peer must be root or this process's effective user; any other owner, or credentials that
  // cannot be read, closes the descriptor and leaves no connection.
  if (!compat::xpc::peerCredentials(fd, peer) || (peer.uid != 0 && peer.uid != ::geteuid())) {
    HT_LOG(zuvu::LOG_LEVEL_ERROR, "The helper tool's service at %s belongs to uid %d; not connecting", path.c_str(),
           static_cast<int>(peer.uid));
    ::close(fd);
    return;
  }
  auto connection = std::make_shared<Connection>();
  connection->fd = fd;
  // The reader keeps a raw pointer; the Connection outlives it because every owner ends it through
  // close, which joins the reader before the last reference goes.
  connection->reader = std::thread([raw = connection.get()] { raw->readLoop(); });
  connection_ = std::move(connection);
}

int32_t HelperToolCommunicator::sendMessageToHelperTool(const std::string& actionXml, std::string& reply,
                                                        const std::string& serviceName) {
  HT_LOG(zuvu::LOG_LEVEL_INFO, "Method Entry: sendMessageToHelperTool inactionXML = %s with helper %s",
         actionXml.c_str(), serviceName.c_str());
  // The named lock lets one request be in flight at a time, which readLoop relies on when it hands
  // any frame to the single pending record.
  ZUVUUtils::MutexLocker locker(helperToolLock_.get());
  HT_LOG(zuvu::LOG_LEVEL_TRACE, "Helper tool Lock acquired");

  // A connection whose reader saw it fail is dropped here; the request below makes a new one.
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard<std::mutex> lock(connectionMutex_);
    connection = connection_;
  }
  if (connection) {
    bool broken;
    {
      std::lock_guard<std::mutex> lock(connection->mutex);
      broken = connection->broken;
    }
    if (broken) disconnect();
  }
  connectToHelperTool(serviceName);
  {
    std::lock_guard<std::mutex> lock(connectionMutex_);
    connection = connection_;
  }

  int32_t status = kHelperNotSuccess;
  reply = helper_tool::kDefaultReply;
  if (!connection) {
    HT_LOG(zuvu::LOG_LEVEL_ERROR, "sendMessageToHelperTool failed!");
    status = kHelperNoConnection;
  } else {
    auto pending = std::make_shared<Pending>();
    {
      std::lock_guard<std::mutex> lock(connection->mutex);
      // The record is published before the frame is sent, so a reply that comes at once already
      // finds its request.
      connection->pending = pending;
    }
    if (!compat::xpc::sendFrame(connection->fd, actionXml)) {
      // The reader sees the same failure and answers the request with the error status.
      ::shutdown(connection->fd, SHUT_RDWR);
    }
    int timeoutMs = kReplyTimeoutMs;
    XmlDocument request;
    std::string waitText;
    if (request.loadString(actionXml) && request.getValue("/action/actionArgs/waitForFinish", waitText) &&
        StringUtils::toLower(waitText) == "true") {
      HT_LOG(zuvu::LOG_LEVEL_TRACE, "sendMessageToHelperTool: waitforfinish is true");
      timeoutMs = -1;
    }
    // Any result other than a set event, a failure included, counts as a time-out below.
    const int waited = WaitforEvent(pending->event, timeoutMs);
    bool timedOut = false;
    {
      std::lock_guard<std::mutex> lock(connection->mutex);
      // Cleared only if it is still this request's record; the reader may already have taken it.
      if (connection->pending == pending) connection->pending.reset();
      timedOut = waited != ZUVU_EVENT_SET;
      status = timedOut ? kHelperTimedOut : pending->status;
      // On a time-out the reply is still whatever the record holds, normally the default reply.
      reply = pending->reply;
    }
    if (timedOut) {
      HT_LOG(zuvu::LOG_LEVEL_ERROR, "sendMessageToHelperTool: Wait Timed Out");
      // A late reply must not answer the next request: the next one starts afresh.
      disconnect();
    }
  }
  HT_LOG(zuvu::LOG_LEVEL_INFO, "Method Exit: sendMessageToHelperTool retCode = %d", status);
  return status;
}

// Compares the OS version against 10.7: 10.8 and 11.0 pass, 10.7 and 10.6 do not.
bool HelperToolCommunicator::isXPCSupported() {
  HT_LOG(zuvu::LOG_LEVEL_INFO, "Inside isXPCSupported");
  OSVersion os;
  GetCurrentOSVersion(os);
  if (os.major > 10 || (os.major == 10 && os.minor > 7)) {
    HT_LOG(zuvu::LOG_LEVEL_TRACE, "Inside isXPCSupported. XPC is supported on current OS.");
    return true;
  }
  HT_LOG(zuvu::LOG_LEVEL_INFO, "Inside isXPCSupported. XPC is not supported on current OS.");
  return false;
}

// Always returns kAuthorizationSuccess, as the reset status is never changed here; only asRoot is
// filled in.
int32_t HelperToolCommunicator::getAuthorizationRef(AuthorizationRef& ref) {
  HT_LOG(zuvu::LOG_LEVEL_INFO, "Inside getAuthorizationRef");
  ref = AuthorizationRef{};
  // pkexec grants nothing that outlives the program it runs: a prompt here would only be a
  // first of several. The prompt comes with each elevated step, and its answer is kept in ref.
  ref.asRoot = compat::Settings::instance().isRoot();
  HT_LOG(zuvu::LOG_LEVEL_INFO, "Inside getAuthorizationRef. Return Status: %ld", static_cast<long>(ref.status));
  return ref.status;
}

bool HelperToolCommunicator::blessHelper(AuthorizationRef& ref) {
  HT_LOG(zuvu::LOG_LEVEL_INFO, "Inside blessHelper");
  if (!isXPCSupported()) return false;
  const std::string tool = toolPathOverride.empty() ? helper_tool::bundledToolPath() : toolPathOverride;
  // Each attempt through pkexec asks the user again: without root there is one attempt.
  const int attempts = ref.asRoot ? kBlessAttempts : 1;
  for (int attempt = 0; attempt < attempts && ref.status == kAuthorizationSuccess; ++attempt) {
    // The tool installs itself and starts the installed copy; 0 once that copy answers. It
    // sees the same folders as this process.
    zuvu::proc::SpawnOptions options(zuvu::proc::RunAs::kRoot);
    options.extraEnv = zuvu::proc::platformEnvironment();
    int exitStatus = -1;
    bool signaled = false;
    const pid_t pid = zuvu::proc::spawnWith(elevatedArgv(ref, {tool, "--install"}), options);
    // Success needs a normal exit with status 0; a signal, a failed spawn or any other status
    // counts as a failed attempt.
    if (pid > 0 && zuvu::proc::waitStatus(pid, exitStatus, signaled) && !signaled && exitStatus == 0) {
      HT_LOG(zuvu::LOG_LEVEL_INFO, "Inside blessHelper | SMJobBlessHelper blessed successfully");
      disconnect();  // a connection to the replaced tool is gone
      return true;
    }
    // A dismissed or refused prompt is the user's answer for the whole launch.
    if (pid > 0 && !ref.asRoot && !signaled && isPromptAnswer(exitStatus))
      ref.status = authorizationStatusForExit(exitStatus);
    // The pause comes after every failed attempt, including the last.
    compat::sleepMs(kBlessPauseMs);
  }
  HT_LOG(zuvu::LOG_LEVEL_ERROR, "Inside blessHelper | Error in blessing SMJobBlessHelper");
  HT_LOG(zuvu::LOG_LEVEL_ERROR, "Inside blessHelper | Error: %s",
         ref.status == kAuthorizationSuccess ? ("the helper tool could not be installed from " + tool).c_str()
                                             : "no rights were granted");
  return false;
}

int32_t HelperToolCommunicator::reBlessHelperToolUsingBOSK() {
  HT_LOG(zuvu::LOG_LEVEL_INFO, "Inside reBlessHelperToolUsingBOSK");
  // Returns kReBlessDone whenever XPC is supported, even when no installer path is found or the
  // launch fails, because the launch's status is not checked.
  if (!isXPCSupported()) return ::kReBlessHelperUnavailable;
  const std::string path = helper_tool::familyInstallerPath();
  if (!path.empty()) {
    HT_LOG(zuvu::LOG_LEVEL_TRACE, "Inside reBlessHelperToolUsingBOSK. Launching executable from path: %s",
           path.c_str());
    std::string reply;
    // waitForFinish is false, so the call waits at most the 60 s reply time-out and not for the
    // installer to end.
    launchProcessViaHelperTool(path, {helper_tool::kBlessHelperArgument}, false, reply, {}, {});
    HT_LOG(zuvu::LOG_LEVEL_TRACE, "Inside reBlessHelperToolUsingBOSK. Response XML: %s", reply.c_str());
  }
  return ::kReBlessDone;
}

// Forwards to the process-wide communicator, so both share one connection and one request lock.
int32_t HelperToolCommunicatorHandle::reBlessHelperToolUsingBOSK() {
  return install::HelperToolCommunicator::getInstance().reBlessHelperToolUsingBOSK();
}

}  // namespace install
