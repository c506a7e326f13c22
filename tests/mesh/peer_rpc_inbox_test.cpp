// Recording inbox receipts (id, replacement, cap) and their public view.

#include "mesh/peer_rpc_inbox.h"

#include <gtest/gtest.h>

#include <string>

#include "core/records/telemetry.h"
#include "tests/mesh/mesh_test_home.h"

namespace qv::mesh {
namespace {

using json::Value;
using testing::TempDir;

// Builds a receipt whose direction follows its status: request_executed gives request, anything
// else gives response. The hashes are fixed 64-character fills and the id is left empty, so the
// recorder has to supply one.
MeshPeerRpcInboxReceipt receipt(std::string status, std::string envelope_hash, u128 at) {
  MeshPeerRpcInboxReceipt r;
  r.direction = status == "request_executed" ? "request" : "response";
  r.status = std::move(status);
  r.peer_device_id = "dev-b";
  r.peer_public_key_fingerprint = std::string(64, 'a');
  r.envelope_kind = "quorvalent_mesh_peer_rpc_request_envelope";
  r.envelope_hash = std::move(envelope_hash);
  r.ciphertext_hash = std::string(64, 'c');
  r.plaintext_payload_hash = std::string(64, 'd');
  r.request_id = "req-1";
  r.received_at_unix_ms = at;
  r.privacy_ceiling = "private";
  return r;
}

TEST(PeerRpcInbox, EmptyIdIsDerivedAndAGivenIdIsKept) {
  TempDir dir;
  auto view = record_mesh_peer_rpc_inbox_receipt(dir.path(), receipt("request_executed", "e1", 1700));
  ASSERT_TRUE(view.ok()) << view.error();
  // With no id given, the expected id is mesh_rpc_inbox_ plus the first 16 characters of
  // telemetry_hash over status, direction, envelope hash and time joined by colons; here that
  // input is request_executed:request:e1:1700.
  EXPECT_EQ(*view->find("receipt_id")->as_string(),
            "mesh_rpc_inbox_" + telemetry_hash("request_executed:request:e1:1700").substr(0, 16));
  MeshPeerRpcInboxReceipt named = receipt("response_opened", "e2", 1800);
  // An id supplied by the caller is kept as given instead of being derived.
  named.id = "mesh_rpc_inbox_given";
  auto second = record_mesh_peer_rpc_inbox_receipt(dir.path(), named);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second->find("receipt_id")->as_string(), "mesh_rpc_inbox_given");
}

TEST(PeerRpcInbox, SameEnvelopeReplacesAndOtherStatusStays) {
  TempDir dir;
  // The third record has the same status, direction and envelope as the first, so it is expected
  // to replace it and leave time 200. The response_opened receipt on the same envelope and
  // direction stays as a separate entry.
  ASSERT_TRUE(record_mesh_peer_rpc_inbox_receipt(dir.path(), receipt("request_executed", "e1", 100)).ok());
  MeshPeerRpcInboxReceipt other = receipt("response_opened", "e1", 100);
  other.direction = "request";  // differs only in status
  ASSERT_TRUE(record_mesh_peer_rpc_inbox_receipt(dir.path(), other).ok());
  ASSERT_TRUE(record_mesh_peer_rpc_inbox_receipt(dir.path(), receipt("request_executed", "e1", 200)).ok());
  auto loaded = load_mesh_peer_rpc_inbox(dir.path());
  ASSERT_TRUE(loaded.ok());
  ASSERT_EQ(loaded->receipts.size(), 2u);
  int executed = 0;
  for (const auto& r : loaded->receipts) {
    if (r.status == "request_executed") {
      ++executed;
      EXPECT_EQ(r.received_at_unix_ms, 200u);
    }
  }
  EXPECT_EQ(executed, 1);
}

TEST(PeerRpcInbox, CapKeepsTheNewest500) {
  TempDir dir;
  MeshPeerRpcInboxSnapshot full;
  // Fills the store to exactly 500 receipts, timed 1000 to 1499, with explicit ids so the oldest
  // can be named later.
  for (int i = 0; i < 500; ++i) {
    MeshPeerRpcInboxReceipt r = receipt("request_executed", "h" + std::to_string(i), 1000 + i);
    r.id = "mesh_rpc_inbox_" + std::to_string(i);
    full.receipts.push_back(r);
  }
  ASSERT_TRUE(save_mesh_peer_rpc_inbox(dir.path(), full).ok());
  // Older than all 500: dropped, and the call still succeeds.
  auto older = record_mesh_peer_rpc_inbox_receipt(dir.path(), receipt("request_executed", "old", 5));
  ASSERT_TRUE(older.ok());
  auto loaded = load_mesh_peer_rpc_inbox(dir.path());
  ASSERT_EQ(loaded->receipts.size(), 500u);
  for (const auto& r : loaded->receipts) EXPECT_NE(r.envelope_hash, "old");
  // Newer: the oldest stored one (time 1000) goes.
  ASSERT_TRUE(record_mesh_peer_rpc_inbox_receipt(dir.path(), receipt("request_executed", "new", 9999)).ok());
  loaded = load_mesh_peer_rpc_inbox(dir.path());
  ASSERT_EQ(loaded->receipts.size(), 500u);
  bool has_new = false;
  for (const auto& r : loaded->receipts) {
    // mesh_rpc_inbox_0 is the receipt at time 1000, the oldest of the full set.
    EXPECT_NE(r.id, "mesh_rpc_inbox_0");
    has_new = has_new || r.envelope_hash == "new";
  }
  EXPECT_TRUE(has_new);
}

TEST(PeerRpcInbox, ViewHasFalseFlagsNullsAndTheHashedText) {
  MeshPeerRpcInboxReceipt r = receipt("response_opened", "e9", 42);
  r.id = "mesh_rpc_inbox_x";
  r.result_count = 3;
  Value view = mesh_peer_rpc_inbox_receipt_public_payload(r);
  // The public view is expected to hold exactly 32 keys.
  EXPECT_EQ(view.as_object()->size(), 32u);
  // The hash text joins id, status, direction, peer device and envelope hash, then two optional
  // values written as None or Some(value): here no response envelope hash and a result count of 3.
  EXPECT_EQ(mesh_peer_rpc_inbox_receipt_hash_text(r), "mesh_rpc_inbox_x:response_opened:response:dev-b:e9:None:Some(3)");
  EXPECT_EQ(*view.find("receipt_hash")->as_string(), telemetry_hash("mesh_rpc_inbox_x:response_opened:response:dev-b:e9:None:Some(3)"));
  // A string option is written quoted, with its quote and backslash each escaped by a backslash
  // and the tab written as \t.
  r.response_envelope_hash = std::string("a\"b\\c\td");
  r.result_count.reset();
  EXPECT_EQ(mesh_peer_rpc_inbox_receipt_hash_text(r),
            "mesh_rpc_inbox_x:response_opened:response:dev-b:e9:Some(\"a\\\"b\\\\c\\td\"):None");
  EXPECT_EQ(*view.find("public_key_fingerprint_algorithm")->as_string(), "sha256");
  EXPECT_TRUE(view.find("response_id")->is_null());
  EXPECT_TRUE(view.find("used_chars")->is_null());
  // Each content-returning flag must be an explicit boolean false. Comparing against an optional
  // false means a null or non-boolean value fails as well.
  for (const char* key : {"payload_returned", "ciphertext_returned", "plaintext_query_returned", "plaintext_result_returned",
                          "evidence_content_returned", "remote_result_imported", "copies_remote_memory_into_local_store",
                          "raw_public_key_returned", "private_key_material_returned", "shared_secret_returned",
                          "memory_content_returned"}) {
    EXPECT_EQ(view.find(key)->as_bool(), std::optional<bool>(false)) << key;
  }
}

}  // namespace
}  // namespace qv::mesh
