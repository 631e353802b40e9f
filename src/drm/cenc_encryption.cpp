#include "drm/cenc_encryption.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace Cenc {

Block16 MakeBlock16(const uint8_t* bytes, size_t length) {
  Block16 block{};
  if (bytes != nullptr) std::memcpy(block.data(), bytes, std::min<size_t>(length, block.size()));
  return block;
}

bool RandomIv8(Block16& block) {
  Block16 fresh{};
  if (RAND_bytes(fresh.data(), 8) != 1) return false;
  block = fresh;
  return true;
}

bool RandomIv16(Block16& block) {
  Block16 fresh{};
  if (RAND_bytes(fresh.data(), 16) != 1) return false;
  block = fresh;
  return true;
}

void IncrementCencIv(Block16& block) {
  uint64_t counter = 0;
  for (int i = 0; i < 8; ++i) counter = (counter << 8) | block[i];
  ++counter;
  for (int i = 7; i >= 0; --i) {
    block[i] = static_cast<uint8_t>(counter);
    counter >>= 8;
  }
  std::fill(block.begin() + 8, block.end(), 0);
}

}  // namespace Cenc

namespace {

constexpr size_t kMaxSubsamples = 65535;

uint32_t ReadBe32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// The walk every map builder shares: NAL size fields are clear, each unit
// is handed to the codec rule, what the sizes do not cover is clear.
template <typename Rule>
void WalkSample(SampleEncryptionEntry& entry, const uint8_t* sample, uint32_t size, Rule rule) {
  uint32_t remaining = sample == nullptr ? 0 : size;
  const uint8_t* p = sample;
  while (remaining > 4) {
    const uint32_t unit = ReadBe32(p);
    entry.AddClearBytes(4);
    p += 4;
    remaining -= 4;
    if (unit > remaining) break;
    if (unit == 0) continue;
    rule(p, unit);
    if (entry.GetSubsamples().size() > kMaxSubsamples) break;
    p += unit;
    remaining -= unit;
  }
  if (remaining > 0) entry.AddClearBytes(remaining);
  entry.FlushClear();
  // More subsamples than the 16-bit count can say: the sample cannot be
  // described, and its encryption fails on the empty map.
  if (entry.GetSubsamples().size() > kMaxSubsamples) entry.MutableSubsamples().clear();
}

}  // namespace

// ---- SampleEncryptionEntry ----

void SampleEncryptionEntry::Reset(bool subsamples_present) {
  pending_clear_ = 0;
  std::memset(iv_, 0, sizeof(iv_));
  iv_present_ = false;
  subsamples_present_ = subsamples_present;
  avc_parser_ = nullptr;
  hevc_parser_ = nullptr;
  subsamples_.clear();
}

void SampleEncryptionEntry::SetIv(const Cenc::Block16& block) {
  std::memcpy(iv_, block.data(), sizeof(iv_));
  iv_present_ = true;
}

void SampleEncryptionEntry::AddClearBytes(uint32_t count) {
  uint64_t pending = static_cast<uint64_t>(pending_clear_) + count;
  while (pending >= 65536) {
    subsamples_.push_back({65535, 0});
    pending -= 65535;
    if (subsamples_.size() >= 65536) {
      pending = 0;
      break;
    }
  }
  pending_clear_ = static_cast<uint32_t>(pending);
}

void SampleEncryptionEntry::AddProtected(uint32_t count) {
  subsamples_.push_back({pending_clear_, count});
  pending_clear_ = 0;
}

void SampleEncryptionEntry::FlushClear() {
  if (pending_clear_ == 0) return;
  subsamples_.push_back({pending_clear_, 0});
  pending_clear_ = 0;
}

uint32_t SampleEncryptionEntry::AvcSliceHeaderSize(const uint8_t* nal_unit, uint32_t size) const {
  if (avc_parser_ == nullptr) return kUnknownSliceHeaderSize;
  NalUnit nalu;
  if (!nalu.Parse(NalUnitCodec::H264, nal_unit, size)) return kUnknownSliceHeaderSize;
  AvcSliceHeader header;
  if (avc_parser_->ReadSliceHeader(nalu, &header) != SyntaxParseStatus::Ok) return kUnknownSliceHeaderSize;
  return static_cast<uint32_t>((header.header_bit_size + 7) / 8);
}

uint32_t SampleEncryptionEntry::HevcSliceHeaderSize(const uint8_t* nal_unit, uint32_t size) const {
  if (hevc_parser_ == nullptr) return kUnknownSliceHeaderSize;
  NalUnit nalu;
  if (!nalu.Parse(NalUnitCodec::H265, nal_unit, size) || !nalu.is_vcl_unit()) return kUnknownSliceHeaderSize;
  HevcSliceSegmentHeader header;
  if (hevc_parser_->ReadSliceSegmentHeader(nalu, &header) != SyntaxParseStatus::Ok) return kUnknownSliceHeaderSize;
  return static_cast<uint32_t>((header.header_bit_size + 7) / 8);
}

Dash::ISOBMFF::SampleEncryptionView SampleEncryptionEntry::GetEncryptionView() const {
  Dash::ISOBMFF::SampleEncryptionView view;
  view.iv = iv_;
  view.iv_present = iv_present_;
  view.subsamples_present = subsamples_present_;
  view.subsamples = subsamples_.data();
  view.subsample_count = static_cast<uint32_t>(std::min<size_t>(subsamples_.size(), kMaxSubsamples));
  return view;
}

// ---- Subsample maps ----

namespace {

// One slice unit of b bytes whose NAL header is header bytes and slice
// header h bytes: NAL and slice headers stay clear, the rest is protected
// ('cbcs'), or its whole 16-byte blocks counted from the end of the unit
// ('cenc', which also needs a full block). Too short: all clear.
void AddSliceUnit(SampleEncryptionEntry& entry, uint32_t b, uint32_t header, uint64_t h, bool cenc) {
  const uint64_t leader = header + h;
  if (cenc ? leader + 15 < b : leader < b) {
    const uint64_t e = cenc ? (b - leader) % 16 : 0;
    entry.AddClearBytes(static_cast<uint32_t>(leader + e));
    entry.AddProtected(static_cast<uint32_t>(b - leader - e));
    return;
  }
  entry.AddClearBytes(b);
}

void BuildAvcSubsamples(SampleEncryptionEntry& entry, const uint8_t* sample, uint32_t size, bool cenc) {
  WalkSample(entry, sample, size, [&entry, cenc](const uint8_t* unit, uint32_t b) {
    const uint32_t type = unit[0] & 0x1F;
    if (type == 1 || type == 5) {
      AddSliceUnit(entry, b, 1, entry.AvcSliceHeaderSize(unit, b), cenc);
    } else {
      entry.AddClearBytes(b);
    }
  });
  if (cenc) entry.SetIv(Cenc::Block16{});
}

void BuildHevcSubsamples(SampleEncryptionEntry& entry, const uint8_t* sample, uint32_t size, bool cenc) {
  WalkSample(entry, sample, size, [&entry, cenc](const uint8_t* unit, uint32_t b) {
    // A unit whose NAL header breaks the H.265 rules stays wholly clear.
    NalUnit nalu;
    if (nalu.Parse(NalUnitCodec::H265, unit, b) && nalu.is_vcl_unit()) {
      AddSliceUnit(entry, b, 2, entry.HevcSliceHeaderSize(unit, b), cenc);
    } else {
      entry.AddClearBytes(b);
    }
  });
  if (cenc) entry.SetIv(Cenc::Block16{});
}

}  // namespace

void BuildAvcCbcsSubsamples(SampleEncryptionEntry& entry, const uint8_t* sample, uint32_t size) {
  BuildAvcSubsamples(entry, sample, size, false);
}

void BuildAvcCencSubsamples(SampleEncryptionEntry& entry, const uint8_t* sample, uint32_t size) {
  BuildAvcSubsamples(entry, sample, size, true);
}

void BuildHevcCbcsSubsamples(SampleEncryptionEntry& entry, const uint8_t* sample, uint32_t size) {
  BuildHevcSubsamples(entry, sample, size, false);
}

void BuildHevcCencSubsamples(SampleEncryptionEntry& entry, const uint8_t* sample, uint32_t size) {
  BuildHevcSubsamples(entry, sample, size, true);
}

// ---- Cipher context ----

CencCipherContext::~CencCipherContext() {
  if (context_ != nullptr) EVP_CIPHER_CTX_free(context_);
}

bool CencCipherContext::Init(int mode, const Cenc::Block16& key, const uint8_t* iv) {
  if (context_ == nullptr) {
    context_ = EVP_CIPHER_CTX_new();
    if (context_ == nullptr) return false;
  }
  bool ok;
  if (mode == mode_ && key == key_) {
    // Same cipher and key: only the chain or counter starts over.
    ok = EVP_EncryptInit_ex(context_, nullptr, nullptr, nullptr, iv) == 1;
  } else {
    const EVP_CIPHER* cipher = mode == 1 ? EVP_aes_128_ctr() : (mode == 0 ? EVP_aes_128_cbc() : EVP_aes_128_ecb());
    ok = EVP_EncryptInit_ex(context_, cipher, nullptr, key.data(), iv) == 1;
    if (ok) {
      mode_ = mode;
      key_ = key;
    } else {
      mode_ = -1;
    }
  }
  if (ok && mode != 1) ok = EVP_CIPHER_CTX_set_padding(context_, 0) == 1;
  return ok;
}

bool CencCipherContext::Begin(bool ctr, const Cenc::Block16& key, const uint8_t* iv) {
  return Init(ctr ? 1 : 0, key, iv);
}

bool CencCipherContext::BeginEcb(const Cenc::Block16& key) { return Init(2, key, nullptr); }

uint8_t* CencCipherContext::Scratch(size_t size) {
  if (scratch_.size() < size) {
    try {
      scratch_.resize(size);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  return scratch_.data();
}

bool CencCipherContext::Update(const uint8_t* in, uint8_t* out, uint32_t length) {
  if (length == 0) return true;
  if (length > static_cast<uint32_t>(INT32_MAX)) return false;
  int produced = 0;
  if (EVP_EncryptUpdate(context_, out, &produced, in, static_cast<int>(length)) != 1) return false;
  return produced == static_cast<int>(length);
}

// ---- Routines ----

bool AesCtrEncryptSample(CencCipherContext& context, const CencKey& key, const Cenc::Block16& iv,
                         const uint8_t* in, uint8_t* out, uint32_t length) {
  if (!context.Begin(true, key.key, iv.data())) return false;
  return context.Update(in, out, length);
}

bool AesCtrEncryptSubsamples(CencCipherContext& context, const CencKey& key, const Cenc::Block16& iv,
                             const SampleEncryptionEntry& entry, const uint8_t* in, uint8_t* out, uint32_t length) {
  uint64_t offset = 0;
  bool begun = false;
  for (const auto& subsample : entry.GetSubsamples()) {
    if (subsample.clear_bytes > length - offset) return false;
    std::memcpy(out + offset, in + offset, subsample.clear_bytes);
    offset += subsample.clear_bytes;
    if (subsample.protected_bytes > length - offset || subsample.protected_bytes % 16 != 0) return false;
    if (subsample.protected_bytes >= 16) {
      if (!begun && !context.Begin(true, key.key, iv.data())) return false;
      begun = true;
      // The counter runs on through the ranges: one update per range gives
      // the bytes of 16-byte updates.
      if (!context.Update(in + offset, out + offset, subsample.protected_bytes)) return false;
      offset += subsample.protected_bytes;
    }
  }
  return offset == length;
}

bool AesCbcEncryptFullBlocks(CencCipherContext& context, const CencKey& key, const Cenc::Block16& iv,
                             const uint8_t* in, uint8_t* out, uint32_t length) {
  const uint32_t whole = length & ~15u;
  if (whole > 0) {
    if (!context.Begin(false, key.key, iv.data())) return false;
    if (!context.Update(in, out, whole)) return false;
  }
  // An empty sample may come with null buffers.
  if (length > whole) std::memcpy(out + whole, in + whole, length - whole);
  return true;
}

bool AesCbcsEncryptSubsamples(CencCipherContext& context, const CencKey& key, const Cenc::Block16& iv,
                              const SampleEncryptionEntry& entry, const uint8_t* in, uint8_t* out, uint32_t length) {
  uint64_t offset = 0;
  for (const auto& subsample : entry.GetSubsamples()) {
    if (subsample.clear_bytes > length - offset) return false;
    std::memcpy(out + offset, in + offset, subsample.clear_bytes);
    offset += subsample.clear_bytes;
    if (subsample.protected_bytes > length - offset) return false;
    const uint32_t range = subsample.protected_bytes;
    std::memcpy(out + offset, in + offset, range);
    if (range >= 16) {
      // One block in every ten (the rest of each 160 bytes stays clear):
      // the encrypted blocks form one chain from the IV, so they are
      // gathered and encrypted in one pass, then put back.
      const uint32_t blocks = (range - 16) / 160 + 1;
      uint8_t* gathered = context.Scratch(static_cast<size_t>(blocks) * 16);
      if (gathered == nullptr || !context.Begin(false, key.key, iv.data())) return false;
      for (uint32_t b = 0; b < blocks; ++b) std::memcpy(gathered + b * 16, in + offset + b * 160, 16);
      if (!context.Update(gathered, gathered, blocks * 16)) return false;
      for (uint32_t b = 0; b < blocks; ++b) std::memcpy(out + offset + b * 160, gathered + b * 16, 16);
    }
    offset += range;
  }
  return offset == length;
}
