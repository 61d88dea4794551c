// Checks the event object of a submitted event against the attribute rules of the ingest
// configuration: completes missing required attributes with their defaults and rejects an
// event whose attribute does not fully match its rule's pattern.
#pragma once

#include <string>

namespace telvor {

class IngestConfigProvider;

class EventValidator {
 public:
  // Validation modes: -1 validates when reserved.validation.flag is set, 0 never, any other
  // value always.
  static constexpr int kDefaultMode = -1;
  static constexpr int kOff = 0;

  explicit EventValidator(IngestConfigProvider& config) : config(config) {}

  // Replaces `event` by the validated object text (defaults added). Throws std::system_error:
  // telvor_error invalid_json when `event` is no JSON object (left unchanged),
  // invalid_event_format when a rule is broken (one warn line naming the first attribute
  // found; a match too complex for the regular-expression engine counts as broken).
  void validate(std::string& event, int mode) const;

 private:
  IngestConfigProvider& config;
};

}  // namespace telvor
