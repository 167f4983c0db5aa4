// Throughput of the transfer stream from and to memory: the crypto should be
// the only real cost (see bench/crypto_limit.sh for the ceiling).
#include <benchmark/benchmark.h>

#include "lib/bytes.hpp"
#include "lib/keys.hpp"
#include "proto/transfer.hpp"

namespace brisvane {
namespace {

constexpr std::size_t kBodySize = 64u << 20;

const Keys& bench_keys() {
  static const Keys keys = derive_keys("BENCH-MARK-KEYS-2345");
  return keys;
}

const Bytes& body() {
  static const Bytes b = [] {
    Bytes out(kBodySize);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return out;
  }();
  return b;
}

Header bench_header() {
  Header h;
  h.type = "file";
  h.from = "5d1c7a52-3f0e-4b8a-9c61-0a7e2b9f4d10";
  h.from_name = "Bench";
  h.ts = 1700000000000;
  h.iv = "0123456789abcdef0123456789abcdef";
  h.size = kBodySize;
  h.name = "big.bin";
  return h;
}

void BM_WriteTransfer(benchmark::State& state) {
  const Keys& keys = bench_keys();
  const Header h = bench_header();
  const Bytes& content = body();
  for (auto _ : state) {
    MemorySource src(content);
    DiscardSink sink;
    auto st = write_transfer(keys, h, src, sink);
    if (!st) {
      state.SkipWithError(st.error().text.c_str());
      break;
    }
    benchmark::DoNotOptimize(sink.written);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kBodySize));
}
BENCHMARK(BM_WriteTransfer)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

void BM_DecryptAndVerifyBody(benchmark::State& state) {
  const Keys& keys = bench_keys();
  const Header h = bench_header();
  MemorySink wire;
  {
    MemorySource src(body());
    if (!write_transfer(keys, h, src, wire)) {
      state.SkipWithError("could not build the stream");
      return;
    }
  }
  for (auto _ : state) {
    MemorySource src(wire.data);
    DiscardSink sink;
    auto head = read_transfer_header(src, h.ts, 900000);
    if (!head) {
      state.SkipWithError(head.error().text.c_str());
      break;
    }
    auto ok = decrypt_and_verify_body(keys, head->header, head->bytes, src, sink);
    if (!ok || !*ok) {
      state.SkipWithError("tag check failed");
      break;
    }
    benchmark::DoNotOptimize(sink.written);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kBodySize));
}
BENCHMARK(BM_DecryptAndVerifyBody)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

}  // namespace
}  // namespace brisvane
