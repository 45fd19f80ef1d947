#include "windows_print/print_pool.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "windows_print/gdi_renderer.h"

namespace vlm_print_server::windows_print {

PrintPool::PrintPool(gdi_renderer::PixelMemoryGate& gate, unsigned threads) : gate_(gate) {
  threads = std::max(1u, threads);
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

PrintPool::~PrintPool() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  work_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void PrintPool::submit(gdi_renderer::GateTurn turn, Job job) {
  gate_.request(std::move(turn), [this, job = std::move(job)](Pass pass) {
    if (!pass) {
      job(nullptr);
      return;
    }
    // Held by the task: std::function wants what it holds to be copyable.
    auto held = std::make_shared<Pass>(std::move(pass));
    post([job, held] {
      job(held.get());
      *held = Pass();  // given back as the job ends, not whenever the task is destroyed
    });
  });
}

void PrintPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  work_.notify_one();
}

void PrintPool::run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      work_.wait(lock, [&] { return ending_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    try {
      task();
    } catch (...) {
      // A job that throws ends only itself; its pass is given back with the task.
    }
  }
}

unsigned print_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

PrintPool& print_pool() {
  static auto* const pool = new PrintPool(gdi_renderer::pixel_memory_gate(), print_threads());
  return *pool;
}

}  // namespace vlm_print_server::windows_print

namespace vlm_print_server::windows_print::gdi_renderer {

PixelMemoryGate& pixel_memory_gate() {
  // Shared by every job of the process, whichever way it comes (the service, the window's
  // commands): the bound holds however many jobs arrive together. Never destroyed, so that a job
  // still running while the process ends finds it.
  static auto* const gate = new PixelMemoryGate(MAX_PIXEL_BYTES_AT_ONCE, print_threads());
  return *gate;
}

}  // namespace vlm_print_server::windows_print::gdi_renderer
