#pragma once
// One round of a decoder thread over a media file input, read at the pace
// of the wall clock: shared by the audio and video decoder threads, whose
// file inputs differ only in their decoder.
#include <chrono>
#include <cstdint>
#include <string>

#include "codecs/codec_adapters.h"
#include "codecs/file_input_reader.h"
#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/server/base_transcoder_thread.h"

struct PacedFileInput {
  using SteadyTime = std::chrono::steady_clock::time_point;
  // At most this many packets per round.
  static constexpr int kMaxPackets = 10;
  // The file may run this far ahead of wall time before the thread waits.
  static constexpr int64_t kLeadMs = 40;

  static int64_t Milliseconds(std::chrono::steady_clock::duration duration) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  }

  // Hands one packet of the file to the decoder; false (logged) when
  // either fails.
  template <class Decoder>
  static bool DecodeOne(FileInputReader& reader, AVPacketWrapperPtr& packet, Decoder& decoder,
                        const std::string& name) {
    if (!reader.ReadPacket(packet)) {
      LogError("failed to read packet for [%s]", name.c_str());
      return false;
    }
    if (!decoder.WritePacket(packet)) {
      LogError("failed to decode packet for [%s]", name.c_str());
      return false;
    }
    return true;
  }

  // One round: false ends the thread (logged); idle when the file is
  // ahead of the time since it started. time_base is the one the decoder
  // was opened with; kind ("audio", "video") names the stream when it
  // changes.
  template <class Decoder>
  static bool Round(const BaseTranscoderThread& thread, FileInputReader& reader, AVPacketWrapperPtr& packet,
                    Decoder& decoder, const AVRational& time_base, const char* kind, const std::string& name,
                    SteadyTime now, SteadyTime start, SteadyTime& last_round, bool& idle) {
    AVRational current{0, 0};
    if (!reader.GetTimeBase(current)) return false;
    if (current.num != time_base.num || current.den != time_base.den) {
      LogError("%s stream time base changed for [%s]", kind, name.c_str());
      return false;
    }
    const int64_t elapsed = Milliseconds(now - start);
    const int64_t interval = Milliseconds(now - last_round);
    last_round = now;
    if (interval > int64_t{GetConfig().GetTranscoderMaxDecodeInterval()} * 1000) {
      LogError("decode interval gap detected, decode_interval=%lld for [%s]", static_cast<long long>(interval),
               name.c_str());
      // After a stall the file goes on at the wall-clock position instead
      // of racing to catch up.
      reader.SetPositionMs(elapsed);
    }
    idle = false;
    for (int packets = 0; packets < kMaxPackets; ++packets) {
      if (thread.IsStopRequested()) return false;
      if (reader.GetPositionMs() > elapsed + kLeadMs) {
        idle = true;
        return true;
      }
      if (!DecodeOne(reader, packet, decoder, name)) return false;
    }
    return true;
  }
};
