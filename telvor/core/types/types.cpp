/*
 * Maps each configuration enumeration to and from its text through small tables of value and name
 * pairs searched linearly. Printing returns a caller-given text for a value missing from the
 * table. Parsing compares case-insensitively and, on no match, logs a warning and returns a
 * per-enumeration fallback. SourceType and Consent are only parsed here.
 */
#include "telvor/core/types/types.h"

#include <initializer_list>

#include "telvor/core/logging/log.h"
#include "telvor/core/utils/string_utils.h"

namespace telvor {
namespace {

template <class E>
struct Name {
  E value;
  const char* text;
};

template <class E>
using Names = std::initializer_list<Name<E>>;

const Names<Environment> kEnvironments = {{Environment::prod, "prod"}, {Environment::stage, "stage"}};
const Names<LogLevel> kLogLevels = {{LogLevel::off, "off"},   {LogLevel::always, "always"}, {LogLevel::error, "error"},
                                    {LogLevel::warn, "warn"}, {LogLevel::info, "info"},     {LogLevel::debug, "debug"},
                                    {LogLevel::trace, "trace"}};
const Names<SourceType> kSourceTypes = {{SourceType::host, "host"}, {SourceType::component, "component"}};
// UNKNOWN has no entry, so parsing "UNKNOWN" takes the no-match path and logs a warning before
// returning SourceCategory::UNKNOWN.
const Names<SourceCategory> kSourceCategories = {{SourceCategory::DESKTOP, "DESKTOP"},
                                                 {SourceCategory::MOBILE, "MOBILE"},
                                                 {SourceCategory::WEB, "WEB"},
                                                 {SourceCategory::SERVICE, "SERVICE"}};
const Names<Consent> kConsents = {{Consent::default_, "default"}, {Consent::true_, "true"}, {Consent::false_, "false"}};
const Names<TriBool> kTriBools = {{TriBool::default_, "default"}, {TriBool::true_, "true"}, {TriBool::false_, "false"}};

// A value missing from the table, such as an int cast to LogLevel 9, gets `otherwise`.
template <class E>
std::string toName(const Names<E>& names, E value, const char* otherwise) {
  for (const auto& n : names)
    if (n.value == value) return n.text;
  return otherwise;
}

// The value named by text, or the fallback with a warning that quotes the input unchanged.
template <class E>
E fromName(const Names<E>& names, const std::string& text, E fallback, const char* what, const char* fallbackName) {
  // caseInsensitiveEquals also requires equal lengths, so "Prod" matches "prod", but " prod" or
  // "production" fall through to the warning.
  for (const auto& n : names)
    if (utils::caseInsensitiveEquals(text, n.text)) return n.value;
  TELVOR_SLOG(warn, "types", "unknown " << what << ": " << text << " defaulting to " << fallbackName);
  return fallback;
}

}  // namespace

std::string environmentToString(Environment value) { return toName(kEnvironments, value, "unknown"); }

Environment environmentFromString(const std::string& text) {
  return fromName(kEnvironments, text, Environment::stage, "environment", "stage");
}

// The int is cast straight to LogLevel, so 4 gives "info", while 7 or -1 give "unknown".
std::string logLevelToString(int level) { return toName(kLogLevels, static_cast<LogLevel>(level), "unknown"); }

LogLevel logLevelFromString(const std::string& text) {
  // The fallback value and the fallback name quoted in the warning are passed separately, so they
  // must be changed together.
  return fromName(kLogLevels, text, LogLevel::error, "loglevel", "error");
}

SourceType sourceTypeFromString(const std::string& text) {
  return fromName(kSourceTypes, text, SourceType::component, "source type", "component");
}

std::string sourceCategoryToString(SourceCategory value) { return toName(kSourceCategories, value, "UNKNOWN"); }

SourceCategory sourceCategoryFromString(const std::string& text) {
  return fromName(kSourceCategories, text, SourceCategory::UNKNOWN, "source category", "UNKNOWN");
}

Consent consentFromString(const std::string& text) {
  return fromName(kConsents, text, Consent::default_, "consent", "default");
}

std::string triBoolToString(TriBool value) {
  // Tests the two named values directly instead of using kTriBools, so every other value,
  // out-of-range casts included, prints "default".
  return value == TriBool::true_ ? "true" : value == TriBool::false_ ? "false" : "default";
}

TriBool triBoolFromString(const std::string& text) {
  return fromName(kTriBools, text, TriBool::default_, "tribool", "default");
}

}  // namespace telvor
