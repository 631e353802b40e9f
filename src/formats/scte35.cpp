#include "formats/scte35.h"

#include <algorithm>
#include <ostream>
#include <sstream>

#include "core/base/base64.h"
#include "core/base/logger.h"
#include "core/base/string_utils.h"
#include "formats/bit_access.h"
#include "formats/iso8601_time.h"
#include "formats/mpeg2_crc32.h"

namespace {

constexpr uint8_t kSpliceTableId = 0xFC;
constexpr uint32_t kSpliceHeaderSize = 14;
// splice_insert() without splice_time() and break_duration().
constexpr uint32_t kSpliceInsertBaseLength = 10;
constexpr uint32_t kSpliceTimeLength = 5;
constexpr uint32_t kBreakDurationLength = 5;

bool Fail(const char* message) {
  LogError("%s", message);
  return false;
}

// splice_time(): only specified times are accepted.
bool ReadSpliceTime(BitReader& reader, uint64_t& pts_time) {
  bool specified = false;
  if (!reader.ReadBool(specified) || !specified) return false;
  return reader.SkipBits(6) && reader.ReadBits64(33, pts_time);
}

bool ReadBreakDuration(BitReader& reader, bool& auto_return, uint64_t& duration) {
  return reader.ReadBool(auto_return) && reader.SkipBits(6) && reader.ReadBits64(33, duration);
}

// Section length (without the 4 CRC bytes counted yet) goes into the third
// byte; then the CRC. Returns the total length, 0 when it does not fit.
uint32_t FinishSection(BitWriter& writer, uint8_t* output) {
  if (writer.GetBitOffset() != 0) return 0;
  const uint32_t length = writer.GetBytePosition();
  // Sections stay far below 256 bytes: section_length is the third byte.
  output[2] = static_cast<uint8_t>(length + 1);
  if (!writer.WriteBits(Mpeg2Crc32(output, length), 32)) return 0;
  return writer.GetBytePosition();
}

void WriteQuotedDate(std::ostream& out, const std::chrono::system_clock::time_point& date) {
  out << '"';
  WriteIso8601Time(out, date);
  out << '"';
}

}  // namespace

// ---------------------------------------------------------------------------
// Commands

SpliceCommand::SpliceCommand(uint32_t kind, const uint8_t* section, uint32_t length) : kind_(kind) {
  if (section != nullptr && length > 0) section_.assign(section, section + length);
}

void SpliceCommand::WriteDashEvent(std::ostream&, int) const {}

void SpliceCommand::WriteSectionHex(std::ostream& out) const {
  Utils::WriteHex(out, section_.data(), section_.size());
}

void SpliceCommand::WriteSectionBase64(std::ostream& out) const {
  out << Utils::Base64Encode(section_.data(), section_.size());
}

SpliceInsertCommand::SpliceInsertCommand(uint32_t event_id, uint32_t kind, const uint8_t* section, uint32_t length,
                                         uint64_t break_duration_90khz, bool auto_return, bool splice_immediate,
                                         Pts33 splice_time)
    : SpliceCommand(kind, section, length),
      event_id_(event_id),
      section_break_duration_90khz_(break_duration_90khz),
      auto_return_(auto_return),
      splice_immediate_(splice_immediate),
      splice_time_(splice_time) {
  break_duration_.SetFrom90kHz(break_duration_90khz);
}

void SpliceInsertCommand::SetSecondaryTime(uint64_t value) {
  if (!secondary_time_) secondary_time_ = Pts33(value);
}

void SpliceInsertCommand::WriteHlsTags(std::ostream& out, int marker_format,
                                       const std::optional<std::chrono::system_clock::time_point>& event_date) const {
  const uint32_t kind = GetCommandType();
  if (kind != kSpliceCueOut && kind != kSpliceCueIn) return;
  const bool cue_out = kind == kSpliceCueOut;
  const bool has_duration = break_duration_.TotalMs() != 0;
  switch (marker_format) {
    case kHlsAdMarkerSplicePoint:
      if (GetSectionSize() == 0) return;
      out << "#EXT-X-SPLICEPOINT-SCTE35:";
      WriteSectionBase64(out);
      out << '\n';
      return;
    case kHlsAdMarkerCue:
    case kHlsAdMarkerCueShort:
      if (!cue_out) {
        out << "#EXT-X-CUE-IN\n";
      } else if (!has_duration) {
        out << "#EXT-X-CUE-OUT\n";
      } else {
        out << "#EXT-X-CUE-OUT:" << (marker_format == kHlsAdMarkerCue ? "DURATION=" : "")
            << break_duration_.Text() << '\n';
      }
      return;
    default:
      if (GetSectionSize() == 0) return;
      out << "#EXT-X-DATERANGE:ID=\"" << event_id_ << '"';
      // START-DATE is required on every DATERANGE (RFC 8216 4.3.2.7); a
      // cue-in that ends a dated cue-out of its ID repeats that date, as
      // the attributes of one ID must agree, and ends at its own.
      if (!cue_out && break_start_date_) {
        out << ",START-DATE=";
        WriteQuotedDate(out, *break_start_date_);
        if (event_date) {
          out << ",END-DATE=";
          WriteQuotedDate(out, *event_date >= *break_start_date_ ? *event_date : *break_start_date_);
        }
      } else if (event_date) {
        out << ",START-DATE=";
        WriteQuotedDate(out, *event_date);
      }
      if (has_duration) out << (cue_out ? ",PLANNED-DURATION=" : ",DURATION=") << break_duration_.Text();
      out << (cue_out ? ",SCTE35-OUT=" : ",SCTE35-IN=");
      WriteSectionHex(out);
      out << '\n';
      return;
  }
}

void SpliceInsertCommand::WriteDashEvent(std::ostream& out, int marker_format) const {
  if (splice_immediate_ && !secondary_time_) return;
  const uint64_t t = secondary_time_ ? secondary_time_->Value() : splice_time_.Value();
  const uint64_t k = section_break_duration_90khz_;
  out << "<Event presentationTime=\"" << t << '"';
  if (k != 0) out << " duration=\"" << k << '"';
  out << " id=\"" << dash_event_id_.value_or(event_id_) << "\">";
  if (marker_format == kDashAdMarkerXml) {
    out << "<scte35:SpliceInfoSection protocolVersion=\"0\"><scte35:SpliceInsert spliceEventId=\"" << event_id_
        << '"';
    if (GetCommandType() == kSpliceCueOut) out << " outOfNetworkIndicator=\"true\"";
    if (splice_immediate_) out << " spliceImmediateFlag=\"true\"";
    out << "><scte35:Program><scte35:SpliceTime ptsTime=\"" << t << "\"/></scte35:Program>";
    if (k != 0) {
      out << "<scte35:BreakDuration";
      if (auto_return_) out << " autoReturn=\"true\"";
      out << " duration=\"" << k << "\"/>";
    }
    out << "</scte35:SpliceInsert></scte35:SpliceInfoSection>";
  } else if (marker_format == kDashAdMarkerBin) {
    out << "<scte35:Signal xmlns=\"http://www.scte.org/schemas/35/2016\"><scte35:Binary>";
    WriteSectionBase64(out);
    out << "</scte35:Binary></scte35:Signal>";
  }
  out << "</Event>";
}

SpliceOutContCommand::SpliceOutContCommand(const uint8_t* section, uint32_t length, uint64_t elapsed_ms,
                                           uint64_t duration_ms)
    : SpliceCommand(kSpliceCueOutContinuation, section, length) {
  elapsed_.SetFrom90kHz(elapsed_ms * 90);
  duration_.SetFrom90kHz(duration_ms * 90);
}

std::shared_ptr<SpliceOutContCommand> SpliceOutContCommand::Create(uint64_t elapsed_ms, uint64_t duration_ms,
                                                                   uint64_t pts) {
  uint8_t section[kSpliceContinuationSectionSize];
  BitWriter writer(section, sizeof(section));
  const bool ok = WriteSpliceSectionHeader(writer, kTimeSignalCommandType, kSpliceTimeLength) &&
                  WriteSpliceTime(writer, pts) && writer.WriteBits(0, 16);  // descriptor_loop_length
  const uint32_t length = ok ? FinishSection(writer, section) : 0;
  if (length == 0) return nullptr;
  return std::make_shared<SpliceOutContCommand>(section, length, elapsed_ms, duration_ms);
}

void SpliceOutContCommand::WriteHlsTags(std::ostream& out, int marker_format,
                                        const std::optional<std::chrono::system_clock::time_point>&) const {
  if (marker_format == kHlsAdMarkerCue) {
    out << "#EXT-X-CUE-OUT-CONT:ElapsedTime=" << elapsed_.Text() << ",Duration=" << duration_.Text() << ",SCTE35=";
    WriteSectionBase64(out);
    out << '\n';
  } else if (marker_format == kHlsAdMarkerCueShort) {
    out << "#EXT-X-CUE-OUT-CONT:" << elapsed_.Text() << '/' << duration_.Text() << '\n';
  }
}

// ---------------------------------------------------------------------------
// Parsing

bool ReadSpliceInfoSectionHeader(BitReader& reader, uint32_t& section_size, uint64_t& pts_adjustment,
                                 uint8_t& splice_command_type) {
  uint8_t table_id = 0;
  if (!reader.ReadByte(table_id)) return Fail("[SCTE35] failed to read table_id");
  if (table_id != kSpliceTableId) {
    LogError("[SCTE35] invalid table_id=%x", table_id);
    return false;
  }
  bool flag = false;
  if (!reader.ReadBool(flag)) return Fail("[SCTE35] failed to read section_syntax_indicator");
  if (flag) return Fail("[SCTE35] invalid section_syntax_indicator");
  if (!reader.ReadBool(flag)) return Fail("[SCTE35] failed to read private_indicator");
  if (flag) return Fail("[SCTE35] invalid private_indicator");
  if (!reader.SkipBits(2)) return Fail("[SCTE35] failed to skip reserved");
  uint32_t section_length = 0;
  if (!reader.ReadBits32(12, section_length)) return Fail("[SCTE35] failed to read section_length");
  section_size = section_length + 3;
  uint8_t protocol_version = 0;
  if (!reader.ReadByte(protocol_version)) return Fail("[SCTE35] failed to read protocol_version");
  if (protocol_version != 0) {
    LogError("[SCTE35] invalid protocol_version=%d", protocol_version);
    return false;
  }
  if (!reader.ReadBool(flag)) return Fail("[SCTE35] failed to read encrypted_packet");
  if (flag) return Fail("[SCTE35] encryprtion is currently unsupported");
  if (!reader.SkipBits(6)) return Fail("[SCTE35] failed to skip encryption_algorithm");
  if (!reader.ReadBits64(33, pts_adjustment)) return Fail("[SCTE35] failed to read pts_adjustment");
  if (!reader.SkipBits(32)) return Fail("[SCTE35] failed to skip cw_index&tier for");
  if (!reader.ReadByte(splice_command_type)) return Fail("[SCTE35] failed to read splice_command_type");
  return true;
}

bool ParseSpliceInsert(BitReader& reader, uint32_t& splice_event_id, bool& splice_event_cancel_indicator,
                       bool& out_of_network_indicator, bool& splice_immediate_flag, uint64_t& pts_time,
                       uint64_t& break_duration_90khz, bool& auto_return) {
  // A cancel stops after its indicator: nothing below may be left as it was.
  splice_event_id = 0;
  splice_event_cancel_indicator = false;
  out_of_network_indicator = false;
  splice_immediate_flag = false;
  pts_time = 0;
  break_duration_90khz = 0;
  auto_return = false;

  if (!reader.ReadU32(splice_event_id) || !reader.ReadBool(splice_event_cancel_indicator)) return false;
  if (splice_event_cancel_indicator) return true;
  bool program_splice = false, has_duration = false;
  if (!reader.SkipBits(7) || !reader.ReadBool(out_of_network_indicator) || !reader.ReadBool(program_splice) ||
      !reader.ReadBool(has_duration) || !reader.ReadBool(splice_immediate_flag) || !reader.SkipBits(4)) {
    return false;
  }
  if (program_splice && !splice_immediate_flag && !ReadSpliceTime(reader, pts_time)) return false;
  if (!program_splice) {
    uint8_t component_count = 0;
    if (!reader.ReadByte(component_count)) return false;
    if (component_count > 0) {
      return Fail("splice_insert() with multiple components pts currently unsupported");
    }
  }
  if (has_duration && !ReadBreakDuration(reader, auto_return, break_duration_90khz)) return false;
  return true;
}

bool ParseSpliceInfoSection(SpliceCommandList& pending, uint32_t& section_size, const uint8_t* data,
                            uint32_t size, const std::string& app, const std::string& stream,
                            uint64_t forced_duration_90khz) {
  BitReader reader(data, data != nullptr ? size : 0);
  uint64_t pts_adjustment = 0;
  uint8_t command_type = 0;
  if (!ReadSpliceInfoSectionHeader(reader, section_size, pts_adjustment, command_type)) {
    LogError("[SCTE35] failed to read splice info section for [%s/%s]", app.c_str(), stream.c_str());
    return false;
  }
  // The section is copied whole below: a claim beyond the bytes given would
  // read past them.
  if (section_size > size) {
    LogError("[SCTE35] section_length=%u exceeds data size=%u for [%s/%s]", section_size - 3, size, app.c_str(),
             stream.c_str());
    return false;
  }
  if (command_type != kSpliceInsertCommandType) {
    LogDebug("[SCTE35] unsupported splice command type=%d for [%s/%s]", command_type, app.c_str(), stream.c_str());
    return true;
  }

  // The command is read from the section's own bytes only.
  BitReader body(data, section_size);
  uint32_t event_id = 0;
  bool cancel = false, out_of_network = false, immediate = false, auto_return = false;
  uint64_t pts_time = 0, duration = 0;
  if (!body.SkipBits(kSpliceHeaderSize * 8) ||
      !ParseSpliceInsert(body, event_id, cancel, out_of_network, immediate, pts_time, duration, auto_return)) {
    LogError("[SCTE35] failed to read splice insert command for [%s/%s]", app.c_str(), stream.c_str());
    return false;
  }

  const uint32_t kind = out_of_network ? kSpliceCueOut : kSpliceCueIn;
  pending.erase(std::remove_if(pending.begin(), pending.end(),
                               [&](const std::shared_ptr<SpliceCommand>& command) {
                                 const auto* insert = dynamic_cast<const SpliceInsertCommand*>(command.get());
                                 return insert != nullptr && insert->GetEventId() == event_id &&
                                        (cancel || insert->GetCommandType() == kind);
                               }),
                pending.end());
  if (cancel) return true;

  if (forced_duration_90khz != 0) duration = forced_duration_90khz;
  const Pts33 splice_time(immediate ? 0 : pts_time + pts_adjustment);
  auto command = std::make_shared<SpliceInsertCommand>(event_id, kind, data, section_size, duration, auto_return,
                                                       immediate, splice_time);
  if (GetLogLevel() > kLogVerbose) {
    std::ostringstream hex;
    Utils::WriteHex(hex, data, section_size);
    LogDebug("[SCTE35] splice_insert: event_id=%u oon=%d immediate=%d pts_adjustment=%llu pts=%llu duration=%llu "
             "data=%s for [%s/%s]",
             event_id, out_of_network ? 1 : 0, immediate ? 1 : 0, static_cast<unsigned long long>(pts_adjustment),
             static_cast<unsigned long long>(pts_time), static_cast<unsigned long long>(duration),
             hex.str().c_str(), app.c_str(), stream.c_str());
  }
  pending.push_back(std::move(command));
  return true;
}

// ---------------------------------------------------------------------------
// Writing

bool WriteSpliceSectionHeader(BitWriter& writer, uint8_t splice_command_type, uint32_t splice_command_length) {
  return writer.WriteByte(kSpliceTableId) &&
         writer.WriteBits(0, 4) &&            // section_syntax_indicator, private_indicator, reserved
         writer.WriteBits(0, 12) &&           // section_length, patched when the section is done
         writer.WriteByte(0) &&               // protocol_version
         writer.WriteBits(0, 7) &&            // encrypted_packet, encryption_algorithm
         writer.WriteBits64(0, 33) &&         // pts_adjustment
         writer.WriteBits(0, 20) &&           // cw_index, tier
         writer.WriteBits(splice_command_length & 0xFFF, 12) && writer.WriteByte(splice_command_type);
}

bool WriteSpliceTime(BitWriter& writer, uint64_t pts) {
  return writer.WriteBits(1, 1) && writer.WriteBits(0, 6) && writer.WriteBits64(pts & Pts33::kMask, 33);
}

uint32_t WriteSpliceInfoSection(uint8_t* output, uint32_t capacity, uint32_t splice_event_id,
                                bool out_of_network_indicator, bool splice_immediate_flag,
                                uint64_t break_duration_90khz, uint64_t pts_time) {
  if (output == nullptr) return 0;
  const bool has_duration = break_duration_90khz != 0;
  const uint32_t command_length = kSpliceInsertBaseLength + (splice_immediate_flag ? 0 : kSpliceTimeLength) +
                                  (has_duration ? kBreakDurationLength : 0);
  BitWriter writer(output, capacity);
  bool ok = WriteSpliceSectionHeader(writer, kSpliceInsertCommandType, command_length) &&
            writer.WriteBits(splice_event_id, 32) &&
            writer.WriteBits(0, 8) &&  // splice_event_cancel_indicator, reserved
            writer.WriteBits(out_of_network_indicator ? 1 : 0, 1) &&
            writer.WriteBits(1, 1) &&  // program_splice_flag
            writer.WriteBits(has_duration ? 1 : 0, 1) && writer.WriteBits(splice_immediate_flag ? 1 : 0, 1) &&
            writer.WriteBits(0, 4);
  if (ok && !splice_immediate_flag) ok = WriteSpliceTime(writer, pts_time);
  if (ok && has_duration) {
    ok = writer.WriteBits(0, 7) &&  // auto_return, reserved
         writer.WriteBits64(break_duration_90khz & Pts33::kMask, 33);
  }
  ok = ok && writer.WriteBits(0, 16) &&  // unique_program_id
       writer.WriteBits(0, 16) &&        // avail_num, avails_expected
       writer.WriteBits(0, 16);          // descriptor_loop_length
  return ok ? FinishSection(writer, output) : 0;
}
