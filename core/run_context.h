// What one run owns beside its parameters and plan: the memory account, the stores' shared
// state (key tables, freed blocks, the buffers of the stores that keep counts only) and the work
// counters. A Core owns one; two runs in one process keep apart.
//
// Code that holds no Core (a charge, a store's block) reaches the run through the thread it runs
// on: a RunScope makes its context the one the thread works for until it ends. An object that
// charges memory or holds a store is made and destroyed within one run, on its threads.
#pragma once

#include "core/memory_budget.h"
#include "core/result_store.h"
#include "core/work_counters.h"

namespace core {

struct RunContext {
  explicit RunContext(MemoryAccount account = {}) : memory(account) {}
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

  MemoryAccount memory;
  ResultStore::RunState stores;
  WorkCounters work;
};

// The run this thread works for; null outside every RunScope.
[[gnu::tls_model("local-exec")]] inline constinit thread_local RunContext* threadRun = nullptr;

// Makes run the one this thread works for, until the scope ends; the one before is then back.
class RunScope {
 public:
  explicit RunScope(RunContext& run)
      : previous_(threadRun),
        previousAccount_(threadAccount),
        previousStores_(ResultStore::threadStores_),
        previousKeyTables_(ResultStore::threadKeyTables_) {
    install(&run, &run.memory, &run.stores, run.stores.keyTables.objects());
  }
  ~RunScope() { install(previous_, previousAccount_, previousStores_, previousKeyTables_); }
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;

 private:
  using KeyTables = ResultStore::KeyTables;

  static void install(RunContext* run, MemoryAccount* account, ResultStore::RunState* stores,
                      KeyTables keyTables) {
    threadRun = run;
    threadAccount = account;
    ResultStore::threadStores_ = stores;
    ResultStore::threadKeyTables_ = keyTables;
  }

  RunContext* previous_;
  MemoryAccount* previousAccount_;
  ResultStore::RunState* previousStores_;
  // Those of the previous run as they stood: its stores make no key table while this scope
  // lasts.
  KeyTables previousKeyTables_;
};

}  // namespace core
