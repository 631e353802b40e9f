#pragma once
// Huffman coding of HPACK strings (RFC 7541 Appendix B).
#include <cstddef>
#include <cstdint>

namespace Hpack {

// Encodes len bytes into out, padding the last byte with ones. Returns the
// encoded length, or -1 as soon as more than room bytes would be needed.
int64_t HuffmanEncode(const uint8_t* in, size_t len, uint8_t* out, size_t room);

// Decodes len bytes of Huffman data into out. Returns the decoded length, or
// -1 on an invalid code, the end-of-string symbol, padding longer than 7
// bits or not all ones, or output beyond room bytes.
int64_t HuffmanDecode(const uint8_t* in, size_t len, uint8_t* out, size_t room);

// The decoder's lookup tables, exposed for the tests: a 16-bit fast table
// that yields up to three whole symbols per lookup, and a 4-bit state
// machine over the nodes of the code tree for the end of a string.
struct HuffmanDecodeTables {
  // Fast entry: bits 0-23 up to three symbols, bits 24-28 the bits those
  // symbols take, bits 29-30 their count (0: the first code is longer than
  // 16 bits).
  uint32_t fast[65536];

  enum StepFlags : uint8_t { kEmit = 1, kFail = 2 };
  struct Step {
    uint8_t next;    // tree node after the nibble
    uint8_t flags;   // kEmit: symbol completed; kFail: end-of-string reached
    uint8_t symbol;
  };
  Step steps[256][16];
  // Tree of the code: child of an internal node by bit; a leaf is
  // kLeaf | symbol.
  static constexpr uint16_t kLeaf = 0x1000;
  uint16_t child[256][2];
  // A string may end in this node: the root, or a run of at most 7 ones.
  bool accept[256];

  // The code is canonical: codes of one length are consecutive, so a long
  // code is found by length without walking the tree.
  uint32_t first_code[31];
  uint16_t first_rank[31];
  uint16_t code_count[31];
  uint16_t by_rank[257];
};
const HuffmanDecodeTables& GetHuffmanDecodeTables();

}  // namespace Hpack
