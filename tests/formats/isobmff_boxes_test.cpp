// Byte-exact checks of the box writers: brand boxes and mdat, movie and
// track boxes, sample entries with their codec boxes, init segments and the
// one-sample MP4. Every output buffer is an exact-size heap block, so the
// sanitizer build catches a box that writes past its static size.
#include <gtest/gtest.h>

#include <numeric>
#include <optional>

#include "formats/isobmff_encryption.h"
#include "formats/isobmff_init.h"
#include "formats/isobmff_movie.h"
#include "formats/isobmff_sample_entries.h"
#include "formats/isobmff_test_trees.h"
#include "formats/mp4_box_tree.h"

namespace {

using namespace Dash::ISOBMFF;
using test::StsdChain;
using test::Be16;
using test::Be32;
using test::Bytes;
using test::JoinBoxes;

std::vector<uint8_t> Fourcc(const char* code) { return std::vector<uint8_t>(code, code + 4); }

TEST(IsobmffBoxes, BrandBoxesKeepAtMostTenBrands) {
  Styp empty(FourCC("msdh"), nullptr, 0);
  std::vector<uint8_t> out(Styp::GetSize(0));
  ASSERT_EQ(out.size(), 16u);
  EXPECT_EQ(empty.Write(out.data()), 16u);
  EXPECT_EQ(out, JoinBoxes({Bytes({0, 0, 0, 16}), Fourcc("styp"), Fourcc("msdh"), Bytes({0, 0, 0, 0})}));
  EXPECT_EQ(empty.GetCurrentSize(), 16u);

  uint32_t brands[12];
  for (uint32_t i = 0; i < 12; ++i) brands[i] = FourCC("br00") + i;
  Ftyp ftyp(FourCC("isom"), brands, 12);
  out.assign(Ftyp::GetSize(12), 0xEE);
  ASSERT_EQ(out.size(), 56u);
  EXPECT_EQ(ftyp.Write(out.data()), 56u);
  EXPECT_EQ(Be32(out.data()), 56u);
  EXPECT_EQ(Be32(out.data() + 4), FourCC("ftyp"));
  EXPECT_EQ(Be32(out.data() + 8), FourCC("isom"));
  EXPECT_EQ(Be32(out.data() + 12), 0u);
  for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(Be32(out.data() + 16 + 4 * i), brands[i]);

  out.assign(kSegmentStypSize, 0);
  EXPECT_EQ(WriteSegmentStyp(out.data()), 24u);
  EXPECT_EQ(out, JoinBoxes({Bytes({0, 0, 0, 24}), Fourcc("styp"), Fourcc("msdh"), Bytes({0, 0, 0, 0}), Fourcc("msdh"),
                         Fourcc("msix")}));
}

TEST(IsobmffBoxes, MdatIsWrittenInPlace) {
  std::vector<uint8_t> out(Mdat::GetSize(0));
  Mdat empty(out.data());
  EXPECT_EQ(empty.Write(out.data()), 8u);
  EXPECT_EQ(out, JoinBoxes({Bytes({0, 0, 0, 8}), Fourcc("mdat")}));

  std::vector<uint8_t> data(1000);
  std::iota(data.begin(), data.end(), 0);
  out.assign(Mdat::GetSize(1000), 0);
  Mdat mdat(out.data());
  mdat.Append(data.data(), 400);
  EXPECT_EQ(mdat.GetWritePosition(), out.data() + 408);
  std::memcpy(mdat.AppendSpace(600), data.data() + 400, 600);
  EXPECT_EQ(mdat.GetCurrentSize(), 1000u);
  EXPECT_EQ(mdat.Write(out.data()), 1008u);
  EXPECT_EQ(Be32(out.data()), 1008u);
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 8, out.end()), data);
}

TEST(IsobmffBoxes, AddSizeReachesEveryAncestor) {
  StsdChain chain;
  EXPECT_EQ(chain.stbl.AddSize(7), static_cast<Box*>(&chain.moov));
  for (const Box* box : std::initializer_list<const Box*>{&chain.moov, &chain.trak, &chain.mdia, &chain.minf,
                                                          &chain.stbl}) {
    EXPECT_EQ(box->GetCurrentSize(), 7u);
  }
  EXPECT_EQ(chain.stsd.GetCurrentSize(), 0u);
}

TEST(IsobmffBoxes, MovieHeaderMatrix) {
  uint8_t matrix[36];
  std::iota(matrix, matrix + 36, 100);
  for (const bool given : {false, true}) {
    Moov moov;
    Mvhd mvhd(moov, 90000, given ? matrix : nullptr);
    std::vector<uint8_t> out(Mvhd::GetSize());
    EXPECT_EQ(mvhd.Write(out.data()), 108u);
    const uint8_t* body = out.data() + 12;
    EXPECT_EQ(Be32(body + 8), 90000u);
    EXPECT_EQ(Be32(body + 16), 0x00010000u);
    EXPECT_EQ(Be16(body + 20), 0x0100u);
    const std::vector<uint8_t> written(body + 32, body + 68);
    if (given) {
      EXPECT_EQ(written, std::vector<uint8_t>(matrix, matrix + 36));
    } else {
      EXPECT_EQ(written, Bytes({0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0,
                                0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0, 0}));
    }
    EXPECT_EQ(Be32(body + 92), 2u);  // next_track_ID
  }
}

TEST(IsobmffBoxes, TrackHeaderVolumeFollowsThePictureSize) {
  struct Case {
    uint16_t width, height;
    uint16_t volume;
  };
  for (const Case& c : {Case{1280, 720, 0}, Case{0, 0, 0x0100}, Case{1280, 0, 0}}) {
    Moov moov;
    Trak trak(moov);
    Tkhd tkhd(trak, c.width, c.height, nullptr, 5);
    std::vector<uint8_t> out(Tkhd::GetSize());
    EXPECT_EQ(tkhd.Write(out.data()), 92u);
    EXPECT_EQ(Be32(out.data() + 8), 0x00000007u);  // version 0, enabled | in movie | in preview
    const uint8_t* body = out.data() + 12;
    EXPECT_EQ(Be32(body + 8), 1u);  // track_ID
    EXPECT_EQ(Be32(body + 16), 5u);  // duration
    EXPECT_EQ(Be16(body + 32), c.volume) << c.width << "x" << c.height;
    EXPECT_EQ(Be32(body + 72), uint32_t(c.width) << 16);
    EXPECT_EQ(Be32(body + 76), uint32_t(c.height) << 16);
  }
  Moov moov;
  Trak trak(moov);
  Tkhd tkhd(trak, 1280, 720);
  std::vector<uint8_t> out(Tkhd::GetSize());
  tkhd.Write(out.data());
  EXPECT_EQ(Be32(out.data() + 12 + 72), 0x05000000u);
  EXPECT_EQ(Be32(out.data() + 12 + 76), 0x02D00000u);
}

TEST(IsobmffBoxes, MediaHeaderAndHandler) {
  StsdChain chain;
  Mdhd mdhd(chain.mdia, 48000, 0);
  std::vector<uint8_t> out(Mdhd::GetSize());
  EXPECT_EQ(mdhd.Write(out.data()), 32u);
  EXPECT_EQ(Be32(out.data() + 12 + 8), 48000u);
  EXPECT_EQ(out[28], 0x15);
  EXPECT_EQ(out[29], 0xC7);

  for (const bool video : {true, false}) {
    StsdChain handler_chain;
    Hdlr hdlr(handler_chain.mdia, video);
    out.assign(Hdlr::GetSize(), 0xEE);
    EXPECT_EQ(hdlr.Write(out.data()), 45u);
    EXPECT_EQ(Be32(out.data() + 16), video ? FourCC("vide") : FourCC("soun"));
    const std::string name(reinterpret_cast<const char*>(out.data()) + 32, 13);
    EXPECT_EQ(name, std::string(video ? "VideoHandler" : "SoundHandler") + '\0');
  }
}

TEST(IsobmffBoxes, SampleTablesKeepTheirEntries) {
  StsdChain chain;
  TimeToSampleBox stts(chain.stbl);
  SampleToChunkBox stsc(chain.stbl);
  SampleSizeBox stsz(chain.stbl);
  ChunkOffsetBox stco(chain.stbl);
  stts.AddEntry(3, 1024);
  stts.AddEntry(1, 512);
  stsc.AddEntry(1, 4, 1);
  stsz.AddEntry(300);
  stsz.AddEntry(301);
  stco.AddEntry(0x12345678);
  std::vector<uint8_t> out(TimeToSampleBox::GetSize(2));
  EXPECT_EQ(stts.Write(out.data()), 32u);
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 12, out.end()),
            Bytes({0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 4, 0, 0, 0, 0, 1, 0, 0, 2, 0}));
  out.assign(SampleToChunkBox::GetSize(1), 0);
  EXPECT_EQ(stsc.Write(out.data()), 28u);
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 12, out.end()), Bytes({0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 1}));
  out.assign(SampleSizeBox::GetSize(2), 0);
  EXPECT_EQ(stsz.Write(out.data()), 28u);
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 12, out.end()),
            Bytes({0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 1, 0x2C, 0, 0, 1, 0x2D}));
  out.assign(ChunkOffsetBox::GetSize(1), 0);
  EXPECT_EQ(stco.Write(out.data()), 20u);
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 12, out.end()), Bytes({0, 0, 0, 1, 0x12, 0x34, 0x56, 0x78}));
}

// An init segment's tree, with every box's position and the values this
// server fixes.
TEST(IsobmffBoxes, AacInitSegment) {
  const uint8_t asc[] = {0x12, 0x10};
  InitSegmentTrack track;
  track.kind = TrackKind::Audio;
  track.timescale = 44100;
  track.format = FourCC("mp4a");
  track.sample_rate = 44100;
  track.config = asc;
  track.config_length = sizeof(asc);
  ASSERT_EQ(GetInitSegmentSize(track), 612u);
  std::vector<uint8_t> out(612);
  ASSERT_EQ(WriteInitSegment(track, out.data(), out.size()), 612u);

  const auto top = test::ParseBoxes(out);
  ASSERT_EQ(test::TypesOf(top), (std::vector<std::string>{"ftyp", "moov"}));
  EXPECT_EQ(top[0].size, 24u);
  EXPECT_EQ(top[0].PayloadBytes(), JoinBoxes({Fourcc("isom"), Bytes({0, 0, 0, 0}), Fourcc("isom"), Fourcc("dash")}));
  const test::Mp4Box& moov = top[1];
  EXPECT_EQ(moov.size, 549u + 39u);
  EXPECT_EQ(moov.ChildTypes(), (std::vector<std::string>{"mvhd", "mvex", "trak"}));
  EXPECT_EQ(moov.Find("mvex")->ChildTypes(), (std::vector<std::string>{"mehd", "trex"}));
  const test::Mp4Box* mehd = moov.Find("mvex/mehd");
  EXPECT_EQ(mehd->Version(), 1);
  EXPECT_EQ(test::Be64(mehd->Body()), 0u);
  EXPECT_EQ(Be32(moov.Find("mvex/trex")->Body() + 16), 0u);  // audio samples are sync samples
  EXPECT_EQ(Be32(moov.Find("mvhd")->Body() + 8), 44100u);
  EXPECT_EQ(moov.Find("trak/mdia")->ChildTypes(), (std::vector<std::string>{"mdhd", "hdlr", "minf"}));
  const test::Mp4Box* minf = moov.Find("trak/mdia/minf");
  EXPECT_EQ(minf->ChildTypes(), (std::vector<std::string>{"smhd", "dinf", "stbl"}));
  const test::Mp4Box* dref = minf->Find("dinf/dref");
  ASSERT_NE(dref, nullptr);
  EXPECT_EQ(Be32(dref->Body()), 1u);
  ASSERT_EQ(dref->ChildTypes(), (std::vector<std::string>{"url "}));
  EXPECT_EQ(dref->children[0].size, 12u);
  EXPECT_EQ(dref->children[0].Flags(), 1u);

  const test::Mp4Box* stbl = minf->Child("stbl");
  EXPECT_EQ(stbl->ChildTypes(), (std::vector<std::string>{"stsd", "stsz", "stsc", "stts", "stco"}));
  EXPECT_EQ(stbl->Child("stsz")->size, 20u);
  EXPECT_EQ(stbl->Child("stsc")->size, 16u);
  EXPECT_EQ(stbl->Child("stts")->size, 16u);
  EXPECT_EQ(stbl->Child("stco")->size, 16u);
  const test::Mp4Box* mp4a = stbl->Find("stsd/mp4a");
  ASSERT_NE(mp4a, nullptr);
  EXPECT_EQ(mp4a->size, 75u);
  EXPECT_EQ(mp4a->ChildTypes(), (std::vector<std::string>{"esds"}));
}

TEST(IsobmffBoxes, AudioEntryWithEsds) {
  const uint8_t asc[] = {0x12, 0x10};
  StsdChain chain;
  AudioSampleEntry entry(chain.stsd, FourCC("mp4a"));
  entry.SetDecoderConfig(asc, sizeof(asc));
  entry.SetSampleRate(44100);
  std::vector<uint8_t> out(AudioSampleEntry::GetSize() + AudioSampleEntry::GetCodecBoxSize(FourCC("mp4a"), 2));
  ASSERT_EQ(out.size(), 75u);
  EXPECT_EQ(entry.Write(out.data()), 75u);
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 8, out.begin() + 16), Bytes({0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(Be16(out.data() + 24), 2u);   // channelcount
  EXPECT_EQ(Be16(out.data() + 26), 16u);  // samplesize
  EXPECT_EQ(Be32(out.data() + 32), 0xAC440000u);
  const auto boxes = test::ParseBoxes(out);
  ASSERT_EQ(boxes.size(), 1u);
  ASSERT_EQ(boxes[0].ChildTypes(), (std::vector<std::string>{"esds"}));
  const test::Mp4Box& esds = boxes[0].children[0];
  EXPECT_EQ(esds.size, 39u);
  EXPECT_EQ(esds.Version(), 0);
  EXPECT_EQ(std::vector<uint8_t>(esds.Body(), esds.payload + esds.payload_size),
            Bytes({0x03, 0x19, 0x00, 0x01, 0x00, 0x04, 0x11, 0x40, 0x15, 0x00, 0x00, 0x00, 0x00, 0x00,
                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x02, 0x12, 0x10, 0x06, 0x01, 0x02}));
}

// One audio entry (with the sinf of 'cenc' when encrypted) in an exact
// buffer.
std::vector<uint8_t> WriteAudioEntry(uint32_t format, bool encrypted, const uint8_t* config, uint32_t length,
                                     uint32_t sample_rate, uint8_t channel_code) {
  StsdChain chain;
  const uint32_t codec_box = AudioSampleEntry::GetCodecBoxSize(format, length);
  std::vector<uint8_t> out;
  if (encrypted) {
    EncryptedAudioSampleEntry entry(chain.stsd);
    Sinf sinf(entry);
    Frma frma(sinf, format);
    Schm schm(sinf, kSchemeCenc);
    Schi schi(sinf);
    Tenc tenc(schi, kSchemeCenc, false);
    entry.SetDecoderConfig(config, length);
    entry.SetSampleRate(sample_rate);
    entry.SetChannelCode(channel_code);
    out.resize(EncryptedAudioSampleEntry::GetSize(kSchemeCenc) + codec_box);
    EXPECT_EQ(entry.Write(out.data()), out.size());
  } else {
    AudioSampleEntry entry(chain.stsd, format);
    entry.SetDecoderConfig(config, length);
    entry.SetSampleRate(sample_rate);
    entry.SetChannelCode(channel_code);
    out.resize(AudioSampleEntry::GetSize() + codec_box);
    EXPECT_EQ(entry.Write(out.data()), out.size());
  }
  return out;
}

std::string TypeText(uint32_t type) {
  const char text[4] = {static_cast<char>(type >> 24), static_cast<char>(type >> 16), static_cast<char>(type >> 8),
                        static_cast<char>(type)};
  return std::string(text, 4);
}

// The esds payload of an MP3 entry: version and flags, ES_Descriptor,
// DecoderConfigDescriptor of the object type, audio stream, no
// DecoderSpecificInfo, SLConfigDescriptor.
std::vector<uint8_t> Mp3Esds(uint8_t object_type) {
  return {0, 0, 0, 0, 0x03, 0x15, 0x00, 0x01, 0x00, 0x04, 0x0D, object_type, 0x15, 0, 0, 0,
          0, 0, 0, 0, 0,    0,    0,    0,    0x06, 0x01, 0x02};
}

TEST(IsobmffBoxes, AudioCodecBoxRules) {
  const uint8_t config[] = {0x11, 0x90};
  struct Case {
    const char* name;
    uint32_t format;
    bool encrypted;
    bool with_config;
    uint32_t sample_rate;
    std::vector<std::string> children;
    std::vector<uint8_t> payload;  // of the first child
  };
  const Case cases[] = {
      {"ac-3 48k", FourCC("ac-3"), false, false, 48000, {"dac3"}, Bytes({0x00, 0x3C, 0x00})},
      {"ac-3 44.1k", FourCC("ac-3"), false, false, 44100, {"dac3"}, Bytes({0x40, 0x3C, 0x00})},
      {"ac-3 32k", FourCC("ac-3"), false, false, 32000, {"dac3"}, Bytes({0x80, 0x3C, 0x00})},
      {"ac-3 22.05k", FourCC("ac-3"), false, false, 22050, {"dac3"}, Bytes({0x00, 0x3C, 0x00})},
      {"ec-3 44.1k", FourCC("ec-3"), false, false, 44100, {"dec3"}, Bytes({0x08, 0x00, 0x40, 0x0F, 0x00, 0x00})},
      {"ec-3 48k", FourCC("ec-3"), false, false, 48000, {"dec3"}, Bytes({0x08, 0x00, 0x00, 0x0F, 0x00, 0x00})},
      {"ac-3 with a configuration", FourCC("ac-3"), false, true, 48000, {"esds"}, {}},
      {"enca over ac-3", FourCC("ac-3"), true, false, 48000, {"dac3", "sinf"}, Bytes({0x00, 0x3C, 0x00})},
      {"enca over ec-3", FourCC("ec-3"), true, false, 44100, {"dec3", "sinf"},
       Bytes({0x08, 0x00, 0x40, 0x0F, 0x00, 0x00})},
      {"enca over mp4a", FourCC("mp4a"), true, true, 48000, {"esds", "sinf"}, {}},
      // MP3 is an 'mp4a' entry whose esds names MPEG-1 audio (0x6B) at 32
      // kHz and up, MPEG-2 audio (0x69) below, with no decoder
      // configuration: what "mp4a.6B" / "mp4a.69" declare.
      {".mp3 44.1k", FourCC(".mp3"), false, false, 44100, {"esds"}, Mp3Esds(0x6B)},
      {".mp3 32k", FourCC(".mp3"), false, false, 32000, {"esds"}, Mp3Esds(0x6B)},
      {".mp3 22.05k", FourCC(".mp3"), false, false, 22050, {"esds"}, Mp3Esds(0x69)},
      {"enca over .mp3", FourCC(".mp3"), true, false, 48000, {"esds", "sinf"}, Mp3Esds(0x6B)},
      {"mp4a without a configuration", FourCC("mp4a"), false, false, 44100, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = WriteAudioEntry(c.format, c.encrypted, c.with_config ? config : nullptr,
                                     c.with_config ? sizeof(config) : 0, c.sample_rate, 0x0F);
    const auto boxes = test::ParseBoxes(out);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].type, c.encrypted ? "enca" : TypeText(WrittenEntryType(c.format)));
    ASSERT_EQ(boxes[0].ChildTypes(), c.children);
    if (!c.payload.empty()) {
      EXPECT_EQ(boxes[0].children[0].PayloadBytes(), c.payload);
    }
    if (c.encrypted) {
      const test::Mp4Box* frma = boxes[0].Find("sinf/frma");
      ASSERT_NE(frma, nullptr);
      EXPECT_EQ(Be32(frma->payload), WrittenEntryType(c.format));
    }
  }
}

TEST(IsobmffBoxes, VisualEntries) {
  {
    StsdChain chain;
    VisualSampleEntry entry(chain.stsd, FourCC("avc1"), 1920, 1080);
    std::vector<uint8_t> out(VisualSampleEntry::GetSize());
    ASSERT_EQ(out.size(), 86u);
    EXPECT_EQ(entry.Write(out.data()), 86u);
    const uint8_t* fields = out.data() + 16;
    EXPECT_EQ(fields[16], 0x07);
    EXPECT_EQ(fields[17], 0x80);
    EXPECT_EQ(fields[18], 0x04);
    EXPECT_EQ(fields[19], 0x38);
    EXPECT_EQ(Be32(fields + 20), 0x00480000u);
    EXPECT_EQ(Be32(fields + 24), 0x00480000u);
    EXPECT_EQ(Be16(fields + 32), 1u);  // frame_count
    EXPECT_EQ(fields[34], 12);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(fields + 35), 12), "VideoHandler");
    EXPECT_EQ(std::vector<uint8_t>(fields + 47, fields + 66), std::vector<uint8_t>(19, 0));
    EXPECT_EQ(Be16(fields + 66), 0x0018u);
    EXPECT_EQ(Be16(fields + 68), 0xFFFFu);
  }
  // The first attached configuration box wins, in the order avcC, hvcC, av1C.
  const uint8_t record[] = {1, 2, 3, 4, 5};
  {
    StsdChain chain;
    VisualSampleEntry entry(chain.stsd, FourCC("hvc1"), 640, 360);
    av1C av1(entry, record, 3);
    hvcC hvc(entry);
    hvc.SetConfig(record, sizeof(record));
    std::vector<uint8_t> out(VisualSampleEntry::GetSize() + hvcC::GetSize(sizeof(record)));
    EXPECT_EQ(entry.Write(out.data()), out.size());
    const auto boxes = test::ParseBoxes(out);
    ASSERT_EQ(boxes[0].ChildTypes(), (std::vector<std::string>{"hvcC"}));
    EXPECT_EQ(boxes[0].children[0].PayloadBytes(), std::vector<uint8_t>(record, record + 5));
  }
  // encv: the configuration box, then the sinf.
  {
    StsdChain chain;
    EncryptedVisualSampleEntry entry(chain.stsd, 640, 360);
    avcC avc(entry, record, sizeof(record));
    Sinf sinf(entry);
    Frma frma(sinf, FourCC("avc1"));
    Schm schm(sinf, kSchemeCbcs);
    Schi schi(sinf);
    Tenc tenc(schi, kSchemeCbcs, true);
    std::vector<uint8_t> out(EncryptedVisualSampleEntry::GetSize(kSchemeCbcs) + avcC::GetSize(sizeof(record)));
    EXPECT_EQ(entry.Write(out.data()), out.size());
    const auto boxes = test::ParseBoxes(out);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].type, "encv");
    EXPECT_EQ(boxes[0].ChildTypes(), (std::vector<std::string>{"avcC", "sinf"}));
    EXPECT_EQ(boxes[0].Find("sinf")->ChildTypes(), (std::vector<std::string>{"frma", "schm", "schi"}));
    EXPECT_EQ(boxes[0].Find("sinf")->size, 97u);
  }
}

TEST(IsobmffBoxes, VideoInitSegmentBrandsAndDefaults) {
  const uint8_t record[40] = {1};
  struct Case {
    uint32_t format;
    std::string config_box;
  };
  for (const Case& c : {Case{FourCC("avc1"), "avcC"}, Case{FourCC("hvc1"), "hvcC"}, Case{FourCC("av01"), "av1C"}}) {
    InitSegmentTrack track;
    track.format = c.format;
    track.width = 640;
    track.height = 360;
    track.config = record;
    track.config_length = sizeof(record);
    std::vector<uint8_t> out(GetInitSegmentSize(track));
    ASSERT_EQ(out.size(), 28u + 603u + 48u);
    ASSERT_EQ(WriteInitSegment(track, out.data(), out.size()), out.size());
    const auto top = test::ParseBoxes(out);
    ASSERT_EQ(test::TypesOf(top), (std::vector<std::string>{"ftyp", "moov"}));
    EXPECT_EQ(Be32(top[0].payload + 8), FourCC("isom"));
    EXPECT_EQ(Be32(top[0].payload + 12), c.format);
    EXPECT_EQ(Be32(top[0].payload + 16), FourCC("dash"));
    EXPECT_EQ(Be32(top[1].Find("mvex/trex")->Body() + 16), 0x00010000u);
    EXPECT_EQ(top[1].Find("trak/mdia/minf")->ChildTypes(), (std::vector<std::string>{"vmhd", "dinf", "stbl"}));
    EXPECT_EQ(top[1].Find("trak/mdia/minf/vmhd")->Flags(), 1u);
    const test::Mp4Box* stsd = top[1].Find("trak/mdia/minf/stbl/stsd");
    ASSERT_EQ(stsd->children.size(), 1u);
    EXPECT_EQ(Be32(reinterpret_cast<const uint8_t*>(stsd->children[0].type.data())), c.format);
    EXPECT_EQ(stsd->children[0].ChildTypes(), (std::vector<std::string>{c.config_box}));
  }
}

TEST(IsobmffBoxes, OneSampleMp4) {
  std::vector<uint8_t> frame(5000);
  std::iota(frame.begin(), frame.end(), 0);
  const uint8_t record[40] = {1, 0x64, 0, 0x1E};
  InitSegmentTrack track;
  track.format = FourCC("avc1");
  track.width = 640;
  track.height = 360;
  track.timescale = 1000;
  track.config = record;
  track.config_length = sizeof(record);
  std::vector<uint8_t> out(GetOneSampleMp4Size(track, 5000));
  ASSERT_EQ(out.size(), 28u + 5008u + 679u);
  ASSERT_EQ(WriteOneSampleMp4(track, frame.data(), 5000, out.data(), out.size()), out.size());
  const auto top = test::ParseBoxes(out);
  ASSERT_EQ(test::TypesOf(top), (std::vector<std::string>{"ftyp", "mdat", "moov"}));
  EXPECT_EQ(top[0].size, 28u);
  EXPECT_EQ(top[1].size, 5008u);
  EXPECT_EQ(top[1].PayloadBytes(), frame);
  EXPECT_EQ(top[2].size, 679u);
  const test::Mp4Box& moov = top[2];
  EXPECT_NE(moov.Child("mvex"), nullptr);
  EXPECT_EQ(Be32(moov.Find("trak/tkhd")->Body() + 16), 1u);
  EXPECT_EQ(Be32(moov.Find("trak/mdia/mdhd")->Body() + 12), 1u);
  const test::Mp4Box* stbl = moov.Find("trak/mdia/minf/stbl");
  EXPECT_EQ(stbl->Child("stsz")->PayloadBytes(), Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0x13, 0x88}));
  EXPECT_EQ(stbl->Child("stsc")->PayloadBytes(),
            Bytes({0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}));
  EXPECT_EQ(stbl->Child("stts")->PayloadBytes(), Bytes({0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}));
  EXPECT_EQ(stbl->Child("stco")->PayloadBytes(), Bytes({0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 36}));
  EXPECT_EQ(top[1].offset + 8, 36u);
}

TEST(IsobmffBoxes, InitSegmentRefusals) {
  std::vector<uint8_t> config(AudioSampleEntry::kMaxEsdsConfigSize + 1, 0x12);
  InitSegmentTrack track;
  track.kind = TrackKind::Audio;
  track.format = FourCC("mp4a");
  track.config = config.data();
  // 104 bytes still fit the esds's one-byte lengths, 105 do not.
  track.config_length = AudioSampleEntry::kMaxEsdsConfigSize;
  std::vector<uint8_t> out(GetInitSegmentSize(track));
  EXPECT_EQ(WriteInitSegment(track, out.data(), out.size()), out.size());
  const auto boxes = test::ParseBoxes(out);
  const test::Mp4Box* esds = boxes[1].Find("trak/mdia/minf/stbl/stsd/mp4a/esds");
  ASSERT_NE(esds, nullptr);
  EXPECT_EQ(esds->Body()[1], 21 + 106);
  track.config_length = AudioSampleEntry::kMaxEsdsConfigSize + 1;
  out.resize(GetInitSegmentSize(track));
  EXPECT_EQ(WriteInitSegment(track, out.data(), out.size()), 0u);

  track.config_length = 2;
  EXPECT_EQ(WriteInitSegment(track, out.data(), GetInitSegmentSize(track) - 1), 0u);
  EXPECT_EQ(WriteOneSampleMp4(track, config.data(), 10, out.data(), 20), 0u);
}

}  // namespace
