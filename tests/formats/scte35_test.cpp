#include "formats/scte35.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/base/base64.h"
#include "core/base/logger.h"
#include "core/base/string_utils.h"
#include "formats/bit_access.h"
#include "formats/iso8601_time.h"
#include "formats/mpeg2_crc32.h"
#include "support/main_log.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::system_clock;

Bytes Section(uint32_t event_id, bool out, bool immediate, uint64_t duration, uint64_t pts) {
  Bytes section(kMaxSpliceInsertSectionSize);
  const uint32_t length = WriteSpliceInfoSection(section.data(), static_cast<uint32_t>(section.size()), event_id, out,
                                                 immediate, duration, pts);
  section.resize(length);
  return section;
}

// Rewrites a field of a written section and fixes its CRC.
void Patch(Bytes& section, size_t byte, uint8_t mask, uint8_t value) {
  section[byte] = static_cast<uint8_t>((section[byte] & ~mask) | value);
  const uint32_t crc = Mpeg2Crc32(section.data(), section.size() - 4);
  for (int i = 0; i < 4; ++i) section[section.size() - 4 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
}

TEST(Scte35Writer, SectionSizes) {
  struct Case {
    const char* name;
    bool out, immediate;
    uint64_t duration;
    uint32_t size, command_length, section_length;
  } cases[] = {
      {"immediate cue-out 30 s", true, true, 30 * 90000, 35, 15, 32},
      {"timed cue-out 30 s", true, false, 30 * 90000, 40, 20, 37},
      {"immediate cue-in", false, true, 0, 30, 10, 27},
      {"timed cue-in", false, false, 0, 35, 15, 32},
  };
  for (const auto& c : cases) {
    const Bytes section = Section(7, c.out, c.immediate, c.duration, 123456);
    ASSERT_EQ(section.size(), c.size) << c.name;
    EXPECT_EQ(section[0], 0xFC);
    EXPECT_EQ(((section[1] & 0x0F) << 8) | section[2], static_cast<int>(c.section_length)) << c.name;
    EXPECT_EQ(((section[11] & 0x0F) << 8) | section[12], static_cast<int>(c.command_length)) << c.name;
    EXPECT_EQ(section[13], 5);
    EXPECT_EQ(Mpeg2Crc32(section.data(), section.size()), 0u) << c.name;
    // Any capacity short of the section gives 0.
    Bytes small(c.size - 1);
    EXPECT_EQ(WriteSpliceInfoSection(small.data(), c.size - 1, 7, c.out, c.immediate, c.duration, 123456), 0u);
  }

  auto cont = SpliceOutContCommand::Create(12500, 30000, 0x1FFFFFFFF);
  ASSERT_TRUE(cont);
  ASSERT_EQ(cont->GetSectionSize(), kSpliceContinuationSectionSize);
  const uint8_t* s = cont->GetSectionData();
  EXPECT_EQ(s[2], 22);
  EXPECT_EQ(s[13], 6);
  EXPECT_EQ(Mpeg2Crc32(s, 25), 0u);
  // time_specified_flag, reserved bits 0, the 33-bit time; descriptor loop 0.
  EXPECT_EQ(Bytes(s + 14, s + 21), (Bytes{0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}));
}

TEST(Scte35Parser, RoundTripOfWrittenSections) {
  SpliceCommandList pending;
  uint32_t size = 0;
  const Bytes timed = Section(42, true, false, 30 * 90000, 900000);
  ASSERT_TRUE(ParseSpliceInfoSection(pending, size, timed.data(), static_cast<uint32_t>(timed.size()), "live", "s",
                                     0));
  EXPECT_EQ(size, 40u);
  ASSERT_EQ(pending.size(), 1u);
  auto* cue = dynamic_cast<SpliceInsertCommand*>(pending[0].get());
  ASSERT_NE(cue, nullptr);
  EXPECT_EQ(cue->GetCommandType(), kSpliceCueOut);
  EXPECT_EQ(cue->GetEventId(), 42u);
  EXPECT_FALSE(cue->IsSpliceImmediate());
  EXPECT_EQ(cue->GetSpliceTime().Value(), 900000u);
  EXPECT_EQ(cue->GetBreakDuration().Text(), "30");
  EXPECT_EQ(Bytes(cue->GetSectionData(), cue->GetSectionData() + cue->GetSectionSize()), timed);

  // Trailing bytes after the section are not part of it.
  Bytes padded = Section(43, false, true, 0, 0);
  padded.insert(padded.end(), 20, 0xFF);
  ASSERT_TRUE(ParseSpliceInfoSection(pending, size, padded.data(), static_cast<uint32_t>(padded.size()), "live",
                                     "s", 45 * 90000));
  EXPECT_EQ(size, 30u);
  cue = dynamic_cast<SpliceInsertCommand*>(pending[1].get());
  EXPECT_EQ(cue->GetCommandType(), kSpliceCueIn);
  EXPECT_EQ(cue->GetSectionSize(), 30u);
  EXPECT_TRUE(cue->IsSpliceImmediate());
  EXPECT_EQ(cue->GetSpliceTime().Value(), 0u);
  EXPECT_EQ(cue->GetBreakDuration().Text(), "45");  // forced
}

TEST(Scte35Parser, ReplaceCancelIgnoreAndWrap) {
  SpliceCommandList pending;
  uint32_t size = 0;
  auto parse = [&](const Bytes& s) {
    return ParseSpliceInfoSection(pending, size, s.data(), static_cast<uint32_t>(s.size()), "a", "b", 0);
  };
  ASSERT_TRUE(parse(Section(1, true, false, 90000, 1000)));
  ASSERT_TRUE(parse(Section(1, false, false, 0, 2000)));
  ASSERT_TRUE(parse(Section(2, true, false, 90000, 3000)));
  ASSERT_TRUE(parse(Section(1, true, false, 180000, 4000)));  // replaces the first cue-out of event 1
  ASSERT_EQ(pending.size(), 3u);
  auto event = [&](size_t i) { return dynamic_cast<SpliceInsertCommand*>(pending[i].get()); };
  EXPECT_EQ(event(0)->GetEventId(), 1u);
  EXPECT_EQ(event(0)->GetCommandType(), kSpliceCueIn);
  EXPECT_EQ(event(2)->GetSpliceTime().Value(), 4000u);

  // A cancel removes both kinds of event 1 (and adds nothing).
  Bytes cancel = Section(1, true, false, 90000, 5000);
  Patch(cancel, 18, 0x80, 0x80);
  ASSERT_TRUE(parse(cancel));
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(event(0)->GetEventId(), 2u);

  // A time_signal section is ignored.
  auto cont = SpliceOutContCommand::Create(1000, 2000, 77);
  const Bytes time_signal(cont->GetSectionData(), cont->GetSectionData() + cont->GetSectionSize());
  ASSERT_TRUE(parse(time_signal));
  EXPECT_EQ(pending.size(), 1u);

  // pts_time + pts_adjustment wraps to 33 bits.
  Bytes adjusted = Section(3, true, false, 0, 0x1FFFFFF00ull);
  Patch(adjusted, 4, 0x01, 0x01);  // pts_adjustment 2^32
  ASSERT_TRUE(parse(adjusted));
  EXPECT_EQ(event(1)->GetSpliceTime().Value(), (0x1FFFFFF00ull + 0x100000000ull) & 0x1FFFFFFFFull);

  // program_splice_flag 0 with no components: splice time is the adjustment.
  // Built from a timed cue: header and the first 6 bytes of splice_insert(),
  // then component_count 0 in place of splice_time(), then the tail.
  Bytes components = Section(4, true, false, 0, 0);
  components.resize(20);
  components[19] &= static_cast<uint8_t>(~0x40);                // program_splice_flag 0
  components.insert(components.end(), {0, 0, 0, 0, 0, 0, 0});  // count, unique_program_id, avails, loop
  components[12] = 11;                                          // splice_command_length
  components[2] = static_cast<uint8_t>(components.size() + 1);  // section_length with the CRC
  const uint32_t crc = Mpeg2Crc32(components.data(), components.size());
  for (int i = 0; i < 4; ++i) components.push_back(static_cast<uint8_t>(crc >> (24 - 8 * i)));
  ASSERT_TRUE(parse(components));
  EXPECT_EQ(event(2)->GetEventId(), 4u);
  EXPECT_EQ(event(2)->GetSpliceTime().Value(), 0u);
}

TEST(Scte35Parser, RefusalsLeaveTheListUnchanged) {
  test::MainLog log;
  const Bytes good = Section(9, true, false, 90000, 1000);
  struct Case {
    const char* name;
    Bytes section;
    uint32_t size;  // bytes handed over
    const char* message;
  } cases[] = {
      {"table_id", [&] { Bytes s = good; s[0] = 0xFD; return s; }(), 40, "[SCTE35] invalid table_id=fd"},
      {"syntax indicator", [&] { Bytes s = good; Patch(s, 1, 0x80, 0x80); return s; }(), 40,
       "[SCTE35] invalid section_syntax_indicator"},
      {"encrypted", [&] { Bytes s = good; Patch(s, 4, 0x80, 0x80); return s; }(), 40,
       "[SCTE35] encryprtion is currently unsupported"},
      {"protocol version", [&] { Bytes s = good; Patch(s, 3, 0xFF, 0x01); return s; }(), 40,
       "[SCTE35] invalid protocol_version=1"},
      {"components", [&] {
         Bytes s = good;
         Patch(s, 19, 0x40, 0x00);  // program_splice_flag 0: splice_time's 0x80 reads as the count
         return s;
       }(),
       40, "splice_insert() with multiple components pts currently unsupported"},
      {"claimed length beyond the data", good, 39, "[SCTE35] section_length=37 exceeds data size=39 for [app/st]"},
      {"header cut", good, 10, "[SCTE35] failed to skip cw_index&tier for"},
      {"empty", good, 0, "[SCTE35] failed to read table_id"},
      {"splice_insert cut by its own section_length", [&] { Bytes s = good; s[2] = 20; return s; }(), 40,
       "[SCTE35] failed to read splice insert command for [app/st]"},
  };
  for (const auto& c : cases) {
    SpliceCommandList pending;
    pending.push_back(std::make_shared<SpliceInsertCommand>(9, kSpliceCueOut, nullptr, 0, 0, false, true, Pts33(0)));
    uint32_t size = 0;
    // An exact-size copy: any read past the given bytes trips the sanitizers.
    const Bytes data(c.section.begin(), c.section.begin() + c.size);
    EXPECT_FALSE(ParseSpliceInfoSection(pending, size, data.empty() ? nullptr : data.data(), c.size, "app", "st",
                                        0))
        << c.name;
    EXPECT_EQ(pending.size(), 1u) << c.name;
    EXPECT_NE(log.Text().find(c.message), std::string::npos) << c.name << ": " << log.Text();
  }
  EXPECT_NE(log.Text().find("[SCTE35] failed to read splice info section for [app/st]"), std::string::npos);

  // Cancel: every output is set although most are not read.
  Bytes cancel = good;
  Patch(cancel, 18, 0x80, 0x80);
  BitReader reader(cancel.data(), static_cast<uint32_t>(cancel.size()));
  reader.SkipBits(14 * 8);
  uint32_t id = 1;
  bool canceled = false, oon = true, immediate = true, auto_return = true;
  uint64_t pts = 5, duration = 5;
  ASSERT_TRUE(ParseSpliceInsert(reader, id, canceled, oon, immediate, pts, duration, auto_return));
  EXPECT_EQ(id, 9u);
  EXPECT_TRUE(canceled);
  EXPECT_FALSE(oon || immediate || auto_return);
  EXPECT_EQ(pts + duration, 0u);
}

TEST(Scte35Tags, HlsTagsOfEveryFormat) {
  const Bytes out_section = Section(7, true, false, 30 * 90000, 900000);
  const Bytes in_section = Section(7, false, false, 0, 900000 + 30 * 90000);
  SpliceInsertCommand cue_out(7, kSpliceCueOut, out_section.data(), static_cast<uint32_t>(out_section.size()),
                              30 * 90000, false, false, Pts33(900000));
  SpliceInsertCommand cue_in(7, kSpliceCueIn, in_section.data(), static_cast<uint32_t>(in_section.size()), 0,
                             false, false, Pts33(900000 + 30 * 90000));
  SpliceInsertCommand bare(8, kSpliceCueOut, nullptr, 0, 29 * 90000 + 45000, false, true, Pts33(0));
  // The cue-in that ends the break of cue_out, 30 s after its date.
  SpliceInsertCommand ending(7, kSpliceCueIn, in_section.data(), static_cast<uint32_t>(in_section.size()), 0, false,
                             false, Pts33(900000 + 30 * 90000));
  std::ostringstream out_hex, in_hex;
  Utils::WriteHex(out_hex, out_section.data(), out_section.size());
  Utils::WriteHex(in_hex, in_section.data(), in_section.size());
  const std::string out_b64 = Utils::Base64Encode(out_section.data(), out_section.size());
  const Clock::time_point date = Clock::from_time_t(1709622489) + std::chrono::milliseconds(45);
  ending.SetBreakStartDate(date - std::chrono::seconds(30));
  ending.SetBreakDuration(30 * 90000);

  struct Case {
    const SpliceInsertCommand* command;
    int format;
    bool dated;
    std::string expected;
  } cases[] = {
      {&cue_out, kHlsAdMarkerSplicePoint, false, "#EXT-X-SPLICEPOINT-SCTE35:" + out_b64 + "\n"},
      {&cue_in, kHlsAdMarkerSplicePoint, false,
       "#EXT-X-SPLICEPOINT-SCTE35:" + Utils::Base64Encode(in_section.data(), in_section.size()) + "\n"},
      {&bare, kHlsAdMarkerSplicePoint, false, ""},
      {&cue_out, kHlsAdMarkerCue, false, "#EXT-X-CUE-OUT:DURATION=30\n"},
      {&bare, kHlsAdMarkerCue, false, "#EXT-X-CUE-OUT:DURATION=29.5\n"},
      {&cue_in, kHlsAdMarkerCue, false, "#EXT-X-CUE-IN\n"},
      {&cue_out, kHlsAdMarkerCueShort, false, "#EXT-X-CUE-OUT:30\n"},
      {&cue_in, kHlsAdMarkerCueShort, false, "#EXT-X-CUE-IN\n"},
      {&cue_out, kHlsAdMarkerDateRange, true,
       "#EXT-X-DATERANGE:ID=\"7\",START-DATE=\"2024-03-05T07:08:09.045Z\",PLANNED-DURATION=30,SCTE35-OUT=" +
           out_hex.str() + "\n"},
      {&cue_out, 9, false, "#EXT-X-DATERANGE:ID=\"7\",PLANNED-DURATION=30,SCTE35-OUT=" + out_hex.str() + "\n"},
      // START-DATE on every date range: a cue-in alone starts at its date;
      // one that ends a dated cue-out of its ID repeats that START-DATE.
      {&cue_in, kHlsAdMarkerDateRange, true,
       "#EXT-X-DATERANGE:ID=\"7\",START-DATE=\"2024-03-05T07:08:09.045Z\",SCTE35-IN=" + in_hex.str() + "\n"},
      {&ending, kHlsAdMarkerDateRange, true,
       "#EXT-X-DATERANGE:ID=\"7\",START-DATE=\"2024-03-05T07:07:39.045Z\",END-DATE=\"2024-03-05T07:08:09.045Z\","
       "DURATION=30,SCTE35-IN=" + in_hex.str() + "\n"},
      {&ending, kHlsAdMarkerDateRange, false,
       "#EXT-X-DATERANGE:ID=\"7\",START-DATE=\"2024-03-05T07:07:39.045Z\",DURATION=30,SCTE35-IN=" + in_hex.str() +
           "\n"},
      {&bare, kHlsAdMarkerDateRange, true, ""},
  };
  for (const auto& c : cases) {
    std::ostringstream text;
    c.command->WriteHlsTags(text, c.format,
                            c.dated ? std::optional<Clock::time_point>(date) : std::optional<Clock::time_point>());
    EXPECT_EQ(text.str(), c.expected) << "format " << c.format;
  }
  EXPECT_EQ(out_hex.str().substr(0, 8), "0xfc0025");

  const auto cont = SpliceOutContCommand::Create(12500, 30000, 1000);
  ASSERT_TRUE(cont);
  std::ostringstream short_form, long_form, other;
  cont->WriteHlsTags(short_form, kHlsAdMarkerCueShort, std::nullopt);
  cont->WriteHlsTags(long_form, kHlsAdMarkerCue, std::nullopt);
  cont->WriteHlsTags(other, kHlsAdMarkerDateRange, std::nullopt);
  EXPECT_EQ(short_form.str(), "#EXT-X-CUE-OUT-CONT:12.5/30\n");
  EXPECT_EQ(long_form.str(), "#EXT-X-CUE-OUT-CONT:ElapsedTime=12.5,Duration=30,SCTE35=" +
                                 Utils::Base64Encode(cont->GetSectionData(), cont->GetSectionSize()) + "\n");
  EXPECT_EQ(other.str(), "");
  std::ostringstream dash;
  cont->WriteDashEvent(dash, kDashAdMarkerXml);
  EXPECT_EQ(dash.str(), "");
}

TEST(Scte35Tags, DashEvents) {
  const Bytes section = Section(7, true, false, 30 * 90000, 900000);
  SpliceInsertCommand cue_out(7, kSpliceCueOut, section.data(), static_cast<uint32_t>(section.size()), 30 * 90000,
                              true, false, Pts33(900000));
  SpliceInsertCommand immediate_in(8, kSpliceCueIn, section.data(), static_cast<uint32_t>(section.size()), 0, false,
                                   true, Pts33(0));
  // A cue-in whose section has no break duration: the break's measured
  // length (an HLS DURATION) is no field of its Event, and its Event id is
  // the stream's own, not the cue-out's.
  SpliceInsertCommand measured_in(7, kSpliceCueIn, section.data(), static_cast<uint32_t>(section.size()), 0, false,
                                  false, Pts33(900000 + 30 * 90000));
  measured_in.SetBreakDuration(30 * 90000);
  measured_in.SetDashEventId(2);
  const std::string b64 = Utils::Base64Encode(section.data(), section.size());
  struct Case {
    const SpliceInsertCommand* command;
    int format;
    std::string expected;
  } cases[] = {
      {&cue_out, kDashAdMarkerXml,
       "<Event presentationTime=\"900000\" duration=\"2700000\" id=\"7\"><scte35:SpliceInfoSection "
       "protocolVersion=\"0\"><scte35:SpliceInsert spliceEventId=\"7\" outOfNetworkIndicator=\"true\">"
       "<scte35:Program><scte35:SpliceTime ptsTime=\"900000\"/></scte35:Program><scte35:BreakDuration "
       "autoReturn=\"true\" duration=\"2700000\"/></scte35:SpliceInsert></scte35:SpliceInfoSection></Event>"},
      {&cue_out, kDashAdMarkerBin,
       "<Event presentationTime=\"900000\" duration=\"2700000\" id=\"7\"><scte35:Signal "
       "xmlns=\"http://www.scte.org/schemas/35/2016\"><scte35:Binary>" +
           b64 + "</scte35:Binary></scte35:Signal></Event>"},
      {&cue_out, 0, "<Event presentationTime=\"900000\" duration=\"2700000\" id=\"7\"></Event>"},
      {&immediate_in, kDashAdMarkerXml, ""},
      {&measured_in, kDashAdMarkerXml,
       "<Event presentationTime=\"3600000\" id=\"2\"><scte35:SpliceInfoSection protocolVersion=\"0\">"
       "<scte35:SpliceInsert spliceEventId=\"7\"><scte35:Program><scte35:SpliceTime ptsTime=\"3600000\"/>"
       "</scte35:Program></scte35:SpliceInsert></scte35:SpliceInfoSection></Event>"},
  };
  for (const auto& c : cases) {
    std::ostringstream text;
    c.command->WriteDashEvent(text, c.format);
    EXPECT_EQ(text.str(), c.expected) << c.format;
  }
  // An immediate splice appears once the stream time it took effect at is known.
  immediate_in.SetSecondaryTime(123);
  immediate_in.SetSecondaryTime(456);
  std::ostringstream text;
  immediate_in.WriteDashEvent(text, kDashAdMarkerXml);
  EXPECT_EQ(text.str(),
            "<Event presentationTime=\"123\" id=\"8\"><scte35:SpliceInfoSection protocolVersion=\"0\">"
            "<scte35:SpliceInsert spliceEventId=\"8\" spliceImmediateFlag=\"true\"><scte35:Program>"
            "<scte35:SpliceTime ptsTime=\"123\"/></scte35:Program></scte35:SpliceInsert>"
            "</scte35:SpliceInfoSection></Event>");
}

TEST(Iso8601Time, Form) {
  struct Case {
    Clock::time_point time;
    const char* text;
  } cases[] = {
      {Clock::from_time_t(1709622489) + std::chrono::milliseconds(45), "2024-03-05T07:08:09.045Z"},
      {Clock::from_time_t(0), "1970-01-01T00:00:00.000Z"},
      {Clock::from_time_t(951782399) + std::chrono::microseconds(999999), "2000-02-28T23:59:59.999Z"},
      {Clock::from_time_t(-1), "1969-12-31T23:59:59.000Z"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    WriteIso8601Time(out, c.time);
    EXPECT_EQ(out.str(), c.text);
  }
}

}  // namespace
