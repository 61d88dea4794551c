// Payload encryption against `openssl enc -aes-256-cbc` on the same 64 MiB, and push and pop
// rates of 1 KiB records in a queue file. Compare the bytes_per_second of the pairs
// (goal: encrypt and decrypt at no less than 0.8 x openssl). Our side returns a fresh 64 MiB
// string while openssl streams to /dev/null; where first-touch page faults are dear (virtual
// machines) that allocation dominates, so run with GLIBC_TUNABLES=glibc.malloc.hugetlb=1 to
// compare the encryption itself.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "telvor/core/crypto/crypto.h"
#include "telvor/core/queue/queue_storage.h"
#include "../openssl_cli.h"

namespace {

constexpr size_t kDataSize = size_t{64} << 20;

struct Data {
  std::string folder;
  std::string key = telvor::crypto::sha256("bench passphrase");
  std::string plain;
  std::string cipher;
  std::string plainPath;
  std::string cipherPath;

  Data() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "telvor-persist-bench-XXXXXX").string();
    folder = ::mkdtemp(tmpl.data());
    plain.resize(kDataSize);
    uint64_t x = 88172645463325252ULL;
    for (char& c : plain) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      c = static_cast<char>(x);
    }
    cipher = telvor::crypto::encrypt(key, plain);
    plainPath = folder + "/plain";
    cipherPath = folder + "/cipher";
    std::ofstream(plainPath, std::ios::binary) << plain;
    std::ofstream(cipherPath, std::ios::binary) << cipher;
  }
  ~Data() { std::filesystem::remove_all(folder); }
};

Data& data() {
  static Data d;
  return d;
}

void runOpenssl(bool decrypt, const std::string& in) {
  const std::string iv(reinterpret_cast<const char*>(telvor::crypto::kFixedIv), sizeof telvor::crypto::kFixedIv);
  if (telvor::test::opensslEnc(decrypt, data().key, iv, in, "/dev/null") != 0) std::abort();
}

void BM_Encrypt(benchmark::State& state) {
  data();  // made before the timing starts
  for (auto _ : state) benchmark::DoNotOptimize(telvor::crypto::encrypt(data().key, data().plain));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDataSize));
}

void BM_OpensslEnc(benchmark::State& state) {
  data();  // made before the timing starts
  for (auto _ : state) runOpenssl(false, data().plainPath);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDataSize));
}

void BM_Decrypt(benchmark::State& state) {
  data();  // made before the timing starts
  for (auto _ : state) benchmark::DoNotOptimize(telvor::crypto::decrypt(data().key, data().cipher));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDataSize));
}

void BM_OpensslDec(benchmark::State& state) {
  data();  // made before the timing starts
  for (auto _ : state) runOpenssl(true, data().cipherPath);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDataSize));
}

void BM_QueuePush1KiB(benchmark::State& state) {
  data();  // made before the timing starts
  const std::string path = data().folder + "/push";
  std::filesystem::remove(path);
  telvor::fq::QueueStorage q(telvor::fq::kEventQueue, path, 0);
  const std::string record(1024, 'r');
  for (auto _ : state) {
    q.push(record);
    if (q.recordCount() >= 10000) {
      state.PauseTiming();
      q.clear();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_QueuePop1KiB(benchmark::State& state) {
  data();  // made before the timing starts
  const std::string path = data().folder + "/pop";
  std::filesystem::remove(path);
  telvor::fq::QueueStorage q(telvor::fq::kEventQueue, path, 0);
  const std::string record(1024, 'r');
  for (auto _ : state) {
    if (q.recordCount() == 0) {
      state.PauseTiming();
      for (int i = 0; i < 10000; ++i) q.push(record);
      state.ResumeTiming();
    }
    telvor::fq::QueueHeader h = q.header();
    std::string out;
    q.readRecord(h, &out);  // read it as a consumer does, then remove it
    q.popFront(1);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Encrypt)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpensslEnc)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Decrypt)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpensslDec)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QueuePush1KiB)->UseRealTime();
BENCHMARK(BM_QueuePop1KiB)->UseRealTime();

}  // namespace
