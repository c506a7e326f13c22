/*
 * Builds four peer-RPC stage contracts by wrapping each stage's own keys, taken from
 * constant_document, in a shared frame of keys. ContractBuilder starts from that document and adds
 * the frame in steps: fixed_keys, optionally shared_return_flags, then pointer_to or full_block_of
 * for each sibling contract the stage refers to, and tools for its working-tool pointers. take
 * then hands out the finished object. The Sibling and ToolPointer tables fix each key and value
 * once, so every contract that carries a block carries it the same way. A key added twice, by two
 * steps or by a step and the stage's own data, throws through data_fault.
 */
#include "mcp/documents/peer_rpc_stage_contracts.h"

#include <initializer_list>
#include <span>
#include <string>

#include "mcp/documents/document_builder.h"
#include "mcp/frame/embedded_data.h"

namespace qv {

namespace {

// The sibling contracts a stage contract may point to. The pointer form is
// `<prefix>resource` and `<prefix>tool`; the full form adds how the sibling is
// served, that reading it is read-only and does none of its stage's work
// (`own_flags`, each false), and `network_io_performed` where the sibling has
// that flag. A block has the same keys and values in every contract that
// carries it in the same form.
struct Sibling {
  // Ends in an underscore so key() can join it directly to a suffix: "peer_rpc_handoff_contract_"
  // + "tool" gives peer_rpc_handoff_contract_tool.
  std::string_view prefix;
  std::string_view resource;
  std::string_view tool;
  // Read only by full_block_of, which sets each of these to false; pointer_to ignores them. An
  // empty span, as for the transport session, handoff and pairing enrollment siblings, adds
  // nothing.
  std::span<const std::string_view> own_flags;
  // When false, as for the envelope and local execution siblings, full_block_of leaves out the
  // <prefix>network_io_performed key altogether rather than setting it.
  bool has_network_flag;
};

constexpr std::string_view kPreflightFlags[] = {"returns_raw_challenge", "signs_envelope", "verifies_envelope"};
constexpr Sibling kPreflight{"peer_rpc_preflight_contract_",
                             "quorvalent://mesh/peer-rpc-preflight-contract",
                             "quorvalent_mesh_peer_rpc_preflight_contract",
                             kPreflightFlags,
                             true};
// With no own flags but the network flag, a full block of this sibling has 2 + 3 + 4 + 1 = 10
// keys.
constexpr Sibling kTransportSession{"transport_session_contract_", "quorvalent://mesh/transport-session-contract",
                                    "quorvalent_mesh_transport_session_contract", {}, true};
constexpr std::string_view kEnvelopeFlags[] = {"runs_retrieval"};
constexpr Sibling kEnvelope{"peer_rpc_envelope_contract_",
                            "quorvalent://mesh/peer-rpc-envelope-contract",
                            "quorvalent_mesh_peer_rpc_envelope_contract",
                            kEnvelopeFlags,
                            false};
constexpr std::string_view kRequestEnvelopeFlags[] = {"encrypts_payload", "returns_ciphertext"};
constexpr Sibling kRequestEnvelope{"peer_rpc_request_envelope_contract_",
                                   "quorvalent://mesh/peer-rpc-request-envelope-contract",
                                   "quorvalent_mesh_peer_rpc_request_envelope_contract",
                                   kRequestEnvelopeFlags,
                                   true};
// With three own flags and the network flag, a full block of this sibling has 2 + 3 + 4 + 1 + 3 =
// 13 keys.
constexpr std::string_view kRequestExecuteFlags[] = {"decrypts_payload", "returns_ciphertext", "runs_retrieval"};
constexpr Sibling kRequestExecute{"peer_rpc_request_execute_contract_",
                                  "quorvalent://mesh/peer-rpc-request-execute-contract",
                                  "quorvalent_mesh_peer_rpc_request_execute_contract",
                                  kRequestExecuteFlags,
                                  true};
constexpr std::string_view kResponseOpenFlags[] = {"decrypts_payload", "opens_response",
                                                   "returns_retrieved_evidence_text"};
constexpr Sibling kResponseOpen{"peer_rpc_response_open_contract_",
                                "quorvalent://mesh/peer-rpc-response-open-contract",
                                "quorvalent_mesh_peer_rpc_response_open_contract",
                                kResponseOpenFlags,
                                true};
constexpr std::string_view kLocalExecutionFlags[] = {"decrypts_payload", "runs_retrieval"};
constexpr Sibling kLocalExecution{"peer_rpc_local_execution_contract_",
                                  "quorvalent://mesh/peer-rpc-local-execution-contract",
                                  "quorvalent_mesh_peer_rpc_local_execution_contract",
                                  kLocalExecutionFlags,
                                  false};
constexpr std::string_view kRoutePlanFlags[] = {"posts_handoff"};
constexpr Sibling kRoutePlan{"peer_rpc_route_plan_contract_",
                             "quorvalent://mesh/peer-rpc-route-plan-contract",
                             "quorvalent_mesh_peer_rpc_route_plan_contract",
                             kRoutePlanFlags,
                             true};
constexpr Sibling kHandoff{"peer_rpc_handoff_contract_", "quorvalent://mesh/peer-rpc-handoff-contract",
                           "quorvalent_mesh_peer_rpc_handoff_contract", {}, true};
constexpr Sibling kPairingEnrollment{"pairing_enrollment_contract_", "quorvalent://mesh/pairing-enrollment-contract",
                                     "quorvalent_mesh_pairing_enrollment_contract", {}, true};

// The working tools a stage contract names; a key means the same tool in
// every contract that carries it.
struct ToolPointer {
  // The JSON key written into the contract; `tool` is the value stored under it.
  std::string_view key;
  std::string_view tool;
};
constexpr ToolPointer kPairingManifestTool{"pairing_manifest_tool", "quorvalent_mesh_pairing_manifest"};
constexpr ToolPointer kPreflightTool{"preflight_tool", "quorvalent_mesh_peer_rpc_preflight"};
constexpr ToolPointer kPreflightVerifyTool{"preflight_verify_tool", "quorvalent_mesh_peer_rpc_preflight_verify"};
constexpr ToolPointer kPlanTool{"plan_tool", "quorvalent_mesh_transport_session_plan"};
constexpr ToolPointer kOfferTool{"offer_tool", "quorvalent_mesh_transport_session_offer"};
constexpr ToolPointer kResponseTool{"response_tool", "quorvalent_mesh_transport_session_response"};
constexpr ToolPointer kFinalizeTool{"finalize_tool", "quorvalent_mesh_transport_session_finalize"};
constexpr ToolPointer kRequestEnvelopeTool{"request_envelope_tool", "quorvalent_mesh_peer_rpc_request_envelope"};
constexpr ToolPointer kRequestExecuteTool{"request_execute_tool", "quorvalent_mesh_peer_rpc_request_execute"};
constexpr ToolPointer kResponseOpenTool{"response_open_tool", "quorvalent_mesh_peer_rpc_response_open"};
constexpr ToolPointer kRoutePlanTool{"route_plan_tool", "quorvalent_mesh_peer_rpc_route_plan"};
constexpr ToolPointer kOutboxEnqueueTool{"outbox_enqueue_tool", "quorvalent_mesh_peer_rpc_outbox_enqueue"};
constexpr ToolPointer kOutboxDispatchTool{"outbox_dispatch_tool", "quorvalent_mesh_peer_rpc_outbox_dispatch_once"};
constexpr ToolPointer kWorkerPlanTool{"worker_plan_tool", "quorvalent_mesh_peer_rpc_worker_plan"};
constexpr ToolPointer kWorkerRunOnceTool{"worker_run_once_tool", "quorvalent_mesh_peer_rpc_worker_run_once"};

// What reading a contract never returns; carried by the contracts whose
// stage keys do not state it in their own words.
constexpr std::string_view kSharedReturnFlags[] = {
    "contract_route_returns_backend_paths",         "contract_route_returns_bearer_tokens",
    "contract_route_returns_ephemeral_private_key", "contract_route_returns_memory_content",
    "contract_route_returns_peer_payloads",         "contract_route_returns_private_key_material",
    "contract_route_returns_raw_public_key",        "contract_route_returns_retrieved_evidence_text",
    "contract_route_returns_shared_secret",
};

// Sets each key once; a key set twice is a fault of the data or the frame.
class ContractBuilder {
 public:
  // file_ only names the data file in a fault message. contract_ starts as the stage's own keys,
  // and every later set adds to that object.
  explicit ContractBuilder(std::string_view stage_keys)
      : file_("documents/" + std::string(stage_keys) + ".json"), contract_(constant_document(stage_keys)) {}

  void set(std::string_view key, json::Value value) {
    // emplace leaves an existing entry untouched and returns false. A repeated key is therefore
    // never silently overwritten; it throws std::logic_error through data_fault, naming file_ and
    // the key.
    if (!contract_.as_object()->emplace(std::string(key), std::move(value)).second) {
      data_fault(file_, "the frame sets its key " + std::string(key) + " too");
    }
  }

  // Fifteen keys with the same literal values in every contract built here.
  void fixed_keys() {
    set("cli_helper_available", false);
    set("contract_route_network_io_performed", false);
    set("contract_route_writes_local_state", false);
    set("contract_version", 1);
    set("daemon_loop_manifest_resource", "quorvalent://mesh/daemon-loop");
    set("daemon_loop_manifest_tool", "quorvalent_mesh_peer_rpc_daemon_loop_manifest");
    set("daemon_loop_runbook_prompt", "quorvalent_mesh_daemon_loop_runbook");
    set("generic_user_approved_does_not_execute", true);
    set("http_helper_available", false);
    set("mcp_resource_available", true);
    set("mcp_tool_available", true);
    set("remote_memory_copied", false);
    set("remote_query_enabled_by_contract", false);
    set("remote_writes_enabled", false);
    set("retrieval_ranking_changed", false);
  }

  // Nine keys, all false. Of the builders below, only the transport session contract skips this
  // step.
  void shared_return_flags() {
    for (std::string_view key : kSharedReturnFlags) set(key, false);
  }

  // Adds just the two served-name keys, for example transport_session_contract_resource and
  // transport_session_contract_tool.
  void pointer_to(const Sibling& sibling) {
    set(key(sibling, "resource"), sibling.resource);
    set(key(sibling, "tool"), sibling.tool);
  }

  void full_block_of(const Sibling& sibling) {
    // Because the block already includes the pointer keys, a contract must not also call
    // pointer_to for the same sibling, or set faults on the repeat.
    pointer_to(sibling);
    for (std::string_view flag : {"is_read_only", "mcp_resource_available", "mcp_tool_available"}) {
      set(key(sibling, flag), true);
    }
    for (std::string_view flag : {"http_helper_available", "cli_helper_available", "writes_local_state",
                                  "returns_content"}) {
      set(key(sibling, flag), false);
    }
    // Key count of a block: 2 from pointer_to, 3 true, 4 false, 1 more if has_network_flag, plus
    // one per own flag. For kEnvelope that is 2 + 3 + 4 + 0 + 1 = 10.
    if (sibling.has_network_flag) set(key(sibling, "network_io_performed"), false);
    for (std::string_view flag : sibling.own_flags) set(key(sibling, flag), false);
  }

  void tools(std::initializer_list<ToolPointer> pointers) {
    // Each pointer adds one key; two pointers sharing a key in one list would fault on the second.
    for (const ToolPointer& pointer : pointers) set(pointer.key, pointer.tool);
  }

  // Moves the document out and leaves contract_ moved-from, so this is the last call made on a
  // builder.
  json::Value take() { return std::move(contract_); }

 private:
  static std::string key(const Sibling& sibling, std::string_view suffix) {
    return std::string(sibling.prefix) + std::string(suffix);
  }

  std::string file_;
  json::Value contract_;
};

}  // namespace

json::Value mesh_peer_rpc_preflight_contract_payload() {
  // The frame adds 15 fixed keys, 9 return flags, 2 + 2 pointer keys and 3 tool keys: 31 keys
  // around the stage keys.
  ContractBuilder contract("mesh_peer_rpc_preflight_contract_stage_keys");
  contract.fixed_keys();
  contract.shared_return_flags();
  contract.pointer_to(kTransportSession);
  contract.pointer_to(kPairingEnrollment);
  contract.tools({kPairingManifestTool, kPreflightTool, kPreflightVerifyTool});
  return contract.take();
}

json::Value mesh_transport_session_contract_payload() {
  // Its unprefixed `_returned` flags stand in for the shared return flags.
  ContractBuilder contract("mesh_transport_session_contract_stage_keys");
  contract.fixed_keys();
  // Six full blocks of 13 + 10 + 12 + 13 + 13 + 10 = 71 keys. With 15 fixed keys, 2 pairing
  // pointer keys and 10 tool keys, the frame adds 98.
  for (const Sibling* sibling : {&kPreflight, &kEnvelope, &kRequestEnvelope, &kRequestExecute, &kResponseOpen,
                                 &kHandoff}) {
    contract.full_block_of(*sibling);
  }
  contract.pointer_to(kPairingEnrollment);
  contract.tools({kFinalizeTool, kOfferTool, kPairingManifestTool, kPlanTool, kPreflightTool, kPreflightVerifyTool,
                  kRequestEnvelopeTool, kRequestExecuteTool, kResponseOpenTool, kResponseTool});
  return contract.take();
}

json::Value mesh_peer_rpc_envelope_contract_payload() {
  ContractBuilder contract("mesh_peer_rpc_envelope_contract_stage_keys");
  contract.fixed_keys();
  contract.shared_return_flags();
  // The blocks total 12 + 13 + 13 + 11 + 11 + 10 = 70 keys. Local execution and route plan each
  // give 11: the first has no network flag and two own flags, the second has both the network flag
  // and one own flag.
  for (const Sibling* sibling : {&kRequestEnvelope, &kRequestExecute, &kResponseOpen, &kLocalExecution, &kRoutePlan,
                                 &kHandoff}) {
    contract.full_block_of(*sibling);
  }
  contract.pointer_to(kTransportSession);
  contract.tools({kOutboxDispatchTool, kOutboxEnqueueTool, kRequestEnvelopeTool, kRequestExecuteTool,
                  kResponseOpenTool, kRoutePlanTool, kWorkerPlanTool, kWorkerRunOnceTool});
  return contract.take();
}

json::Value mesh_peer_rpc_request_envelope_contract_payload() {
  ContractBuilder contract("mesh_peer_rpc_request_envelope_contract_stage_keys");
  contract.fixed_keys();
  contract.shared_return_flags();
  // One 13-key block, four 2-key pointers, 15 fixed keys, 9 return flags and 3 tool keys: the
  // frame adds 48.
  contract.full_block_of(kRequestExecute);
  for (const Sibling* sibling : {&kTransportSession, &kEnvelope, &kLocalExecution, &kRoutePlan}) {
    contract.pointer_to(*sibling);
  }
  contract.tools({kRequestEnvelopeTool, kRequestExecuteTool, kResponseOpenTool});
  return contract.take();
}

}  // namespace qv
