// The base of the configuration handlers: a table of the members a handler recognises. A member
// counts only when its key matches exactly and its value has the listed JSON type; everything
// else, unknown subtrees included, is walked over without a message.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "telvor/core/json/parser.h"
#include "telvor/ingest/service/config/config_types.h"

namespace telvor::service::config {

class MemberParser : public JsonDefaultParser {
 public:
  using MakeParser = std::function<std::shared_ptr<JsonParser>(const std::string& key)>;

  void onBool(const std::string& key, bool value) override;
  void onUint(const std::string& key, uint64_t value) override;
  void onString(const std::string& key, const std::string& value) override;
  std::shared_ptr<JsonParser> onObject(const std::string& key) override;
  std::shared_ptr<JsonParser> onArray(const std::string& key) override;

 protected:
  // true/false members.
  void flag(const char* key, bool* field);
  void flag(const char* key, std::function<void(bool)> apply);
  // Non-negative integers; negative, fractional and string numbers leave the field.
  void count(const char* key, uint64_t* field);
  // String members, stored unchanged or converted by `apply`.
  void text(const char* key, std::string* field);
  void text(const char* key, std::function<void(const std::string&)> apply);
  // Objects and arrays handed to the handler that `make` answers; an empty key in the table
  // takes every member of that type.
  void object(const char* key, MakeParser make);
  void array(const char* key, MakeParser make);

 private:
  template <class Apply>
  struct Entry {
    std::string key;
    Apply apply;
  };
  template <class Apply>
  static const Apply* find(const std::vector<Entry<Apply>>& table, const std::string& key);

  std::vector<Entry<std::function<void(bool)>>> flags;
  std::vector<Entry<std::function<void(uint64_t)>>> counts;
  std::vector<Entry<std::function<void(const std::string&)>>> texts;
  std::vector<Entry<MakeParser>> objects;
  std::vector<Entry<MakeParser>> arrays;
};

// A factory of `Parser`s bound to `*target`, for object and array.
template <class Parser, class Target>
MemberParser::MakeParser parserFor(Target* target) {
  return [target](const std::string&) { return std::make_shared<Parser>(*target); };
}

// An endpoint record: string "urn", non-negative integer "ttl".
class ServiceParser : public MemberParser {
 public:
  explicit ServiceParser(Service& service);
};

// Parses a configuration text into `root`; a text that does not parse completely keeps what was
// applied before the error and logs the failure line under `module`. Never throws.
void applyConfigText(const char* module, const std::string& text, std::shared_ptr<JsonParser> root);

}  // namespace telvor::service::config
