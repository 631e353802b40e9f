// Subtitles through real transmuxer threads: the companion of a movie in
// its masters, the subtitle list and WebVTT chunks read back by ffmpeg,
// the companion order, files served on their own, aligned chunks with ads,
// noise, and the cache of open subtitles files.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <regex>
#include <string>

#include "core/base/language_table.h"
#include "core/cache/data_cache.h"
#include "vod/transmux_harness.h"

namespace {

using vodtest::Answer;
using vodtest::Fixture;
using vodtest::TransmuxHarness;

const char kSrt[] =
    "1\n00:00:01,000 --> 00:00:02,500\nHello there\n\n"
    "2\n00:00:03,250 --> 00:00:05,000\nTwo\nlines\n\n"
    "3\n00:00:13,000 --> 00:00:14,000\nLast\n\n";

// movie.mp4 copied into a directory of its own, with companions beside it.
struct MovieDir {
  test::TempDir dir;
  std::string movie = dir.File("movie.mp4");
  MovieDir() { std::filesystem::copy_file(Fixture("movie.mp4"), movie); }
};

// The cues ffmpeg reads from a list, as WebVTT text.
std::string FfmpegCues(const std::string& list) {
  const auto run = test::Shell("ffmpeg -nostdin -v error -extension_picky 0 -allowed_extensions ALL -i " +
                               test::Quote(list) + " -f webvtt - 2>&1");
  EXPECT_EQ(run.exit_code, 0) << run.output;
  return run.output;
}

TEST(VodTransmuxSubtitles, CompanionSrtInMastersListAndChunks) {
  InitLanguageTable();
  MovieDir m;
  test::WriteFile(m.dir.File("movie.srt"), kSrt);
  TransmuxHarness h(1, nullptr, "enable_vod_subtitles = true\nvod_subtitle_chunk_duration_sec = 10\n");
  h.Start();
  const Answer master = h.AskList(m.movie, "playlist.m3u8");
  ASSERT_TRUE(master.ready());
  EXPECT_NE(master.body.find("#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"English\",DEFAULT=YES,"
                             "AUTOSELECT=YES,FORCED=NO,LANGUAGE=\"eng\",URI=\"subtitle.m3u8\"\n"),
            std::string::npos)
      << master.body;
  EXPECT_NE(master.body.find(",SUBTITLES=\"subs\"\nchunk.m3u8\n"), std::string::npos) << master.body;
  const Answer fmp4 = h.Ask(m.movie, "playlist_fmp4.m3u8");
  EXPECT_NE(fmp4.body.find(",AUDIO=\"audio\",SUBTITLES=\"subs\"\nvideo.m3u8\n"), std::string::npos) << fmp4.body;
  EXPECT_NE(fmp4.body.find("URI=\"subtitle.m3u8\""), std::string::npos) << fmp4.body;

  const Answer list = h.Ask(m.movie, "subtitle.m3u8");
  EXPECT_EQ(list.body,
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:9\n#EXT-X-MEDIA-SEQUENCE:0\n"
            "#EXTINF:5,\nn_0.webvtt\n#EXTINF:9,\nn_1.webvtt\n#EXT-X-ENDLIST\n");
  const Answer chunk = h.Ask(m.movie, "n_0.webvtt");
  EXPECT_EQ(chunk.content_type, "text/plain");
  EXPECT_EQ(chunk.body.rfind("WEBVTT\n", 0), 0u);
  EXPECT_EQ(vodtest::ProbeValue(h.Out("n_0.webvtt"), "-show_entries stream=codec_name"), "webvtt");

  const std::string cues = FfmpegCues(h.Out("subtitle.m3u8"));
  for (const char* expected : {"00:01.000 --> 00:02.500\nHello there", "00:03.250 --> 00:05.000\nTwo\nlines",
                               "00:13.000 --> 00:14.000\nLast"}) {
    EXPECT_NE(cues.find(expected), std::string::npos) << expected << "\n" << cues;
  }
  // The whole movie still plays through the master with its group.
  EXPECT_EQ(vodtest::PlayQuietly(h.Out("playlist.m3u8")).output, "");
  EXPECT_FALSE(h.Ask(m.movie, "n_2.webvtt").ready());
  EXPECT_TRUE(h.Logged("invalid subtitle chunk request(n_2.webvtt)'"));
}

TEST(VodTransmuxSubtitles, CompanionOrderSettingAndFilesOnTheirOwn) {
  InitLanguageTable();
  MovieDir m;
  test::WriteFile(m.dir.File("movie.srt"), "00:00:01,000 --> 00:00:02,000\nfrom srt\n\n");
  test::WriteFile(m.dir.File("movie.webvtt"), "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nfrom webvtt\n\n");
  {
    // With enable_vod_subtitles off the masters name no subtitles.
    TransmuxHarness h(1, nullptr, "enable_vod_subtitles = false\n");
    h.Start();
    EXPECT_EQ(h.Ask(m.movie, "playlist.m3u8").body.find("SUBTITLES"), std::string::npos);
  }
  TransmuxHarness h(1, nullptr, "enable_vod_subtitles = true\n");
  h.Start();
  EXPECT_NE(h.Ask(m.movie, "playlist.m3u8").body.find("SUBTITLES"), std::string::npos);
  EXPECT_NE(h.Ask(m.movie, "n_0.webvtt").body.find("from srt"), std::string::npos);
  // The TTML companion is taken first (the open srt stays open), with its
  // second language.
  test::WriteFile(m.dir.File("movie.ttml"),
                  "<tt xmlns=\"http://www.w3.org/ns/ttml\"><body><div>"
                  "<p begin=\"00:00:01.000\" end=\"00:00:02.000\">from ttml</p></div>"
                  "<div xml:lang=\"fre\"><p begin=\"00:00:01.000\" end=\"00:00:02.000\">en fran&#231;ais</p></div>"
                  "</body></tt>");
  const Answer master = h.Ask(m.movie, "playlist.m3u8", 0, 0, "p2");
  EXPECT_NE(master.body.find("NAME=\"French\",DEFAULT=NO,AUTOSELECT=YES,FORCED=NO,LANGUAGE=\"fre\","
                             "URI=\"fresubtitle.m3u8\""),
            std::string::npos)
      << master.body;
  EXPECT_NE(h.Ask(m.movie, "n_0.webvtt", 0, 0, "p2").body.find("from ttml"), std::string::npos);
  EXPECT_NE(h.Ask(m.movie, "fresubtitle.m3u8", 0, 0, "p2").body.find("\np2-n_fre_0.webvtt\n"), std::string::npos);
  EXPECT_NE(h.Ask(m.movie, "n_fre_0.webvtt", 0, 0, "p2").body.find("en fran\xC3\xA7" "ais"), std::string::npos);

  // A subtitles file asked for itself.
  const Answer own = h.Ask(m.dir.File("movie.webvtt"), "subtitle.m3u8");
  EXPECT_NE(own.body.find("\nn_0.webvtt\n"), std::string::npos) << own.body;
  EXPECT_NE(h.Ask(m.dir.File("movie.webvtt"), "n_0.webvtt").body.find("from webvtt"), std::string::npos);
  EXPECT_FALSE(h.Ask(m.dir.File("none.srt"), "subtitle.m3u8").ready());
  EXPECT_TRUE(h.Logged("failed to get subtitles file for [" + m.dir.File("none.srt") + "]"));
  EXPECT_FALSE(h.Ask(m.movie, "x_0.webvtt").ready());
  EXPECT_TRUE(h.Logged("invalid subtitles chunk requested name='x_0.webvtt'"));
}

TEST(VodTransmuxSubtitles, AlignedToTheMediaChunksWithAds) {
  InitLanguageTable();
  MovieDir m;
  test::WriteFile(m.dir.File("movie.srt"), kSrt);
  TransmuxHarness h(1, nullptr, "enable_vod_subtitles = true\nvod_chunk_duration = 4\n");
  h.Start();
  h.ads_enabled = true;
  const Answer chunks = h.Ask(m.movie, "chunk.m3u8");
  const Answer list = h.Ask(m.movie, "subtitle.m3u8");
  // One subtitle chunk per media chunk up to the last cue, named for
  // MPEG-TS, each as long as its media chunk.
  std::regex extinf("#EXTINF:([0-9.]+),");
  std::vector<std::string> media;
  std::vector<std::string> subs;
  for (std::sregex_iterator it(chunks.body.begin(), chunks.body.end(), extinf), end; it != end; ++it) {
    media.push_back((*it)[1]);
  }
  for (std::sregex_iterator it(list.body.begin(), list.body.end(), extinf), end; it != end; ++it) {
    subs.push_back((*it)[1]);
  }
  ASSERT_GE(media.size(), subs.size()) << list.body;
  ASSERT_GE(subs.size(), 2u) << list.body;
  for (size_t i = 0; i < subs.size(); ++i) EXPECT_EQ(std::stod(subs[i]), std::stod(media[i])) << i;
  EXPECT_NE(list.body.find("\nn_0_mpegts.webvtt\n"), std::string::npos) << list.body;
  const Answer chunk = h.Ask(m.movie, "n_0_mpegts.webvtt");
  EXPECT_EQ(chunk.body.rfind("WEBVTT\nX-TIMESTAMP-MAP=LOCAL:00:00:00.000,MPEGTS:126000\n\n", 0), 0u) << chunk.body;
  // The fMP4 list is cut along the video chunks.
  const Answer fmp4 = h.Ask(m.movie, "subtitle_fmp4.m3u8");
  EXPECT_NE(fmp4.body.find("\nn_0_fmp4.webvtt\n"), std::string::npos) << fmp4.body;
  EXPECT_NE(h.Ask(m.movie, "playlist_fmp4.m3u8").body.find("URI=\"subtitle_fmp4.m3u8\""), std::string::npos);
}

TEST(VodTransmuxSubtitles, RemoteSubtitlesReadFragmentZero) {
  InitLanguageTable();
  TransmuxHarness h;
  h.Start();
  const std::string key = "/remote/movie.srt";
  const std::string text = kSrt;
  CacheItem* item = nullptr;
  ASSERT_EQ(h.Cache().GetOrReserve(key, &item, false), 2);
  CacheItemRef held(item);
  ASSERT_TRUE(h.Cache().AllocateItemData(item, text.size(), kCacheProtocolPd, CacheItemKind::Vod, kCacheFragmented));
  item->SetBeingDownloaded();
  h.file_is_cache_key = true;
  // Fragment 0 not there yet: refused, without waiting.
  EXPECT_FALSE(h.Ask(key, "subtitle.m3u8", 0, 0, "early").ready());
  EXPECT_TRUE(h.Logged("failed to get subtitles cache item for [" + key + "]"));
  // As a fetch leaves it: the fragment's file written, its bit set.
  test::WriteFile(item->GetFragmentPath(0), text);
  item->SetFragmentsAvailable(0, text.size());
  ASSERT_TRUE(item->IsFragmentAvailable(0));

  const Answer list = h.Ask(key, "subtitle.m3u8");
  ASSERT_TRUE(list.ready()) << h.Log();
  EXPECT_NE(list.body.find("\nn_0.webvtt\n"), std::string::npos) << list.body;
  EXPECT_NE(h.Ask(key, "n_0.webvtt").body.find("00:00:03.250 --> 00:00:05.000\nTwo\nlines\n"), std::string::npos);
  // No fMP4 subtitle list for remote items, and no companion lookup for
  // remote media.
  EXPECT_FALSE(h.Ask(key, "subtitle_fmp4.m3u8").ready());
  EXPECT_TRUE(h.Logged("invalid fmp4 subtitles list request for remote cache item [" + key + "]"));
  EXPECT_FALSE(h.Ask("/remote/movie.mp4", "subtitle.m3u8").ready());
  item->SetCanceled(1);
}

TEST(VodTransmuxSubtitles, NoiseGivesNoCuesAndTheMoviePlays) {
  InitLanguageTable();
  MovieDir m;
  std::mt19937 random(54);
  std::string noise(300000, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  test::WriteFile(m.dir.File("movie.srt"), noise);
  TransmuxHarness h(1, nullptr, "enable_vod_subtitles = true\n");
  h.Start();
  const Answer master = h.AskList(m.movie, "playlist.m3u8");
  EXPECT_EQ(master.body.find("SUBTITLES"), std::string::npos) << master.body;
  EXPECT_EQ(vodtest::PlayQuietly(h.Out("playlist.m3u8")).output, "");
  const Answer list = h.Ask(m.movie, "subtitle.m3u8");
  EXPECT_EQ(list.body.find("#EXTINF"), std::string::npos) << list.body;
  EXPECT_FALSE(h.Ask(m.movie, "n_0.webvtt").ready());
}

}  // namespace
