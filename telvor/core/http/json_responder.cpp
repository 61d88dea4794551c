/*
 * The unexpected-status log line lives outside the JsonResponder template; the status is streamed
 * as a Status value.
 */
#include "telvor/core/http/json_responder.h"

#include "telvor/core/logging/log.h"

namespace telvor::http {
namespace detail {

void logUnexpectedStatus(unsigned status) {
  TELVOR_SLOG_FN(error, "http", "onCompletion",
                 "HTTP status " << static_cast<Status>(status) << " was neither success nor failure. "
                                << "We expect redirection to be handled transparently by the HTTP library");
}

}  // namespace detail
}  // namespace telvor::http
