#pragma once
// The process-wide holder of the advertisement contents and rules. It reads
// the rules document named by advertising_url (a "file://" path or an
// HTTP(S) URL) on the handler thread, keeps contents and rules by id, and
// answers the players: which rules apply to a viewer, which breaks fall in a
// window of stream time, which contents to play at a splice point. It also
// keeps who waits for a content to load and for a viewer session's rules.
//
// Rules never change once read, and the main rules are published as an
// immutable map: every HLS playlist request and every break asks for them,
// so readers walk it without a lock, each thread through a reference of its
// own (ThreadSnapshot). What they hand back (rules, the contents of breaks)
// counts on that thread's reference to the whole map, not on the shared
// counts of the rules and contents: a break found on eight threads at once
// then writes no cache line the other threads write.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ads/advertising_rules.h"
#include "ads/advertising_rules_request.h"
#include "core/base/thread_snapshot.h"
#include "core/client/url_request.h"
#include "core/seams/advertising_observers.h"
#include "core/seams/advertising_sessions.h"

class Server;

// One break of the caller's schedule. Its contents keep the rules map they
// were found in alive (an old map stays while breaks taken from it do).
struct AdvertisingScheduledContent {
  uint64_t time = 0;  // seconds of stream time
  AdvertisingContentGroup group;
};

class AdvertisingRulesManager final : public IUrlRequestor, public IAdvertisingObserverRegistry {
 public:
  static AdvertisingRulesManager& Instance();

  // Reads the rules document; false only while a load is in flight.
  bool LoadMainRules(Server* server);
  // Applies a rules document; false (nothing changed) when it is not a JSON
  // object.
  bool ProcessApiResponse(const std::string& text);
  // The document's rules into out, their contents looked up among those
  // held.
  void ParseRules(json_object* root, AdvertisingRulesMap& out);
  // Merges by id: a held id keeps its object, a missing one goes, a new one
  // is added (and, for contents, loaded).
  void SyncContents(AdvertisingContentsMap& contents);
  void SyncRules(const AdvertisingRulesMap& existing, const AdvertisingRulesMap& incoming, AdvertisingRulesMap& out);

  AdvertisingContentPtr GetContent(const std::string& id);
  // Held remote contents not loaded and not being downloaded, in id order.
  std::vector<AdvertisingContentPtr> GetContentsToDownload();
  // Tells the observers of the content's id that it has loaded.
  void NotifyContentLoaded(const AdvertisingContent& content);

  // One pass of the handler thread.
  void DoPeriodicWork(Server* server);
  void ClearRules();
  void ClearContents();

  // Queries of the players.
  void GetMatchingRules(std::vector<AdvertisingRulePtr>& out, uint32_t protocol, const std::string& app,
                        const std::string& stream, const std::string& user, uint32_t time_sync_mask);
  // A rule that matches the viewer for HLS (type, app, stream and user as
  // for GetMatchingRules) on stream time from 0.
  bool HasHlsPrerollRule(const std::string& app, const std::string& stream, const std::string& user);
  // Appends the breaks of the rules in the windows [s0, s1) of stream time
  // and [u0, u1) of UTC, base the UTC second of stream time 0.
  void GetScheduledContents(std::vector<AdvertisingScheduledContent>& out, const std::vector<std::string>& rule_ids,
                            uint64_t s0, uint64_t s1, uint64_t u0, uint64_t u1, uint64_t base, bool sort,
                            uint32_t session_id);
  void SelectContentForSplice(std::vector<AdvertisingScheduledContent>& out,
                              const std::vector<std::string>& rule_ids, int splice_event_id, uint64_t time, bool sort,
                              uint32_t session_id);

  // The settings of the session rules API from the last document.
  AdvertisingSessionHandlerSettings GetSessionHandlerSettings();
  // The main rules as last published.
  std::shared_ptr<const AdvertisingRulesMap> GetMainRules();
  bool IsMainRulesLoadInFlight() const { return main_rules_in_flight_.load(); }

  // ---- Session rules from the operator's session handler, for the
  // applications the document lists under "session_handler" "apps". ----
  // Answers now (state 0), makes the request wait for the session's
  // observer call (state 1) or fails it (state 2).
  void RefreshSessionRules(const AdvertisingRulesRequestPtr& request);
  // Records the session's identity and one advertisement it showed, for
  // the next POST.
  void SetSessionInfo(uint32_t session_id, const std::string& app, const std::string& stream,
                      const std::string& user, const std::string& client_ip, const std::string& user_agent,
                      const std::string& content_id, const std::string& rule_id, const std::string& uri);
  // The session has ended: its rules go, and the next POST says so.
  void SetSessionInactive(uint32_t session_id, const std::string& app, const std::string& stream,
                          const std::string& user, const std::string& client_ip, const std::string& user_agent);
  bool IsSessionHandlerApp(const std::string& app);
  // Posts the queued requests and session infos (handler thread); false
  // only while a POST is in flight.
  bool RequestSessionRules(Server* server);
  // Applies a session handler reply to the sessions of the POST in flight.
  void ProcessRulesResponse(const std::string& text);
  // Finishes the sessions of the POST in flight; entries and rules are
  // null for a failure.
  void CompleteSessionRulesRequests(bool failed, const std::map<uint32_t, AdvertisingSessionRules>* entries,
                                    const AdvertisingRulesMap* rules);
  bool IsSessionRulesPostInFlight() const { return session_rules_in_flight_.load(); }

  // The session registry's note that a viewer session has finished.
  void AddFinishedSession(uint32_t session_id, const std::string& app, const std::string& stream,
                          const std::string& ppv_client_id, const std::string& client_ip,
                          const std::string& user_agent);

  // IUrlRequestor: request id 0 is the rules document, 1 the session rules
  // POST.
  void OnRequestProcessed(int32_t method, const std::string& url, uint64_t range_from, uint64_t range_to,
                          HttpResponseParser& response, uint64_t request_id,
                          std::shared_ptr<PeerSocket> connection) override;
  void OnRequestFailed(int32_t method, const std::string& url, HttpResponseParser* response, uint64_t request_id,
                       std::shared_ptr<PeerSocket> connection) override;

  // IAdvertisingObserverRegistry: observers by content id and by viewer
  // session id. The advertising threads call them back; they only queue.
  bool AddContentObserver(const std::string& content_key, IAdvertisingContentObserver* observer) override;
  void RemoveContentObserver(const std::string& content_key, IAdvertisingContentObserver* observer) override;
  bool AddRulesRequestObserver(uint32_t session_id, IAdvertisingRulesRequestObserver* observer) override;
  void RemoveRulesRequestObserver(uint32_t session_id, IAdvertisingRulesRequestObserver* observer) override;

  // Also for tests: the manager as at start.
  void ResetForTest();
  // At the end of a run, once every thread that reads the rules was
  // joined: drops the rules, contents and session states and what the
  // readers' slots still hold, before the cache their contents refer to
  // goes away.
  void ReleaseAll();

 private:
  AdvertisingRulesManager();

  // The rule of id for the session (its own rules first), or null; owner
  // is set to the reference that keeps the map it came from.
  static const AdvertisingRule* FindRule(const SnapshotView<AdvertisingRulesMap>& main,
                                         const std::shared_ptr<const AdvertisingRulesMap>& session,
                                         const std::string& id,
                                         const std::shared_ptr<const AdvertisingRulesMap>*& owner);
  // The rules of the session from the session rules API, or null. Takes
  // the rules lock only while some session has rules of its own.
  std::shared_ptr<const AdvertisingRulesMap> TakeSessionRules(uint32_t session_id);
  // Under rules_mutex_: session_states_ gained or lost entries.
  void SessionStatesChanged();
  static bool Matches(const AdvertisingRule& rule, uint32_t protocol, const std::string& app,
                      const std::string& stream, const std::string& user, uint32_t time_sync_mask);
  void AppendMatchingMainRules(std::vector<AdvertisingRulePtr>& out, const AdvertisingRulesRequest& request) const;
  // The matching main rules, then the session's rules of the request's
  // time_sync mask.
  void AnswerFromSessionRules(AdvertisingRulesRequest& request, const AdvertisingRulesMap& session_rules) const;
  // A request outside the session rules API (no session, or not an
  // application of the session handler): the main rules answer it, and a
  // state its session had from before goes. Not under rules_mutex_.
  void AnswerFromMainRules(AdvertisingRulesRequest& request);
  // Empties the sessions in flight and makes the requests theirs.
  void MarkSessionsInFlight(const std::set<AdvertisingRulesRequestPtr>& requests);
  AdvertisingSessionInfo& TakeSessionInfo(uint32_t session_id, const std::string& app, const std::string& stream,
                                          const std::string& user, const std::string& client_ip,
                                          const std::string& user_agent);
  // The session rules API's end of a reply or failure (request id 1).
  void SessionRulesPostEnded();

  // The rule's groups as breaks at time; their contents count on owner,
  // the reference to the map that holds the rule.
  static void AppendGroups(std::vector<AdvertisingScheduledContent>& out, const AdvertisingRule& rule,
                           uint64_t time, int splice_event_id,
                           const std::shared_ptr<const AdvertisingRulesMap>& owner);

  std::mutex contents_mutex_;
  AdvertisingContentsMap contents_;

  // Replaced under rules_mutex_ (which orders a merge with the next);
  // read without it.
  ThreadSnapshot<AdvertisingRulesMap> main_rules_;
  std::mutex rules_mutex_;
  // Whether session_states_ has entries: readers of the schedule look for
  // their session's rules (under the lock) only then.
  std::atomic<bool> has_session_states_{false};
  // A viewer session of a session handler application.
  struct SessionState {
    int state = 0;  // 0 new, 1 first request in flight, 2 ready, 3 update in flight, 4 failed for good
    uint64_t update_index = 0;  // stream time / request interval at the last update
    uint32_t request_interval = 0;  // seconds; 0: never update
    // Replaced, never changed: readers of the schedule keep what they took.
    std::shared_ptr<const AdvertisingRulesMap> rules;
  };
  std::map<uint32_t, SessionState> session_states_;
  std::set<AdvertisingRulesRequestPtr> queued_requests_;
  std::set<uint32_t> sessions_in_flight_;
  std::map<uint32_t, std::set<AdvertisingRulesRequestPtr>> waiting_requests_;
  std::map<uint32_t, AdvertisingSessionInfo> session_infos_;
  // Wakes the handler thread for queued session rules requests.
  std::condition_variable rules_condition_;
  // Replaced under rules_mutex_ with the main rules; read without it, so
  // that viewers of other applications never take the lock.
  ThreadSnapshot<AdvertisingSessionHandlerSettings> session_handler_;

  std::mutex observers_mutex_;
  std::map<std::string, std::set<IAdvertisingContentObserver*>> content_observers_;
  std::map<uint32_t, std::set<IAdvertisingRulesRequestObserver*>> rules_observers_;

  std::chrono::steady_clock::time_point last_main_rules_load_{};
  std::chrono::steady_clock::time_point last_session_rules_post_{};
  std::atomic<bool> main_rules_in_flight_{false};
  std::atomic<bool> session_rules_in_flight_{false};
};

// Removes the caller's entries of a splice event.
void RemoveSpliceEventsById(std::vector<AdvertisingScheduledContent>& out, int splice_event_id);

// The registry's advertising hooks, backed by the manager above and
// AdvertisingHlsContext; the top-level program hands them to the core.
IAdvertisingSessions& GetAdvertisingSessions();
// The manager's observer registrations, for the sender threads.
IAdvertisingObserverRegistry& GetAdvertisingObserverRegistry();
