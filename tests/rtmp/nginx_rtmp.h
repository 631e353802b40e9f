#pragma once
// nginx with the RTMP module as a peer of the RTMP client tests: its own
// prefix and configuration (applications "live" and "relay", both "live
// on"), the module loaded with load_module, in the foreground.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "rtmp_listener_test.h"
#include "support/test_support.h"

namespace test {

using namespace std::chrono_literals;

inline constexpr char kNginxModule[] = "/usr/lib/nginx/modules/ngx_rtmp_module.so";

// nginx with the RTMP module on its own prefix, in the foreground.
class Nginx {
 public:
  Nginx(const TempDir& dir, int port) : dir_(dir), port_(port) {}
  ~Nginx() { Stop(); }
  bool Start() {
    const std::string prefix = dir_.File("nginx");
    Run("/bin/mkdir", {"-p", prefix + "/logs"});
    WriteFile(prefix + "/nginx.conf",
                    std::string("load_module ") + kNginxModule +
                        ";\nworker_processes 1;\nerror_log " + prefix + "/logs/error.log;\npid " + prefix +
                        "/nginx.pid;\nevents { worker_connections 256; }\n"
                        "rtmp { server { listen 127.0.0.1:" +
                        std::to_string(port_) +
                        "; application live { live on; } application relay { live on; } } }\n");
    process_ = std::make_unique<ChildProcess>(
        "/usr/sbin/nginx", std::vector<std::string>{"-p", prefix, "-c", prefix + "/nginx.conf", "-g", "daemon off;"});
    return WaitFor([&] {
      const int fd = ConnectLoopback(port_);
      if (fd < 0) return false;
      ::close(fd);
      return true;
    }, 10s);
  }
  void Stop() {
    if (!process_) return;
    process_->Signal(SIGTERM);
    if (process_->Wait(10s) < 0) {
      process_->Signal(SIGKILL);
      process_->Wait(5s);
    }
    process_.reset();
  }

 private:
  const TempDir& dir_;
  int port_;
  std::unique_ptr<ChildProcess> process_;
};

inline bool NginxRtmpAvailable() {
  return FileExists(kNginxModule) && FileExists("/usr/sbin/nginx") && FileExists("/usr/bin/ffmpeg");
}

}  // namespace test
