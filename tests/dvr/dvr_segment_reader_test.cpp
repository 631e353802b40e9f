// The dvrtmux threads' segment reader: bytes of one request stay put while
// later reads of it grow other buffers, buffers reused by the next request
// hold exactly that request's bytes, and files that are gone or cut short
// are refused without using up a buffer.
#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"
#include "dvr/dvr_segment_reader.h"

namespace {

class PathFile final : public IDvrSegmentFile {
 public:
  explicit PathFile(std::string path) : path_(std::move(path)) {}
  std::string GetPath() const override { return path_; }

 private:
  std::string path_;
};

std::string Pattern(size_t size, char seed) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + i * 7 + i / 251);
  return out;
}

std::string Bytes(const uint8_t* data, size_t size) {
  return data == nullptr ? std::string("(null)") : std::string(reinterpret_cast<const char*>(data), size);
}

DvrSegmentRef Ref(const std::string& path, uint64_t offset, uint64_t size) {
  DvrSegmentRef ref;
  ref.file = std::make_shared<PathFile>(path);
  ref.offset = offset;
  ref.size = size;
  return ref;
}

class DvrSegmentReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A container holding a small init and two segments, and a file of its own.
    small_ = Pattern(1000, 'a');
    large_ = Pattern(300000, 'b');
    other_ = Pattern(70000, 'c');
    test::WriteFile(container_, small_ + large_ + other_);
    test::WriteFile(alone_, Pattern(5000, 'd'));
  }

  test::TempDir dir_;
  const std::string container_ = dir_.File("container");
  const std::string alone_ = dir_.File("alone");
  std::string small_, large_, other_;
};

TEST_F(DvrSegmentReaderTest, EarlierBytesOfARequestStayWhileLaterReadsGrow) {
  DvrSegmentReader reader;
  DvrSegmentReadScope scope(reader);
  const uint8_t* init = reader.Read(Ref(container_, 0, small_.size()));
  const uint8_t* segment = reader.Read(Ref(container_, small_.size(), large_.size()));
  const uint8_t* next = reader.Read(Ref(container_, small_.size() + large_.size(), other_.size()));
  const uint8_t* elsewhere = reader.Read(Ref(alone_, 100, 200));
  const uint8_t* again = reader.Read(Ref(container_, 0, small_.size()));
  EXPECT_EQ(Bytes(init, small_.size()), small_);
  EXPECT_EQ(Bytes(segment, large_.size()), large_);
  EXPECT_EQ(Bytes(next, other_.size()), other_);
  EXPECT_EQ(Bytes(elsewhere, 200), Pattern(5000, 'd').substr(100, 200));
  EXPECT_EQ(Bytes(again, small_.size()), small_);
  EXPECT_NE(init, again);  // a read of its own, not a buffer handed out twice
  EXPECT_EQ(reader.GetOpenFileCount(), 2u);
}

TEST_F(DvrSegmentReaderTest, ReusedBuffersHoldExactlyTheNewRequestsBytes) {
  DvrSegmentReader reader;
  // Each request reads into the same first buffer: small, then larger (the
  // buffer grows), then small again (the larger one's tail must not show).
  const struct {
    uint64_t offset;
    const std::string* bytes;
  } requests[] = {{0, &small_}, {small_.size(), &large_}, {0, &small_}, {small_.size() + large_.size(), &other_}};
  for (const auto& request : requests) {
    {
      DvrSegmentReadScope scope(reader);
      const uint8_t* read = reader.Read(Ref(container_, request.offset, request.bytes->size()));
      EXPECT_EQ(Bytes(read, request.bytes->size()), *request.bytes);
      EXPECT_EQ(reader.GetOpenFileCount(), 1u);
    }
    EXPECT_EQ(reader.GetOpenFileCount(), 0u);  // closed when the request is done
    EXPECT_EQ(reader.GetBufferCount(), 1u);
  }
}

TEST_F(DvrSegmentReaderTest, MissingAndShortFilesAreRefused) {
  DvrSegmentReader reader;
  DvrSegmentReadScope scope(reader);
  const uint64_t total = small_.size() + large_.size() + other_.size();
  const struct {
    const char* name;
    DvrSegmentRef ref;
  } refused[] = {
      {"no such file", Ref(dir_.File("gone"), 0, 10)},
      {"the range ends past the file", Ref(container_, total - 10, 11)},
      {"the range starts past the file", Ref(container_, total + 1, 1)},
      {"no size", Ref(container_, 0, 0)},
      {"no file", DvrSegmentRef()},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reader.Read(c.ref), nullptr);
  }
  // The refusals took no buffer: the next read is whole and the first.
  EXPECT_EQ(Bytes(reader.Read(Ref(container_, total - 10, 10)), 10), other_.substr(other_.size() - 10));
  EXPECT_EQ(reader.GetBufferCount(), 1u);
}

}  // namespace
