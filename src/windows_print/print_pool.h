#pragma once
// The threads that print (decode, draw, spool), apart from the threads that serve the network
// and from the window's: a job waits at the pixel gate, holding no thread, and runs here once
// it is let in. Shared by everything in the process that prints.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "windows_print/pixel_memory_gate.h"

namespace vlm_print_server::windows_print {

class PrintPool {
 public:
  using Pass = gdi_renderer::PixelMemoryGate::Pass;
  // Runs once: on a pool thread with the job's pass once the gate has let it in, or with
  // nullptr, on the thread that drops it, when its wait is dropped.
  using Job = std::function<void(const Pass* pass)>;

  // `threads` threads run the jobs that `gate` lets in (the gate's places bound how many run).
  PrintPool(gdi_renderer::PixelMemoryGate& gate, unsigned threads);
  PrintPool(const PrintPool&) = delete;
  PrintPool& operator=(const PrintPool&) = delete;
  // Runs the jobs already let in, then ends the threads; the gate's waiting jobs stay there.
  ~PrintPool();

  // Queues the job at the gate; its pass is given back when the job returns.
  void submit(gdi_renderer::GateTurn turn, Job job);
  // Drops the owner's jobs waiting at the gate (each is called with nullptr); how many.
  std::size_t cancel(const void* owner) { return gate_.cancel(owner); }

  gdi_renderer::PixelMemoryGate& gate() { return gate_; }
  unsigned threads() const { return static_cast<unsigned>(threads_.size()); }

 private:
  void post(std::function<void()> task);
  void run();

  gdi_renderer::PixelMemoryGate& gate_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::deque<std::function<void()>> tasks_;
  bool ending_ = false;
  std::vector<std::thread> threads_;
};

// One thread per logical processor (at least one).
unsigned print_threads();

// The process's pool, on the process's gate (pixel_memory_gate()); never destroyed, so that a
// job still running while the process ends finds it.
PrintPool& print_pool();

}  // namespace vlm_print_server::windows_print
