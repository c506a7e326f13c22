#pragma once
// The error of every operation of the durable store (core/durable.h) and of
// its snapshot files (core/store_snapshot.h).

#include <string>

#include "base/files.h"
#include "base/json.h"
#include "core/store/store.h"
#include "core/store/wal.h"

namespace qv {

struct DurableStoreError {
  enum class Kind {
    Io,                 // `text`: a file-system operation failed (the I/O error's text)
    Decode,             // `text`: records.json is not a store snapshot (message and position)
    Store,              // `store`: the in-memory store refused the change
    Wal,                // `text`: the debug form of the log's error, Io("...") or Decode("...")
    TombstoneNotFound,  // `text`: the id without tombstone (or outside the caller's scope)
  };

  Kind kind = Kind::Io;
  std::string text;
  StoreError store;  // meaningful for Kind::Store only

  static DurableStoreError io(std::string text) { return {Kind::Io, std::move(text), {}}; }
  static DurableStoreError io(const IoError& error) { return io(error.text); }
  static DurableStoreError decode(std::string text) { return {Kind::Decode, std::move(text), {}}; }
  static DurableStoreError decode(const json::Error& error) { return decode(error.to_string()); }
  static DurableStoreError from_store(StoreError error) { return {Kind::Store, {}, std::move(error)}; }
  static DurableStoreError wal(const WalError& error) { return {Kind::Wal, debug_form(error), {}}; }
  static DurableStoreError tombstone_not_found(std::string id) {
    return {Kind::TombstoneNotFound, std::move(id), {}};
  }

  bool operator==(const DurableStoreError&) const = default;
};

// The structured debug form clients see: Io("..."), Decode("..."),
// Store(NotFound { id: "..." }), Wal("Io(\"...\")"), TombstoneNotFound { id: "..." }.
std::string debug_form(const DurableStoreError& error);

}  // namespace qv
