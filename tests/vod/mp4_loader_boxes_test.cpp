// The loader's edge cases on hand-built bytes: box order and sizes, sample
// entries, values read, limits, sample tables, and the media segment shapes.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "core/base/mapped_file.h"
#include "support/test_support.h"
#include "vod/mp4_box_bytes.h"
#include "vod/mp4_loader.h"
#include "vod/mp4_sample_cursor.h"

namespace {

using namespace vodtest;

struct Loaded {
  explicit Loaded(Bytes data) : bytes(std::move(data)) {}
  bool Init() {
    try {
      loader.LoadInit(MemoryMP4Source(bytes.data(), bytes.size()));
      return true;
    } catch (const InvalidFileformatMP4LoaderException&) {
      return false;
    }
  }
  bool Segment() {
    try {
      loader.LoadSegment(MemoryMP4Source(bytes.data(), bytes.size()));
      return true;
    } catch (const InvalidFileformatMP4LoaderException&) {
      return false;
    }
  }
  const MP4Moov<MemoryMP4Source>& Moov() const { return loader.GetMoov(); }
  Bytes bytes;
  MP4Loader loader;
};

struct InitCase {
  const char* name;
  std::function<Bytes()> build;
  bool loads;
  size_t video;
  size_t audio;
  std::function<void(const Loaded&)> check;
};

const InitCase kInitCases[] = {
    {"plain movie", [] { return Movie(Cat({VideoTrak(), AudioTrak()})); }, true, 1, 1,
     [](const Loaded& l) {
       const MP4Stsd& video = l.Moov().FirstVideoTrak()->Stsd();
       EXPECT_EQ(video.visual.codec, Mp4FourCC("avc1"));
       EXPECT_EQ(video.visual.width, 320);
       EXPECT_EQ(video.GetSpsCount(), 1);
       EXPECT_EQ(video.GetSpsList()[0].data[0], 0x67);
       EXPECT_EQ(l.Moov().FirstAudioTrak()->mdia.language, "und");
       EXPECT_EQ(l.Moov().FirstAudioTrak()->Stsd().aac_channel_configuration, 2);
     }},
    {"ftyp after moov", [] { return Cat({Box("moov", Cat({Mvhd(), VideoTrak()})), Ftyp()}); }, true, 1, 0, nullptr},
    {"ftyp without moov", [] { return Cat({Ftyp(), Box("free", {1, 2})}); }, true, 0, 0,
     [](const Loaded& l) { EXPECT_EQ(l.Moov().GetMatrix(), nullptr); }},
    {"no ftyp", [] { return Box("moov", Cat({Mvhd(), VideoTrak()})); }, false, 0, 0, nullptr},
    {"size-0 box before moov ends the walk",
     [] { return Cat({Ftyp(), Bytes{0, 0, 0, 0, 'f', 'r', 'e', 'e'}, Box("moov", Cat({Mvhd(), VideoTrak()}))}); },
     true, 0, 0, nullptr},
    {"size-0 mdat after moov is not visited",
     [] { return Cat({Movie(VideoTrak()), Bytes{0, 0, 0, 0, 'm', 'd', 'a', 't', 1, 2, 3}}); }, true, 1, 0, nullptr},
    {"64-bit size box before moov",
     [] { return Cat({Ftyp(), LargeBox("free", Bytes(20, 0)), Box("moov", Cat({Mvhd(), VideoTrak()}))}); }, true,
     1, 0, nullptr},
    {"size field of 4", [] { return Cat({Ftyp(), Bytes{0, 0, 0, 4, 'f', 'r', 'e', 'e'}}); }, false, 0, 0, nullptr},
    {"enca and text traks dropped",
     [] {
       return Movie(Cat({AudioTrak(AudioEntry("enca", Esds(2))), Trak("text", VisualEntry("avc1", AvcC())),
                         VideoTrak()}));
     },
     true, 1, 0, nullptr},
    {"two audio traks keep their order",
     [] { return Movie(Cat({AudioTrak(AudioEntry("mp4a", Esds(1))), AudioTrak(AudioEntry("mp4a", Esds(6))), VideoTrak()})); },
     true, 1, 2,
     [](const Loaded& l) {
       EXPECT_EQ(l.Moov().GetAudioTrak(0)->Stsd().aac_channel_configuration, 1);
       EXPECT_EQ(l.Moov().GetAudioTrak(1)->Stsd().aac_channel_configuration, 6);
     }},
    {"hev1 gives hvc1",
     [] {
       Bytes hvcc = {1, 0x01, 0x60, 0, 0, 0, 0x90, 0, 0, 0, 0, 0, 93, 0xF0, 0, 0xFC, 0xFD, 0xF8, 0xF8, 0, 0, 0x0F, 0};
       return Movie(VideoTrak(VisualEntry("hev1", Box("hvcC", hvcc))));
     },
     true, 1, 0,
     [](const Loaded& l) {
       const MP4Stsd& stsd = l.Moov().FirstVideoTrak()->Stsd();
       EXPECT_EQ(stsd.visual.codec, Mp4FourCC("hvc1"));
       EXPECT_EQ(stsd.visual.hvcc.codec_string, "hvc1.1.6.L93.90");
       EXPECT_EQ(stsd.visual.hvcc.length, 23u);
     }},
    {"encv with avcC gives avc1", [] { return Movie(VideoTrak(VisualEntry("encv", Cat({Box("sinf", {}), AvcC()})))); },
     true, 1, 0, [](const Loaded& l) { EXPECT_EQ(l.Moov().FirstVideoTrak()->Stsd().visual.codec, Mp4FourCC("avc1")); }},
    {"avc1 without avcC: codec 0", [] { return Movie(VideoTrak(VisualEntry("avc1", Box("pasp", Bytes(8, 0))))); },
     true, 1, 0, [](const Loaded& l) { EXPECT_EQ(l.Moov().FirstVideoTrak()->Stsd().visual.codec, 0u); }},
    {"mp4v dropped", [] { return Movie(VideoTrak(VisualEntry("mp4v", {}))); }, true, 0, 0, nullptr},
    {"frame count 2 dropped", [] { return Movie(VideoTrak(VisualEntry("avc1", AvcC(), 2))); }, true, 0, 0, nullptr},
    {"mdhd language 0: empty",
     [] { return Movie(Trak("soun", AudioEntry("mp4a", Esds(2)), Tables(), 0)); }, true, 0, 1,
     [](const Loaded& l) { EXPECT_EQ(l.Moov().FirstAudioTrak()->mdia.language, ""); }},
    {"esds channel configuration 7 is 8", [] { return Movie(AudioTrak(AudioEntry("mp4a", Esds(7)))); }, true, 0, 1,
     [](const Loaded& l) {
       const MP4Stsd& stsd = l.Moov().FirstAudioTrak()->Stsd();
       EXPECT_EQ(stsd.aac_channel_configuration, 8);
       EXPECT_EQ(stsd.aac_object_type, 2);
       EXPECT_EQ(stsd.aac_frequency_index, 4);
     }},
    {"200-byte DecoderSpecificInfo keeps 128", [] { return Movie(AudioTrak(AudioEntry("mp4a", Esds(2, 200)))); },
     true, 0, 1,
     [](const Loaded& l) {
       const CodecInfo info = l.Moov().FirstAudioTrak()->Stsd().GetCodecInfo();
       EXPECT_EQ(info.length, 128u);
       EXPECT_EQ(info.data[127], 0x5A);
     }},
    {"dac3 fscod 3 is 48000, acmod 7 with LFE is 15",
     [] { return Movie(AudioTrak(AudioEntry("ac-3", Dac3(3, 7, 1)))); }, true, 0, 1,
     [](const Loaded& l) {
       const MP4Stsd& stsd = l.Moov().FirstAudioTrak()->Stsd();
       EXPECT_TRUE(stsd.ac3);
       EXPECT_EQ(stsd.GetAc3SampleRate(), 48000u);
       EXPECT_EQ(stsd.GetAc3ChannelCode(), 15u);
     }},
    {"dac3 fscod 1 is 44100", [] { return Movie(AudioTrak(AudioEntry("ac-3", Dac3(1, 2, 0)))); }, true, 0, 1,
     [](const Loaded& l) {
       EXPECT_EQ(l.Moov().FirstAudioTrak()->Stsd().GetAc3SampleRate(), 44100u);
       EXPECT_EQ(l.Moov().FirstAudioTrak()->Stsd().GetAc3ChannelCode(), 4u);
     }},
    {"ac-3 without dac3 dropped", [] { return Movie(AudioTrak(AudioEntry("ac-3", Esds(2)))); }, true, 0, 0, nullptr},
    {"avcC ending at byte 4096 loads", [] { return Movie(VideoTrak(VisualEntry("avc1", AvcC(4096)))); }, true, 1, 0,
     [](const Loaded& l) {
       const MP4AvcC& avcc = l.Moov().FirstVideoTrak()->Stsd().visual.avcc;
       EXPECT_EQ(avcc.record_length, 4096u);
       EXPECT_EQ(avcc.pps[0].data + avcc.pps[0].length, avcc.record + 4096);
     }},
    {"avcC ending at byte 4097 dropped",
     [] { return Movie(Cat({VideoTrak(VisualEntry("avc1", AvcC(4097))), AudioTrak()})); }, true, 0, 1, nullptr},
    {"qt brand: version 1 sound description, esds 16 bytes on",
     [] {
       return Cat({Ftyp("qt  "), Box("moov", Cat({Mvhd(), AudioTrak(AudioEntry("mp4a", Esds(2), 1, 16))}))});
     },
     true, 0, 1, [](const Loaded& l) { EXPECT_TRUE(l.Moov().FirstAudioTrak()->Stsd().aac); }},
    {"the same bytes without the qt brand dropped",
     [] { return Movie(AudioTrak(AudioEntry("mp4a", Esds(2), 1, 16))); }, true, 0, 0, nullptr},
    {"qt wave holding the esds",
     [] {
       return Cat({Ftyp("qt  "), Box("moov", Cat({Mvhd(), AudioTrak(AudioEntry("mp4a", Box("wave", Cat({Box("frma", {'m', 'p', '4', 'a'}), Esds(2)})), 1, 16))}))});
     },
     true, 0, 1, nullptr},
    {"stts count of 2^30 in a short box dropped",
     [] {
       Tables tables;
       tables.stts = Table("stts", 1u << 30, {0, 0, 0, 3, 0, 0, 0, 40});
       return Movie(Cat({Trak("vide", VisualEntry("avc1", AvcC()), tables), AudioTrak()}));
     },
     true, 0, 1, nullptr},
    {"stsz constant size 1000, 500 samples: no table",
     [] {
       Tables tables;
       tables.stsz = FullBox("stsz", 0, 0, {0, 0, 0x03, 0xE8, 0, 0, 0x01, 0xF4});
       return Cat({Movie(Trak("vide", VisualEntry("avc1", AvcC()), tables)), Box("mdat", Bytes(500000, 0))});
     },
     true, 1, 0,
     [](const Loaded& l) {
       const auto& stsz = l.Moov().FirstVideoTrak()->Stbl().stsz;
       EXPECT_EQ(stsz.constant_size, 1000u);
       EXPECT_EQ(stsz.sample_count, 500u);
       EXPECT_EQ(stsz.GetSampleSize(499), 1000u);
       EXPECT_THROW(stsz.GetSampleSize(500), InvalidFileformatMP4LoaderException);
     }},
    {"stsz constant size 1 with 2^32-1 samples dropped",
     [] {
       Tables tables;
       tables.stsz = FullBox("stsz", 0, 0, {0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF});
       return Movie(Cat({Trak("vide", VisualEntry("avc1", AvcC()), tables), AudioTrak()}));
     },
     true, 0, 1, nullptr},
    {"stsz table of 500 needs 2000 bytes",
     [] {
       Tables tables;
       Bytes p = {0, 0, 0, 0, 0, 0, 0x01, 0xF4};
       p.resize(p.size() + 1999, 0);
       tables.stsz = FullBox("stsz", 0, 0, p);
       return Movie(Cat({Trak("vide", VisualEntry("avc1", AvcC()), tables), AudioTrak()}));
     },
     true, 0, 1, nullptr},
    {"co64 entry near 2^64 is refused by GetData, not followed",
     [] {
       Tables tables;
       tables.stco = Table("co64", 1, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0});
       return Movie(Trak("vide", VisualEntry("avc1", AvcC()), tables));
     },
     true, 1, 0,
     [](const Loaded& l) {
       MP4SampleCursor cursor(*l.Moov().FirstVideoTrak());
       Mp4Sample sample;
       ASSERT_TRUE(cursor.Next(sample));
       EXPECT_EQ(sample.position, 0xFFFFFFFFFFFFFFF0ull);
       EXPECT_THROW(l.loader.GetData(sample.position, sample.size), InvalidFileformatMP4LoaderException);
       EXPECT_THROW(l.loader.ReadU32At(0xFFFFFFFFFFFFFFFEull), InvalidFileformatMP4LoaderException);
     }},
};

TEST(Mp4LoaderBoxes, InitCases) {
  for (const InitCase& c : kInitCases) {
    SCOPED_TRACE(c.name);
    Loaded l(c.build());
    ASSERT_EQ(l.Init(), c.loads);
    if (!c.loads) continue;
    EXPECT_EQ(l.Moov().video.size(), c.video);
    EXPECT_EQ(l.Moov().audio.size(), c.audio);
    if (c.check) c.check(l);
  }
}

// The three samples of Tables in one chunk at 1000, and the cursor saved
// and resumed between them.
TEST(Mp4LoaderBoxes, CursorWalksAndResumes) {
  Tables tables;
  tables.stts = Table("stts", 2, {0, 0, 0, 1, 0, 0, 0, 40, 0, 0, 0, 2, 0, 0, 0, 50});
  tables.stsc = Table("stsc", 2, {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 1});
  tables.stco = Table("stco", 2, {0, 0, 0x03, 0xE8, 0, 0, 0x07, 0xD0});
  const Bytes ctts = Table("ctts", 1, {0, 0, 0, 3, 0, 0, 0, 80});
  const Bytes stss = Table("stss", 1, {0, 0, 0, 3});
  const Bytes stbl = Box("stbl", Cat({Stsd(VisualEntry("avc1", AvcC())), tables.stts, ctts, stss, tables.stsc,
                                      tables.stsz, tables.stco}));
  const Bytes trak = Box("trak", Cat({Tkhd(), Box("mdia", Cat({Box("minf", stbl), Mdhd(), Hdlr("vide")}))}));
  Loaded l(Movie(trak));
  ASSERT_TRUE(l.Init());
  // minf came before mdhd and hdlr and was still read.
  ASSERT_EQ(l.Moov().video.size(), 1u);
  const auto& track = *l.Moov().FirstVideoTrak();
  MP4SampleCursor cursor(track);
  Mp4Sample s;
  const Mp4Sample expected[] = {{0, 80, 10, 1000, false}, {40, 80, 20, 2000, false}, {90, 80, 30, 2020, true}};
  std::vector<std::pair<Mp4TableCursor, uint64_t>> saved;
  for (const Mp4Sample& e : expected) {
    saved.push_back({cursor.Save(), cursor.DecodeTime()});
    ASSERT_TRUE(cursor.Next(s));
    EXPECT_EQ(s.decode_time, e.decode_time);
    EXPECT_EQ(s.composition_offset, e.composition_offset);
    EXPECT_EQ(s.size, e.size);
    EXPECT_EQ(s.position, e.position);
    EXPECT_EQ(s.sync, e.sync);
  }
  EXPECT_FALSE(cursor.Next(s));
  // Resumed at each sample, a cursor goes on exactly as the first did.
  for (uint32_t start = 0; start < 3; ++start) {
    MP4SampleCursor resumed(track, saved[start].first, start, saved[start].second);
    for (uint32_t i = start; i < 3; ++i) {
      ASSERT_TRUE(resumed.Next(s));
      EXPECT_EQ(s.decode_time, expected[i].decode_time);
      EXPECT_EQ(s.position, expected[i].position);
      EXPECT_EQ(s.sync, expected[i].sync);
    }
    EXPECT_FALSE(resumed.Next(s));
  }
  // The table accessors refuse indexes past the count and the other kind.
  uint32_t a, b, c;
  EXPECT_THROW(track.Stbl().stts.GetEntryPair(2, a, b), InvalidFileformatMP4LoaderException);
  EXPECT_THROW(track.Stbl().stsc.GetStscEntry(2, a, b, c), InvalidFileformatMP4LoaderException);
  uint64_t wide;
  EXPECT_THROW(track.Stbl().chunk_offsets.GetChunkOffset64(0, wide), InvalidFileformatMP4LoaderException);
}

// Runs of every length: an stts and a ctts entry of no samples, chunks of
// 3, 1, 1 and then 2 samples over three stsc entries, sync samples 1, 5 and
// 9. Walked once straight (values and saved cursors checked), then resumed
// at every sample: the resumed walk yields the same samples and saves the
// same cursors, in the 32-bit stco and the 64-bit co64 form.
TEST(Mp4LoaderBoxes, CursorResumesAcrossRunEnds) {
  auto pairs = [](std::initializer_list<std::pair<uint32_t, uint32_t>> entries) {
    Bytes b;
    for (const auto& e : entries) {
      Put32(b, e.first);
      Put32(b, e.second);
    }
    return b;
  };
  for (const bool co64 : {false, true}) {
    SCOPED_TRACE(co64 ? "co64" : "stco");
    const uint64_t high = co64 ? (uint64_t(1) << 32) : 0;
    Tables tables;
    tables.stts = Table("stts", 4, pairs({{3, 10}, {0, 99}, {4, 20}, {5, 30}}));
    Bytes stsc;
    for (const uint32_t word : {1u, 3u, 1u, 2u, 1u, 1u, 4u, 2u, 1u}) Put32(stsc, word);
    tables.stsc = Table("stsc", 3, stsc);
    Bytes stsz = {0, 0, 0, 0};
    Put32(stsz, 12);
    for (uint32_t i = 1; i <= 12; ++i) Put32(stsz, i);
    tables.stsz = FullBox("stsz", 0, 0, stsz);
    Bytes offsets;
    for (uint64_t chunk = 1; chunk <= 7; ++chunk) {
      if (co64) {
        Put64(offsets, high + chunk * 1000);
      } else {
        Put32(offsets, uint32_t(chunk * 1000));
      }
    }
    tables.stco = Table(co64 ? "co64" : "stco", 7, offsets);
    const Bytes ctts = Table("ctts", 5, pairs({{2, 5}, {1, 7}, {0, 1}, {4, 9}, {5, 11}}));
    const Bytes stss = Table("stss", 3, {0, 0, 0, 1, 0, 0, 0, 5, 0, 0, 0, 9});
    const Bytes stbl = Box("stbl", Cat({Stsd(VisualEntry("avc1", AvcC())), tables.stts, ctts, stss, tables.stsc,
                                        tables.stsz, tables.stco}));
    const Bytes trak = Box("trak", Cat({Tkhd(), Box("mdia", Cat({Mdhd(), Hdlr("vide"), Box("minf", stbl)}))}));
    Loaded l(Movie(trak));
    ASSERT_TRUE(l.Init());
    ASSERT_EQ(l.Moov().video.size(), 1u);
    const auto& track = *l.Moov().FirstVideoTrak();

    const Mp4Sample expected[] = {
        {0, 5, 1, 1000, true},    {10, 5, 2, 1001, false},  {20, 7, 3, 1003, false},  {30, 9, 4, 2000, false},
        {50, 9, 5, 3000, true},   {70, 9, 6, 4000, false},  {90, 9, 7, 4006, false},  {110, 11, 8, 5000, false},
        {140, 11, 9, 5008, true}, {170, 11, 10, 6000, false}, {200, 11, 11, 6010, false}, {230, 11, 12, 7000, false},
    };
    std::vector<Mp4TableCursor> saves;
    MP4SampleCursor cursor(track);
    Mp4Sample s;
    for (const Mp4Sample& e : expected) {
      saves.push_back(cursor.Save());
      ASSERT_TRUE(cursor.Next(s));
      EXPECT_EQ(s.decode_time, e.decode_time);
      EXPECT_EQ(s.composition_offset, e.composition_offset);
      EXPECT_EQ(s.size, e.size);
      EXPECT_EQ(s.position, high + e.position);
      EXPECT_EQ(s.sync, e.sync);
    }
    saves.push_back(cursor.Save());
    EXPECT_FALSE(cursor.Next(s));
    EXPECT_EQ(cursor.Save(), saves.back());
    // Entries used up are left as they are until the next sample needs the
    // next one; a full chunk moves on at once, to the next stsc entry where
    // that one starts.
    EXPECT_EQ(saves[3], (Mp4TableCursor{3, 0, 1, 1, 1, 0, 2, 0}));
    EXPECT_EQ(saves[6], (Mp4TableCursor{3, 2, 3, 3, 2, 1, 4, 6}));
    EXPECT_EQ(saves[12], (Mp4TableCursor{5, 3, 5, 4, 2, 1, 7, 12}));

    for (uint32_t start = 0; start < 12; ++start) {
      SCOPED_TRACE(start);
      MP4SampleCursor resumed(track, saves[start], start, expected[start].decode_time);
      for (uint32_t i = start; i < 12; ++i) {
        EXPECT_EQ(resumed.Save(), saves[i]) << i;
        ASSERT_TRUE(resumed.Next(s));
        EXPECT_EQ(s.decode_time, expected[i].decode_time);
        EXPECT_EQ(s.composition_offset, expected[i].composition_offset);
        EXPECT_EQ(s.position, high + expected[i].position);
        EXPECT_EQ(s.sync, expected[i].sync);
      }
      EXPECT_FALSE(resumed.Next(s));
      EXPECT_EQ(resumed.Save(), saves[12]);
    }
  }
}

struct SegmentCase {
  const char* name;
  std::function<void(Segment&)> change;
  bool loads;
  std::function<void(const Loaded&)> check;
};

const SegmentCase kSegmentCases[] = {
    {"styp, sidx, moof, mdat", [](Segment&) {}, true,
     [](const Loaded& l) {
       EXPECT_EQ(l.loader.GetSidx().timescale, 90000u);
       EXPECT_EQ(l.loader.GetSidx().earliest_presentation_time, 180000u);
       EXPECT_EQ(l.loader.GetSidx().subsegment_duration, 2000u);
       EXPECT_EQ(l.loader.GetMoof().GetMfhd().sequence_number, 7u);
       EXPECT_EQ(l.loader.GetMoof().traf.base_media_decode_time, 5000u);
       const auto& run = l.loader.GetMoof().traf.run;
       EXPECT_EQ(run.stride, 12u);
       uint32_t d, s, c = 0;
       run.GetEntry(1, d, s, c);
       EXPECT_EQ(d, 1000u);
       EXPECT_EQ(s, 4u);
       EXPECT_EQ(c, 2001u);
       const uint64_t payload = l.loader.GetMdat().payload_offset;
       EXPECT_EQ(l.bytes[payload], 0xAB);
       EXPECT_EQ(payload + 8, l.bytes.size());
     }},
    {"without styp", [](Segment& s) { s.styp = false; }, true, nullptr},
    {"a free box at the top", [](Segment& s) { s.extra_free = true; }, false, nullptr},
    {"without sidx", [](Segment& s) { s.sidx = false; }, false, nullptr},
    {"sidx version 0", [](Segment& s) { s.sidx_version = 0; }, false, nullptr},
    {"sidx with two references", [](Segment& s) { s.references = 2; }, false, nullptr},
    {"sidx first offset 8", [](Segment& s) { s.first_offset = 8; }, false, nullptr},
    {"sidx reference type 1", [](Segment& s) { s.reference_type = 1; }, false, nullptr},
    {"sidx SAP word 0x80000000", [](Segment& s) { s.sap = 0x80000000u; }, false, nullptr},
    {"trun with per-sample flags", [](Segment& s) { s.trun_flags = 0x000701; }, false, nullptr},
    {"trun first-sample flags not 0",
     [](Segment& s) {
       s.trun_flags = 0x000305;
       s.first_sample_flags = 0x02000000;
     },
     false, nullptr},
    {"8-byte run leaves the offset untouched", [](Segment& s) { s.trun_flags = 0x000301; }, true,
     [](const Loaded& l) {
       const auto& run = l.loader.GetMoof().traf.run;
       EXPECT_EQ(run.stride, 8u);
       uint32_t d, s, c = 77;
       run.GetEntry(1, d, s, c);
       EXPECT_EQ(c, 77u);
     }},
    {"tfhd track 2", [](Segment& s) { s.track = 2; }, false, nullptr},
    {"two trafs keep the second", [](Segment& s) { s.second_traf = true; }, true,
     [](const Loaded& l) {
       EXPECT_EQ(l.loader.GetMoof().traf.base_media_decode_time, 9000u);
       EXPECT_EQ(l.loader.GetMoof().traf.run.sample_count, 1u);
     }},
    {"no tfdt", [](Segment& s) { s.tfdt = false; }, true,
     [](const Loaded& l) { EXPECT_EQ(l.loader.GetMoof().traf.base_media_decode_time, 0u); }},
    {"an empty run", [](Segment& s) { s.samples = 0; }, true,
     [](const Loaded& l) {
       uint32_t d, s, c;
       EXPECT_THROW(l.loader.GetMoof().traf.run.GetEntry(0, d, s, c), InvalidFileformatMP4LoaderException);
     }},
    {"64-bit mdat", [](Segment& s) { s.large_mdat = true; }, true,
     [](const Loaded& l) {
       EXPECT_EQ(l.loader.GetMdat().payload_offset, l.loader.GetMdat().cursor.GetStart() + 16);
     }},
};

TEST(Mp4LoaderBoxes, SegmentShapes) {
  for (const SegmentCase& c : kSegmentCases) {
    SCOPED_TRACE(c.name);
    Segment segment;
    c.change(segment);
    Loaded l(segment.Build());
    ASSERT_EQ(l.Segment(), c.loads);
    if (c.check) c.check(l);
  }
}

TEST(Mp4LoaderBoxes, RunCountBeyondItsBoxIsRefused) {
  Segment segment;
  Bytes bytes = segment.Build();
  // The trun's sample count, raised past what the box holds.
  for (size_t i = 0; i + 8 < bytes.size(); ++i) {
    if (memcmp(&bytes[i], "trun", 4) == 0) {
      bytes[i + 8] = 0x40;
      break;
    }
  }
  Loaded l(bytes);
  EXPECT_FALSE(l.Segment());
}

// An init segment and then a media segment on one loader: the tracks keep
// reading the init segment's bytes, the run the segment's; a second init
// load starts from an empty movie.
TEST(Mp4LoaderBoxes, InitThenSegmentOnOneLoader) {
  const Bytes init = Movie(VideoTrak());
  const Bytes media = Segment().Build();
  MP4Loader loader;
  loader.LoadInit(MemoryMP4Source(init.data(), init.size()));
  loader.LoadSegment(MemoryMP4Source(media.data(), media.size()));
  ASSERT_EQ(loader.GetMoov().video.size(), 1u);
  MP4SampleCursor cursor(*loader.GetMoov().FirstVideoTrak());
  Mp4Sample sample;
  uint32_t count = 0;
  while (cursor.Next(sample)) ++count;
  EXPECT_EQ(count, 3u);
  uint32_t entries = 0, delta = 0;
  loader.GetMoov().FirstVideoTrak()->Stbl().stts.GetEntryPair(0, entries, delta);
  EXPECT_EQ(entries, 3u);
  EXPECT_EQ(delta, 40u);
  uint32_t d, z, c;
  loader.GetMoof().traf.run.GetEntry(1, d, z, c);
  EXPECT_EQ(c, 2001u);
  loader.LoadInit(MemoryMP4Source(init.data(), init.size()));
  EXPECT_EQ(loader.GetMoov().video.size(), 1u);
}

TEST(Mp4LoaderBoxes, ExceptionsStayOutsideTheStandardFamily) {
  static_assert(!std::is_base_of_v<std::exception, LoadNextChunkException>);
  static_assert(std::is_base_of_v<BaseMP4LoaderException, LoadNextChunkException>);
  const LoadNextChunkException e(42);
  EXPECT_EQ(e.fragment, 42u);
}

}  // namespace

namespace {

// A mapped range of a file is a source of its own: offsets count from the
// range's first byte.
TEST(Mp4LoaderBoxes, MappedRegionSource) {
  test::TempDir dir;
  const Bytes movie = Movie(VideoTrak());
  std::string content(5000, 'x');
  content.append(movie.begin(), movie.end());
  test::WriteFile(dir.File("padded.mp4"), content);
  const auto region = MapFileRegion(dir.File("padded.mp4"), MapLength(movie.size()), MapOffset(5000));
  ASSERT_NE(region, nullptr);
  MP4Loader loader;
  loader.LoadInit(MemoryMP4Source(*region));
  ASSERT_EQ(loader.GetMoov().video.size(), 1u);
  uint32_t count, delta;
  loader.GetMoov().FirstVideoTrak()->Stbl().stts.GetEntryPair(0, count, delta);
  EXPECT_EQ(delta, 40u);
}

}  // namespace

namespace {

// One edit: duration (movie timescale 1000), media time (track timescale
// 90000; -1 is an empty edit), rate as 16.16.
struct Edit {
  uint64_t duration;
  int64_t media_time;
  uint32_t rate = 0x00010000;
};

// An elst of version 0 or 1 holding edits, with its count field given
// apart so a count the box cannot hold can be written.
Bytes Elst(uint8_t version, uint32_t count, const std::vector<Edit>& edits) {
  Bytes p;
  Put32(p, count);
  for (const Edit& e : edits) {
    if (version == 1) {
      Put64(p, e.duration);
      Put64(p, uint64_t(e.media_time));
    } else {
      Put32(p, uint32_t(e.duration));
      Put32(p, uint32_t(e.media_time));
    }
    Put32(p, e.rate);
  }
  return Box("edts", FullBox("elst", version, 0, p));
}

Bytes Elst(uint8_t version, const std::vector<Edit>& edits) { return Elst(version, uint32_t(edits.size()), edits); }

struct ElstCase {
  const char* name;
  Bytes edts;
  uint64_t empty_duration;
  uint64_t media_time;
};

}  // namespace

// Whatever the edit list holds, the track loads; what is applied is the
// empty edits before the first media edit and that edit's media time.
TEST(Mp4LoaderBoxes, EditListCases) {
  const ElstCase cases[] = {
      {"no edit list", {}, 0, 0},
      {"v0 one media edit (a B-frame delay)", Elst(0, {{4000, 7200}}), 0, 7200},
      {"v1 one media edit beyond 32 bits", Elst(1, {{4000, int64_t(1) << 33}}), 0, uint64_t(1) << 33},
      {"v0 empty edit then media from 0", Elst(0, {{2000, -1}, {4000, 0}}), 2000, 0},
      {"v1 empty edit then media", Elst(1, {{uint64_t(5) << 32, -1}, {4000, 3600}}), uint64_t(5) << 32, 3600},
      {"two empty edits add up", Elst(0, {{200, -1}, {300, -1}, {4000, 7200}}), 500, 7200},
      {"only an empty edit", Elst(0, {{1500, -1}}), 1500, 0},
      {"several media edits: the first one", Elst(0, {{1000, 1800}, {3000, 90000}}), 0, 1800},
      {"rate 2 media edit is still where presentation starts", Elst(0, {{4000, 3600, 0x00020000}}), 0, 3600},
      {"dwell edit (rate 0)", Elst(1, {{500, -1}, {1000, 9000, 0}}), 500, 9000},
      {"empty list", Elst(0, {}), 0, 0},
      {"count beyond the box: not applied", Elst(0, 3, {{2000, -1}, {4000, 7200}}), 0, 0},
      {"count of 2^30 in a short box: not applied", Elst(1, 1u << 30, {{4000, 7200}}), 0, 0},
      {"v0 entry size read as v1: not applied", [] {
         Bytes e = Elst(0, {{2000, -1}, {4000, 7200}});
         e[16] = 1;  // the elst version byte: two 12-byte entries are not two of 20
         return e;
       }(), 0, 0},
      {"version 2: not applied", [] {
         Bytes e = Elst(0, {{4000, 7200}});
         e[16] = 2;
         return e;
       }(), 0, 0},
      {"media time below -1: not applied", Elst(0, {{2000, -1}, {4000, -2}}), 0, 0},
  };
  for (const ElstCase& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded loaded(Movie(Cat({Trak("vide", VisualEntry("avc1", AvcC()), Tables(), 0x55C4, c.edts), AudioTrak()})));
    ASSERT_TRUE(loaded.Init());
    ASSERT_EQ(loaded.Moov().video.size(), 1u);
    ASSERT_EQ(loaded.Moov().audio.size(), 1u);
    const MP4Edts& edts = loaded.Moov().FirstVideoTrak()->edts;
    EXPECT_EQ(edts.empty_duration, c.empty_duration);
    EXPECT_EQ(edts.media_time, c.media_time);
  }
}
