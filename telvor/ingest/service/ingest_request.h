// The request that carries one batch of events to the ingest service. Pure functions: no
// state, no logging, no locks.
#pragma once

#include <string>

#include "telvor/core/http/request.h"
#include "telvor/core/types/types.h"

namespace telvor::service::ingest {

// The scheme and host of the ingest service: the stage host for stage, the production host
// for prod and any other value ("https://" is put in front of a configured host that has no
// scheme).
std::string ingestBaseUrl(Environment environment);

// The base URL with the path "ingest" appended, with exactly one slash between them.
std::string ingestUrl(std::string baseUrl);

// A POST of `body` (compressed beforehand by the caller when `compressed`) with the header
// "content-type" and, when compressed, "content-encoding" "gzip".
http::Request makeIngestRequest(const std::string& url, const std::string& body, bool compressed);

// The request with the header "x-api-key" set (replacing any earlier value).
http::Request addApiKeyHeader(http::Request request, const std::string& apiKey);

}  // namespace telvor::service::ingest
