#include "core/seams/url_mapping.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class FakeMapper : public IUrlMapper {
 public:
  RouteKind MapRequest(const std::string& client_ip, const std::string& host, const std::string& url,
                       std::string& origin, std::string& origin_path, const uint8_t* url_key, bool*, bool* origin_tls,
                       OriginSettings*, bool*, bool*, uint64_t*, uint32_t*) override {
    seen = client_ip + "|" + host + "|" + url + "|" + (url_key != nullptr ? "key" : "nokey");
    origin = "o";
    origin_path = "/p";
    if (origin_tls != nullptr) *origin_tls = true;
    return RouteKind::Origin;
  }
  bool GetNextOrigin(const std::string&, uint64_t&, std::string&, std::string&, bool&) override { return false; }
  RouteKind GetWebsocketRoute(const std::string& url) const override {
    return url == "/ws/s" ? RouteKind::Websocket : RouteKind::None;
  }
  std::string seen;
};

TEST(UrlMapping, NothingIsRoutedWithoutAMapper) {
  SetUrlMapper(nullptr);
  std::string origin = "keep", origin_path = "keep";
  bool tls = false;
  EXPECT_EQ(MapUrlRequest("1.2.3.4", "h", "/a/b.m3u8", origin, origin_path, nullptr, nullptr, &tls), RouteKind::None);
  EXPECT_EQ(origin, "keep");
  EXPECT_EQ(origin_path, "keep");
  EXPECT_FALSE(tls);
  EXPECT_EQ(GetWebsocketRoute("/ws/s"), RouteKind::None);
  EXPECT_EQ(GetUrlMapper(), nullptr);
}

TEST(UrlMapping, TheInstalledMapperAnswers) {
  FakeMapper mapper;
  SetUrlMapper(&mapper);
  std::string origin, origin_path;
  bool tls = false;
  const uint8_t key[16] = {1};
  EXPECT_EQ(MapUrlRequest("1.2.3.4", "h", "/a", origin, origin_path, key, nullptr, &tls), RouteKind::Origin);
  EXPECT_EQ(mapper.seen, "1.2.3.4|h|/a|key");
  EXPECT_EQ(origin, "o");
  EXPECT_TRUE(tls);
  EXPECT_EQ(GetWebsocketRoute("/ws/s"), RouteKind::Websocket);
  EXPECT_EQ(GetWebsocketRoute("/ws/t"), RouteKind::None);
  SetUrlMapper(nullptr);
}

}  // namespace
