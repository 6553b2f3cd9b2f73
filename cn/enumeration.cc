#include "cn/enumeration.h"

#include <pthread.h>

#include <csignal>
#include <exception>
#include <new>

#include "cn/tuple_set_graph.h"
#include "core/memory_budget.h"
#include "core/run_context.h"

namespace cn {
namespace {

// The search recurses once per slot, about 100 bytes a level (350 under the sanitizers), and a
// thread's stack is commonly 8 MB: a deeper search runs on a stack of its own, which the system
// commits only as far as it is used.
constexpr int kSlotsOnCallerStack = 1000;
constexpr std::size_t kStackPerSlot = 1024;
constexpr std::size_t kStackBase = std::size_t{1} << 20;

struct Job {
  const std::function<void()>* body;
  sigset_t signals;       // the caller's mask
  core::RunContext* run;  // the caller's: the search charges to it
  std::exception_ptr error;
};

void* runJob(void* arg) {
  Job* job = static_cast<Job*>(arg);
  pthread_sigmask(SIG_SETMASK, &job->signals, nullptr);
  const core::RunScope scope(*job->run);
  try {
    (*job->body)();
  } catch (...) {
    job->error = std::current_exception();
  }
  return nullptr;
}

// Restores the thread's signal mask when it goes.
class SignalMaskSaver {
 public:
  SignalMaskSaver() { pthread_sigmask(SIG_SETMASK, nullptr, &saved_); }
  ~SignalMaskSaver() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  const sigset_t& saved() const { return saved_; }

 private:
  sigset_t saved_;
};

// Runs body to its end on a stack for `slots` levels; exceptions reach the caller. The stack is
// charged in full, as deep a search may use it all.
void runWithStackFor(int slots, const std::function<void()>& body) {
  if (slots <= kSlotsOnCallerStack) return body();
  const std::uint64_t bytes =
      kStackBase + std::uint64_t{kStackPerSlot} * static_cast<std::uint64_t>(slots);
  const core::MemoryCharge charge(bytes);
  // While the search runs, signals for the process go to its thread, which writes what it
  // finds: a handler that ends the run then races no write of another thread.
  const SignalMaskSaver mask;
  Job job{&body, mask.saved(), core::threadRun, nullptr};
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) throw std::bad_alloc();
  pthread_t thread;
  const bool started = pthread_attr_setstacksize(&attr, static_cast<std::size_t>(bytes)) == 0 &&
                       pthread_create(&thread, &attr, runJob, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) throw std::bad_alloc();
  pthread_join(thread, nullptr);
  if (job.error) std::rethrow_exception(job.error);
}

}  // namespace

void enumerateCandidateNetworks(const core::JoinGraph& joins, int keywordCount, int Tmax,
                                const std::function<void(int, int)>& onRoot,
                                const std::function<void(const CnBuilder&)>& found) {
  // Without a join every tree is a lone root; with one keyword every root covers alone.
  const int depth = joins.streamCount() >= 2 && keywordCount >= 2 ? Tmax : 1;
  runWithStackFor(depth, [&] {
    TupleSetGraph graph(joins, keywordCount);
    CnBuilder builder(graph, Tmax);
    const int sets = 1 << keywordCount;
    for (int s = 0; s < joins.streamCount(); ++s) {
      for (int x = 1; x < sets; x += 2) {
        onRoot(s, x);
        const NodeId root = graph.nodeId(s, static_cast<core::KeywordSet>(x));
        builder.enumerateFrom(root, found);
        graph.detachFromNeighbours(root);
      }
    }
  });
}

}  // namespace cn
