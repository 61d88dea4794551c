/*
 * Keeps each domain's keychain items in one AES-256-GCM sealed file and answers the platform-style
 * keychain calls from it. Each public call first takes any fault queued for its kind, then opens a
 * Session. The Session takes the domain's in-process lock, opens the private folder, flocks the
 * lock file with a bounded wait, then reads, decrypts and deserializes the store into a Store
 * value. A change edits that value and calls Save, which serializes it, seals it under a fresh
 * nonce and renames a new file over the old one. The locks are released when the Session is
 * destroyed, and the key file is always made before any store file that depends on it.
 */
#include "compat/keychain/keychain.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "compat/platform/bounded_wait.h"
#include "compat/platform/clock.h"
#include "compat/platform/no_links.h"
#include "compat/platform/owned_fd.h"
#include "compat/platform/paths.h"

namespace compat::keychain {
namespace {

// Prefix of every sealed store. Seal and Open also feed it to GCM as additional authenticated
// data, so it is covered by the tag.
constexpr char kMagic[4] = {'O', 'K', 'C', '1'};
// A sealed store is laid out as magic (4), nonce (12), ciphertext, tag (16), so it carries 32
// bytes of overhead. An empty Store serializes to 16 bytes (nextId and a count of 0) and seals to
// 48.
constexpr size_t kKeyBytes = 32;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
// A store holds a user's few sign-in and proxy items, kilobytes; one larger than this was not
// written here and is refused unread, as the store is read whole and decrypted in one call.
constexpr size_t kMaxStoreBytes = 8 * 1024 * 1024;

// ---- Fault injection ----

struct Fault {
  // The status the call answers. 0 lets the real call run after the delay.
  int32_t status;
  std::chrono::nanoseconds delay;
};

// Per-call FIFO queues guarded by `mutex`. `omitDates` is atomic so lookups can read it without
// taking the mutex.
struct FaultTable {
  std::mutex mutex;
  std::map<Call, std::deque<Fault>> pending;
  std::atomic<bool> omitDates{false};
};

FaultTable& Faults() {
  // Allocated and never deleted, so a call made while other statics are being destroyed still
  // finds the table.
  static auto* table = new FaultTable();
  return *table;
}

// The injected answer of this call, after its delay; 0 lets the real call run.
int32_t InjectedStatus(Call call) {
  // Pops at most one queued entry, so each injectFault applies to exactly one call. The sleep
  // happens after the mutex is released, so a delayed call does not hold up other threads'
  // injections.
  Fault fault{0, {}};
  {
    std::lock_guard<std::mutex> lock(Faults().mutex);
    auto found = Faults().pending.find(call);
    if (found == Faults().pending.end() || found->second.empty()) return kSuccess;
    fault = found->second.front();
    found->second.pop_front();
  }
  if (fault.delay.count() > 0) compat::sleepFor(fault.delay);
  return fault.status;
}

// ---- File handles and folders ----

int32_t StatusOfErrno(int error) {
  // Maps an errno to the nearest OS status; anything not listed becomes kIO.
  switch (error) {
    case EACCES:
    case EPERM:
    case EROFS:
      return kWritePermission;
    case ENOSPC:
    case EDQUOT:
      return kDiskFull;
    case ELOOP:
    case EINVAL:  // not a regular file of its own at the name
      return kInvalidKeychain;
    default:
      return kIO;
  }
}

// Any domain other than kUserDomain resolves to the machine folder.
std::string FolderOf(Domain domain) {
  return domain == kUserDomain ? compat::paths::home("Library/Keychains")
                               : compat::paths::machine("/Library/Keychains");
}

std::string StoreName(Domain domain) { return domain == kUserDomain ? "login.keychain-db" : "System.keychain"; }
// For example, the user's key file is "login.keychain-db.key" beside "login.keychain-db".
std::string KeyName(Domain domain) { return StoreName(domain) + ".key"; }

// The store's folder, private to us: made 0700 when missing; a link, a file, a foreign owner or
// a folder open to others is refused. Reached through the one walker, so a link planted in a
// user's home on the way fails it, and held open: every file of the store is reached through it.
int32_t OpenPrivateFolder(const std::string& folder, bool create, nolinks::PrivateFolder& out) {
  constexpr mode_t kParentMode = 0755;
  // With `create`, missing parents are made 0755 on the way to the store's folder.
  if (out.open(folder, {.create = create, .makeParents = create, .parentMode = kParentMode, .peer = std::nullopt})) return kSuccess;
  // Callers read this as "no store here": copyMatching skips the domain, and ReadReferenced and
  // modifyItem turn it into kInvalidItemRef.
  if (errno == ENOENT) return kItemNotFound;
  // A non-folder, a link or a refused path counts as an unusable store rather than a permission
  // problem.
  return errno == ENOTDIR || errno == ELOOP || errno == EACCES ? kInvalidKeychain : StatusOfErrno(errno);
}

// A regular file of the folder's owner, readable by nobody else.
bool IsPrivateFile(int fd, uid_t owner) {
  struct stat info {};
  // Checks the open descriptor rather than the name, so the file checked is the one read. Mode
  // 0600 passes; 0640 fails because 040 is in 077.
  return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == owner && (info.st_mode & 077) == 0;
}

// The whole file when it holds at most `limit` bytes; a larger one is no store of ours.
int32_t ReadWhole(int fd, size_t limit, std::string& out) {
  if (nolinks::readBounded(fd, limit, out)) return kSuccess;
  // EFBIG from the bounded read means the file is over the limit and is refused as not ours.
  return errno == EFBIG ? kInvalidKeychain : StatusOfErrno(errno);
}

int32_t WriteWhole(int fd, const std::string& data) {
  size_t done = 0;
  // write may put fewer bytes than asked, so the loop resumes at `done`. A write interrupted by a
  // signal is retried.
  while (done < data.size()) {
    const ssize_t put = ::write(fd, data.data() + done, data.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      return StatusOfErrno(errno);
    }
    done += static_cast<size_t>(put);
  }
  return kSuccess;
}

// Reads the key `name` in `folder`; with `create`, a missing key is made from fresh random bytes.
int32_t LoadKey(const nolinks::PrivateFolder& folder, const std::string& name, bool create, std::string& key) {
  // At most two rounds. If the first round loses an O_EXCL race to another process, the second
  // reads that process's key. Failing twice ends in kIO.
  for (int attempt = 0; attempt < 2; ++attempt) {
    compat::OwnedFd fd(folder.openFile(name, O_RDONLY, 0));
    if (fd.get() >= 0) {
      // Cleared first, so a refused or short file never leaves a partial key in `key`.
      key.clear();
      if (!IsPrivateFile(fd.get(), folder.owner())) return kInvalidKeychain;
      const int32_t status = ReadWhole(fd.get(), kKeyBytes, key);
      if (status != kSuccess) return status;
      // A key file of 31 bytes, for example, reads back whole but is refused.
      return key.size() == kKeyBytes ? kSuccess : kInvalidKeychain;
    }
    if (errno != ENOENT) return StatusOfErrno(errno);
    // Load turns this into kInvalidKeychain when a sealed store exists without its key.
    if (!create) return kItemNotFound;
    unsigned char bytes[kKeyBytes];
    if (RAND_bytes(bytes, sizeof(bytes)) != 1) return kIO;
    // O_EXCL lets only one process create the key. Mode 0600 is what IsPrivateFile later requires.
    compat::OwnedFd made(folder.openFile(name, O_WRONLY | O_CREAT | O_EXCL, 0600));
    if (made.get() < 0) {
      if (errno == EEXIST) continue;  // another process made it first: use theirs
      return StatusOfErrno(errno);
    }
    key.assign(reinterpret_cast<const char*>(bytes), sizeof(bytes));
    // The random bytes now live only in `key`; the stack copy is wiped.
    OPENSSL_cleanse(bytes, sizeof(bytes));
    const int32_t status = WriteWhole(made.get(), key);
    // A short write or failed fsync removes the file, so a later LoadKey does not find a truncated
    // key and refuse the folder. A failure of fsync alone answers kIO.
    if (status != kSuccess || ::fsync(made.get()) != 0) {
      folder.remove(name);
      return status != kSuccess ? status : kIO;
    }
    return kSuccess;
  }
  return kIO;
}

// ---- Sealing ----

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

bool Seal(const std::string& key, const std::string& plain, std::string& sealed) {
  unsigned char nonce[kNonceBytes];
  // A fresh random nonce on every seal means repeated Saves under one key never reuse a GCM nonce.
  if (RAND_bytes(nonce, sizeof(nonce)) != 1) return false;
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  // GCM's output is as long as its input, and Final writes no bytes, so `cipher` is sized to the
  // plaintext.
  std::string cipher(plain.size(), '\0');
  unsigned char tag[kTagBytes];
  int length = 0;
  int final = 0;
  const auto* keyBytes = reinterpret_cast<const unsigned char*>(key.data());
  // The first update has no output buffer: it passes kMagic as authenticated data only.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, keyBytes, nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(kMagic),
                        sizeof(kMagic)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()), &length,
                        reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()) + length, &final) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, tag) != 1) {
    return false;
  }
  // Assembles magic, nonce, ciphertext and tag in the order Open expects.
  sealed.assign(kMagic, sizeof(kMagic));
  sealed.append(reinterpret_cast<const char*>(nonce), sizeof(nonce));
  sealed += cipher;
  sealed.append(reinterpret_cast<const char*>(tag), sizeof(tag));
  return true;
}

bool Open(const std::string& key, const std::string& sealed, std::string& plain) {
  const size_t overhead = sizeof(kMagic) + kNonceBytes + kTagBytes;
  // Anything shorter than the 32-byte overhead, or with another prefix, is refused before any
  // decryption.
  if (sealed.size() < overhead || sealed.compare(0, sizeof(kMagic), kMagic, sizeof(kMagic)) != 0) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
  const unsigned char* nonce = bytes + sizeof(kMagic);
  const unsigned char* cipher = nonce + kNonceBytes;
  const size_t cipherSize = sealed.size() - overhead;
  unsigned char tag[kTagBytes];
  // The tag is the last 16 bytes, right after the ciphertext.
  std::memcpy(tag, cipher + cipherSize, kTagBytes);
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  plain.assign(cipherSize, '\0');
  int length = 0;
  int final = 0;
  // DecryptFinal succeeds only when the tag matches, so a changed byte anywhere, prefix included,
  // makes Open return false.
  return ctx &&
         EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                            reinterpret_cast<const unsigned char*>(key.data()), nonce) == 1 &&
         EVP_DecryptUpdate(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(kMagic),
                           sizeof(kMagic)) == 1 &&
         EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &length, cipher,
                           static_cast<int>(cipherSize)) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + length, &final) == 1;
}

// ---- The store's records ----

struct StoredItem {
  uint64_t id = 0;
  ItemAttributes attributes;
  std::string data;
  Access access;
};

// `nextId` starts at 1 and only grows, so ids are not reused after a deletion and 0 is never an
// item's id.
struct Store {
  uint64_t nextId = 1;
  std::vector<StoredItem> items;

  StoredItem* Find(uint64_t id) {
    for (auto& item : items) {
      if (item.id == id) return &item;
    }
    return nullptr;
  }
  // Uniqueness is by service and account only; the type is not compared. `exceptId` skips one item
  // so modifyItem can keep its own name; 0 skips none.
  bool Taken(const ItemAttributes& attributes, uint64_t exceptId) const {
    for (const auto& item : items) {
      if (item.id != exceptId && item.attributes.service == attributes.service &&
          item.attributes.account == attributes.account) {
        return true;
      }
    }
    return false;
  }
};

void PutNumber(std::string& out, uint64_t value) {
  // Eight bytes, least significant first: 1 becomes 01 followed by seven zero bytes.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}
void PutText(std::string& out, const std::string& text) {
  // Length-prefixed: "ab" takes 10 bytes, an 8-byte length of 2 followed by the two characters.
  PutNumber(out, text.size());
  out += text;
}

// A cursor over text it does not own; the string must outlive the Reader.
class Reader {
 public:
  explicit Reader(const std::string& text) : text_(text) {}
  bool Number(uint64_t& value) {
    // Compares against the bytes left rather than adding to `pos_`, so a huge length read from the
    // file cannot overflow the check.
    if (text_.size() - pos_ < 8) return false;
    value = 0;
    for (int i = 0; i < 8; ++i) value |= static_cast<uint64_t>(static_cast<unsigned char>(text_[pos_ + i])) << (8 * i);
    pos_ += 8;
    return true;
  }
  bool Text(std::string& value) {
    uint64_t size = 0;
    if (!Number(size) || text_.size() - pos_ < size) return false;
    value.assign(text_, pos_, size);
    pos_ += size;
    return true;
  }
  // Deserialize requires this, so trailing bytes make the store unreadable.
  bool AtEnd() const { return pos_ == text_.size(); }

 private:
  const std::string& text_;
  size_t pos_ = 0;
};

// The field order must match Deserialize exactly. Optional values are written as a flag followed
// by a value, so an absent date writes 0 and 0, and an absent application list writes a flag of 0
// and a count of 0. That flag is what keeps "any application" distinct from "an empty list".
std::string Serialize(const Store& store) {
  std::string out;
  PutNumber(out, store.nextId);
  PutNumber(out, store.items.size());
  for (const auto& item : store.items) {
    PutNumber(out, item.id);
    PutText(out, item.attributes.service);
    PutText(out, item.attributes.account);
    PutText(out, item.attributes.type);
    PutNumber(out, item.attributes.modificationSeconds ? 1 : 0);
    PutNumber(out, static_cast<uint64_t>(item.attributes.modificationSeconds.value_or(0)));
    PutText(out, item.data);
    PutText(out, item.access.label);
    PutNumber(out, item.access.entries.size());
    for (const auto& entry : item.access.entries) {
      PutNumber(out, entry.applications ? 1 : 0);
      PutNumber(out, entry.applications ? entry.applications->size() : 0);
      if (entry.applications) {
        for (const auto& application : *entry.applications) PutText(out, application);
      }
      PutText(out, entry.description);
      PutNumber(out, entry.promptSelector);
    }
  }
  return out;
}

bool Deserialize(const std::string& text, Store& store) {
  Reader in(text);
  uint64_t count = 0;
  // Appends to `store.items`, which Session starts empty. Counts come from the decrypted text, and
  // each field read checks the bytes left, so an inflated count ends at the first short read.
  if (!in.Number(store.nextId) || !in.Number(count)) return false;
  for (uint64_t i = 0; i < count; ++i) {
    StoredItem item;
    uint64_t hasDate = 0;
    uint64_t date = 0;
    uint64_t entries = 0;
    if (!in.Number(item.id) || !in.Text(item.attributes.service) || !in.Text(item.attributes.account) ||
        !in.Text(item.attributes.type) || !in.Number(hasDate) || !in.Number(date) || !in.Text(item.data) ||
        !in.Text(item.access.label) || !in.Number(entries)) {
      return false;
    }
    // The uint64 bits are cast back to int64, so a negative date round-trips.
    if (hasDate != 0) item.attributes.modificationSeconds = static_cast<int64_t>(date);
    for (uint64_t e = 0; e < entries; ++e) {
      AclEntry entry;
      uint64_t hasApplications = 0;
      uint64_t applications = 0;
      uint64_t prompt = 0;
      if (!in.Number(hasApplications) || !in.Number(applications)) return false;
      if (hasApplications != 0) entry.applications.emplace();
      for (uint64_t a = 0; a < applications; ++a) {
        std::string application;
        // A nonzero application count with the absent-list flag is refused.
        if (!in.Text(application) || !entry.applications) return false;
        entry.applications->push_back(application);
      }
      if (!in.Text(entry.description) || !in.Number(prompt)) return false;
      // Written from a uint16_t, so the truncation keeps every value Serialize produced.
      entry.promptSelector = static_cast<uint16_t>(prompt);
      item.access.entries.push_back(std::move(entry));
    }
    store.items.push_back(std::move(item));
  }
  return in.AtEnd();
}

// ---- Sessions on one store ----

// One domain's store held under its lock for the length of a call: shared to read, exclusive to
// change. Opening with `create` makes the folder and key when missing.
class Session {
 public:
  // The steps run in order: in-process lock, folder, lock file, flock, load. `status_` records the
  // first failure, and a constructor that returns early leaves an empty store.
  Session(Domain domain, bool exclusive, bool create) : domain_(domain) {
    // This process's own threads take turns here first: the store's file lock is bounded for a
    // lock another process holds, and would otherwise refuse a change because a thread of ours
    // held it for a moment.
    if (exclusive)
      writing_.emplace(ProcessLock(domain));
    else
      reading_.emplace(ProcessLock(domain));
    // With `create`, the folder and its missing parents are made.
    status_ = OpenPrivateFolder(FolderOf(domain), create, folder_);
    if (status_ != kSuccess) return;
    // The lock is taken on a separate file because Save renames a new store file over the old one,
    // which would leave a flock on the store itself attached to the replaced file.
    lock_ = std::make_unique<compat::OwnedFd>(folder_.openFile(StoreName(domain) + ".lock", O_RDWR | O_CREAT, 0600));
    if (lock_->get() < 0) {
      status_ = StatusOfErrno(errno);
      return;
    }
    // The user's store may lie in a user's home, whose owner can hold its lock for ever: the
    // wait is bounded and gives way to a termination signal. Past it a read goes on without the
    // lock (the store is replaced whole by a rename, its key made before it, so a read sees a
    // whole store); a change fails, writing nothing, as it could drop another writer's items.
    if (!compat::flockBounded(lock_->get(), exclusive ? LOCK_EX : LOCK_SH)) {
      // EAGAIN means the bounded wait ran out; any other error ends the session.
      if (errno != EAGAIN) {
        status_ = StatusOfErrno(errno);
        return;
      }
      if (exclusive) {
        status_ = kIO;
        return;
      }
    }
    // Reached with the flock held, or without it for a read whose wait ran out.
    status_ = Load(create);
  }

  int32_t status() const { return status_; }
  Store& store() { return store_; }

  // Seals the store into a new file beside it, renamed over the old one.
  int32_t Save() {
    // The key is empty when Load found no store file and `create` was false.
    if (key_.size() != kKeyBytes) return kInvalidKeychain;
    std::string sealed;
    if (!Seal(key_, Serialize(store_), sealed)) return kIO;
    // Callers save only after changing `store_`; the file is written whole under the exclusive
    // flock.
    return folder_.replaceFile(StoreName(domain_), sealed, 0600) ? kSuccess : StatusOfErrno(errno);
  }

 private:
  int32_t Load(bool create) {
    compat::OwnedFd fd(folder_.openFile(StoreName(domain_), O_RDONLY, 0));
    if (fd.get() < 0) {
      if (errno != ENOENT) return StatusOfErrno(errno);
      // No items yet: a key is only needed once something is written.
      if (!create) return kSuccess;
      // The key is made before any store file exists, so a reader that sees a store can always
      // find its key.
      return LoadKey(folder_, KeyName(domain_), true, key_);
    }
    if (!IsPrivateFile(fd.get(), folder_.owner())) return kInvalidKeychain;
    std::string sealed;
    int32_t status = ReadWhole(fd.get(), kMaxStoreBytes, sealed);
    if (status != kSuccess) return status;
    // A store without its key is never replaced by an empty one: its items would be lost.
    status = LoadKey(folder_, KeyName(domain_), false, key_);
    // A key file missing beside an existing store makes the store unreadable rather than empty.
    if (status != kSuccess) return status == kItemNotFound ? kInvalidKeychain : status;
    std::string plain;
    if (!Open(key_, sealed, plain) || !Deserialize(plain, store_)) return kInvalidKeychain;
    // The plaintext copy is wiped once its items have been parsed into `store_`.
    OPENSSL_cleanse(plain.data(), plain.size());
    return kSuccess;
  }

  static std::shared_mutex& ProcessLock(Domain domain) {
    // One mutex per domain. Any domain value other than kSystemDomain shares index 0 with the
    // user's.
    static std::shared_mutex locks[2];
    return locks[domain == kSystemDomain ? 1 : 0];
  }

  Domain domain_;
  int32_t status_ = kIO;
  // Declared before the file lock, so released after it.
  std::optional<std::unique_lock<std::shared_mutex>> writing_;
  std::optional<std::shared_lock<std::shared_mutex>> reading_;
  nolinks::PrivateFolder folder_;
  // Destroying this closes the descriptor, which drops the flock before the in-process lock is
  // released.
  std::unique_ptr<compat::OwnedFd> lock_;
  std::string key_;
  Store store_;
};

bool Matches(const Query& query, const ItemAttributes& attributes) {
  // An absent part matches everything, so an empty Query matches every item.
  return (!query.service || *query.service == attributes.service) &&
         (!query.account || *query.account == attributes.account);
}

int64_t NowSeconds() {
  // Reads the wall time through compat::clock(), so a test that controls that clock controls the
  // stamps.
  return std::chrono::duration_cast<std::chrono::seconds>(compat::clock().wallNow().time_since_epoch()).count();
}

// The user's store comes first, so a lookup for the first match prefers it over the system's.
constexpr Domain kSearchList[] = {kUserDomain, kSystemDomain};

// Hands the referenced item to `read` under its store's shared lock.
template <typename Read>
int32_t ReadReferenced(const ItemRef& ref, Read read) {
  // The session is opened without `create`: a reference never makes folders or keys.
  if (!ref.valid()) return kParam;
  Session session(static_cast<Domain>(ref.domain), false, false);
  // A missing folder means the item is gone. A missing store file loads empty, and the failed Find
  // below answers the same.
  if (session.status() != kSuccess) return session.status() == kItemNotFound ? kInvalidItemRef : session.status();
  const StoredItem* item = session.store().Find(ref.id);
  if (item == nullptr) return kInvalidItemRef;
  // Runs while the shared locks are still held.
  read(*item);
  return kSuccess;
}

bool InRange(const Access& access, size_t index) { return index < access.entries.size(); }

}  // namespace

std::string storePath(Domain domain) { return FolderOf(domain) + "/" + StoreName(domain); }

std::string keyPath(Domain domain) { return FolderOf(domain) + "/" + KeyName(domain); }

int32_t copyMatching(const Query& query, std::vector<Match>& matches) {
  // An injected status returns before `matches` is cleared, leaving the caller's vector untouched.
  if (const int32_t injected = InjectedStatus(Call::kCopyMatching)) return injected;
  matches.clear();
  for (Domain domain : kSearchList) {
    Session session(domain, false, false);
    // A domain without a store (or one we may not read) is simply not in the search list.
    if (session.status() != kSuccess) continue;
    for (const auto& item : session.store().items) {
      if (!Matches(query, item.attributes)) continue;
      matches.push_back({ItemRef{domain, item.id}, item.attributes, item.data});
      if (Faults().omitDates.load()) matches.back().attributes.modificationSeconds.reset();
      // Without `all`, the first match ends the search; the session's locks are released on
      // return.
      if (!query.all) return kSuccess;
    }
  }
  return matches.empty() ? kItemNotFound : kSuccess;
}

int32_t copyAttributes(const ItemRef& ref, ItemAttributes& attributes) {
  if (const int32_t injected = InjectedStatus(Call::kCopyAttributes)) return injected;
  const int32_t status = ReadReferenced(ref, [&](const StoredItem& item) { attributes = item.attributes; });
  if (status == kSuccess && Faults().omitDates.load()) attributes.modificationSeconds.reset();
  return status;
}

int32_t deleteMatching(const std::string& service, const std::string& account) {
  if (const int32_t injected = InjectedStatus(Call::kDelete)) return injected;
  // Both parts are set, so only exact service and account matches go. createItem refuses empty
  // names, so empty strings match nothing it stored.
  const Query query{service, account, true};
  bool removed = false;
  for (Domain domain : kSearchList) {
    Session session(domain, true, false);
    if (session.status() != kSuccess) continue;
    auto& items = session.store().items;
    const size_t before = items.size();
    std::erase_if(items, [&](const StoredItem& item) { return Matches(query, item.attributes); });
    // A domain with no match is not rewritten.
    if (items.size() == before) continue;
    const int32_t status = session.Save();
    // A failed save in the user's store returns before the system's store is tried.
    if (status != kSuccess) return status;
    removed = true;
  }
  return removed ? kSuccess : kItemNotFound;
}

int32_t copyDomainDefault(Domain domain, Keychain& keychain) {
  // Reset before the injection check, so every failure, injected or not, leaves an invalid
  // Keychain.
  keychain = Keychain{};
  if (const int32_t injected = InjectedStatus(Call::kCopyDomainDefault)) return injected;
  if (domain != kUserDomain && domain != kSystemDomain) return kParam;
  // An exclusive session with `create` makes the folder and key when missing; nothing is saved.
  // Every failure answers kNoDefaultKeychain.
  Session session(domain, true, true);
  if (session.status() != kSuccess) return kNoDefaultKeychain;
  keychain.domain = domain;
  return kSuccess;
}

int32_t unlock(const Keychain& keychain) {
  if (const int32_t injected = InjectedStatus(Call::kUnlock)) return injected;
  if (!keychain.valid()) return kNoDefaultKeychain;
  // Just opens and loads the store, answering whatever that yields, for example kItemNotFound when
  // the folder is missing.
  return Session(static_cast<Domain>(keychain.domain), false, false).status();
}

int32_t createItem(const Keychain& keychain, const ItemAttributes& attributes, const std::string& data,
                   const Access& access) {
  if (const int32_t injected = InjectedStatus(Call::kCreate)) return injected;
  if (!keychain.valid() || attributes.service.empty() || attributes.account.empty()) return kParam;
  // With `create`, the first item in a domain also makes its folder and key.
  Session session(static_cast<Domain>(keychain.domain), true, true);
  if (session.status() != kSuccess) return session.status();
  Store& store = session.store();
  if (store.Taken(attributes, 0)) return kDuplicateItem;
  // Takes the next id and advances it, so the id is recorded by the Save below.
  StoredItem item{store.nextId++, attributes, data, access};
  // The caller's modification date is always overwritten with the current time.
  item.attributes.modificationSeconds = NowSeconds();
  store.items.push_back(std::move(item));
  return session.Save();
}

int32_t modifyItem(const ItemRef& ref, const ItemAttributes& attributes, const std::string& data) {
  if (const int32_t injected = InjectedStatus(Call::kModify)) return injected;
  if (!ref.valid() || attributes.service.empty() || attributes.account.empty()) return kParam;
  Session session(static_cast<Domain>(ref.domain), true, false);
  // Opened without `create`: a missing folder means the referenced item is gone.
  if (session.status() != kSuccess) return session.status() == kItemNotFound ? kInvalidItemRef : session.status();
  StoredItem* item = session.store().Find(ref.id);
  if (item == nullptr) return kInvalidItemRef;
  // Excludes the item itself, so keeping its own service and account is allowed.
  if (session.store().Taken(attributes, ref.id)) return kDuplicateItem;
  item->attributes = attributes;
  item->attributes.modificationSeconds = NowSeconds();
  // Attributes and data are replaced; the access record stored at creation is kept.
  item->data = data;
  return session.Save();
}

int32_t accessCreate(const std::string& label, Access& access) {
  if (const int32_t injected = InjectedStatus(Call::kAccessCreate)) return injected;
  // One entry whose application list is empty (owner only) and whose description is the label.
  access = Access{label, {AclEntry{std::vector<std::string>{}, label, 0}}};
  return kSuccess;
}

int32_t copyAclList(const Access& access, size_t& count) {
  if (const int32_t injected = InjectedStatus(Call::kCopyAclList)) return injected;
  // This and the two ACL calls below work on the caller's Access value; none of them touches the
  // store.
  count = access.entries.size();
  return kSuccess;
}

int32_t aclCopyContents(const Access& access, size_t index, AclEntry& entry) {
  if (const int32_t injected = InjectedStatus(Call::kAclCopyContents)) return injected;
  // An index at or past the entry count answers kParam.
  if (!InRange(access, index)) return kParam;
  entry = access.entries[index];
  return kSuccess;
}

int32_t aclSetContents(Access& access, size_t index, const AclEntry& entry) {
  if (const int32_t injected = InjectedStatus(Call::kAclSetContents)) return injected;
  if (!InRange(access, index)) return kParam;
  access.entries[index] = entry;
  return kSuccess;
}

int32_t itemCopyAccess(const ItemRef& ref, Access& access) {
  if (const int32_t injected = InjectedStatus(Call::kItemCopyAccess)) return injected;
  // Returns a copy; editing it does not change the stored record.
  return ReadReferenced(ref, [&](const StoredItem& item) { access = item.access; });
}

void injectFault(Call call, int32_t status, std::chrono::nanoseconds delay) {
  std::lock_guard<std::mutex> lock(Faults().mutex);
  // Appended to that call's queue; the status is not checked, and 0 queues a delay alone.
  Faults().pending[call].push_back({status, delay});
}

void clearFaults() {
  std::lock_guard<std::mutex> lock(Faults().mutex);
  // Clears every queue and turns date omission off.
  Faults().pending.clear();
  Faults().omitDates.store(false);
}

void omitModificationDates(bool omit) { Faults().omitDates.store(omit); }

}  // namespace compat::keychain
