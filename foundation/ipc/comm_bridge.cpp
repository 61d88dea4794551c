#include "foundation/ipc/comm_bridge.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "compat/platform/clock.h"
#include "compat/platform/no_links.h"
#include "compat/platform/owned_fd.h"
#include "compat/platform/settings.h"
#include "compat/platform/termination.h"
#include "foundation/log/log_levels.h"
#include "foundation/log/log_sink.h"
#include "foundation/strings/string_utils.h"
#include "foundation/threads/mutex.h"
#include "foundation/threads/thread.h"

namespace {

constexpr const char* kModule = "CommBridge";
constexpr const char* kSyncKeyPrefix = "kwz.CB.PipeDataTransfer";
constexpr const char* kQueueLockName = "kwz.CB.messageQueue";
// Each channel's FIFOs live in a folder of their own that only the peers may enter.
constexpr const char* kFolderPrefix = "kwz.CB.";
constexpr const char* kChannelNamePrefix = "kwz.";
constexpr const char* kInSuffix = "_IN";
constexpr const char* kOutSuffix = "_OUT";
constexpr size_t kHeaderSize = 12;
constexpr int kPeerWaitStepMs = 500;
constexpr int kWriteWaitMs = 10;
constexpr int kWriteWaitBudget = 3000;
constexpr int kHeaderPollMs = 5;
// Empty reads allowed before the peer's first packet (about 5 s at one per header poll).
constexpr int kEmptyReadLimit = 1000;

constexpr const char* kMsgInit = "Inside initCommBridge, creating pipe %s";
constexpr const char* kMsgAlreadyInit = "Pipe already initialized.";
constexpr const char* kMsgEmptyName = "Pipe name is empty.";
constexpr const char* kMsgBadContext = "Pipe context is invalid with value %i";
constexpr const char* kMsgWriteExists = "Write pipe already exists.";
constexpr const char* kMsgWriteCreateFailed =
    "Creating write pipe failed with access code %i and mkfifo code %i, errno = %i";
constexpr const char* kMsgReadExists = "Read pipe already exists.";
constexpr const char* kMsgReadCreateFailed = "Creating read pipe failed with access code %i & mkfifo code %i, errno = %i";
constexpr const char* kMsgReadOpenStatus = "Opening read pipe returned status %i";
constexpr const char* kMsgReadOpenFailed = "Opening read pipe failed with return code %i, errno = %i";
constexpr const char* kMsgWriteOpenErrno = "Opening write pipe failed with errno %i";
constexpr const char* kMsgWriteOpenStatus = "Opening write pipe returned status %i";
constexpr const char* kMsgWriteOpenFailed = "Opening write pipe failed. Errno couldn't be determined.";
constexpr const char* kMsgThreadFailed = "Creating new thread for read pipe failed with status %i.";
constexpr const char* kMsgJoinFailed = "pthread_join failed with return code %i";
constexpr const char* kMsgClosingOut = "Closing outPipe %i";
constexpr const char* kMsgClosingIn = "Closing inPipe %i";
constexpr const char* kMsgNotInitialized = "Pipe %i not initialized, aborting write.";
constexpr const char* kMsgTooLarge = "Data size %i is larger than max buffer size, aborting write.";
constexpr const char* kMsgBadOutHandle = "Out pipe handle is invalid, aborting write.";
constexpr const char* kMsgHeaderWriteFailed = "Writing info packet to pipe failed with error code %i";
constexpr const char* kMsgPayloadWriteFailed = "Writing data packet to pipe failed with error code %i";
constexpr const char* kMsgWriteClosed = "Aborting write on pipe %i , pipe closed on other end.";
constexpr const char* kMsgWriteErrno = "Aborting write on pipe %i , errno: %i";
constexpr const char* kMsgWriteBudget = "Aborting write on pipe %i , max tries exceeded";
constexpr const char* kMsgHeaderReadFailed = "Error in reading packet info from the pipe %i, errno = %i";
constexpr const char* kMsgPayloadReadFailed = "Error in reading packet buffer from the pipe %i, errno = %i";
constexpr const char* kMsgPeerGone = "Pipe %i is closed on other end or is invalid";
constexpr const char* kMsgChannelUnsafe = "Pipe folder or file %s is not private to the peers";
constexpr const char* kPktSendFailed = "Error in sending the data to the pipe";
constexpr const char* kPktReadFailed = "Error in reading data from the pipe";
constexpr const char* kPktPeerGone = "Pipe is closed on other end or is invalid";

ZUVUUtils::Mutex& queueLock() {
  static ZUVUUtils::Mutex lock(kQueueLockName);
  return lock;
}

// The other user of a channel: the one set on it, else the console user.
std::optional<uid_t> otherUser(const std::optional<uid_t>& peerUid) {
  if (peerUid) return peerUid;
  const auto& console = compat::Settings::instance().consoleUser();
  if (console) return console->uid;
  return std::nullopt;
}

// The owners a peer's folder and FIFOs may have: this process, root, or the channel's other
// user (the unprivileged side of a parent and its elevated child).
bool trustedOwner(uid_t owner, const std::optional<uid_t>& peerUid) {
  if (owner == geteuid() || owner == 0) return true;
  const auto other = otherUser(peerUid);
  return other && *other == owner;
}

bool privateEntry(const struct stat& st, bool wantFifo, const std::optional<uid_t>& peerUid) {
  const bool typeOk = wantFifo ? S_ISFIFO(st.st_mode) : S_ISDIR(st.st_mode);
  return typeOk && trustedOwner(st.st_uid, peerUid) && (st.st_mode & 077) == 0 && (!wantFifo || st.st_nlink == 1);
}

// Makes the channel's private folder (0700) or checks the one found; `channel` keeps it, and
// every file of the channel is made and opened through it, with its identity. In the held
// `parent` (a folder of this process's own place) it has the parent's identity and owner, and
// nobody else's folder is accepted there. Else, in the
// folder at `parentPath` (e.g. /tmp), an elevated process makes and uses it as the channel's
// other user, whose unprivileged peer must make and open the FIFOs too: what is there is that
// user's because that user made it, and root neither works as root in a folder the user owns
// nor gives anything away.
int preparePrivateFolder(const compat::nolinks::PrivateFolder* parent, const std::string& parentPath,
                         const std::string& name, const std::optional<uid_t>& peerUid,
                         compat::nolinks::PrivateFolder& channel) {
  const auto other = otherUser(peerUid);
  const compat::nolinks::PrivateFolder::Options options{
      .create = true, .makeParents = false, .parentMode = 0, .peer = parent ? std::nullopt : other};
  const bool ok = parent ? parent->openChild(name, options, channel)
                         : channel.open(parentPath + "/" + name, options,
                                        other ? compat::nolinks::identityOf(*other) : std::nullopt);
  if (!ok) {
    const int error = errno;
    zuvu::utilLog(nullptr, kModule, zuvu::LOG_LEVEL_ERROR, kMsgChannelUnsafe, (parentPath + "/" + name).c_str());
    return error == ELOOP || error == ENOTDIR || error == EACCES ? kCBNotOpen : kCBSystemError;
  }
  return kCBOk;
}

// Creates one FIFO (0600) in the channel's folder or checks the existing one; the messages
// name its role.
int prepareFifo(const compat::nolinks::PrivateFolder& folder, const std::string& name, const char* existsMsg,
                const char* failedMsg, const std::optional<uid_t>& peerUid, int existsLevel) {
  struct stat st {};
  if (!folder.status(name, st)) {
    constexpr int kAccessCode = -1;
    const compat::OwnedFd made(folder.makeFifo(name, 0600));
    if (!made.valid()) {
      const int err = errno;
      if (err == EEXIST) {
        zuvu::utilLog(nullptr, kModule, existsLevel, "%s", existsMsg);
        return kCBOk;  // made by the peer meanwhile; checked once opened
      }
      if (err == EACCES || err == ELOOP) {
        zuvu::utilLog(nullptr, kModule, zuvu::LOG_LEVEL_ERROR, kMsgChannelUnsafe, name.c_str());
        return kCBNotOpen;
      }
      zuvu::utilLog(nullptr, kModule, zuvu::LOG_LEVEL_ERROR, failedMsg, kAccessCode, -1, err);
      return kCBSystemError;
    }
    return kCBOk;
  }
  if (!privateEntry(st, true, peerUid)) {
    zuvu::utilLog(nullptr, kModule, zuvu::LOG_LEVEL_ERROR, kMsgChannelUnsafe, name.c_str());
    return kCBNotOpen;
  }
  zuvu::utilLog(nullptr, kModule, existsLevel, "%s", existsMsg);
  return kCBOk;
}

// The descriptor must be a FIFO of a trusted owner, whatever was at the path.
bool openedPrivateFifo(int fd, const std::optional<uid_t>& peerUid) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && privateEntry(st, true, peerUid);
}

int32_t readInt32(const unsigned char* p) {
  int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

CommBridge::CommBridge() {
  std::string guid;
  StringUtils::createGUID(guid);
  syncKey_ = kSyncKeyPrefix + guid;
  writeLock_ = std::make_unique<ZUVUUtils::Mutex>(syncKey_.c_str());
}

void CommBridge::setFolder(const std::string& folder) {
  folder_ = folder;
  heldFolder_.reset();
}

void CommBridge::setFolder(const std::string& folder, compat::nolinks::PrivateFolder held) {
  folder_ = folder;
  heldFolder_ = std::make_unique<compat::nolinks::PrivateFolder>(std::move(held));
}

CommBridge::~CommBridge() {
  // A reader thread left running would use this object after it is gone.
  if (readerThread_) closeBridge();
  clearMessages();
}

std::string CommBridge::makeChannelName() {
  std::string guid;
  StringUtils::createGUID(guid);
  return kChannelNamePrefix + guid;
}

int CommBridge::initCommBridge(int context, const std::string& name, bool waitForPeer, int timeoutMs,
                               NotifyFunction notify, void* userData) {
  zuvu::utilLog(nullptr, kModule, zuvu::LOG_LEVEL_TRACE, kMsgInit, name.c_str());
  ZUVUUtils::MutexLocker lock(writeLock_.get());
  if (notify) {
    notify_ = notify;
    userData_ = userData;
  }
  if (pipesOpen_) {
    zuvu::utilLog(nullptr, kModule, zuvu::LOG_LEVEL_INFO, "%s", kMsgAlreadyInit);
    return kCBAlreadyOpen;
  }
  if (name.empty()) {
    zuvu::utilLog(nullptr, kModule, zuvu::LOG_LEVEL_WARN, "%s", kMsgEmptyName);
    return kCBInvalidArgument;
  }
  if (context < 1 || context > 4) {
    zuvu::utilLog(nullptr, kModule, zuvu::LOG_LEVEL_WARN, kMsgBadContext, context);
    return kCBInvalidArgument;
  }
  // The name is one path component inside the private folder.
  if (name.find('/') != std::string::npos || name == "." || name == "..") return kCBInvalidArgument;
  // A reader that ended by itself is collected before the channel opens again.
  if (readerThread_) {
    readerThread_->join();
    readerThread_.reset();
  }
  closeWakePipe();

  const std::string folderName = kFolderPrefix + name;
  basePath_ = folder_ + "/" + folderName + "/" + name;
  const bool readsIn = context <= 2;
  const std::string readName = name + (readsIn ? kInSuffix : kOutSuffix);
  const std::string writeName = name + (readsIn ? kOutSuffix : kInSuffix);

  // A polled wait says once what it waits for; the attempts after that only trace it.
  const bool waitLogged = polledOpen_ && waitLogged_;
  const int existsLevel = waitLogged ? zuvu::LOG_LEVEL_TRACE : zuvu::LOG_LEVEL_INFO;
  compat::nolinks::PrivateFolder folder;
  int rc = preparePrivateFolder(heldFolder_.get(), folder_, folderName, peerUid_, folder);
  if (rc == kCBOk) rc = prepareFifo(folder, writeName, kMsgWriteExists, kMsgWriteCreateFailed, peerUid_, existsLevel);
  if (rc == kCBOk) rc = prepareFifo(folder, readName, kMsgReadExists, kMsgReadCreateFailed, peerUid_, existsLevel);
  if (rc != kCBOk) return rc;

  compat::OwnedFd readFd(folder.openEntry(readName, O_RDONLY | O_NONBLOCK));
  zuvu::utilLog(nullptr, kModule, zuvu::LOG_LEVEL_TRACE, kMsgReadOpenStatus, readFd.get());
  if (readFd.get() < 0) {
    zuvu::utilLog(nullptr, kModule, zuvu::LOG_LEVEL_ERROR, kMsgReadOpenFailed, readFd.get(), errno);
    return kCBSystemError;
  }
  if (!openedPrivateFifo(readFd.get(), peerUid_)) return kCBNotOpen;

  const int tries = waitForPeer ? timeoutMs / kPeerWaitStepMs : 1;
  compat::OwnedFd writeFd;
  for (int i = 0; i < tries; ++i) {
    // Succeeds only while the peer holds its read end open.
    writeFd.reset(folder.openEntry(writeName, O_WRONLY | O_NONBLOCK));
    const int err = errno;
    if (writeFd.get() < 0 && err != ENXIO) {
      zuvu::utilLog(nullptr, kModule, zuvu::LOG_LEVEL_ERROR, kMsgWriteOpenErrno, err);
      return kCBSystemError;
    }
    // Asked to end, it waits for no peer: a peer that never opens its end must not keep it.
    if (writeFd.get() < 0 && compat::termination::requested()) break;
    compat::sleepMs(kPeerWaitStepMs);
    if (writeFd.get() >= 0) break;
  }
  zuvu::utilLog(nullptr, kModule, zuvu::LOG_LEVEL_TRACE, kMsgWriteOpenStatus, writeFd.get());
  if (!writeFd.valid()) {
    const int level = !polledOpen_ ? zuvu::LOG_LEVEL_ERROR : waitLogged ? zuvu::LOG_LEVEL_TRACE : zuvu::LOG_LEVEL_INFO;
    zuvu::utilLog(nullptr, kModule, level, "%s", kMsgWriteOpenFailed);
    waitLogged_ = polledOpen_;
    return kCBPeerMissing;
  }
  if (!openedPrivateFifo(writeFd.get(), peerUid_)) return kCBNotOpen;

  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return kCBSystemError;
  wakeRead_.reset(wake[0]);
  wakeWrite_.reset(wake[1]);
  {
    std::lock_guard<std::mutex> fds(fdMutex_);
    inFd_ = readFd.release();
    outFd_ = writeFd.release();
    pipesOpen_ = true;
  }
  clearMessages();
  // A write to a FIFO whose reader is gone then fails with EPIPE instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  running_ = true;
  readerThread_ = std::make_unique<ZUVUUtils::Thread>(false);
  if (!readerThread_->create(&CommBridge::readerThreadEntry, this)) {
    zuvu::utilLog(nullptr, kModule, zuvu::LOG_LEVEL_ERROR, kMsgThreadFailed, -1);
    running_ = false;
    readerThread_.reset();
    closeBridge();
    return kCBSystemError;
  }
  return kCBOk;
}

int CommBridge::closeBridge() {
  running_ = false;
  closePipes();
  int rc = kCBOk;
  if (readerThread_) {
    int err = 0;
    if (!readerThread_->join(&err)) {
      zuvu::utilLog(nullptr, kModule, zuvu::LOG_LEVEL_WARN, kMsgJoinFailed, err);
      rc = kCBJoinFailed;
    }
    readerThread_.reset();
  }
  if (rc == kCBOk) closeWakePipe();
  return rc;
}

bool CommBridge::removeChannelFiles() {
  if (basePath_.empty()) return true;
  return compat::nolinks::removeAll(basePath_.substr(0, basePath_.rfind('/')));
}

bool CommBridge::closePipes() {
  std::lock_guard<std::mutex> fds(fdMutex_);
  if (outFd_ != -1) {
    zuvu::utilLog(nullptr, kModule, zuvu::LOG_LEVEL_TRACE, kMsgClosingOut, outFd_);
    ::close(outFd_);
    outFd_ = -1;
  }
  if (inFd_ != -1) {
    zuvu::utilLog(nullptr, kModule, zuvu::LOG_LEVEL_TRACE, kMsgClosingIn, inFd_);
    ::close(inFd_);
    inFd_ = -1;
  }
  pipesOpen_ = false;
  // Ends the reader's wait at once, even while the peer keeps its end open.
  if (wakeWrite_.get() >= 0) {
    const char byte = 1;
    ssize_t ignored = ::write(wakeWrite_.get(), &byte, 1);
    (void)ignored;
  }
  wakeRoomWaiter();
  return true;
}

bool CommBridge::waitForRoom() {
  std::unique_lock<std::mutex> lock(roomMutex_);
  room_.wait(lock, [this] { return !running_ || !pipesOpen_ || queuedPackets() < kCommBridgeQueueLimit; });
  return running_ && pipesOpen_;
}

void CommBridge::wakeRoomWaiter() {
  // Taken and let go so that a reader between its check and its wait cannot miss the wake.
  { std::lock_guard<std::mutex> lock(roomMutex_); }
  room_.notify_all();
}

void CommBridge::closeWakePipe() {
  wakeWrite_.reset();
  wakeRead_.reset();
}

int CommBridge::writePacket(const CommBridgePacket& packet) {
  ZUVUUtils::MutexLocker lock(writeLock_.get());
  int outFd;
  {
    std::lock_guard<std::mutex> fds(fdMutex_);
    outFd = outFd_;
  }
  if (!pipesOpen_) {
    zuvu::utilLog(nullptr, kModule, zuvu::LOG_LEVEL_WARN, kMsgNotInitialized, outFd);
    return kCBNotOpen;
  }
  const size_t length = packet.payload.size() + 1;
  if (length > static_cast<size_t>(kCommBridgeMaxPayload)) {
    zuvu::utilLog(nullptr, kModule, zuvu::LOG_LEVEL_WARN, kMsgTooLarge, static_cast<int>(length));
    return kCBTooLarge;
  }
  if (outFd == -1) {
    zuvu::utilLog(nullptr, kModule, zuvu::LOG_LEVEL_WARN, "%s", kMsgBadOutHandle);
    return kCBFailed;
  }
  unsigned char header[kHeaderSize];
  const int32_t fields[3] = {packet.packetType, packet.reserved, static_cast<int32_t>(length)};
  std::memcpy(header, fields, sizeof header);
  int rc = writeToPipe(reinterpret_cast<const char*>(header), sizeof header);
  if (rc < 0) {
    zuvu::utilLog(nullptr, kModule, zuvu::LOG_LEVEL_WARN, kMsgHeaderWriteFailed, rc);
    postErrorPacket(kPktSendFailed);
    closePipes();
    return kCBFailed;
  }
  if (rc == kCBWriteTimedOut) {
    zuvu::utilLog(nullptr, kModule, zuvu::LOG_LEVEL_WARN, kMsgHeaderWriteFailed, rc);
    return kCBWriteTimedOut;
  }
  rc = writeToPipe(packet.payload.c_str(), length);
  if (rc != 0) {
    zuvu::utilLog(nullptr, kModule, zuvu::LOG_LEVEL_WARN, kMsgPayloadWriteFailed, rc);
    postErrorPacket(kPktSendFailed);
    closePipes();
    return kCBFailed;
  }
  return kCBOk;
}

int CommBridge::writeToPipe(const char* bytes, size_t length) {
  size_t done = 0;
  int waits = 0;
  for (;;) {
    int fd;
    ssize_t n;
    int err;
    {
      std::lock_guard<std::mutex> fds(fdMutex_);
      fd = outFd_;
      if (fd < 0) return kCBFailed;
      n = ::write(fd, bytes + done, length - done);
      err = errno;
    }
    if (n > 0) {
      done += static_cast<size_t>(n);
      if (done == length) return 0;
    } else if (n == 0) {
      zuvu::utilLog(nullptr, kModule, zuvu::LOG_LEVEL_WARN, kMsgWriteClosed, fd);
      return kCBFailed;
    } else if (err == EINTR) {
      continue;
    } else if (err != EAGAIN) {
      zuvu::utilLog(nullptr, kModule, zuvu::LOG_LEVEL_WARN, kMsgWriteErrno, fd, err);
      return kCBFailed;
    }
    // A partial write or a full FIFO: wait for the reader to make room.
    if (waits >= kWriteWaitBudget) {
      zuvu::utilLog(nullptr, kModule, zuvu::LOG_LEVEL_WARN, kMsgWriteBudget, fd);
      return kCBWriteTimedOut;
    }
    ++waits;
    compat::sleepMs(kWriteWaitMs);
  }
}

int CommBridge::readPacket(CommBridgePacket& packet) {
  // The flag is read first: a closing reader queues its error packet before it clears the
  // flag, so that packet is always handed out before -4.
  const bool open = pipesOpen_;
  if (popMessage(packet)) return kCBOk;
  if (open) {
    packet = CommBridgePacket{CB_PktID_None, kCommBridgeReserved, 0, std::string()};
    return kCBNoPacket;
  }
  return kCBNotOpen;
}

void* CommBridge::readerThreadEntry(void* self) {
  ZUVUUtils::setCurrentThreadName("CommBridgeRead");
  static_cast<CommBridge*>(self)->readerThreadProc();
  return nullptr;
}

bool CommBridge::waitReadable(int timeoutMs) {
  int fd;
  {
    std::lock_guard<std::mutex> fds(fdMutex_);
    fd = inFd_;
  }
  if (fd < 0) return false;
  pollfd fds[2] = {{fd, POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
  const int r = ::poll(fds, 2, timeoutMs);
  if (r < 0) return errno == EINTR;
  return (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) == 0;
}

void CommBridge::readerThreadProc() {
  int emptyReads = 0;
  int fdForLog = -1;
  auto peerGone = [&] {
    zuvu::utilLog(nullptr, kModule, zuvu::LOG_LEVEL_INFO, kMsgPeerGone, fdForLog);
    postErrorPacket(kPktPeerGone);
    closePipes();
  };
  // One non-blocking read of the channel; false when the channel was closed meanwhile.
  auto readSome = [&](void* into, size_t size, ssize_t& n, int& err) {
    std::lock_guard<std::mutex> fds(fdMutex_);
    if (!pipesOpen_ || inFd_ < 0) return false;
    fdForLog = inFd_;
    n = ::read(inFd_, into, size);
    err = errno;
    return true;
  };

  while (running_ && pipesOpen_) {
    // A full queue is not read past: what the peer writes meanwhile waits in the FIFO, and the
    // peer's writes wait with it.
    if (!waitForRoom()) return;
    // Before the peer's first packet the read end is polled briefly, counting the reads
    // that find no writer; afterwards the reader sleeps until data, hang-up or close.
    if (!waitReadable(emptyReads < kEmptyReadLimit ? kHeaderPollMs : -1)) return;
    unsigned char header[kHeaderSize];
    ssize_t n = 0;
    int err = 0;
    if (!readSome(header, sizeof header, n, err)) return;
    if (n == 0) {
      if (emptyReads < kEmptyReadLimit) {
        ++emptyReads;
        continue;
      }
      peerGone();
      return;
    }
    if (n < 0) {
      if (err == EAGAIN || err == EINTR) continue;
      zuvu::utilLog(nullptr, kModule, zuvu::LOG_LEVEL_WARN, kMsgHeaderReadFailed, fdForLog, err);
      postErrorPacket(kPktReadFailed);
      closePipes();
      return;
    }
    if (static_cast<size_t>(n) < kHeaderSize) {
      peerGone();
      return;
    }
    emptyReads = kEmptyReadLimit;
    const uint32_t length = static_cast<uint32_t>(readInt32(header + 8));
    if (length == 0 || length > static_cast<uint32_t>(kCommBridgeMaxPayload)) {
      peerGone();
      return;
    }
    std::vector<char> buffer(length);
    size_t got = 0;
    while (got < length) {
      if (!running_ || !pipesOpen_) return;  // nothing half-received is queued
      if (!readSome(buffer.data() + got, length - got, n, err)) return;
      if (n > 0) {
        got += static_cast<size_t>(n);
      } else if (n == 0) {
        peerGone();
        return;
      } else if (err == EAGAIN || err == EINTR) {
        if (!waitReadable(-1)) return;
      } else {
        zuvu::utilLog(nullptr, kModule, zuvu::LOG_LEVEL_WARN, kMsgPayloadReadFailed, fdForLog, err);
        postErrorPacket(kPktReadFailed);
        closePipes();
        return;
      }
    }
    CommBridgePacket packet;
    packet.packetType = readInt32(header);
    packet.reserved = readInt32(header + 4);
    packet.payload.assign(buffer.data(), strnlen(buffer.data(), length));
    packet.payloadLength = static_cast<int32_t>(packet.payload.size() + 1);
    postPacket(std::move(packet));
  }
}

void CommBridge::postPacket(CommBridgePacket packet) {
  pushMessage(std::move(packet));
  if (notify_) notify_(userData_);
}

void CommBridge::postErrorPacket(const std::string& text) {
  postPacket(CommBridgePacket{CB_PktID_Error, kCommBridgeReserved, static_cast<int32_t>(text.size() + 1), text});
}

void CommBridge::pushMessage(CommBridgePacket packet) {
  ZUVUUtils::MutexLocker lock(&queueLock());
  queue_.push_back(std::move(packet));
}

bool CommBridge::popMessage(CommBridgePacket& packet) {
  {
    ZUVUUtils::MutexLocker lock(&queueLock());
    if (queue_.empty()) return false;
    packet = std::move(queue_.front());
    queue_.pop_front();
  }
  wakeRoomWaiter();
  return true;
}

size_t CommBridge::queuedPackets() const {
  ZUVUUtils::MutexLocker lock(&queueLock());
  return queue_.size();
}

void CommBridge::clearMessages() {
  ZUVUUtils::MutexLocker lock(&queueLock());
  queue_.clear();
}
