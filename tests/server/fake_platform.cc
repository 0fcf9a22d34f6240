/*
 * Stands in for the server's surroundings so that a test can script a run and inspect it
 * afterwards. The queue hands out one step of its script per take, and reports an interruption
 * once the script is empty or a stop is pending. A taken request stays in held_ under its handle
 * until finish() or set_request_aside() removes it. Some fakes read one another: the command notes
 * the directory and priority class in force, the tones note the class, and the directory notes the
 * acting user.
 */
#include "fake_platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vorn::server {

using lib::CalendarTime;
using queue::ApiResult;
using queue::HistoryRecord;
using queue::JobRequest;
using queue::OpenOutcome;
using queue::Poster;
using queue::QueueNotice;
using queue::RequestHandle;
using queue::Status;
using queue::TakeOutcome;
using queue::Taken;
using queue::kErrorAccessDenied;
using queue::kErrorInvalidParameter;
using queue::kErrorInvalidPriorityClass;
using queue::kErrorPathNotFound;
using queue::kJobRequestVersion;
using queue::kNoError;

void FakeConsole::write(std::string_view text) {
  events.push_back({Event::Kind::kText, attribute_, std::string(text)});
}

// The test must have queued a key for each read, since taking the front of an empty container is
// undefined.
int FakeConsole::read_key() {
  const int key = keys.front();
  keys.pop_front();
  ++keys_read;
  return key;
}

std::string FakeConsole::text() const {
  std::string all;
  for (const Event& event : events) all += event.text;
  return all;
}

std::vector<std::string> FakeConsole::writes_in(uint8_t attribute) const {
  std::vector<std::string> writes;
  for (const Event& event : events) {
    if (event.kind == Event::Kind::kText && event.attribute == attribute) writes.push_back(event.text);
  }
  return writes;
}

int FakeConsole::clears() const {
  return static_cast<int>(std::count_if(events.begin(), events.end(), [](const Event& event) {
    return event.kind == Event::Kind::kClear;
  }));
}

// Text outside the normal attribute is led by its value as two hex digits, so "Hi" in attribute
// 0x1F gives "[1F]Hi". Mode changes leave no mark.
std::string FakeConsole::trace() const {
  std::string trace;
  for (const Event& event : events) {
    switch (event.kind) {
      case Event::Kind::kText:
        if (event.attribute != kAttrNormal) {
          char marker[8];
          std::snprintf(marker, sizeof marker, "[%02X]", event.attribute);
          trace += marker;
        }
        trace += event.text;
        break;
      case Event::Kind::kClear:
        trace += "<CLS>";
        break;
      case Event::Kind::kNormalMode:
      case Event::Kind::kKeyMode:
        break;
    }
  }
  return trace;
}

void FakeQueue::post(const JobRequest& request, uint8_t priority) {
  Scripted step;
  step.request = request;
  step.priority = priority;
  script.push_back(step);
}

// Goes into the same script as posted requests, so the failure comes at its own place between
// them.
void FakeQueue::fail_read(ApiResult failure) {
  Scripted step;
  step.failure = failure;
  script.push_back(step);
}

void FakeQueue::take_nothing(TakeOutcome outcome) {
  Scripted step;
  step.outcome = outcome;
  script.push_back(step);
}

// Notices still pending are replaced, not added to, and the outcome is filled in even when the
// result is a failure.
Status FakeQueue::open(const std::string& queue_name, OpenOutcome* outcome) {
  created_name = queue_name;
  pending_notices_ = create_notices;
  *outcome = create_outcome;
  return {create_result, ""};
}

// Never blocks, whatever the caller asks about waiting.
Status FakeQueue::take(bool /*wait*/, Taken* taken) {
  ++reads;
  *taken = Taken{};
  taken->outcome = TakeOutcome::kInterrupted;
  // A pending stop leaves the remaining steps in the script, unlike an ordinary take.
  if (script.empty() || FakeStopSignal::pending) return {};
  Scripted step = script.front();
  script.pop_front();
  // The step is already copied and off the script, so this callback can post more steps without
  // disturbing the current one.
  if (step.during) step.during();
  pending_notices_.insert(pending_notices_.end(), step.notices.begin(), step.notices.end());
  taken->outcome = step.outcome;
  // Notices of the step are queued by now, but a failed or empty take holds no request.
  if (step.failure != kNoError || step.outcome != TakeOutcome::kTaken) return {step.failure, ""};
  Held held;
  // Requests with the same command get the same id: "make" always becomes "id-make". Their handles
  // are what tell them apart.
  held.id = "id-" + std::string(step.request.command);
  held.request = std::make_unique<JobRequest>(step.request);
  taken->request = held_.add(std::move(held));
  taken->priority = step.priority;
  return {};
}

// Shared failure path of the queue calls: each failure adds fault_notices again, for the next
// take_notices() to hand over.
Status FakeQueue::fault(ApiResult result) {
  pending_notices_.insert(pending_notices_.end(), fault_notices.begin(), fault_notices.end());
  return {result, ""};
}

// The handle must still be held, because the request found is used directly.
Status FakeQueue::start(RequestHandle request) {
  if (mark_result != kNoError) return fault(mark_result);
  started.push_back(held_.request(request)->command);
  return {};
}

Status FakeQueue::record_job_process(RequestHandle request, int process_group) {
  if (record_result != kNoError) return fault(record_result);
  job_processes.emplace_back(held_.request(request)->command, process_group);
  return {};
}

// A preset failure returns before the removal, so the request stays held and can be finished
// later.
Status FakeQueue::finish(RequestHandle request) {
  if (free_result != kNoError) return fault(free_result);
  Held held;
  if (!held_.remove(request, &held)) return {kErrorInvalidParameter, ""};
  freed.push_back(held.request->command);
  return {};
}

Status FakeQueue::close() {
  // Counted before the result is known, so complete_output() refuses even after a close that
  // failed.
  ++closes;
  return close_result != kNoError ? fault(close_result) : Status{};
}

// Empties the list as it returns it, so a notice is handed over once.
std::vector<QueueNotice> FakeQueue::take_notices() { return std::exchange(pending_notices_, {}); }

std::string FakeQueue::request_id(RequestHandle request) const { return held_.id(request); }

// Posters are listed by command text; an unknown handle or an unlisted command gets the default
// one.
Poster FakeQueue::request_poster(RequestHandle request) const {
  const JobRequest* held = held_.request(request);
  const auto listed = held == nullptr ? posters.end() : posters.find(held->command);
  return listed == posters.end() ? default_poster : listed->second;
}

Status FakeQueue::set_request_aside(RequestHandle request, const std::string& reason) {
  if (aside_result != kNoError) return fault(aside_result);
  Held held;
  if (!held_.remove(request, &held)) return {kErrorInvalidParameter, ""};
  set_aside.emplace_back(held.request->command, reason);
  pending_notices_.push_back({QueueNotice::Kind::kSetAside, held.id, "Set " + held.id + " aside: " + reason});
  return {};
}

Status FakeQueue::record_history(const HistoryRecord& record) {
  if (history_result != kNoError) return fault(history_result);
  history.push_back(record);
  // Notes how much output had arrived by this record: after "abc" the entry is 3, which shows
  // whether output came before or after the record.
  output_at_records.push_back(output.size());
  return {};
}

// Failed calls count in appends too. The handle is ignored, so the output of all jobs runs
// together in one string.
Status FakeQueue::append_output(RequestHandle, std::string_view bytes) {
  ++appends;
  if (append_result != kNoError) return fault(append_result);
  output += bytes;
  return {};
}

Status FakeQueue::complete_output(RequestHandle) {
  // A closed queue holds nothing any more.
  if (closes > 0) return {kErrorInvalidParameter, "no such request is held"};
  // The number of records kept so far; 1 means that the first record came before this completion.
  completed_after_records.push_back(history.size());
  return {};
}

bool FakeQueue::end_requested(RequestHandle request) {
  const JobRequest* held = held_.request(request);
  return held != nullptr && end_asked_commands.count(held->command) != 0;
}

std::vector<std::string> FakeQueue::held_commands() const {
  std::vector<std::string> commands;
  for (const Held& held : held_.all()) commands.push_back(held.request->command);
  return commands;
}

ApiResult FakePriority::DosSetPriority(uint32_t /*scope*/, uint32_t priority_class, int32_t /*delta*/,
                                       uint32_t /*id*/) {
  // Noted before the checks, so refused requests are listed as well. Class 0 succeeds but keeps
  // the class in force: after 3, a request for 0 leaves 3.
  requested.push_back(priority_class);
  if (priority_class > 4) return kErrorInvalidPriorityClass;
  if (refused.count(priority_class) != 0) return kErrorAccessDenied;
  if (priority_class != 0) class_ = static_cast<int32_t>(priority_class);
  return kNoError;
}

ApiResult FakeTones::DosBeep(uint32_t frequency_hz, uint32_t duration_ms) {
  tones.push_back({frequency_hz, duration_ms, priority_.current_class()});
  return kNoError;
}

// Returns the time before adding the tick: from 100 with a tick of 2, two calls give 100 and 102.
CalendarTime FakeClock::now() {
  const CalendarTime reading = time;
  time += tick;
  return reading;
}

void FakeClock::sleep_seconds(unsigned seconds) {
  sleeps.push_back(seconds);
  time += static_cast<CalendarTime>(seconds);
}

ApiResult FakeDirectory::current_directory(char* buffer, std::size_t size) {
  if (current_result != kNoError) return current_result;
  // The ending null needs room too, so "/work" takes 6 bytes. With less, nothing is written.
  if (current.size() + 1 > size) return kErrorInvalidParameter;
  std::memcpy(buffer, current.c_str(), current.size() + 1);
  return kNoError;
}

std::optional<JobUser> FakeAccounts::find_user(uid_t user_id) {
  for (const JobUser& user : users) {
    if (user.uid == user_id) return user;
  }
  return std::nullopt;
}

std::optional<JobUser> FakeAccounts::find_user(const std::string& name) {
  for (const JobUser& user : users) {
    if (user.name == name) return user;
  }
  return std::nullopt;
}

// A null user is never refused and clears the acting name. A refusal sets errno and leaves the
// earlier user acting.
bool FakeAccounts::act_as(const JobUser* user) {
  if (user != nullptr && refused_rights.count(user->name) != 0) {
    errno = EPERM;
    return false;
  }
  acting = user != nullptr ? user->name : "";
  return true;
}

ApiResult FakeDirectory::change_directory(const char* path) {
  // Failed attempts are listed too, while the current directory changes only on success. The path
  // must match an enterable entry exactly.
  changes.push_back(path);
  if (accounts != nullptr) changed_as.push_back(accounts->acting);
  if (enterable.count(path) == 0) return kErrorPathNotFound;
  current = path;
  return kNoError;
}

JobOutcome FakeCommand::run_command(const char* text, const JobEnvironment& environment,
                                    const JobWatch& watch, const JobUser* user) {
  runs.push_back({text, directory_.current, priority_.current_class(), environment,
                  user != nullptr ? user->name : ""});
  // The run is already recorded when the watch can refuse the process; a refusal gives a default
  // outcome, with no output and no during_run.
  if (outcome.started && !watch.started(kProcessGroup)) return JobOutcome{};
  for (const std::string& piece : output) watch.output(piece);
  if (during_run) during_run();
  // Read after during_run, so that callback can still change how the job ends.
  return outcome;
}

// Text too long for its field is cut to fit and still ends in a null.
JobRequest make_request(const std::string& command, const std::string& directory,
                        const std::string& log_file, int32_t priority_class) {
  JobRequest request{};
  request.version = kJobRequestVersion;
  std::snprintf(request.command, sizeof request.command, "%s", command.c_str());
  std::snprintf(request.directory, sizeof request.directory, "%s", directory.c_str());
  std::snprintf(request.log_file, sizeof request.log_file, "%s", log_file.c_str());
  request.priority_class = priority_class;
  return request;
}

}  // namespace vorn::server
