/*
 * Tests the binary layout of MemoryRecord as written by write_memory_record_binary and read back
 * by read_memory_record_binary through BinaryWriter and BinaryReader. Exact sizes and byte offsets
 * are fixed for a minimal record. Corrupt inputs are made by patching bytes at those offsets, and
 * errors are checked by their text prefix. The reader takes exactly one record from the stream, so
 * records can be concatenated and read back in order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/binary.h"
#include "core/records/contracts.h"

namespace qv {
namespace {

// One-byte id, content, wing and room, empty metadata, nothing optional.
MemoryRecord small_record() {
  MemoryRecord r;
  r.id = "i";
  r.content = "c";
  r.wing = "w";
  r.room = "r";
  return r;
}

// Offsets inside the encoding of small_record().
constexpr std::size_t kTenantTag = 36;
// Each text is an 8-byte length followed by its bytes, so four one-byte texts fill bytes 0 to 35.
// The first optional tag sits at 36, and the content's single byte is at 17. The privacy code is a
// 4-byte integer, the state another 4 bytes after it, and confidence a single byte at 47.
constexpr std::size_t kPrivacy = 39;
constexpr std::size_t kState = 43;
constexpr std::size_t kConfidence = 47;
// The lifecycle block runs from 43 to 91, ending with three one-byte optional tags at 88, 89 and
// 90.
constexpr std::size_t kLastUsedTag = 88;
// The 8-byte asset count starts at 93. The final 8 bytes, up to 109, are the empty metadata_json
// length.
constexpr std::size_t kAssetCount = 93;

std::string encode(const MemoryRecord& record) {
  std::string out;
  BinaryWriter writer(out);
  write_memory_record_binary(writer, record);
  return out;
}

// Reads a single record and does not require the input to end there.
Result<MemoryRecord, std::string> decode(std::string_view bytes) {
  BinaryReader reader(bytes);
  return read_memory_record_binary(reader);
}

// Overwrites four bytes at `at` with v, low byte first, which matches the encoding's 4-byte codes.
void put_u32(std::string& bytes, std::size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (8 * i));
}

// The empty record is 4 bytes shorter because its four texts have no bytes. A descriptor with only
// empty fields costs 29 bytes, plus the bytes of any text set in it.
TEST(RecordBinary, SizesFollowTheFieldWidths) {
  MemoryRecord record = small_record();
  EXPECT_EQ(encode(record).size(), 109u);
  MemoryRecord empty;
  EXPECT_EQ(encode(empty).size(), 105u);

  // The lifecycle block without optionals is 48 bytes: it sits between the
  // privacy code and the source tags.
  EXPECT_EQ(kLastUsedTag + 3 - kState, 48u);
  // A present optional time adds its 16-byte value; the tag byte is already counted when the value
  // is absent.
  record.lifecycle.last_used_unix_ms = 1;
  EXPECT_EQ(encode(record).size(), 109u + 16);
  // The event text adds an 8-byte length and 4 bytes for "used".
  record.lifecycle.last_feedback_unix_ms = 2;
  record.lifecycle.last_feedback_event = "used";
  EXPECT_EQ(encode(record).size(), 109u + 16 + 16 + 8 + 4);

  MemoryRecord with_asset = small_record();
  with_asset.assets.push_back(MemoryAssetDescriptor{});
  with_asset.assets[0].uri = "abc";
  with_asset.assets[0].metadata_json = "{}";
  EXPECT_EQ(encode(with_asset).size(), 109u + 29 + 3 + 2);
}

// The full record exercises extreme values: confidence 250, a maxed feedback_count, times at and
// above 2^64, a present but empty user_id, and non-ASCII text. A second record and a 4-byte tail
// follow. Each read must stop at its own record's end, which leaves exactly the tail.
TEST(RecordBinary, RoundTripsAndStopsAtTheRecordsEnd) {
  MemoryRecord full = small_record();
  full.tenant_id = "t";
  full.user_id = "";
  full.agent_id = "a";
  full.privacy_class = PrivacyClass::Regulated;
  full.lifecycle.state = MemoryLifecycleState::Contradicted;
  full.lifecycle.confidence_percent = 250;
  full.lifecycle.feedback_count = UINT64_MAX;
  full.lifecycle.last_used_unix_ms = kU128Max;
  full.lifecycle.last_feedback_unix_ms = static_cast<u128>(1) << 64;
  full.lifecycle.last_feedback_event = "contradicted";
  full.source_uri = "s";
  full.source_hash = "h";
  full.metadata_json = R"({"k":"\u00e9"})";
  MemoryAssetDescriptor asset;
  asset.uri = "file:///x";
  asset.modality = MemoryAssetModality::Multimodal;
  asset.media_type = "m";
  asset.sha256 = "ab";
  asset.bytes = 0;
  asset.extractor = "e";
  asset.extraction_status = MemoryAssetExtractionStatus::Unsupported;
  asset.text_representation = "t\xc3\xa9";
  asset.metadata_json = "{}";
  full.assets = {asset, MemoryAssetDescriptor{}};

  std::string bytes;
  BinaryWriter writer(bytes);
  write_memory_record_binary(writer, full);
  write_memory_record_binary(writer, small_record());
  bytes += "tail";

  BinaryReader reader(bytes);
  auto first = read_memory_record_binary(reader);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, full);
  auto second = read_memory_record_binary(reader);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(*second, small_record());
  EXPECT_EQ(reader.remaining(), 4u);
}

// A present time is tag 1 and then 16 bytes, all 0xff at the maximum. The next tag being 0 shows
// that the following optional is absent.
TEST(RecordBinary, MaxTimeIsTagThenSixteenFfBytes) {
  MemoryRecord record = small_record();
  record.lifecycle.last_used_unix_ms = kU128Max;
  const std::string bytes = encode(record);
  EXPECT_EQ(bytes[kLastUsedTag], 1);
  EXPECT_EQ(bytes.substr(kLastUsedTag + 1, 16), std::string(16, '\xff'));
  EXPECT_EQ(bytes[kLastUsedTag + 17], 0);  // last_feedback_unix_ms absent
}

// The corruptions cover an out-of-range state and privacy code, an optional tag that is neither 0
// nor 1, a content length of all 0xff bytes that far exceeds the input, and an invalid UTF-8 byte.
TEST(RecordBinary, CorruptionsFailWithTheirTexts) {
  const std::string good = encode(small_record());
  struct Case {
    const char* name;
    std::string bytes;
    std::string error_prefix;
  };
  std::string state4 = good;
  put_u32(state4, kState, 4);
  std::string privacy5 = good;
  put_u32(privacy5, kPrivacy, 5);
  std::string tag2 = good;
  tag2[kTenantTag] = 2;
  std::string huge_text = good;
  for (int i = 0; i < 8; ++i) huge_text[i] = '\xff';
  std::string bad_utf8 = good;
  bad_utf8[17] = '\xff';  // the content's one byte
  const Case cases[] = {
      {"state_code_4", state4, "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"privacy_code_5", privacy5, "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {"optional_tag_2", tag2, "tag for enum is not valid, found 2"},
      {"text_length_2_pow_64_minus_1", huge_text, "io error: "},
      {"text_not_utf8", bad_utf8, "string is not valid utf8"},
  };
  for (const auto& c : cases) {
    auto read = decode(c.bytes);
    ASSERT_FALSE(read.ok()) << c.name;
    // rfind with a start position of 0 can only match at the front, so this checks a prefix.
    EXPECT_EQ(read.error().rfind(c.error_prefix, 0), 0u) << c.name << ": " << read.error();
  }
}

// Every strict prefix of a valid encoding, from empty up to one byte short, must fail with an
// end-of-input error, so no partial record is ever returned.
TEST(RecordBinary, EveryTruncationIsAnEndOfInputError) {
  MemoryRecord record = small_record();
  record.tenant_id = "t";
  record.lifecycle.last_used_unix_ms = 5;
  record.assets.push_back(MemoryAssetDescriptor{});
  record.assets[0].uri = "u";
  record.assets[0].bytes = 9;
  const std::string bytes = encode(record);
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    auto read = decode(std::string_view(bytes).substr(0, cut));
    ASSERT_FALSE(read.ok()) << cut;
    EXPECT_EQ(read.error().rfind("io error: ", 0), 0u) << cut << ": " << read.error();
  }
}

// Confidence is stored as a byte without a range check, so 200 reads back as 200.
TEST(RecordBinary, UncheckedFieldValuesReadAsTheyAre) {
  std::string bytes = encode(small_record());
  bytes[kConfidence] = static_cast<char>(200);
  auto read = decode(bytes);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->lifecycle.confidence_percent, 200);

  MemoryRecord with_asset = small_record();
  with_asset.assets.push_back(MemoryAssetDescriptor{});
  with_asset.assets[0].uri = "u";
  std::string asset_bytes = encode(with_asset);
  // The modality code follows the 8-byte count and the 9-byte uri. Code 8 is Multimodal's index,
  // so it decodes as Multimodal.
  put_u32(asset_bytes, kAssetCount + 8 + 9, 8);  // after the count and the uri
  auto multimodal = decode(asset_bytes);
  ASSERT_TRUE(multimodal.ok()) << multimodal.error();
  EXPECT_EQ(multimodal->assets[0].modality, MemoryAssetModality::Multimodal);
}

// The count claims one billion descriptors but only one is present. Dropping the metadata length
// makes the input end right after that descriptor, so the error comes from reading the second
// descriptor.
TEST(RecordBinary, HugeAssetCountFailsAtTheFirstMissingDescriptor) {
  MemoryRecord with_asset = small_record();
  with_asset.assets.push_back(MemoryAssetDescriptor{});
  with_asset.assets[0].uri = "u";
  std::string bytes = encode(with_asset);
  const uint64_t count = 1'000'000'000;
  for (int i = 0; i < 8; ++i) bytes[kAssetCount + i] = static_cast<char>(count >> (8 * i));
  // Drop the trailing metadata length so the input ends after one descriptor.
  bytes.resize(bytes.size() - 8);
  auto read = decode(bytes);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().rfind("io error: ", 0), 0u) << read.error();
}

}  // namespace
}  // namespace qv
