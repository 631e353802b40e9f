#include "codecs/h264_encoder.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "codecs/codec_libraries.h"
#include "core/base/config.h"
#include "core/base/logger.h"
#include "formats/nal_forms.h"

namespace {

constexpr uint32_t kCaptionChunkBytes = 93;  // 31 cc triplets per SEI message
constexpr uint32_t kCaptionOverhead = 11;    // A/53 header and marker around the triplets
constexpr int kPicTimingPayload = 1;
constexpr int kUserDataRegisteredPayload = 4;

// Formats x264 reads straight from the frame's planes.
bool TakesFormatDirectly(int32_t format) {
  return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUV422P || format == AV_PIX_FMT_NV12 ||
         format == AV_PIX_FMT_YUV420P10LE || format == AV_PIX_FMT_YUV422P10LE;
}

void ReadColour(const AVFrame* frame, int32_t colour[3]) {
  colour[0] = frame->color_primaries;
  colour[1] = frame->color_trc;
  colour[2] = frame->colorspace;
}

uint32_t ReadBigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// MSB-first bits over an unescaped SEI body; reads past the end fail.
class BitCursor {
 public:
  BitCursor(const uint8_t* data, size_t size) : data_(data), bits_(size * 8) {}
  bool Read(uint32_t count, uint64_t& value) {
    if (count > 64 || position_ + count > bits_) return false;
    value = 0;
    for (uint32_t i = 0; i < count; ++i, ++position_) {
      value = (value << 1) | ((data_[position_ / 8] >> (7 - position_ % 8)) & 1u);
    }
    return true;
  }
  // An SEI message's type or size: 0xFF bytes add up until the last byte.
  bool ReadSeiNumber(uint64_t& value) {
    value = 0;
    for (int bytes = 0; bytes < 64; ++bytes) {
      uint64_t byte = 0;
      if (!Read(8, byte)) return false;
      value += byte;
      if (byte != 0xFF) return true;
    }
    return false;
  }
  size_t position() const { return position_; }

 private:
  const uint8_t* data_;
  size_t bits_;
  size_t position_ = 0;
};

void WriteBits(uint8_t* data, size_t position, uint32_t count, uint64_t value) {
  for (uint32_t i = 0; i < count; ++i, ++position) {
    const uint8_t mask = static_cast<uint8_t>(0x80u >> (position % 8));
    if ((value >> (count - 1 - i)) & 1u) {
      data[position / 8] |= mask;
    } else {
      data[position / 8] &= static_cast<uint8_t>(~mask);
    }
  }
}

// H.264 Table D-1: clock timestamps per pic_struct.
int NumClockTs(uint64_t pic_struct) {
  static const int kCounts[9] = {1, 1, 1, 2, 2, 3, 3, 2, 3};
  return pic_struct < 9 ? kCounts[pic_struct] : 0;
}

struct PicTimingFacts {
  bool found = false;
  bool clock_timestamp = false;
  uint64_t cpb_removal_delay = 0;
  uint64_t dpb_output_delay = 0;
  size_t payload_bit = 0;  // where the payload starts in the unescaped body
};

// Reads the first message of an SEI body (after the NAL header, unescaped).
// Anything but a readable single-timestamp pic_timing leaves found false.
PicTimingFacts ReadPicTiming(const std::vector<uint8_t>& body, const AvcSpsInfo& sps) {
  PicTimingFacts facts;
  BitCursor bits(body.data(), body.size());
  uint64_t type = 0, size = 0, pic_struct = 0, flag = 0;
  if (!bits.ReadSeiNumber(type) || type != kPicTimingPayload || !bits.ReadSeiNumber(size)) return facts;
  facts.payload_bit = bits.position();
  if (sps.cpb_removal_delay_length != 0 && !bits.Read(sps.cpb_removal_delay_length, facts.cpb_removal_delay)) {
    return facts;
  }
  if (sps.dpb_output_delay_length != 0 && !bits.Read(sps.dpb_output_delay_length, facts.dpb_output_delay)) {
    return facts;
  }
  if (!bits.Read(4, pic_struct) || NumClockTs(pic_struct) != 1 || !bits.Read(1, flag)) return facts;
  facts.found = true;
  facts.clock_timestamp = flag != 0;
  return facts;
}

void AppendEscaped(std::vector<uint8_t>& output, const uint8_t* data, size_t size) {
  int zeros = 0;
  for (size_t i = 0; i < size; ++i) {
    if (zeros >= 2 && data[i] <= 3) {
      output.push_back(3);
      zeros = 0;
    }
    output.push_back(data[i]);
    zeros = data[i] == 0 ? zeros + 1 : 0;
  }
}

}  // namespace

int32_t ComputeX264Threads(const x264_param_t& param, int32_t limit, int32_t cpu_count) {
  const int32_t k = param.b_sliced_threads ? 2 : 3;
  int32_t n = cpu_count * k / 2;
  const int32_t rows = (param.i_height + 15) / 16;
  n = std::min(n, std::max(1, rows / 2));
  if (n > 1 && param.b_sliced_threads) n = std::min(n, std::max(1, rows / 4));
  return std::max(1, std::min(n, limit));
}

int32_t ComputeX264Threads(const x264_param_t& param, int32_t limit) {
  return ComputeX264Threads(param, limit, AvUtilApi().av_cpu_count());
}

H264Encoder::H264Encoder(std::shared_ptr<AvcPacketWriter> writer)
    : writer_(std::move(writer)), packet_(std::make_shared<AVPacketWrapper>()) {}

H264Encoder::~H264Encoder() {
  if (encoder_ != nullptr) X264Api().x264_encoder_close(encoder_);
}

void H264Encoder::SetParameters(const ParameterMap& parameters) {
  preset_.clear();
  tune_.clear();
  profile_.clear();
  x264_parameters_.clear();
  for (const auto& [key, value] : parameters) {
    if (key == "preset") {
      preset_ = value;
    } else if (key == "tune") {
      tune_ = value;
    } else if (key == "profile") {
      profile_ = value;
    } else {
      x264_parameters_[key] = value;
    }
  }
  TakeKeepSar(x264_parameters_);
}

bool H264Encoder::FillParams(x264_param_t& param, int32_t width, int32_t height, AVRational frame_duration,
                             int32_t pixel_format, const int32_t colour[3]) {
  const X264Functions& x264 = X264Api();
  applied_.clear();
  if (x264.x264_param_default_preset(&param, preset_.empty() ? nullptr : preset_.c_str(),
                                     tune_.empty() ? nullptr : tune_.c_str()) < 0) {
    LogError("failed to get default preset");
    return false;
  }
  if (!preset_.empty()) applied_.push_back("preset=" + preset_);
  if (!tune_.empty()) applied_.push_back("tune=" + tune_);
  switch (pixel_format) {
    case AV_PIX_FMT_YUV420P:
      param.i_csp = X264_CSP_I420;
      break;
    case AV_PIX_FMT_YUV422P:
      param.i_csp = X264_CSP_I422;
      break;
    case AV_PIX_FMT_NV12:
      param.i_csp = X264_CSP_NV12;
      break;
    case AV_PIX_FMT_YUV420P10LE:
      param.i_csp = X264_CSP_I420;
      param.i_bitdepth = 10;
      break;
    case AV_PIX_FMT_YUV422P10LE:
      param.i_csp = X264_CSP_I422;
      param.i_bitdepth = 10;
      break;
    default:
      param.i_csp = X264_CSP_NV12;
      LogError("unsupported frame format=%d, format converter will be used for [%s]", pixel_format, name_.c_str());
      break;
  }
  input_pixel_format_ = pixel_format;
  if (width % 2 != 0 || height % 2 != 0) {
    LogError("failed to encode non mod2 resolution=%dx%d", width, height);
    return false;
  }
  param.i_width = width;
  param.i_height = height;
  param.b_vfr_input = 0;
  param.b_repeat_headers = 1;
  param.b_annexb = 0;
  param.i_timebase_num = static_cast<uint32_t>(time_base_.num);
  param.i_timebase_den = static_cast<uint32_t>(time_base_.den);

  const int32_t fps_n = GetParamIntInRange(x264_parameters_, "fps_n", 1, INT32_MAX, -1);
  const int32_t fps_d = GetParamIntInRange(x264_parameters_, "fps_d", 1, INT32_MAX, -1);
  x264_parameters_.erase("fps_n");
  x264_parameters_.erase("fps_d");
  int64_t a = frame_duration.num;  // seconds per frame: a / b
  int64_t b = frame_duration.den;
  if (fps_n > 0 && fps_d > 0) {
    a = fps_d;
    b = fps_n;
  } else if (a < 1 || b < 1 || b / a > 100) {
    a = 1;
    b = 25;
  }
  if (a > 0 && b > 0 && b / a < 100) {
    param.i_fps_num = static_cast<uint32_t>(b);
    param.i_fps_den = static_cast<uint32_t>(a);
  }
  LogDebug("time_base=%d/%d, framerate=%u/%u for [%s]", time_base_.num, time_base_.den, param.i_fps_num,
           param.i_fps_den, name_.c_str());
  param.i_log_level = X264_LOG_NONE;
  if (!profile_.empty()) {
    if (x264.x264_param_apply_profile(&param, profile_.c_str()) != 0) {
      LogError("failed to set profile=%s", profile_.c_str());
      return false;
    }
    applied_.push_back("profile=" + profile_);
  }
  if (sei_timecodes_) param.b_pic_struct = 1;
  if (colour[0] != AVCOL_PRI_UNSPECIFIED) param.vui.i_colorprim = colour[0];
  if (colour[1] != AVCOL_TRC_UNSPECIFIED) param.vui.i_transfer = colour[1];
  if (colour[2] != AVCOL_SPC_UNSPECIFIED) param.vui.i_colmatrix = colour[2];
  for (const auto& [key, value] : x264_parameters_) {
    const int result = x264.x264_param_parse(&param, key.c_str(), value.c_str());
    if (result == X264_PARAM_BAD_NAME) {
      LogError("bad param name: %s", key.c_str());
      return false;
    }
    if (result != 0) {
      LogError("bad param value: %s=%s", key.c_str(), value.c_str());
      return false;
    }
    applied_.push_back(key + "=" + value);
  }
  if (keep_sar_) {
    AvUtilApi().av_reduce(&param.vui.i_sar_width, &param.vui.i_sar_height, sample_aspect_ratio_.num,
                          sample_aspect_ratio_.den, 4096);
  }
  return true;
}

bool H264Encoder::Open(int32_t width, int32_t height, AVRational frame_duration, int32_t pixel_format,
                       const int32_t colour[3]) {
  const X264Functions& x264 = X264Api();
  x264_param_t param;
  std::memset(&param, 0, sizeof(param));
  if (!FillParams(param, width, height, frame_duration, pixel_format, colour)) return false;
  if (param.i_threads == 0) param.i_threads = ComputeX264Threads(param, GetConfig().GetMaxLibx264EncoderThreads());
  encoder_ = x264.x264_encoder_open(&param);
  if (encoder_ == nullptr) {
    LogError("failed to open the encoder");
    return false;
  }
  // From here on a failed opening closes the instance again: the next frame
  // retries, and an instance left behind would keep its threads and
  // buffers at every frame.
  auto fail = [&]() {
    x264.x264_encoder_close(encoder_);
    encoder_ = nullptr;
    return false;
  };
  if (fail_after_library_open_) return fail();
  x264_nal_t* nals = nullptr;
  int nal_count = 0;
  if (x264.x264_encoder_headers(encoder_, &nals, &nal_count) <= 0) {
    LogError("failed to get sps/pps");
    return fail();
  }
  std::vector<uint8_t> sps;
  std::vector<uint8_t> pps;
  for (int i = 0; i < nal_count; ++i) {
    if (nals[i].i_payload < 5) return fail();
    const uint8_t* unit = nals[i].p_payload + 4;
    const size_t size = static_cast<size_t>(nals[i].i_payload) - 4;
    std::vector<uint8_t>* target = nullptr;
    switch (unit[0] & 0x1F) {
      case 7:
        target = &sps;
        break;
      case 8:
        target = &pps;
        break;
      default:
        continue;
    }
    if (target->empty()) {
      target->assign(unit, unit + size);
    } else {
      target->insert(target->end(), unit + 1, unit + size);
    }
  }
  H264ConfigRecordBuilder builder;
  builder.SetSps(sps.data(), static_cast<uint32_t>(sps.size()));
  builder.SetPps(pps.data(), static_cast<uint32_t>(pps.size()));
  std::vector<uint8_t> record;
  if (!builder.Build(record)) return fail();
  sps_info_ = AvcSpsInfo();
  if (sei_timecodes_ && !ParseAvcSps(sps.data(), static_cast<uint32_t>(sps.size()), sps_info_)) return fail();
  writer_->SetTimeBase(time_base_);
  writer_->SetDecoderConfig(record.data(), static_cast<uint32_t>(record.size()));

  x264.x264_picture_init(&picture_);
  picture_.img.i_csp = param.i_csp;
  if (param.i_csp == X264_CSP_I420 || param.i_csp == X264_CSP_I422) {
    picture_.img.i_plane = 3;
  } else if (param.i_csp == X264_CSP_NV12) {
    picture_.img.i_plane = 2;
  } else {
    return fail();
  }
  if (param.i_bitdepth > 8) picture_.img.i_csp |= X264_CSP_HIGH_DEPTH;
  return true;
}

bool H264Encoder::AcceptsFrame(const AVFrameWrapperPtr& wrapper) {
  if (!open_) return true;
  const AVFrame* frame = wrapper->frame;
  if (frame->width != open_width_ || frame->height != open_height_ || frame->format != input_pixel_format_) {
    return false;
  }
  return !keep_sar_ || av_cmp_q(frame->sample_aspect_ratio, sample_aspect_ratio_) == 0;
}

bool H264Encoder::Encode(const AVFrameWrapperPtr& input, bool force_key_frame, int64_t pts) {
  if (input == nullptr || input->frame == nullptr) return false;
  AVFrameWrapperPtr wrapper = input;
  const AVFrame* frame = wrapper->frame;
  int32_t colour[3];
  ReadColour(frame, colour);
  if (!open_) {
    const AVRational base = wrapper->time_base;
    if (base.num == 1 && (base.den == 1000 || base.den == 90000)) time_base_ = base;
    if (keep_sar_) {
      if (frame->sample_aspect_ratio.num > 0 && frame->sample_aspect_ratio.den > 0) {
        sample_aspect_ratio_ = frame->sample_aspect_ratio;
      } else {
        keep_sar_ = false;
      }
    }
    if (!Open(frame->width, frame->height, wrapper->frame_duration, frame->format, colour)) return false;
    open_width_ = frame->width;
    open_height_ = frame->height;
    std::copy(colour, colour + 3, open_colour_);
    open_ = true;
  }
  if (frame->width != open_width_ || frame->height != open_height_ || frame->format != input_pixel_format_) {
    LogError("failed to change frame properties from %dx%d/%d to %dx%d/%d on the fly for [%s]", open_width_,
             open_height_, input_pixel_format_, frame->width, frame->height, frame->format, name_.c_str());
    return false;
  }
  if (keep_sar_ && av_cmp_q(frame->sample_aspect_ratio, sample_aspect_ratio_) != 0) {
    LogError("failed to change sample_aspect_ratio from %d/%d to %d/%d on the fly for [%s]",
             sample_aspect_ratio_.num, sample_aspect_ratio_.den, frame->sample_aspect_ratio.num,
             frame->sample_aspect_ratio.den, name_.c_str());
    return false;
  }
  if (!std::equal(colour, colour + 3, open_colour_)) {
    LogError("failed to change color params from %d/%d/%d to %d/%d/%d on the fly for [%s]", open_colour_[0],
             open_colour_[1], open_colour_[2], colour[0], colour[1], colour[2], name_.c_str());
    return false;
  }
  if (!TakesFormatDirectly(frame->format)) {
    if (converter_ == nullptr && !CreateConverter(frame->width, frame->height, frame->format, AV_PIX_FMT_NV12)) {
      LogError("failed to create frame converter: %d->nv12 for [%s]", frame->format, name_.c_str());
      return false;
    }
    AVFrameWrapperPtr converted;
    if (!ConvertFrame(converted, wrapper)) {
      LogError("failed to convert frame: %d->nv12 for [%s]", frame->format, name_.c_str());
      return false;
    }
    wrapper = converted;
    frame = wrapper->frame;
  }
  for (int i = 0; i < picture_.img.i_plane; ++i) {
    picture_.img.plane[i] = frame->data[i];
    picture_.img.i_stride[i] = frame->linesize[i];
  }
  int64_t frame_pts = pts != AV_NOPTS_VALUE ? pts : frame->pts;
  if (frame_pts == AV_NOPTS_VALUE) {
    // Without a time the picture has no place in the stream: it is dropped
    // and the stream goes on with the next one.
    LogError("invalid pts for [%s]", name_.c_str());
    return true;
  }
  if (av_cmp_q(wrapper->time_base, time_base_) != 0) {
    frame_pts = AvUtilApi().av_rescale_q(frame_pts, wrapper->time_base, time_base_);
  }
  picture_.i_pts = frame_pts;
  picture_.i_type = force_key_frame ? X264_TYPE_KEYFRAME : X264_TYPE_AUTO;
  // The previous picture's payloads belong to the library now.
  picture_.extra_sei.num_payloads = 0;
  picture_.extra_sei.payloads = nullptr;
  picture_.extra_sei.sei_free = nullptr;
  const int64_t timecode = sei_timecodes_ ? FindSeiTimecodeItem(*wrapper) : kNoSeiTimecode;
  if (cea708_) AddCaptions(frame);
  if (timecode != kNoSeiTimecode && !AddTimecode(timecode, wrapper->frame_duration)) return false;
  return EncodePicture(&picture_);
}

bool H264Encoder::AddCaptions(const AVFrame* frame) {
  const AVFrameSideData* side = AvUtilApi().av_frame_get_side_data(frame, AV_FRAME_DATA_A53_CC);
  if (side == nullptr) return true;
  const uint32_t total = static_cast<uint32_t>(side->size);
  const uint32_t chunks = total / kCaptionChunkBytes + 1;
  // One more entry for the timecode that may follow.
  const uint32_t entries = chunks + (sei_timecodes_ ? 1 : 0);
  auto* payloads =
      static_cast<x264_sei_payload_t*>(AvUtilApi().av_mallocz(sizeof(x264_sei_payload_t) * entries));
  if (payloads == nullptr) return false;
  picture_.extra_sei.payloads = payloads;
  picture_.extra_sei.sei_free = AvUtilApi().av_free;
  uint32_t offset = 0;
  for (uint32_t j = 0; j < chunks; ++j) {
    const uint32_t count = std::min(total - offset, kCaptionChunkBytes);
    auto* payload = static_cast<uint8_t*>(AvUtilApi().av_mallocz(count + kCaptionOverhead));
    if (payload == nullptr) {
      FreeExtraSei();
      return false;
    }
    WriteA53CaptionPayload(payload, side->data + offset, count);
    payloads[j].payload_type = kUserDataRegisteredPayload;
    payloads[j].payload_size = static_cast<int>(count + kCaptionOverhead);
    payloads[j].payload = payload;
    picture_.extra_sei.num_payloads = static_cast<int>(j + 1);
    offset += count;
  }
  return true;
}

bool H264Encoder::AddTimecode(int64_t timecode, AVRational frame_duration) {
  const AvUtilFunctions& util = AvUtilApi();
  if (picture_.extra_sei.payloads == nullptr) {
    picture_.extra_sei.payloads = static_cast<x264_sei_payload_t*>(util.av_mallocz(sizeof(x264_sei_payload_t)));
    if (picture_.extra_sei.payloads == nullptr) return true;  // the frame goes out without its timecode
    picture_.extra_sei.sei_free = util.av_free;
    picture_.extra_sei.num_payloads = 0;
  }
  // The payload is laid out by x264's own SPS (its HRD delays and time
  // offset), so that the merge below can take x264's delays into it.
  uint32_t bits = 4 + 1 + 2 + 1 + 5 + 1 + 1 + 1 + 8 + 6 + 6 + 5 + sps_info_.time_offset_length;
  bits += sps_info_.cpb_removal_delay_length + sps_info_.dpb_output_delay_length;
  const uint32_t size = (bits + 7) / 8;
  auto* payload = static_cast<uint8_t*>(util.av_mallocz(size));
  const FrameDuration duration{frame_duration.num, frame_duration.den};
  if (payload == nullptr || !WritePicTimingTimecode(payload, size, timecode, duration, &sps_info_)) {
    if (payload != nullptr) util.av_free(payload);
    FreeExtraSei();
    return false;
  }
  x264_sei_payload_t& entry = picture_.extra_sei.payloads[picture_.extra_sei.num_payloads++];
  entry.payload_type = kPicTimingPayload;
  entry.payload_size = static_cast<int>(size);
  entry.payload = payload;
  return true;
}

void H264Encoder::FreeExtraSei() {
  x264_sei_t& sei = picture_.extra_sei;
  if (sei.payloads != nullptr) {
    for (int i = 0; i < sei.num_payloads; ++i) {
      if (sei.payloads[i].payload != nullptr) AvUtilApi().av_free(sei.payloads[i].payload);
    }
    AvUtilApi().av_free(sei.payloads);
  }
  sei.num_payloads = 0;
  sei.payloads = nullptr;
  sei.sei_free = nullptr;
}

bool H264Encoder::MergePicTiming(const uint8_t*& data, uint32_t& size) {
  struct Unit {
    const uint8_t* data;
    uint32_t size;
  };
  Unit units[64];
  int unit_count = 0;
  int x264_index = -1;
  int ours_index = -1;
  PicTimingFacts x264_facts;
  PicTimingFacts ours_facts;
  std::vector<uint8_t> ours_body;
  for (uint32_t offset = 0; offset + 4 < size;) {
    const uint32_t length = ReadBigEndian32(data + offset);
    if (length == 0 || length > size - offset - 4 || unit_count == 64) return true;  // left as x264 wrote it
    const Unit unit{data + offset + 4, length};
    units[unit_count] = unit;
    if ((unit.data[0] & 0x1F) == 6) {
      scratch_.assign(unit.data + 1, unit.data + unit.size);
      scratch_.resize(scratch_.size() -
                      RemoveEmulationPrevention(scratch_.data(), static_cast<uint32_t>(scratch_.size())));
      const PicTimingFacts facts = ReadPicTiming(scratch_, sps_info_);
      if (facts.found && facts.clock_timestamp && ours_index < 0) {
        ours_index = unit_count;
        ours_facts = facts;
        ours_body = scratch_;
      } else if (facts.found && !facts.clock_timestamp && x264_index < 0) {
        x264_index = unit_count;
        x264_facts = facts;
      }
    }
    ++unit_count;
    offset += 4 + length;
  }
  if (ours_index < 0 || x264_index < 0) return true;
  size_t bit = ours_facts.payload_bit;
  WriteBits(ours_body.data(), bit, sps_info_.cpb_removal_delay_length, x264_facts.cpb_removal_delay);
  bit += sps_info_.cpb_removal_delay_length;
  WriteBits(ours_body.data(), bit, sps_info_.dpb_output_delay_length, x264_facts.dpb_output_delay);
  merged_.clear();
  for (int i = 0; i < unit_count; ++i) {
    if (i == x264_index) continue;
    const size_t length_at = merged_.size();
    merged_.resize(length_at + 4);
    if (i == ours_index) {
      merged_.push_back(units[i].data[0]);
      AppendEscaped(merged_, ours_body.data(), ours_body.size());
    } else {
      merged_.insert(merged_.end(), units[i].data, units[i].data + units[i].size);
    }
    const uint32_t length = static_cast<uint32_t>(merged_.size() - length_at - 4);
    merged_[length_at] = static_cast<uint8_t>(length >> 24);
    merged_[length_at + 1] = static_cast<uint8_t>(length >> 16);
    merged_[length_at + 2] = static_cast<uint8_t>(length >> 8);
    merged_[length_at + 3] = static_cast<uint8_t>(length);
  }
  data = merged_.data();
  size = static_cast<uint32_t>(merged_.size());
  return true;
}

bool H264Encoder::EncodePicture(x264_picture_t* picture) {
  x264_nal_t* nals = nullptr;
  int nal_count = 0;
  const int bytes = X264Api().x264_encoder_encode(encoder_, &nals, &nal_count, picture, &output_picture_);
  if (bytes < 0) return false;
  if (bytes == 0 || nal_count <= 0) return true;
  AVPacket* packet = packet_->Get();
  InitPacket(packet, 0);
  packet->dts = std::max<int64_t>(output_picture_.i_dts, 0);
  packet->pts = output_picture_.i_pts;
  if (packet->dts > packet->pts) packet->dts = packet->pts;
  const uint8_t* data = nals[0].p_payload;
  uint32_t size = static_cast<uint32_t>(bytes);
  if (sei_timecodes_) MergePicTiming(data, size);
  // x264's own buffer (or the merge buffer), valid until the next call:
  // the writer copies what it keeps.
  packet->data = const_cast<uint8_t*>(data);
  packet->size = static_cast<int>(size);
  if (output_picture_.b_keyframe) packet->flags |= AV_PKT_FLAG_KEY;
  return writer_->WritePacket(packet_);
}

bool H264Encoder::Flush() {
  if (encoder_ == nullptr) return true;
  // Each call takes one delayed picture out; the bound only guards a
  // library that would never run dry.
  for (int turns = 0; turns < 100000 && X264Api().x264_encoder_delayed_frames(encoder_) > 0; ++turns) {
    if (!EncodePicture(nullptr)) return false;
  }
  return true;
}
