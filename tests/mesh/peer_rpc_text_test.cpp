// The canonical peer-RPC texts, byte for byte.

#include "mesh/peer_rpc_text.h"

#include <gtest/gtest.h>

#include "base/digest.h"

namespace qv::mesh {
namespace {

const std::string kH(64, 'a');

// The preflight payload is a tag line followed by key=value lines in a fixed order, joined by line
// feeds, with no line feed after the last one. Each value is inserted as given, so a result_limit
// of 0 prints as "0". The expiry is a u128: 18446744073709551615 is the largest 64-bit unsigned
// value, and times ten it is 184467440737095516150. That needs more than 64 bits, so this checks
// that the full 128-bit value is printed in decimal.
TEST(PeerRpcText, PreflightTextIsTagAndLinesWithoutFinalLineFeed) {
  // The source id and fingerprint are wrapped in std::string because, as the next test shows,
  // those parameters also take std::nullopt.
  EXPECT_EQ(mesh_peer_rpc_preflight_signature_payload(std::string("dev-a"), std::string("f1"), "dev-b", "f2",
                                                      "query_without_copy", "c0", 0, "internal", 1000,
                                                      static_cast<u128>(18446744073709551615ULL) * 10),
            "quorvalent-mesh-peer-rpc-preflight-v1\nsource_device_id=dev-a\nsource_public_key_fingerprint=f1\n"
            "target_device_id=dev-b\ntarget_public_key_fingerprint=f2\nintent=query_without_copy\n"
            "challenge_hash=c0\nresult_limit=0\nprivacy_ceiling=internal\nissued_at_unix_ms=1000\n"
            "expires_at_unix_ms=184467440737095516150");
}

// An absent source id or fingerprint still writes its line. The key is kept and nothing follows
// the '=', so every line stays in the same position whether or not a source is known.
TEST(PeerRpcText, AbsentSourceValuesAreEmptyLines) {
  const std::string plan = mesh_transport_session_plan_signature_payload(std::nullopt, std::nullopt, "b", "f", "p",
                                                                         "n", "revocation_sync", 50, "public", 1, 2);
  EXPECT_EQ(plan,
            "quorvalent-mesh-transport-session-plan-v1\nsource_device_id=\nsource_public_key_fingerprint=\n"
            "target_device_id=b\ntarget_public_key_fingerprint=f\npreflight_envelope_hash=p\nsession_nonce_hash=n\n"
            "intent=revocation_sync\nresult_limit=50\nprivacy_ceiling=public\nissued_at_unix_ms=1\n"
            "expires_at_unix_ms=2");
}

// Values are copied without trimming: " s " keeps both spaces in the text.
TEST(PeerRpcText, OfferAndResponseTextsInFieldOrder) {
  EXPECT_EQ(mesh_transport_session_offer_signature_payload(" s ", "sf", "t", "tf", "ph", "fh", "nh", "ek", "ef",
                                                           "operation_replay", 7, "regulated", 3, 4),
            "quorvalent-mesh-transport-session-offer-v1\nsource_device_id= s \nsource_public_key_fingerprint=sf\n"
            "target_device_id=t\ntarget_public_key_fingerprint=tf\ntransport_session_plan_hash=ph\n"
            "preflight_envelope_hash=fh\nsession_nonce_hash=nh\nlocal_ephemeral_public_key=ek\n"
            "local_ephemeral_public_key_fingerprint=ef\nintent=operation_replay\nresult_limit=7\n"
            "privacy_ceiling=regulated\nissued_at_unix_ms=3\nexpires_at_unix_ms=4");
  // The response text names its sides responder and initiator, not source and target. It carries
  // the offer, plan and preflight hashes, so one signature covers the whole chain of earlier
  // texts.
  EXPECT_EQ(mesh_transport_session_response_signature_payload("r", "rf", "i", "if", "oh", "ph", "fh", "nh", "ief",
                                                              "rk", "rkf", "ssf", "query_without_copy", 5,
                                                              "internal", 10, 20),
            "quorvalent-mesh-transport-session-response-v1\nresponder_device_id=r\n"
            "responder_public_key_fingerprint=rf\ninitiator_device_id=i\ninitiator_public_key_fingerprint=if\n"
            "transport_session_offer_hash=oh\ntransport_session_plan_hash=ph\npreflight_envelope_hash=fh\n"
            "session_nonce_hash=nh\ninitiator_ephemeral_public_key_fingerprint=ief\n"
            "responder_ephemeral_public_key=rk\nresponder_ephemeral_public_key_fingerprint=rkf\n"
            "shared_secret_fingerprint=ssf\nintent=query_without_copy\nresult_limit=5\nprivacy_ceiling=internal\n"
            "issued_at_unix_ms=10\nexpires_at_unix_ms=20");
}

// All four envelope texts share the same nine binding lines right after the tag. The head starts
// and ends with a line feed so it joins the tag to the lines that differ by kind.
TEST(PeerRpcText, EnvelopeAndReplayTexts) {
  // The binding is built by position, and its field order is the line order of the head: source
  // id, source fingerprint, target id, target fingerprint, offer hash, plan hash, preflight hash,
  // nonce hash, shared secret fingerprint.
  const PeerRpcSessionBinding b{"s", "sf", "t", "tf", "oh", "ph", "fh", "nh", "ss"};
  const std::string head =
      "\nsource_device_id=s\nsource_public_key_fingerprint=sf\ntarget_device_id=t\n"
      "target_public_key_fingerprint=tf\ntransport_session_offer_hash=oh\ntransport_session_plan_hash=ph\n"
      "preflight_envelope_hash=fh\nsession_nonce_hash=nh\nshared_secret_fingerprint=ss\n";
  // The request's associated data holds intent, limit, privacy ceiling and encryption nonce. The
  // signed envelope text in the next check holds hashes of the ciphertext, the associated data and
  // the plaintext in their place.
  EXPECT_EQ(mesh_peer_rpc_request_envelope_associated_data(b, "rq", "query_without_copy", 5, "internal", "nn", 1, 2),
            "quorvalent-mesh-peer-rpc-request-aad-v1" + head +
                "request_id=rq\nintent=query_without_copy\nresult_limit=5\nprivacy_ceiling=internal\n"
                "encryption_nonce=nn\nissued_at_unix_ms=1\nexpires_at_unix_ms=2");
  EXPECT_EQ(mesh_peer_rpc_request_envelope_signature_payload(b, "rq", "ch", "ah", "pp", 1, 2),
            "quorvalent-mesh-peer-rpc-request-envelope-v1" + head +
                "request_id=rq\nciphertext_hash=ch\nassociated_data_hash=ah\nplaintext_payload_hash=pp\n"
                "issued_at_unix_ms=1\nexpires_at_unix_ms=2");
  // The response texts link back to their request through request_envelope_hash. A result_count of
  // 0 is still printed as "0".
  EXPECT_EQ(mesh_peer_rpc_response_envelope_associated_data(b, "rq", "rh", "rs", 0, "public", "nn", 1, 2),
            "quorvalent-mesh-peer-rpc-response-aad-v1" + head +
                "request_id=rq\nrequest_envelope_hash=rh\nresponse_id=rs\nresult_count=0\nprivacy_ceiling=public\n"
                "encryption_nonce=nn\nissued_at_unix_ms=1\nexpires_at_unix_ms=2");
  EXPECT_EQ(mesh_peer_rpc_response_envelope_signature_payload(b, "rq", "rh", "rs", "ch", "ah", "pp", 1, 2),
            "quorvalent-mesh-peer-rpc-response-envelope-v1" + head +
                "request_id=rq\nrequest_envelope_hash=rh\nresponse_id=rs\nciphertext_hash=ch\n"
                "associated_data_hash=ah\nplaintext_payload_hash=pp\nissued_at_unix_ms=1\nexpires_at_unix_ms=2");
  // The operation replay text has no session binding: only the source pair, two hashes and the
  // count.
  EXPECT_EQ(mesh_operation_replay_signature_payload("s", "sf", "m", "e", 12),
            "quorvalent-mesh-operation-replay-v1\nsource_device_id=s\nsource_public_key_fingerprint=sf\n"
            "manifest_hash=m\nencrypted_bundle_hash=e\noperation_count=12");
}

// The format strings are descriptive templates, not payloads: they contain a backslash and an 'n'
// where the payload has a line feed, and a <name> placeholder where it has a value. Pinning each
// length makes any change to a template's text fail here.
TEST(PeerRpcText, DescriptiveFormatsHaveTheirLengths) {
  struct Case {
    PeerRpcSignedText text;
    std::size_t length;
  };
  for (const Case& c : {Case{PeerRpcSignedText::Preflight, 431}, Case{PeerRpcSignedText::Plan, 494},
                        Case{PeerRpcSignedText::Offer, 692}, Case{PeerRpcSignedText::Response, 940},
                        Case{PeerRpcSignedText::RequestEnvelope, 745}, Case{PeerRpcSignedText::ResponseEnvelope, 820},
                        Case{PeerRpcSignedText::OperationReplay, 248}}) {
    // Streaming the enum as an int names the case that failed.
    EXPECT_EQ(peer_rpc_signature_payload_format(c.text).size(), c.length) << static_cast<int>(c.text);
  }
  const std::string& preflight = peer_rpc_signature_payload_format(PeerRpcSignedText::Preflight);
  // In this C++ source "\\n" is two characters, a backslash and an 'n', which matches the template
  // text.
  const std::string head = "quorvalent-mesh-peer-rpc-preflight-v1\\nsource_device_id=<source_device_id>\\n";
  const std::string tail = "\\nexpires_at_unix_ms=<expires_at_unix_ms>";
  EXPECT_EQ(preflight.substr(0, head.size()), head);
  EXPECT_EQ(preflight.substr(preflight.size() - tail.size()), tail);
}

// The id is the prefix plus the first 16 hex digits of the SHA-256 of the target, hash, key and
// last argument joined by colons. "mesh_offer_" is 11 characters, so 11 + 16 = 27.
TEST(PeerRpcText, MessageIdIsPrefixAndSixteenHexDigits) {
  const std::string id = peer_rpc_message_id("mesh_offer_", "dev-b", kH, "ek", "42");
  EXPECT_EQ(id, "mesh_offer_" + sha256_hex("dev-b:" + kH + ":ek:42").substr(0, 16));
  EXPECT_EQ(id.size(), 27u);
}

}  // namespace
}  // namespace qv::mesh
