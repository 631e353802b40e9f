// The playlist document read into tasks: the identity texts that decide
// restarts, the defaults and validity rules, the interval range, and the
// blocks file, which must stay a bounded local read whose text is never
// logged.
#include "playlists/server_playlist_document.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/main_log.h"
#include "support/test_support.h"

namespace {

constexpr int64_t kJan2024 = 17040672000000000;  // 2024-01-01 00:00:00 UTC, 100 ns ticks

ServerPlaylistDocument Parse(const std::string& text, bool expect_ok = true) {
  ServerPlaylistDocumentParser parser(10000, [](const std::string&, std::string&) { return false; });
  ServerPlaylistDocument out;
  EXPECT_EQ(parser.ParseDocument(text, out), expect_ok) << text;
  return out;
}

std::string OneBlockDoc(const std::string& block_members, const std::string& entry_members) {
  return R"({"Tasks":[{"Stream":"live/out","Blocks":[{"Id":"b1",)" + block_members +
         R"("Streams":[{"Type":"vod","Source":"/media/a.mp4")" + entry_members + "}]}]}]}";
}

TEST(ServerPlaylistHashText, GoldenBlockAndTaskTexts) {
  const ServerPlaylistDocument doc =
      Parse(OneBlockDoc(R"("Duration":60000,"Start":"2024-01-01 00:00:00",)", R"(,"Duration":60000)"));
  ASSERT_EQ(doc.tasks.size(), 1u);
  ASSERT_EQ(doc.tasks[0].blocks.size(), 1u);
  const std::string block =
      "b1#0#60000#1#" + std::to_string(kJan2024) +
      "#undefined##0#-1#-1#false#50#2000#false#false#vod#/media/a.mp4#0#0#60000#1#-1#-1";
  EXPECT_EQ(BlockHashText(doc.tasks[0].blocks[0]), block);
  EXPECT_EQ(TaskHashText(doc.tasks[0]), "live/out#" + block);

  ServerPlaylistTask empty;
  empty.Stream = "live/out";
  EXPECT_EQ(TaskHashText(empty), "live/out");
}

TEST(ServerPlaylistHashText, WhatCountsAsAChange) {
  const std::string two = R"({"Tasks":[{"Stream":"a/b","Blocks":[)"
                          R"({"Id":"x","Streams":[{"Type":"vod","Source":"/f1","StreamTitle":"T1"}]},)"
                          R"({"Id":"y","Streams":[{"Type":"vod","Source":"/f2"}]}]}]})";
  const std::string reordered = R"({"Tasks":[{"Stream":"a/b","Blocks":[)"
                                R"({"Id":"y","Streams":[{"Type":"vod","Source":"/f2"}]},)"
                                R"({"Id":"x","Streams":[{"Type":"vod","Source":"/f1","StreamTitle":"T1"}]}]}]})";
  std::string retitled = two;
  retitled.replace(retitled.find("T1"), 2, "Other");
  retitled.replace(retitled.find("\"/f2\""), 5, "\"/f2\",\"StreamUrl\":\"u\",\"ResendMetadaInterval\":7");
  std::string timeout = two;
  timeout.replace(timeout.find("\"Blocks\""), 0, "\"InactivityTimeout\":9,");

  const std::string base = TaskHashText(Parse(two).tasks.at(0));
  EXPECT_NE(TaskHashText(Parse(reordered).tasks.at(0)), base);
  // Each block text alone stays the same when only the order changes.
  EXPECT_EQ(BlockHashText(Parse(reordered).tasks.at(0).blocks.at(1)), BlockHashText(Parse(two).tasks.at(0).blocks.at(0)));
  EXPECT_EQ(TaskHashText(Parse(retitled).tasks.at(0)), base);
  EXPECT_EQ(TaskHashText(Parse(timeout).tasks.at(0)), base);
}

// docs/server-playlists.md's example parses as the page says.
TEST(ServerPlaylistDocument, TheDocsExampleParses) {
  test::MainLog log;
  const std::string example = test::DocExample(
      test::ReadFile(std::string(TARVEX_SOURCE_DIR) + "/docs/server-playlists.md"), "playlist-example", "document");
  ASSERT_FALSE(example.empty());
  const ServerPlaylistDocument doc = Parse(example);
  EXPECT_EQ(doc.interval, 10000);
  ASSERT_EQ(doc.tasks.size(), 1u);
  const ServerPlaylistTask& task = doc.tasks[0];
  EXPECT_EQ(task.Stream, "live/channel");
  EXPECT_EQ(task.InactivityTimeout, 30);
  ASSERT_EQ(task.blocks.size(), 1u);
  const ServerPlaylistBlock& block = task.blocks[0];
  EXPECT_EQ(block.Id, "evening");
  EXPECT_EQ(block.MaxIterations, 2);
  EXPECT_TRUE(block.DefaultStream.IsValid());
  ASSERT_EQ(block.Streams.size(), 2u);
  EXPECT_EQ(block.Streams[0].Type, kPlaylistStreamVod);
  EXPECT_EQ(block.Streams[0].Duration, 60000);
  EXPECT_EQ(block.Streams[0].StreamTitle, "Intro");
  EXPECT_EQ(block.Streams[1].Type, kPlaylistStreamLive);
  EXPECT_EQ(block.Streams[1].Source, "studio/cam1");
  EXPECT_EQ(log.Text().find("invalid"), std::string::npos) << log.Text();
}

TEST(ServerPlaylistDocument, SyncIntervalRange) {
  struct Case {
    const char* value;
    int64_t interval;
  };
  const std::vector<Case> cases = {
      {"999", 10000}, {"1000", 1000}, {"3600000", 3600000}, {"3600001", 10000}, {"\"2000\"", 2000}, {"-5", 10000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Parse(std::string(R"({"SyncInterval":)") + c.value + "}").interval, c.interval) << c.value;
  }
  EXPECT_EQ(Parse("{}").interval, 10000);
}

TEST(ServerPlaylistDocument, NotAnObjectIsRefusedAndLogged) {
  test::MainLog log;
  for (const char* text : {"not json", "[1,2]", "", "{\"Tasks\":[", "{} trailing"}) {
    ServerPlaylistDocument out = Parse(text, false);
    EXPECT_TRUE(out.tasks.empty());
  }
  EXPECT_NE(log.Text().find("failed to process response from server playlist handler body='not json'"),
            std::string::npos);
}

TEST(ServerPlaylistDocument, DefaultsAndIterationLimits) {
  struct Case {
    const char* block;
    const char* entry;
    int32_t block_iterations;
    int32_t entry_iterations;
  };
  const std::vector<Case> cases = {
      {"", "", 1, 1},
      {R"("Duration":5000,)", R"(,"Duration":5000)", 1, 1},
      {R"("TotalDuration":5000,)", R"(,"TotalDuration":5000)", 0, 0},
      {R"("MaxIterations":3,)", R"(,"MaxIterations":4)", 3, 4},
      {R"("MaxIterations":0,)", R"(,"MaxIterations":0)", 0, 0},
  };
  for (const Case& c : cases) {
    const ServerPlaylistDocument doc = Parse(OneBlockDoc(c.block, c.entry));
    ASSERT_EQ(doc.tasks.size(), 1u) << c.block;
    const ServerPlaylistBlock& block = doc.tasks[0].blocks.at(0);
    EXPECT_EQ(block.MaxIterations, c.block_iterations) << c.block;
    EXPECT_EQ(block.Streams.at(0).MaxIterations, c.entry_iterations) << c.entry;
  }
  const ServerPlaylistDocument defaults = Parse(OneBlockDoc("", ""));
  const ServerPlaylistTask& task = defaults.tasks.at(0);
  EXPECT_EQ(task.InactivityTimeout, 30);
  const ServerPlaylistStream& entry = task.blocks[0].Streams[0];
  EXPECT_EQ(entry.AudioStreamId, -1);
  EXPECT_EQ(entry.VideoStreamId, -1);
  EXPECT_EQ(entry.ResendMetadaInterval, 60);
  EXPECT_EQ(task.blocks[0].DefaultStream.ResendMetadaInterval, 2);
  EXPECT_EQ(task.blocks[0].Start, 0);
}

TEST(ServerPlaylistDocument, SkipObject) {
  struct Case {
    const char* skip;
    bool given;
    int64_t items;
    int64_t timeout;
  };
  const std::vector<Case> cases = {
      {"{}", true, 50, 2000},
      {R"({"items":3,"timeout":10})", true, 3, 10},
      {R"({"items":0})", false, 50, 2000},
      {R"({"timeout":-1,"items":4})", false, 50, 2000},
      {"5", false, 50, 2000},
  };
  for (const Case& c : cases) {
    const ServerPlaylistDocument doc = Parse(OneBlockDoc(std::string("\"Skip\":") + c.skip + ",", ""));
    const ItemsAndTimeout& skip = doc.tasks.at(0).blocks.at(0).Skip;
    EXPECT_EQ(skip.given, c.given) << c.skip;
    EXPECT_EQ(skip.items, c.items) << c.skip;
    EXPECT_EQ(skip.timeout, c.timeout) << c.skip;
  }
}

TEST(ServerPlaylistDocument, InvalidPartsAreDroppedOneByOne) {
  test::MainLog log;
  struct Case {
    std::string doc;
    size_t tasks;
    size_t blocks;  // of the first task
    const char* line;
  };
  const std::vector<Case> cases = {
      {R"({"Tasks":[{"Stream":"noslash","Blocks":[]}]})", 0, 0, "invalid Task stream=[noslash]. Ignored"},
      {R"({"Tasks":[{"Stream":"/lead"}]})", 0, 0, "invalid Task stream=[/lead]. Ignored"},
      {R"({"Tasks":[{"Stream":"trail/"}]})", 0, 0, "invalid Task stream=[trail/]. Ignored"},
      {R"({"Tasks":[{"Stream":"a/b","InactivityTimeout":-1}]})", 0, 0, "invalid Task stream=[a/b]. Ignored"},
      {R"({"Tasks":[{"Stream":"a/b"}]})", 1, 0, nullptr},
      {R"({"Tasks":[5,{"Stream":"a/b"}]})", 1, 0, "invalid json object type=3"},
      {OneBlockDoc(R"("Duration":-1,)", ""), 1, 0, "invalid Block id=[b1]. Ignored"},
      {OneBlockDoc("", R"(,"Start":-1)"), 1, 0, "invalid Stream in Block id=[b1]. Ignored"},
      {OneBlockDoc("", R"(,"AudioStreamId":-3)"), 1, 0, "invalid Stream in Block id=[b1]. Ignored"},
      {R"({"Tasks":[{"Stream":"a/b","Blocks":[{"Id":"k","Streams":[{"Type":"file","Source":"/x"}]}]}]})", 1, 0,
       "invalid Stream in Block id=[k]. Ignored"},
      {OneBlockDoc(R"("DefaultStream":{"Type":"vod"},)", ""), 1, 1, "invalid DefaultStream in Block id=[b1]. Ignored"},
      {OneBlockDoc(R"("DefaultStream":[],)", ""), 1, 1, "invalid json object type=5"},
      {OneBlockDoc(R"("Start":"tomorrow",)", ""), 1, 1, "invalid start date tomorrow"},
  };
  for (const Case& c : cases) {
    const ServerPlaylistDocument doc = Parse(c.doc);
    ASSERT_EQ(doc.tasks.size(), c.tasks) << c.doc;
    if (c.tasks > 0) {
      EXPECT_EQ(doc.tasks[0].blocks.size(), c.blocks) << c.doc;
    }
    if (c.line != nullptr) {
      EXPECT_NE(log.Text().find(c.line), std::string::npos) << c.line;
    }
  }
  // An Id after the default stream is not known yet when it is refused.
  Parse(R"({"Tasks":[{"Stream":"a/b","Blocks":[{"DefaultStream":{},"Id":"late","Streams":[]}]}]})");
  EXPECT_NE(log.Text().find("invalid DefaultStream in Block id=[]. Ignored"), std::string::npos);
}

TEST(ServerPlaylistDocument, BlockAndEntryFields) {
  const ServerPlaylistDocument doc = Parse(
      R"({"Tasks":[{"Stream":"live/out","InactivityTimeout":"7","Blocks":[{"Id":"b","Start":"2024-01-01 00:00:00",)"
      R"("AudioExistsHint":true,"VideoExistsHint":1,"DefaultStream":{"Type":"live","Source":"app/def","Start":5,)"
      R"("StreamTitle":"D","ResendMetadaInterval":9},"Streams":[{"Type":"live","Source":"in/cam","Start":1,)"
      R"("TotalDuration":2,"Duration":3,"MaxIterations":4,"AudioStreamId":-2,"VideoStreamId":2,"StreamTitle":"Show",)"
      R"("StreamUrl":"http://x","ResendMetadaInterval":11,"Unknown":1}]}]}]})");
  const ServerPlaylistTask& task = doc.tasks.at(0);
  EXPECT_EQ(task.InactivityTimeout, 7);
  const ServerPlaylistBlock& block = task.blocks.at(0);
  EXPECT_EQ(block.Start, kJan2024);
  EXPECT_TRUE(block.AudioExistsHint);
  EXPECT_TRUE(block.VideoExistsHint);
  EXPECT_EQ(block.DefaultStream.Type, kPlaylistStreamLive);
  EXPECT_EQ(block.DefaultStream.Source, "app/def");
  EXPECT_EQ(block.DefaultStream.Start, 5);
  EXPECT_EQ(block.DefaultStream.StreamTitle, "D");
  EXPECT_EQ(block.DefaultStream.ResendMetadaInterval, 9);
  const ServerPlaylistStream& e = block.Streams.at(0);
  EXPECT_EQ(e.Type, kPlaylistStreamLive);
  EXPECT_EQ(e.Source, "in/cam");
  EXPECT_EQ(e.Start, 1);
  EXPECT_EQ(e.TotalDuration, 2);
  EXPECT_EQ(e.Duration, 3);
  EXPECT_EQ(e.MaxIterations, 4);
  EXPECT_EQ(e.AudioStreamId, -2);
  EXPECT_EQ(e.VideoStreamId, 2);
  EXPECT_EQ(e.StreamTitle, "Show");
  EXPECT_EQ(e.StreamUrl, "http://x");
  EXPECT_EQ(e.ResendMetadaInterval, 11);
}

TEST(ServerPlaylistDocument, BlocksFileIsABoundedRegularFile) {
  test::MainLog log;
  test::TempDir dir;
  const std::string blocks = dir.File("blocks.json");
  test::WriteFile(blocks, R"({"Blocks":[{"Id":"f","Streams":[{"Type":"vod","Source":"/m.mp4"}]}]})");
  const std::string secret = dir.File("secret.txt");
  test::WriteFile(secret, "password=hunter2");
  const std::string big = dir.File("big.json");
  test::WriteFile(big, std::string(2000, ' ') + "{}");

  ServerPlaylistDocumentParser parser(10000);
  auto doc_for = [](const std::string& path) {
    return R"({"Tasks":[{"Stream":"a/b","BlocksLocation":")" + path +
           R"(","Blocks":[{"Id":"d","Streams":[{"Type":"vod","Source":"/n.mp4"}]}]}]})";
  };
  ServerPlaylistDocument out;
  ASSERT_TRUE(parser.ParseDocument(doc_for(blocks), out));
  ASSERT_EQ(out.tasks.at(0).blocks.size(), 2u);
  EXPECT_EQ(out.tasks[0].blocks[0].Id, "f");  // keys in their order

  // A device, a directory and a missing path are not read; the document's
  // own blocks still apply.
  for (const std::string& path : {std::string("/dev/zero"), dir.path(), dir.File("missing")}) {
    ASSERT_TRUE(parser.ParseDocument(doc_for(path), out));
    EXPECT_EQ(out.tasks.at(0).blocks.size(), 1u) << path;
  }
  // A file that is no JSON: its path and the error are logged, not its text.
  ASSERT_TRUE(parser.ParseDocument(doc_for(secret), out));
  EXPECT_EQ(out.tasks.at(0).blocks.size(), 1u);
  const std::string text = log.Text();
  EXPECT_NE(text.find("failed to process server playlist blocks file='" + secret + "'"), std::string::npos);
  EXPECT_EQ(text.find("hunter2"), std::string::npos);

  std::string read;
  EXPECT_FALSE(ReadPlaylistFile(big, read, 1000));
  EXPECT_TRUE(ReadPlaylistFile(big, read, 4000));
  EXPECT_EQ(read.size(), 2002u);
  // A BlocksLocation that is no JSON string is ignored.
  ASSERT_TRUE(parser.ParseDocument(R"({"Tasks":[{"Stream":"a/b","BlocksLocation":5}]})", out));
  EXPECT_TRUE(out.tasks.at(0).blocks.empty());
}

TEST(ServerPlaylistRecords, NamesKindsAndStartTimes) {
  struct Split {
    const char* name;
    bool ok;
    const char* app;
    const char* stream;
  };
  for (const Split& c : std::vector<Split>{{"a/b", true, "a", "b"},
                                           {"a/b/c", true, "a", "b/c"},
                                           {"ab", false, "", ""},
                                           {"/b", false, "", ""},
                                           {"a/", false, "", ""},
                                           {"", false, "", ""}}) {
    std::string app, stream;
    EXPECT_EQ(SplitStreamName(c.name, app, stream), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(app, c.app);
      EXPECT_EQ(stream, c.stream);
    }
  }
  EXPECT_EQ(ParseStreamKind("vod"), 2);
  EXPECT_EQ(ParseStreamKind("live"), 1);
  EXPECT_EQ(ParseStreamKind("VOD"), 0);
  EXPECT_STREQ(StreamKindText(7), "undefined");
  EXPECT_EQ(ParsePlaylistStartTime("2024-01-01 00:00:00"), kJan2024);
  EXPECT_EQ(ParsePlaylistStartTime("2020-01-01 00:00:01"), 15778368010000000);
  EXPECT_EQ(ParsePlaylistStartTime("2024-01-01"), 0);
  EXPECT_EQ(ParsePlaylistStartTime(""), 0);

  ServerPlaylistBlock block;
  block.Id = "x";
  block.MaxIterations = 4;
  block.DefaultStream.StreamTitle = "kept";
  block.Streams.resize(1);
  block.Skip.given = true;
  block.Clear();
  EXPECT_FALSE(block.IsValid());
  EXPECT_EQ(block.MaxIterations, 4);
  EXPECT_EQ(block.DefaultStream.StreamTitle, "kept");
  EXPECT_FALSE(block.Skip.given);
}

}  // namespace

// The applications a document's tasks read live, which a publish into them
// then reaches: live entries and live default streams, in every task and
// block; files and the tasks' own output names are none of them.
TEST(ServerPlaylistRecords, LiveSourceApplications) {
  const ServerPlaylistDocument doc = Parse(
      R"({"Tasks":[{"Stream":"out/a","Blocks":[{"Id":"b1","Streams":[{"Type":"live","Source":"ingest/cam"},)"
      R"({"Type":"vod","Source":"vodapp/file.mp4"}],"DefaultStream":{"Type":"live","Source":"backup/cam"}}]},)"
      R"({"Stream":"out/b","Blocks":[{"Id":"b2","Streams":[{"Type":"live","Source":"ingest/other"}],)"
      R"("DefaultStream":{"Type":"vod","Source":"/media/d.mp4"}},)"
      R"({"Id":"b3","Streams":[{"Type":"live","Source":"second/cam"}]}]}]})");
  ASSERT_EQ(doc.tasks.size(), 2u);
  EXPECT_EQ(LiveSourceApps(doc.tasks), (std::set<std::string>{"backup", "ingest", "second"}));
  EXPECT_TRUE(LiveSourceApps({}).empty());
}
