#pragma once
// The writing end of a worker pipe (or a capture file): one operation per
// message type. Each message leaves in one gathered send of header, fields
// and planes, so a message is never half written by one call and frame
// planes are never copied. A send that fails or times out closes the
// writer: its stream would be mid-message from then on.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/codec_frames.h"
#include "formats/nal_unit_buffer.h"
#include "workers/pipe_messages.h"

class NamedPipeWriter {
 public:
  // name: a pipe name (mapped into the pipe directory) or, for OpenFile, a
  // file path.
  explicit NamedPipeWriter(std::string name);
  ~NamedPipeWriter();
  NamedPipeWriter(const NamedPipeWriter&) = delete;
  NamedPipeWriter& operator=(const NamedPipeWriter&) = delete;

  // Connects to the reading end; false at once when nobody listens.
  bool Open();
  // Creates (truncates) a capture file.
  bool OpenFile();
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  // The connection, -1 while closed; for a duplicate that must outlive a
  // failed send (the crash log of a worker program).
  int descriptor() const { return fd_; }
  const std::string& name() const { return name_; }

  // From here on messages collect in the writer instead of leaving one by
  // one; the next WriteReady (or FlushHeld) sends them, itself included, in
  // one call. A worker holds what its encoder puts out for one frame, so the
  // server wakes once per frame instead of once per message. Held writes
  // report true: a failure shows at the send.
  void Hold();
  // Sends what is held and ends holding; true when nothing was held.
  bool FlushHeld();
  bool WriteReady();
  bool WriteTimeBase(AVRational time_base);
  bool WriteParameterSets(const NalUnitList& vps, const NalUnitList& sps, const NalUnitList& pps);
  bool WriteDecoderConfig(const uint8_t* bytes, uint32_t length);
  bool WritePacket(const AVPacket& packet);
  bool WriteLogLevel(int level);
  bool WriteEncoderParams(const std::map<std::string, std::string>& params);
  bool WriteForwardCea708(bool enabled);
  // pts replaces the frame's own unless it is AV_NOPTS_VALUE.
  bool WriteVideoFrame(const AVFrameWrapperPtr& frame, bool key_frame, int64_t pts);
  bool WriteAudioConfig(const uint8_t* bytes, uint32_t length);
  bool WriteAudioFormat(int32_t code);
  bool WriteAudioFrame(const AVFrameWrapperPtr& frame, int64_t pts);
  bool WriteSampleRate(int32_t sample_rate);
  bool WriteChannelCount(int32_t channels);
  bool WriteNoFrame();
  bool WriteCaptureVersion(uint32_t version);
  // "[time P<pid>-T<tid>] <text>\n" as one LogLine.
  void WriteLog(const char* text);
  bool WriteLogLine(std::string_view line);
  bool WriteNdiSourceList(const std::vector<std::pair<std::string, std::string>>& sources);
  bool WriteSeiTimecode(uint64_t time_point);
  // A message already framed (length field included), sent unchanged.
  bool WriteRawMessage(const uint8_t* bytes, uint64_t length);

 private:
  // Collects one message: fields into a scratch buffer, large blocks by
  // reference.
  class Message;
  bool Send(Message& message);

  std::string name_;
  int fd_ = -1;
  bool is_socket_ = true;
  bool holding_ = false;
  // Held message bytes; the capacity stays for the next frame.
  std::vector<uint8_t> held_;
};
