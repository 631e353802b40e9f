#pragma once
// The timed-ID3 description of a stream, filled from what its source says
// about itself ("onMetaData" and the like). Each frame kind keeps its latest
// text. Serialisation comes with the ID3 writer; until then a tag
// serialises to nothing, which is what a tag without frames is.
#include <array>
#include <cstdint>
#include <string>

class SocketBuffer;

class Id3Tag {
 public:
  enum Kind : uint32_t {
    kAudioCodec = 0,        // TFLT
    kAudioDataRate = 1,     // TXXX "adr"
    kAudioSampleRate = 2,   // TXXX "asr"
    kAudioChannels = 3,     // TXXX "ach"
    kAudioDevice = 4,       // TXXX "dev"
    kEncoder = 5,           // TSSE
    kName = 6,              // TRSN
    kDescription = 7,       // TRSO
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

  void SetFrame(Kind kind, const std::string& text);
  // 2 gives "MPG/3", 10 "MPG/AAC"; other codes change nothing.
  void SetAudioCodec(double codec);
  void SetAudioDataRate(double value);
  void SetAudioSampleRate(double value);
  void SetAudioChannels(double value);
  void SetAudioDevice(const std::string& text) { SetFrame(kAudioDevice, text); }
  void SetEncoder(const std::string& text) { SetFrame(kEncoder, text); }
  void SetName(const std::string& text) { SetFrame(kName, text); }
  void SetDescription(const std::string& text) { SetFrame(kDescription, text); }
  void SetArtist(const std::string& text) { SetFrame(kArtist, text); }
  void SetTitle(const std::string& text) { SetFrame(kTitle, text); }
  void SetArtworkUrl640(const std::string& text) { SetFrame(kArtworkUrl640, text); }
  void SetArtworkUrl1280(const std::string& text) { SetFrame(kArtworkUrl1280, text); }
  void SetArtworkUrl1920(const std::string& text) { SetFrame(kArtworkUrl1920, text); }
  void SetWebsite(const std::string& text) { SetFrame(kWebsite, text); }
  void SetCreatedBy(const std::string& text) { SetFrame(kCreatedBy, text); }
  void SetCreationDate(const std::string& text) { SetFrame(kCreationDate, text); }
  void ClearArtworkUrls();

  bool HasFrame(Kind kind) const { return present_[kind]; }
  const std::string& GetFrame(Kind kind) const { return texts_[kind]; }
  // Appends the serialised tag (nothing yet); false when appending fails.
  bool AppendTo(SocketBuffer& out) const;

 private:
  std::array<std::string, kKindCount> texts_;
  std::array<bool, kKindCount> present_{};
};
