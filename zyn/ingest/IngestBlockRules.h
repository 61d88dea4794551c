// Which telemetry events are not sent: rules from built-in defaults and four start-up feature
// flags, kept as a set of hashed keys so that a check costs at most four hash-set lookups.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace orvix::zyn::internal {

// Lookups by string_view, so a check builds its keys without heap texts.
struct IngestRuleHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
};
using IngestBlockRuleSet = std::unordered_set<std::string, IngestRuleHash, std::equal_to<>>;

// The four rule lists: defaults first, then the items read from the flags.
struct IngestBlockLists {
  std::vector<std::string> osErrorCodes;
  std::vector<int32_t> subCategories;
  std::vector<std::pair<int32_t, int32_t>> subCategoryStatuses;
  std::vector<std::pair<int32_t, std::string>> subCategoryOsCodes;
};

// The defaults plus the items of the flags "IngestBlockOsErrorCode", "IngestBlockSubCategory",
// "IngestBlockSubCatStatusCode" and "IngestBlockSubCatOSCode", read from the start-up snapshot.
// Bad items are skipped (some with an error line); a pair item without exactly two parts ends the
// reading of its flag.
IngestBlockLists LoadIngestBlockRules();
// The hashed key of every rule of the lists.
IngestBlockRuleSet BuildIngestBlockRuleSet(const IngestBlockLists& lists);
// The process-wide set, built on the first call; never rebuilt.
const IngestBlockRuleSet& GetIngestBlockRules();

// True when no rule matches (the event may be sent).
bool IsIngestEventAllowed(const IngestBlockRuleSet& rules, int32_t subCategory, int32_t statusCode,
                          const std::string& osErrorCode);

// The hashed key texts (decimal 64-bit hash of the key text) of the four kinds of rule.
std::string MakeOsErrorBlockKey(std::string_view osErrorCode);
std::string MakeSubCategoryBlockKey(int32_t subCategory);
std::string MakeSubCatStatusBlockKey(int32_t subCategory, int32_t statusCode);
std::string MakeSubCatOsCodeBlockKey(int32_t subCategory, std::string_view osErrorCode);

}  // namespace orvix::zyn::internal
