// Edge cases of the HPACK coder: representation choices of the encoder,
// decoder errors by result code, room limits, the static lookup slots,
// Huffman coding, table size updates in both directions and the optional
// indexing history.
#include <gtest/gtest.h>

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>

#include "core/hpack/hpack_huffman.h"
#include "core/hpack/hpack_tables.h"
#include "hpack_test_util.h"

namespace {

using hpack_test::Field;
using hpack_test::Fields;
using hpack_test::FromHex;
using hpack_test::ToHex;

std::string EncodeOne(HpackEncoder& encoder, std::string_view name, std::string_view value,
                      int kind = HpackEncoder::kIncrementalIndexing) {
  uint8_t out[1024];
  uint8_t* end = encoder.Encode(out, out + sizeof(out), name, value, kind);
  return ToHex(out, static_cast<size_t>(end - out));
}

std::string HuffmanHex(std::string_view s) {
  uint8_t out[1024];
  const int64_t n = Hpack::HuffmanEncode(reinterpret_cast<const uint8_t*>(s.data()), s.size(), out, sizeof(out));
  return n < 0 ? "" : ToHex(out, static_cast<size_t>(n));
}

TEST(HpackEncoder, RepresentationChoices) {
  HpackEncoder encoder;
  EXPECT_EQ(EncodeOne(encoder, ":method", "GET"), "82");
  // content-type is static index 31, which fits the 6-bit prefix.
  const std::string value = HuffmanHex("video/mp2t");
  ASSERT_EQ(value.size(), 14u);  // 7 bytes: shorter than the 10 plain ones
  EXPECT_EQ(EncodeOne(encoder, "content-type", "video/mp2t"), "5f87" + value);
  EXPECT_EQ(encoder.entry_count(), 1u);
  EXPECT_EQ(EncodeOne(encoder, "content-type", "video/mp2t"), "be");
  // Same name, other value: the dynamic entry's name would do, the static
  // slot is found first.
  EXPECT_EQ(EncodeOne(encoder, "content-type", "text/xml", HpackEncoder::kWithoutIndexing).substr(0, 2), "0f");
  EXPECT_EQ(EncodeOne(encoder, "content-type", "text/xml", HpackEncoder::kNeverIndexed).substr(0, 2), "1f");
  EXPECT_EQ(encoder.entry_count(), 1u);
  // A name only in the dynamic table.
  EXPECT_EQ(EncodeOne(encoder, "x-a", "1").substr(0, 2), "40");
  EXPECT_EQ(EncodeOne(encoder, "x-a", "2").substr(0, 2), "7e");  // 0x40 | 62: the newest x-a entry is 62
  // A full match is indexed whatever the kind, and the table stays.
  EXPECT_EQ(EncodeOne(encoder, "x-a", "2", HpackEncoder::kNeverIndexed), "be");
  EXPECT_EQ(encoder.entry_count(), 3u);
}

// The encoder remembers the digests of recent short fields; whatever it
// remembers, a field seen again must find its static or dynamic entry.
// Many values of one name and length share memo slots, which they evict
// from each other; the lengths around the memo's limit and empty strings
// take the other paths.
TEST(HpackEncoder, RepeatedFieldsFindTheirEntries) {
  HpackEncoder encoder;
  encoder.SetMaxCapacity(65536);
  Fields fields;
  for (int i = 0; i < 40; ++i) fields.emplace_back("x-memo", "v" + std::to_string(1000 + i));
  fields.emplace_back("x-memo", "");
  fields.emplace_back("", "no name");
  fields.emplace_back("x-long-name-of-forty-bytes-0123456789012", std::string(12, 'a'));  // 52 bytes
  fields.emplace_back("x-long-name-of-forty-bytes-0123456789012", std::string(13, 'a'));  // 53 bytes
  fields.emplace_back("x-long", std::string(300, 'b'));
  for (int round = 0; round < 3; ++round) {
    for (const Field& f : fields) {
      EXPECT_EQ(EncodeOne(encoder, ":status", "200"), "88");
      const std::string hex = EncodeOne(encoder, f.first, f.second);
      ASSERT_GE(hex.size(), 2u);
      // Literal with incremental indexing the first time, indexed after.
      const int first = std::stoi(hex.substr(0, 2), nullptr, 16);
      EXPECT_EQ(first & (round == 0 ? 0xc0 : 0x80), round == 0 ? 0x40 : 0x80) << f.first << ": " << f.second;
    }
    std::reverse(fields.begin(), fields.end());
  }
  EXPECT_EQ(encoder.entry_count(), fields.size());
}

TEST(HpackEncoder, HuffmanWhenNotLonger) {
  HpackEncoder encoder;
  // "307" is 3 bytes either way: the tie goes to Huffman.
  ASSERT_EQ(HuffmanHex("307").size(), 6u);
  EXPECT_EQ(EncodeOne(encoder, ":status", "307", HpackEncoder::kWithoutIndexing), "0883" + HuffmanHex("307"));
  // Bytes with long codes stay plain.
  EXPECT_EQ(EncodeOne(encoder, ":status", "\xff\xfe", HpackEncoder::kWithoutIndexing), "0802fffe");
  // Empty value: a single zero byte.
  EXPECT_EQ(EncodeOne(encoder, "x-empty", "", HpackEncoder::kWithoutIndexing), "0086" + HuffmanHex("x-empty") + "00");
}

// Every case encodes into exactly the room it needs, then into one byte
// less, on fresh encoders.
TEST(HpackEncoder, ExactRoomSucceedsAndOneLessChangesNothing) {
  const std::string letters(200, 'q');
  const std::string binary(200, '\xfe');
  const std::vector<Field> cases = {
      {":method", "GET"},        {"content-type", "text/html"}, {"x-new-name", "v"},
      {"x-long", letters},       {"x-binary", binary},          {"x-empty", ""},
      {std::string(130, 'n'), "v"},
  };
  for (const Field& field : cases) {
    SCOPED_TRACE(field.first.substr(0, 16));
    std::vector<uint8_t> big(1024);
    HpackEncoder reference;
    const size_t need =
        static_cast<size_t>(reference.Encode(big.data(), big.data() + big.size(), field.first, field.second, 0) -
                            big.data());
    ASSERT_GT(need, 0u);

    std::vector<uint8_t> exact(need);
    HpackEncoder fits;
    EXPECT_EQ(fits.Encode(exact.data(), exact.data() + need, field.first, field.second, 0), exact.data() + need);
    EXPECT_EQ(ToHex(exact.data(), need), ToHex(big.data(), need));
    EXPECT_EQ(fits.entry_count(), reference.entry_count());

    std::vector<uint8_t> short_room(need - 1 + 1);  // one spare byte past the end, never written
    short_room.back() = 0xaa;
    HpackEncoder full;
    EXPECT_EQ(full.Encode(short_room.data(), short_room.data() + need - 1, field.first, field.second, 0),
              short_room.data());
    EXPECT_EQ(short_room.back(), 0xaa);
    EXPECT_EQ(full.entry_count(), 0u);
    EXPECT_EQ(full.size(), 0u);
  }
}

struct DecodeCase {
  const char* name;
  const char* block;
  int result;  // of the first call that fails, or 0 when the block decodes
};

TEST(HpackDecoder, ErrorsByResult) {
  const std::vector<DecodeCase> cases = {
      {"size update to the ceiling", "3fe11f 82", 0},
      {"size update above the ceiling", "3fe21f 82", -1},
      {"block ends after a size update", "20", -1},
      {"size update in the middle of the block", "82 20 82", 0},
      {"indexed 0", "80", -1},
      {"indexed 62 on an empty table", "be", -1},
      {"literal name index 62 on an empty table", "7e 0161", -1},
      {"huffman a with 3 padding bits", "01 81 1f", 0},
      {"huffman padding of 8 one bits", "01 82 1fff", -3},
      {"huffman padding with a zero bit", "01 81 1e", -3},
      {"huffman end-of-string symbol", "01 84 ffffffff", -3},
      {"index with a sixth continuation byte", "ff 8080808080 00", -1},
      {"index with a fifth byte of 5 bits", "ff 80808080 10", -1},
      {"index integer truncated", "ff 80", -1},
      {"size update with a sixth continuation byte", "3f 8080808080 00", -1},
      {"size update with a fifth byte of 5 bits", "3f 80808080 10", -1},
      {"string length with a sixth continuation byte", "00 7f 8080808080 00", -2},
      {"string length with a fifth byte of 5 bits", "00 7f 80808080 10", -2},
      {"string length truncated", "00 7f", -2},
      {"name string missing", "00", -2},
      {"value string missing", "00 0161", -2},
      {"string beyond the block", "00 05 6162", -2},
      {"huffman string beyond the block", "00 85 1f", -2},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    HpackDecoder decoder;
    Fields fields;
    EXPECT_EQ(hpack_test::DecodeBlock(decoder, FromHex(c.block), &fields), c.result);
  }
}

TEST(HpackDecoder, OutputRoomLimits) {
  uint8_t out[16];
  uint32_t name_length = 0, value_length = 0;
  auto decode = [&](const std::vector<uint8_t>& block, size_t room) {
    HpackDecoder decoder;
    const uint8_t* cursor = block.data();
    return decoder.Decode(&cursor, block.data() + block.size(), out, out + room, &name_length, &value_length);
  };
  EXPECT_EQ(decode(FromHex("82"), 10), 0);  // ":method" "GET"
  EXPECT_EQ(decode(FromHex("82"), 9), -1);
  EXPECT_EQ(decode(FromHex("0f10 0161"), 11), -1);  // content-type from the table does not fit
  EXPECT_EQ(decode(FromHex("00 0178 0161"), 1), -3);
  EXPECT_EQ(decode(FromHex("00 0178 81 1f"), 1), -3);  // Huffman "a" after "x"
  EXPECT_EQ(decode(FromHex("00 0178 81 1f"), 2), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 2), "xa");
}

TEST(HpackDecoder, SizeUpdatesAndOversizedEntries) {
  HpackDecoder decoder;
  Fields fields;
  ASSERT_EQ(hpack_test::DecodeBlock(decoder, FromHex("40 0161 0162 40 0163 0164"), &fields), 0);
  EXPECT_EQ(decoder.entry_count(), 2u);
  EXPECT_EQ(decoder.size(), 68u);
  // Down to 40: the older entry goes.
  ASSERT_EQ(hpack_test::DecodeBlock(decoder, FromHex("3f09 be"), &fields), 0);
  EXPECT_EQ(fields.back(), Field("c", "d"));
  EXPECT_EQ(decoder.entry_count(), 1u);
  EXPECT_EQ(decoder.current_max_capacity(), 40u);
  // 0 empties the table.
  ASSERT_EQ(hpack_test::DecodeBlock(decoder, FromHex("20 82"), &fields), 0);
  EXPECT_EQ(decoder.entry_count(), 0u);
  EXPECT_EQ(decoder.size(), 0u);
  Fields after;
  EXPECT_EQ(hpack_test::DecodeBlock(decoder, FromHex("be"), &after), -1);

  // An entry larger than the table leaves it empty on both sides.
  HpackEncoder encoder;
  HpackDecoder peer;
  encoder.SetMaxCapacity(100);
  peer.SetMaxCapacity(100);
  const Fields blocks[] = {{{"a", "b"}}, {{"c", std::string(80, 'z')}}, {{"a", "b"}}};
  const uint32_t counts[] = {1, 0, 1};
  for (int i = 0; i < 3; ++i) {
    const std::vector<uint8_t> block = hpack_test::EncodeBlock(encoder, blocks[i]);
    Fields decoded;
    ASSERT_EQ(hpack_test::DecodeBlock(peer, block, &decoded), 0);
    EXPECT_EQ(decoded, blocks[i]);
    EXPECT_EQ(encoder.entry_count(), counts[i]);
    EXPECT_EQ(peer.entry_count(), counts[i]);
    EXPECT_EQ(encoder.size(), peer.size());
  }
}

// The slots must separate all 14 name-and-value and 52 name entries; a
// collision would mean the digest is not XXH32 with seed 0.
TEST(HpackStaticSlots, NoCollisions) {
  const Hpack::StaticSlots& slots = Hpack::GetStaticSlots();
  std::set<std::string_view> names;
  std::set<uint32_t> name_slots, name_value_slots;
  size_t full_entries = 0;
  for (uint32_t i = 1; i <= Hpack::kStaticCount; ++i) {
    const Hpack::StaticEntry& entry = Hpack::kStaticTable[i];
    const std::string joined = std::string(entry.name) + std::string(entry.value);
    if (names.insert(entry.name).second) {
      const uint32_t slot = Hpack::NameSlot(XXH32(entry.name.data(), entry.name.size(), 0));
      EXPECT_TRUE(name_slots.insert(slot).second) << entry.name;
      EXPECT_EQ(slots.name[slot], i);
    }
    if (!entry.value.empty()) {
      ++full_entries;
      const uint32_t slot = Hpack::NameValueSlot(XXH32(joined.data(), joined.size(), 0));
      EXPECT_TRUE(name_value_slots.insert(slot).second) << entry.name << " " << entry.value;
      EXPECT_EQ(slots.name_value[slot], i);
    }
  }
  EXPECT_EQ(names.size(), 52u);
  EXPECT_EQ(full_entries, 14u);
  EXPECT_EQ(std::count_if(std::begin(slots.name), std::end(slots.name), [](uint8_t s) { return s != 0; }), 52);
  EXPECT_EQ(std::count_if(std::begin(slots.name_value), std::end(slots.name_value), [](uint8_t s) { return s != 0; }),
            14);
}

TEST(HpackHuffman, RoundTripsEveryByteAndLength) {
  std::mt19937 random(7);
  std::vector<uint8_t> encoded(4096), decoded(4096);
  for (int round = 0; round < 3000; ++round) {
    std::string s;
    const int length = round < 256 ? 1 : static_cast<int>(random() % 300);
    for (int i = 0; i < length; ++i) {
      // Mostly header text, sometimes any byte (codes up to 30 bits).
      s += round < 256 ? static_cast<char>(round)
           : random() % 4 ? static_cast<char>(' ' + random() % 95)
                          : static_cast<char>(random() % 256);
    }
    const auto* in = reinterpret_cast<const uint8_t*>(s.data());
    const int64_t n = Hpack::HuffmanEncode(in, s.size(), encoded.data(), encoded.size());
    ASSERT_GE(n, 0);
    if (n > 0) {
      EXPECT_EQ(Hpack::HuffmanEncode(in, s.size(), encoded.data(), static_cast<size_t>(n) - 1), -1);
    }
    ASSERT_EQ(Hpack::HuffmanDecode(encoded.data(), static_cast<size_t>(n), decoded.data(), s.size()),
              static_cast<int64_t>(s.size()))
        << "round " << round;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(decoded.data()), s.size()), s);
    if (!s.empty()) {
      EXPECT_EQ(Hpack::HuffmanDecode(encoded.data(), static_cast<size_t>(n), decoded.data(), s.size() - 1), -1);
    }
  }
}

// The mend over a plain table-size setter: a peer that announced a smaller
// table must hear of it, or the two tables evict apart.
TEST(HpackEncoder, SizeUpdateWriter) {
  HpackEncoder encoder;
  uint8_t out[8];
  EXPECT_FALSE(encoder.SizeUpdatePending());
  EXPECT_EQ(encoder.WriteSizeUpdate(out, out + sizeof(out)), out);

  encoder.SetMaxCapacity(256);
  EXPECT_TRUE(encoder.SizeUpdatePending());
  EXPECT_EQ(encoder.WriteSizeUpdate(out, out + 2), out);  // 3 bytes needed: stays pending
  uint8_t* end = encoder.WriteSizeUpdate(out, out + sizeof(out));
  EXPECT_EQ(ToHex(out, static_cast<size_t>(end - out)), "3fe101");
  EXPECT_FALSE(encoder.SizeUpdatePending());

  // Two changes before the next block: the lowest, then the final value.
  encoder.SetMaxCapacity(0);
  encoder.SetMaxCapacity(4096);
  end = encoder.WriteSizeUpdate(out, out + sizeof(out));
  EXPECT_EQ(ToHex(out, static_cast<size_t>(end - out)), "203fe11f");
  encoder.SetMaxCapacity(4096);
  EXPECT_FALSE(encoder.SizeUpdatePending());
  encoder.SetMaxCapacity(1000);
  encoder.SetMaxCapacity(2000);
  end = encoder.WriteSizeUpdate(out, out + sizeof(out));
  EXPECT_EQ(ToHex(out, static_cast<size_t>(end - out)), "3fc9073fb10f");  // 1000, then 2000
}

// Many distinct fields through one encoder and one decoder, with capacity
// changes signalled by size updates: buckets grow, entries are evicted and
// both tables stay equal block after block.
TEST(HpackCoder, TablesStayEqualOverManyBlocks) {
  std::mt19937 random(11);
  HpackEncoder encoder;
  HpackDecoder decoder;
  const uint32_t capacities[] = {4096, 256, 0, 1000, 4096, 64};
  for (int block_number = 0; block_number < 600; ++block_number) {
    if (block_number % 100 == 99) encoder.SetMaxCapacity(capacities[(block_number / 100) % 6]);
    Fields fields;
    const int count = 1 + static_cast<int>(random() % 12);
    for (int i = 0; i < count; ++i) {
      fields.emplace_back("x-h" + std::to_string(random() % 40), std::to_string(random() % 30));
    }
    const std::vector<uint8_t> block = hpack_test::EncodeBlock(encoder, fields);
    ASSERT_FALSE(block.empty());
    Fields decoded;
    ASSERT_EQ(hpack_test::DecodeBlock(decoder, block, &decoded), 0) << "block " << block_number;
    ASSERT_EQ(decoded, fields);
    ASSERT_EQ(encoder.size(), decoder.size());
    ASSERT_EQ(encoder.entry_count(), decoder.entry_count());
    ASSERT_LE(encoder.entry_count() * 2, encoder.bucket_count());
  }
}

TEST(HpackEncoder, HistoryIndexesOnlyRecentFields) {
  HpackEncoder encoder;
  ASSERT_EQ(encoder.UseHistory(true), 0);
  // The first 41 fields fill the history and are indexed.
  for (int i = 0; i < 41; ++i) EncodeOne(encoder, "x-h", std::to_string(i));
  EXPECT_EQ(encoder.entry_count(), 41u);
  // The 42nd wraps it: new, so sent without indexing.
  EXPECT_EQ(EncodeOne(encoder, "x-new", "1").substr(0, 2), "00");
  EXPECT_EQ(encoder.entry_count(), 41u);
  // Seen among the last 42: indexed.
  EXPECT_EQ(EncodeOne(encoder, "x-new", "1").substr(0, 2), "40");
  EXPECT_EQ(encoder.entry_count(), 42u);
  // 960 bytes keep the last 10 hashes.
  encoder.SetMaxCapacity(960);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(EncodeOne(encoder, "x-k", std::to_string(i)).substr(0, 2), "00");
  EXPECT_EQ(EncodeOne(encoder, "x-k", "0").substr(0, 2), "40");  // 10 fields back: still known
  for (int i = 0; i < 10; ++i) EncodeOne(encoder, "x-m", std::to_string(i));
  // x-k 1 is 11 fields back: forgotten, sent with the name of the x-k entry.
  EXPECT_EQ(EncodeOne(encoder, "x-k", "1").substr(0, 4), "0f2f");
  ASSERT_EQ(encoder.UseHistory(false), 0);
  EXPECT_EQ(EncodeOne(encoder, "x-fresh", "1").substr(0, 2), "40");
}

}  // namespace
