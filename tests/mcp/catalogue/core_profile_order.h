#pragma once
// The core profile's 22 tools in the core table's own order, typed apart from
// the server's table so that the tests catch a fault in it.

#include <string_view>

namespace qv {

inline constexpr std::string_view kCoreOrder[] = {
    "quorvalent_status",
    "quorvalent_model_vendor_context_adapter",
    "quorvalent_memory_answer_finalize",
    "quorvalent_search",
    "quorvalent_context_pack",
    "quorvalent_check_duplicate",
    "quorvalent_add_drawer",
    "quorvalent_get_drawer",
    "quorvalent_list_drawers",
    "quorvalent_update_drawer",
    "quorvalent_delete_drawer",
    "quorvalent_restore_drawer",
    "quorvalent_list_tombstones",
    "quorvalent_propose_memory",
    "quorvalent_propose_session_memories",
    "quorvalent_list_memory_proposals",
    "quorvalent_review_memory_proposal",
    "quorvalent_apply_memory_proposal",
    "quorvalent_memory_feedback",
    "quorvalent_tenant_export",
    "quorvalent_tenant_delete",
    "quorvalent_wal_verify",
};

}  // namespace qv
