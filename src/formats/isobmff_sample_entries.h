#pragma once
// The single sample entry of an stsd, its protected forms ('enca', 'encv')
// and the codec configuration boxes that follow its fields: avcC, hvcC and
// av1C for video, esds, dac3 and dec3 for audio. The entry's type is the
// four-character code the packager gives ('mp4a', 'ac-3', 'ec-3', 'avc1',
// 'hvc1', 'av01', ...); '.mp3' names MP3, written as ISO/IEC 14496-14 has
// it: an 'mp4a' entry whose esds names MPEG-1 or MPEG-2 audio.
#include <cstdint>
#include <string>

#include "formats/isobmff_movie.h"

namespace Dash::ISOBMFF {

class Sinf;
class avcC;
class hvcC;
class av1C;

// The esds objectTypeIndication of MP3 at a sample rate: MPEG-1 audio
// (ISO/IEC 11172-3, 0x6B) at 32, 44.1 and 48 kHz, MPEG-2 audio (ISO/IEC
// 13818-3, 0x69) below.
constexpr uint8_t Mp3ObjectType(uint32_t sample_rate) { return sample_rate >= 32000 ? 0x6B : 0x69; }
// The RFC 6381 codecs text of that MP3 track ("mp4a.6B", "mp4a.69"): what
// its esds says, not "mp4a.40.34", which is MP3 inside MPEG-4 audio.
std::string Mp3CodecsText(uint32_t sample_rate);
// The type an entry of a format is written as: 'mp4a' for '.mp3'.
constexpr uint32_t WrittenEntryType(uint32_t format) {
  return format == FourCC(".mp3") ? FourCC("mp4a") : format;
}

// Registers itself as the stsd's entry. Writes 6 reserved bytes,
// data_reference_index 1, then WriteEntryFields.
class SampleEntry : public Box {
 public:
  SampleEntry(Stsd& stsd, uint32_t type) : Box(type, &stsd) { stsd.SetEntry(this); }
  uint32_t WritePayload(uint8_t* out) override;
  // The entry's own fields and its codec box; returns their bytes.
  virtual uint32_t WriteEntryFields(uint8_t* out) = 0;

 protected:
  ~SampleEntry() = default;
};

// Channel count 2 and sample size 16 whatever the stream carries; the codec
// box says the rest. Which codec box, first rule that applies:
//   1. a decoder configuration is set: esds carrying it;
//   2. the format is 'ec-3': dec3 from the sample rate and channel code;
//   3. the format is 'ac-3': dac3 likewise;
//   4. the format is '.mp3': esds with the MP3 object type of the sample
//      rate and no configuration;
//   5. none.
// The format is the entry's type, or for 'enca' the original format it
// protects.
//
// esds limit: its descriptor lengths are one byte, so a carried
// configuration must be at most 104 bytes; a longer one writes an esds that
// players reject. The configuration comes from publishers, so the packager
// builds no init segment from a longer AudioSpecificConfig
// (kMaxEsdsConfigSize).
class AudioSampleEntry : public SampleEntry {
 public:
  static constexpr uint32_t kMaxEsdsConfigSize = 104;

  AudioSampleEntry(Stsd& stsd, uint32_t type) : SampleEntry(stsd, WrittenEntryType(type)), format_(type) {}

  // The bytes stay the caller's; they must live until the write.
  void SetDecoderConfig(const uint8_t* data, uint32_t length) {
    config_ = data;
    config_length_ = length;
  }
  void SetSampleRate(uint32_t sample_rate) { sample_rate_ = sample_rate; }
  // acmod in bits 3..1 and lfeon in bit 0; only 'ac-3' and 'ec-3' use it.
  void SetChannelCode(uint32_t channel_code) { channel_code_ = static_cast<uint8_t>(channel_code); }

  uint32_t WriteEntryFields(uint8_t* out) override;

  // Without the codec box.
  static constexpr uint32_t GetSize() { return 36; }
  // The codec box the rules above give for a format and a configuration
  // length (0: none).
  static uint32_t GetCodecBoxSize(uint32_t format, uint32_t config_length);

 protected:
  // The format that picks the codec box.
  virtual uint32_t GetCodecFormat() const { return format_; }

 private:
  uint32_t format_;
  const uint8_t* config_ = nullptr;
  uint32_t config_length_ = 0;
  uint32_t sample_rate_ = 48000;
  uint8_t channel_code_ = 0;
};

// The first attached configuration box, in the order avcC, hvcC, av1C, or
// none.
class VisualSampleEntry : public SampleEntry {
 public:
  VisualSampleEntry(Stsd& stsd, uint32_t type, uint16_t width, uint16_t height)
      : SampleEntry(stsd, type), width_(width), height_(height) {}

  void SetAvcC(avcC* box) { avcc_ = box; }
  void SetHvcC(hvcC* box) { hvcc_ = box; }
  void SetAv1C(av1C* box) { av1c_ = box; }

  uint32_t WriteEntryFields(uint8_t* out) override;

  // Without the configuration box.
  static constexpr uint32_t GetSize() { return 86; }

 private:
  uint16_t width_;
  uint16_t height_;
  avcC* avcc_ = nullptr;
  hvcC* hvcc_ = nullptr;
  av1C* av1c_ = nullptr;
};

// 'enca': the clear entry's fields and codec box, then the sinf, whose frma
// names the original format.
class EncryptedAudioSampleEntry final : public AudioSampleEntry {
 public:
  explicit EncryptedAudioSampleEntry(Stsd& stsd) : AudioSampleEntry(stsd, FourCC("enca")) {}
  void SetSinf(Sinf* sinf) { sinf_ = sinf; }
  uint32_t WriteEntryFields(uint8_t* out) override;
  // Without the codec box; the sinf of the scheme included.
  static uint32_t GetSize(uint32_t scheme);

 protected:
  uint32_t GetCodecFormat() const override;

 private:
  Sinf* sinf_ = nullptr;
};

// 'encv': the clear entry's fields and configuration box, then the sinf.
class EncryptedVisualSampleEntry final : public VisualSampleEntry {
 public:
  EncryptedVisualSampleEntry(Stsd& stsd, uint16_t width, uint16_t height)
      : VisualSampleEntry(stsd, FourCC("encv"), width, height) {}
  void SetSinf(Sinf* sinf) { sinf_ = sinf; }
  uint32_t WriteEntryFields(uint8_t* out) override;
  static uint32_t GetSize(uint32_t scheme);

 private:
  Sinf* sinf_ = nullptr;
};

// The configuration records (from WriteHvcC, WriteAv1CodecConfigurationRecord
// or the publisher's avcC), copied verbatim. The bytes stay the caller's.
class ConfigurationBox : public Box {
 public:
  ConfigurationBox(uint32_t type, VisualSampleEntry& entry, const uint8_t* data, uint32_t length)
      : Box(type, &entry), data_(data), length_(length) {}
  void SetConfig(const uint8_t* data, uint32_t length) {
    data_ = data;
    length_ = length;
  }
  uint32_t WritePayload(uint8_t* out) override;
  static constexpr uint32_t GetSize(uint32_t record_length) { return 8 + record_length; }

 protected:
  ~ConfigurationBox() = default;

 private:
  const uint8_t* data_;
  uint32_t length_;
};

class avcC final : public ConfigurationBox {
 public:
  explicit avcC(VisualSampleEntry& entry, const uint8_t* data = nullptr, uint32_t length = 0)
      : ConfigurationBox(FourCC("avcC"), entry, data, length) {
    entry.SetAvcC(this);
  }
};

class hvcC final : public ConfigurationBox {
 public:
  explicit hvcC(VisualSampleEntry& entry, const uint8_t* data = nullptr, uint32_t length = 0)
      : ConfigurationBox(FourCC("hvcC"), entry, data, length) {
    entry.SetHvcC(this);
  }
};

class av1C final : public ConfigurationBox {
 public:
  explicit av1C(VisualSampleEntry& entry, const uint8_t* data = nullptr, uint32_t length = 0)
      : ConfigurationBox(FourCC("av1C"), entry, data, length) {
    entry.SetAv1C(this);
  }
};

// The audio entry makes these during its own write.
class Esds final : public FullBox {
 public:
  Esds(AudioSampleEntry& entry, const uint8_t* config, uint32_t length, uint8_t object_type = 0x40)
      : FullBox(FourCC("esds"), 0, 0, &entry), config_(config), length_(length), object_type_(object_type) {}
  uint32_t WritePayload(uint8_t* out) override;
  static constexpr uint32_t GetSize(uint32_t config_length) {
    return config_length > 0 ? 37 + config_length : 35;
  }

 private:
  const uint8_t* config_;
  uint32_t length_;
  uint8_t object_type_;
};

class Dac3 final : public Box {
 public:
  Dac3(AudioSampleEntry& entry, uint32_t sample_rate, uint8_t channel_code)
      : Box(FourCC("dac3"), &entry), sample_rate_(sample_rate), channel_code_(channel_code) {}
  uint32_t WritePayload(uint8_t* out) override;
  static constexpr uint32_t GetSize() { return 11; }

 private:
  uint32_t sample_rate_;
  uint8_t channel_code_;
};

// One independent substream, no dependent ones; data_rate 256.
class Dec3 final : public Box {
 public:
  Dec3(AudioSampleEntry& entry, uint32_t sample_rate, uint8_t channel_code)
      : Box(FourCC("dec3"), &entry), sample_rate_(sample_rate), channel_code_(channel_code) {}
  uint32_t WritePayload(uint8_t* out) override;
  static constexpr uint32_t GetSize() { return 14; }

 private:
  uint32_t sample_rate_;
  uint8_t channel_code_;
};

}  // namespace Dash::ISOBMFF
