// The x264 adapter's own cost: raw YUV420P frames are read one by one into
// a reused buffer (as ffmpeg's raw demuxer does), wrapped as frames without
// a copy and encoded by H264Encoder into a packet writer that only counts. Run by x264_vs_ffmpeg.sh, which
// measures this program's CPU time against ffmpeg encoding the same frames
// with the same settings; run alone it prints its own wall time.
//   bench_codecs_x264_encode_bench FRAMES.yuv WIDTH HEIGHT [THREADS]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "codecs/codec_libraries.h"
#include "codecs/h264_encoder.h"

namespace {

class CountingWriter : public AvcPacketWriter {
 public:
  void SetParameterSets(const NalUnitList&, const NalUnitList&, const NalUnitList&) override {}
  void SetDecoderConfig(const uint8_t*, uint32_t) override {}
  void SetTimeBase(AVRational) override {}
  bool WritePacket(const AVPacketWrapperPtr& packet) override {
    ++packets;
    bytes += static_cast<uint64_t>(packet->Get()->size);
    return true;
  }
  uint64_t packets = 0;
  uint64_t bytes = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s FRAMES.yuv WIDTH HEIGHT [THREADS]\n", argv[0]);
    return 2;
  }
  const int width = std::atoi(argv[2]);
  const int height = std::atoi(argv[3]);
  const std::string threads = argc > 4 ? argv[4] : "4";
  if (!InitTranscoding()) {
    std::fprintf(stderr, "codec libraries did not load\n");
    return 1;
  }
  const int fd = open(argv[1], O_RDONLY);
  struct stat info {};
  if (fd < 0 || fstat(fd, &info) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  const size_t frame_size = static_cast<size_t>(width) * height * 3 / 2;
  const size_t count = static_cast<size_t>(info.st_size) / frame_size;
  if (count == 0) {
    std::fprintf(stderr, "no frames in %s\n", argv[1]);
    return 1;
  }
  // x264 copies the picture in during the call, so one buffer serves all.
  std::vector<uint8_t> buffer(frame_size + 64);
  uint8_t* picture = buffer.data() + (64 - reinterpret_cast<uintptr_t>(buffer.data()) % 64) % 64;
  auto writer = std::make_shared<CountingWriter>();
  H264Encoder encoder(writer);
  encoder.SetName("bench");
  encoder.SetParameters({{"preset", "veryfast"}, {"keyint", "50"}, {"threads", threads}});
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < count; ++i) {
    if (pread(fd, picture, frame_size, static_cast<off_t>(i * frame_size)) != static_cast<ssize_t>(frame_size)) {
      std::perror("read");
      return 1;
    }
    // The planes point into the buffer: nothing is copied for the encoder.
    AVFrame* frame = AvUtilApi().av_frame_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = width;
    frame->height = height;
    frame->data[0] = picture;
    frame->data[1] = picture + width * height;
    frame->data[2] = picture + width * height * 5 / 4;
    frame->linesize[0] = width;
    frame->linesize[1] = frame->linesize[2] = width / 2;
    frame->pts = static_cast<int64_t>(i);
    auto wrapper = std::make_shared<AVFrameWrapper>(frame, AVRational{1, 25}, AVRational{1, 25}, nullptr);
    if (!encoder.Write(wrapper)) {
      std::fprintf(stderr, "encoding failed at frame %zu\n", i);
      return 1;
    }
  }
  if (!encoder.Flush()) return 1;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("adapter: %zu frames -> %llu packets, %llu bytes, %.2f s wall\n", count,
              static_cast<unsigned long long>(writer->packets), static_cast<unsigned long long>(writer->bytes),
              seconds);
  close(fd);
  return writer->packets == count ? 0 : 1;
}
