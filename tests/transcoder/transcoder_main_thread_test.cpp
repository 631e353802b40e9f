// The transcoder main thread with recording threads and a manager of the
// test's own: lists and override tables reach the sets when they change,
// reaping runs when the clock moves either way, a thread that cannot start
// is rebuilt, and exit stops the video set before the audio set. Also its
// row in the server's start table.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base/time_service.h"
#include "core/server/server.h"
#include "core/server/server_start_table.h"
#include "scenario_set_fixture.h"
#include "support/main_log.h"
#include "transcoder/settings/transcoder_manager.h"
#include "transcoder/transcoder_main_thread.h"
#include "transcoder/transcoder_server_rows.h"

namespace {

using test::CountLines;
using test::HasLine;
using test::LineIndex;
using test::ScenarioRecordingFactory;

class SetTime : public ITimeService {
 public:
  int64_t Now() override { return now.load(); }
  std::atomic<int64_t> now{1000};
};

// One direct element of the kind reading live/cam into live/out.
std::vector<ScenarioElementInfo> CamElements(bool video) {
  return test::Elements(std::string("[{\"id\":\"") + (video ? "v" : "a") +
                        "\",\"hash\":\"1\",\"inputs\":[{\"id\":\"i\",\"app\":\"live\",\"stream\":\"cam\"}],"
                        "\"outputs\":[{\"id\":\"o\",\"stream\":\"out\",\"codec\":\"" +
                        (video ? "h264\",\"encoder\":\"x264\"" : "AAC\",\"encoder\":\"FFmpeg\"") + "}]}]");
}

StreamOverrideSetting Override(const std::string& over_stream) {
  StreamOverrideSetting setting;
  setting.app = "live";
  setting.stream = "cam";
  setting.over_app = "live";
  setting.over_stream = over_stream;
  return setting;
}

class TranscoderMainThreadTest : public ::testing::Test {
 protected:
  TranscoderMainThreadTest()
      : factory_(std::make_shared<ScenarioRecordingFactory>()),
        main_(&server_, &time_, factory_, &manager_) {}
  ~TranscoderMainThreadTest() override { main_.Finish(); }

  RtmpStreamBufferPtr AddStream(const std::string& name) {
    RtmpStreamBufferPtr stream = test::Stream("live", name);
    streams_.push_back(stream);
    manager_.OnStreamAdded(stream);
    return stream;
  }
  test::Journal& journal() { return factory_->journal; }

  std::vector<RtmpStreamBufferPtr> streams_;  // outlive the manager
  Server server_;
  SetTime time_;
  TranscoderManager manager_;
  std::shared_ptr<ScenarioRecordingFactory> factory_;
  TranscoderMainThread main_;
};

TEST_F(TranscoderMainThreadTest, ListsAndOverrideTablesReachTheSetsWhenTheyChange) {
  main_.Begin();
  // Nothing from the panel yet: each pass only polls.
  main_.RunPass();
  EXPECT_TRUE(journal().empty());

  // The tables arrive first and are taken while no list exists.
  ASSERT_TRUE(manager_.StoreStreamOverrideSettings("o1", {Override("backup")}));
  AddStream("backup");
  main_.RunPass();
  EXPECT_TRUE(journal().empty());

  // Only the video list: applied with the current tables, fetched with
  // force; the audio set is not touched.
  ASSERT_TRUE(manager_.StoreEncodersInfo("v1", CamElements(true), true));
  main_.RunPass();
  EXPECT_TRUE(HasLine(journal(), "make vdec live/cam live/backup replacement"));
  EXPECT_FALSE(HasLine(journal(), "make adec live/cam live/backup replacement"));
  main_.RunPass();
  EXPECT_EQ(CountLines(journal(), "make vdec live/cam live/backup replacement"), 1u);

  ASSERT_TRUE(manager_.StoreEncodersInfo("a1", CamElements(false), false));
  main_.RunPass();
  EXPECT_TRUE(HasLine(journal(), "make adec live/cam live/backup replacement"));

  // New tables, same lists: both lists are applied again with them.
  ASSERT_TRUE(manager_.StoreStreamOverrideSettings("o2", {Override("second")}));
  AddStream("second");
  main_.RunPass();
  EXPECT_TRUE(HasLine(journal(), "source vdec live/cam live/second replacement"));
  EXPECT_TRUE(HasLine(journal(), "source adec live/cam live/second replacement"));

  // The stream itself appears: the decoders go back to it.
  AddStream("cam");
  main_.RunPass();
  EXPECT_TRUE(HasLine(journal(), "source vdec live/cam live/cam own"));
  EXPECT_TRUE(HasLine(journal(), "source adec live/cam live/cam own"));
  EXPECT_EQ(CountLines(journal(), "make encoder live/out"), 1u);
}

TEST_F(TranscoderMainThreadTest, ThreadsThatEndAreReapedWhenTheClockMovesEitherWayAndBuiltAgain) {
  AddStream("cam");
  ASSERT_TRUE(manager_.StoreEncodersInfo("v1", CamElements(true), true));
  main_.Begin();
  main_.RunPass();
  ASSERT_TRUE(HasLine(journal(), "start encoder live/out"));
  factory_->Encoder("encoder live/out")->finished = true;

  // Same second: no reap.
  main_.RunPass();
  main_.RunPass();
  EXPECT_FALSE(HasLine(journal(), "unregister live/out"));
  // The clock set back still reaps; the next pass rebuilds.
  time_.now = 990;
  main_.RunPass();
  EXPECT_TRUE(HasLine(journal(), "unregister live/out"));
  EXPECT_EQ(CountLines(journal(), "make encoder live/out"), 1u);
  main_.RunPass();
  EXPECT_EQ(CountLines(journal(), "make encoder live/out"), 2u);
  EXPECT_EQ(CountLines(journal(), "start encoder live/out"), 2u);
}

TEST_F(TranscoderMainThreadTest, AThreadThatCannotStartIsLoggedAndBuiltAgain) {
  test::MainLog log(kLogError);
  AddStream("cam");
  ASSERT_TRUE(manager_.StoreEncodersInfo("v1", CamElements(true), true));
  factory_->fail_starts = true;
  main_.Begin();
  main_.RunPass();
  EXPECT_NE(log.Text().find("failed to start encoder live/out"), std::string::npos) << log.Text();
  EXPECT_NE(log.Text().find("failed to start vdec live/cam"), std::string::npos) << log.Text();

  // Counted as ended: the next second drops both, the pass after that
  // builds them again.
  factory_->fail_starts = false;
  time_.now += 1;
  main_.RunPass();
  EXPECT_TRUE(HasLine(journal(), "unregister live/out"));
  main_.RunPass();
  EXPECT_EQ(CountLines(journal(), "make encoder live/out"), 2u);
  EXPECT_TRUE(factory_->Encoder("encoder live/out")->started);
  EXPECT_TRUE(factory_->Decoder("vdec live/cam")->started);
}

TEST_F(TranscoderMainThreadTest, AnExitDuringAPassStartsItsThreadsThenStopsVideoBeforeAudio) {
  test::MainLog log(kLogDebug);
  AddStream("cam");
  ASSERT_TRUE(manager_.StoreEncodersInfo("v1", CamElements(true), true));
  ASSERT_TRUE(manager_.StoreEncodersInfo("a1", CamElements(false), false));
  factory_->on_make_encoder = [this] { main_.RequestStop(); };
  ASSERT_TRUE(main_.Start());
  for (int i = 0; i < 200 && !main_.IsFinished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(main_.IsFinished());
  main_.Join();

  const test::Journal& lines = journal();
  const size_t first_stop = LineIndex(lines, "video encoder live/out off");
  for (const char* start : {"start encoder live/out", "start vdec live/cam", "start adec live/cam"}) {
    EXPECT_LT(LineIndex(lines, start), first_stop) << start;
  }
  // Video set: its track and its decoder; then the audio set, whose
  // release leaves the encoder without users.
  EXPECT_LT(first_stop, LineIndex(lines, "join vdec live/cam"));
  EXPECT_LT(LineIndex(lines, "join vdec live/cam"), LineIndex(lines, "audio encoder live/out off"));
  EXPECT_LT(LineIndex(lines, "audio encoder live/out off"), LineIndex(lines, "unregister live/out"));
  EXPECT_LT(LineIndex(lines, "unregister live/out"), LineIndex(lines, "join encoder live/out"));
  EXPECT_LT(LineIndex(lines, "join encoder live/out"), lines.size());
  EXPECT_LT(LineIndex(lines, "join adec live/cam"), lines.size());
  const std::string text = log.Text();
  EXPECT_LT(text.find("TranscoderMainThread started"), text.find("exit requested"));
  EXPECT_LT(text.find("exit requested"), text.find("TranscoderMainThread stopped"));
  EXPECT_NE(text.find("TranscoderMainThread stopped"), std::string::npos);
}

TEST(TranscoderServerRows, ThumbnailsThenTheMainThreadWhenTheTranscoderIsOn) {
  for (const bool enabled : {true, false}) {
    SCOPED_TRACE(enabled ? "transcoder on" : "transcoder off");
    ServerStartTable table;
    AddTranscoderServerRows(table);
    Server server;
    server.SetTranscoderEnabled(enabled);
    StartContext run(server, table);
    std::vector<std::string> order;
    for (const ServerStartTable::Entry* entry : table.RunSequence()) {
      if (!entry->is_thread) {
        order.push_back("step " + std::to_string(entry->position.row));
        continue;
      }
      order.push_back(entry->thread.name);
      if (entry->thread.number != ThreadRows::kTranscoderMain) continue;
      EXPECT_EQ(entry->thread.count(run), enabled ? 1 : 0);
      std::unique_ptr<ServerThread> thread = entry->thread.create(run, entry->thread.name, 0);
      ASSERT_NE(thread, nullptr);
      EXPECT_NE(dynamic_cast<TranscoderMainThread*>(thread.get()), nullptr);
      // The body names itself.
      EXPECT_EQ(thread->GetName(), "");
    }
    const std::vector<std::string> expected = {"thumbtmux", "step " + std::to_string(ThreadRows::kTranscoderMain),
                                               "tranmain"};
    EXPECT_EQ(order, expected);
  }
}

}  // namespace
