// The size property of every box class: for each configuration, the static
// size function equals the bytes Write returns and the size field written,
// and every box of a tree ends with its running size equal to its own size
// field. Each output is an exact-size heap block, so the sanitizer build
// also catches a static size that falls short of the bytes written.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <numeric>

#include "formats/cenc_test_entry.h"
#include "formats/isobmff_encryption.h"
#include "formats/isobmff_init.h"
#include "formats/isobmff_segment.h"
#include "formats/isobmff_test_trees.h"
#include "formats/mp4_box_tree.h"

namespace {

using namespace Dash::ISOBMFF;
using test::StsdChain;
using test::TestEncryptionEntry;

std::string TypeName(uint32_t type) {
  const char name[4] = {char(type >> 24), char(type >> 16), char(type >> 8), char(type)};
  return std::string(name, 4);
}

const test::Mp4Box* FindType(const std::vector<test::Mp4Box>& boxes, const std::string& type) {
  for (const auto& box : boxes) {
    if (box.type == type) return &box;
    if (const test::Mp4Box* found = FindType(box.children, type)) return found;
  }
  return nullptr;
}

// Writes box into an exact heap block of static_size bytes and checks the
// property for it and for each of inner (found by type in the output).
void ExpectSizes(Box& box, uint64_t static_size, std::initializer_list<const Box*> inner = {}) {
  SCOPED_TRACE(TypeName(box.GetType()));
  ASSERT_GE(static_size, 8u);
  std::unique_ptr<uint8_t[]> out(new uint8_t[static_size]);
  const uint32_t written = box.Write(out.get());
  EXPECT_EQ(written, static_size);
  EXPECT_EQ(test::Be32(out.get()), static_size);
  EXPECT_EQ(box.GetCurrentSize(), static_size);
  const auto parsed = test::ParseBoxes(out.get(), static_size);
  ASSERT_EQ(parsed.size(), 1u);
  for (const Box* child : inner) {
    const test::Mp4Box* found = FindType(parsed[0].children, TypeName(child->GetType()));
    ASSERT_NE(found, nullptr) << TypeName(child->GetType());
    EXPECT_EQ(child->GetCurrentSize(), found->size) << TypeName(child->GetType());
  }
}

// The first of boxes of a type.
const Box* FindBox(const std::vector<const Box*>& boxes, uint32_t type) {
  for (const Box* box : boxes) {
    if (box->GetType() == type) return box;
  }
  ADD_FAILURE() << "no " << TypeName(type);
  static const Styp none(0, nullptr, 0);
  return &none;
}

// A tree written by its owner into an exact block: the whole and each box.
template <typename Tree>
void ExpectTreeSizes(Tree& tree, uint64_t static_size, const std::vector<const Box*>& boxes) {
  std::unique_ptr<uint8_t[]> out(new uint8_t[static_size]);
  EXPECT_EQ(tree.Write(out.get()), static_size);
  EXPECT_EQ(test::Be32(out.get()), static_size);
  const auto parsed = test::ParseBoxes(out.get(), static_size);
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(boxes[0]->GetCurrentSize(), static_size);
  for (const Box* box : boxes) {
    const std::string type = TypeName(box->GetType());
    const test::Mp4Box* found = type == parsed[0].type ? &parsed[0] : FindType(parsed[0].children, type);
    ASSERT_NE(found, nullptr) << type;
    EXPECT_EQ(box->GetCurrentSize(), found->size) << type;
  }
}

const uint8_t kBytes[256] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
const uint32_t kSchemes[] = {kSchemeCenc, kSchemeCbcs};

TEST(IsobmffSizes, BrandBoxesAndMdat) {
  const uint32_t brands[12] = {FourCC("isom"), FourCC("dash")};
  for (const uint32_t count : {0u, 2u, 3u, 10u, 11u, 12u}) {
    Ftyp ftyp(FourCC("isom"), brands, count);
    ExpectSizes(ftyp, Ftyp::GetSize(count));
    Styp styp(FourCC("msdh"), brands, count);
    ExpectSizes(styp, Styp::GetSize(count));
  }
  for (const uint32_t length : {0u, 1u, 200u}) {
    std::unique_ptr<uint8_t[]> out(new uint8_t[Mdat::GetSize(length)]);
    Mdat mdat(out.get());
    mdat.Append(kBytes, length / 2);
    std::memset(mdat.AppendSpace(length - length / 2), 0, length - length / 2);
    EXPECT_EQ(mdat.Write(out.get()), Mdat::GetSize(length));
    EXPECT_EQ(test::Be32(out.get()), Mdat::GetSize(length));
    EXPECT_EQ(mdat.GetCurrentSize(), Mdat::GetSize(length));
  }
}

TEST(IsobmffSizes, MovieBoxes) {
  const uint8_t matrix[36] = {0, 1};
  for (const uint8_t* m : {static_cast<const uint8_t*>(nullptr), matrix}) {
    StsdChain chain;
    Mvhd mvhd(chain.moov, 1000, m);
    ExpectSizes(mvhd, Mvhd::GetSize());
    Tkhd tkhd(chain.trak, 640, 360, m, 1);
    ExpectSizes(tkhd, Tkhd::GetSize());
  }
  for (const bool video : {false, true}) {
    StsdChain chain;
    Mvex mvex(chain.moov);
    Mehd mehd(mvex, 0x123456789ull);
    Trex trex(mvex, video);
    ExpectSizes(mvex, Mvex::GetSize(), {&mehd, &trex});
    EXPECT_EQ(mehd.GetCurrentSize(), Mehd::GetSize());
    EXPECT_EQ(trex.GetCurrentSize(), Trex::GetSize());
    Hdlr hdlr(chain.mdia, video);
    ExpectSizes(hdlr, Hdlr::GetSize());
  }
  {
    StsdChain chain;
    Mdhd mdhd(chain.mdia, 90000, 1);
    ExpectSizes(mdhd, Mdhd::GetSize());
    Vmhd vmhd(chain.minf);
    ExpectSizes(vmhd, Vmhd::GetSize());
    Smhd smhd(chain.minf);
    ExpectSizes(smhd, Smhd::GetSize());
    Dinf dinf(chain.minf);
    Dref dref(dinf);
    ExpectSizes(dinf, Dinf::GetSize(), {&dref});
    EXPECT_EQ(dref.GetCurrentSize(), Dref::GetSize());
  }
  for (const uint32_t n : {0u, 1u, 5u}) {
    StsdChain chain;
    TimeToSampleBox stts(chain.stbl);
    SampleToChunkBox stsc(chain.stbl);
    SampleSizeBox stsz(chain.stbl);
    ChunkOffsetBox stco(chain.stbl);
    for (uint32_t i = 0; i < n; ++i) {
      stts.AddEntry(i, 1);
      stsc.AddEntry(i, 1, 1);
      stsz.AddEntry(i);
      stco.AddEntry(i);
    }
    ExpectSizes(stts, TimeToSampleBox::GetSize(n));
    ExpectSizes(stsc, SampleToChunkBox::GetSize(n));
    ExpectSizes(stsz, SampleSizeBox::GetSize(n));
    ExpectSizes(stco, ChunkOffsetBox::GetSize(n));
  }
}

// Whole moov trees, clear or protected, with or without pssh bytes, as an
// init segment or a one-sample file: every box's running size is its size
// field, and the tree and the file around it are what the size functions
// said.
TEST(IsobmffSizes, WholeMovieTrees) {
  const std::string pssh = MakePsshBox(kBytes, "pssh data");
  struct Track {
    TrackKind kind;
    uint32_t format;
    uint32_t config_length;
  };
  const Track tracks[] = {{TrackKind::Audio, FourCC("mp4a"), 2}, {TrackKind::Audio, FourCC("ac-3"), 0},
                          {TrackKind::Audio, FourCC("ec-3"), 0}, {TrackKind::Audio, FourCC(".mp3"), 0},
                          {TrackKind::Video, FourCC("avc1"), 40}, {TrackKind::Video, FourCC("hvc1"), 120},
                          {TrackKind::Video, FourCC("av01"), 20}, {TrackKind::Video, FourCC("vp09"), 20}};
  for (const Track& t : tracks) {
    for (const uint32_t scheme : {0u, kSchemeCenc, kSchemeCbcs}) {
      for (const bool with_pssh : {false, true}) {
        for (const bool one_sample : {false, true}) {
          SCOPED_TRACE(TypeName(t.format) + " " + (scheme ? TypeName(scheme) : "clear") + (with_pssh ? " pssh" : "") +
                       (one_sample ? " one sample" : ""));
          InitSegmentProtection protection;
          protection.scheme = scheme;
          protection.pattern = t.kind == TrackKind::Video;
          protection.key_id = kBytes;
          if (with_pssh) {
            protection.pssh = reinterpret_cast<const uint8_t*>(pssh.data());
            protection.pssh_length = pssh.size();
          }
          InitSegmentTrack track;
          track.kind = t.kind;
          track.format = t.format;
          track.width = 320;
          track.height = 240;
          track.config = kBytes;
          track.config_length = t.config_length;
          track.protection = scheme ? &protection : nullptr;
          const uint64_t tables = one_sample ? 28 : 0;
          std::optional<MovieBoxTree> tree;
          if (one_sample) {
            tree.emplace(track, 100, 36);
          } else {
            tree.emplace(track);
          }
          const std::vector<const Box*> boxes = tree->GetBoxes();
          EXPECT_GE(boxes.size(), 21u);
          ExpectTreeSizes(*tree, MovieBoxTree::GetSize(track) + tables, boxes);
          if (scheme) {
            EXPECT_EQ(FindBox(boxes, FourCC("sinf"))->GetCurrentSize(), Sinf::GetSize(scheme));
            EXPECT_EQ(FindBox(boxes, FourCC("tenc"))->GetCurrentSize(), Tenc::GetSize(scheme));
          }
          const uint64_t entry = FindBox(boxes, FourCC("stsd"))->GetCurrentSize() - Stsd::GetSize(0);
          const uint64_t plain_entry = t.kind == TrackKind::Video ? VisualSampleEntry::GetSize() : AudioSampleEntry::GetSize();
          EXPECT_EQ(FindBox(boxes, FourCC("stbl"))->GetCurrentSize(), Stbl::GetSize(t.kind) + entry - plain_entry + tables);
          EXPECT_EQ(FindBox(boxes, FourCC("trak"))->GetCurrentSize(), Trak::GetSize(t.kind) + entry - plain_entry + tables);
          // The whole files around the tree.
          const uint64_t file_size = one_sample ? GetOneSampleMp4Size(track, 100) : GetInitSegmentSize(track);
          std::unique_ptr<uint8_t[]> file(new uint8_t[file_size]);
          const uint32_t written = one_sample ? WriteOneSampleMp4(track, kBytes, 100, file.get(), file_size)
                                              : WriteInitSegment(track, file.get(), file_size);
          EXPECT_EQ(written, file_size);
          EXPECT_EQ(test::ParseBoxes(file.get(), file_size).size(), one_sample ? 3u : 2u);
        }
      }
    }
  }
}

TEST(IsobmffSizes, SampleEntriesAndCodecBoxes) {
  struct AudioCase {
    uint32_t format;
    uint32_t config_length;
  };
  const AudioCase audio_cases[] = {{FourCC("mp4a"), 2},  {FourCC("mp4a"), 104}, {FourCC("mp4a"), 0},
                                   {FourCC("ac-3"), 0},  {FourCC("ec-3"), 0},   {FourCC(".mp3"), 0},
                                   {FourCC("ac-3"), 5}};
  for (const AudioCase& c : audio_cases) {
    SCOPED_TRACE(TypeName(c.format) + " " + std::to_string(c.config_length));
    {
      StsdChain chain;
      AudioSampleEntry entry(chain.stsd, c.format);
      entry.SetDecoderConfig(kBytes, c.config_length);
      entry.SetChannelCode(0x0F);
      ExpectSizes(entry, AudioSampleEntry::GetSize() + AudioSampleEntry::GetCodecBoxSize(c.format, c.config_length));
    }
    for (const uint32_t scheme : kSchemes) {
      StsdChain chain;
      EncryptedAudioSampleEntry entry(chain.stsd);
      Sinf sinf(entry);
      Frma frma(sinf, c.format);
      Schm schm(sinf, scheme);
      Schi schi(sinf);
      Tenc tenc(schi, scheme, false);
      entry.SetDecoderConfig(kBytes, c.config_length);
      ExpectSizes(entry,
                  EncryptedAudioSampleEntry::GetSize(scheme) + AudioSampleEntry::GetCodecBoxSize(c.format, c.config_length),
                  {&sinf, &frma, &schm, &schi, &tenc});
    }
  }
  for (const int kind : {0, 1, 2, 3}) {
    for (const uint32_t length : {0u, 40u}) {
      StsdChain chain;
      VisualSampleEntry entry(chain.stsd, FourCC("avc1"), 1920, 1080);
      std::optional<avcC> avc;
      std::optional<hvcC> hvc;
      std::optional<av1C> av1;
      ConfigurationBox* box = nullptr;
      if (kind == 1) box = &avc.emplace(entry, kBytes, length);
      if (kind == 2) box = &hvc.emplace(entry, kBytes, length);
      if (kind == 3) box = &av1.emplace(entry, kBytes, length);
      ExpectSizes(entry, VisualSampleEntry::GetSize() + (box ? ConfigurationBox::GetSize(length) : 0));
      if (box != nullptr) {
        EXPECT_EQ(box->GetCurrentSize(), ConfigurationBox::GetSize(length));
      }
    }
  }
  for (const uint32_t scheme : kSchemes) {
    StsdChain chain;
    EncryptedVisualSampleEntry entry(chain.stsd, 1920, 1080);
    hvcC hvc(entry, kBytes, 100);
    Sinf sinf(entry);
    Frma frma(sinf, FourCC("hvc1"));
    Schm schm(sinf, scheme);
    Schi schi(sinf);
    Tenc tenc(schi, scheme, true);
    ExpectSizes(entry, EncryptedVisualSampleEntry::GetSize(scheme) + hvcC::GetSize(100),
                {&hvc, &sinf, &frma, &schm, &schi, &tenc});
  }
}

TEST(IsobmffSizes, FragmentBoxes) {
  Sidx sidx(90000, 1ull << 40, 12345, 180000);
  ExpectSizes(sidx, Sidx::GetSize());
  for (const bool first_sample_flags : {false, true}) {
    for (const bool composition : {false, true}) {
      for (const uint32_t n : {0u, 1u, 5u}) {
        SCOPED_TRACE(std::to_string(first_sample_flags) + std::to_string(composition) + std::to_string(n));
        const uint64_t rows = Trun::GetEntriesSize(composition, n);
        const uint64_t size = Moof::GetFixedSize() + (first_sample_flags ? 4 : 0) + rows;
        std::unique_ptr<uint8_t[]> out(new uint8_t[size]);
        Moof moof;
        Mfhd mfhd(moof, 3);
        Traf traf(moof);
        Tfhd tfhd(traf, first_sample_flags);
        Tfdt tfdt(traf, 1ull << 33);
        Trun trun(traf, first_sample_flags, composition, out.get() + size - rows, 0);
        for (uint32_t i = 0; i < n; ++i) trun.AddSample(40, i, 100 + i);
        EXPECT_EQ(moof.Write(out.get()), size);
        EXPECT_EQ(test::Be32(out.get()), size);
        EXPECT_EQ(moof.GetCurrentSize(), size);
        const auto parsed = test::ParseBoxes(out.get(), size);
        ASSERT_EQ(parsed.size(), 1u);
        EXPECT_EQ(mfhd.GetCurrentSize(), Mfhd::GetSize());
        EXPECT_EQ(traf.GetCurrentSize(), Traf::GetFixedSize() + (first_sample_flags ? 4 : 0) + rows);
        EXPECT_EQ(traf.GetCurrentSize(), parsed[0].Child("traf")->size);
        EXPECT_EQ(tfhd.GetCurrentSize(), Tfhd::GetSize());
        EXPECT_EQ(tfdt.GetCurrentSize(), Tfdt::GetSize());
        EXPECT_EQ(trun.GetCurrentSize(), Trun::GetFixedSize(first_sample_flags) + rows);
        EXPECT_EQ(trun.GetCurrentSize(), parsed[0].Find("traf/trun")->size);
      }
    }
  }
}

std::vector<TestEncryptionEntry> Entries(uint32_t count, bool iv, uint32_t subsamples) {
  std::vector<TestEncryptionEntry> entries(count);
  for (uint32_t i = 0; i < count; ++i) {
    if (iv) entries[i].SetIv(kBytes + i);
    entries[i].subsamples_present = subsamples > 0;
    for (uint32_t s = 0; s < subsamples; ++s) entries[i].subsamples.push_back({s + 1, 16 * s});
  }
  return entries;
}

TEST(IsobmffSizes, EncryptionBoxes) {
  for (const uint32_t length : {0u, 10u, 100u}) {
    Pssh pssh(kBytes, kBytes, length);
    ExpectSizes(pssh, Pssh::GetSize(length));
  }
  for (const uint32_t scheme : kSchemes) {
    for (const bool key : {false, true}) {
      Moof moof;
      Traf traf(moof);
      Sgpd sgpd(traf, scheme, true);
      if (key) sgpd.SetKeyId(kBytes);
      sgpd.SetConstantIv(kBytes);
      ExpectSizes(sgpd, Sgpd::GetSize(scheme));
    }
  }
  Moof moof;
  Traf traf(moof);
  Sbgp sbgp(traf, 9);
  ExpectSizes(sbgp, Sbgp::GetSize());
  Saio saio(traf, 1234);
  ExpectSizes(saio, Saio::GetSize());
  for (const uint32_t count : {0u, 1u, 3u}) {
    for (const bool iv : {false, true}) {
      for (const uint32_t subsamples : {0u, 1u, 3u}) {
        SCOPED_TRACE(std::to_string(count) + " entries, iv " + std::to_string(iv) + ", subsamples " +
                     std::to_string(subsamples));
        const auto entries = Entries(count, iv, subsamples);
        const SampleEncryptionList list(entries);
        for (const bool uniform : {false, true}) {
          Saiz saiz(traf, list, uniform, uniform ? 8 : 0);
          ExpectSizes(saiz, Saiz::GetSize(uniform, count));
        }
        const bool flag = subsamples > 0;
        const uint64_t senc_size = Senc::GetSize(list, flag);
        Senc senc(traf, list, flag);
        if (senc_size == 0) {
          std::unique_ptr<uint8_t[]> out(new uint8_t[1]);
          EXPECT_EQ(senc.Write(out.get()), 0u);
          EXPECT_EQ(senc.GetCurrentSize(), 0u);
          EXPECT_EQ(list.GetTotalAuxInfoSize(), 0u);
        } else {
          EXPECT_EQ(senc_size, 16 + list.GetTotalAuxInfoSize());
          ExpectSizes(senc, senc_size);
        }
      }
    }
  }
}

// Prepared pssh strings, valid or not, in a moof: what they write is what
// their prepared size says.
TEST(IsobmffSizes, PreparedPssh) {
  const std::string valid = MakePsshBox(kBytes, "a") + MakePsshBox(kBytes, "bcd");
  const std::string cases[] = {valid, valid.substr(0, 10), valid + "\1", "", std::string("\0\0\0\x08" "free", 8)};
  for (const std::string& bytes : cases) {
    const uint8_t* data = reinterpret_cast<const uint8_t*>(bytes.data());
    const uint32_t prepared = Pssh::GetPreparedSize(data, bytes.size());
    EXPECT_EQ(prepared, &bytes == &cases[0] ? valid.size() : 0u);
    const uint64_t size = Moof::GetFixedSize() + prepared;
    std::unique_ptr<uint8_t[]> out(new uint8_t[size]);
    Moof moof;
    Mfhd mfhd(moof, 1);
    Pssh pssh(moof, data, bytes.size());
    Traf traf(moof);
    Tfhd tfhd(traf, false);
    Tfdt tfdt(traf, 0);
    Trun trun(traf, false, false, out.get() + size, 0);
    EXPECT_EQ(moof.Write(out.get()), size);
    EXPECT_EQ(pssh.GetCurrentSize(), prepared);
    EXPECT_EQ(test::ParseBoxes(out.get(), size).size(), 1u);
  }
}

// Whole outputs: what the size functions announce is what is written, and
// it parses as boxes that fill it exactly.
TEST(IsobmffSizes, SegmentsOverEveryConfiguration) {
  const std::string pssh = MakePsshBox(kBytes, "segment pssh");
  std::vector<uint8_t> payload(3000);
  std::iota(payload.begin(), payload.end(), 0);
  for (const bool video : {false, true}) {
    for (const uint32_t scheme : {0u, kSchemeCenc, kSchemeCbcs}) {
      for (const bool with_pssh : {false, true}) {
        for (const bool group : {false, true}) {
          for (const uint32_t count : {0u, 1u, 7u}) {
            SCOPED_TRACE(std::string(video ? "video " : "audio ") + (scheme ? TypeName(scheme) : "clear") +
                         (with_pssh ? " pssh" : "") + (group ? " group " : " ") + std::to_string(count));
            std::vector<MediaSegmentSample> samples;
            for (uint32_t i = 0; i < count; ++i) samples.push_back({payload.data() + i, 100 + 300 * i, 40, 80});
            // 'cenc': IVs, with subsamples on video; 'cbcs': subsamples on
            // video only.
            const auto entries = Entries(scheme ? count : 0, scheme == kSchemeCenc, video ? 2 : 0);
            MediaSegmentProtection protection;
            protection.scheme = scheme;
            protection.pattern = video;
            protection.sample_group = group;
            protection.key_id = kBytes;
            protection.constant_iv = kBytes;
            protection.entries = SampleEncryptionList(entries);
            protection.subsamples = video;
            if (with_pssh) {
              protection.pssh = reinterpret_cast<const uint8_t*>(pssh.data());
              protection.pssh_length = pssh.size();
            }
            MediaSegmentParams params;
            params.first_sample_flags = video;
            params.composition_offsets = video;
            params.protection = scheme ? &protection : nullptr;
            const MediaSegmentLayout layout = GetMediaSegmentLayout(params, samples.data(), count);
            std::unique_ptr<uint8_t[]> out(new uint8_t[layout.segment_size]);
            ASSERT_EQ(WriteMediaSegment(params, samples.data(), count, out.get(), layout.segment_size),
                      layout.segment_size);
            const auto boxes = test::ParseBoxes(out.get(), layout.segment_size);
            ASSERT_EQ(test::TypesOf(boxes), (std::vector<std::string>{"styp", "sidx", "moof", "mdat"}));
            EXPECT_EQ(boxes[2].size, layout.moof_fixed + layout.rows);
            EXPECT_EQ(boxes[3].offset, layout.mdat_offset);
            EXPECT_EQ(test::Be32(boxes[1].Body() + 28), layout.referenced_size);
            EXPECT_EQ(boxes[2].Find("traf/trun")->offset + 8 + 4 + 8 + (video ? 4 : 0), layout.row_offset);
          }
        }
      }
    }
  }
}

}  // namespace
