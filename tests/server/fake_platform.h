// Recording fakes of the platform services, for driving a whole server in a
// test. Each fake keeps what was asked of it; faults are injected by setting
// the result a call should give.
#ifndef VORN_TESTS_SERVER_FAKE_PLATFORM_H_
#define VORN_TESTS_SERVER_FAKE_PLATFORM_H_

#include <deque>
#include <map>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "queue/held_requests.h"
#include "queue/history.h"
#include "server/platform/platform.h"

namespace vorn::server {

// Stands for the server's stop signals: set pending, and the server's stop
// query says so and the fake queue's next read is interrupted.
struct FakeStopSignal {
  static inline bool pending = false;
  static bool requested() { return pending; }
};

// Keeps every write with the attribute in force, and replays scripted keys.
class FakeConsole : public ConsoleService {
 public:
  struct Event {
    enum class Kind { kText, kClear, kNormalMode, kKeyMode };
    Kind kind;
    uint8_t attribute = kAttrNormal;
    std::string text;
  };

  void set_attribute(uint8_t attribute) override { attribute_ = attribute; }
  void write(std::string_view text) override;
  void write_shown(std::string_view text) override { write(text); }
  void start_fresh_line() override {}
  void note_job_output(std::string_view) override {}
  void write_standard_output(std::string_view text) override { standard_output += text; }
  void clear_screen() override { events.push_back({Event::Kind::kClear, attribute_, ""}); }
  bool key_waiting() override { return !keys.empty(); }
  int read_key() override;
  int key_fd() override { return keyboard_fd; }
  void enter_normal_mode() override { events.push_back({Event::Kind::kNormalMode, attribute_, ""}); }
  void enter_key_mode() override { events.push_back({Event::Kind::kKeyMode, attribute_, ""}); }

  // Everything written, in order, without attributes.
  std::string text() const;
  // Each write made in the attribute, in order.
  std::vector<std::string> writes_in(uint8_t attribute) const;
  int clears() const;
  // A compact trace: "[1B]text" for coloured writes, plain text for normal
  // ones, "<CLS>" for a clear.
  std::string trace() const;

  std::deque<int> keys;  // read_key takes from the front
  std::vector<Event> events;
  std::string standard_output;
  int keys_read = 0;
  int keyboard_fd = -1;  // what key_fd gives

 private:
  uint8_t attribute_ = kAttrNormal;
};

// Hands out scripted elements in order; when the script runs out, or a fake
// stop signal is pending, the take comes to kInterrupted, so a test's
// server ends.
class FakeQueue : public queue::QueueService {
 public:
  struct Scripted {
    queue::ApiResult failure = queue::kNoError;  // the code this step's take fails with
    queue::TakeOutcome outcome = queue::TakeOutcome::kTaken;
    queue::JobRequest request{};
    uint8_t priority = 0;
    std::vector<queue::QueueNotice> notices;  // gathered during this read
    std::function<void()> during;      // what happens while it waits (keys typed)
  };

  // Queues an element that reads successfully.
  void post(const queue::JobRequest& request, uint8_t priority);
  // Queues a take that fails with the code and takes nothing.
  void fail_read(queue::ApiResult failure);
  // Queues a take that comes to outcome with nothing taken.
  void take_nothing(queue::TakeOutcome outcome);

  // Comes to create_outcome, or fails with create_result.
  queue::Status open(const std::string& queue_name, queue::OpenOutcome* outcome) override;
  queue::Status take(bool wait, queue::Taken* taken) override;
  void set_wake_fd(int fd) override { wake_fds.push_back(fd); }
  const queue::JobRequest* request(queue::RequestHandle request) const override { return held_.request(request); }
  std::string request_id(queue::RequestHandle request) const override;
  // posters[command], or default_poster.
  queue::Poster request_poster(queue::RequestHandle request) const override;
  // When its poster's name is own_poster.
  bool posted_by_server(queue::RequestHandle request) const override {
    return request_poster(request).name == own_poster;
  }
  queue::Status start(queue::RequestHandle request) override;
  queue::Status record_job_process(queue::RequestHandle request, int process_group) override;
  queue::Status finish(queue::RequestHandle request) override;
  // Keeps the command and reason in set_aside, with the store's notice.
  queue::Status set_request_aside(queue::RequestHandle request, const std::string& reason) override;
  queue::Status close() override;
  std::vector<queue::QueueNotice> take_notices() override;
  queue::Status record_history(const queue::HistoryRecord& record) override;
  void set_output_total(uint64_t bytes) override { output_total = bytes; }
  // Keeps what is appended in output, and how many records the history
  // held when each output was completed (refused once the queue closed).
  queue::Status append_output(queue::RequestHandle request, std::string_view bytes) override;
  queue::Status complete_output(queue::RequestHandle request) override;
  void mark_output_lost(queue::RequestHandle) override { output_lost = true; }
  bool is_held() override { return queue_held; }
  int end_watch_fd() override { return -1; }
  bool end_requested(queue::RequestHandle request) override;

  // Commands of the elements still held (taken, not freed).
  std::vector<std::string> held_commands() const;

  queue::ApiResult create_result = queue::kNoError;
  queue::OpenOutcome create_outcome = queue::OpenOutcome::kOpened;
  queue::ApiResult free_result = queue::kNoError;
  queue::ApiResult close_result = queue::kNoError;
  queue::ApiResult mark_result = queue::kNoError;
  queue::ApiResult record_result = queue::kNoError;  // of record_job_process
  queue::ApiResult aside_result = queue::kNoError;   // of set_request_aside
  queue::ApiResult history_result = queue::kNoError;
  bool queue_held = false;
  std::set<std::string> end_asked_commands;  // requests whose end a poster asked for
  // Who posted each request, by its command; the server's own user (see
  // FakeAccounts) when not listed.
  std::map<std::string, queue::Poster> posters;
  queue::Poster default_poster{"operator", 1000, true};
  std::string own_poster = "operator";
  std::vector<std::pair<std::string, std::string>> set_aside;  // command and reason, in order
  std::vector<queue::QueueNotice> create_notices;  // gathered while opening
  std::vector<queue::QueueNotice> fault_notices;   // gathered when an injected fault fires

  std::string created_name;
  int reads = 0;
  std::vector<int> wake_fds;  // each wake descriptor set, in order
  int closes = 0;
  std::vector<std::string> freed;    // commands of freed elements, in order
  std::vector<std::string> started;  // commands marked started, in order
  // Each job's command and the process group told for it, in order.
  std::vector<std::pair<std::string, int>> job_processes;
  std::vector<queue::HistoryRecord> history;  // records kept, in order
  std::deque<Scripted> script;
  queue::ApiResult append_result = queue::kNoError;
  uint64_t output_total = 0;
  std::string output;
  std::vector<std::size_t> output_at_records;  // how much output was kept at each record
  bool output_lost = false;
  int appends = 0;
  std::vector<std::size_t> completed_after_records;

 private:
  struct Held : queue::HeldRequest {
    bool started() const { return true; }
  };
  queue::Status fault(queue::ApiResult result);

  queue::HeldRequests<Held> held_;
  std::vector<queue::QueueNotice> pending_notices_;
};

// Classes 0..4 are accepted (0 changes nothing) unless listed as refused;
// any other gives kErrorInvalidPriorityClass.
class FakePriority : public PriorityService {
 public:
  queue::ApiResult DosSetPriority(uint32_t scope, uint32_t priority_class, int32_t delta,
                           uint32_t id) override;
  int32_t current_class() const override { return class_; }
  void restore_class(int32_t priority_class) override { class_ = priority_class; }

  std::vector<uint32_t> requested;  // every class asked for, in order
  std::set<uint32_t> refused;       // classes to refuse with kErrorAccessDenied

 private:
  int32_t class_ = 2;
};

class FakeTones : public ToneService {
 public:
  struct Tone {
    uint32_t frequency;
    uint32_t duration;
    int32_t priority_class;  // the class in force while it sounded
  };
  explicit FakeTones(const PriorityService& priority) : priority_(priority) {}
  queue::ApiResult DosBeep(uint32_t frequency_hz, uint32_t duration_ms) override;

  std::vector<Tone> tones;

 private:
  const PriorityService& priority_;
};

// Time stands still unless a test moves it; sleeps move it.
class FakeClock : public ClockService {
 public:
  lib::CalendarTime now() override;
  void sleep_seconds(unsigned seconds) override;

  lib::CalendarTime time = 750000000;  // 1993-10-08
  lib::CalendarTime tick = 0;          // added after every reading
  std::vector<unsigned> sleeps;
};

// Local users, and whose rights the server's file calls have: a server not
// run as root (uid 1000, the default poster's) unless a test says so.
class FakeAccounts : public AccountService {
 public:
  uid_t server_uid() const override { return uid; }
  std::optional<JobUser> find_user(uid_t user_id) override;
  std::optional<JobUser> find_user(const std::string& name) override;
  // Fails with EPERM for a user in refused_rights.
  bool act_as(const JobUser* user) override;

  uid_t uid = 1000;
  std::vector<JobUser> users;
  std::set<std::string> refused_rights;
  std::string acting;  // whose rights are in force; "" the server's
};

// A tree of enterable directories; everything else cannot be entered.
class FakeDirectory : public DirectoryService {
 public:
  queue::ApiResult current_directory(char* buffer, std::size_t size) override;
  queue::ApiResult change_directory(const char* path) override;

  std::string current = "/home/operator";
  std::set<std::string> enterable = {"/home/operator", "/work"};
  std::vector<std::string> changes;  // every path asked for, in order
  std::vector<std::string> changed_as;  // accounts->acting at each change, when set
  const FakeAccounts* accounts = nullptr;
  queue::ApiResult current_result = queue::kNoError;
};

// Records each command line with the directory and class in force when it
// ran, and runs a test's hook in the middle of it (keys typed, time passing).
class FakeCommand : public CommandService {
 public:
  struct Run {
    std::string command;
    std::string directory;
    int32_t priority_class;
    JobEnvironment environment;
    std::string user;  // whom it ran as; "" the server
  };
  FakeCommand(const FakeDirectory& directory, const PriorityService& priority)
      : directory_(directory), priority_(priority) {}
  // Tells started of group kProcessGroup.
  JobOutcome run_command(const char* text, const JobEnvironment& environment,
                         const JobWatch& watch, const JobUser* user) override;

  static constexpr int kProcessGroup = 4242;
  std::vector<Run> runs;
  std::function<void()> during_run;
  JobOutcome outcome{true, 0, 0};  // what every run reports
  std::vector<std::string> output;  // what every run writes, piece by piece

 private:
  const FakeDirectory& directory_;
  const PriorityService& priority_;
};

// Records each hook run with its environment, and ends it as told.
class FakeHook : public HookService {
 public:
  struct Run {
    std::string command;
    JobEnvironment environment;
    int limit_seconds;
  };
  HookOutcome run_hook(const std::string& text, const JobEnvironment& environment,
                       int limit_seconds) override {
    runs.push_back({text, environment, limit_seconds});
    during_run();
    return outcome;
  }

  std::vector<Run> runs;
  std::function<void()> during_run = [] {};
  HookOutcome outcome{true};  // what every run reports
};

struct FakePlatform {
  FakeQueue queue;
  FakeConsole console;
  FakePriority priority;
  FakeTones tones{priority};
  FakeClock clock;
  FakeDirectory directory;
  FakeCommand command{directory, priority};
  FakeHook hook;
  FakeAccounts accounts;
  Platform platform{queue, console, priority, tones, clock, directory, command, hook, accounts};
  FakePlatform() { directory.accounts = &accounts; }
};

// A request of the current layout, its text fields filled.
queue::JobRequest make_request(const std::string& command, const std::string& directory = "/work",
                        const std::string& log_file = "NUL", int32_t priority_class = 0);

}  // namespace vorn::server

#endif  // VORN_TESTS_SERVER_FAKE_PLATFORM_H_
