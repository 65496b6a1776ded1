// Runs many independent jobs (one outside program each, say) on a bounded number of threads.
#pragma once

#include <cstddef>
#include <functional>

// The worker count for jobs that each wait on an outside program: the machine's cores,
// from 1 to 16.
size_t defaultWorkers();

// Calls job(i) for i from 0 to count - 1 on up to workers threads (the calling one among
// them), each index once, in rising order of start. Once a job returns false no further
// index is started; jobs already running finish. Returns when every started job has.
// With workers 1, or when no thread can be had, the jobs run on the caller's thread.
// Requires: job neither dies nor throws.
void runInParallel(size_t count, size_t workers, const std::function<bool(size_t)>& job);
