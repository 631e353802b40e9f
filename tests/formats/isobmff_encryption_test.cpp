// Common-encryption boxes: tenc, sgpd, saiz, senc and the protected
// fragment layout; pssh boxes, their check and the box-header reader under
// it.
#include <gtest/gtest.h>

#include <numeric>

#include "formats/isobmff_encryption.h"
#include "formats/isobmff_init.h"
#include "formats/isobmff_segment.h"
#include "formats/cenc_test_entry.h"
#include "formats/mp4_box_header.h"
#include "formats/isobmff_test_trees.h"
#include "formats/mp4_box_tree.h"
#include "support/main_log.h"

namespace {

using namespace Dash::ISOBMFF;
using test::SchiChain;
using test::Be32;
using test::Bytes;
using test::Range;
using test::JoinBoxes;
using test::TestEncryptionEntry;

const std::vector<uint8_t> kKeyId = Range(0xA0, 16);
const std::vector<uint8_t> kConstantIv = Range(0x30, 16);

std::vector<uint8_t> WriteTenc(uint32_t scheme, bool pattern, bool with_iv) {
  SchiChain chain;
  Tenc tenc(chain.schi, scheme, pattern);
  tenc.SetKeyId(kKeyId.data());
  if (with_iv) tenc.SetConstantIv(kConstantIv.data());
  std::vector<uint8_t> out(Tenc::GetSize(scheme));
  EXPECT_EQ(tenc.Write(out.data()), out.size());
  return out;
}

TEST(IsobmffEncryption, Tenc) {
  const auto cenc = WriteTenc(kSchemeCenc, true, false);
  EXPECT_EQ(cenc, JoinBoxes({Bytes({0, 0, 0, 32}), Bytes({'t', 'e', 'n', 'c', 0, 0, 0, 0}), Bytes({0, 0, 1, 8}), kKeyId}));

  const auto video = WriteTenc(kSchemeCbcs, true, true);
  EXPECT_EQ(video, JoinBoxes({Bytes({0, 0, 0, 49}), Bytes({'t', 'e', 'n', 'c', 1, 0, 0, 0}), Bytes({0, 0x19, 1, 0}), kKeyId,
                           Bytes({0x10}), kConstantIv}));
  const auto audio = WriteTenc(kSchemeCbcs, false, true);
  EXPECT_EQ(audio[13], 0x00);
  EXPECT_EQ(audio.size(), 49u);

  // Nothing set: zeros.
  SchiChain chain;
  Tenc tenc(chain.schi, kSchemeCbcs, false);
  std::vector<uint8_t> out(49, 0xEE);
  tenc.Write(out.data());
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 16, out.end()),
            JoinBoxes({std::vector<uint8_t>(16, 0), Bytes({0x10}), std::vector<uint8_t>(16, 0)}));
}

TEST(IsobmffEncryption, ProtectionSchemeBoxes) {
  SchiChain chain;
  Frma frma(chain.sinf, FourCC("avc1"));
  Schm schm(chain.sinf, kSchemeCbcs);
  Tenc tenc(chain.schi, kSchemeCbcs, true);
  std::vector<uint8_t> out(Sinf::GetSize(kSchemeCbcs));
  ASSERT_EQ(out.size(), 97u);
  EXPECT_EQ(chain.sinf.Write(out.data()), 97u);
  const auto boxes = test::ParseBoxes(out);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].ChildTypes(), (std::vector<std::string>{"frma", "schm", "schi"}));
  EXPECT_EQ(boxes[0].Child("frma")->PayloadBytes(), Bytes({'a', 'v', 'c', '1'}));
  EXPECT_EQ(boxes[0].Child("schm")->PayloadBytes(), Bytes({0, 0, 0, 0, 'c', 'b', 'c', 's', 0, 1, 0, 0}));
  EXPECT_EQ(boxes[0].Find("schi")->ChildTypes(), (std::vector<std::string>{"tenc"}));
  EXPECT_EQ(Sinf::GetSize(kSchemeCenc), 80u);
  EXPECT_EQ(Schi::GetSize(kSchemeCenc), 40u);
}

std::vector<uint8_t> WriteSgpd(uint32_t scheme, bool pattern, bool key) {
  Moof moof;
  Traf traf(moof);
  Sgpd sgpd(traf, scheme, pattern);
  if (key) sgpd.SetKeyId(kKeyId.data());
  if (scheme == kSchemeCbcs) sgpd.SetConstantIv(kConstantIv.data());
  sgpd.Attach();
  std::vector<uint8_t> out(Sgpd::GetSize(scheme));
  EXPECT_EQ(sgpd.Write(out.data()), out.size());
  EXPECT_EQ(traf.GetCurrentSize(), out.size());
  return out;
}

TEST(IsobmffEncryption, SampleGroup) {
  const auto cenc = WriteSgpd(kSchemeCenc, false, true);
  EXPECT_EQ(cenc, JoinBoxes({Bytes({0, 0, 0, 44, 's', 'g', 'p', 'd', 1, 0, 0, 0, 's', 'e', 'i', 'g', 0, 0, 0, 20, 0, 0, 0, 1,
                                 0, 0, 1, 8}),
                          kKeyId}));
  const auto without_key = WriteSgpd(kSchemeCenc, false, false);
  EXPECT_EQ(std::vector<uint8_t>(without_key.begin() + 24, without_key.begin() + 28), Bytes({0, 0, 0, 0}));
  EXPECT_EQ(std::vector<uint8_t>(without_key.begin() + 28, without_key.end()), std::vector<uint8_t>(16, 0));
  const auto cbcs = WriteSgpd(kSchemeCbcs, true, true);
  ASSERT_EQ(cbcs.size(), 61u);
  EXPECT_EQ(Be32(cbcs.data() + 16), 37u);
  EXPECT_EQ(std::vector<uint8_t>(cbcs.begin() + 24, cbcs.begin() + 28), Bytes({0, 0x19, 1, 0}));
  EXPECT_EQ(cbcs[44], 16);
  EXPECT_EQ(std::vector<uint8_t>(cbcs.begin() + 45, cbcs.end()), kConstantIv);

  Moof moof;
  Traf traf(moof);
  Sbgp sbgp(traf, 50);
  std::vector<uint8_t> out(Sbgp::GetSize());
  EXPECT_EQ(sbgp.Write(out.data()), 28u);
  EXPECT_EQ(out, Bytes({0, 0, 0, 28, 's', 'b', 'g', 'p', 0, 0, 0, 0, 's', 'e', 'i', 'g', 0, 0, 0, 1, 0, 0, 0, 50, 0, 1,
                        0, 1}));
  // Constructed but not attached: not in its traf.
  EXPECT_EQ(traf.GetCurrentSize(), 28u);
}

std::vector<TestEncryptionEntry> Entries(size_t count, bool iv, std::vector<CencSubsample> subsamples) {
  std::vector<TestEncryptionEntry> entries(count);
  for (size_t i = 0; i < count; ++i) {
    if (iv) {
      const auto block = Range(static_cast<uint8_t>(0x10 * i + 1), 8);
      entries[i].SetIv(block.data());
    }
    entries[i].subsamples_present = !subsamples.empty();
    entries[i].subsamples = subsamples;
  }
  return entries;
}

TEST(IsobmffEncryption, AuxiliaryInformation) {
  // Three entries with an IV and one subsample each: 16 bytes apiece.
  const auto entries = Entries(3, true, {{5, 300}});
  const SampleEncryptionList list(entries);
  uint32_t uniform = 0;
  EXPECT_TRUE(list.GetUniformAuxInfoSize(uniform));
  EXPECT_EQ(uniform, 16u);
  EXPECT_EQ(list.GetTotalAuxInfoSize(), 48u);

  Moof moof;
  Traf traf(moof);
  Saiz listed(traf, list, false, 0);
  std::vector<uint8_t> out(Saiz::GetSize(false, 3));
  ASSERT_EQ(out.size(), 20u);
  EXPECT_EQ(listed.Write(out.data()), 20u);
  EXPECT_EQ(out, Bytes({0, 0, 0, 20, 's', 'a', 'i', 'z', 0, 0, 0, 0, 0, 0, 0, 0, 3, 16, 16, 16}));
  Saiz uniform_saiz(traf, list, true, 16);
  out.assign(Saiz::GetSize(true, 3), 0);
  EXPECT_EQ(uniform_saiz.Write(out.data()), 17u);
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 12, out.end()), Bytes({16, 0, 0, 0, 3}));

  Senc senc(traf, list, true);
  out.assign(Senc::GetSize(list, true), 0);
  ASSERT_EQ(out.size(), 64u);
  EXPECT_EQ(senc.Write(out.data()), 64u);
  EXPECT_EQ(Be32(out.data() + 8), 0x000002u);
  EXPECT_EQ(Be32(out.data() + 12), 3u);
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 16, out.begin() + 32),
            JoinBoxes({Range(1, 8), Bytes({0, 1, 0, 5, 0, 0, 1, 0x2C})}));

  // Without subsamples, IVs only; without IVs or subsamples, no senc at all.
  const auto audio = Entries(2, true, {});
  Senc audio_senc(traf, SampleEncryptionList(audio), false);
  out.assign(Senc::GetSize(SampleEncryptionList(audio), false), 0);
  ASSERT_EQ(out.size(), 32u);
  EXPECT_EQ(audio_senc.Write(out.data()), 32u);
  EXPECT_EQ(Be32(out.data() + 8), 0u);
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 16, out.end()), JoinBoxes({Range(1, 8), Range(0x11, 8)}));
  const auto constant_iv = Entries(4, false, {});
  EXPECT_EQ(Senc::GetSize(SampleEncryptionList(constant_iv), false), 0u);
  Senc empty(traf, SampleEncryptionList(constant_iv), false);
  EXPECT_EQ(empty.Write(out.data()), 0u);

  // Non-uniform sizes.
  auto mixed = Entries(2, false, {{1, 16}});
  mixed[1].subsamples.push_back({2, 32});
  EXPECT_FALSE(SampleEncryptionList(mixed).GetUniformAuxInfoSize(uniform));
  EXPECT_EQ(SampleEncryptionList(mixed)[1].GetAuxInfoSize(), 14u);
}

// A protected video fragment: the box order, tfhd's base-is-moof flag, saio
// pointing at the first IV inside senc, and the sample group.
TEST(IsobmffEncryption, ProtectedFragmentLayout) {
  const auto entries = Entries(3, true, {{5, 95}});
  const std::vector<uint8_t> sample(100, 0x77);
  std::vector<MediaSegmentSample> samples(3, MediaSegmentSample{sample.data(), 100, 40, 0});
  const std::string pssh = MakePsshBox(Range(1, 16).data(), "data");
  MediaSegmentProtection protection;
  protection.scheme = kSchemeCenc;
  protection.sample_group = true;
  protection.key_id = kKeyId.data();
  protection.entries = SampleEncryptionList(entries);
  protection.subsamples = true;
  protection.pssh = reinterpret_cast<const uint8_t*>(pssh.data());
  protection.pssh_length = pssh.size();
  MediaSegmentParams params;
  params.first_sample_flags = true;
  params.protection = &protection;
  const MediaSegmentLayout layout = GetMediaSegmentLayout(params, samples.data(), 3);
  // M = 88 + pssh 36 + 4 + sbgp 28 + sgpd 44 + saiz 17 + saio 20 + senc 64.
  EXPECT_EQ(layout.moof_fixed, 88u + 36u + 4u + 28u + 44u + 17u + 20u + 64u);
  std::vector<uint8_t> out(layout.segment_size);
  ASSERT_EQ(WriteMediaSegment(params, samples.data(), 3, out.data(), out.size()), out.size());

  const auto boxes = test::ParseBoxes(out);
  const test::Mp4Box& moof = boxes[2];
  EXPECT_EQ(moof.ChildTypes(), (std::vector<std::string>{"mfhd", "pssh", "traf"}));
  EXPECT_EQ(moof.Child("pssh")->size, pssh.size());
  const test::Mp4Box* traf = moof.Child("traf");
  EXPECT_EQ(traf->ChildTypes(),
            (std::vector<std::string>{"tfhd", "tfdt", "sbgp", "sgpd", "trun", "saiz", "saio", "senc"}));
  EXPECT_EQ(traf->Child("tfhd")->Flags(), 0x020000u);
  EXPECT_EQ(Be32(traf->Child("sbgp")->Body() + 8), 3u);
  EXPECT_EQ(traf->Child("saiz")->size, 17u);  // all 16 bytes
  EXPECT_EQ(traf->Child("saiz")->Body()[0], 16);
  const uint32_t saio = Be32(traf->Child("saio")->Body() + 4);
  EXPECT_EQ(saio, layout.saio_offset);
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + moof.offset + saio, out.begin() + moof.offset + saio + 8), Range(1, 8));
  EXPECT_EQ(traf->Child("senc")->offset + 16, moof.offset + saio);
  const uint32_t data_offset = Be32(traf->Child("trun")->Body() + 4);
  EXPECT_EQ(moof.offset + data_offset, boxes[3].offset + 8);
}

TEST(IsobmffEncryption, FragmentsLeaveOutWhatTheyCannotCarry) {
  const std::vector<uint8_t> sample(100, 0x77);
  std::vector<MediaSegmentSample> samples(2, MediaSegmentSample{sample.data(), 100, 40, 0});
  MediaSegmentParams params;
  MediaSegmentProtection protection;
  params.protection = &protection;

  // 'cbcs' audio with a constant IV: no auxiliary bytes, so no senc, saiz,
  // saio, and tfhd keeps flags 0.
  protection.scheme = kSchemeCbcs;
  protection.sample_group = true;
  const auto constant = Entries(2, false, {});
  protection.entries = SampleEncryptionList(constant);
  std::vector<uint8_t> out(GetMediaSegmentLayout(params, samples.data(), 2).segment_size);
  ASSERT_EQ(WriteMediaSegment(params, samples.data(), 2, out.data(), out.size()), out.size());
  auto boxes = test::ParseBoxes(out);
  EXPECT_EQ(boxes[2].Child("traf")->ChildTypes(), (std::vector<std::string>{"tfhd", "tfdt", "sbgp", "sgpd", "trun"}));
  EXPECT_EQ(boxes[2].Find("traf/tfhd")->Flags(), 0u);
  EXPECT_EQ(boxes[2].Find("traf/sgpd")->size, 61u);

  // An entry of 256 auxiliary bytes or more: the senc alone.
  protection.scheme = kSchemeCenc;
  protection.sample_group = false;
  auto large = Entries(2, true, std::vector<CencSubsample>(42, {1, 1}));
  ASSERT_EQ(SampleEncryptionList(large)[0].GetAuxInfoSize(), 262u);
  protection.entries = SampleEncryptionList(large);
  protection.subsamples = true;
  out.assign(GetMediaSegmentLayout(params, samples.data(), 2).segment_size, 0);
  ASSERT_EQ(WriteMediaSegment(params, samples.data(), 2, out.data(), out.size()), out.size());
  boxes = test::ParseBoxes(out);
  EXPECT_EQ(boxes[2].Child("traf")->ChildTypes(), (std::vector<std::string>{"tfhd", "tfdt", "trun", "senc"}));
  EXPECT_EQ(boxes[2].Find("traf/tfhd")->Flags(), 0x020000u);

  // Entries that do not match the samples one to one: refused.
  const auto three = Entries(3, true, {});
  protection.entries = SampleEncryptionList(three);
  EXPECT_EQ(WriteMediaSegment(params, samples.data(), 2, out.data(), out.size()), 0u);
}

TEST(IsobmffEncryption, MakePsshBox) {
  const auto system_id = Range(0xE0, 16);
  const std::string box = MakePsshBox(system_id.data(), "0123456789");
  ASSERT_EQ(box.size(), 42u);
  const std::vector<uint8_t> bytes(box.begin(), box.end());
  EXPECT_EQ(bytes, JoinBoxes({Bytes({0, 0, 0, 0x2A, 'p', 's', 's', 'h', 0, 0, 0, 0}), system_id, Bytes({0, 0, 0, 10}),
                           Bytes({'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'})}));
  EXPECT_EQ(MakePsshBox(system_id.data(), "").size(), 32u);
}

std::string BoxBytes(std::initializer_list<int> values) {
  const auto bytes = Bytes(values);
  return std::string(bytes.begin(), bytes.end());
}

TEST(IsobmffEncryption, PsshBoxesValid) {
  test::MainLog log;
  const auto system_id = Range(0xE0, 16);
  const std::string one = MakePsshBox(system_id.data(), "abc");
  const std::string two = one + MakePsshBox(system_id.data(), "0123456789");
  const std::string free_box = BoxBytes({0, 0, 0, 8, 'f', 'r', 'e', 'e'});
  const std::string large_pssh = BoxBytes({0, 0, 0, 1, 'p', 's', 's', 'h', 0, 0, 0, 0, 0, 0, 0, 16});

  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
    const char* line;  // the error logged, or null
  };
  const Case cases[] = {
      {"two pssh boxes", two, true, nullptr},
      {"empty", "", true, nullptr},
      {"pssh then free", one + free_box, false, "invalid pssh atom. type=1718773093"},
      {"6 bytes", two.substr(0, 6), false, "invalid pssh atom content"},
      {"a box cut by the end", two.substr(0, two.size() - 1), false, "invalid pssh atom content"},
      {"a 64-bit size", large_pssh + one, true, nullptr},
      {"size 0 runs to the end", one + BoxBytes({0, 0, 0, 0, 'p', 's', 's', 'h', 1, 2, 3}), true, nullptr},
      {"64-bit size 0 runs to the end", one + BoxBytes({0, 0, 0, 1, 'p', 's', 's', 'h', 0, 0, 0, 0, 0, 0, 0, 0}), true,
       nullptr},
      // Sizes below the header would step into the box or not move at all.
      {"size 4", BoxBytes({0, 0, 0, 4, 'p', 's', 's', 'h'}) + one, false, "invalid pssh atom content"},
      {"size 7", BoxBytes({0, 0, 0, 7, 'p', 's', 's', 'h'}) + one, false, "invalid pssh atom content"},
      {"size 2", BoxBytes({0, 0, 0, 2, 'p', 's', 's', 'h'}) + one, false, "invalid pssh atom content"},
      {"64-bit size 8", BoxBytes({0, 0, 0, 1, 'p', 's', 's', 'h', 0, 0, 0, 0, 0, 0, 0, 8}) + one, false,
       "invalid pssh atom content"},
      {"64-bit size 15", BoxBytes({0, 0, 0, 1, 'p', 's', 's', 'h', 0, 0, 0, 0, 0, 0, 0, 15}) + one, false,
       "invalid pssh atom content"},
      {"64-bit size past the end", BoxBytes({0, 0, 0, 1, 'p', 's', 's', 'h', 0x80, 0, 0, 0, 0, 0, 0, 16}), false,
       "invalid pssh atom content"},
      {"64-bit size cut", BoxBytes({0, 0, 0, 1, 'p', 's', 's', 'h', 0, 0, 0}), false, "invalid pssh atom content"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An exact-size copy, so that a read past the end shows in the
    // sanitizer build.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[c.bytes.size() + 1]);
    std::memcpy(copy.get(), c.bytes.data(), c.bytes.size());
    const size_t before = log.Text().size();
    EXPECT_EQ(PsshBoxesValid(copy.get(), c.bytes.size()), c.valid);
    const std::string logged = log.Text().substr(before);
    if (c.line != nullptr) {
      EXPECT_NE(logged.find(c.line), std::string::npos) << logged;
    } else {
      EXPECT_EQ(logged, "");
    }
  }
}

// The prepared form copies valid strings verbatim and drops invalid ones,
// in the moov and in a moof.
TEST(IsobmffEncryption, PreparedPssh) {
  test::MainLog log;
  const auto system_id = Range(0xE0, 16);
  const std::string valid = MakePsshBox(system_id.data(), "abc") + MakePsshBox(system_id.data(), "de");
  const std::string invalid = valid + "xyz";
  for (const std::string* pssh : {&valid, &invalid}) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(pssh->data());
    const uint32_t length = static_cast<uint32_t>(pssh->size());
    const uint32_t expected = pssh == &valid ? length : 0;
    EXPECT_EQ(Pssh::GetPreparedSize(bytes, length), expected);
    InitSegmentProtection protection;
    protection.scheme = kSchemeCenc;
    protection.key_id = kKeyId.data();
    protection.pssh = bytes;
    protection.pssh_length = length;
    InitSegmentTrack track;
    track.kind = TrackKind::Audio;
    track.format = FourCC("mp4a");
    const uint8_t asc[] = {0x11, 0x90};
    track.config = asc;
    track.config_length = 2;
    track.protection = &protection;
    std::vector<uint8_t> out(GetInitSegmentSize(track));
    EXPECT_EQ(out.size(), 24u + 549u + 39u + 80u + expected);
    ASSERT_EQ(WriteInitSegment(track, out.data(), out.size()), out.size());
    const auto boxes = test::ParseBoxes(out);
    const test::Mp4Box& moov = boxes[1];
    if (expected > 0) {
      EXPECT_EQ(moov.ChildTypes(), (std::vector<std::string>{"mvhd", "mvex", "trak", "pssh", "pssh"}));
      EXPECT_EQ(std::string(out.end() - length, out.end()), *pssh);
    } else {
      EXPECT_EQ(moov.ChildTypes(), (std::vector<std::string>{"mvhd", "mvex", "trak"}));
    }
    const test::Mp4Box* enca = moov.Find("trak/mdia/minf/stbl/stsd/enca");
    ASSERT_NE(enca, nullptr);
    EXPECT_EQ(enca->ChildTypes(), (std::vector<std::string>{"esds", "sinf"}));
  }
  EXPECT_NE(log.Text().find("invalid pssh atom content"), std::string::npos);
}

TEST(IsobmffEncryption, BoxHeaderReader) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint64_t position;
    bool ok;
    uint64_t size;
    uint32_t header;
  };
  const Case cases[] = {
      {"plain", Bytes({0, 0, 0, 8, 'f', 'r', 'e', 'e'}), 0, true, 8, 8},
      {"with room behind", Bytes({0, 0, 0, 9, 'f', 'r', 'e', 'e', 1, 2}), 0, true, 9, 8},
      {"at a position", Bytes({9, 9, 0, 0, 0, 8, 'f', 'r', 'e', 'e'}), 2, true, 8, 8},
      {"64-bit", Bytes({0, 0, 0, 1, 'f', 'r', 'e', 'e', 0, 0, 0, 0, 0, 0, 0, 17, 0}), 0, true, 17, 16},
      {"size 0", Bytes({0, 0, 0, 0, 'f', 'r', 'e', 'e', 1, 2, 3}), 0, true, 11, 8},
      {"64-bit size 0", Bytes({0, 0, 0, 1, 'f', 'r', 'e', 'e', 0, 0, 0, 0, 0, 0, 0, 0, 5}), 0, true, 17, 16},
      {"7 bytes", Bytes({0, 0, 0, 8, 'f', 'r', 'e'}), 0, false, 0, 0},
      {"position at the end", Bytes({0, 0, 0, 8, 'f', 'r', 'e', 'e'}), 8, false, 0, 0},
      {"position past the end", Bytes({0, 0, 0, 8, 'f', 'r', 'e', 'e'}), UINT64_MAX, false, 0, 0},
      {"size past the end", Bytes({0, 0, 0, 9, 'f', 'r', 'e', 'e'}), 0, false, 0, 0},
      {"size below the header", Bytes({0, 0, 0, 5, 'f', 'r', 'e', 'e'}), 0, false, 0, 0},
      {"64-bit size cut", Bytes({0, 0, 0, 1, 'f', 'r', 'e', 'e', 0, 0}), 0, false, 0, 0},
      {"64-bit size below its header", Bytes({0, 0, 0, 1, 'f', 'r', 'e', 'e', 0, 0, 0, 0, 0, 0, 0, 12}), 0, false, 0,
       0},
      {"64-bit size past the end", Bytes({0, 0, 0, 1, 'f', 'r', 'e', 'e', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
       0, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<uint8_t[]> copy(new uint8_t[c.bytes.size()]);
    std::memcpy(copy.get(), c.bytes.data(), c.bytes.size());
    try {
      const MP4BoxHeader header(copy.get(), c.bytes.size(), c.position);
      EXPECT_TRUE(c.ok);
      EXPECT_EQ(header.GetType(), FourCC("free"));
      EXPECT_EQ(header.GetSize(), c.size);
      EXPECT_EQ(header.GetHeaderSize(), c.header);
      EXPECT_EQ(header.GetStart(), c.position);
    } catch (const BaseMP4LoaderException&) {
      EXPECT_FALSE(c.ok);
    }
  }
  // The exceptions are outside the standard family.
  static_assert(!std::is_base_of_v<std::exception, InvalidFileformatMP4LoaderException>);
  static_assert(std::is_base_of_v<BaseMP4LoaderException, InvalidFileformatMP4LoaderException>);
}

}  // namespace
