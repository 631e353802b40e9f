// The advertising hooks the session registry and the sender threads use.
#include <gtest/gtest.h>

#include <sstream>

#include "ads/advertising_hls_context.h"
#include "ads/advertising_rules_manager.h"
#include "core/base/config.h"
#include "core/base/config_loader.h"

namespace {

TEST(AdvertisingStandInTest, ContextsKeepTheirNamesAndPrerollSettings) {
  std::istringstream settings("advertising_preroll_chunk_count = 3\nadvertising_preroll_x_start_enabled = true\n");
  ASSERT_EQ(LoadConfigFile(settings, GetConfig()), 0);
  const std::shared_ptr<AdsHlsContext> context = GetAdvertisingSessions().CreateHlsContext("live", "s1");
  ASSERT_TRUE(context);
  EXPECT_EQ(context->GetApp(), "live");
  EXPECT_EQ(context->GetStream(), "s1");
  const auto* advertising = dynamic_cast<const AdvertisingHlsContext*>(context.get());
  ASSERT_NE(advertising, nullptr);
  EXPECT_EQ(advertising->GetPrerollChunkCount(), 3);
  EXPECT_TRUE(advertising->IsPrerollXStartEnabled());
  // Without a session handler a finished session is not kept anywhere.
  GetAdvertisingSessions().AddFinishedSession(1, "live", "s1", "", "10.0.0.1", "UA");
  EXPECT_EQ(&AdvertisingRulesManager::Instance(), &AdvertisingRulesManager::Instance());
}

struct Observer final : IAdvertisingContentObserver, IAdvertisingRulesRequestObserver {
  void OnAdvertisingContentLoaded(const std::string&) override {}
  void OnAdvertisingRulesRequestCompleted(uint32_t) override {}
};

TEST(AdvertisingStandInTest, ObserverRegistrationsPerKeyAndSession) {
  IAdvertisingObserverRegistry& registry = GetAdvertisingObserverRegistry();
  Observer first, second;
  EXPECT_TRUE(registry.AddContentObserver("ad1", &first));
  EXPECT_TRUE(registry.AddContentObserver("ad1", &second));
  EXPECT_FALSE(registry.AddContentObserver("ad1", &first));
  EXPECT_TRUE(registry.AddContentObserver("ad2", &first));
  registry.RemoveContentObserver("ad1", &first);
  registry.RemoveContentObserver("ad1", &first);  // gone already: nothing happens
  registry.RemoveContentObserver("unknown", &first);
  EXPECT_TRUE(registry.AddContentObserver("ad1", &first));

  EXPECT_TRUE(registry.AddRulesRequestObserver(7, &first));
  EXPECT_FALSE(registry.AddRulesRequestObserver(7, &first));
  EXPECT_TRUE(registry.AddRulesRequestObserver(7, &second));
  registry.RemoveRulesRequestObserver(7, &first);
  registry.RemoveRulesRequestObserver(7, &second);
  EXPECT_TRUE(registry.AddRulesRequestObserver(7, &first));

  registry.RemoveRulesRequestObserver(7, &first);
  for (const char* key : {"ad1", "ad2"}) registry.RemoveContentObserver(key, &first);
  registry.RemoveContentObserver("ad1", &second);
}

}  // namespace
