#pragma once
// The thread that owns the MPEG-TS outputs of one protocol: it follows the
// output manager's settings (at most every five seconds, and only when its
// generation moved or a sender failed), opens, re-configures and drops the
// senders, and drives them from its selector.
//
// Sender needs: a constructor (settings, selector, streams, manager), Open,
// ApplySettings, GetState, IsIdle, GetSocket, GetSettings, Process,
// OnClosed, ReportStatus, IsAccessDenied and OnSocketEvent(events).
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/server/server_thread.h"
#include "mpegts/mpeg2ts_base_sender.h"
#include "mpegts/mpeg2ts_udp_sender_manager.h"
#include "platform/selector.h"

// The loop's work without the thread, so that tests drive it pass by pass.
template <typename Sender, uint8_t Protocol>
class Mpeg2tsSenderPool final : public OS::ISelectorEventHandler {
 public:
  using SenderPtr = std::shared_ptr<Sender>;

  Mpeg2tsSenderPool(Mpeg2tsUDPSenderManager* manager, std::unique_ptr<OS::ISelector> selector,
                    Server* server = nullptr)
      : manager_(manager), server_(server), selector_(std::move(selector)) {}
  ~Mpeg2tsSenderPool() override {
    // Senders take their sockets out of the selector as they go.
    sockets_.clear();
    senders_.clear();
  }

  void SyncSenders() {
    std::vector<Mpeg2tsOutputSettings> outputs;
    Mpeg2tsUDPSenderManager::StreamMap streams;
    if (!manager_->GetSettings(settingsVersion_, outputs, streams, Protocol)) return;
    std::map<std::string, bool> present;
    const bool multipoint = GetConfig().GetSrtMultipointListenerEnabled();
    for (const Mpeg2tsOutputSettings& output : outputs) {
      // With the multipoint listener on, the output listener thread serves
      // every listen-mode SRT output.
      if (Protocol == kMpeg2tsOutputSrt && multipoint && output.send_mode == kMpeg2tsSendListen) continue;
      present[output.id] = true;
      auto it = senders_.find(output.id);
      if (it != senders_.end()) {
        SenderPtr sender = it->second;
        if (sender->ApplySettings(output, streams)) {
          if (sender->IsIdle()) Drop(it);
          continue;
        }
        Drop(it);
      }
      SenderPtr sender = std::make_shared<Sender>(output, selector_.get(), streams, manager_);
      if constexpr (requires { sender->SetServer(server_); }) sender->SetServer(server_);
      if (sender->IsIdle()) continue;  // comes back with the next change
      if (!sender->Open()) {
        settingsVersion_ = 0;
        continue;
      }
      senders_[output.id] = sender;
      sockets_[sender->GetSocket()] = sender;
    }
    for (auto it = senders_.begin(); it != senders_.end();) {
      if (present.count(it->first) != 0) {
        ++it;
        continue;
      }
      it->second->OnClosed();
      auto next = std::next(it);
      Drop(it);
      it = next;
    }
  }

  // True when a sender is still Running afterwards.
  bool ProcessSenders() {
    bool busy = false;
    for (auto it = senders_.begin(); it != senders_.end();) {
      SenderPtr sender = it->second;
      auto next = std::next(it);
      if (sender->GetState() == kMpeg2tsSenderRunning) {
        sender->Process();
        if (sender->GetState() == kMpeg2tsSenderFailed) {
          Fail(it);
        } else if (sender->GetState() == kMpeg2tsSenderRunning) {
          busy = true;
        }
      }
      it = next;
    }
    return busy;
  }

  void OnSocketEvent(int fd, uint32_t events, int64_t) override {
    auto it = sockets_.find(fd);
    if (it == sockets_.end()) {
      LogError("unknown socket event: [%d]:%d", fd, int(events));
      return;
    }
    SenderPtr sender = it->second;
    sender->OnSocketEvent(events);
    if (sender->GetState() == kMpeg2tsSenderFailed) {
      auto entry = senders_.find(sender->GetSettings().id);
      if (entry != senders_.end() && entry->second == sender) {
        Fail(entry);
      } else {
        sockets_.erase(fd);
      }
      return;
    }
    if (sender->GetSocket() != fd) {
      // A listening sender moved to the caller it accepted.
      sockets_.erase(fd);
      sockets_[sender->GetSocket()] = sender;
    }
  }

  // One pass of the thread's loop with the wall clock in seconds.
  void Turn(int64_t now) {
    if (now - lastSyncTime_ < 0 || now - lastSyncTime_ > 5) {
      SyncSenders();
      lastSyncTime_ = now;
    }
    if (Protocol == kMpeg2tsOutputSrt && (now - lastReport_ < 0 || now - lastReport_ > 5)) {
      for (auto& [id, sender] : senders_) {
        sender->ReportStatus(false);
        sender->IsAccessDenied();
      }
      lastReport_ = now;
    }
    selector_->Wait(this, senders_.empty() ? 1000 : (busy_ ? 20 : 250));
    busy_ = ProcessSenders();
  }

  size_t GetSenderCount() const { return senders_.size(); }
  SenderPtr FindSender(const std::string& id) const {
    auto it = senders_.find(id);
    return it != senders_.end() ? it->second : nullptr;
  }
  OS::ISelector* GetSelector() const { return selector_.get(); }

 private:
  using SenderMap = std::map<std::string, SenderPtr>;

  void Drop(typename SenderMap::iterator it) {
    auto socket = sockets_.find(it->second->GetSocket());
    if (socket != sockets_.end() && socket->second == it->second) sockets_.erase(socket);
    senders_.erase(it);
  }
  // A failed sender is made again at the next settings pass; a listening
  // output at once, so callers find it listening without a gap.
  void Fail(typename SenderMap::iterator it) {
    if (it->second->GetSettings().send_mode == kMpeg2tsSendListen && Protocol == kMpeg2tsOutputSrt) {
      lastSyncTime_ = 0;
    }
    Drop(it);
    settingsVersion_ = 0;
  }

  Mpeg2tsUDPSenderManager* manager_;
  Server* server_;
  std::unique_ptr<OS::ISelector> selector_;  // outlives the senders below
  SenderMap senders_;
  std::map<int, SenderPtr> sockets_;
  uint64_t settingsVersion_ = 0;
  int64_t lastSyncTime_ = 0;
  int64_t lastReport_ = 0;
  bool busy_ = false;
};

template <typename Sender, uint8_t Protocol>
class Mpeg2tsSenderThread final : public ServerThread {
 public:
  Mpeg2tsSenderThread(Server* server, const std::string& name, std::unique_ptr<OS::ISelector> selector,
                      Mpeg2tsUDPSenderManager* manager = nullptr)
      : ServerThread(server, ""),
        name_(name),
        pool_(std::make_unique<Mpeg2tsSenderPool<Sender, Protocol>>(
            manager != nullptr ? manager : &Mpeg2tsUDPSenderManager::Instance(), std::move(selector), server)) {}

  int Run() override {
    SetLogThreadName(name_.c_str());
    LogDebug("started");
    while (!IsExitRequested()) pool_->Turn(static_cast<int64_t>(time(nullptr)));
    LogDebug("exit requested");
    pool_.reset();
    LogDebug("stopped");
    return 0;
  }

 private:
  std::string name_;
  std::unique_ptr<Mpeg2tsSenderPool<Sender, Protocol>> pool_;
};
