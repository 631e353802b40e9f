#include "formats/id3_tag.h"

#include <cstdio>
#include <cstring>

#include "core/base/socket_buffer.h"

namespace {

constexpr uint32_t kHeaderSize = 10;
constexpr uint32_t kBufferStep = 512;
// Room kept beyond each frame while building, so that the header of the
// next small frame never needs a reallocation of its own.
constexpr uint32_t kFrameSlack = 128;
constexpr uint8_t kUtf8 = 0x03;

enum class Layout { kText, kDescribedText, kLink, kBareLink };

struct FrameKind {
  const char* id;
  const char* description;
  Layout layout;
};

constexpr FrameKind kFrameKinds[Id3Tag::kKindCount] = {
    {"TFLT", "", Layout::kText},
    {"TXXX", "adr", Layout::kDescribedText},
    {"TXXX", "asr", Layout::kDescribedText},
    {"TXXX", "ach", Layout::kDescribedText},
    {"TXXX", "dev", Layout::kDescribedText},
    {"TSSE", "enc", Layout::kDescribedText},
    {"TRSN", "", Layout::kText},
    {"TRSO", "", Layout::kText},
    {"TPE1", "", Layout::kText},
    {"TIT2", "", Layout::kText},
    {"WXXX", "artworkURL_640x", Layout::kLink},
    {"WXXX", "artworkURL_1280x", Layout::kLink},
    {"WXXX", "artworkURL_1920x", Layout::kLink},
    {"WORS", "", Layout::kBareLink},
    {"TXXX", "crb", Layout::kDescribedText},
    {"TXXX", "crd", Layout::kDescribedText},
};

// Six significant digits, no trailing zeros, exponent form for very large
// or small values ("44100", "128", "1.5e+06").
std::string NumberText(double value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%g", value);
  return text;
}

}  // namespace

Id3Tag::Id3Tag() : buffer_(std::make_unique<SocketBuffer>(kBufferStep, kId3TagMaxSize)) {}

Id3Tag::~Id3Tag() = default;

void Id3Tag::Set(Kind kind, const std::string& value) {
  if (kind < 0 || kind >= kKindCount) return;
  frames_[kind] = value;
  built_ = false;
}

void Id3Tag::SetAudioCodecId(double codec_id) {
  if (codec_id == 2) {
    Set(kAudioCodec, "MPG/3");
  } else if (codec_id == 10) {
    Set(kAudioCodec, "MPG/AAC");
  }
}

void Id3Tag::SetAudioDataRate(double value) { Set(kAudioDataRate, NumberText(value)); }
void Id3Tag::SetAudioSampleRate(double value) { Set(kAudioSampleRate, NumberText(value)); }
void Id3Tag::SetAudioChannels(double value) { Set(kAudioChannels, NumberText(value)); }

void Id3Tag::ClearArtworkUrls() {
  for (Kind kind : {kArtworkUrl640, kArtworkUrl1280, kArtworkUrl1920}) frames_.erase(kind);
  built_ = false;
}

const std::string& Id3Tag::GetFrame(Kind kind) const {
  static const std::string kNone;
  const auto found = frames_.find(kind);
  return found == frames_.end() ? kNone : found->second;
}

bool Id3Tag::Build() const {
  if (built_ || frames_.empty()) return true;
  SocketBuffer& out = *buffer_;
  out.Clear();
  const auto fail = [&] {
    out.Clear();
    built_ = false;
    return false;
  };
  static constexpr uint8_t kHeader[kHeaderSize] = {'I', 'D', '3', 0x04, 0, 0, 0, 0, 0, 0};
  if (!out.Append(kHeader, sizeof(kHeader))) return fail();
  for (const auto& [kind, value] : frames_) {
    const FrameKind& frame = kFrameKinds[kind];
    const uint64_t description = std::strlen(frame.description);
    if (!out.Reserve(uint64_t{out.Size()} + kHeaderSize + value.size() + kFrameSlack)) return fail();
    uint64_t body = 0;
    switch (frame.layout) {
      case Layout::kText: body = value.size() + 2; break;
      case Layout::kDescribedText: body = value.size() + description + 3; break;
      case Layout::kLink: body = value.size() + description + 2; break;
      case Layout::kBareLink: body = value.size(); break;
    }
    uint8_t frame_header[kHeaderSize] = {};
    std::memcpy(frame_header, frame.id, 4);
    WriteSyncSafe32(static_cast<uint32_t>(body), frame_header + 4);
    bool ok = out.Append(frame_header, sizeof(frame_header));
    if (frame.layout != Layout::kBareLink) ok = ok && out.AppendUInt8(kUtf8);
    if (frame.layout == Layout::kDescribedText || frame.layout == Layout::kLink) {
      ok = ok && out.Append(frame.description, description) && out.AppendUInt8(0);
    }
    ok = ok && out.Append(value.data(), value.size());
    if (frame.layout == Layout::kText || frame.layout == Layout::kDescribedText) ok = ok && out.AppendUInt8(0);
    if (!ok) return fail();
  }
  WriteSyncSafe32(out.Size() - kHeaderSize, out.Data() + 6);
  built_ = true;
  return true;
}

bool Id3Tag::AppendTo(SocketBuffer& out) const {
  if (frames_.empty()) return true;
  if (!Build()) return false;
  return out.AppendBuffer(*buffer_);
}

uint32_t Id3Tag::GetSize() const {
  if (frames_.empty() || !Build()) return 0;
  return buffer_->Size();
}

void WriteSyncSafe32(uint32_t value, uint8_t* out) {
  out[0] = static_cast<uint8_t>((value >> 21) & 0x7F);
  out[1] = static_cast<uint8_t>((value >> 14) & 0x7F);
  out[2] = static_cast<uint8_t>((value >> 7) & 0x7F);
  out[3] = static_cast<uint8_t>(value & 0x7F);
}

uint32_t ReadSyncSafe32(const uint8_t* bytes) {
  return (uint32_t{bytes[0]} << 21) | (uint32_t{bytes[1]} << 14) | (uint32_t{bytes[2]} << 7) | bytes[3];
}

int32_t GetId3TagSize(const uint8_t* data, uint32_t length) {
  if (data == nullptr || length < 4) return 0;
  if (data[0] != 'I' || data[1] != 'D' || data[2] != '3' || data[3] != 0x04) return 0;
  if (length < 10) return -1;
  // At most 0xFF << 21 | ... + 10, well inside 31 bits.
  return static_cast<int32_t>(ReadSyncSafe32(data + 6) + kHeaderSize);
}
