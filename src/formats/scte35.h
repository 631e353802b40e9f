#pragma once
// SCTE-35 advertisement cues: the parsed form of a splice_info_section, its
// parser and writer, and what a cue prints into HLS playlists and DASH
// manifests. Sections arrive from ingest (so every length is checked against
// the bytes given), from the management API and from the packager's timers.
#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/decimal_seconds.h"

class BitReader;
class BitWriter;

// A 33-bit MPEG timestamp; construction masks, comparisons are plain.
class Pts33 {
 public:
  static constexpr uint64_t kMask = 0x1FFFFFFFFull;
  Pts33() = default;
  explicit Pts33(uint64_t value) : value_(value & kMask) {}
  void Assign(uint64_t value) { value_ = value & kMask; }
  uint64_t Value() const { return value_; }
  bool IsGreaterOrEqual(const Pts33& other) const { return value_ >= other.value_; }
  bool IsGreater(const Pts33& other) const { return value_ > other.value_; }
  bool NotEqual(const Pts33& other) const { return value_ != other.value_; }
  // this - other.
  int64_t Difference(const Pts33& other) const {
    return static_cast<int64_t>(value_) - static_cast<int64_t>(other.value_);
  }
  // Whether the raw value, made into a Pts33, is at or after this one.
  bool AtOrAfter(uint64_t raw) const { return Pts33(raw).value_ >= value_; }

 private:
  uint64_t value_ = 0;
};

// Command kinds.
inline constexpr uint32_t kSpliceCueOut = 0;              // out_of_network_indicator 1
inline constexpr uint32_t kSpliceCueIn = 1;               // out_of_network_indicator 0
inline constexpr uint32_t kSpliceCueOutContinuation = 2;

// hls_ad_marker_format: anything else means date ranges.
inline constexpr int kHlsAdMarkerDateRange = 0;
inline constexpr int kHlsAdMarkerSplicePoint = 1;
inline constexpr int kHlsAdMarkerCue = 2;
inline constexpr int kHlsAdMarkerCueShort = 3;
// dash_ad_marker_format.
inline constexpr int kDashAdMarkerBin = 1;
inline constexpr int kDashAdMarkerXml = 2;

inline constexpr uint8_t kSpliceInsertCommandType = 5;
inline constexpr uint8_t kTimeSignalCommandType = 6;

// Longest sections the writers make.
inline constexpr uint32_t kMaxSpliceInsertSectionSize = 40;
inline constexpr uint32_t kSpliceContinuationSectionSize = 25;

class SpliceCommand {
 public:
  // Copies the section when both bytes and length are given.
  SpliceCommand(uint32_t kind, const uint8_t* section, uint32_t length);
  virtual ~SpliceCommand() = default;
  SpliceCommand(const SpliceCommand&) = delete;
  SpliceCommand& operator=(const SpliceCommand&) = delete;

  // Appends the cue's tags, one line each, for the hls_ad_marker_format.
  virtual void WriteHlsTags(std::ostream& out, int marker_format,
                            const std::optional<std::chrono::system_clock::time_point>& event_date) const = 0;
  // Appends one DASH Event element for the dash_ad_marker_format.
  virtual void WriteDashEvent(std::ostream& out, int marker_format) const;

  uint32_t GetCommandType() const { return kind_; }
  const uint8_t* GetSectionData() const { return section_.empty() ? nullptr : section_.data(); }
  uint32_t GetSectionSize() const { return static_cast<uint32_t>(section_.size()); }

 protected:
  void WriteSectionHex(std::ostream& out) const;
  void WriteSectionBase64(std::ostream& out) const;

 private:
  uint32_t kind_;
  std::vector<uint8_t> section_;
};

using SpliceCommandList = std::vector<std::shared_ptr<SpliceCommand>>;

class SpliceInsertCommand : public SpliceCommand {
 public:
  SpliceInsertCommand(uint32_t event_id, uint32_t kind, const uint8_t* section, uint32_t length,
                      uint64_t break_duration_90khz, bool auto_return, bool splice_immediate, Pts33 splice_time);

  void WriteHlsTags(std::ostream& out, int marker_format,
                    const std::optional<std::chrono::system_clock::time_point>& event_date) const override;
  void WriteDashEvent(std::ostream& out, int marker_format) const override;

  uint32_t GetEventId() const { return event_id_; }
  bool IsAutoReturn() const { return auto_return_; }
  bool IsSpliceImmediate() const { return splice_immediate_; }
  Pts33 GetSpliceTime() const { return splice_time_; }
  const DecimalSeconds& GetBreakDuration() const { return break_duration_; }
  // The break's measured length, which HLS lists show on the cue-in; DASH
  // events carry only what the section does.
  void SetBreakDuration(uint64_t ticks_90khz) { break_duration_.SetFrom90kHz(ticks_90khz); }
  // The date of the cue-out whose break this cue-in ends: a DATERANGE of the
  // same ID repeats its START-DATE and ends at the cue-in's own date.
  void SetBreakStartDate(std::chrono::system_clock::time_point date) { break_start_date_ = date; }
  // The Event id in a stream's EventStream, unique there (a cue-out and its
  // cue-in share the splice event id); the splice event id until set.
  void SetDashEventId(uint32_t id) { dash_event_id_ = id; }
  // The stream time at which an immediate splice took effect; only the first
  // call counts.
  void SetSecondaryTime(uint64_t value);
  const std::optional<Pts33>& GetSecondaryTime() const { return secondary_time_; }

 private:
  uint32_t event_id_;
  DecimalSeconds break_duration_;
  uint64_t section_break_duration_90khz_;
  std::optional<std::chrono::system_clock::time_point> break_start_date_;
  std::optional<uint32_t> dash_event_id_;
  bool auto_return_;
  bool splice_immediate_;
  Pts33 splice_time_;
  std::optional<Pts33> secondary_time_;
};

// A cue-out still running: elapsed time and break duration, with a
// time_signal section.
class SpliceOutContCommand : public SpliceCommand {
 public:
  SpliceOutContCommand(const uint8_t* section, uint32_t length, uint64_t elapsed_ms, uint64_t duration_ms);
  // None when the section cannot be written.
  static std::shared_ptr<SpliceOutContCommand> Create(uint64_t elapsed_ms, uint64_t duration_ms, uint64_t pts);

  void WriteHlsTags(std::ostream& out, int marker_format,
                    const std::optional<std::chrono::system_clock::time_point>& event_date) const override;

  const DecimalSeconds& GetElapsedTime() const { return elapsed_; }
  const DecimalSeconds& GetBreakDuration() const { return duration_; }

 private:
  DecimalSeconds elapsed_;
  DecimalSeconds duration_;
};

// ---------------------------------------------------------------------------
// Parsing. Failures are logged at error level and answer false.

// The 14-byte header up to splice_command_type; section_size is
// section_length + 3.
bool ReadSpliceInfoSectionHeader(BitReader& reader, uint32_t& section_size, uint64_t& pts_adjustment,
                                 uint8_t& splice_command_type);
// splice_insert(); every output is 0 unless read (a cancel reads only the
// event id and the indicator).
bool ParseSpliceInsert(BitReader& reader, uint32_t& splice_event_id, bool& splice_event_cancel_indicator,
                       bool& out_of_network_indicator, bool& splice_immediate_flag, uint64_t& pts_time,
                       uint64_t& break_duration_90khz, bool& auto_return);
// Adds the splice_insert of the section to the pending list (replacing an
// earlier cue of the same event and kind; a cancel removes the event's cues).
// Other commands are ignored (true). On false the list is unchanged.
// forced_duration_90khz, when not 0, replaces the section's break duration.
bool ParseSpliceInfoSection(SpliceCommandList& pending, uint32_t& section_size, const uint8_t* data,
                            uint32_t size, const std::string& app, const std::string& stream,
                            uint64_t forced_duration_90khz);

// ---------------------------------------------------------------------------
// Writing

// A splice_insert section (at most 40 bytes, 35 when immediate); returns its
// length, 0 when it does not fit the capacity. A break duration of 0 writes
// none; pts_time is ignored for immediate splices.
uint32_t WriteSpliceInfoSection(uint8_t* output, uint32_t capacity, uint32_t splice_event_id,
                                bool out_of_network_indicator, bool splice_immediate_flag,
                                uint64_t break_duration_90khz, uint64_t pts_time);
// The 14-byte header with section_length 0 (patched by the caller).
bool WriteSpliceSectionHeader(BitWriter& writer, uint8_t splice_command_type, uint32_t splice_command_length);
// splice_time() with time_specified_flag 1.
bool WriteSpliceTime(BitWriter& writer, uint64_t pts);
