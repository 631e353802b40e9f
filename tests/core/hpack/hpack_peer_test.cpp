// Round trip against an independent HPACK coder, Debian's python3-hpack:
// a seeded generator makes header lists of static names, random tokens and
// values of arbitrary bytes, with table size changes between them. Our
// encoder's blocks, in order, must decode with one hpack.Decoder to the same
// lists (a lowered table is announced with size updates, or the peer's
// table keeps entries ours evicted), and hpack.Encoder's blocks must decode
// with one HpackDecoder to the same lists.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <sstream>
#include <string>

#include "hpack_test_util.h"
#include "support/test_support.h"

namespace {

using hpack_test::Field;
using hpack_test::Fields;
using hpack_test::FromHex;
using hpack_test::ToHex;

constexpr int kLists = 2000;

std::string Hex(const std::string& s) { return ToHex(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

struct Generator {
  explicit Generator(uint32_t seed) : random(seed) {}

  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(random() % n); }

  std::string Token() {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string token = "x-";
    for (uint32_t i = 0, n = 1 + Below(12); i < n; ++i) token += kChars[Below(sizeof(kChars) - 1)];
    return token;
  }

  std::string Value() {
    std::string value;
    const uint32_t length = Below(8) == 0 ? Below(200) : Below(24);
    const bool binary = Below(3) == 0;
    for (uint32_t i = 0; i < length; ++i) {
      value += binary ? static_cast<char>(Below(256)) : static_cast<char>(' ' + Below(95));
    }
    return value;
  }

  Fields List() {
    static const char* kNames[] = {":status", "content-type", "cache-control", "date", "server", "location",
                                   "content-length", "set-cookie", "accept-ranges", "etag", "vary", "via"};
    static const Field kFull[] = {{":status", "200"}, {":status", "404"}, {"accept-encoding", "gzip, deflate"},
                                  {":method", "GET"}, {":path", "/"}};
    Fields fields;
    for (uint32_t i = 0, n = 1 + Below(10); i < n; ++i) {
      switch (Below(5)) {
        case 0: fields.push_back(kFull[Below(5)]); break;
        case 1: fields.emplace_back(kNames[Below(12)], Value()); break;
        case 2: fields.emplace_back(Token(), Value()); break;
        default: {
          // Repeats make table hits, in both directions.
          if (!recent.empty()) {
            fields.push_back(recent[Below(static_cast<uint32_t>(recent.size()))]);
          } else {
            fields.emplace_back(Token(), Value());
          }
        }
      }
      if (recent.size() < 64) recent.push_back(fields.back());
      else recent[Below(64)] = fields.back();
    }
    return fields;
  }

  std::vector<uint32_t> Changes() {
    static const uint32_t kSizes[] = {0, 64, 100, 256, 1000, 2048, 4096};
    std::vector<uint32_t> changes;
    if (Below(25) != 0) return changes;
    for (uint32_t i = 0, n = 1 + Below(2); i < n; ++i) changes.push_back(kSizes[Below(7)]);
    return changes;
  }

  std::mt19937 random;
  Fields recent;
};

TEST(HpackPeer, RoundTripWithPythonHpack) {
  // HPACK_PEER_SEED=<seed> repeats a failed run.
  const char* fixed = std::getenv("HPACK_PEER_SEED");
  const uint32_t seed = fixed != nullptr ? static_cast<uint32_t>(std::strtoul(fixed, nullptr, 10)) : std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  Generator generator(seed);
  test::TempDir dir;

  std::vector<Fields> lists;
  std::ostringstream lines;
  HpackEncoder encoder;
  for (int i = 0; i < kLists; ++i) {
    const std::vector<uint32_t> changes = generator.Changes();
    lists.push_back(generator.List());
    std::string change_text;
    for (uint32_t size : changes) {
      encoder.SetMaxCapacity(size);
      change_text += (change_text.empty() ? "" : ",") + std::to_string(size);
    }
    const std::vector<uint8_t> block = hpack_test::EncodeBlock(encoder, lists.back());
    ASSERT_FALSE(block.empty()) << "list " << i;
    lines << (change_text.empty() ? "-" : change_text) << ' ' << ToHex(block.data(), block.size());
    for (const auto& [name, value] : lists.back()) lines << ' ' << Hex(name) << ':' << Hex(value);
    lines << '\n';
  }
  test::WriteFile(dir.File("lists"), lines.str());

  const std::string script = std::string(TARVEX_SOURCE_DIR) + "/tests/core/hpack/hpack_peer.py";
  const test::RunResult run =
      test::Run("/usr/bin/python3", {script, dir.File("lists"), dir.File("blocks")}, std::chrono::seconds(120));
  ASSERT_EQ(run.exit_code, 0) << run.output;

  std::istringstream blocks(test::ReadFile(dir.File("blocks")));
  HpackDecoder decoder;
  std::string hex;
  int i = 0;
  for (; i < kLists && std::getline(blocks, hex); ++i) {
    Fields fields;
    ASSERT_EQ(hpack_test::DecodeBlock(decoder, FromHex(hex), &fields), 0) << "python3-hpack block " << i << ": " << hex;
    ASSERT_EQ(fields, lists[i]) << "python3-hpack block " << i;
  }
  EXPECT_EQ(i, kLists);
}

}  // namespace
