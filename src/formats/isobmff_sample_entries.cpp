#include "formats/isobmff_sample_entries.h"

#include "formats/ac3_channels.h"
#include "formats/bit_access.h"
#include "formats/isobmff_encryption.h"

namespace Dash::ISOBMFF {

namespace {

constexpr uint32_t kAudioEntryFieldsSize = 20;
constexpr uint32_t kVisualEntryFieldsSize = 70;

// Which codec box an audio entry carries.
enum class AudioCodecBox { None, Esds, Dec3, Dac3, Mp3Esds };

AudioCodecBox PickAudioCodecBox(uint32_t format, const uint8_t* config, uint32_t config_length) {
  if (config != nullptr && config_length > 0) return AudioCodecBox::Esds;
  if (format == FourCC("ec-3")) return AudioCodecBox::Dec3;
  if (format == FourCC("ac-3")) return AudioCodecBox::Dac3;
  if (format == FourCC(".mp3")) return AudioCodecBox::Mp3Esds;
  return AudioCodecBox::None;
}

}  // namespace

std::string Mp3CodecsText(uint32_t sample_rate) {
  return Mp3ObjectType(sample_rate) == 0x6B ? "mp4a.6B" : "mp4a.69";
}

uint32_t SampleEntry::WritePayload(uint8_t* out) {
  Put32(out, 0);  // reserved, 6 bytes
  Put16(out + 4, 0);
  Put16(out + 6, 1);  // data_reference_index
  return 8 + WriteEntryFields(out + 8);
}

uint32_t AudioSampleEntry::WriteEntryFields(uint8_t* out) {
  Put32(out, 0);  // reserved
  Put32(out + 4, 0);
  Put16(out + 8, 2);  // channelcount
  Put16(out + 10, 16);  // samplesize
  Put16(out + 12, 0);  // pre_defined
  Put16(out + 14, 0);  // reserved
  Put32(out + 16, sample_rate_ << 16);  // 16.16 fixed point
  uint8_t* box = out + kAudioEntryFieldsSize;
  switch (PickAudioCodecBox(GetCodecFormat(), config_, config_length_)) {
    case AudioCodecBox::Esds: {
      Esds esds(*this, config_, config_length_);
      return kAudioEntryFieldsSize + esds.Write(box);
    }
    case AudioCodecBox::Dec3: {
      Dec3 dec3(*this, sample_rate_, channel_code_);
      return kAudioEntryFieldsSize + dec3.Write(box);
    }
    case AudioCodecBox::Dac3: {
      Dac3 dac3(*this, sample_rate_, channel_code_);
      return kAudioEntryFieldsSize + dac3.Write(box);
    }
    case AudioCodecBox::Mp3Esds: {
      // MPEG-1/2 audio decoders take no decoder configuration.
      Esds esds(*this, nullptr, 0, Mp3ObjectType(sample_rate_));
      return kAudioEntryFieldsSize + esds.Write(box);
    }
    case AudioCodecBox::None:
      break;
  }
  return kAudioEntryFieldsSize;
}

uint32_t AudioSampleEntry::GetCodecBoxSize(uint32_t format, uint32_t config_length) {
  static constexpr uint8_t kAny = 0;
  switch (PickAudioCodecBox(format, &kAny, config_length)) {
    case AudioCodecBox::Esds:
      return Esds::GetSize(config_length);
    case AudioCodecBox::Mp3Esds:
      return Esds::GetSize(0);
    case AudioCodecBox::Dec3:
      return Dec3::GetSize();
    case AudioCodecBox::Dac3:
      return Dac3::GetSize();
    case AudioCodecBox::None:
      break;
  }
  return 0;
}

uint32_t VisualSampleEntry::WriteEntryFields(uint8_t* out) {
  static constexpr char kCompressorName[] = "VideoHandler";
  Put16(out, 0);  // pre_defined
  Put16(out + 2, 0);  // reserved
  Put32(out + 4, 0);  // pre_defined x 3
  Put32(out + 8, 0);
  Put32(out + 12, 0);
  Put16(out + 16, width_);
  Put16(out + 18, height_);
  Put32(out + 20, 0x00480000);  // 72 dpi
  Put32(out + 24, 0x00480000);
  Put32(out + 28, 0);  // reserved
  Put16(out + 32, 1);  // frame_count
  // compressorname: a length byte, the name, zeros up to 32 bytes.
  Put8(out + 34, 12);
  PutBytes(out + 35, kCompressorName, 12);
  std::memset(out + 47, 0, 19);
  AddSize(19);
  Put16(out + 66, 0x0018);  // depth
  Put16(out + 68, 0xFFFF);  // pre_defined -1
  uint8_t* box = out + kVisualEntryFieldsSize;
  if (avcc_ != nullptr) return kVisualEntryFieldsSize + avcc_->Write(box);
  if (hvcc_ != nullptr) return kVisualEntryFieldsSize + hvcc_->Write(box);
  if (av1c_ != nullptr) return kVisualEntryFieldsSize + av1c_->Write(box);
  return kVisualEntryFieldsSize;
}

uint32_t EncryptedAudioSampleEntry::WriteEntryFields(uint8_t* out) {
  const uint32_t n = AudioSampleEntry::WriteEntryFields(out);
  return n + sinf_->Write(out + n);
}

uint32_t EncryptedAudioSampleEntry::GetCodecFormat() const {
  const Frma* frma = sinf_ != nullptr ? sinf_->GetFrma() : nullptr;
  return frma != nullptr ? frma->GetOriginalFormat() : GetType();
}

uint32_t EncryptedAudioSampleEntry::GetSize(uint32_t scheme) { return AudioSampleEntry::GetSize() + Sinf::GetSize(scheme); }

uint32_t EncryptedVisualSampleEntry::WriteEntryFields(uint8_t* out) {
  const uint32_t n = VisualSampleEntry::WriteEntryFields(out);
  return n + sinf_->Write(out + n);
}

uint32_t EncryptedVisualSampleEntry::GetSize(uint32_t scheme) {
  return VisualSampleEntry::GetSize() + Sinf::GetSize(scheme);
}

uint32_t ConfigurationBox::WritePayload(uint8_t* out) {
  PutBytes(out, data_, length_);
  return length_;
}

uint32_t Esds::WritePayload(uint8_t* out) {
  // ISO/IEC 14496-1 descriptors with one-byte lengths.
  const uint32_t config_part = length_ > 0 ? length_ + 2 : 0;
  uint8_t* p = out;
  Put8(p++, 0x03);  // ES_Descriptor
  Put8(p++, static_cast<uint8_t>(21 + config_part));
  Put16(p, 1);  // ES_ID
  p += 2;
  Put8(p++, 0);  // flags
  Put8(p++, 0x04);  // DecoderConfigDescriptor
  Put8(p++, static_cast<uint8_t>(13 + config_part));
  Put8(p++, object_type_);  // 0x40 ISO/IEC 14496-3 audio, 0x6B/0x69 MP3
  Put8(p++, 0x15);  // streamType 5 (audio), upStream 0, reserved 1
  Put8(p++, 0);  // bufferSizeDB, 24 bits
  Put16(p, 0);
  p += 2;
  Put32(p, 0);  // maxBitrate
  Put32(p + 4, 0);  // avgBitrate
  p += 8;
  if (length_ > 0) {
    Put8(p++, 0x05);  // DecoderSpecificInfo
    Put8(p++, static_cast<uint8_t>(length_));
    PutBytes(p, config_, length_);
    p += length_;
  }
  Put8(p++, 0x06);  // SLConfigDescriptor
  Put8(p++, 1);
  Put8(p++, 0x02);  // predefined: MP4 file
  return static_cast<uint32_t>(p - out);
}

uint32_t Dac3::WritePayload(uint8_t* out) {
  uint8_t bits[3];
  BitWriter writer(bits, sizeof(bits));
  writer.WriteBits(Ac3SampleRateIndex(sample_rate_), 2);  // fscod
  writer.WriteBits(0, 5);  // bsid
  writer.WriteBits(0, 3);  // bsmod
  writer.WriteBits(channel_code_ & 0x0F, 4);  // acmod, lfeon
  writer.WriteBits(0, 5);  // bit_rate_code
  writer.WriteBits(0, 5);  // reserved
  PutBytes(out, bits, sizeof(bits));
  return sizeof(bits);
}

uint32_t Dec3::WritePayload(uint8_t* out) {
  uint8_t bits[6];
  BitWriter writer(bits, sizeof(bits));
  writer.WriteBits(256, 13);  // data_rate
  writer.WriteBits(0, 3);  // num_ind_sub: one independent substream
  writer.WriteBits(Ac3SampleRateIndex(sample_rate_), 2);  // fscod
  writer.WriteBits(0, 5);  // bsid
  writer.WriteBits(0, 1);  // reserved
  writer.WriteBits(0, 1);  // asvc
  writer.WriteBits(0, 3);  // bsmod
  writer.WriteBits(channel_code_ & 0x0F, 4);  // acmod, lfeon
  writer.WriteBits(0, 16);  // reserved, num_dep_sub, reserved; one more zero byte
  PutBytes(out, bits, sizeof(bits));
  return sizeof(bits);
}

}  // namespace Dash::ISOBMFF
