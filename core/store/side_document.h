#pragma once
// Side documents: the small JSON files beside the drawer store (proposals,
// diary, hook settings, knowledge graph, tunnels, quality gates, mesh files).
// Each is read whole and written whole; this file holds what they share.
//
//   Loading   stat, then read. Only a path that does not exist reads as
//             "no document"; any other failure of the look-up or the read is
//             an Io error, never an empty document.
//   Decoding  the strict typed readers of base/json_reader.h over the text:
//             a repeated known key, a missing required field or a wrong type
//             fails with the reader's message and its line and column
//             ("invalid type: string \"x\", expected struct DiaryEntry at
//             line 3 column 9"); unknown keys are skipped; times are u128.
//   Writing   pretty JSON with keys in the order the writer gives them
//             (declaration order for records), no final line feed, through
//             write_file_atomic (fixed temporary sibling, fsync, rename),
//             after creating the directory (0700).
//   Changing  update_side_document takes the store lock, loads, lets the
//             caller change the document and saves it, all under the lock.
//
// Error texts are those of base/files (the system's "<description> (os
// error N)", or "<path> is not a regular file") and of the JSON reader,
// nothing added.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/result.h"
#include "base/u128.h"
#include "core/store/store_lock.h"

namespace qv {

struct SideDocumentError {
  enum class Kind { Io, Decode };
  Kind kind = Kind::Io;
  std::string text;

  static SideDocumentError io(IoError error) { return {Kind::Io, std::move(error.text)}; }
  static SideDocumentError decode(const json::Error& error) { return {Kind::Decode, error.to_string()}; }
  bool operator==(const SideDocumentError&) const = default;
};

// The bytes of the file at `path`; none when the path (or a directory on it)
// does not exist. Any other failure of the metadata look-up or of the read
// is an Io error.
Result<std::optional<std::string>, SideDocumentError> read_side_document(const std::filesystem::path& path);

// Creates the parent directory with its missing ancestors (0700) and
// replaces the file with exactly `text` through write_file_atomic. On failure
// the old file stays as it was.
Status<SideDocumentError> write_side_document(const std::filesystem::path& path, std::string_view text);

// Reads one whole document from `text` with `read(json::Reader&, Doc&)`;
// nothing but white space may follow it.
template <typename Doc, typename ReadFn>
Result<Doc, SideDocumentError> decode_side_document(std::string_view text, ReadFn&& read) {
  json::Reader reader(text);
  Doc doc{};
  Status<json::Error> st = read(reader, doc);
  if (st) st = reader.finish();
  if (!st) return err(SideDocumentError::decode(st.error()));
  return doc;
}

// Pretty text (two-space indent, no final line feed) of what `write` writes.
template <typename WriteFn>
std::string pretty_side_document(WriteFn&& write) {
  json::Writer w(json::Writer::Style::Pretty);
  write(w);
  return w.take();
}

// ---- Order of lists. ----

// Unsigned byte order of two texts (a proper prefix sorts first).
inline bool bytes_less(std::string_view a, std::string_view b) { return json::KeyLess{}(a, b); }

namespace side_document_detail {
inline int compare_key(std::string_view a, std::string_view b) {
  if (bytes_less(a, b)) return -1;
  return bytes_less(b, a) ? 1 : 0;
}
template <typename T>
  requires(std::is_integral_v<T> || std::is_same_v<T, u128>)
int compare_key(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}
template <typename Tuple, std::size_t... I>
int compare_tuples(const Tuple& a, const Tuple& b, std::index_sequence<I...>) {
  int order = 0;
  ((order == 0 ? (order = compare_key(std::get<I>(a), std::get<I>(b))) : 0), ...);
  return order;
}
}  // namespace side_document_detail

enum class SortDirection { Ascending, Descending };

// Stable sort by the tuple `key(item)` gives (integers, u128 and
// std::string_view, compared in that order, texts by unsigned bytes).
// Descending reverses the whole key; equal keys keep their order either way.
//   stable_sort_by(entries, [](const DiaryEntry& e) {
//     return std::tuple<u128, std::string_view>(e.at_unix_ms, e.id);
//   });
template <typename T, typename KeyFn>
void stable_sort_by(std::vector<T>& items, KeyFn key, SortDirection direction = SortDirection::Ascending) {
  auto before = [&](const T& a, const T& b) {
    const auto ka = key(a);
    const auto kb = key(b);
    const int order = side_document_detail::compare_tuples(
        ka, kb, std::make_index_sequence<std::tuple_size_v<decltype(ka)>>{});
    return direction == SortDirection::Ascending ? order < 0 : order > 0;
  };
  // Documents are kept sorted, so the common case moves nothing; otherwise
  // the order is found on indices and every record is moved once.
  if (std::is_sorted(items.begin(), items.end(), before)) return;
  std::vector<std::size_t> order(items.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return before(items[a], items[b]); });
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (std::size_t i : order) sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
}

// ---- One document file. ----

// How one side document is read, written and ordered.
template <typename Doc>
struct SideDocumentFormat {
  std::string file_name;  // directly in the store directory
  std::function<Status<json::Error>(json::Reader&, Doc&)> read;
  // Writes the whole document (one value) to a pretty writer.
  std::function<void(json::Writer&, const Doc&)> write;
  // The fixed order, applied after loading and before saving; may be empty.
  std::function<void(Doc&)> order;
  // The document of a missing file.
  std::function<Doc()> empty = [] { return Doc{}; };
};

template <typename Doc>
std::string side_document_text(const SideDocumentFormat<Doc>& format, const Doc& doc) {
  return pretty_side_document([&](json::Writer& w) { format.write(w, doc); });
}

// The document of `store_dir`, in its fixed order; the empty document when
// the file does not exist (nothing is created).
template <typename Doc>
Result<Doc, SideDocumentError> load_side_document(const std::filesystem::path& store_dir,
                                                  const SideDocumentFormat<Doc>& format) {
  auto bytes = read_side_document(store_dir / format.file_name);
  if (!bytes) return err(std::move(bytes).error());
  if (!bytes->has_value()) return format.empty();
  auto doc = decode_side_document<Doc>(**bytes, format.read);
  if (doc && format.order) format.order(*doc);
  return doc;
}

// Whether the document's file is known not to exist (its look-up says the
// path is missing; any other failure is not taken for absence). A change
// that an empty document can only refuse (an unknown id) can then be refused
// without the lock, whose taking creates the store directory.
template <typename Doc>
bool side_document_absent(const std::filesystem::path& store_dir, const SideDocumentFormat<Doc>& format) {
  return is_absent(store_dir / format.file_name);
}

// Puts `doc` in its fixed order and writes it whole.
template <typename Doc>
Status<SideDocumentError> save_side_document(const std::filesystem::path& store_dir,
                                             const SideDocumentFormat<Doc>& format, Doc& doc) {
  if (format.order) format.order(doc);
  return write_side_document(store_dir / format.file_name, side_document_text(format, doc));
}

// What a change made by update_side_document returns: its result, and
// whether the document is to be saved.
template <typename R>
struct SideDocumentChange {
  R value;
  bool save = true;
};

namespace side_document_detail {
template <typename T>
struct ChangeResult;
template <typename R, typename E>
struct ChangeResult<Result<SideDocumentChange<R>, E>> {
  using value_type = R;
  using error_type = E;
};
template <typename E>
E to_caller_error(SideDocumentError error) {
  if constexpr (std::is_same_v<E, std::string>) {
    return std::move(error.text);
  } else {
    return E(std::move(error));
  }
}
}  // namespace side_document_detail

// Read-modify-write of one document under the store lock of `store_dir`:
// takes the lock, loads the document (fresh from disk, so a change by
// another process is seen), calls `change(Doc&)`, and saves the document
// when the change asks for it; the lock is held until the save is done, so
// the change may also write other store files under it. `change` returns
// Result<SideDocumentChange<R>, E>; this returns Result<R, E>. A lock, load
// or save failure becomes an E (std::string: its text; else E(error)).
// A failed change or load writes nothing.
template <typename Doc, typename ChangeFn>
auto update_side_document(const std::filesystem::path& store_dir, const SideDocumentFormat<Doc>& format,
                          ChangeFn&& change)
    -> Result<typename side_document_detail::ChangeResult<std::invoke_result_t<ChangeFn&, Doc&>>::value_type,
              typename side_document_detail::ChangeResult<std::invoke_result_t<ChangeFn&, Doc&>>::error_type> {
  using Traits = side_document_detail::ChangeResult<std::invoke_result_t<ChangeFn&, Doc&>>;
  using E = typename Traits::error_type;
  auto lock = lock_store(store_dir);
  if (!lock) return err(side_document_detail::to_caller_error<E>(SideDocumentError::io(std::move(lock).error())));
  auto loaded = load_side_document(store_dir, format);
  if (!loaded) return err(side_document_detail::to_caller_error<E>(std::move(loaded).error()));
  Doc doc = std::move(loaded).value();
  auto changed = change(doc);
  if (!changed) return err(std::move(changed).error());
  if (changed->save) {
    if (auto saved = save_side_document(store_dir, format, doc); !saved) {
      return err(side_document_detail::to_caller_error<E>(std::move(saved).error()));
    }
  }
  return std::move(changed->value);
}

// ---- The common shape: a version and one list. ----

// `{"version": N, "<list key>": [...]}`: a missing version reads as 1, a
// missing list as empty; the version is kept as read (any u32) and written
// back as 1.
template <typename Item>
struct ListDocument {
  std::uint32_t version = 1;
  std::vector<Item> items;
};

// A format for a ListDocument. `record_name` names the document in type
// errors ("struct DiarySnapshot"); `read_item` reads one item with the
// text reader; `write_item` writes one; `order` sorts the items (may be empty).
template <typename Item>
SideDocumentFormat<ListDocument<Item>> list_document_format(
    std::string file_name, std::string record_name, std::string list_key,
    std::function<Status<json::Error>(json::Reader&, Item&)> read_item,
    std::function<void(json::Writer&, const Item&)> write_item,
    std::function<void(std::vector<Item>&)> order = {}) {
  SideDocumentFormat<ListDocument<Item>> format;
  format.file_name = std::move(file_name);
  format.read = [record_name, list_key, read_item](json::Reader& r, ListDocument<Item>& doc) {
    const json::FieldSpec fields[] = {
        {"version", json::FieldRule::Default},
        {list_key, json::FieldRule::Default},
    };
    const json::RecordShape shape{record_name, fields};
    doc = ListDocument<Item>{};
    return r.read_record(shape, [&](json::Reader& f, std::size_t field) -> Status<json::Error> {
      if (field == 0) return f.read_u32(doc.version);
      return f.read_list([&](json::Reader& e) -> Status<json::Error> {
        Item item{};
        if (auto st = read_item(e, item); !st) return st;
        doc.items.push_back(std::move(item));
        return Unit{};
      });
    });
  };
  format.write = [list_key, write_item](json::Writer& w, const ListDocument<Item>& doc) {
    w.begin_object();
    w.key("version").write_u64(1);
    w.key(list_key).begin_array();
    for (const Item& item : doc.items) write_item(w, item);
    w.end_array();
    w.end_object();
  };
  if (order) format.order = [order](ListDocument<Item>& doc) { order(doc.items); };
  return format;
}

}  // namespace qv
