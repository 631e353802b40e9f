#pragma once
// Drives ppv_stub.py: an HTTP service on 127.0.0.1 that records every
// request and answers what the test writes into its answer file.
#include <json-c/json.h>
#include <signal.h>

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

  // status and body of the next answers; hold keeps them until Release.
  void Answer(int status, const std::string& body, bool hold = false, int silent_seconds = 0) {
    std::ostringstream out;
    out << "{\"status\":" << status << ",\"body\":" << json_object_to_json_string_ext(Text(body), 0)
        << ",\"hold\":" << (hold ? "true" : "false") << ",\"silent\":" << silent_seconds << "}";
    json_object_put(last_text_);
    last_text_ = nullptr;
    WriteFile(dir_ + "/answer.tmp", out.str());
    std::filesystem::rename(dir_ + "/answer.tmp", dir_ + "/answer");
    std::filesystem::remove(dir_ + "/release");
  }
  void Release() { WriteFile(dir_ + "/release", "1"); }

  std::vector<StubRequest> Requests() const {
    std::vector<StubRequest> requests;
    std::istringstream lines(FileExists(dir_ + "/requests") ? ReadFile(dir_ + "/requests") : std::string());
    std::string line;
    while (std::getline(lines, line)) {
      json_object* object = json_tokener_parse(line.c_str());
      if (object == nullptr) continue;  // a line being written
      StubRequest request;
      json_object* value = nullptr;
      if (json_object_object_get_ex(object, "method", &value)) request.method = json_object_get_string(value);
      if (json_object_object_get_ex(object, "path", &value)) request.path = json_object_get_string(value);
      if (json_object_object_get_ex(object, "body", &value)) request.body = json_object_get_string(value);
      json_object_put(object);
      requests.push_back(std::move(request));
    }
    return requests;
  }
  void ClearRequests() { std::filesystem::remove(dir_ + "/requests"); }

 private:
  json_object* Text(const std::string& body) {
    last_text_ = json_object_new_string_len(body.data(), static_cast<int>(body.size()));
    return last_text_;
  }

  std::string dir_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
  json_object* last_text_ = nullptr;
};

}  // namespace test
