/*
 * Both builders copy cached constant documents. The discovery gets its surfaces block from its
 * data, not from the other builder.
 */
#include "mcp/documents/key_custody_documents.h"

#include "mcp/documents/document_builder.h"

namespace qv {

json::Value key_custody_discovery_surfaces_payload() { return constant_document("key_custody_discovery_surfaces"); }

json::Value key_custody_discovery_payload() { return constant_document("key_custody_discovery"); }

}  // namespace qv
