#include "formats/id3_tag.h"

#include <cstdio>

namespace {

// Decimal with at most six significant digits, exponent form for very large
// or small values.
std::string NumberText(double value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%g", value);
  return text;
}

}  // namespace

void Id3Tag::SetFrame(Kind kind, const std::string& text) {
  if (kind >= kKindCount) return;
  texts_[kind] = text;
  present_[kind] = true;
}

void Id3Tag::SetAudioCodec(double codec) {
  if (codec == 2) {
    SetFrame(kAudioCodec, "MPG/3");
  } else if (codec == 10) {
    SetFrame(kAudioCodec, "MPG/AAC");
  }
}

void Id3Tag::SetAudioDataRate(double value) { SetFrame(kAudioDataRate, NumberText(value)); }
void Id3Tag::SetAudioSampleRate(double value) { SetFrame(kAudioSampleRate, NumberText(value)); }
void Id3Tag::SetAudioChannels(double value) { SetFrame(kAudioChannels, NumberText(value)); }

void Id3Tag::ClearArtworkUrls() {
  for (Kind kind : {kArtworkUrl640, kArtworkUrl1280, kArtworkUrl1920}) {
    texts_[kind].clear();
    present_[kind] = false;
  }
}

bool Id3Tag::AppendTo(SocketBuffer&) const { return true; }
