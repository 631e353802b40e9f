// The texts sent to the control panel: the sync request on fixed inputs
// (golden), the token, the recovery and DVR timeline bodies, the recovery
// and logger reply readers, the logger body and the multipart log upload.
#include "panel/sync_request.h"

#include <gtest/gtest.h>
#include <json-c/json.h>
#include <zlib.h>

#include <string>

#include "core/base/file_locations.h"
#include "core/base/json_file_reader.h"
#include "settings_test_support.h"

namespace {

SyncRequestInputs FixedInputs() {
  SyncRequestInputs in;
  in.server_id = "u1";
  in.token = "axH6N7RleA/NipaoEvseiQ==";
  in.hashes[kRoutesHash] = "12";
  // A hand-written rules file's hash in a numeric row.
  in.hashes[kCamerasHash] = "local-1";
  in.hashes[kCea608SettingsHash] = "c\"q";
  in.hashes[kPanelSyncSettingsHash] = "p9";
  in.cache.ram_limit = 64 * 1048576ull;
  in.cache.disk_limit = 128 * 1048576ull;
  in.cache.ram_used = 1048575;
  in.cache.disk_used = 3 * 1048576ull + 5;
  in.cache.evicted = true;
  in.log_mode = "debug";
  in.transcoder_available = true;
  SyncMachineFacts& facts = in.facts;
  facts.server_name = "srv\"x\x01";
  facts.os = "Debian GNU/Linux 12";
  facts.os_arch = "x64";
  facts.ip_list = "192.0.2.1,198.51.100.7";
  facts.software_version = "4.0.1-4";
  facts.time_utc = "2026-12-14T17:00:00Z";
  facts.time_zone = "0530";
  facts.sys_info = R"({"ap":1})";
  facts.ports = "8080";
  facts.ssl_ports = "443,8443";
  return in;
}

const char kHead[] =
    R"({"SyncRequest":{"ID":"u1","Token":"axH6N7RleA/NipaoEvseiQ==",)";
const char kSettingsAndInfo[] =
    R"("ServerSettings":{"MaxCacheSize":64,"MaxFileCacheSize":128,"LogMode":"debug","Ports":[8080],)"
    R"("SSLPorts":[443,8443]},"ServerInfo": {"ServerName":"srv\"x.","OS": "Debian GNU/Linux 12","OSArch":"x64",)"
    R"("IPList":"192.0.2.1,198.51.100.7","SoftwareVersion":"4.0.1-4","ServerTimeUTC":"2026-12-14T17:00:00Z",)"
    R"("ServerTimeZone":"0530","Version":"0","SysInfo":{"ap":1},"RamCacheSize":0,"DiskCacheSize":3,)"
    R"("Cache_LRUItemsReplaced":true,"Cache_NotEnoughSpace":false,"SRTAvailable":false,)"
    R"("TranscoderAvailable":true,"WebRTCWHIPEnabled":false},)";
const char kHashes[] =
    R"("RoutesHash":12,"QorAuthHash":0,"CamerasHash":"local-1","StreamsHash":0,"RtmpHash":0,"RtspHash":0,)"
    R"("IcecastHash":0,"RtmpPublishSettingsHash":0,"RtspPublishSettingsHash":0,"HlsPublishSettingsHash":0,)"
    R"("LivePullHash":0,"TasksHash": "","HlsDrmHash": "","HttpOriginAppsHash": "","AliasesHash": "",)"
    R"("DataSlicesHash": "","UDPSenderSettingsHash": "","PayPerPublishHash": "","DVRSettingsHash": "",)"
    R"("UserAgentGroupSettingsHash": "","RefererGroupSettingsHash": "","VideoEncoderInfoHash": "",)"
    R"("AudioEncoderInfoHash": "","StreamOverrideSettingsHash": "","EncoderScenariosInfoHash": "",)"
    R"("IcecastStreamSettingsHash": "","AuthHandlerSettingsHash":"","ApiAuthorizationPropertiesHash":"",)"
    R"("Cea608SettingsHash":"c\"q","PanelSyncSettingsHash":"p9")";

// The whole text is one JSON object.
bool Parses(const std::string& text) {
  json_tokener* tokener = json_tokener_new();
  json_object* value = json_tokener_parse_ex(tokener, text.c_str(), static_cast<int>(text.size()));
  const bool whole = value != nullptr && json_tokener_get_error(tokener) == json_tokener_success &&
                     json_tokener_get_parse_end(tokener) == text.size() && json_object_is_type(value, json_type_object);
  json_object_put(value);
  json_tokener_free(tokener);
  return whole;
}

TEST(SyncRequestTest, GoldenDocuments) {
  // Settings-only: no Opaque, no report parts, ends after the last hash.
  SyncRequestInputs in = FixedInputs();
  std::string want = std::string(kHead) + kSettingsAndInfo + kHashes + "}}";
  EXPECT_EQ(BuildSyncRequest(in), want);
  EXPECT_TRUE(Parses(BuildSyncRequest(in)));

  // Full sync with an Opaque value and every report part that is given.
  in.opaque = "o/p\"";
  in.statistics = R"("Fullreport":"1","Statistics":{})";
  in.camera_status = R"("Cameras":[])";
  in.rtmp_streams = "{}";
  in.dvr_streams = "[]";
  in.rtmp_publish_stats = "[1]";
  in.hls_publish_stats = "[3]";
  in.srt_camera_stats = R"({"a":1})";
  in.pull_stats = R"("LivePullStats":[])";
  want = std::string(kHead) + R"("Opaque":"o\/p\"",)" + kSettingsAndInfo + kHashes +
         R"(,"Fullreport":"1","Statistics":{},"Cameras":[],"RtmpStreams":{},"DvrStreams":[],)"
         R"("RtmpPublishStats":[1],"HlsPublishStats":[3],"SrtCameraStats":[{"a":1}],"LivePullStats":[]}})";
  EXPECT_EQ(BuildSyncRequest(in), want);
  EXPECT_TRUE(Parses(want));
}

TEST(SyncRequestTest, HashesAndIdNeverBreakTheDocument) {
  // Whatever the rules file held, the request stays one JSON object.
  const char* hashes[] = {"", "0", "18446744073709551615", "123456789012345678901", "-1", "1e5", "a\"b", "\\",
                          "x\ny", "</"};
  for (const char* hash : hashes) {
    SCOPED_TRACE(hash);
    SyncRequestInputs in = FixedInputs();
    in.server_id = hash;
    for (std::string& value : in.hashes) value = hash;
    EXPECT_TRUE(Parses(BuildSyncRequest(in))) << BuildSyncRequest(in);
  }
}

TEST(SyncRequestTest, TokenAndSideBodies) {
  // printf u1p1 | openssl md5 -binary | base64
  EXPECT_EQ(MakePanelToken("u1", "p1"), "axH6N7RleA/NipaoEvseiQ==");
  EXPECT_EQ(MakePanelToken("", "").size(), 24u);
  EXPECT_EQ(BuildStatsRecoveryRequest("u1", "T/k", R"({"1":{}})"), R"({"ID":"u1","Token":"T/k","stats":{"1":{}}})");
  EXPECT_EQ(BuildDvrTimelineBody("u\"1", "T", "[]"), R"({"ID":"u\"1","Token":"T","DvrStreams":[]})");
  EXPECT_EQ(BuildPostHeader("panel.example", ""),
            "POST /service/tarvex_dvr_timeline HTTP/1.0\r\nHost: panel.example\r\nContent-Type: application/json\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(BuildPostHeader("h", "{}"),
            "POST /service/tarvex_dvr_timeline HTTP/1.0\r\nHost: h\r\nContent-Type: application/json\r\n"
            "Content-Length: 2\r\nConnection: close\r\n\r\n{}");
}

TEST(SyncRequestTest, RecoveryReplies) {
  paneltest::Directories dirs;
  struct Case {
    const char* reply;
    bool result;
    const char* logged;
  };
  const Case cases[] = {
      {R"({"status":"unknown"})", false, "this server is 'unknown' to the panel"},
      {R"({"status":"failed"})", true, R"(sync status is not success ("failed"), discarding rules[recovered])"},
      {R"({"result":1,"status":"success"})", true, "+ result: 1"},
      {R"({"result":1})", true, nullptr},
      {"", true, nullptr},
      {"{not json", true, "error parsing json[recovered]='{not json'"},
      {"[1,2]", true, nullptr},
      {R"({"token":"secret","status":"unknown"})", false, R"(+ token: "***")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(ParseStatsRecoveryReply(c.reply), c.result);
    if (c.logged != nullptr) {
      EXPECT_NE(dirs.Log().find(c.logged), std::string::npos) << dirs.Log();
    }
  }
  EXPECT_EQ(dirs.Log().find("secret"), std::string::npos);
}

TEST(SyncRequestTest, LoggerBodyAndReplies) {
  PanelLogBuffer buffer;
  EXPECT_EQ(BuildLoggerBody("u1", "T/k", buffer), "");
  LogDetails on;
  on.log_level = "all";
  on.log_kind = "qorauth";
  on.log_max_lines = 10;
  buffer.ApplySettings(on);
  buffer.Append("x", true);
  buffer.Append("y", false);
  EXPECT_EQ(BuildLoggerBody("u1", "T/k", buffer), R"({"ID":"u1","Token":"T/k","Log":["qe x","q y"]})");
  EXPECT_EQ(BuildLoggerBody("u1", "T/k", buffer), "");

  struct Case {
    const char* reply;
    LoggerReply result;
    const char* level;
    int32_t interval;
    int32_t lines;
  };
  const Case cases[] = {
      {R"({"LogLevel":"error","LogKind":"all","LogInterval":20,"LogMaxLines":5,"x":1})", LoggerReply::kApplied,
       "error", 20, 5},
      {"{}", LoggerReply::kApplied, "", 0, 0},
      {R"({"LogLevel":7,"LogInterval":"40"})", LoggerReply::kApplied, "7", 40, 0},
      {"{not json", LoggerReply::kUnparsable, "unchanged", -1, -1},
      {"[]", LoggerReply::kNotObject, "unchanged", -1, -1},
      {"\"text\"", LoggerReply::kNotObject, "unchanged", -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    LogDetails details;
    details.log_level = "unchanged";
    details.log_interval = -1;
    details.log_max_lines = -1;
    EXPECT_EQ(ParseLoggerReply(c.reply, details), c.result);
    EXPECT_EQ(details.log_level, c.level);
    EXPECT_EQ(details.log_interval, c.interval);
    EXPECT_EQ(details.log_max_lines, c.lines);
  }
}

// The gunzipped bytes of a gzip member.
std::string Gunzip(const std::string& data) {
  z_stream stream{};
  EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
  std::string out(64 * 1048576, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  inflateEnd(&stream);
  return out;
}

struct Upload {
  std::string head;
  std::string body;
  std::string gzip;  // the log_file part's bytes
};

Upload Split(const std::string& request) {
  Upload upload;
  const size_t end = request.find("\r\n\r\n");
  upload.head = request.substr(0, end + 4);
  upload.body = request.substr(end + 4);
  const std::string marker = "Content-Type: application/octet-stream\r\n\r\n";
  const size_t start = upload.body.find(marker);
  if (start != std::string::npos) {
    const std::string closing = std::string("\r\n--") + kLogUploadBoundary + "--\r\n\r\n";
    const size_t from = start + marker.size();
    upload.gzip = upload.body.substr(from, upload.body.size() - closing.size() - from);
  }
  return upload;
}

TEST(SyncRequestTest, LogUploadRequest) {
  paneltest::Directories dirs;
  const std::string boundary = kLogUploadBoundary;
  const std::string log = dirs.File("upload.log");
  test::WriteFile(log, "first line\nsecond line\nthird \"line\"\n");
  const Upload upload = Split(PrepareLogPost("panel.example", "u1", "T/k", log));
  EXPECT_EQ(upload.head, "POST /service/tarvex_logger_gate HTTP/1.0\r\nHost: panel.example\r\n"
                         "Content-Type: multipart/form-data; boundary=" + boundary + "\r\nContent-Length: " +
                             std::to_string(upload.body.size()) + "\r\nConnection: close\r\n\r\n");
  const std::string disposition = "Content-Disposition: form-data; name=";
  EXPECT_EQ(upload.body.substr(0, upload.body.find("--" + boundary + "\r\n" + disposition + "\"log_file\"")),
            "--" + boundary + "\r\n" + disposition + "\"volmarek_id\"\r\n\r\nu1\r\n" + "--" + boundary + "\r\n" +
                disposition + "\"volmarek_token\"\r\n\r\nT/k\r\n" + "--" + boundary + "\r\n" + disposition +
                "\"text\"\r\n\r\nLog file is attached.\r\n");
  EXPECT_NE(upload.body.find(disposition + "\"log_file\"; filename=\"tarvex.log.gz\"\r\n"), std::string::npos);
  ASSERT_GE(upload.gzip.size(), 10u);
  // No name, modification time 0.
  EXPECT_EQ(upload.gzip.substr(0, 8), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8));
  EXPECT_EQ(Gunzip(upload.gzip), "second line\nthird \"line\"\n");

  // A one-line log, an empty one and a missing one carry no file part.
  test::WriteFile(dirs.File("one.log"), "only line\n");
  test::WriteFile(dirs.File("empty.log"), "");
  for (const char* name : {"one.log", "empty.log", "missing.log"}) {
    SCOPED_TRACE(name);
    const Upload none = Split(PrepareLogPost("h", "u1", "T", dirs.File(name)));
    EXPECT_NE(none.body.find("\r\n\r\nFailed to open log file or log file is empty.\r\n--" + boundary + "--\r\n\r\n"),
              std::string::npos);
    EXPECT_EQ(none.body.find("log_file"), std::string::npos);
  }
  EXPECT_NE(dirs.Log().find("prepareLogPost failed to open log file='" + dirs.File("missing.log") + "'"),
            std::string::npos);
}

TEST(SyncRequestTest, LogUploadTakesTheLastTenMebibytesFromALineStart) {
  paneltest::Directories dirs;
  // 12 MiB of 64-byte lines: the window starts 2 MiB in, mid-line or on a
  // line start; either way the first (partial) line goes.
  std::string line(63, 'a');
  line += '\n';
  std::string text;
  text.reserve(12 * 1048576 + 100);
  for (int i = 0; text.size() < 12 * 1048576; ++i) {
    std::string numbered = std::to_string(i) + line.substr(std::to_string(i).size());
    text += numbered;
  }
  text += "partial";
  const std::string path = dirs.File("big.log");
  test::WriteFile(path, text);
  const Upload upload = Split(PrepareLogPost("h", "u1", "T", path));
  const std::string got = Gunzip(upload.gzip);
  const size_t window = text.size() - kMaxLogUpload;
  const size_t first = text.find('\n', window) + 1;
  EXPECT_EQ(got, text.substr(first, text.size() - first) + "\n");
  EXPECT_LE(got.size(), kMaxLogUpload + 1);
}

}  // namespace
