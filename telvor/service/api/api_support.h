// The checks and conversions behind the function interface.
#pragma once

#include "telvor/core/types/errors.h"
#include "telvor/ingest/main/ingest_callbacks.h"

namespace telvor {

// The handle when the session's registry holds an instance at that address; otherwise throws
// std::system_error (ingest_instance_not_found). The caller holds the registry lock shared.
telvor_ingest_handle checkIngestInstance(telvor_ingest_handle instance);

// The code that reports a consent outcome to the host: 2 (opted in) auth_optin, 0 (opted out)
// auth_optout, anything else auth_unknown.
telvor_error consentToAuthError(int consentState);

// The error code of a telvor_error value.
std::error_code makeErrorCode(telvor_error code);

}  // namespace telvor
