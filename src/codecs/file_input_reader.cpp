#include "codecs/file_input_reader.h"

#include "codecs/codec_libraries.h"
#include "core/base/logger.h"

bool IsStillImageCodec(AVCodecID codec_id) {
  return codec_id == AV_CODEC_ID_MJPEG || codec_id == AV_CODEC_ID_BMP || codec_id == AV_CODEC_ID_TIFF ||
         codec_id == AV_CODEC_ID_PNG || codec_id == AV_CODEC_ID_GIF;
}

namespace {

// GIF pictures differ from one another (animations); the others repeat
// their one picture.
bool RepeatsFirstPacket(AVCodecID codec_id) { return IsStillImageCodec(codec_id) && codec_id != AV_CODEC_ID_GIF; }

}  // namespace

FileInputReader::FileInputReader(std::string file_name, int32_t media_type, int32_t stream_number,
                                 int32_t still_image_rate)
    : file_name_(std::move(file_name)),
      media_type_(media_type),
      stream_number_(stream_number),
      still_image_rate_(still_image_rate) {}

FileInputReader::~FileInputReader() {
  if (format_ != nullptr) AvFormatApi().avformat_close_input(&format_);
  still_packet_.reset();
}

bool FileInputReader::Open() {
  if (format_ != nullptr) {
    if (stream_index_ >= 0) return true;
    AvFormatApi().avformat_close_input(&format_);
  }
  AVDictionary* options = nullptr;
  if (AvUtilApi().av_dict_set(&options, "loop", "1", 0) < 0) {
    LogError("failed to set options");
    AvUtilApi().av_dict_free(&options);
    return false;
  }
  AVFormatContext* format = nullptr;
  const int opened = AvFormatApi().avformat_open_input(&format, file_name_.c_str(), nullptr, &options);
  AvUtilApi().av_dict_free(&options);
  if (opened < 0) {
    LogError("failed to open stream %s", file_name_.c_str());
    return false;
  }
  format_ = format;
  int32_t ordinal = 0;
  for (unsigned i = 0; i < format_->nb_streams; ++i) {
    if (format_->streams[i]->codecpar->codec_type != media_type_) continue;
    if (ordinal++ == stream_number_) {
      stream_index_ = static_cast<int32_t>(i);
      break;
    }
  }
  if (stream_index_ < 0) {
    LogError("no stream found, %s stream_id=%d", file_name_.c_str(), stream_number_);
    no_stream_ = true;
    return false;
  }
  const AVStream* stream = ChosenStream();
  if (IsStillImageCodec(stream->codecpar->codec_id)) {
    if (still_image_rate_ < 1) still_image_rate_ = 25;
    time_base_ = AVRational{1, still_image_rate_};
  } else {
    still_image_rate_ = -1;
    time_base_ = stream->time_base;
  }
  return true;
}

bool FileInputReader::EnsureOpen() {
  if (no_stream_) return false;
  if (format_ != nullptr && stream_index_ >= 0) return true;
  return Open();
}

const AVStream* FileInputReader::ChosenStream() const { return format_->streams[stream_index_]; }

bool FileInputReader::GetCodecId(AVCodecID& codec_id) {
  if (!EnsureOpen()) return false;
  codec_id = ChosenStream()->codecpar->codec_id;
  return true;
}

bool FileInputReader::GetExtradata(std::vector<uint8_t>& extradata) {
  if (!EnsureOpen()) return false;
  const AVCodecParameters* parameters = ChosenStream()->codecpar;
  if (parameters->extradata == nullptr || parameters->extradata_size <= 0) {
    extradata.clear();
  } else {
    extradata.assign(parameters->extradata, parameters->extradata + parameters->extradata_size);
  }
  return true;
}

bool FileInputReader::GetTimeBase(AVRational& time_base) {
  if (!EnsureOpen()) return false;
  time_base = time_base_;
  return true;
}

bool FileInputReader::ReadPacket(AVPacketWrapperPtr& packet) {
  if (still_packet_ != nullptr) {
    packet = std::make_shared<AVPacketWrapper>();
    if (AvCodecApi().av_packet_ref(packet->Get(), still_packet_->Get()) < 0) return false;
    packet->Get()->dts = clock_;
    packet->Get()->pts = clock_;
    ++clock_;
    return true;
  }
  if (!EnsureOpen()) return false;
  const AVCodecID codec_id = ChosenStream()->codecpar->codec_id;
  bool rewound = false;
  // A file whose other streams dominate still ends; each end costs one
  // rewind, and a second end without a packet of ours is an error.
  for (;;) {
    packet = std::make_shared<AVPacketWrapper>();
    const int result = AvFormatApi().av_read_frame(format_, packet->Get());
    if (result == AVERROR_EOF && !rewound) {
      rewound = true;
      const int seek = AvFormatApi().av_seek_frame(format_, -1, 0, AVSEEK_FLAG_BACKWARD);
      if (seek < 0) {
        LogError("failed to seek to begin of %s, error=%d", file_name_.c_str(), seek);
        return false;
      }
      continue;
    }
    if (result < 0) {
      LogError("failed to read pkt from %s, error=%d", file_name_.c_str(), result);
      return false;
    }
    if (packet->Get()->stream_index == stream_index_) break;
  }
  AVPacket* read = packet->Get();
  int64_t offset = 0;
  if (RepeatsFirstPacket(codec_id)) {
    still_packet_ = packet;
  } else if (read->pts != AV_NOPTS_VALUE && read->dts != AV_NOPTS_VALUE) {
    offset = read->pts - read->dts;
  }
  read->dts = clock_;
  read->pts = clock_ + offset;
  if (still_image_rate_ < 1 && read->duration > 0) {
    clock_ += read->duration;
  } else {
    ++clock_;
  }
  if (still_packet_ != nullptr) {
    // The stored packet stays untouched; the caller gets its own reference.
    packet = std::make_shared<AVPacketWrapper>();
    if (AvCodecApi().av_packet_ref(packet->Get(), still_packet_->Get()) < 0) return false;
  }
  return true;
}

int64_t FileInputReader::GetPositionMs() const { return AvUtilApi().av_rescale_q(clock_, time_base_, AVRational{1, 1000}); }

void FileInputReader::SetPositionMs(int64_t milliseconds) {
  clock_ = AvUtilApi().av_rescale_q(milliseconds, AVRational{1, 1000}, time_base_);
}
