/*
 * Builds the telemetry block-rule set and checks events against it. LoadIngestBlockRules gathers
 * built-in defaults and the four start-up flags into lists. BuildIngestBlockRuleSet turns each
 * rule into a key text such as "sub_410|os_err_-25300" and stores the decimal hash of that text.
 * GetIngestBlockRules keeps one such set for the process. IsIngestEventAllowed rebuilds the same
 * key texts for an event in stack buffers and looks up their hashes, so the Make…Key functions and
 * the check must keep producing identical texts or rules stop matching.
 */
#include "zyn/ingest/IngestBlockRules.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>

#include "zyn/platform/encoding/Encodings.h"
#include "zyn/platform/logging/ZynLog.h"
#include "zyn/platform/services/FeatureFlagValues.h"

namespace orvix::zyn::internal {
namespace {

constexpr char kModule[] = "ZynIngestFilterEvent";

constexpr char kOsErrorCodeFlag[] = "IngestBlockOsErrorCode";
constexpr char kSubCategoryFlag[] = "IngestBlockSubCategory";
constexpr char kSubCatStatusFlag[] = "IngestBlockSubCatStatusCode";
constexpr char kSubCatOsCodeFlag[] = "IngestBlockSubCatOSCode";

// The platform keychain's codes for a duplicate item and for an item that was not found.
constexpr char kDuplicateItem[] = "-25299";
constexpr char kItemNotFound[] = "-25300";

// Room for the longest key text of a number pair ("sub_" + 11 + "|zyn_stat_" + 11).
constexpr size_t kKeyBuffer = 64;

// A key text's hash as decimal text, written into `out`; the characters written.
size_t HashText(std::string_view key, char (&out)[24]) {
  // Uses the same hash functor as the set, so the stored texts are the hash of the key text, and
  // the set hashes those texts again for its buckets.
  const uint64_t hash = IngestRuleHash()(key);
  // A 64-bit value has at most 20 decimal digits, so the 24-byte buffer always suffices. No
  // terminator is written, which is why the length is returned.
  return static_cast<size_t>(std::to_chars(out, out + sizeof(out), hash).ptr - out);
}

// Builds a key text in a stack buffer: fixed parts and decimal numbers.
class KeyText {
 public:
  KeyText& Add(std::string_view part) {
    // Stays in the stack buffer only while everything so far has fit. Once a part spills, every
    // later part goes to overflow_ too, so the parts keep their order.
    if (overflow_.empty() && part.size() <= sizeof(buffer_) - size_) {
      part.copy(buffer_ + size_, part.size());
      size_ += part.size();
      return *this;
    }
    // Moves what the buffer already holds into overflow_ first, so the whole text is contiguous.
    // Example: "sub_410|os_err_" takes 15 bytes, so an OS code longer than 49 characters triggers
    // this.
    if (overflow_.empty()) overflow_.assign(buffer_, size_);
    overflow_.append(part);
    return *this;
  }
  KeyText& Add(int32_t number) {
    // The longest int32 text, "-2147483648", is 11 characters, so 12 bytes always fit.
    char digits[12];
    const auto end = std::to_chars(digits, digits + sizeof(digits), number).ptr;
    return Add(std::string_view(digits, static_cast<size_t>(end - digits)));
  }
  // The view points into this object, so it must be used before the object ends. Callers use it
  // within the same full expression.
  std::string_view View() const { return overflow_.empty() ? std::string_view(buffer_, size_) : overflow_; }

 private:
  char buffer_[kKeyBuffer];
  size_t size_ = 0;
  std::string overflow_;  // only for long OS error code texts
};

// Whether the hashed key of `key` is in the set, hashing into a stack buffer.
bool Contains(const IngestBlockRuleSet& rules, std::string_view key) {
  char hashed[24];
  // The set's transparent hash and equal_to<> let find take a string_view, so the lookup allocates
  // no string.
  return rules.find(std::string_view(hashed, HashText(key, hashed))) != rules.end();
}

// Same hashing as Contains, but returns an owned string for insertion into the set.
std::string Hashed(std::string_view key) {
  char hashed[24];
  return std::string(hashed, HashText(key, hashed));
}

// Produces texts such as "sub_410".
KeyText SubCategoryKey(int32_t subCategory) {
  KeyText key;
  key.Add("sub_").Add(subCategory);
  return key;
}

// Produces texts such as "sub_1|zyn_stat_110".
KeyText SubCatStatusKey(int32_t subCategory, int32_t statusCode) {
  KeyText key;
  key.Add("sub_").Add(subCategory).Add("|zyn_stat_").Add(statusCode);
  return key;
}

// Produces texts such as "sub_410|os_err_-25300". The OS code is copied as given, with no parsing.
KeyText SubCatOsCodeKey(int32_t subCategory, std::string_view osErrorCode) {
  KeyText key;
  key.Add("sub_").Add(subCategory).Add("|os_err_").Add(osErrorCode);
  return key;
}

// A number as the standard text-to-int conversion reads it (leading blanks, a sign, digits,
// anything after ignored); false without digits or outside 32 bits.
bool ReadInt(const std::string& text, int32_t& out) {
  const char* start = text.c_str();
  char* end = nullptr;
  // strtol sets errno only on failure, so it is cleared first. The extra range check matters where
  // long is wider than 32 bits.
  errno = 0;
  const long value = std::strtol(start, &end, 10);
  // Example: " 12abc" reads as 12, while "abc" fails because end stays at start.
  if (end == start || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return false;
  out = static_cast<int32_t>(value);
  return true;
}

std::string FlagValue(const char* name) {
  std::string value;
  // Reads from the start-up flag snapshot with an empty default.
  GetFeatureFlagValue(name, "", value, kStartupFlags);
  return value;
}

// Items that do not read as a number are skipped without a log line. Sub-category 0 is logged and
// skipped. Because ReadInt ignores trailing text, "12x" counts as 12.
void ReadSubCategories(const std::string& value, std::vector<int32_t>& out) {
  for (const std::string& item : SplitByRegex(value, ",")) {
    int32_t id = 0;
    if (!ReadInt(item, id)) continue;
    if (id == 0) {
      ZynLog(kModule, kLogError, nullptr, "Block rule %s skipped: sub-category 0 (%s)", kSubCategoryFlag,
             item.c_str());
      continue;
    }
    out.push_back(id);
  }
}

// Each item is "id-status". A wrong part count stops the whole flag but keeps earlier items.
// Example: "1-0,2,3-110" keeps {1,0}, stops at "2" and never reads "3-110".
void ReadSubCatStatuses(const std::string& value, std::vector<std::pair<int32_t, int32_t>>& out) {
  for (const std::string& item : SplitByRegex(value, ",")) {
    const std::vector<std::string> parts = SplitByRegex(item, "-");
    if (parts.size() != 2) {
      ZynLog(kModule, kLogError, nullptr, "Block rule %s ends at the malformed item %s", kSubCatStatusFlag,
             item.c_str());
      return;
    }
    int32_t id = 0;
    int32_t status = 0;
    if (!ReadInt(parts[0], id) || !ReadInt(parts[1], status)) continue;
    // Sub-category 0 and status -1 are rejected with a log line. Items with a non-numeric part are
    // skipped silently.
    if (id == 0 || status == -1) {
      ZynLog(kModule, kLogError, nullptr, "Block rule %s skipped: sub-category %d, status %d", kSubCatStatusFlag, id,
             status);
      continue;
    }
    out.emplace_back(id, status);
  }
}

// Each item is "id-code". The code part is kept as text, not parsed.
void ReadSubCatOsCodes(const std::string& value, std::vector<std::pair<int32_t, std::string>>& out) {
  for (const std::string& item : SplitByRegex(value, ",")) {
    const std::vector<std::string> parts = SplitByRegex(item, "-");
    if (parts.size() != 2) {
      ZynLog(kModule, kLogError, nullptr, "Block rule %s ends at the malformed item %s", kSubCatOsCodeFlag,
             item.c_str());
      return;
    }
    int32_t id = 0;
    if (!ReadInt(parts[0], id)) continue;
    if (id == 0) {
      ZynLog(kModule, kLogError, nullptr, "Block rule %s skipped: sub-category 0 with code %s", kSubCatOsCodeFlag,
             parts[1].c_str());
      continue;
    }
    out.emplace_back(id, parts[1]);
  }
}

}  // namespace

// These public makers use the same key builders as the check, which is what lets
// BuildIngestBlockRuleSet's entries match IsIngestEventAllowed's lookups.
std::string MakeOsErrorBlockKey(std::string_view osErrorCode) { return Hashed(osErrorCode); }

std::string MakeSubCategoryBlockKey(int32_t subCategory) { return Hashed(SubCategoryKey(subCategory).View()); }

std::string MakeSubCatStatusBlockKey(int32_t subCategory, int32_t statusCode) {
  return Hashed(SubCatStatusKey(subCategory, statusCode).View());
}

std::string MakeSubCatOsCodeBlockKey(int32_t subCategory, std::string_view osErrorCode) {
  return Hashed(SubCatOsCodeKey(subCategory, osErrorCode).View());
}

IngestBlockLists LoadIngestBlockRules() {
  IngestBlockLists lists;
  // The defaults go in first, so flag items only add to them and can never remove a default.
  lists.osErrorCodes = {kDuplicateItem};
  lists.subCategoryStatuses = {{443, 0}, {1, 0},   {1, 110}, {2, 0},   {3, 110}, {454, 0},
                               {455, 0}, {52, 0},  {11, 0},  {437, 0}, {438, 0}, {439, 0}};
  // Blocks the not-found OS code for each of these sub-categories only, not globally.
  for (int32_t id : {410, 412, 411, 415, 416, 417, 418}) lists.subCategoryOsCodes.emplace_back(id, kItemNotFound);

  // OS codes from the flag are taken as raw text, with no number check.
  for (std::string& code : SplitByRegex(FlagValue(kOsErrorCodeFlag), ",")) lists.osErrorCodes.push_back(std::move(code));
  ReadSubCategories(FlagValue(kSubCategoryFlag), lists.subCategories);
  ReadSubCatStatuses(FlagValue(kSubCatStatusFlag), lists.subCategoryStatuses);
  ReadSubCatOsCodes(FlagValue(kSubCatOsCodeFlag), lists.subCategoryOsCodes);
  return lists;
}

// Duplicate rules collapse into one entry of the set.
IngestBlockRuleSet BuildIngestBlockRuleSet(const IngestBlockLists& lists) {
  IngestBlockRuleSet rules;
  for (const std::string& code : lists.osErrorCodes) rules.insert(MakeOsErrorBlockKey(code));
  for (int32_t id : lists.subCategories) rules.insert(MakeSubCategoryBlockKey(id));
  for (const auto& [id, status] : lists.subCategoryStatuses) rules.insert(MakeSubCatStatusBlockKey(id, status));
  for (const auto& [id, code] : lists.subCategoryOsCodes) rules.insert(MakeSubCatOsCodeBlockKey(id, code));
  return rules;
}

const IngestBlockRuleSet& GetIngestBlockRules() {
  // The function-local static makes first-call construction thread-safe. The set is never deleted,
  // so it stays usable during static destruction.
  static const IngestBlockRuleSet* rules = new IngestBlockRuleSet(BuildIngestBlockRuleSet(LoadIngestBlockRules()));
  return *rules;
}

bool IsIngestEventAllowed(const IngestBlockRuleSet& rules, int32_t subCategory, int32_t statusCode,
                          const std::string& osErrorCode) {
  // Checks run in order (OS code, sub-category, pair with status, pair with OS code) and stop at
  // the first hit. Example: 410, status 5, "-25300" misses the first three and hits the default
  // "sub_410|os_err_-25300", so the result is false.
  return !Contains(rules, osErrorCode) && !Contains(rules, SubCategoryKey(subCategory).View()) &&
         !Contains(rules, SubCatStatusKey(subCategory, statusCode).View()) &&
         !Contains(rules, SubCatOsCodeKey(subCategory, osErrorCode).View());
}

}  // namespace orvix::zyn::internal
