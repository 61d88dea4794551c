/*
 * Builds the URL and the HTTP POST for one batch sent to the ingest service.
 */
#include "telvor/ingest/service/ingest_request.h"

#include <utility>

#include "telvor/ingest/service/service_hosts.h"

namespace telvor::service::ingest {
namespace {

constexpr const char* kPath = "ingest";

}  // namespace

std::string ingestBaseUrl(Environment environment) {
  std::string host = serviceHost(ServiceRole::ingest, environment);
  return host.find("://") == std::string::npos ? "https://" + host : host;
}

std::string ingestUrl(std::string baseUrl) {
  std::string url = std::move(baseUrl);
  if (url.empty() || url.back() != '/') url += '/';
  return url + kPath;
}

http::Request makeIngestRequest(const std::string& url, const std::string& body, bool compressed) {
  http::Request request;
  request.url = url;
  request.verb = http::Verb::POST;
  request.headers["content-type"] = "application/json";
  request.body = body;
  if (compressed) request.headers["content-encoding"] = "gzip";
  return request;
}

// The request is taken by value and returned, so the caller's own object is left without the key.
http::Request addApiKeyHeader(http::Request request, const std::string& apiKey) {
  request.headers["x-api-key"] = apiKey;
  return request;
}

}  // namespace telvor::service::ingest
