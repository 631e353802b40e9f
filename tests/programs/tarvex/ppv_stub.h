#pragma once
// Drives ppv_stub.py: an HTTP service on 127.0.0.1 that records every
// request and answers what the test writes into its answer file.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace test {

struct StubRequest {
  std::string method;
  std::string path;
  std::string body;
};

class ServiceStub {
 public:
  explicit ServiceStub(const std::string& dir) : dir_(dir) { std::filesystem::create_directories(dir_); }
  ~ServiceStub() { Stop(); }
  ServiceStub(const ServiceStub&) = delete;
  ServiceStub& operator=(const ServiceStub&) = delete;

  // Starts the stub; false when it did not report its port in time.
  bool Start() {
    Stop();
    std::filesystem::remove(dir_ + "/port");
    process_ = std::make_unique<ChildProcess>(
        "/usr/bin/python3",
        std::vector<std::string>{std::string(TARVEX_SOURCE_DIR) + "/tests/programs/tarvex/ppv_stub.py", dir_});
    if (!WaitFor([&] { return FileExists(dir_ + "/port"); }, std::chrono::seconds(20))) return false;
    port_ = std::stoi(ReadFile(dir_ + "/port"));
    return true;
  }
  void Stop() {
    if (!process_) return;
    process_->Signal(SIGKILL);
    process_->Wait(std::chrono::seconds(10));
    process_.reset();
  }
  int Port() const { return port_; }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // status and body of the next answers; hold keeps them until Release,
  // silent_seconds holds the connection without an answer.
  void Answer(int status, const std::string& body, bool hold = false, int silent_seconds = 0) {
    // The flags last: a request arriving meanwhile sees the new body with
    // the old flags at worst, never a held answer it was not meant to get.
    std::filesystem::remove(dir_ + "/release");
    Put("status", std::to_string(status));
    Put("body", body);
    Put("flags", std::string(hold ? "hold " : "") + (silent_seconds > 0 ? "silent " + std::to_string(silent_seconds) : ""));
  }
  void Release() { WriteFile(dir_ + "/release", "1"); }

  // Requests in arrival order.
  std::vector<StubRequest> Requests() const {
    std::vector<std::string> names;
    const std::string folder = dir_ + "/requests";
    if (std::filesystem::is_directory(folder)) {
      for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.find('.') == std::string::npos) names.push_back(name);
      }
    }
    std::sort(names.begin(), names.end());
    std::vector<StubRequest> requests;
    for (const std::string& name : names) {
      const std::string text = ReadFile(folder + "/" + name);
      const size_t first = text.find('\n');
      const size_t second = first == std::string::npos ? std::string::npos : text.find('\n', first + 1);
      if (second == std::string::npos) continue;
      requests.push_back({text.substr(0, first), text.substr(first + 1, second - first - 1), text.substr(second + 1)});
    }
    return requests;
  }
  void ClearRequests() { std::filesystem::remove_all(dir_ + "/requests"); }

 private:
  void Put(const std::string& name, const std::string& content) {
    WriteFile(dir_ + "/" + name + ".tmp", content);
    std::filesystem::rename(dir_ + "/" + name + ".tmp", dir_ + "/" + name);
  }

  std::string dir_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace test
