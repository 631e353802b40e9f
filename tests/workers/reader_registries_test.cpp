#include "workers/reader_registries.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

struct FakeNdiReader : VideoFramePipeReader {
  void AddAudioDecoder(const SourceSwitchSyncPtr&, const std::vector<FrameWriterPtr>&) override {}
  void AddVideoDecoder(const SourceSwitchSyncPtr&, const std::vector<FrameWriterPtr>&) override {}
};

TEST(ReaderRegistries, FindSetRemoveAndIds) {
  NDIReaderRegistry& ndi = NDIReaderRegistry::Instance();
  EXPECT_EQ(&ndi, &NDIReaderRegistry::Instance());
  EXPECT_EQ(ndi.Find("cam1"), nullptr);
  EXPECT_EQ(ndi.NextReaderId(), 1);
  EXPECT_EQ(ndi.NextReaderId(), 2);
  auto first = std::make_shared<FakeNdiReader>();
  auto second = std::make_shared<FakeNdiReader>();
  ndi.Set("cam1", first);
  EXPECT_EQ(ndi.Find("cam1"), first);
  ndi.Set("cam1", second);
  EXPECT_EQ(ndi.Find("cam1"), second);
  EXPECT_EQ(ndi.Find("cam2"), nullptr);
  ndi.Remove("cam1");
  EXPECT_EQ(ndi.Find("cam1"), nullptr);
  EXPECT_TRUE(ndi.Snapshot().empty());

  // The Dante registry is its own: its ids start at 1 as well.
  DanteReaderRegistry& dante = DanteReaderRegistry::Instance();
  EXPECT_EQ(dante.NextReaderId(), 1);
  dante.Set("desk", first);
  EXPECT_EQ(dante.Find("desk"), first);
  EXPECT_EQ(ndi.Find("desk"), nullptr);
  dante.Remove("desk");
}

}  // namespace
