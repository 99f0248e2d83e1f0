/*
 * Builds the Context on a dedicated pthread with a larger stack and hands the result back through
 * a job struct on the caller's stack.
 */
#include "app/startup.h"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <optional>

namespace plumeroute {
namespace {

struct ContextJob {
  const std::function<Context()>* build;
  std::optional<Context> context;
  std::string error;
};

void* run_context_job(void* raw) {
  auto* job = static_cast<ContextJob*>(raw);
  pthread_setname_np(pthread_self(), "gen-context");
  try {
    // Exceptions are caught here because one leaving the thread function would end the process.
    job->context = (*job->build)();
  } catch (const std::exception& e) {
    job->error = std::string("the generated Context panicked during creation: ") + e.what();
  } catch (...) {
    job->error = "the generated Context panicked during creation";
  }
  return nullptr;
}

}  // namespace

std::expected<Context, std::string> create_context_on_thread(const std::function<Context()>& build) {
  ContextJob job{&build, std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread;
  const int started = pthread_create(&thread, &attr, &run_context_job, &job);
  pthread_attr_destroy(&attr);
  if (started != 0) return std::unexpected(std::string("unable to create thread with 8MiB stack: ") + std::strerror(started));
  // Joining before job is read keeps it alive for the thread and makes the thread's writes visible
  // here.
  pthread_join(thread, nullptr);
  // An empty context means build threw, so error holds the reason.
  if (!job.context) return std::unexpected(job.error);
  return std::move(*job.context);
}

}  // namespace plumeroute
