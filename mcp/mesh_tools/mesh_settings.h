#pragma once
// The mesh settings, read from the environment and the peer registry on every
// call: where the local daemon listens, how many peers are configured or
// enrolled, and whether mesh use is switched on. Nothing is cached, so a
// changed variable shows in the next document.

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/host/environment.h"

namespace qv {

// QUORVALENT_DAEMON_ADDR when set, else QUORVALENT_HTTP_ADDR when set, else
// "127.0.0.1:38443"; a set value is used as it is (even empty, blanks kept).
// A value that is not valid UTF-8 counts as unset.
std::string mesh_daemon_endpoint(const Environment& env = Environment::process());

struct MeshSettings {
  std::string daemon_endpoint;
  std::uint64_t enrolled_peer_count = 0;   // active peers of the registry
  std::uint64_t revoked_peer_count = 0;
  std::uint64_t env_peer_count = 0;        // non-blank entries of QUORVALENT_MESH_PEERS
  std::uint64_t configured_peer_count = 0; // env entries + active enrolled peers
  bool enabled = false;                    // QUORVALENT_MESH_ENABLED says so
  bool configured = false;                 // enabled, or at least one configured peer
  bool relay_configured = false;           // QUORVALENT_MESH_RELAY_URL not blank

  const char* mode() const { return configured ? "configured_not_started" : "local_only"; }
};

// Reads the settings; never fails (an unreadable registry counts no peers).
MeshSettings read_mesh_settings(const std::filesystem::path& store_dir,
                                const Environment& env = Environment::process());

}  // namespace qv
