/*
 * Builds the tool descriptors that tools/list serves from two JSON files obtained through
 * embedded_file, parsing and checking them once into a Catalogue kept in a function-local static.
 * load_catalogue first turns every explicit schema of tool_schemas.json into a full object schema,
 * then walks the rows of tools.json, resolving each row's hint class and schema class into one
 * complete descriptor stored by name. Malformed or inconsistent data throws std::logic_error
 * through data_fault on the first call that needs the catalogue. The public lookups return a
 * stored descriptor or schema, or assemble one from the "unlisted" defaults for a name outside the
 * catalogue.
 */
#include "mcp/catalogue/tool_catalogue.h"

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/embedded.h"

namespace qv {
namespace {

// Removed repeatedly by tool_title, so "quorvalent_quorvalent_kg" gives "Kg".
constexpr std::string_view kPrefix = "quorvalent_";
// Appended to the bare tool name by fallback_description.
constexpr std::string_view kFallbackSuffix = " clean-room compatibility surface";

using NamedValues = std::map<std::string, json::Value, std::less<>>;

// Everything the descriptor of a name depends on, prepared once.
struct Catalogue {
  // NamedValues compares with std::less<>, so tool_input_schema and tool_descriptor can look names
  // up by string_view without building a std::string.
  NamedValues descriptors;        // every catalogue tool, complete
  // Copied from the hint class named by the "unlisted" entry; the per-name title is added later by
  // build_descriptor.
  json::Object default_hints;     // hint annotations of a name outside the catalogue
  // Resolved from the "unlisted" entry's schema class through schema_of, with an empty tool name.
  json::Value default_schema;     // schema of a name outside the catalogue
};

// Every data check ends here; the message names the file, and [[noreturn]] lets callers use the
// checked pointer right after the check.
[[noreturn]] void data_fault(std::string_view file, const std::string& what) {
  throw std::logic_error("embedded " + std::string(file) + ": " + what);
}

// A missing file and a parse failure both become data faults, so later code always gets a parsed
// value.
json::Value load_data(std::string_view file) {
  std::optional<std::string_view> bytes = embedded_file(file);
  if (!bytes) data_fault(file, "missing");
  auto parsed = json::parse(*bytes);
  if (!parsed) data_fault(file, parsed.error().to_string());
  return std::move(*parsed);
}

// Checks presence only; the helpers below add the type check.
const json::Value& member(std::string_view file, const json::Value& object, std::string_view key) {
  const json::Value* value = object.find(key);
  if (value == nullptr) data_fault(file, "missing member " + std::string(key));
  return *value;
}

const json::Object& object_member(std::string_view file, const json::Value& object, std::string_view key) {
  const json::Object* value = member(file, object, key).as_object();
  if (value == nullptr) data_fault(file, std::string(key) + " is not an object");
  return *value;
}

const json::String& string_member(std::string_view file, const json::Value& object, std::string_view key) {
  const json::String* value = member(file, object, key).as_string();
  if (value == nullptr) data_fault(file, std::string(key) + " is not a string");
  return *value;
}

// One property of an explicit schema: the keywords of its named form, then the
// row's own keywords, then its description when it has one.
json::Value build_property(std::string_view file, const json::Object& forms, const json::Value& row,
                           std::string& name) {
  // The only keywords a row may carry besides name, form and description; any other key faults, so
  // a misspelt keyword stops the load instead of reaching clients.
  static const std::set<std::string, std::less<>> kKeywords = {
      "enum", "items", "maxItems", "maxLength", "maximum", "minItems", "minLength", "minimum", "pattern"};
  // Written through the out parameter before the later checks so their fault messages can name the
  // property.
  name = string_member(file, row, "name");
  const std::string& form = string_member(file, row, "form");
  auto form_keywords = forms.find(form);
  // The form must exist and be an object, since its keywords are the property's starting point.
  if (form_keywords == forms.end() || !form_keywords->second.is_object()) {
    data_fault(file, name + ": unknown form " + form);
  }
  // Row keywords are assigned after this copy, so they override a form keyword of the same name: a
  // form with maxLength 200 and a row with maxLength 64 gives 64.
  json::Value property = form_keywords->second;
  const json::Object* fields = row.as_object();
  for (const auto& [key, value] : *fields) {
    if (key == "name" || key == "form") continue;
    // A null description leaves the property without one, but the cell itself must be present.
    if (key == "description") {
      if (value.is_string()) {
        property["description"] = value;
      } else if (!value.is_null()) {
        data_fault(file, name + ": description is neither text nor null");
      }
      continue;
    }
    if (!kKeywords.contains(key)) data_fault(file, name + ": unexpected keyword " + key);
    property[key] = value;
  }
  // The cell must exist even when null, so every row states whether it documents the property.
  if (fields->find("description") == fields->end()) data_fault(file, name + ": no description cell");
  return property;
}

// An explicit schema: additionalProperties false, the properties (sorted by the
// object's key order), required in the order given (absent when null), type
// object.
json::Value build_explicit_schema(std::string_view file, const json::Object& forms, const std::string& tool,
                                  const json::Value& entry) {
  const json::Array* rows = member(file, entry, "properties").as_array();
  if (rows == nullptr) data_fault(file, tool + ": properties is not a list");
  json::Object properties;
  for (const json::Value& row : *rows) {
    std::string name;
    json::Value property = build_property(file, forms, row, name);
    // A repeated property name faults instead of one row silently replacing another.
    if (!properties.emplace(name, std::move(property)).second) data_fault(file, tool + ": repeated " + name);
  }
  json::Object schema{
      {"additionalProperties", false},
      {"type", "object"},
  };
  // The member must exist; a list keeps its given order and every entry must be a string naming a
  // property built above.
  const json::Value& required = member(file, entry, "required");
  if (const json::Array* names = required.as_array()) {
    for (const json::Value& name : *names) {
      if (!name.is_string() || !properties.contains(*name.as_string())) {
        data_fault(file, tool + ": required names no property");
      }
    }
    schema.emplace("required", required);
  } else if (!required.is_null()) {
    data_fault(file, tool + ": required is neither a list nor null");
  }
  schema.emplace("properties", std::move(properties));
  return schema;
}

// Annotations are a copy of the hint class plus a title derived from the name; a "title" in the
// hint class is overwritten.
json::Value build_descriptor(std::string_view name, const json::Object& hints, std::string_view description,
                             json::Value schema) {
  json::Object annotations = hints;
  annotations["title"] = tool_title(name);
  return json::Object{
      {"annotations", std::move(annotations)},
      {"description", description},
      {"inputSchema", std::move(schema)},
      {"name", name},
  };
}

// "foo" gives "foo clean-room compatibility surface".
std::string fallback_description(std::string_view name) {
  std::string description(name);
  description += kFallbackSuffix;
  return description;
}

// Explicit schemas are built first because tool rows refer to them by tool name; the final check
// runs only after every row has been seen.
Catalogue load_catalogue() {
  constexpr std::string_view kSchemasFile = "tool_schemas.json";
  constexpr std::string_view kToolsFile = "tools.json";

  const json::Value schema_data = load_data(kSchemasFile);
  const json::Object& forms = object_member(kSchemasFile, schema_data, "forms");
  const json::Object& class_schemas = object_member(kSchemasFile, schema_data, "class_schemas");
  NamedValues explicit_schemas;
  for (const auto& [tool, entry] : object_member(kSchemasFile, schema_data, "explicit")) {
    explicit_schemas.emplace(tool, build_explicit_schema(kSchemasFile, forms, tool, entry));
  }

  const json::Value tool_data = load_data(kToolsFile);
  const json::Object& hint_classes = object_member(kToolsFile, tool_data, "hint_classes");
  // Returns a reference into tool_data, which lives only until load_catalogue returns; both
  // callers copy it before then.
  auto hints_of = [&](const std::string& hint_class) -> const json::Object& {
    auto found = hint_classes.find(hint_class);
    if (found == hint_classes.end() || !found->second.is_object()) {
      data_fault(kToolsFile, "unknown hint class " + hint_class);
    }
    return *found->second.as_object();
  };
  std::set<std::string, std::less<>> explicit_used;
  // Returns a copy; records each explicit schema it hands out so the check after the loop can find
  // explicit schemas no row claimed.
  auto schema_of = [&](const std::string& tool, const std::string& schema_class) -> json::Value {
    if (schema_class == "explicit") {
      auto found = explicit_schemas.find(tool);
      if (found == explicit_schemas.end()) data_fault(kSchemasFile, "no explicit schema for " + tool);
      explicit_used.insert(tool);
      return found->second;
    }
    auto found = class_schemas.find(schema_class);
    if (found == class_schemas.end()) data_fault(kToolsFile, tool + ": unknown schema class " + schema_class);
    return found->second;
  };

  Catalogue catalogue;
  // The "unlisted" entry must exist with both hint_class and schema, even when every served name
  // is in the catalogue.
  const json::Value& unlisted = member(kToolsFile, tool_data, "unlisted");
  catalogue.default_hints = hints_of(string_member(kToolsFile, unlisted, "hint_class"));
  catalogue.default_schema = schema_of("", string_member(kToolsFile, unlisted, "schema"));

  const json::Array* rows = member(kToolsFile, tool_data, "tools").as_array();
  if (rows == nullptr) data_fault(kToolsFile, "tools is not a list");
  for (const json::Value& row : *rows) {
    const std::string& name = string_member(kToolsFile, row, "name");
    // core must be a boolean although the descriptor built here does not use it.
    if (!member(kToolsFile, row, "core").is_bool()) data_fault(kToolsFile, name + ": core is not a boolean");
    const json::Value& description = member(kToolsFile, row, "description");
    if (!description.is_string() && !description.is_null()) {
      data_fault(kToolsFile, name + ": description is neither text nor null");
    }
    // A null description selects the fallback text built from the name.
    json::Value descriptor = build_descriptor(
        name, hints_of(string_member(kToolsFile, row, "hint_class")),
        description.is_string() ? *description.as_string() : fallback_description(name),
        schema_of(name, string_member(kToolsFile, row, "schema")));
    // A repeated tool name faults rather than keeping the first row.
    if (!catalogue.descriptors.emplace(name, std::move(descriptor)).second) {
      data_fault(kToolsFile, "repeated tool " + name);
    }
  }
  // explicit_used only receives names found in explicit_schemas, so equal sizes mean every
  // explicit schema was used; a set counts a schema used twice once.
  if (explicit_used.size() != explicit_schemas.size()) {
    data_fault(kSchemasFile, "an explicit schema belongs to no tool row marked explicit");
  }
  return catalogue;
}

// Built on first use; static initialisation makes that safe from any thread.
const Catalogue& catalogue() {
  // If load_catalogue throws, the static stays uninitialised and the next call tries again and
  // throws again.
  static const Catalogue instance = load_catalogue();
  return instance;
}

}  // namespace

// Pieces are cut at each underscore; start <= size lets the last piece, after the final
// underscore, be processed. "quorvalent_kg__add_" gives pieces "kg", "", "add", "" and so "Kg
// Add"; start becomes size + 1 after the last piece, ending the loop.
std::string tool_title(std::string_view name) {
  while (name.starts_with(kPrefix)) name.remove_prefix(kPrefix.size());
  std::string title;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('_', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view word = name.substr(start, end - start);
    if (!word.empty()) {
      if (!title.empty()) title += ' ';
      // Cast to unsigned char so only ASCII a-z is raised; bytes of multibyte UTF-8 characters
      // pass unchanged.
      unsigned char first = static_cast<unsigned char>(word.front());
      if (first >= 'a' && first <= 'z') first = static_cast<unsigned char>(first - 'a' + 'A');
      title += static_cast<char>(first);
      title.append(word.substr(1));
    }
    start = end + 1;
  }
  return title;
}

// Every stored descriptor received inputSchema from build_descriptor, so the find below returns a
// value.
json::Value tool_input_schema(std::string_view name) {
  const Catalogue& c = catalogue();
  auto found = c.descriptors.find(name);
  if (found == c.descriptors.end()) return c.default_schema;
  return *found->second.find("inputSchema");
}

// A name outside the catalogue gets a descriptor rebuilt on each call from the defaults.
json::Value tool_descriptor(std::string_view name) {
  const Catalogue& c = catalogue();
  auto found = c.descriptors.find(name);
  if (found != c.descriptors.end()) return found->second;
  return build_descriptor(name, c.default_hints, fallback_description(name), c.default_schema);
}

// Keeps the given order; a repeated name yields a repeated descriptor.
json::Array tool_descriptor_list(std::span<const std::string_view> names) {
  json::Array descriptors;
  descriptors.reserve(names.size());
  for (std::string_view name : names) descriptors.push_back(tool_descriptor(name));
  return descriptors;
}

}  // namespace qv
