// The telemetry SDK's multi-part records as a shard file of an earlier run holds them: the
// input is one mode byte and the shard's queue file. Every record is decoded (32-byte header,
// then the payload) and handed, in file order, to the multi-part event processor as the
// store's worker does, which decrypts (when the mode enables encryption), reads the parts and
// submit parameters as JSON and completes events. With mode bit 2 the payloads are encrypted
// first, so that the decrypted JSON is fuzzed too; without it a hostile ciphertext is.
#include <cstring>
#include <string>

#include "fuzz/telvor_fuzz_support.h"
#include "telvor/core/crypto/crypto.h"
#include "telvor/core/persist/mp_record.h"
#include "telvor/core/queue/queue_storage.h"
#include "telvor/ingest/main/ingest_config_provider.h"
#include "telvor/ingest/main/mp_event_processor.h"

namespace {

constexpr uint64_t kMaxRecords = 4096;
constexpr const char* kPassphrase = "fuzz-passphrase";

telvor::IngestConfigProvider& provider(bool encrypted) {
  auto make = [](bool on) {
    // Never deleted: their timer engines must outlive every input.
    return new telvor::IngestConfigProvider(
        on ? "fuzz-encrypted" : "fuzz-plain",
        [on](const std::string&) {
          auto config = telvor::service::config::ingest::defaultConfig();
          config.reserved.security.encryptionEnabled = on;
          config.reserved.security.encryptionPassphrase = kPassphrase;
          return config;
        },
        nullptr);
  };
  static telvor::IngestConfigProvider* plain = make(false);
  static telvor::IngestConfigProvider* withKey = make(true);
  return encrypted ? *withKey : *plain;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& scratch = fuzz::telvorScratch();
  if (size == 0) return 0;
  const bool encrypted = data[0] & 1;
  const bool encryptFirst = data[0] & 2;
  const std::string shard = scratch + "/shard";
  fuzz::writeFile(shard, data + 1, size - 1);
  static const std::string key = telvor::crypto::sha256(kPassphrase);

  telvor::MPEventProcessor processor(provider(encrypted), telvor::Path(scratch + "/mp"), nullptr, "fuzz");
  int submitted = 0;
  processor.setSubmitCallback([&submitted](const char* json, bool, bool, int, const char*) {
    if (!json) std::abort();
    ++submitted;
  });
  try {
    telvor::fq::QueueStorage queue(telvor::fq::kMultiPartQueue, telvor::Path(shard), 0);
    telvor::fq::QueueHeader snapshot = queue.header();
    const uint64_t count = queue.recordCount();
    std::string record;
    for (uint64_t i = 0; i < count && i < kMaxRecords; ++i) {
      queue.readRecord(snapshot, &record);
      if (record.size() < telvor::MPRecord::Header::kEncodedSize) continue;
      unsigned char head[telvor::MPRecord::Header::kEncodedSize];
      std::memcpy(head, record.data(), sizeof head);
      std::string payload = record.substr(sizeof head);
      if (encrypted && encryptFirst && !payload.empty()) payload = telvor::crypto::encrypt(key, payload);
      processor.processRecord(telvor::MPRecord::Header::decode(head), payload);
    }
  } catch (const telvor::FQException&) {
  }
  return 0;
}
