// Runs one ordinary request: announces and logs it, runs its command line in
// its directory at its class, puts directory and class back, logs the time.
#ifndef VORN_SERVER_JOB_RUNNER_H_
#define VORN_SERVER_JOB_RUNNER_H_

#include <optional>

#include "queue/job_request.h"
#include "server/job_output.h"
#include "server/server_end.h"
#include "server/server_state.h"

namespace vorn::server {

// Its outcome (exit status, signal, or a command that could not start) goes
// to the queue's history after the DONE lines, which say how a job that did
// not exit with 0 ended ("DONE in 3 seconds, exit 3"), as a red line on the
// console does; *ended is set to the record kept and kServerGoesOn returned.
// A job whose directory cannot be entered is not run: "ChDir error", a NOT
// RUN line in both logs and a no_directory record instead. What the job
// writes is kept by the queue (job_output.h), its output complete after the
// record.
// REQUIRES: request is server.current_request, taken up at server.start_time.
// Where the server ends, *ended is left alone and the end returned. A
// failure to mark the request started returns kServerFails before anything
// runs; the queue then still holds it as not started. A job killed by a
// signal while the server was asked to stop did not finish: it is logged
// (and kept in the history) as interrupted, not DONE, and the server stops
// (stop_on_signal) with the request still held, so the queue keeps it aside
// as interrupted.
// A job a poster cancels is ended (JobWatch): a CANCELLED line on the
// console and in both logs, and a cancelled record with the signal that
// ended it (0 when it exited).
ServerEnd run_job(ServerState& server, const queue::JobRequest& request,
                  std::optional<queue::HistoryRecord>* ended);

// A request whose end a poster asked for before it started is not run:
// a CANCELLED line on the console and in both logs, and a cancelled record
// (value 0), which is returned. REQUIRES: as for run_job.
queue::HistoryRecord skip_cancelled(ServerState& server, const queue::JobRequest& request);

// Makes path the current directory ("X:" first maps the drive, see
// directory.h). A failure shows and logs "ChDir error", changes nothing and
// returns the directory service's code.
queue::ApiResult change_directory(ServerState& server, const char* path);

// Hands the whole text to the command interpreter, the job owning a
// terminal while it runs, and waits for it, its output kept by output; says
// in *outcome how it ended. Returns kServerFails when the queue could not
// record the job's start (nothing then ran), else kServerGoesOn.
ServerEnd run_command(ServerState& server, const char* text, JobOutputKeeper& output, JobOutcome* outcome);

}  // namespace vorn::server

#endif  // VORN_SERVER_JOB_RUNNER_H_
