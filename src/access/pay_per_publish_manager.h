#pragma once
// Publish authorisation by "publishsign": an application listed in the
// settings only takes publishers whose signature (MD5 of id, stream path,
// the application's password and optional ip) checks out. With an
// authorisation URL each such publisher then waits until the pay-per-publish
// thread has asked the outside service; admitted publishers are kept in a
// registry that the management API lists and can throw publishers out of.
//
// Three locks, never two held together: settings, request queue, registry.
// Decisions and denials are routed by the registry key of the publisher's
// own record (the holder it keeps), never by its interface pointer: a
// publisher that ended and a new one allocated at the same address must not
// share a decision.
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct json_object;

// Implemented by every publisher that can be held under pay-per-publish. The
// calls come from another thread while the registry lock is held: an
// implementation only records the outcome for its own thread to act upon.
class PayPerPublishAuthInterface {
 public:
  virtual void OnPublishAuthSuccess() = 0;
  virtual void OnPublishAuthFail() = 0;
  // Publish control threw the publisher out.
  virtual void OnPublishAuthRequestFailed() = 0;

 protected:
  ~PayPerPublishAuthInterface() = default;
};

// One admitted or waiting publisher. Filled by CheckPublishSign and never
// changed afterwards; the publisher keeps it and hands it back to
// RemoveAuthInfo when it ends.
struct PayPerPublishAuthInfo {
  uint64_t key = 0;
  std::string id;
  std::string ip;
  std::string stream;  // "/app[/stream]"
  PayPerPublishAuthInterface* callback = nullptr;
};

struct PayPerPublishApp {
  std::string app;
  std::string password;
  bool allow_by_default = false;
};

struct PayPerPublishSettings {
  std::string url;
  int32_t auth_group_interval = 0;
  std::vector<PayPerPublishApp> apps;
};

// One publisher waiting for the authorisation service.
struct PayPerPublishAuthRequest {
  std::string id;
  std::string ip;
  std::string stream;
  bool allow_by_default = false;
  uint64_t seq = 0;
};

class PayPerPublishManager {
 public:
  enum Answer { kNotConfigured = 0, kRefused = 1, kPending = 2, kAllowed = 3 };
  // What a publisher's callbacks recorded, for the callers that keep it in
  // one atomic until their own thread applies it.
  enum Outcome { kSuccess = 0, kFail = 1, kRequestFailed = 2 };

  // Decoded signatures longer than this are refused.
  static constexpr size_t kMaxDecodedSignBytes = 512;

  static PayPerPublishManager& Instance();
  // Separate managers for tests; the server uses Instance only.
  PayPerPublishManager() = default;
  PayPerPublishManager(const PayPerPublishManager&) = delete;
  PayPerPublishManager& operator=(const PayPerPublishManager&) = delete;

  // 0 the application is not under pay-per-publish, 1 refused, 2 valid and
  // waiting (callback follows, holder registered), 3 valid and admitted
  // (holder registered). With check_only nothing is registered or queued.
  // id_out receives the signature's id once it was read. A holder that was
  // registered before is removed first: one publisher, one record.
  int CheckPublishSign(PayPerPublishAuthInterface* callback, std::shared_ptr<PayPerPublishAuthInfo>& holder,
                       const std::string& peer_ip, const std::string& app, const std::string& stream,
                       const std::string& publish_sign, bool check_only, std::string* id_out);
  // The publisher has gone: no callback reaches it after this returns.
  void RemoveAuthInfo(const std::shared_ptr<PayPerPublishAuthInfo>& info);
  // The application is under pay-per-publish.
  bool IsListedApp(const std::string& app) const;

  // The pay-per-publish thread's side. WaitAuthRequests blocks while the
  // queue is empty (a Boost.Thread interruption point) and then appends the
  // whole queue to out; TakeAuthRequests appends what is queued without
  // waiting.
  void WaitAuthRequests(std::vector<PayPerPublishAuthRequest>& out);
  void TakeAuthRequests(std::vector<PayPerPublishAuthRequest>& out);
  void GetSettings(std::string& url, int32_t& auth_group_interval) const;
  // seq -> allowed. Seqs no longer pending, and publishers no longer
  // registered, are skipped silently.
  void ProcessAuthResults(const std::map<uint64_t, bool>& results);
  // Publishers waiting for a decision, and those of them not yet taken by
  // the thread.
  size_t GetPendingCount() const;
  size_t GetQueuedCount() const;

  // Publish control: the member "PublishControlStatus" and the denial of
  // registered publishers by key (unknown keys are ignored).
  void WriteStatusJson(std::ostream& out) const;
  void DenyPublishers(const std::vector<uint64_t>& keys);
  size_t GetRegisteredCount() const;

  // Settings: always replaced; queued requests keep the allow_by_default
  // they were made with, registered publishers stay registered.
  void ApplySettings(const std::string& hash, PayPerPublishSettings settings);
  // The member "PayPerPublishSettings", written even when nothing is set.
  void ToJson(std::ostream& out) const;
  std::string GetHash() const;

 private:
  bool LookupApp(const std::string& app, std::string& password, bool& ask_service, bool& allow_by_default) const;
  void RegisterAuthInfo(const std::shared_ptr<PayPerPublishAuthInfo>& info);
  void QueueAuthRequest(uint64_t key, PayPerPublishAuthRequest request);

  mutable std::mutex settings_mutex_;
  std::string hash_;
  PayPerPublishSettings settings_;
  std::map<std::string, PayPerPublishApp> apps_;

  mutable boost::mutex queue_mutex_;
  boost::condition_variable queue_ready_;
  uint64_t next_seq_ = 0;
  std::vector<PayPerPublishAuthRequest> queue_;
  std::map<uint64_t, uint64_t> pending_;  // seq -> registry key

  // Recursive: a callback that drops the last reference of its publisher
  // runs the publisher's RemoveAuthInfo on this same thread.
  mutable std::recursive_mutex registry_mutex_;
  uint64_t next_key_ = 0;
  std::map<uint64_t, std::shared_ptr<PayPerPublishAuthInfo>> registry_;
};

// Reads the "PayPerPublishSettings" section. False (logged as "invalid json
// object type=%d\n%s" with log_text) when it is not an object; elements of
// "apps" that are not objects are skipped with the same line.
bool ReadPayPerPublishSettings(json_object* section, const std::string& log_text, std::string& hash,
                               PayPerPublishSettings& settings);

// The decoded signature text with the value of "sign" shown as "***" and
// other bytes outside printable ASCII as ".": what log lines show of it.
std::string MaskPublishSign(const std::string& decoded);
