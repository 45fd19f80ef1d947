#include "server/print_work.h"

namespace vlm_print_server::server {

void ServicePrintJobs::submit(windows_print::gdi_renderer::GateTurn turn, Job job) {
  std::unique_lock lock(mutex_);
  if (stopping_) {
    lock.unlock();
    job(nullptr);
    return;
  }
  ++unfinished_;
  turn.owner = this;
  // Queued under the lock, so that a stop that begins now finds the job at the gate.
  pool_.submit(std::move(turn), [this, job = std::move(job)](const Pass* pass) {
    {
      std::lock_guard state(mutex_);
      if (stopping_) pass = nullptr;  // let in after the stop began: not started
    }
    try {
      job(pass);
    } catch (...) {
    }
    std::lock_guard state(mutex_);
    --unfinished_;
    ended_.notify_all();
  });
}

void ServicePrintJobs::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  pool_.cancel(this);
  std::unique_lock lock(mutex_);
  ended_.wait(lock, [&] { return unfinished_ == 0; });
}

ServicePrintJobs& process_print_jobs() {
  static auto* const jobs = new ServicePrintJobs(windows_print::print_pool());
  return *jobs;
}

}  // namespace vlm_print_server::server
