/*
 * Renders a DurableStoreError as the text clients see, chosen by its kind: quoted text for most
 * kinds, the store error's own form for Store, an id field for TombstoneNotFound.
 */
#include "core/store/durable_error.h"

#include "base/debug_form.h"

namespace qv {

std::string debug_form(const DurableStoreError& error) {
  switch (error.kind) {
    case DurableStoreError::Kind::Io:
      return debug_tuple("Io", debug_quote(error.text));
    case DurableStoreError::Kind::Decode:
      return debug_tuple("Decode", debug_quote(error.text));
    case DurableStoreError::Kind::Store:
      return debug_tuple("Store", debug_form(error.store));
    case DurableStoreError::Kind::Wal:
      return debug_tuple("Wal", debug_quote(error.text));
    case DurableStoreError::Kind::TombstoneNotFound:
      return debug_struct("TombstoneNotFound", {{"id", debug_quote(error.text)}});
  }
  // Reached only when kind holds a value outside the listed enumerators, since every case returns;
  // it yields an empty string.
  return "";
}

}  // namespace qv
