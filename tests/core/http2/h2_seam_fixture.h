#pragma once
// An Http2Connection over the in-memory seam, with a table URL mapper and a
// real SessionManager: requests go in as HEADERS frames, answers come back
// decoded (status, fields, body) per stream. Tests may give it a worker (not
// running: the test runs its passes) and a cache.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/hpack/hpack_decoder.h"
#include "core/hpack/hpack_encoder.h"
#include "core/http/worker_thread.h"
#include "core/http2/http2_connection.h"
#include "core/net/net_fixture.h"
#include "core/sessions/session_manager.h"
#include "core/sessions/statistics.h"
#include "platform/selector.h"
#include "tests/core/http2/h2_seam.h"
#include "tests/core/http2/h2_table_mapper.h"
#include "tests/core/sessions/session_test_support.h"

namespace h2seam {

struct Answer {
  std::string frame;  // the last one: "HEADERS 404", "RST_STREAM 13"
  std::vector<std::string> all;  // every frame as "stream:frame"
  std::map<std::string, std::string> fields;
  std::string body;
  std::map<uint32_t, std::string> bodies;  // DATA by stream
  std::map<uint32_t, std::string> types;   // content-type by stream
};

class SeamConnectionTest : public nettest::LoggedTest {
 protected:
  void Configure(const std::string& extra) {
    LoadConfig("chunk_cache_control = no-cache\nplaylist_cache_control = no-cache\n" + extra);
  }
  void Open() {
    UpgradeToHttp2Context context;
    context.socket = 77;
    Http2ConnectionLinks links;
    links.session_manager = &sessions_;
    links.url_mapper = &mapper_;
    links.worker = worker_;
    links.cache = cache_;
    links.ads_chunks = ads_chunks_;
    links.ads_vod = ads_vod_;
    connection_ = std::make_unique<Http2Connection>(now_, context, links, &seam_);
    seam_.records.push_back(h2seam::kHello);
    connection_->ProcessEvent(77, OS::kEventIn, now_);
    ASSERT_EQ(connection_->GetState(), Http2Connection::kOpen);
    seam_.written.clear();
  }
  // Sends one request on the next stream; its id.
  uint32_t Send(const std::string& path, const std::string& method = "GET",
                const std::string& authority = "localhost",
                const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    if (!connection_) Open();
    std::string block(512, '\0');
    auto* out = reinterpret_cast<uint8_t*>(block.data());
    uint8_t* at = out;
    uint8_t* end = out + block.size();
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", method}, {":scheme", "https"}, {":path", path}, {":authority", authority}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    for (const auto& [name, value] : fields) at = encoder_.Encode(at, end, name, value, HpackEncoder::kWithoutIndexing);
    block.resize(static_cast<size_t>(at - out));
    const uint32_t stream = next_stream_;
    next_stream_ += 2;
    seam_.records.push_back(Frame(1, 0x5, stream, block));
    connection_->ProcessEvent(77, OS::kEventIn, now_);
    return stream;
  }
  // Lets the connection write what it has queued and returns every frame
  // written since the last collection.
  Answer Collect() {
    for (int i = 0; i < 500 && connection_->WriteEventsOn(); ++i) connection_->ProcessEvent(77, OS::kEventOut, now_);
    Answer answer;
    size_t offset = 0;
    while (seam_.written.size() - offset >= 9) {
      const auto* h = reinterpret_cast<const uint8_t*>(seam_.written.data() + offset);
      const uint32_t length = (uint32_t{h[0]} << 16) | (uint32_t{h[1]} << 8) | h[2];
      const std::string payload = seam_.written.substr(offset + 9, length);
      offset += 9 + length;
      const uint32_t on = (uint32_t{h[5]} << 24) | (uint32_t{h[6]} << 16) | (uint32_t{h[7]} << 8) | h[8];
      if (h[3] == 3) {
        answer.frame = "RST_STREAM " + std::to_string(static_cast<uint8_t>(payload[3]));
        answer.all.push_back(std::to_string(on) + ":" + answer.frame);
      }
      if (h[3] == 0) {
        answer.body += payload;
        answer.bodies[on] += payload;
      }
      if (h[3] != 1) continue;
      const auto* cursor = reinterpret_cast<const uint8_t*>(payload.data());
      const uint8_t* block_end = cursor + payload.size();
      std::map<std::string, std::string> block_fields;
      while (cursor < block_end) {
        uint8_t field[4096];
        uint32_t name = 0;
        uint32_t value = 0;
        if (decoder_.Decode(&cursor, block_end, field, field + sizeof(field), &name, &value) != 0) break;
        const std::string field_name(reinterpret_cast<char*>(field), name);
        const std::string field_value(reinterpret_cast<char*>(field) + name, value);
        answer.fields[field_name] = field_value;
        block_fields[field_name] = field_value;
      }
      answer.frame = "HEADERS " + answer.fields[":status"];
      const auto type = block_fields.find("content-type");
      answer.types[on] = type == block_fields.end() ? std::string() : type->second;
      answer.all.push_back(std::to_string(on) + ":" + answer.frame);
    }
    seam_.written.clear();
    return answer;
  }
  // Sends one request on the next stream and returns what came back for it.
  Answer Get(const std::string& path, const std::string& method = "GET", const std::string& authority = "localhost",
             const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    Send(path, method, authority, extra);
    return Collect();
  }

  sessiontest::FakeClock clock_;
  Statistics statistics_{&clock_};
  SessionManager sessions_{&statistics_, &clock_, nullptr};
  TableMapper mapper_;
  MemorySeam seam_;
  HpackEncoder encoder_;
  HpackDecoder decoder_;
  uint32_t next_stream_ = 1;
  WorkerThread* worker_ = nullptr;
  DataCache* cache_ = nullptr;
  IAdvertisingChunkMaker* ads_chunks_ = nullptr;
  IAdvertisingVodPlaylists* ads_vod_ = nullptr;
  int64_t now_ = 1000;
  std::unique_ptr<Http2Connection> connection_;
};

}  // namespace h2seam
