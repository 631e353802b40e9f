#include "core/server/server_start_table.h"

#include <algorithm>

#include "core/base/time_service.h"
#include "core/server/server.h"
#include "core/server/server_thread.h"

StartContext::StartContext(Server& server, const ServerStartTable& table) : server_(server), table_(table) {}

StartContext::~StartContext() {
  // Threads first (the main wait normally deleted them already), then the
  // kept objects, newest first.
  for (std::unique_ptr<ServerThread>& thread : threads_) thread.reset();
  // The settings bundle and the deny list may point at kept objects.
  server_.GetRulesManagers() = RulesManagers();
  server_.SetClientDenyList(nullptr);
  while (!kept_.empty()) kept_.pop_back();
}

ITimeService* StartContext::GetTimeService() const { return time_service_.get(); }

void ServerStartTable::AddObject(int number, std::function<void(StartContext&)> create) {
  AddStep(StartPosition{number, 0}, [create = std::move(create)](StartContext& run) {
    create(run);
    return true;
  });
}

void ServerStartTable::AddStep(StartPosition position, StepAction action) {
  Entry entry;
  entry.position = position;
  entry.sequence = entries_.size();
  entry.step = std::move(action);
  entries_.push_back(std::move(entry));
}

void ServerStartTable::AddThread(ThreadRow row) {
  Entry entry;
  entry.position = StartPosition{row.number, 0};
  entry.is_thread = true;
  entry.sequence = entries_.size();
  entry.thread = std::move(row);
  entries_.push_back(std::move(entry));
}

void ServerStartTable::AddMainWaitStep(int number, std::function<void(StartContext&)> action) {
  main_wait_.emplace_back(number, std::move(action));
}

void ServerStartTable::AddShutdownStep(int number, std::function<void(Server&)> action) {
  shutdown_.emplace_back(number, std::move(action));
}

void ServerStartTable::AddUtilityTask(std::function<UtilityTask(StartContext&)> make) {
  utility_tasks_.push_back(std::move(make));
}

void ServerStartTable::SetUtilityCacheLoader(std::function<UtilityCacheLoader(StartContext&)> make) {
  utility_cache_loader_ = std::move(make);
}

std::vector<const ServerStartTable::Entry*> ServerStartTable::RunSequence() const {
  std::vector<const Entry*> sequence;
  sequence.reserve(entries_.size());
  for (const Entry& entry : entries_) sequence.push_back(&entry);
  // By row; the steps of a row before the row's threads; then by order and
  // registration.
  std::sort(sequence.begin(), sequence.end(), [](const Entry* a, const Entry* b) {
    if (a->position.row != b->position.row) return a->position.row < b->position.row;
    if (a->is_thread != b->is_thread) return !a->is_thread;
    if (a->position.order != b->position.order) return a->position.order < b->position.order;
    return a->sequence < b->sequence;
  });
  return sequence;
}

namespace {

template <class Steps>
Steps SortedByNumber(Steps steps) {
  std::stable_sort(steps.begin(), steps.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return steps;
}

}  // namespace

std::vector<std::pair<int, std::function<void(StartContext&)>>> ServerStartTable::MainWaitSequence() const {
  return SortedByNumber(main_wait_);
}

std::vector<std::pair<int, std::function<void(Server&)>>> ServerStartTable::ShutdownSequence() const {
  return SortedByNumber(shutdown_);
}
