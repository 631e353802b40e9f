#include "access/access_server_rows.h"

#include <functional>
#include <memory>
#include <utility>

#include "access/client_auth_manager.h"
#include "access/geo_manager.h"
#include "access/geo_update_thread.h"
#include "access/ip_range_manager.h"
#include "access/ppv_api_manager.h"
#include "access/qorauth_manager.h"
#include "access/url_mapper.h"
#include "core/base/logger.h"
#include "core/seams/rules_processor.h"
#include "core/server/server.h"
#include "core/server/server_start_table.h"
#include "live/live_server_rows.h"

namespace {

// Undoes a registration with the server when the run's objects go (newest
// first, so before the object it points at).
class Unregister {
 public:
  explicit Unregister(std::function<void()> action) : action_(std::move(action)) {}
  ~Unregister() { action_(); }
  Unregister(const Unregister&) = delete;
  Unregister& operator=(const Unregister&) = delete;

 private:
  std::function<void()> action_;
};

// Without a database every viewer's country is unknown: a deny list of
// countries lets everyone in and an allow list shuts everyone out, which
// nothing else would tell the operator.
void WarnOfCountriesWithoutDatabase(StartContext& run) {
  const GeoManager* geo = run.Find<GeoManager>();
  if (geo == nullptr || !geo->GetVersion().empty()) return;
  const QorAuthManager* hotlink = run.Find<QorAuthManager>();
  const UrlMapper* mapper = run.Find<UrlMapper>();
  const bool access = hotlink != nullptr && hotlink->HasGeoRules();
  const bool routes = mapper != nullptr && mapper->HasGeoRoutes();
  if (!access && !routes) return;
  LogError("country rules are set (%s) but no GeoIP database is installed in '%s': until one is, every viewer's "
           "country is unknown, so country deny rules let everyone in and country allow rules shut everyone out",
           access && routes ? "access rules and routes" : access ? "access rules" : "routes",
           geo->GetDirectory().c_str());
}

}  // namespace

void AddAccessServerRows(ServerStartTable& table, const BaseHTTPLiveManager* icecast) {
  table.AddObject(ObjectRows::kGeoLookup, [](StartContext& run) {
    GeoManager* geo = run.Keep(std::make_unique<GeoManager>());
    Server& server = run.GetServer();
    server.SetGeoDbUpdateThreadFactory(
        [geo](Server& owner) { return std::make_unique<GeoDBUpdateThread>(&owner, *geo); });
    server.GetRulesManagers().server = &server;
    run.Keep(std::make_unique<Unregister>([&server] {
      // The thread uses the geo lookup: it ends before the lookup goes.
      server.JoinGeoDbUpdateThread();
      server.SetGeoDbUpdateThreadFactory(nullptr);
    }));
  });
  table.AddObject(ObjectRows::kIpRanges, [](StartContext& run) {
    IPRangeManager* ranges = run.Keep(std::make_unique<IPRangeManager>(true));
    run.GetServer().GetRulesManagers().ip_ranges = ranges;
  });
  table.AddObject(ObjectRows::kPpvApi, [](StartContext& run) {
    // Kept by the run: released after every thread that asks it has ended.
    PPVApiManager* ppv = run.Keep(std::make_unique<PPVApiManager>());
    run.GetServer().SetClientDenyList(ppv);
    run.GetServer().GetRulesManagers().ppv_api = ppv;
  });
  // Once the registry (row 9) and the publish notifier (row 16) exist, and
  // before the rules file is applied: the settings hand their limits and
  // the publish URL on to them.
  table.AddStep(StartPosition{ObjectRows::kPublishNotifier, 1}, [](StartContext& run) {
    PPVApiManager* ppv = run.Find<PPVApiManager>();
    if (ppv == nullptr) return true;
    ppv->SetSessionManager(run.GetServer().GetSessionManager());
    ppv->SetNotificationsManager(FindPublishNotifier(run));
    run.Keep(std::make_unique<Unregister>([ppv] {
      ppv->SetSessionManager(nullptr);
      ppv->SetNotificationsManager(nullptr);
    }));
    return true;
  });
  table.AddObject(ObjectRows::kHotlinkProtection, [](StartContext& run) {
    // Before the session registry, which takes it at construction; kept by
    // the run until every viewer thread has ended.
    Server& server = run.GetServer();
    QorAuthManager* hotlink = run.Keep(std::make_unique<QorAuthManager>(
        run.Find<IPRangeManager>(), server.GetStatistics(), run.Find<GeoManager>(), server.GetClientDenyList()));
    server.SetAccessControl(hotlink);
    server.GetRulesManagers().hotlink_protection = hotlink;
    run.Keep(std::make_unique<Unregister>([&server] {
      server.SetAccessControl(nullptr);
      server.GetRulesManagers().hotlink_protection = nullptr;
    }));
  });
  table.AddObject(ObjectRows::kExternalAuthorisation, [](StartContext& run) {
    // Kept by the run: the HTTP workers hold it until they have ended.
    ClientAuthManager* auth = run.Keep(std::make_unique<ClientAuthManager>(run.GetServer()));
    run.GetServer().GetRulesManagers().client_auth = auth;
  });
  table.AddObject(ObjectRows::kUrlMapping, [icecast](StartContext& run) {
    LocalStreamSources sources;
    sources.icecast = icecast;
    UrlMapper* mapper =
        run.Keep(std::make_unique<UrlMapper>(run.Find<IPRangeManager>(), run.Find<GeoManager>(), sources));
    run.GetServer().GetRulesManagers().url_mapper = mapper;
    SetUrlMapper(mapper);
    run.Keep(std::make_unique<Unregister>([] { SetUrlMapper(nullptr); }));
  });
  table.AddStep(StartSteps::kGeoDbUpdate, [](StartContext& run) {
    // A thread that cannot start is logged; start-up goes on without it.
    run.GetServer().StartGeoDbUpdateThread(false);
    WarnOfCountriesWithoutDatabase(run);
    return true;
  });
}
