#include "core/hpack/hpack_huffman.h"

#include <memory>

#include "core/hpack/hpack_tables.h"

namespace Hpack {

int64_t HuffmanEncode(const uint8_t* in, size_t len, uint8_t* out, size_t room) {
  uint8_t* o = out;
  uint8_t* const o_end = out + room;
  // Codes are at most 30 bits, so fewer than 32 pending bits plus one code
  // always fit in 64.
  uint64_t acc = 0;
  uint32_t bits = 0;
  for (size_t i = 0; i < len; ++i) {
    const HuffmanCode& code = kHuffmanCodes[in[i]];
    acc = (acc << code.bits) | code.code;
    bits += code.bits;
    if (bits >= 32) {
      if (o_end - o < 4) return -1;
      bits -= 32;
      const uint32_t word = static_cast<uint32_t>(acc >> bits);
      o[0] = static_cast<uint8_t>(word >> 24);
      o[1] = static_cast<uint8_t>(word >> 16);
      o[2] = static_cast<uint8_t>(word >> 8);
      o[3] = static_cast<uint8_t>(word);
      o += 4;
    }
  }
  if (bits % 8 != 0) {
    const uint32_t pad = 8 - bits % 8;
    acc = (acc << pad) | ((1u << pad) - 1);
    bits += pad;
  }
  if (static_cast<size_t>(o_end - o) < bits / 8) return -1;
  while (bits > 0) {
    bits -= 8;
    *o++ = static_cast<uint8_t>(acc >> bits);
  }
  return o - out;
}

namespace {

std::unique_ptr<HuffmanDecodeTables> BuildDecodeTables() {
  auto t = std::make_unique<HuffmanDecodeTables>();
  // Code tree: node 0 is the root; 257 leaves need 256 internal nodes.
  uint8_t depth[256] = {};
  bool all_ones[256] = {};
  for (auto& c : t->child) c[0] = c[1] = 0;
  all_ones[0] = true;
  uint32_t nodes = 1;
  for (uint32_t symbol = 0; symbol < 257; ++symbol) {
    const HuffmanCode& code = kHuffmanCodes[symbol];
    uint32_t node = 0;
    for (uint32_t i = code.bits; i-- > 1;) {
      const uint32_t bit = (code.code >> i) & 1;
      if (t->child[node][bit] == 0) {
        const uint32_t next = nodes++;
        t->child[node][bit] = static_cast<uint16_t>(next);
        depth[next] = static_cast<uint8_t>(depth[node] + 1);
        all_ones[next] = all_ones[node] && bit == 1;
      }
      node = t->child[node][bit];
    }
    t->child[node][code.code & 1] = static_cast<uint16_t>(HuffmanDecodeTables::kLeaf | symbol);
  }
  for (uint32_t node = 0; node < 256; ++node) {
    t->accept[node] = all_ones[node] && depth[node] <= 7;
    for (uint32_t nibble = 0; nibble < 16; ++nibble) {
      HuffmanDecodeTables::Step step{static_cast<uint8_t>(node), 0, 0};
      uint32_t at = node;
      for (int i = 3; i >= 0; --i) {
        const uint16_t next = t->child[at][(nibble >> i) & 1];
        if (next & HuffmanDecodeTables::kLeaf) {
          const uint32_t symbol = next & 0x1ff;
          if (symbol == 256) step.flags |= HuffmanDecodeTables::kFail;
          step.flags |= HuffmanDecodeTables::kEmit;
          step.symbol = static_cast<uint8_t>(symbol);
          at = 0;
        } else {
          at = next;
        }
      }
      step.next = static_cast<uint8_t>(at);
      t->steps[node][nibble] = step;
    }
  }
  // Fast table: whole symbols from the root within the 16 bits.
  for (uint32_t window = 0; window < 65536; ++window) {
    uint32_t entry = 0, count = 0, used = 0, at = 0, walked = 0;
    for (int i = 15; i >= 0 && count < 3; --i) {
      const uint16_t next = t->child[at][(window >> i) & 1];
      ++walked;
      if (next & HuffmanDecodeTables::kLeaf) {
        entry |= (next & 0xffu) << (8 * count);
        ++count;
        used = walked;
        at = 0;
      } else {
        at = next;
      }
    }
    t->fast[window] = entry | (used << 24) | (count << 29);
  }
  // Canonical ranks for codes longer than the fast table reaches.
  uint32_t rank = 0;
  for (uint32_t length = 0; length <= 30; ++length) {
    t->first_rank[length] = static_cast<uint16_t>(rank);
    t->code_count[length] = 0;
    t->first_code[length] = 0;
    for (uint32_t symbol = 0; symbol < 257; ++symbol) {
      if (kHuffmanCodes[symbol].bits != length) continue;
      if (t->code_count[length] == 0) t->first_code[length] = kHuffmanCodes[symbol].code;
      ++t->code_count[length];
      t->by_rank[rank++] = static_cast<uint16_t>(symbol);
    }
  }
  return t;
}

}  // namespace

const HuffmanDecodeTables& GetHuffmanDecodeTables() {
  static const std::unique_ptr<HuffmanDecodeTables> tables = BuildDecodeTables();
  return *tables;
}

int64_t HuffmanDecode(const uint8_t* in, size_t len, uint8_t* out, size_t room) {
  const HuffmanDecodeTables& t = GetHuffmanDecodeTables();
  const uint8_t* p = in;
  const uint8_t* const end = in + len;
  uint8_t* o = out;
  uint8_t* const o_end = out + room;
  // The unread bits are the low `bits` bits of acc.
  uint64_t acc = 0;
  uint32_t bits = 0;
  for (;;) {
    while (bits <= 56 && p < end) {
      acc = (acc << 8) | *p++;
      bits += 8;
    }
    // The fast table needs 16 real bits and room for three symbols.
    if (bits < 16 || o_end - o < 3) break;
    const uint32_t entry = t.fast[(acc >> (bits - 16)) & 0xffff];
    if (entry >> 29) {
      o[0] = static_cast<uint8_t>(entry);
      o[1] = static_cast<uint8_t>(entry >> 8);
      o[2] = static_cast<uint8_t>(entry >> 16);
      o += entry >> 29;
      bits -= (entry >> 24) & 31;
      continue;
    }
    if (bits < 30) break;
    const uint32_t window = static_cast<uint32_t>(bits >= 32 ? acc >> (bits - 32) : acc << (32 - bits));
    uint32_t length = 17;
    for (; length <= 30; ++length) {
      const uint32_t offset = (window >> (32 - length)) - t.first_code[length];
      if (offset < t.code_count[length]) {
        const uint16_t symbol = t.by_rank[t.first_rank[length] + offset];
        if (symbol == 256) return -1;
        *o++ = static_cast<uint8_t>(symbol);
        bits -= length;
        break;
      }
    }
    if (length > 30) return -1;  // unreachable: the code is complete
  }

  // The tail, nibble by nibble. What is left is a whole number of nibbles
  // after at most three bits that cannot complete a symbol by themselves.
  uint32_t node = 0;
  for (uint32_t lead = bits % 4; lead > 0; --lead) {
    --bits;
    node = t.child[node][(acc >> bits) & 1];
  }
  auto feed = [&](uint32_t nibble) {
    const HuffmanDecodeTables::Step step = t.steps[node][nibble];
    if (step.flags & HuffmanDecodeTables::kFail) return false;
    if (step.flags & HuffmanDecodeTables::kEmit) {
      if (o == o_end) return false;
      *o++ = step.symbol;
    }
    node = step.next;
    return true;
  };
  while (bits > 0) {
    bits -= 4;
    if (!feed((acc >> bits) & 15)) return -1;
  }
  for (; p < end; ++p) {
    if (!feed(*p >> 4) || !feed(*p & 15)) return -1;
  }
  if (!t.accept[node]) return -1;
  return o - out;
}

}  // namespace Hpack
