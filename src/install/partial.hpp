// The partial update: files of the queued mods that already equal the server copy are kept
// (linked instead of extracted), and the archives still needed are worked out, so an archive
// whose every used file is unchanged is neither fetched nor extracted.
#pragma once
#include "install/pipeline_run.hpp"

namespace tolvane {

// Refuses, before anything is fetched, the queued mods and root files whose names or paths are
// unsafe: each refused mod becomes one failure and leaves the queue.
void stage_refuse_unsafe(PipelineRun& run);
void mark_unchanged_files(PipelineRun& run);
void compute_needed_archives(PipelineRun& run);
void stage_partial_update(PipelineRun& run);

}  // namespace tolvane
