#pragma once
// The timed-ID3 description of a stream (an ID3v2.4 tag), filled from what
// its source says about itself ("onMetaData" and the like). Each frame kind
// keeps its latest text; the tag writes its frames in kind order and keeps
// the serialised bytes until a setter changes them.
// Also the sync-safe integers of ID3v2 and the length probe of a tag at the
// start of audio content.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

class SocketBuffer;

// The largest tag built; a tag that would pass it is not written at all.
inline constexpr uint32_t kId3TagMaxSize = 102400;

class Id3Tag {
 public:
  enum Kind : int32_t {
    kAudioCodec = 0,        // TFLT
    kAudioDataRate = 1,     // TXXX "adr"
    kAudioSampleRate = 2,   // TXXX "asr"
    kAudioChannels = 3,     // TXXX "ach"
    kAudioDevice = 4,       // TXXX "dev"
    kEncoder = 5,           // TSSE "enc"
    kStationName = 6,       // TRSN
    kStationOwner = 7,      // TRSO
    kArtist = 8,            // TPE1
    kTitle = 9,             // TIT2
    kArtworkUrl640 = 10,    // WXXX "artworkURL_640x"
    kArtworkUrl1280 = 11,   // WXXX "artworkURL_1280x"
    kArtworkUrl1920 = 12,   // WXXX "artworkURL_1920x"
    kWebsite = 13,          // WORS
    kCreatedBy = 14,        // TXXX "crb"
    kCreationDate = 15,     // TXXX "crd"
    kKindCount = 16,
  };

  Id3Tag();
  ~Id3Tag();
  Id3Tag(const Id3Tag&) = delete;
  Id3Tag& operator=(const Id3Tag&) = delete;

  // Stores the value of a kind (0 to 15; others are ignored).
  void Set(Kind kind, const std::string& value);
  // 2 gives "MPG/3", 10 "MPG/AAC"; other codec ids change nothing.
  void SetAudioCodecId(double codec_id);
  void SetAudioDataRate(double value);
  void SetAudioSampleRate(double value);
  void SetAudioChannels(double value);
  void SetAudioDevice(const std::string& text) { Set(kAudioDevice, text); }
  void SetEncoder(const std::string& text) { Set(kEncoder, text); }
  void SetStationName(const std::string& text) { Set(kStationName, text); }
  void SetStationOwner(const std::string& text) { Set(kStationOwner, text); }
  void SetArtist(const std::string& text) { Set(kArtist, text); }
  void SetTitle(const std::string& text) { Set(kTitle, text); }
  void SetArtworkUrl640(const std::string& text) { Set(kArtworkUrl640, text); }
  void SetArtworkUrl1280(const std::string& text) { Set(kArtworkUrl1280, text); }
  void SetArtworkUrl1920(const std::string& text) { Set(kArtworkUrl1920, text); }
  void SetWebsite(const std::string& text) { Set(kWebsite, text); }
  void SetCreatedBy(const std::string& text) { Set(kCreatedBy, text); }
  void SetCreationDate(const std::string& text) { Set(kCreationDate, text); }
  // A new onMetaData may name fewer artwork links than the last one.
  void ClearArtworkUrls();

  bool HasFrame(Kind kind) const { return frames_.count(kind) != 0; }
  // The stored value; empty when the kind has none.
  const std::string& GetFrame(Kind kind) const;

  // Serialises the frames (true at once when nothing changed since the last
  // build, or when there are none). False, buffer emptied, when the tag
  // would pass kId3TagMaxSize; the frames stay for a later change.
  bool Build() const;
  // Appends the tag to out: true with nothing appended when there are no
  // frames; false, nothing appended, when the build or the append fails.
  bool AppendTo(SocketBuffer& out) const;
  // The tag's byte count; 0 when there are no frames or the build fails.
  uint32_t GetSize() const;

 private:
  std::map<int32_t, std::string> frames_;
  // The serialised form is a cache of frames_: building it does not change
  // what the tag says, so a const tag (as the live stream is handed one)
  // can still be written out.
  mutable bool built_ = false;
  mutable std::unique_ptr<SocketBuffer> buffer_;
};

// The low 28 bits of value as four 7-bit bytes, most significant first.
void WriteSyncSafe32(uint32_t value, uint8_t* out);
// b0 << 21 | b1 << 14 | b2 << 7 | b3; the bytes are taken as they are
// (bit 7 is not masked), so a malformed size reads larger than 28 bits.
uint32_t ReadSyncSafe32(const uint8_t* bytes);
// The whole length (header included, footer not) of an ID3v2.4 tag at data:
// 0 when fewer than 4 bytes are given or data is not "ID3" 04, -1 when it is
// but fewer than 10 bytes are given. The result may exceed length: callers
// compare it with the bytes they hold before skipping.
int32_t GetId3TagSize(const uint8_t* data, uint32_t length);
