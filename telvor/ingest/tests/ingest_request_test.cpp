/*
 * Checks how ingest requests are built: the base URL chosen per environment with
 * environment-variable overrides, one slash before the path, and a POST with JSON content type, an
 * optional gzip encoding header and the API key header. ScopedEnv sets a variable for one block
 * and unsets it when the block ends, so overrides do not leak between checks.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "telvor/ingest/service/ingest_request.h"

namespace telvor::service::ingest {
namespace {

// Sets a variable for the life of a test.
class ScopedEnv {
 public:
  // The overwrite flag 1 replaces any existing value; the destructor unsets instead of restoring
  // it.
  ScopedEnv(const char* name, const char* value) : name(name) { ::setenv(name, value, 1); }
  ~ScopedEnv() { ::unsetenv(name); }

 private:
  const char* name;
};

TEST(IngestRequest, BaseUrlByEnvironment) {
  const std::string prod = ingestBaseUrl(Environment::prod);
  const std::string stage = ingestBaseUrl(Environment::stage);
  EXPECT_EQ(prod, "https://telvor-ingest.orvix.example");
  EXPECT_EQ(stage, "https://telvor-ingest-stage.orvix.example");
  // An environment value outside the enum falls back to the prod URL.
  EXPECT_EQ(ingestBaseUrl(static_cast<Environment>(7)), prod);
  {
    // A host-only stage override gets an https scheme added and leaves prod alone. The base URL
    // override is used as given, scheme included, even for prod.
    ScopedEnv setting("TELVOR_SERVICE_INGEST_STAGE", "ingest.test");
    EXPECT_EQ(ingestBaseUrl(Environment::stage), "https://ingest.test");
    EXPECT_EQ(ingestBaseUrl(Environment::prod), prod);
  }
  ScopedEnv base("TELVOR_SERVICE_BASE_URL", "http://127.0.0.1:8080");
  EXPECT_EQ(ingestBaseUrl(Environment::prod), "http://127.0.0.1:8080");
}

TEST(IngestRequest, UrlHasOneSlashBeforeThePath) {
  EXPECT_EQ(ingestUrl("https://h.example"), "https://h.example/ingest");
  EXPECT_EQ(ingestUrl("https://h.example/"), "https://h.example/ingest");
  EXPECT_EQ(ingestUrl(ingestBaseUrl(Environment::stage)), "https://telvor-ingest-stage.orvix.example/ingest");
}

TEST(IngestRequest, HeadersAndBody) {
  const std::string url = ingestUrl(ingestBaseUrl(Environment::prod));
  http::Request plain = addApiKeyHeader(makeIngestRequest(url, "{\"events\":[]}", false), "key");
  EXPECT_EQ(plain.verb, http::Verb::POST);
  EXPECT_EQ(plain.url, url);
  EXPECT_EQ(plain.body, "{\"events\":[]}");
  EXPECT_EQ(plain.headers, (http::HeaderMap{{"content-type", "application/json"}, {"x-api-key", "key"}}));
  // Headers are stored lowercase but looked up without regard to case.
  EXPECT_EQ(plain.headers.at("Content-Type"), "application/json");

  // A body with an embedded zero byte keeps all three bytes. The compressed flag adds the encoding
  // header, and an empty key still adds its header.
  http::Request packed = addApiKeyHeader(makeIngestRequest(url, std::string("\x1f\x8b\0", 3), true), "");
  EXPECT_EQ(packed.body.size(), 3u);
  EXPECT_EQ(packed.headers, (http::HeaderMap{{"content-type", "application/json"},
                                             {"content-encoding", "gzip"},
                                             {"x-api-key", ""}}));
  // A second key replaces the header's value instead of adding another entry.
  EXPECT_EQ(addApiKeyHeader(std::move(packed), "second").headers.at("X-API-KEY"), "second");
}

}  // namespace
}  // namespace telvor::service::ingest
