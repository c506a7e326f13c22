/*
 * Checks the JSON forms of MemoryRecord and its parts in both directions. to_json_value builds a
 * value whose compact text sorts keys bytewise and writes absent optionals as null.
 * write_memory_record_pretty writes indented text in field order. The text reader
 * memory_record_from_json_text, the streaming read_memory_record_json and the value readers take
 * keyed or positional input and return errors as text. bare_record and full_record feed both
 * writers and the round trip, while the Members helpers build reader input one member at a time,
 * so each failing case differs from valid input in one place.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "core/records/contracts.h"

namespace qv {
namespace {

// Sets only fields without a default, so every optional stays absent. The lifecycle, privacy class
// and assets keep the defaults the expected outputs show: state active, confidence 100, public, no
// assets.
MemoryRecord bare_record() {
  MemoryRecord r;
  r.id = "mem_1";
  r.content = "c";
  r.wing = "w";
  r.room = "r";
  r.metadata_json = R"({"k":"v"})";
  return r;
}

// Sets every optional on the record and adds two assets. The image sets every asset field and the
// audio sets only uri, modality and status, so one record covers both present and absent asset
// optionals.
MemoryRecord full_record() {
  MemoryRecord r = bare_record();
  r.tenant_id = "t";
  r.user_id = "u";
  r.agent_id = "a";
  r.privacy_class = PrivacyClass::SecretsPossible;
  r.lifecycle.state = MemoryLifecycleState::Stale;
  r.lifecycle.confidence_percent = 40;
  r.lifecycle.feedback_count = 1;
  r.lifecycle.helped_count = 2;
  r.lifecycle.harmful_count = 3;
  r.lifecycle.corrected_count = 4;
  r.lifecycle.contradicted_count = 5;
  r.lifecycle.last_used_unix_ms = 10;
  r.lifecycle.last_feedback_unix_ms = 11;
  r.lifecycle.last_feedback_event = "harmful";
  r.source_uri = "s://x";
  r.source_hash = "h";
  MemoryAssetDescriptor image;
  image.uri = "file:///a.png";
  image.modality = MemoryAssetModality::Image;
  image.media_type = "image/png";
  image.sha256 = "ab";
  // A present zero must be written as 0, not as null.
  image.bytes = 0;
  image.extractor = "ocr";
  image.extraction_status = MemoryAssetExtractionStatus::Extracted;
  image.text_representation = "cat";
  image.metadata_json = "{}";
  MemoryAssetDescriptor audio;
  audio.uri = "u2";
  audio.modality = MemoryAssetModality::Audio;
  audio.extraction_status = MemoryAssetExtractionStatus::NativeText;
  r.assets = {image, audio};
  return r;
}

// On a failed conversion, the EXPECT_TRUE records the failure. The returned empty string then
// makes the caller's comparison fail too, without dereferencing an error result.
std::string value_form(const MemoryRecord& record) {
  auto value = to_json_value(record);
  EXPECT_TRUE(value.ok());
  return value.ok() ? json::to_compact(*value) : std::string();
}

// Keys sort by bytes, so "agent_id" comes before "assets" ('g' < 's'), and nested lifecycle keys
// sort the same way. metadata_json stays an escaped string rather than an embedded object.
TEST(RecordValueForm, EveryOptionalAbsentIsNullAndKeysComeInByteOrder) {
  EXPECT_EQ(
      value_form(bare_record()),
      R"({"agent_id":null,"assets":[],"content":"c","id":"mem_1","lifecycle":{"confidence_percent":100,"contradicted_count":0,"corrected_count":0,"feedback_count":0,"harmful_count":0,"helped_count":0,"last_feedback_event":null,"last_feedback_unix_ms":null,"last_used_unix_ms":null,"state":"active"},"metadata_json":"{\"k\":\"v\"}","privacy_class":"public","room":"r","source_hash":null,"source_uri":null,"tenant_id":null,"user_id":null,"wing":"w"})");
}

// The audio asset's unset metadata_json is written as "" because it is a plain string. Its unset
// optionals, such as bytes, sha256 and extractor, are written as null.
TEST(RecordValueForm, EveryOptionalPresent) {
  EXPECT_EQ(
      value_form(full_record()),
      R"({"agent_id":"a","assets":[{"bytes":0,"extraction_status":"extracted","extractor":"ocr","media_type":"image/png","metadata_json":"{}","modality":"image","sha256":"ab","text_representation":"cat","uri":"file:///a.png"},{"bytes":null,"extraction_status":"native_text","extractor":null,"media_type":null,"metadata_json":"","modality":"audio","sha256":null,"text_representation":null,"uri":"u2"}],"content":"c","id":"mem_1","lifecycle":{"confidence_percent":40,"contradicted_count":5,"corrected_count":4,"feedback_count":1,"harmful_count":3,"helped_count":2,"last_feedback_event":"harmful","last_feedback_unix_ms":11,"last_used_unix_ms":10,"state":"stale"},"metadata_json":"{\"k\":\"v\"}","privacy_class":"secrets_possible","room":"r","source_hash":"h","source_uri":"s://x","tenant_id":"t","user_id":"u","wing":"w"})");
}

// Times are held as u128, but the value form takes them only up to UINT64_MAX. One more fails the
// conversion, the error names the field, and converting the lifecycle alone fails the same way.
TEST(RecordValueForm, TimesAbove64BitsFailTheConversion) {
  MemoryRecord record = bare_record();
  record.lifecycle.last_feedback_unix_ms = static_cast<u128>(UINT64_MAX);
  EXPECT_TRUE(to_json_value(record).ok());
  record.lifecycle.last_feedback_unix_ms = static_cast<u128>(UINT64_MAX) + 1;
  auto value = to_json_value(record);
  ASSERT_FALSE(value.ok());
  EXPECT_NE(value.error().find("last_feedback_unix_ms"), std::string::npos);
  EXPECT_FALSE(to_json_value(record.lifecycle).ok());
}

// Each enumerator converts to its snake_case text, e.g. PendingLocalExtractor to
// "pending_local_extractor".
TEST(RecordValueForm, EnumerationsAreTheirTextValues) {
  EXPECT_EQ(to_json_value(PrivacyClass::PiiPotential), json::Value("pii_potential"));
  EXPECT_EQ(to_json_value(MemoryAssetExtractionStatus::PendingLocalExtractor),
            json::Value("pending_local_extractor"));
  EXPECT_EQ(to_json_value(MemoryFeedbackEvent::Used), json::Value("used"));
}

// Unlike the value form, the text form keeps field order (id, content, wing, room, ...). It
// indents two spaces per level and ends at the closing brace with no newline.
TEST(RecordTextForm, EveryOptionalAbsent) {
  std::string out;
  write_memory_record_pretty(out, bare_record());
  EXPECT_EQ(out, R"({
  "id": "mem_1",
  "content": "c",
  "wing": "w",
  "room": "r",
  "tenant_id": null,
  "user_id": null,
  "agent_id": null,
  "privacy_class": "public",
  "lifecycle": {
    "state": "active",
    "confidence_percent": 100,
    "feedback_count": 0,
    "helped_count": 0,
    "harmful_count": 0,
    "corrected_count": 0,
    "contradicted_count": 0,
    "last_used_unix_ms": null,
    "last_feedback_unix_ms": null,
    "last_feedback_event": null
  },
  "source_uri": null,
  "source_hash": null,
  "assets": [],
  "metadata_json": "{\"k\":\"v\"}"
})");
}

TEST(RecordTextForm, EveryOptionalPresentNestedAtDepthAndHugeTimes) {
  MemoryRecord record = full_record();
  // Drops the audio asset so the assets array holds a single nested object.
  record.assets.resize(1);
  // The text writer is not limited to 64 bits: kU128Max is written with all 39 digits, where the
  // value form would fail.
  record.lifecycle.last_used_unix_ms = kU128Max;
  record.content = "tab\there \"q\" \x01 \xc3\xa9";
  // The writer appends to out rather than replacing it. At depth 1 it writes the opening brace
  // where the caller left off and indents each later line by two more spaces, so the caller
  // supplies the first indent.
  std::string out = "[\n  ";
  write_memory_record_pretty(out, record, 1);
  EXPECT_EQ(out, R"([
  {
    "id": "mem_1",
    "content": "tab\there \"q\" \u0001 é",
    "wing": "w",
    "room": "r",
    "tenant_id": "t",
    "user_id": "u",
    "agent_id": "a",
    "privacy_class": "secrets_possible",
    "lifecycle": {
      "state": "stale",
      "confidence_percent": 40,
      "feedback_count": 1,
      "helped_count": 2,
      "harmful_count": 3,
      "corrected_count": 4,
      "contradicted_count": 5,
      "last_used_unix_ms": 340282366920938463463374607431768211455,
      "last_feedback_unix_ms": 11,
      "last_feedback_event": "harmful"
    },
    "source_uri": "s://x",
    "source_hash": "h",
    "assets": [
      {
        "uri": "file:///a.png",
        "modality": "image",
        "media_type": "image/png",
        "sha256": "ab",
        "bytes": 0,
        "extractor": "ocr",
        "extraction_status": "extracted",
        "text_representation": "cat",
        "metadata_json": "{}"
      }
    ],
    "metadata_json": "{\"k\":\"v\"}"
  })");
}

// Each record must read back equal to itself from its own pretty text, so writer and reader agree
// on every field, including both assets.
TEST(RecordTextReader, ReadsBackWhatTheWriterWrote) {
  for (const MemoryRecord& record : {bare_record(), full_record()}) {
    std::string text;
    write_memory_record_pretty(text, record);
    auto read = memory_record_from_json_text(text);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, record);
  }
}

// A keyed record built member by member, so a case can drop or change one.
using Members = std::vector<std::pair<std::string, std::string>>;

// Holds the required members plus privacy_class. Lifecycle and assets are left out so that their
// defaults get read.
Members base_members() {
  return {{"id", R"("mem_1")"},
          {"content", R"("c")"},
          {"wing", R"("w")"},
          {"room", R"("r")"},
          {"privacy_class", R"("public")"},
          {"metadata_json", R"("{}")"}};
}

// Values are raw JSON text inserted as given, so string values carry their own quotes. For
// example, {{"id", "\"x\""}} gives {"id":"x"}, with no spaces.
std::string object_text(const Members& members) {
  std::string out = "{";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ",";
    out += "\"" + members[i].first + "\":" + members[i].second;
  }
  return out + "}";
}

// Removes every member with that key. The vector is taken by value, so the caller's list is
// unchanged.
Members without(Members members, const std::string& key) {
  std::erase_if(members, [&](const auto& m) { return m.first == key; });
  return members;
}

// The replaced member moves to the end, which decides where errors about it are found: the last
// member is followed by the closing brace, not a comma.
Members with(Members members, const std::string& key, const std::string& value) {
  members = without(std::move(members), key);
  members.emplace_back(key, value);
  return members;
}

// The ten positional lifecycle elements in field order: state, confidence, five counts, then the
// two times and the event as null.
const std::string kLifecycle10 = R"(["active",100,0,0,0,0,0,null,null,null])";

// Builds a keyed lifecycle without its three optional members, then replaces or adds one member as
// the last one.
std::string lifecycle_with(const std::string& key, const std::string& value) {
  return object_text(with({{"state", R"("active")"},
                           {"confidence_percent", "100"},
                           {"feedback_count", "0"},
                           {"helped_count", "0"},
                           {"harmful_count", "0"},
                           {"corrected_count", "0"},
                           {"contradicted_count", "0"}},
                          key, value));
}

// These cases show the numeric limits. Confidence takes 0 to 255. Counts past 64 bits are read as
// floating point and refused by type. Times take 0 up to 2^128 - 1. A fraction in a time stops the
// number at the dot, so the error names the next separator: `}` for keyed input, since the member
// is last, and `]` for positional input.
TEST(RecordTextReader, ErrorTextsWithPositions) {
  // Shared by the modality cases. Matching is case-sensitive, so "Text" fails with the same list
  // of variants.
  const std::string pdf_error =
      "unknown variant `pdf`, expected one of `text`, `document`, `audio`, `image`, `video`, "
      "`binary`, `tool`, `sensor`, `multimodal`";
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // without the position unless `exact`
    bool exact = false;
  };
  // missing_metadata_json is reported at the closing brace, column 75, after 74 columns of opening
  // brace, five members and four commas. Duplicates are made by inserting a second member right
  // after the opening brace, and are refused even when both values are null. Enumerations accept a
  // string or a single-key map; numbers, null and two-key maps give "expected value". Lifecycle
  // arrays of 11 elements report trailing characters. A skipped value nested 127 brackets deep
  // inside the record's object hits the recursion limit, while 126 is read in the next test.
  const Case cases[] = {
      {"missing_metadata_json", object_text(without(base_members(), "metadata_json")),
       "missing field `metadata_json` at line 1 column 75", true},
      {"missing_id_before_privacy_class",
       object_text(without(without(base_members(), "privacy_class"), "id")),
       "missing field `id`"},
      {"duplicate_id", object_text(with(base_members(), "id", R"("again")")).insert(1, R"("id":"x",)"),
       "duplicate field `id`"},
      {"duplicate_optional_even_when_both_null",
       object_text(with(with(base_members(), "tenant_id", "null"), "x", "1"))
           .insert(1, R"("tenant_id":null,)"),
       "duplicate field `tenant_id`"},
      {"not_an_object", R"("x")", "invalid type: string \"x\", expected struct MemoryRecord"},
      {"lifecycle_null", object_text(with(base_members(), "lifecycle", "null")),
       "invalid type: null, expected struct LifecycleMetadata"},
      {"assets_null", object_text(with(base_members(), "assets", "null")),
       "invalid type: null, expected a sequence"},
      {"content_number", object_text(with(base_members(), "content", "5")),
       "invalid type: integer `5`, expected a string"},
      {"privacy_unknown_variant", object_text(with(base_members(), "privacy_class", R"("secret")")),
       "unknown variant `secret`, expected one of `public`, `internal`, `pii_potential`, "
       "`secrets_possible`, `regulated`"},
      {"state_unknown_variant",
       object_text(with(base_members(), "lifecycle", lifecycle_with("state", R"("dormant")"))),
       "unknown variant `dormant`, expected one of `active`, `stale`, `contradicted`, "
       "`archived`"},
      {"modality_pdf",
       object_text(with(base_members(), "assets", R"([{"uri":"u","modality":"pdf"}])")),
       pdf_error},
      {"modality_capital_text",
       object_text(with(base_members(), "assets", R"([{"uri":"u","modality":"Text"}])")),
       "unknown variant `Text`, expected one of `text`, `document`, `audio`, `image`, `video`, "
       "`binary`, `tool`, `sensor`, `multimodal`"},
      {"enum_number", object_text(with(base_members(), "privacy_class", "1")), "expected value"},
      {"enum_null", object_text(with(base_members(), "privacy_class", "null")), "expected value"},
      {"enum_map_two_members",
       object_text(with(base_members(), "privacy_class", R"({"public":null,"internal":null})")),
       "expected value"},
      {"confidence_256",
       object_text(with(base_members(), "lifecycle", lifecycle_with("confidence_percent", "256"))),
       "invalid value: integer `256`"},
      {"confidence_negative",
       object_text(with(base_members(), "lifecycle", lifecycle_with("confidence_percent", "-1"))),
       "invalid value: integer `-1`"},
      {"confidence_fraction",
       object_text(with(base_members(), "lifecycle", lifecycle_with("confidence_percent", "1.0"))),
       "invalid type: floating point"},
      {"count_above_u64",
       object_text(with(base_members(), "lifecycle",
                        lifecycle_with("helped_count", "18446744073709551616"))),
       "invalid type: floating point"},
      {"time_2_pow_128",
       object_text(with(base_members(), "lifecycle",
                        lifecycle_with("last_used_unix_ms",
                                       "340282366920938463463374607431768211456"))),
       "number out of range"},
      {"time_negative",
       object_text(with(base_members(), "lifecycle", lifecycle_with("last_used_unix_ms", "-1"))),
       "number out of range"},
      {"time_quoted",
       object_text(with(base_members(), "lifecycle",
                        lifecycle_with("last_feedback_unix_ms", R"("17")"))),
       "invalid number"},
      {"time_fraction_keyed",
       object_text(with(base_members(), "lifecycle", lifecycle_with("last_used_unix_ms", "1.5"))),
       "expected `,` or `}`"},
      {"time_fraction_positional",
       object_text(
           with(base_members(), "lifecycle", R"(["active",100,0,0,0,0,0,1.5,null,null])")),
       "expected `,` or `]`"},
      {"lifecycle_9_elements",
       object_text(with(base_members(), "lifecycle", R"(["active",100,0,0,0,0,0,null,null])")),
       "invalid length 9, expected struct LifecycleMetadata with 10 elements"},
      {"lifecycle_11_elements",
       object_text(
           with(base_members(), "lifecycle", R"(["active",100,0,0,0,0,0,null,null,null,1])")),
       "trailing characters"},
      {"asset_5_elements",
       object_text(with(base_members(), "assets", R"([["u","text",null,null,null]])")),
       "invalid length 5, expected struct MemoryAssetDescriptor with 9 elements"},
      {"record_positional_12_elements",
       R"(["id","c","w","r",null,null,null,"public",)" + kLifecycle10 + R"(,null,null,[]])",
       "invalid length 12, expected struct MemoryRecord with 13 elements"},
      {"record_positional_8_elements_default_then_required",
       R"(["id","c","w","r",null,null,null,"public"])",
       "invalid length 9, expected struct MemoryRecord with 13 elements"},
      {"nesting_128_levels_in_skipped_value",
       object_text(with(base_members(), "extra", std::string(127, '[') + std::string(127, ']'))),
       "recursion limit exceeded"},
      {"trailing_text_after_record", object_text(base_members()) + " x", "trailing characters"},
  };
  // Exact cases compare the whole message. The others check that the message starts with the
  // expected text (rfind at 0) and carries a position.
  for (const auto& c : cases) {
    auto read = memory_record_from_json_text(c.text);
    ASSERT_FALSE(read.ok()) << c.name;
    if (c.exact) {
      EXPECT_EQ(read.error(), c.error) << c.name;
    } else {
      EXPECT_EQ(read.error().rfind(c.error, 0), 0u) << c.name << ": " << read.error();
      EXPECT_NE(read.error().find(" at line 1 column "), std::string::npos) << c.name;
    }
  }
}

TEST(RecordTextReader, PositionsCountLines) {
  const std::string text = "{\n  \"id\": \"x\",\n  \"id\": \"y\"\n}";
  auto read = memory_record_from_json_text(text);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().rfind("duplicate field `id` at line 3 column ", 0), 0u) << read.error();
}

TEST(RecordTextReader, DefaultsNullsUnknownKeysAndPositionalForms) {
  MemoryRecord minimal;
  minimal.id = "mem_1";
  minimal.content = "c";
  minimal.wing = "w";
  minimal.room = "r";
  minimal.metadata_json = "{}";

  // With only uri and modality given, every other asset field reads as the value in a
  // default-constructed descriptor.
  MemoryAssetDescriptor defaulted;
  defaulted.uri = "u";
  defaulted.modality = MemoryAssetModality::Text;
  MemoryRecord with_asset = minimal;
  with_asset.assets = {defaulted};

  // 255 is the largest confidence and 2^128 - 1 the largest time that the text reader takes.
  MemoryRecord high = minimal;
  high.lifecycle.confidence_percent = 255;
  high.lifecycle.last_used_unix_ms = kU128Max;
  // Empty strings are accepted for the required id and content.
  MemoryRecord blank = minimal;
  blank.id = "";
  blank.content = "";

  struct Case {
    const char* name;
    std::string text;
    MemoryRecord expected;
  };
  // An unknown key is skipped whole, however its value nests, up to 127 levels counting the
  // record's object. "Id" differs from "id" only in case, so it is skipped as unknown rather than
  // taken as a duplicate. A positional asset needs only its first six elements, and a positional
  // record needs all thirteen.
  const Case cases[] = {
      {"no_lifecycle_no_assets_reads_defaults", object_text(base_members()), minimal},
      {"nesting_127_levels_in_skipped_value",
       object_text(with(base_members(), "extra", std::string(126, '[') + std::string(126, ']'))),
       minimal},
      {"null_optionals_are_none",
       object_text(with(with(base_members(), "tenant_id", "null"), "source_uri", "null")), minimal},
      {"unknown_keys_skipped_whole_and_case_matters",
       object_text(with(with(base_members(), "extra", R"({"a":[1,{"b":[]}],"c":"d"})"), "Id",
                        R"("other")")),
       minimal},
      {"asset_uri_and_modality_only",
       object_text(with(base_members(), "assets", R"([{"uri":"u","modality":"text"}])")),
       with_asset},
      {"asset_positional_six_elements",
       object_text(with(base_members(), "assets", R"([["u","text",null,null,null,null]])")),
       with_asset},
      {"modality_single_key_map",
       object_text(with(base_members(), "assets", R"([{"uri":"u","modality":{"text":null}}])")),
       with_asset},
      {"confidence_255_and_time_2_pow_128_minus_1",
       object_text(with(base_members(), "lifecycle",
                        R"(["active",255,0,0,0,0,0,340282366920938463463374607431768211455,null,null])")),
       high},
      {"empty_content_and_id_read", object_text(with(with(base_members(), "id", R"("")"), "content",
                                                     R"("")")),
       blank},
      {"positional_record",
       R"(["mem_1","c","w","r",null,null,null,"public",)" + kLifecycle10 + R"(,null,null,[],"{}"])",
       minimal},
  };
  for (const auto& c : cases) {
    auto read = memory_record_from_json_text(c.text);
    ASSERT_TRUE(read.ok()) << c.name << ": " << read.error();
    EXPECT_EQ(*read, c.expected) << c.name;
  }
}

// read_memory_record_json reads one record at the reader's current position, so records can be
// read from inside a larger document. Other keys are skipped, and finish() checks the text after
// the outer object.
TEST(RecordTextReader, ReadsRecordsInsideALargerDocument) {
  const std::string text =
      R"({"version":1,"records":[)" + object_text(base_members()) + "," +
      object_text(with(base_members(), "id", R"("mem_2")")) + "]}";
  json::Reader reader(text);
  std::vector<MemoryRecord> records;
  auto st = reader.read_map([&](std::string_view key, json::Reader& r) -> Status<json::Error> {
    if (key != "records") return r.skip_value();
    return r.read_list([&](json::Reader& element) -> Status<json::Error> {
      MemoryRecord record;
      // A failed read is returned from the list callback, which ends the walk with that error.
      if (auto read = read_memory_record_json(element, record); !read) return read;
      records.push_back(std::move(record));
      return Unit{};
    });
  });
  ASSERT_TRUE(st.ok()) << st.error().to_string();
  ASSERT_TRUE(reader.finish().ok());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].id, "mem_2");
}

TEST(RecordValueReader, LifecycleAndAssetsFromValues) {
  // Dereferences the parse result without checking it; every text given here is valid JSON.
  auto parse = [](std::string_view text) { return *json::parse(text); };

  // The value reader accepts a state as a single-key map, confidence 200, last_used at UINT64_MAX
  // and an unknown key. The last_feedback_event member is left out and reads as absent.
  auto lifecycle = lifecycle_from_json_value(parse(
      R"({"state":{"archived":null},"confidence_percent":200,"feedback_count":1,"helped_count":0,"harmful_count":0,"corrected_count":0,"contradicted_count":0,"last_used_unix_ms":18446744073709551615,"unknown":[1]})"));
  ASSERT_TRUE(lifecycle.ok()) << lifecycle.error();
  EXPECT_EQ(lifecycle->state, MemoryLifecycleState::Archived);
  EXPECT_EQ(lifecycle->confidence_percent, 200);
  EXPECT_EQ(lifecycle->last_used_unix_ms, std::optional<u128>(UINT64_MAX));
  EXPECT_EQ(lifecycle->last_feedback_event, std::nullopt);

  // Six positional elements: the fifth is bytes, and the missing extraction status reads as
  // PendingLocalExtractor.
  auto assets = assets_from_json_value(parse(R"([["u","text",null,null,5,null]])"));
  ASSERT_TRUE(assets.ok()) << assets.error();
  ASSERT_EQ(assets->size(), 1u);
  EXPECT_EQ((*assets)[0].bytes, std::optional<uint64_t>(5));
  EXPECT_EQ((*assets)[0].extraction_status, MemoryAssetExtractionStatus::PendingLocalExtractor);

  struct Case {
    const char* name;
    std::string text;
    std::string error;
    bool assets = false;
  };
  // These limits differ from the text reader's. Eleven lifecycle elements report the length rather
  // than trailing characters. 2^64 as a time is a floating-point type error rather than accepted.
  // -1 is an invalid integer value rather than out of range.
  const Case cases[] = {
      {"lifecycle_null", "null", "invalid type: null, expected struct LifecycleMetadata"},
      {"lifecycle_missing_state", R"({"confidence_percent":1})", "missing field `state`"},
      {"lifecycle_9_elements", R"(["active",100,0,0,0,0,0,null,null])",
       "invalid length 9, expected struct LifecycleMetadata with 10 elements"},
      {"lifecycle_11_elements", R"(["active",100,0,0,0,0,0,null,null,null,1])",
       "invalid length 11, expected fewer elements in array"},
      {"state_unknown_variant", R"(["asleep",100,0,0,0,0,0,null,null,null])",
       "unknown variant `asleep`, expected one of `active`, `stale`, `contradicted`, "
       "`archived`"},
      {"state_number", R"([1,100,0,0,0,0,0,null,null,null])",
       "invalid type: integer `1`, expected string or map"},
      {"state_empty_map", R"([{},100,0,0,0,0,0,null,null,null])",
       "invalid value: map, expected map with a single key"},
      {"time_2_pow_64_is_floating_point",
       R"(["active",100,0,0,0,0,0,18446744073709551616,null,null])",
       "invalid type: floating point"},
      {"time_negative", R"(["active",100,0,0,0,0,0,-1,null,null])", "invalid value: integer `-1`"},
      {"assets_null", "null", "invalid type: null, expected a sequence", true},
      {"assets_modality_pdf", R"([{"uri":"u","modality":"pdf"}])",
       "unknown variant `pdf`, expected one of `text`, `document`, `audio`, `image`, `video`, "
       "`binary`, `tool`, `sensor`, `multimodal`",
       true},
      {"assets_missing_uri", R"([{"modality":"text"}])", "missing field `uri`", true},
  };
  for (const auto& c : cases) {
    const json::Value value = parse(c.text);
    // error() is taken without checking, because every case is expected to fail.
    const std::string error = c.assets ? assets_from_json_value(value).error()
                                       : lifecycle_from_json_value(value).error();
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.name << ": " << error;
    // Values carry no source text, so their errors have no line or column.
    EXPECT_EQ(error.find(" at line "), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace qv
