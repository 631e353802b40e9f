// The 'moov' writers of the MP4 export: the exact bytes of the fixed boxes,
// the tables as the export fills them, and the piecewise writer that must
// give the same bytes whatever buffer size it is driven with.
#include "dvr/dvr_export_boxes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t U32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }
uint64_t U64(const uint8_t* p) { return (uint64_t(U32(p)) << 32) | U32(p + 4); }
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

Bytes WriteAll(MoovBuilder& moov, uint32_t capacity) {
  Bytes out;
  Bytes buffer(capacity);
  for (int guard = 0; guard < 1000000; ++guard) {
    const uint32_t n = moov.Write(buffer.data(), capacity);
    if (n == 0) break;
    out.insert(out.end(), buffer.begin(), buffer.begin() + n);
  }
  return out;
}

struct Found {
  size_t offset;
  uint32_t size;
};

// Walks a box tree: every box by its path ("moov/trak/mdia/..."); the
// n-th box of the same path gets "#n" appended from the second on.
class Walker {
 public:
  explicit Walker(const Bytes& data) : data_(data) { Walk(0, data.size(), ""); }
  const Found& Get(const std::string& path) const {
    auto it = boxes_.find(path);
    if (it == boxes_.end()) {
      ADD_FAILURE() << "no box " << path;
      static Found none{0, 0};
      return none;
    }
    return it->second;
  }
  bool Has(const std::string& path) const { return boxes_.count(path) != 0; }
  bool ok = true;

 private:
  void Walk(size_t begin, size_t end, const std::string& prefix) {
    static const std::map<std::string, size_t> kContainers = {
        {"moov", 0}, {"trak", 0}, {"edts", 0}, {"mdia", 0}, {"minf", 0}, {"dinf", 0}, {"stbl", 0},
        {"dref", 8}, {"stsd", 8}, {"mp4a", 28}};
    size_t pos = begin;
    while (pos + 8 <= end) {
      const uint32_t size = U32(&data_[pos]);
      const std::string type(reinterpret_cast<const char*>(&data_[pos + 4]), 4);
      if (size < 8 || pos + size > end) {
        ok = false;
        return;
      }
      std::string path = prefix + type;
      std::string key = path;
      for (int n = 2; boxes_.count(key) != 0; ++n) key = path + "#" + std::to_string(n);
      boxes_[key] = {pos, size};
      auto container = kContainers.find(type);
      if (container != kContainers.end()) {
        const size_t skip = type == "dref" || type == "stsd" ? 8 : 0;
        Walk(pos + 8 + skip + (type == "mp4a" ? 28 : 0), pos + size, key + "/");
      }
      pos += size;
    }
    if (pos != end) ok = false;
  }
  const Bytes& data_;
  std::map<std::string, Found> boxes_;
};

// A movie like an export's: two video entries, an audio track with an
// empty edit, a few samples and chunks.
struct Movie {
  Movie() : moov(1000) {
    video = moov.AddVideoTrak(1000, 1280, 720);
    audio = moov.AddAudioTrak(48000);
    std::shared_ptr<uint8_t[]> avcc(new uint8_t[5]{1, 0x64, 0, 0x1f, 0xff});
    std::shared_ptr<uint8_t[]> hvcc(new uint8_t[3]{1, 2, 3});
    video->AddSampleEntry(1, 1280, 720, IsobmffFile::Code("avc1"), avcc, 5);
    video->AddSampleEntry(2, 640, 360, IsobmffFile::Code("hvc1"), hvcc, 3);
    const uint8_t asc[2] = {0x11, 0x90};
    audio->AddSampleEntry(1, 15, asc, 2);
  }
  void Fill(uint32_t video_samples, uint32_t audio_samples) {
    video->AddChunk(40, video_samples, 1);
    for (uint32_t i = 0; i < video_samples; ++i) video->AddSample(1000 + i, 40, i == 1 ? -80 : 80, i == 0);
    audio->AddChunk(1 << 20, audio_samples, 1);
    for (uint32_t i = 0; i < audio_samples; ++i) audio->AddSample(300 + i, 1024);
    audio->AddChunk(uint64_t(5) << 32, 1, 1);
    audio->AddSample(6, 1024);
    audio->SetEmptyEdit(21);
    moov.SetDuration(video_samples * 40);
    video->SetDuration(video_samples * 40);
    audio->SetDurations(video_samples * 40, (audio_samples + 1) * 1024);
  }
  MoovBuilder moov;
  std::shared_ptr<VideoTrak> video;
  std::shared_ptr<AudioTrak> audio;
};

TEST(DvrExportBoxes, FixedBoxesHaveTheirExactSizesAndFields) {
  Movie movie;
  movie.Fill(3, 4);
  const uint64_t announced = movie.moov.GetSize();
  const Bytes out = WriteAll(movie.moov, 1 << 20);
  ASSERT_EQ(out.size(), announced);
  Walker walk(out);
  ASSERT_TRUE(walk.ok);

  // mvhd: version 1, timescale, duration, next_track_ID 3 after two tracks.
  const Found& mvhd = walk.Get("moov/mvhd");
  EXPECT_EQ(mvhd.size, 120u);
  EXPECT_EQ(out[mvhd.offset + 8], 1);
  EXPECT_EQ(U32(&out[mvhd.offset + 28]), 1000u);
  EXPECT_EQ(U64(&out[mvhd.offset + 32]), 120u);
  EXPECT_EQ(U32(&out[mvhd.offset + 40]), 0x00010000u);
  EXPECT_EQ(U16(&out[mvhd.offset + 44]), 0x0100);
  EXPECT_EQ(U32(&out[mvhd.offset + 56 + 32]), 0x40000000u);
  EXPECT_EQ(U32(&out[mvhd.offset + 116]), 3u);

  struct TkhdCase {
    const char* path;
    uint32_t id;
    uint16_t volume, width, height;
  };
  for (const TkhdCase& c : {TkhdCase{"moov/trak/tkhd", 1, 0, 1280, 720}, TkhdCase{"moov/trak#2/tkhd", 2, 0x0100, 0, 0}}) {
    SCOPED_TRACE(c.path);
    const Found& tkhd = walk.Get(c.path);
    EXPECT_EQ(tkhd.size, 104u);
    EXPECT_EQ(U32(&out[tkhd.offset + 8]), 0x01000007u);
    EXPECT_EQ(U32(&out[tkhd.offset + 28]), c.id);
    EXPECT_EQ(U64(&out[tkhd.offset + 36]), 120u);
    EXPECT_EQ(U16(&out[tkhd.offset + 56]), c.volume);
    EXPECT_EQ(U16(&out[tkhd.offset + 96]), c.width);
    EXPECT_EQ(U16(&out[tkhd.offset + 100]), c.height);
  }

  const Found& mdhd = walk.Get("moov/trak#2/mdia/mdhd");
  EXPECT_EQ(mdhd.size, 44u);
  EXPECT_EQ(U32(&out[mdhd.offset + 28]), 48000u);
  EXPECT_EQ(U64(&out[mdhd.offset + 32]), 5u * 1024);
  EXPECT_EQ(U16(&out[mdhd.offset + 40]), 0x15C7);

  // The video edit list has one row; the audio one starts with the empty edit.
  const Found& velst = walk.Get("moov/trak/edts/elst");
  EXPECT_EQ(velst.size, 36u);
  EXPECT_EQ(U32(&out[velst.offset + 12]), 1u);
  const Found& aelst = walk.Get("moov/trak#2/edts/elst");
  EXPECT_EQ(aelst.size, 56u);
  EXPECT_EQ(U32(&out[aelst.offset + 12]), 2u);
  EXPECT_EQ(U64(&out[aelst.offset + 16]), 21u);
  EXPECT_EQ(U64(&out[aelst.offset + 24]), ~0ull);
  EXPECT_EQ(U16(&out[aelst.offset + 32]), 1);
  EXPECT_EQ(U64(&out[aelst.offset + 36]), 120u);
  EXPECT_EQ(U64(&out[aelst.offset + 44]), 0u);

  for (const auto& [path, handler, name] :
       {std::tuple{"moov/trak/mdia/hdlr", "vide", "VideoHandler"}, std::tuple{"moov/trak#2/mdia/hdlr", "soun", "SoundHandler"}}) {
    const Found& hdlr = walk.Get(path);
    EXPECT_EQ(hdlr.size, 45u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&out[hdlr.offset + 16]), 4), handler);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&out[hdlr.offset + 32]), 13), std::string(name, 13));
  }
  EXPECT_EQ(walk.Get("moov/trak/mdia/minf/vmhd").size, 20u);
  EXPECT_EQ(U32(&out[walk.Get("moov/trak/mdia/minf/vmhd").offset + 8]), 1u);
  EXPECT_EQ(walk.Get("moov/trak#2/mdia/minf/smhd").size, 16u);
  EXPECT_EQ(walk.Get("moov/trak/mdia/minf/dinf/dref").size, 28u);
  EXPECT_EQ(U32(&out[walk.Get("moov/trak/mdia/minf/dinf/dref/url ").offset + 8]), 1u);

  // Two sample entries in index order, each with its configuration box.
  const Found& stsd = walk.Get("moov/trak/mdia/minf/stbl/stsd");
  EXPECT_EQ(U32(&out[stsd.offset + 12]), 2u);
  const Found& avc1 = walk.Get("moov/trak/mdia/minf/stbl/stsd/avc1");
  const Found& hvc1 = walk.Get("moov/trak/mdia/minf/stbl/stsd/hvc1");
  EXPECT_LT(avc1.offset, hvc1.offset);
  EXPECT_EQ(avc1.size, 8u + 78 + 8 + 5);
  EXPECT_EQ(hvc1.size, 8u + 78 + 8 + 3);
  for (const Found* entry : {&avc1, &hvc1}) EXPECT_EQ(U16(&out[entry->offset + 14]), 1);
  EXPECT_EQ(U16(&out[avc1.offset + 32]), 1280);
  EXPECT_EQ(out[avc1.offset + 50], 12);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&out[avc1.offset + 51]), 12), "VideoHandler");
  EXPECT_EQ(U16(&out[avc1.offset + 84]), 0xFFFF);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&out[avc1.offset + 90]), 4), "avcC");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&out[hvc1.offset + 90]), 4), "hvcC");
  EXPECT_EQ(out[hvc1.offset + 96], 3);

  // Tables: one row per sample, never merged; sync only where asked.
  const Found& stts = walk.Get("moov/trak/mdia/minf/stbl/stts");
  EXPECT_EQ(U32(&out[stts.offset + 12]), 3u);
  EXPECT_EQ(U32(&out[stts.offset + 16]), 1u);
  EXPECT_EQ(U32(&out[stts.offset + 20]), 40u);
  const Found& stss = walk.Get("moov/trak/mdia/minf/stbl/stss");
  EXPECT_EQ(U32(&out[stss.offset + 12]), 1u);
  EXPECT_EQ(U32(&out[stss.offset + 16]), 1u);
  const Found& stsz = walk.Get("moov/trak/mdia/minf/stbl/stsz");
  EXPECT_EQ(U32(&out[stsz.offset + 12]), 0u);
  EXPECT_EQ(U32(&out[stsz.offset + 16]), 3u);
  EXPECT_EQ(U32(&out[stsz.offset + 24]), 1001u);
  const Found& aco64 = walk.Get("moov/trak#2/mdia/minf/stbl/co64");
  EXPECT_EQ(U32(&out[aco64.offset + 12]), 2u);
  EXPECT_EQ(U64(&out[aco64.offset + 24]), uint64_t(5) << 32);
  const Found& astsc = walk.Get("moov/trak#2/mdia/minf/stbl/stsc");
  EXPECT_EQ(U32(&out[astsc.offset + 12]), 2u);
  EXPECT_EQ(U32(&out[astsc.offset + 28]), 2u);  // second row: first_chunk 2
  EXPECT_FALSE(walk.Has("moov/trak/mdia/minf/stbl/stco"));
  EXPECT_FALSE(walk.Has("moov/trak#2/mdia/minf/stbl/ctts"));
  EXPECT_FALSE(walk.Has("moov/trak#2/mdia/minf/stbl/stss"));
}

TEST(DvrExportBoxes, NegativeCompositionOffsetsSwitchCttsToSignedRows) {
  for (const bool negative : {false, true}) {
    SCOPED_TRACE(negative);
    MoovBuilder moov(90000);
    auto video = moov.AddVideoTrak(90000, 16, 16);
    video->AddChunk(40, 2, 1);
    video->AddSample(10, 3000, 3000, true);
    video->AddSample(10, 3000, negative ? -3000 : 0, false);
    const uint64_t size = moov.GetSize();
    const Bytes out = WriteAll(moov, 4096);
    ASSERT_EQ(out.size(), size);
    Walker walk(out);
    const Found& ctts = walk.Get("moov/trak/mdia/minf/stbl/ctts");
    EXPECT_EQ(ctts.size, 12u + 4 + 16);
    EXPECT_EQ(out[ctts.offset + 8], negative ? 1 : 0);
    EXPECT_EQ(static_cast<int32_t>(U32(&out[ctts.offset + 28])), negative ? -3000 : 0);
  }
}

TEST(DvrExportBoxes, EsdsDescriptorLengthsFollowTheConfiguration) {
  struct Case {
    uint8_t codec;
    uint32_t config_length;
    uint8_t object_type;
  };
  for (const Case& c : {Case{15, 0, 0x40}, Case{15, 2, 0x40}, Case{15, 5, 0x40}, Case{4, 0, 0x6B}, Case{129, 0, 0x40}}) {
    SCOPED_TRACE(c.config_length);
    MoovBuilder moov(48000);
    auto audio = moov.AddAudioTrak(48000);
    const uint8_t config[5] = {0x12, 0x10, 0x56, 0xE5, 0x00};
    audio->AddSampleEntry(1, c.codec, config, c.config_length);
    const Bytes out = WriteAll(moov, 4096);
    Walker walk(out);
    ASSERT_TRUE(walk.ok);
    const Found& esds = walk.Get("moov/trak/mdia/minf/stbl/stsd/mp4a/esds");
    const uint32_t extra = c.config_length > 0 ? c.config_length + 5 : 0;
    EXPECT_EQ(esds.size, 12u + (c.config_length > 0 ? 37 + c.config_length : 32));
    const uint8_t* p = &out[esds.offset + 12];
    EXPECT_EQ(p[0], 0x03);
    EXPECT_EQ(p[4], 27 + extra);
    EXPECT_EQ(U16(p + 5), 1);  // ES_ID = track_ID
    EXPECT_EQ(p[8], 0x04);
    EXPECT_EQ(p[12], 13 + extra);
    EXPECT_EQ(p[13], c.object_type);
    EXPECT_EQ(p[14], 0x15);
    const uint8_t* sl = p + 26;
    if (c.config_length > 0) {
      EXPECT_EQ(p[26], 0x05);
      EXPECT_EQ(p[30], c.config_length);
      EXPECT_EQ(std::memcmp(p + 31, config, c.config_length), 0);
      sl = p + 31 + c.config_length;
    }
    EXPECT_EQ(sl[0], 0x06);
    EXPECT_EQ(sl[4], 1);
    EXPECT_EQ(sl[5], 2);
    const Found& mp4a = walk.Get("moov/trak/mdia/minf/stbl/stsd/mp4a");
    EXPECT_EQ(U16(&out[mp4a.offset + 24]), 2);
    EXPECT_EQ(U32(&out[mp4a.offset + 32]), 0xBB800000u);
  }
}

TEST(DvrExportBoxes, EmptyTracksWriteEveryTableWithCountZero) {
  MoovBuilder moov(1000);
  auto video = moov.AddVideoTrak(1000, 0, 0);
  auto audio = moov.AddAudioTrak(44100);
  const Bytes out = WriteAll(moov, 4096);
  ASSERT_EQ(out.size(), moov.GetSize());
  Walker walk(out);
  ASSERT_TRUE(walk.ok);
  for (const char* table : {"stts", "ctts", "stsc", "co64", "stss"}) {
    const Found& box = walk.Get(std::string("moov/trak/mdia/minf/stbl/") + table);
    EXPECT_EQ(box.size, 16u) << table;
    EXPECT_EQ(U32(&out[box.offset + 12]), 0u) << table;
  }
  for (const char* table : {"stts", "stsc", "co64"}) {
    EXPECT_EQ(walk.Get(std::string("moov/trak#2/mdia/minf/stbl/") + table).size, 16u) << table;
  }
  EXPECT_EQ(walk.Get("moov/trak#2/mdia/minf/stbl/stsz").size, 20u);
  EXPECT_EQ(U32(&out[walk.Get("moov/trak#2/mdia/minf/stbl/stsz").offset + 16]), 0u);
  // An empty edit grows the audio 'elst' by 20 bytes: the room the export
  // keeps in its announced length.
  const uint64_t before = moov.GetSize();
  audio->SetEmptyEdit(1);
  EXPECT_EQ(moov.GetSize(), before + 20);
}

TEST(DvrExportBoxes, PiecewiseWritesGiveTheSameBytesForEveryCapacity) {
  Movie movie;
  movie.Fill(57, 91);
  const Bytes whole = WriteAll(movie.moov, 1 << 20);
  ASSERT_EQ(whole.size(), movie.moov.GetSize());
  EXPECT_EQ(movie.moov.Write(nullptr, 1 << 20), 0u) << "a call after the end";
  // The largest header with its fixed payload is the 'mvhd'.
  const uint32_t smallest = 12 + 108;
  for (uint32_t capacity = smallest; capacity < 700; capacity += 7) {
    Movie again;
    again.Fill(57, 91);
    Bytes pieces;
    Bytes buffer(capacity);
    int calls = 0;
    for (; calls < 100000; ++calls) {
      const uint32_t n = again.moov.Write(buffer.data(), capacity);
      ASSERT_LE(n, capacity);
      if (n == 0) break;
      pieces.insert(pieces.end(), buffer.begin(), buffer.begin() + n);
    }
    ASSERT_EQ(pieces, whole) << "capacity " << capacity;
    EXPECT_GT(calls, 1);
  }
}

TEST(DvrExportBoxes, TableEstimatesMatchTheRowsAdded) {
  Movie movie;
  const uint64_t empty = movie.moov.GetSize();
  movie.Fill(10, 20);
  // Fill adds 1 video chunk of 10 samples and 2 audio chunks of 21 samples,
  // plus the 20-byte empty edit.
  EXPECT_EQ(movie.moov.GetSize(),
            empty + VideoTrak::EstimateTableSize(1, 10) + AudioTrak::EstimateTableSize(2, 21) + 20);
}

}  // namespace
