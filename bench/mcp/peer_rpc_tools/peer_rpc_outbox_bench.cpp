// Outbox enqueue and status on a store whose outbox already holds 10,000
// queued entries (every call loads, and enqueue rewrites, the whole file).

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/clock.h"
#include "base/digest.h"
#include "base/json.h"
#include "mcp/peer_rpc_tools/outbox.h"
#include "mcp/peer_rpc_tools/outbox_enqueue.h"
#include "mesh/device_identity.h"
#include "mesh/peer_rpc_queue.h"
#include "mesh/peers.h"

namespace {

using qv::json::Value;

// dev-a's private key seed, exported as QUORVALENT_DEVICE_PRIVATE_KEY before the local identity is
// read.
constexpr const char* kSeed1 = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr const char* kPublic2 = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";

// A scratch store for one benchmark: dev-b enrolled as the only peer, and an outbox already
// holding `queued` request entries to dev-b. The destructor removes the whole directory.
struct Store {
  std::filesystem::path dir;
  std::string local_fingerprint;
  // The fingerprint is the SHA-256 of dev-b's hex key text. The seeded entries and each enqueued
  // envelope's target both carry it, so they name the same pinned peer.
  std::string peer_fingerprint = qv::sha256_hex(kPublic2);

  explicit Store(std::size_t queued) {
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    ::setenv("QUORVALENT_DEVICE_ID", "dev-a", 1);
    ::setenv("QUORVALENT_DEVICE_PRIVATE_KEY", kSeed1, 1);
    // The identity payload is taken after the device variables are set to dev-a. The enqueued
    // envelopes give this value as their source fingerprint.
    local_fingerprint = *qv::mesh::device_identity_payload(dir).find("public_key_fingerprint")->as_string();
    qv::mesh::MeshPeerRecord peer;
    peer.id = "dev-b";
    peer.endpoint = "http://127.0.0.1:9";
    peer.public_key = kPublic2;
    peer.trust_state = qv::mesh::kTrustEnrolled;
    qv::mesh::MeshPeersSnapshot peers;
    peers.peers.push_back(peer);
    (void)qv::mesh::save_mesh_peers(dir, peers);
    qv::mesh::MeshPeerRpcOutboxSnapshot outbox;
    const qv::u128 now = qv::unix_ms_now();
    for (std::size_t i = 0; i < queued; ++i) {
      qv::mesh::MeshPeerRpcOutboxEntry e;
      e.id = "mesh_rpc_out_" + qv::sha256_hex(std::to_string(i)).substr(0, 16);
      e.direction = "request";
      e.peer_device_id = "dev-b";
      e.peer_public_key_fingerprint = peer_fingerprint;
      e.envelope_kind = "quorvalent_mesh_peer_rpc_request_envelope";
      e.envelope_hash = qv::sha256_hex("e" + std::to_string(i));
      e.ciphertext_hash = qv::sha256_hex("c" + std::to_string(i));
      e.route_path = "/mesh/peer-rpc/request";
      e.route_url = "http://127.0.0.1:9/mesh/peer-rpc/request";
      e.argument_key = "peer_rpc_request_envelope";
      e.local_tool = "quorvalent_mesh_peer_rpc_request_execute";
      e.cli_helper = "quorvalent mesh-peer-rpc-post-request";
      e.status = qv::mesh::kStatusQueued;
      // i % 1000 runs from 0 to 999, so queued times fall between now-1000 and now-1; for example,
      // i=1234 gives now-766. Expiry is 86,400,000 ms (one day) ahead, so no seeded entry expires
      // during a run.
      e.queued_at_unix_ms = now - 1000 + i % 1000;
      e.expires_at_unix_ms = now + 86400000;
      // Each entry carries a 512-byte ciphertext, so 10,000 entries hold about 5.12 MB of
      // ciphertext alone in the outbox file.
      e.arguments = qv::json::Object{
          {"peer_rpc_request_envelope",
           qv::json::Object{{"kind", "quorvalent_mesh_peer_rpc_request_envelope"},
                            {"ciphertext", std::string(512, 'x')},
                            {"ciphertext_hash", e.ciphertext_hash}}}};
      outbox.entries.push_back(std::move(e));
    }
    (void)qv::mesh::save_mesh_peer_rpc_outbox(dir, std::move(outbox));
  }
  ~Store() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Each iteration adds one entry, so the outbox grows by one entry per call and later calls load
// and rewrite a slightly larger file.
void BM_OutboxEnqueueAt10k(benchmark::State& state) {
  Store store(10000);
  std::uint64_t n = 0;
  for (auto _ : state) {
    // The counter n makes every ciphertext hash distinct, so no two enqueued envelopes are
    // identical.
    const Value envelope = qv::json::Object{
        {"kind", "quorvalent_mesh_peer_rpc_request_envelope"},
        {"ciphertext", std::string(512, 'y')},
        {"ciphertext_hash", qv::sha256_hex("new" + std::to_string(n++))},
        {"expires_at_unix_ms", static_cast<std::uint64_t>(qv::unix_ms_now() + 3600000)},
        {"source_device_id", "dev-a"},
        {"source_public_key_fingerprint", store.local_fingerprint},
        {"target_device_id", "dev-b"},
        {"target_public_key_fingerprint", store.peer_fingerprint}};
    auto result = qv::mesh_peer_rpc_outbox_enqueue_payload(
        store.dir, qv::json::Object{{"user_approved", true},
                                    {"peer_device_id", "dev-b"},
                                    {"direction", "request"},
                                    {"peer_rpc_request_envelope", envelope}});
    if (!result.ok()) state.SkipWithError(result.error().c_str());
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_OutboxEnqueueAt10k)->Unit(benchmark::kMillisecond);

// Status only reads the outbox, so every iteration sees the same 10,000 entries.
void BM_OutboxStatusAt10k(benchmark::State& state) {
  Store store(10000);
  for (auto _ : state) {
    auto result = qv::mesh_peer_rpc_outbox_status_payload(store.dir);
    if (!result.ok()) state.SkipWithError(result.error().c_str());
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_OutboxStatusAt10k)->Unit(benchmark::kMillisecond);

}  // namespace
