#include "telvor/ingest/event/event_validator.h"

#include <rapidjson/document.h>

#include <boost/regex.hpp>

#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "telvor/core/json/utils.h"
#include "telvor/core/logging/log.h"
#include "telvor/core/types/errors.h"
#include "telvor/ingest/main/ingest_config_provider.h"

namespace telvor {
namespace {

constexpr const char* kModule = "event.validator";

using Rules = std::unordered_map<std::string, service::config::ValidationRule>;

// A full match of the whole text. A pattern that backtracks beyond the engine's bounds on this
// text (it throws instead of answering) is treated as no match, so a crafted value cannot turn
// into an escaping exception or an accepted event.
bool fullMatch(const std::string& text, const boost::regex& pattern) {
  try {
    return boost::regex_match(text, pattern);
  } catch (const std::runtime_error&) {
    return false;
  }
}

// True when the event object satisfies the rule, adding the rule's default when the attribute
// is required, absent and has one.
bool check(json::Document& doc, const std::string& attribute, const service::config::ValidationRule& rule) {
  const auto member = doc.FindMember(attribute.c_str());
  if (member == std::as_const(doc).MemberEnd()) {
    if (!rule.required) return true;
    if (rule.default_.empty()) return false;
    auto& alloc = doc.GetAllocator();
    doc.AddMember(json::Value(attribute.c_str(), static_cast<rapidjson::SizeType>(attribute.size()), alloc),
                  json::Value(rule.default_.c_str(), static_cast<rapidjson::SizeType>(rule.default_.size()), alloc),
                  alloc);
    return true;
  }
  return fullMatch(json::valueToString(member->value), rule.pattern);
}

}  // namespace

void EventValidator::validate(std::string& event, int mode) const {
  if (!json::validJSON(event)) throw std::system_error(telvor_error::invalid_json);
  if (mode == kOff) return;
  auto [flag, rules] = config.read([](const IngestConfigProvider::Config& c) {
    return std::make_pair(c.reserved.validation.flag, c.reserved.validation.rules);
  });
  if (mode == kDefaultMode && !flag) return;

  json::Document doc;
  json::parseDocument(event, doc);
  bool failed = false;
  for (const auto& [attribute, rule] : rules) {
    if (check(doc, attribute, rule)) continue;
    TELVOR_LOG_FN(warn, kModule, "validate", "Invalid attribute: %s", attribute.c_str());
    failed = true;
    break;
  }
  event = json::valueToString(doc);
  if (failed) throw std::system_error(telvor_error::invalid_event_format);
}

}  // namespace telvor
