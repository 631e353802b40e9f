// The header block examples of RFC 7541 Appendix C: every block decodes to
// the listed fields and leaves the listed table size, and the encoder's own
// choices (Huffman when not longer, static name slots) reproduce the
// Huffman-coded request and response examples byte for byte.
#include <gtest/gtest.h>

#include "hpack_test_util.h"

namespace {

using hpack_test::Fields;
using hpack_test::FromHex;
using hpack_test::ToHex;

const Fields kRequest1 = {{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "www.example.com"}};
const Fields kRequest2 = {{":method", "GET"},
                          {":scheme", "http"},
                          {":path", "/"},
                          {":authority", "www.example.com"},
                          {"cache-control", "no-cache"}};
const Fields kRequest3 = {{":method", "GET"},
                          {":scheme", "https"},
                          {":path", "/index.html"},
                          {":authority", "www.example.com"},
                          {"custom-key", "custom-value"}};
const Fields kResponse1 = {{":status", "302"},
                           {"cache-control", "private"},
                           {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
                           {"location", "https://www.example.com"}};
const Fields kResponse2 = {{":status", "307"},
                           {"cache-control", "private"},
                           {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
                           {"location", "https://www.example.com"}};
const Fields kResponse3 = {{":status", "200"},
                           {"cache-control", "private"},
                           {"date", "Mon, 21 Oct 2013 20:13:22 GMT"},
                           {"location", "https://www.example.com"},
                           {"content-encoding", "gzip"},
                           {"set-cookie", "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1"}};

struct Block {
  const char* name;
  const char* hex;
  const Fields* fields;
  uint32_t table_size;  // after the block
};
struct Sequence {
  const char* name;
  uint32_t capacity;
  bool fresh_decoder_per_block;
  std::vector<Block> blocks;
};

const Fields kC21 = {{"custom-key", "custom-header"}};
const Fields kC22 = {{":path", "/sample/path"}};
const Fields kC23 = {{"password", "secret"}};
const Fields kC24 = {{":method", "GET"}};

const std::vector<Sequence>& Sequences() {
  static const std::vector<Sequence> sequences = {
      {"C.2 literal and indexed fields", 4096, true,
       {{"C.2.1", "400a 6375 7374 6f6d 2d6b 6579 0d63 7573 746f 6d2d 6865 6164 6572", &kC21, 55},
        {"C.2.2", "040c 2f73 616d 706c 652f 7061 7468", &kC22, 0},
        {"C.2.3", "1008 7061 7373 776f 7264 0673 6563 7265 74", &kC23, 0},
        {"C.2.4", "82", &kC24, 0}}},
      {"C.3 requests without Huffman", 4096, false,
       {{"C.3.1", "8286 8441 0f77 7777 2e65 7861 6d70 6c65 2e63 6f6d", &kRequest1, 57},
        {"C.3.2", "8286 84be 5808 6e6f 2d63 6163 6865", &kRequest2, 110},
        {"C.3.3", "8287 85bf 400a 6375 7374 6f6d 2d6b 6579 0c63 7573 746f 6d2d 7661 6c75 65", &kRequest3, 164}}},
      {"C.4 requests with Huffman", 4096, false,
       {{"C.4.1", "8286 8441 8cf1 e3c2 e5f2 3a6b a0ab 90f4 ff", &kRequest1, 57},
        {"C.4.2", "8286 84be 5886 a8eb 1064 9cbf", &kRequest2, 110},
        {"C.4.3", "8287 85bf 4088 25a8 49e9 5ba9 7d7f 8925 a849 e95b b8e8 b4bf", &kRequest3, 164}}},
      {"C.5 responses without Huffman", 256, false,
       {{"C.5.1",
         "4803 3330 3258 0770 7269 7661 7465 611d 4d6f 6e2c 2032 3120 4f63 7420 3230 3133 2032 303a 3133 3a32 3120 "
         "474d 546e 1768 7474 7073 3a2f 2f77 7777 2e65 7861 6d70 6c65 2e63 6f6d",
         &kResponse1, 222},
        {"C.5.2", "4803 3330 37c1 c0bf", &kResponse2, 222},
        {"C.5.3",
         "88c1 611d 4d6f 6e2c 2032 3120 4f63 7420 3230 3133 2032 303a 3133 3a32 3220 474d 54c0 5a04 677a 6970 7738 "
         "666f 6f3d 4153 444a 4b48 514b 425a 584f 5157 454f 5049 5541 5851 5745 4f49 553b 206d 6178 2d61 6765 3d33 "
         "3630 303b 2076 6572 7369 6f6e 3d31",
         &kResponse3, 215}}},
      {"C.6 responses with Huffman", 256, false,
       {{"C.6.1",
         "4882 6402 5885 aec3 771a 4b61 96d0 7abe 9410 54d4 44a8 2005 9504 0b81 66e0 82a6 2d1b ff6e 919d 29ad 1718 "
         "63c7 8f0b 97c8 e9ae 82ae 43d3",
         &kResponse1, 222},
        {"C.6.2", "4883 640e ffc1 c0bf", &kResponse2, 222},
        {"C.6.3",
         "88c1 6196 d07a be94 1054 d444 a820 0595 040b 8166 e084 a62d 1bff c05a 839b d9ab 77ad 94e7 821d d7f2 e6c7 "
         "b335 dfdf cd5b 3960 d5af 2708 7f36 72c1 ab27 0fb5 291f 9587 3160 65c0 03ed 4ee5 b106 3d50 07",
         &kResponse3, 215}}},
  };
  return sequences;
}

TEST(HpackExamples, DecoderGivesTheFieldsAndTableSizes) {
  for (const Sequence& sequence : Sequences()) {
    HpackDecoder decoder;
    decoder.SetMaxCapacity(sequence.capacity);
    for (const Block& block : sequence.blocks) {
      SCOPED_TRACE(block.name);
      if (sequence.fresh_decoder_per_block) decoder.Init();
      Fields fields;
      ASSERT_EQ(hpack_test::DecodeBlock(decoder, FromHex(block.hex), &fields), 0);
      EXPECT_EQ(fields, *block.fields);
      EXPECT_EQ(decoder.size(), block.table_size);
    }
  }
}

// C.3 and C.5 use plain strings where Huffman is shorter: the encoder never
// chooses those forms, so only the Huffman examples are encoder examples.
TEST(HpackExamples, EncoderReproducesTheHuffmanExamples) {
  for (const Sequence& sequence : Sequences()) {
    if (sequence.name[2] != '4' && sequence.name[2] != '6') continue;
    HpackEncoder encoder;
    if (sequence.capacity != 4096) encoder.SetMaxCapacity(sequence.capacity);
    for (const Block& block : sequence.blocks) {
      SCOPED_TRACE(block.name);
      std::vector<uint8_t> out(4096);
      uint8_t* p = out.data();
      for (const auto& [name, value] : *block.fields) {
        uint8_t* next = encoder.Encode(p, out.data() + out.size(), name, value, HpackEncoder::kIncrementalIndexing);
        ASSERT_NE(next, p);
        p = next;
      }
      const std::vector<uint8_t> expected = FromHex(block.hex);
      EXPECT_EQ(ToHex(out.data(), static_cast<size_t>(p - out.data())), ToHex(expected.data(), expected.size()));
      EXPECT_EQ(encoder.size(), block.table_size);
    }
  }
}

}  // namespace
