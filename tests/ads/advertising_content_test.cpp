// Advertisement contents: what each kind of file loads as, the readers a
// loaded content gives, contents that come from the media cache, and the
// players' small helpers (size variants, key frames).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ad_media.h"
#include "ads/advertising_content.h"
#include "ads/advertising_rules_manager.h"
#include "core/base/time_service.h"
#include "core/cache/data_cache.h"
#include "core/live/base_reader.h"
#include "support/main_log.h"
#include "vod/mp4_reader.h"

namespace {

TEST(AdvertisingContentTest, LocalFilesLoadByKind) {
  test::MainLog log;
  test::TempDir dir;
  const std::string mp4 = test::MakeAdMedia(dir, "ad.mp4");
  const std::string audio_mp4 = test::MakeAdMedia(dir, "audio.mp4");
  const std::string aac = test::MakeAdMedia(dir, "audio.aac");
  const std::string mp3 = test::MakeAdMedia(dir, "audio.mp3");
  test::WriteFile(dir.File("junk.mp4"), std::string(4096, '\x5a'));
  struct Case {
    std::string path;
    bool loads;
    bool mp4_loader;
    bool audio_only;
  };
  const Case cases[] = {
      {mp4, true, true, false},
      {audio_mp4, true, true, true},
      {aac, true, false, true},
      {mp3, true, false, true},
      {dir.File("junk.mp4"), false, false, true},
      {dir.File("absent.mp4"), false, false, true},
  };
  for (const Case& c : cases) {
    AdvertisingContent content("id1", "file://" + c.path);
    EXPECT_TRUE(content.IsFile());
    EXPECT_FALSE(content.NeedsDownload());
    EXPECT_EQ(content.Load(), c.loads) << c.path;
    EXPECT_EQ(content.IsLoaded(), c.loads) << c.path;
    EXPECT_EQ(content.GetLoadState(), c.loads ? 2 : 0) << c.path;
    EXPECT_EQ(content.GetMP4Loader() != nullptr, c.mp4_loader) << c.path;
    EXPECT_EQ(content.GetAudioLoader() != nullptr, c.loads && !c.mp4_loader) << c.path;
    EXPECT_EQ(content.IsAudioOnly(), c.audio_only) << c.path;
    // A second load keeps what the first made.
    const MP4Loader* loader = content.GetMP4Loader();
    EXPECT_EQ(content.Load(), c.loads);
    EXPECT_EQ(content.GetMP4Loader(), loader);
  }
  const std::string text = log.Text();
  EXPECT_NE(text.find("loaded cached content id='id1' uri='file://" + mp4 + "'"), std::string::npos);
  EXPECT_EQ(test::CountOccurrences(text, "BaseMP4LoaderException caught while processing advertizer content, id=id1, uri=file://" +
                                             dir.File("junk.mp4")),
            2u);
}

TEST(AdvertisingContentTest, ReadersFollowTheTrackMask) {
  test::TempDir dir;
  AdvertisingContent mp4("v", "file://" + test::MakeAdMedia(dir, "ad.mp4"));
  AdvertisingContent audio_mp4("a", "file://" + test::MakeAdMedia(dir, "audio.mp4"));
  AdvertisingContent aac("aac", "file://" + test::MakeAdMedia(dir, "x.aac"));
  AdvertisingContent mp3("mp3", "file://" + test::MakeAdMedia(dir, "x.mp3"));
  AdvertisingContent unloaded("u", "file://" + dir.File("none.mp4"));
  for (AdvertisingContent* content : {&mp4, &audio_mp4, &aac, &mp3}) ASSERT_TRUE(content->Load()) << content->GetId();
  struct Case {
    AdvertisingContent* content;
    uint32_t mask;
    bool reader;
    uint8_t audio_type;  // of the reader made
  };
  const Case cases[] = {
      {&aac, 1, false, 0},  {&aac, 2, true, 15},      {&aac, 3, true, 15},   {&mp3, 2, true, 4},
      {&mp3, 1, false, 0},  {&mp4, 1, true, 0},       {&mp4, 2, true, 15},   {&mp4, 3, true, 15},
      {&audio_mp4, 1, false, 0}, {&audio_mp4, 2, true, 15}, {&unloaded, 3, false, 0},
  };
  for (const Case& c : cases) {
    std::unique_ptr<BaseReader> reader = c.content->CreateReader(c.mask);
    ASSERT_EQ(reader != nullptr, c.reader) << c.content->GetId() << " mask " << c.mask;
    if (reader == nullptr) continue;
    EXPECT_EQ(reader->GetAudioStreamType(), c.audio_type) << c.content->GetId() << " mask " << c.mask;
    // Every reader gives items to the end of its tracks.
    reader->SetVideoTimeOffset(0, 1000);
    reader->SetAudioTimeOffset(0, 1000);
    bool end = false;
    RtmpBufferItemPtr item;
    ASSERT_TRUE(reader->StartAt(end, 0, item));
    size_t items = item ? 1 : 0;
    for (int i = 0; i < 10000 && !end; ++i) {
      ASSERT_TRUE(reader->ReadNextItem(end, item, true));
      if (item) ++items;
    }
    EXPECT_TRUE(end);
    EXPECT_GT(items, 40u) << c.content->GetId() << " mask " << c.mask;
  }
}

TEST(AdvertisingContentTest, LocalFileRewrittenAfterLoadStaysReadable) {
  // The bytes were read once: a file cut or rewritten in place afterwards
  // cannot reach a reader.
  test::TempDir dir;
  const std::string path = test::MakeAdMedia(dir, "ad.mp4");
  AdvertisingContent content("c", "file://" + path);
  ASSERT_TRUE(content.Load());
  std::filesystem::resize_file(path, 0);
  std::unique_ptr<BaseReader> reader = content.CreateReader(3);
  ASSERT_TRUE(reader);
  bool end = false;
  RtmpBufferItemPtr item;
  ASSERT_TRUE(reader->StartAt(end, 0, item));
  int items = 0;
  for (int i = 0; i < 10000 && !end; ++i) {
    ASSERT_TRUE(reader->ReadNextItem(end, item, false));
    items += item ? 1 : 0;
  }
  EXPECT_TRUE(end);
  EXPECT_GT(items, 100);
}

class FixedClock final : public ITimeService {
 public:
  int64_t Now() override { return 1000; }
};

struct LoadedObserver final : IAdvertisingContentObserver {
  void OnAdvertisingContentLoaded(const std::string& key) override { keys.push_back(key); }
  std::vector<std::string> keys;
};

// Stores bytes under key as a download would.
CacheItem* Fill(DataCache& cache, const std::string& key, const std::string& bytes, bool ready) {
  CacheItem* item = nullptr;
  EXPECT_EQ(cache.FindOrReserve(key, &item, true), 2);
  EXPECT_TRUE(cache.AllocateItemData(item, bytes.size(), kCacheProtocolAds, CacheItemKind::Vod, 0, 0, 1048576));
  item->SetBeingDownloaded();
  std::memcpy(item->Data(), bytes.data(), bytes.size());
  item->SetSize(bytes.size());
  if (!ready) return item;
  item->SetReady();
  item->Release();
  return nullptr;
}

TEST(AdvertisingContentTest, RemoteContentsLoadFromTheMediaCache) {
  test::MainLog log;
  test::TempDir dir;
  FixedClock clock;
  DataCache cache(64ull << 20, &clock);
  cache.SetCachePath(dir.File("cache"));
  cache.SetDiskLimit(64ull << 20);
  const std::string mp4 = test::ReadFile(test::MakeAdMedia(dir, "ad.mp4"));

  LoadedObserver observer;
  ASSERT_TRUE(AdvertisingRulesManager::Instance().AddContentObserver("ad1", &observer));
  AdvertisingContent content("ad1", "http://127.0.0.1:1/ad.mp4", &cache);
  EXPECT_FALSE(content.IsFile());
  EXPECT_TRUE(content.NeedsDownload());
  // Not in the cache yet; then only being filled: both wait for the
  // download.
  EXPECT_FALSE(content.Load());
  CacheItem* filling = Fill(cache, "ad1", mp4, false);
  EXPECT_FALSE(content.Load());
  EXPECT_TRUE(content.NeedsDownload());
  filling->SetReady();
  filling->Release();
  EXPECT_TRUE(content.Load());
  EXPECT_FALSE(content.NeedsDownload());
  EXPECT_FALSE(content.IsAudioOnly());
  EXPECT_EQ(observer.keys, std::vector<std::string>{"ad1"});
  EXPECT_NE(log.Text().find("loaded cached content id='ad1' uri='http://127.0.0.1:1/ad.mp4'"), std::string::npos);
  EXPECT_TRUE(content.CreateReader(1));

  // Damaged bytes from the cache do not load and say so.
  Fill(cache, "bad", std::string(2048, '\x01'), true);
  AdvertisingContent bad("bad", "https://127.0.0.1:1/bad.mp4", &cache);
  EXPECT_FALSE(bad.Load());
  EXPECT_EQ(bad.GetLoadState(), 0);
  EXPECT_EQ(observer.keys.size(), 1u);
  EXPECT_NE(log.Text().find("BaseMP4LoaderException caught while processing advertizer content, id=bad, "
                            "uri=https://127.0.0.1:1/bad.mp4"),
            std::string::npos);
  AdvertisingRulesManager::Instance().RemoveContentObserver("ad1", &observer);
}

AdvertisingContentPtr Variant(const std::string& id, int height) {
  auto content = std::make_shared<AdvertisingContent>(id, "");
  content->SetHeight(height);
  return content;
}

TEST(AdvertisingContentTest, ClosestVariantByHeight) {
  const std::vector<AdvertisingContentPtr> variants = {Variant("360", 360), Variant("720", 720),
                                                       Variant("1080", 1080)};
  const std::vector<AdvertisingContentPtr> reversed = {variants[2], variants[1], variants[0]};
  struct Case {
    const std::vector<AdvertisingContentPtr>* list;
    int height;
    const char* expected;
  };
  const Case cases[] = {
      {&variants, 700, "720"}, {&variants, 540, "360"}, {&reversed, 540, "720"},
      {&variants, 5000, "1080"}, {&variants, -1, "360"}, {&variants, 900, "720"},
  };
  for (const Case& c : cases) {
    AdvertisingContentPtr chosen = SelectClosestContentVariant(*c.list, 1280, c.height);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->GetId(), c.expected) << c.height;
  }
  EXPECT_FALSE(SelectClosestContentVariant({}, 0, 720));
}

TEST(AdvertisingContentTest, VideoKeyFrameItems) {
  static const uint8_t payload[4] = {1, 2, 3, 4};
  for (uint32_t type = 0; type <= 28; ++type) {
    const bool key = type == 3 || type == 8 || type == 9 || type == 11 || type == 13 || type == 15;
    RtmpBufferItemPtr item =
        RtmpBufferItem::Make(nullptr, 0, payload, 4, 0, 0, 0, static_cast<RtmpBufferItemType>(type), 0, 0);
    ASSERT_TRUE(item);
    EXPECT_EQ(IsVideoKeyFrameItem(item), key) << type;
  }
  EXPECT_FALSE(IsVideoKeyFrameItem(nullptr));
}

}  // namespace
