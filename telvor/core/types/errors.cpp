/*
 * Gives the SDK's three error enumerations their std::error_category objects, each a
 * function-local static returned by reference, and turns a code into its message by indexing a
 * name table with the value. Each table lists names in enumerator order, so an entry's index is
 * its enumerator's value. The http helpers test codes of a separate category, recognised by the
 * name "http_error" rather than by object identity.
 */
#include "telvor/core/types/errors.h"

#include <cstring>
#include <iterator>
#include <string>

namespace telvor {
namespace {

// Holds entries for values 0 through 27 only, so out_of_memory (28) falls past the end and its
// message is "Unrecognized error code: 28".
const char* const kTelvorErrorNames[] = {"none",
                                         "unknown",
                                         "invalid_json",
                                         "invalid_event_format",
                                         "invalid_argument",
                                         "keyrix_unauthorized",
                                         "disk_full",
                                         "http_callback_not_set",
                                         "http_session_creation_failed",
                                         "http_session_request_failed",
                                         "iaas_file_not_found_or_not_readable",
                                         "iaas_file_empty",
                                         "iaas_file_invalid_format",
                                         "iaas_no_rule_matched",
                                         "ingest_instance_not_found",
                                         "event_too_big",
                                         "cache_lock_error",
                                         "timeout",
                                         "precondition_failed",
                                         "keyrix_error",
                                         "quor_bad_request",
                                         "quor_error",
                                         "opt_out",
                                         "precondition_failed_retry_later",
                                         "not_implemeted",
                                         "auth_optin",
                                         "auth_optout",
                                         "auth_unknown"};

const char* const kHttpErrorNames[] = {"none",      "unknown",   "invalid_input", "cancel_ignored",
                                       "cancelled", "retriable", "non_retriable", "offline"};

const char* const kFqErrorNames[] = {"none", "file_open_failed", "file_limit_exceeded", "file_corrupt"};

// N comes from the array's type, so the bound follows the table: for kHttpErrorNames (8 entries)
// value 7 gives "offline", while 8 or -1 give the unrecognized text.
template <size_t N>
std::string messageOf(const char* const (&names)[N], int value) {
  if (value >= 0 && static_cast<size_t>(value) < N) return names[value];
  return "Unrecognized error code: " + std::to_string(value);
}

// Compares category names with strcmp, so any category that calls itself "http_error" qualifies,
// while the SDK's own "telvor_http_error" codes do not.
bool isHttpStatus(const std::error_code& ec) { return std::strcmp(ec.category().name(), "http_error") == 0; }

}  // namespace

const char* TelvorErrorCategoryImpl::name() const noexcept { return "telvor_error"; }
std::string TelvorErrorCategoryImpl::message(int value) const { return messageOf(kTelvorErrorNames, value); }

const char* TelvorHttpErrorCategoryImpl::name() const noexcept { return "telvor_http_error"; }
std::string TelvorHttpErrorCategoryImpl::message(int value) const { return messageOf(kHttpErrorNames, value); }

const char* FQErrorCategoryImpl::name() const noexcept { return "fq_error"; }
std::string FQErrorCategoryImpl::message(int value) const { return messageOf(kFqErrorNames, value); }

// One object per category matters because std::error_code compares categories by address, and a
// function-local static is built once, thread-safely, on the first call.
const std::error_category& telvorErrorCategory() {
  static const TelvorErrorCategoryImpl category;
  return category;
}

const std::error_category& telvorHttpErrorCategory() {
  static const TelvorHttpErrorCategoryImpl category;
  return category;
}

namespace fq {
const std::error_category& fqErrorCategory() {
  static const FQErrorCategoryImpl category;
  return category;
}
}  // namespace fq

namespace http {
bool isErrorStatus(const std::error_code& ec) { return isHttpStatus(ec) && ec.value() >= 400 && ec.value() <= 599; }
// No upper bound here, so a value of 600 in that category also counts as a server error.
bool isServerError(const std::error_code& ec) { return isHttpStatus(ec) && ec.value() >= 500; }
bool isForbidden(const std::error_code& ec) { return isHttpStatus(ec) && ec.value() == 403; }
}  // namespace http

}  // namespace telvor
