#pragma once
// Common encryption of fragmented-MP4 samples ('cenc': AES-128-CTR with
// 8-byte per-sample IVs; 'cbcs': AES-128-CBC with a constant IV and, for
// video, the 1:9 block pattern): keys and IV blocks, the per-sample
// encryption entry (what senc/saiz carry), the subsample maps of H.264 and
// H.265 samples, and the encryption routines.
//
// No shared state. Routines report failure and log nothing; the caller
// decides.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "formats/avc_syntax_parser.h"
#include "formats/hevc_syntax_parser.h"
#include "formats/sample_encryption_view.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace Cenc {

using Block16 = std::array<uint8_t, 16>;

// A 16-byte block from a byte string: its first 16 bytes, zero-filled.
Block16 MakeBlock16(const uint8_t* bytes, size_t length);
inline Block16 MakeBlock16(const std::string& bytes) {
  return MakeBlock16(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// False (block untouched) when the random source fails.
// 8 random bytes then 8 zeros: a 'cenc' IV counter.
bool RandomIv8(Block16& block);
// 16 random bytes: a 'cbcs' constant IV.
bool RandomIv16(Block16& block);
// The first 8 bytes as a big-endian counter plus one (wrapping), the last 8
// set to zero.
void IncrementCencIv(Block16& block);

}  // namespace Cenc

// A content key and its key id.
struct CencKey {
  Cenc::Block16 key{};
  Cenc::Block16 key_id{};

  CencKey() = default;
  CencKey(const std::string& key_bytes, const Cenc::Block16& id) : key(Cenc::MakeBlock16(key_bytes)), key_id(id) {}
  CencKey(const uint8_t* key_bytes, const Cenc::Block16& id) : key(Cenc::MakeBlock16(key_bytes, 16)), key_id(id) {}
};

// The auxiliary information of one sample while its fragment is built.
class SampleEncryptionEntry {
 public:
  using SubsampleEntry = Dash::ISOBMFF::CencSubsample;
  // Slice headers that cannot be read count as this many bytes.
  static constexpr uint32_t kUnknownSliceHeaderSize = 31;

  // Empties the entry for reuse (keeps the subsample storage).
  void Reset(bool subsamples_present);
  void SetIv(const Cenc::Block16& block);
  // The track's parser ('cbcs' only; read, never changed, here).
  void SetAvcContext(const AvcSyntaxParser* parser) { avc_parser_ = parser; }
  void SetHevcContext(const HevcSyntaxParser* parser) { hevc_parser_ = parser; }

  void AddClearBytes(uint32_t count);
  void AddProtected(uint32_t count);
  void FlushClear();
  // Slice header sizes (bytes after the NAL header); 31 without a context
  // or when the header does not read.
  uint32_t AvcSliceHeaderSize(const uint8_t* nal_unit, uint32_t size) const;
  uint32_t HevcSliceHeaderSize(const uint8_t* nal_unit, uint32_t size) const;

  bool HasIv() const { return iv_present_; }
  const uint8_t* GetIv() const { return iv_; }
  bool HasSubsamples() const { return subsamples_present_; }
  const std::vector<SubsampleEntry>& GetSubsamples() const { return subsamples_; }
  std::vector<SubsampleEntry>& MutableSubsamples() { return subsamples_; }
  uint32_t GetAuxInfoSize() const { return GetEncryptionView().GetAuxInfoSize(); }
  Dash::ISOBMFF::SampleEncryptionView GetEncryptionView() const;

 private:
  uint32_t pending_clear_ = 0;
  uint8_t iv_[8] = {};
  bool iv_present_ = false;
  bool subsamples_present_ = false;
  const AvcSyntaxParser* avc_parser_ = nullptr;
  const HevcSyntaxParser* hevc_parser_ = nullptr;
  std::vector<SubsampleEntry> subsamples_;
};

// Subsample maps of one length-prefixed sample (4-byte big-endian NAL
// sizes): NAL sizes, NAL headers, slice headers and non-slice units stay
// clear. The 'cenc' builders mark the IV present and keep protected ranges
// whole 16-byte blocks.
void BuildAvcCbcsSubsamples(SampleEncryptionEntry& entry, const uint8_t* sample, uint32_t size);
void BuildAvcCencSubsamples(SampleEncryptionEntry& entry, const uint8_t* sample, uint32_t size);
void BuildHevcCbcsSubsamples(SampleEncryptionEntry& entry, const uint8_t* sample, uint32_t size);
void BuildHevcCencSubsamples(SampleEncryptionEntry& entry, const uint8_t* sample, uint32_t size);

// A cipher context kept across samples: created on first use, re-keyed only
// when the cipher or key changes.
class CencCipherContext {
 public:
  CencCipherContext() = default;
  ~CencCipherContext();
  CencCipherContext(const CencCipherContext&) = delete;
  CencCipherContext& operator=(const CencCipherContext&) = delete;

  // Starts a new chain (CBC) or counter (CTR) from iv; false on failure.
  bool Begin(bool ctr, const Cenc::Block16& key, const uint8_t* iv);
  // Single blocks (ECB), for keystreams made in one pass.
  bool BeginEcb(const Cenc::Block16& key);
  // Encrypts length bytes (a multiple of 16 for CBC and ECB); in and out may
  // be the same; false unless exactly length bytes came out.
  bool Update(const uint8_t* in, uint8_t* out, uint32_t length);
  // Scratch bytes kept with the context (grown, never shrunk); null when
  // they cannot be had.
  uint8_t* Scratch(size_t size);

 private:
  bool Init(int mode, const Cenc::Block16& key, const uint8_t* iv);

  EVP_CIPHER_CTX* context_ = nullptr;
  int mode_ = -1;  // 0 CBC, 1 CTR, 2 ECB
  Cenc::Block16 key_{};
  std::vector<uint8_t> scratch_;
};

// Encryption routines: in and out are length bytes (they may not overlap
// partially); clear bytes are copied. True on success.
// Whole sample, AES-128-CTR, counter block = iv.
bool AesCtrEncryptSample(CencCipherContext& context, const CencKey& key, const Cenc::Block16& iv,
                         const uint8_t* in, uint8_t* out, uint32_t length);
// The protected ranges of the entry, one counter through all of them; every
// protected range must be whole blocks.
bool AesCtrEncryptSubsamples(CencCipherContext& context, const CencKey& key, const Cenc::Block16& iv,
                             const SampleEncryptionEntry& entry, const uint8_t* in, uint8_t* out, uint32_t length);
// Every whole block from the start, AES-128-CBC without padding; the tail
// stays clear.
bool AesCbcEncryptFullBlocks(CencCipherContext& context, const CencKey& key, const Cenc::Block16& iv,
                             const uint8_t* in, uint8_t* out, uint32_t length);
// The 1:9 pattern in each protected range (one block encrypted, up to 144
// bytes clear), the chain restarting from iv at each subsample.
bool AesCbcsEncryptSubsamples(CencCipherContext& context, const CencKey& key, const Cenc::Block16& iv,
                              const SampleEncryptionEntry& entry, const uint8_t* in, uint8_t* out, uint32_t length);
