// Ed25519 signatures per second through our wrapper, to compare with
// `openssl speed ed25519` on the same machine. Messages: 20 bytes (the size
// that command signs) and a pairing-token text (about 300 bytes). Verify
// includes our canonical-encoding and small-order checks; "point check" is
// that check alone.

#include <benchmark/benchmark.h>

#include <span>
#include <string>

#include "base/crypto.h"
#include "base/hex.h"

namespace {

using namespace qv::crypto;

Ed25519SigningKey test_key() {
  const auto seed = *qv::hex_decode_bytes("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60", 32);
  return std::move(*Ed25519SigningKey::from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32)));
}

std::string message(std::size_t size) {
  std::string m;
  while (m.size() < size) m += "source_device_id=qvdev_18bcfe56800_aab788d03c81262a\n";
  m.resize(size);
  return m;
}

void BM_Ed25519Sign(benchmark::State& state) {
  const Ed25519SigningKey key = test_key();
  const std::string msg = message(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(key.sign(msg));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519Sign)->Arg(20)->Arg(300);

void BM_Ed25519Verify(benchmark::State& state) {
  const Ed25519SigningKey key = test_key();
  const std::string msg = message(static_cast<std::size_t>(state.range(0)));
  const Ed25519Signature sig = key.sign(msg);
  for (auto _ : state) {
    auto ok = ed25519_verify(key.public_key(), sig, msg);
    if (!ok) state.SkipWithError("did not verify");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519Verify)->Arg(20)->Arg(300);

void BM_Ed25519PointCheck(benchmark::State& state) {
  const Ed25519SigningKey key = test_key();
  for (auto _ : state) benchmark::DoNotOptimize(ed25519_point_decodes(key.public_key()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519PointCheck);

}  // namespace
