#pragma once
// The start table of Server::Run: what the server creates and starts, in
// which order, and what it does once the threads have stopped.
//
// Every subsystem registers its rows from the top-level program
// (programs/tarvex/server_rows.cpp), so the core never names an upper
// folder. Rows run by their numbers, never by registration order:
//
//   numbers 1-17   shared objects              AddObject(number, create)
//   numbers 18-54  thread rows                 AddThread(ThreadRow{...})
//   between rows   start steps                 AddStep(StartSteps::k..., action)
//   main wait 3-7  after every thread joined   AddMainWaitStep(MainWaitSteps::k..., action)
//   Shutdown 1-7   after Server::Run           AddShutdownStep(ShutdownSteps::k..., action)
//   util thread    periodic housekeeping       AddUtilityTask(make)  (see utility_schedule.h)
//
// A step at StartPosition{row, order} runs after every thread row below
// `row` and before row `row` itself, whether or not that row is registered;
// steps of one row run by `order` (use the StartSteps constants, which carry
// the fixed order). Equal positions run in registration order.
//
// Example: how a subsystem registers an object and a numbered thread.
//
//   table.AddObject(ObjectRows::kStatistics, [](StartContext& run) {
//     run.GetServer().SetStatistics(std::make_unique<Statistics>(run.GetTimeService()));
//   });
//   ThreadRow row;
//   row.number = ThreadRows::kTransmuxers;
//   row.name = "tmux";
//   row.numbering = ThreadNumbering::kFromOne;
//   row.count = [](StartContext&) { return GetConfig().GetTransmuxerThreads(); };
//   row.create = [](StartContext& run, const std::string& name, int index) {
//     return std::make_unique<TransmuxerThread>(&run.GetServer(), name, index == 0);
//   };
//   row.failure_text = "failed to create transmuxer thread %d";
//   table.AddThread(std::move(row));
//
// A thread row whose start fails logs failure_text ("%d" becomes the index
// from 0); Server::Run then requests the exit, joins and deletes the threads
// already started, runs the main wait steps and returns 1. A row marked
// interruptible is interrupted by Server::Stop; one started after the exit
// was requested is interrupted at once (see server_thread.h).
#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "core/server/utility_schedule.h"

class ITimeService;
class Server;
class ServerStartTable;
class ServerThread;
class TimeService;

struct StartPosition {
  int row;
  int order;
};

// Numbers of the shared objects, in creation order.
namespace ObjectRows {
inline constexpr int kGeoLookup = 1;
inline constexpr int kStreamObservers = 2;
inline constexpr int kTimeService = 3;  // the core's own row
inline constexpr int kStatistics = 4;
inline constexpr int kIpRanges = 5;
inline constexpr int kPpvApi = 6;
inline constexpr int kHotlinkProtection = 7;
inline constexpr int kCameraSettings = 8;
inline constexpr int kSessionRegistry = 9;
inline constexpr int kSharedCache = 10;
inline constexpr int kUrlMapping = 11;
inline constexpr int kExternalAuthorisation = 12;
inline constexpr int kStreamCheckerMode = 13;
inline constexpr int kMediaCacheManager = 14;
inline constexpr int kAdvertisingPlaylistCache = 15;
inline constexpr int kPublishNotifier = 16;
inline constexpr int kWhipSessionQueue = 17;
}  // namespace ObjectRows

// Numbers of the thread rows, in start order.
namespace ThreadRows {
inline constexpr int kWorkers = 18;             // "work" 1..N
inline constexpr int kTransmuxers = 19;         // "tmux" 1..
inline constexpr int kDvrTransmuxers = 20;      // "dvrtmux" 1..
inline constexpr int kListener = 21;            // "list", core
inline constexpr int kUtility = 22;             // "util", core
inline constexpr int kGeoDbUpdate = 23;         // "gupd": a step, see StartSteps
inline constexpr int kPanelSync = 24;           // "sync"
inline constexpr int kSrtPull = 25;             // "srtpull"
inline constexpr int kSrtListen = 26;           // "srtlisten"
inline constexpr int kMpeg2TsCameras = 27;      // "mpeg2tscamera" 0..
inline constexpr int kPpvHandler = 28;          // "ppvh"
inline constexpr int kPayPerPublish = 29;       // "payperpublish", interruptible
inline constexpr int kRtmpCamera = 30;          // "rtmp"
inline constexpr int kRtmpSenders = 31;         // "rtmp_sender" 1..
inline constexpr int kLivePull = 32;            // "livepull"
inline constexpr int kIcecast = 33;             // "icecast"
inline constexpr int kRtspServer = 34;          // "rtsp"
inline constexpr int kRtspSenders = 35;         // "rtsp_sender" 1..
inline constexpr int kWebsocketLiveSenders = 36;  // "wsls" 1..
inline constexpr int kRtmpPublishers = 37;      // "rtmppublisher"
inline constexpr int kRtspPublisher = 38;       // "rtsppublisher"
inline constexpr int kHlsPublisher = 39;        // "hlspublisher"
inline constexpr int kPanelLogger = 40;         // "logger"
inline constexpr int kDvrManagement = 41;       // "manage_dvr" 1..
inline constexpr int kManagementApi = 42;       // "manage"
inline constexpr int kMpeg2TsSrtSender = 43;    // "m2ts_srt_sender"
inline constexpr int kMpeg2TsSrtServer = 44;    // "m2ts_srt_server"
inline constexpr int kMpeg2TsUdpSender = 45;    // "m2ts_udp_sender"
inline constexpr int kDvrMain = 46;             // "dvrmain"
inline constexpr int kAdvertisingDownload = 47;  // "advd"
inline constexpr int kAdvertisingTransmuxers = 48;  // "adtmux" 1..
inline constexpr int kAdvertisingHandler = 49;  // "advh"
inline constexpr int kPipeLogger = 50;          // "pipelogger", core
inline constexpr int kThumbnailTransmuxers = 51;  // "thumbtmux", transcoder enabled
inline constexpr int kTranscoderMain = 52;      // "tranmain", transcoder enabled
inline constexpr int kServerPlaylistSync = 53;  // "splstsync"
inline constexpr int kWhip = 54;                // "iwhipwebrtc"
}  // namespace ThreadRows

// The steps between thread rows, each at its place and in its fixed order.
namespace StartSteps {
// Before the first thread: the soft open-file limit goes up to the hard
// one (the sender pools alone may hold tens of thousands of sockets).
inline constexpr StartPosition kOpenFileLimit{ThreadRows::kWorkers, 0};
// After the last HTTP worker, in this order.
inline constexpr StartPosition kRulesFile{ThreadRows::kTransmuxers, 1};
inline constexpr StartPosition kDrmConf{ThreadRows::kTransmuxers, 2};
inline constexpr StartPosition kSessionsFile{ThreadRows::kTransmuxers, 3};
inline constexpr StartPosition kCacheLoad{ThreadRows::kTransmuxers, 4};
inline constexpr StartPosition kTransmuxerQueues{ThreadRows::kTransmuxers, 5};
// Server::StartGeoDbUpdateThread(false); its failure does not stop start-up.
inline constexpr StartPosition kGeoDbUpdate{ThreadRows::kGeoDbUpdate, 0};
inline constexpr StartPosition kSrtLibraries{ThreadRows::kSrtPull, 0};
inline constexpr StartPosition kRtmpConnectionQueue{ThreadRows::kRtmpCamera, 0};
inline constexpr StartPosition kRtspConnectionQueue{ThreadRows::kRtspServer, 0};
inline constexpr StartPosition kThumbnailQueue{ThreadRows::kDvrMain, 0};
inline constexpr StartPosition kAdvertisingQueue{ThreadRows::kAdvertisingDownload, 0};
// The transcoder step: load the codec libraries and set the
// transcoder-enabled flag, start the thumbnail threads (row 51), open the
// thumbnail queue, start the transcoder main thread (row 52).
inline constexpr StartPosition kTranscoderInit{ThreadRows::kThumbnailTransmuxers, 0};
inline constexpr StartPosition kThumbnailQueueOpen{ThreadRows::kTranscoderMain, 0};
// InputWhipWebRTCWorkingThread::Init; false ends start-up without a message.
inline constexpr StartPosition kWhipInit{ThreadRows::kWhip, 0};
}  // namespace StartSteps

// The steps of the main wait after the threads were joined (1) and deleted (2).
namespace MainWaitSteps {
inline constexpr int kGeoDbUpdateJoin = 3;
inline constexpr int kMpeg2TsClear = 4;
inline constexpr int kAcceptedQueueDrain = 5;  // core
inline constexpr int kSaveSessions = 6;
inline constexpr int kAdvertisingState = 7;
}  // namespace MainWaitSteps

// The steps of Server::Shutdown.
namespace ShutdownSteps {
inline constexpr int kListenerSelector = 1;  // core
inline constexpr int kListeningSockets = 2;  // core
inline constexpr int kDvrShutdown = 3;
inline constexpr int kPidfile = 4;  // core
inline constexpr int kTranscodingLibraries = 5;
inline constexpr int kSrtLibraries = 6;
inline constexpr int kServerStopped = 7;  // core: "server stopped"
}  // namespace ShutdownSteps

// What Server::Run keeps on its frame: the thread list, the time service and
// the objects the server does not own (caches, connection queues...). Every
// thread is joined before the frame goes away; kept objects are then
// released in reverse order. Only the main thread touches it.
class StartContext {
 public:
  StartContext(Server& server, const ServerStartTable& table);
  ~StartContext();
  StartContext(const StartContext&) = delete;
  StartContext& operator=(const StartContext&) = delete;

  Server& GetServer() const { return server_; }
  const ServerStartTable& GetTable() const { return table_; }
  // The one time service, from object row 3 on (null before).
  ITimeService* GetTimeService() const;

  // Keeps object until the end of the run; returns it.
  template <class T>
  T* Keep(std::unique_ptr<T> object) {
    T* raw = object.get();
    kept_.push_back(Kept{std::type_index(typeid(T)), std::shared_ptr<void>(std::move(object))});
    return raw;
  }
  // The first kept object of type T, or null.
  template <class T>
  T* Find() const {
    for (const Kept& kept : kept_) {
      if (kept.type == std::type_index(typeid(T))) return static_cast<T*>(kept.object.get());
    }
    return nullptr;
  }

  // Started threads, in creation order.
  const std::vector<std::unique_ptr<ServerThread>>& GetThreads() const { return threads_; }

 private:
  friend class Server;
  struct Kept {
    std::type_index type;
    std::shared_ptr<void> object;
  };

  Server& server_;
  const ServerStartTable& table_;
  std::unique_ptr<TimeService> time_service_;
  std::vector<Kept> kept_;
  std::vector<std::unique_ptr<ServerThread>> threads_;
};

enum class ThreadNumbering {
  kNone,     // the name as given
  kFromOne,  // name + "1", "2", ...
  kFromZero, // name + "0", "1", ... (the MPEG-TS camera threads)
};

struct ThreadRow {
  int number = 0;
  std::string name;
  ThreadNumbering numbering = ThreadNumbering::kNone;
  // How many threads to start, read when the row is reached (the condition
  // folded in: 0 starts none). Null means one.
  std::function<int(StartContext&)> count;
  // Makes thread `index` (from 0) under its numbered name; null is a failed
  // start.
  std::function<std::unique_ptr<ServerThread>(StartContext&, const std::string& name, int index)> create;
  // Logged at error level when a start fails; "%d" becomes the index.
  std::string failure_text;
  // Server::Stop interrupts the thread (it does not poll the exit flag).
  bool interruptible = false;
  // Called on the main thread after each successful start (the first worker
  // hands over its request interface, the server remembers a thread...).
  std::function<void(StartContext&, ServerThread&, int index)> started;
};

class ServerStartTable {
 public:
  using StepAction = std::function<bool(StartContext&)>;

  // A shared object (1-17).
  void AddObject(int number, std::function<void(StartContext&)> create);
  // A step at position; an action that returns false ends start-up like a
  // failed thread start (without a message of its own).
  void AddStep(StartPosition position, StepAction action);
  void AddThread(ThreadRow row);
  // Main wait step 3-7, after every thread was joined and deleted.
  void AddMainWaitStep(int number, std::function<void(StartContext&)> action);
  // Server::Shutdown step 1-7.
  void AddShutdownStep(int number, std::function<void(Server&)> action);
  // A periodic task of the utility thread, made when that thread is created.
  void AddUtilityTask(std::function<UtilityTask(StartContext&)> make);
  // The disk-cache load the utility thread carries on (one at most).
  void SetUtilityCacheLoader(std::function<UtilityCacheLoader(StartContext&)> make);

  // One entry of the run sequence: a step, or a thread row.
  struct Entry {
    StartPosition position;
    bool is_thread = false;
    size_t sequence = 0;
    StepAction step;
    ThreadRow thread;
  };
  // Steps and thread rows in run order.
  std::vector<const Entry*> RunSequence() const;
  // Main wait or shutdown steps in number order.
  std::vector<std::pair<int, std::function<void(StartContext&)>>> MainWaitSequence() const;
  std::vector<std::pair<int, std::function<void(Server&)>>> ShutdownSequence() const;

  const std::vector<std::function<UtilityTask(StartContext&)>>& UtilityTaskMakers() const {
    return utility_tasks_;
  }
  const std::function<UtilityCacheLoader(StartContext&)>& UtilityCacheLoaderMaker() const {
    return utility_cache_loader_;
  }

 private:
  std::vector<Entry> entries_;
  std::vector<std::pair<int, std::function<void(StartContext&)>>> main_wait_;
  std::vector<std::pair<int, std::function<void(Server&)>>> shutdown_;
  std::vector<std::function<UtilityTask(StartContext&)>> utility_tasks_;
  std::function<UtilityCacheLoader(StartContext&)> utility_cache_loader_;
};
