// The video filter adapter's own cost: raw YUV420P frames are read one by
// one into frames of their own (as ffmpeg's raw demuxer reads into packets
// that its decoder wraps) and pushed through VideoFilter into a writer that
// only counts. Run by filter_vs_ffmpeg.sh, which measures this program's CPU
// time against ffmpeg filtering the same frames with the same chain and
// thread count; run alone it prints its own wall time.
//   bench_codecs_video_filter_bench FRAMES.yuv WIDTH HEIGHT CHAIN [THREADS]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "codecs/codec_libraries.h"
#include "codecs/video_filter.h"

namespace {

class CountingWriter : public FrameWriter {
 public:
  bool Write(const AVFrameWrapperPtr& frame) override {
    ++frames;
    pixels += static_cast<uint64_t>(frame->frame->width) * frame->frame->height;
    return true;
  }
  uint64_t frames = 0;
  uint64_t pixels = 0;
};

// One plane of rows into the frame, whatever its line padding.
bool ReadPlane(int fd, off_t& offset, uint8_t* data, int linesize, int width, int rows) {
  if (linesize == width) {
    const ssize_t size = static_cast<ssize_t>(width) * rows;
    if (pread(fd, data, size, offset) != size) return false;
    offset += size;
    return true;
  }
  for (int y = 0; y < rows; ++y) {
    if (pread(fd, data + static_cast<ptrdiff_t>(y) * linesize, width, offset) != width) return false;
    offset += width;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s FRAMES.yuv WIDTH HEIGHT CHAIN [THREADS]\n", argv[0]);
    return 2;
  }
  const int width = std::atoi(argv[2]);
  const int height = std::atoi(argv[3]);
  const std::string chain = std::string("[in]") + argv[4] + "[out]";
  const int threads = argc > 5 ? std::atoi(argv[5]) : 1;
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
  auto filter = std::make_shared<VideoFilter>(chain, threads);
  auto writer = std::make_shared<CountingWriter>();
  filter->SetOutputWriters({{"out", {writer}}});
  VideoFilterInput input(filter, "in", true, "bench");
  const auto start = std::chrono::steady_clock::now();
  off_t offset = 0;
  for (size_t i = 0; i < count; ++i) {
    AVFrame* frame = AvUtilApi().av_frame_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = width;
    frame->height = height;
    if (AvUtilApi().av_frame_get_buffer(frame, 0) < 0 ||
        !ReadPlane(fd, offset, frame->data[0], frame->linesize[0], width, height) ||
        !ReadPlane(fd, offset, frame->data[1], frame->linesize[1], width / 2, height / 2) ||
        !ReadPlane(fd, offset, frame->data[2], frame->linesize[2], width / 2, height / 2)) {
      std::fprintf(stderr, "reading frame %zu failed\n", i);
      return 1;
    }
    frame->pts = static_cast<int64_t>(i);
    auto wrapper = std::make_shared<AVFrameWrapper>(frame, AVRational{1, 25}, AVRational{1, 25}, nullptr);
    if (!input.Write(wrapper)) {
      std::fprintf(stderr, "filtering failed at frame %zu\n", i);
      return 1;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("adapter: %zu frames -> %llu frames, %.2f s wall\n", count,
              static_cast<unsigned long long>(writer->frames), seconds);
  close(fd);
  return writer->frames > 0 ? 0 : 1;
}
