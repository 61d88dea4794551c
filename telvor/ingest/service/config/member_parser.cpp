/*
 * Dispatches each JSON member by value kind to a table of (key, handler) pairs that subclass
 * constructors register; the first match in registration order wins, and an empty key matches any
 * name. Unmatched scalars are dropped, while unmatched objects and arrays fall to
 * JsonDefaultParser. applyConfigText runs a parse with such a root and logs a failure.
 */
#include "telvor/ingest/service/config/member_parser.h"

#include <utility>

#include "telvor/core/logging/log.h"

namespace telvor::service::config {

template <class Apply>
const Apply* MemberParser::find(const std::vector<Entry<Apply>>& table, const std::string& key) {
  // A linear scan, so an empty-key entry registered before a named one shadows it for every key.
  for (const auto& entry : table)
    if (entry.key == key || entry.key.empty()) return &entry.apply;
  return nullptr;
}

void MemberParser::onBool(const std::string& key, bool value) {
  // A key with no handler is ignored without a log line.
  if (const auto* apply = find(flags, key)) (*apply)(value);
}

void MemberParser::onUint(const std::string& key, uint64_t value) {
  if (const auto* apply = find(counts, key)) (*apply)(value);
}

void MemberParser::onString(const std::string& key, const std::string& value) {
  if (const auto* apply = find(texts, key)) (*apply)(value);
}

std::shared_ptr<JsonParser> MemberParser::onObject(const std::string& key) {
  if (const auto* make = find(objects, key)) return (*make)(key);
  return JsonDefaultParser::onObject(key);
}

std::shared_ptr<JsonParser> MemberParser::onArray(const std::string& key) {
  if (const auto* make = find(arrays, key)) return (*make)(key);
  return JsonDefaultParser::onArray(key);
}

void MemberParser::flag(const char* key, bool* field) {
  flag(key, [field](bool value) { *field = value; });
}

void MemberParser::flag(const char* key, std::function<void(bool)> apply) { flags.push_back({key, std::move(apply)}); }

void MemberParser::count(const char* key, uint64_t* field) {
  counts.push_back({key, [field](uint64_t value) { *field = value; }});
}

void MemberParser::text(const char* key, std::string* field) {
  text(key, [field](const std::string& value) { *field = value; });
}

void MemberParser::text(const char* key, std::function<void(const std::string&)> apply) {
  texts.push_back({key, std::move(apply)});
}

void MemberParser::object(const char* key, MakeParser make) { objects.push_back({key, std::move(make)}); }

void MemberParser::array(const char* key, MakeParser make) { arrays.push_back({key, std::move(make)}); }

ServiceParser::ServiceParser(Service& service) {
  text("urn", &service.urn);
  count("ttl", &service.ttl);
}

void applyConfigText(const char* module, const std::string& text, std::shared_ptr<JsonParser> root) {
  const std::error_code error = json::parse(text, std::move(root));
  // Zero means success; on a failure, the members already applied stay and the whole text is
  // logged with the error's category and value.
  if (error.value() == 0) return;
  TELVOR_SLOG_FN(error, module, "overwriteWith",
                 "failed to parse config error=" << error.category().name() << ":" << error.value()
                                                 << " json=" << text);
}

}  // namespace telvor::service::config
