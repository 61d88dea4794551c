// Keychain stand-in: an encrypted per-user item store with the calls the sign-in SDK makes of the
// platform's keychain services. Items are generic passwords addressed by service and account;
// each domain has one default store: the user's below the home root ("Library/Keychains"), the
// system's below the system root ("/Library/Keychains"). A store is one file sealed with
// AES-256-GCM under a random key kept in a key file beside it; files are 0600 in 0700 folders,
// opened without following links, and rewritten atomically (temporary file and rename) under an
// flock on the store's lock file. Nothing is ever written in clear. Another process may hold that
// lock (the user's store can lie in a user's home): it is waited for 1.5 s at most, and not at
// all once a termination signal was recorded; past that a read goes on without it and a change
// answers kIO, writing nothing.
//
// Access objects and their ACL entries are kept as records with each item; they grant nothing:
// the store's files are readable by their owner only.
//
// Every call answers an OS status (0 or one of the negative values below, as the platform's
// keychain services number them). Tests inject a status or a delay for the next call of a kind.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace compat::keychain {

// OS statuses the stand-in answers.
enum Status : int32_t {
  kSuccess = 0,
  kDiskFull = -34,             // no space left for the store
  kIO = -36,                   // the store could not be read or written, or its lock stayed held
  kParam = -50,                // a malformed argument
  kWritePermission = -61,      // the store's folder or file is not ours to write
  kAuthFailed = -25293,
  kInvalidKeychain = -25295,   // the store or its key cannot be read back (damaged, foreign, unsafe)
  kDuplicateItem = -25299,     // an item with that service and account is already there
  kItemNotFound = -25300,
  kInvalidItemRef = -25304,    // the referenced item no longer exists
  kNoDefaultKeychain = -25307,
};

enum Domain : int32_t { kUserDomain = 0, kSystemDomain = 1 };

// An item as the store holds it, apart from its secret data.
struct ItemAttributes {
  std::string service;
  std::string account;
  std::string type;  // four-character item type code
  std::optional<int64_t> modificationSeconds;  // whole seconds since 1970
};

// Which item a reference names: a domain's store and the item's id in it.
struct ItemRef {
  int32_t domain = -1;
  uint64_t id = 0;
  bool valid() const { return domain >= 0; }
};

// A domain's default store, as copyDomainDefault hands it out.
struct Keychain {
  int32_t domain = -1;
  bool valid() const { return domain >= 0; }
};

// One ACL entry: no application list means any application; an empty list none but the owner.
struct AclEntry {
  std::optional<std::vector<std::string>> applications;
  std::string description;
  uint16_t promptSelector = 0;
};

// An access object: its label and ACL entries.
struct Access {
  std::string label;
  std::vector<AclEntry> entries;
};

// One match of a lookup.
struct Match {
  ItemRef ref;
  ItemAttributes attributes;
  std::string data;
};

// A lookup: either part absent matches every item; `all` returns every match instead of the first.
struct Query {
  std::optional<std::string> service;
  std::optional<std::string> account;
  bool all = false;
};

// The items of `query` in the search list (the user's store, then the system's), with data,
// reference and attributes; kItemNotFound when none matches.
int32_t copyMatching(const Query& query, std::vector<Match>& matches);
// The attributes of the referenced item.
int32_t copyAttributes(const ItemRef& ref, ItemAttributes& attributes);
// Removes every item of `service` and `account` in the search list; kItemNotFound when none.
int32_t deleteMatching(const std::string& service, const std::string& account);

// The default store of a domain; its folder and key are made when missing.
int32_t copyDomainDefault(Domain domain, Keychain& keychain);
// Unlocks a store for the user's own session: always open here, so only the store is checked.
int32_t unlock(const Keychain& keychain);
// A new item in `keychain`; kDuplicateItem when its service and account are taken there.
int32_t createItem(const Keychain& keychain, const ItemAttributes& attributes, const std::string& data,
                   const Access& access);
// Replaces the referenced item's attributes and data and stamps its modification date.
int32_t modifyItem(const ItemRef& ref, const ItemAttributes& attributes, const std::string& data);

// A new access object with one owner-only entry described by `label`.
int32_t accessCreate(const std::string& label, Access& access);
// The number of ACL entries of an access object.
int32_t copyAclList(const Access& access, size_t& count);
int32_t aclCopyContents(const Access& access, size_t index, AclEntry& entry);
int32_t aclSetContents(Access& access, size_t index, const AclEntry& entry);
// A copy of the referenced item's access object.
int32_t itemCopyAccess(const ItemRef& ref, Access& access);

// The calls a test can fault.
enum class Call {
  kCopyMatching,
  kCopyAttributes,
  kDelete,
  kCopyDomainDefault,
  kUnlock,
  kCreate,
  kModify,
  kAccessCreate,
  kCopyAclList,
  kAclCopyContents,
  kAclSetContents,
  kItemCopyAccess,
};

// The next call of `call` first waits `delay` on the injectable clock, then answers `status`
// without touching the store (a status of 0 only delays the real call). Injections queue up.
void injectFault(Call call, int32_t status, std::chrono::nanoseconds delay = std::chrono::nanoseconds(0));
// Drops every pending injection and answers dates again.
void clearFaults();
// While set, lookups answer items without a modification date, as items some programs make.
void omitModificationDates(bool omit);

// The files of a domain's store (for tests and diagnostics).
std::string storePath(Domain domain);
std::string keyPath(Domain domain);

}  // namespace compat::keychain
