// AES-128-CBC chunk decryption against what the openssl command line
// encrypts, and the IV rules of HLS key lines.
#include "core/base/aes128_cbc.h"

#include <gtest/gtest.h>

#include <array>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/base/socket_buffer.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Block = std::array<uint8_t, 16>;

std::string Hex(const uint8_t* bytes, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// openssl enc with PKCS#7 padding, as an HLS packager writes chunks.
bool OpensslEncrypt(const Bytes& plain, const Block& key, const Block& iv, Bytes& cipher) {
  char in_path[] = "/tmp/tarvex_aes_inXXXXXX";
  const int fd = mkstemp(in_path);
  if (fd < 0) return false;
  close(fd);
  {
    std::ofstream out(in_path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(plain.data()), static_cast<std::streamsize>(plain.size()));
  }
  const std::string out_path = std::string(in_path) + ".enc";
  const std::string command = "openssl enc -aes-128-cbc -K " + Hex(key.data(), 16) + " -iv " + Hex(iv.data(), 16) +
                              " -in " + in_path + " -out " + out_path;
  const int status = std::system(command.c_str());
  std::ifstream in(out_path, std::ios::binary);
  cipher.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  std::remove(in_path);
  std::remove(out_path.c_str());
  return status == 0;
}

}  // namespace

TEST(Aes128Cbc, DecryptsWhatOpensslEncrypted) {
  const Block key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  Block iv{};
  MakeSequenceIv(42, iv.data());
  for (size_t length : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{188 * 7}, size_t{100000}}) {
    Bytes plain(length);
    for (size_t i = 0; i < length; ++i) plain[i] = static_cast<uint8_t>(i * 7 + 3);
    Bytes cipher;
    ASSERT_TRUE(OpensslEncrypt(plain, key, iv, cipher)) << length;
    ASSERT_EQ(cipher.size(), (length / 16 + 1) * 16);
    SocketBuffer out(4096, 1 << 20);
    ASSERT_TRUE(DecryptAes128ToBuffer(cipher.data(), static_cast<uint32_t>(cipher.size()), out, key.data(),
                                      iv.data()))
        << length;
    EXPECT_EQ(Bytes(out.Data(), out.Data() + out.Size()), plain) << length;
  }
}

TEST(Aes128Cbc, RefusesWrongKeyTruncationAndOversizedChunks) {
  const Block key{7}, other{8}, iv{};
  const Bytes plain(100, 0x47);
  Bytes cipher;
  ASSERT_TRUE(OpensslEncrypt(plain, key, iv, cipher));
  SocketBuffer out(64, 1 << 20);
  ASSERT_TRUE(out.AppendString("kept"));
  // The wrong key almost always leaves bad padding; the size stays as it was.
  EXPECT_FALSE(DecryptAes128ToBuffer(cipher.data(), static_cast<uint32_t>(cipher.size()), out, other.data(),
                                     iv.data()));
  EXPECT_EQ(out.Size(), 4u);
  EXPECT_FALSE(DecryptAes128ToBuffer(cipher.data(), static_cast<uint32_t>(cipher.size() - 1), out, key.data(),
                                     iv.data()));
  EXPECT_FALSE(DecryptAes128ToBuffer(cipher.data(), 0, out, key.data(), iv.data()));
  SocketBuffer small(64, 64);
  EXPECT_FALSE(DecryptAes128ToBuffer(cipher.data(), static_cast<uint32_t>(cipher.size()), small, key.data(),
                                     iv.data()));
}

TEST(Aes128Cbc, IvFromTextMatchesIvFromSequence) {
  Block from_sequence{};
  MakeSequenceIv(42, from_sequence.data());
  EXPECT_EQ(from_sequence, (Block{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 42}));
  Block big{};
  MakeSequenceIv(0x0102030405060708ull, big.data());
  EXPECT_EQ(big, (Block{0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}));

  Block from_text{0xEE};
  EXPECT_TRUE(HexTextToBytes("0x0000000000000000000000000000002A", from_text.data(), 16));
  EXPECT_EQ(from_text, from_sequence);
}

TEST(Aes128Cbc, HexTextTable) {
  struct Case {
    const char* text;
    bool ok;
    std::array<uint8_t, 4> bytes;
  };
  const Case cases[] = {
      {"0x0A0B0C0D", true, {0x0A, 0x0B, 0x0C, 0x0D}},
      {"abc", true, {0, 0, 0x0A, 0xBC}},            // odd count: the high nibble stays 0
      {"ff-12", true, {0, 0, 0, 0x12}},             // stops at the first other character
      {"0X1234", true, {0, 0, 0x12, 0x34}},         // 'X' ends the scan like 'x'
      {"112233445566", true, {0x33, 0x44, 0x55, 0x66}},  // output full: leading digits unread
      {"0x", false, {0, 0, 0, 0}},
      {"", false, {0, 0, 0, 0}},
      {"12 ", false, {0, 0, 0, 0}},                 // the last character is no digit
  };
  for (const Case& c : cases) {
    std::array<uint8_t, 4> out{9, 9, 9, 9};
    EXPECT_EQ(HexTextToBytes(c.text, out.data(), 4), c.ok) << c.text;
    EXPECT_EQ(out, c.bytes) << c.text;
  }
}
