#include "queue/spool/post_listener.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>

#include "queue/spool/files.h"
#include "queue/spool/journal_recovery.h"
#include "queue/spool/post_socket.h"
#include "queue/spool/spool_layout.h"
#include "queue/spool/spool_post.h"
#include "queue/spool/team_spool.h"

namespace vorn::queue {

namespace {

// A checkpoint waits for this long a moment without posts, so that a burst
// of posts shares one flush of the file system.
constexpr int kIdleMilliseconds = 20;
// A poster that connected has this long to send its post; one that does
// not is dropped, having posted nothing.
constexpr std::chrono::seconds kSendPatience{5};
constexpr std::size_t kMostConnections = 256;
constexpr int kBacklog = 128;

Status socket_failure(const char* call, const std::string& path) { return status_from_errno(call, path, errno); }

// Binds a listening socket at path, made under a second name and renamed
// over the first once its owner and mode are right: no one meets it
// half made, and a socket a dead server left is replaced.
Status bind_socket(const std::string& path, bool team, gid_t group, int* fd) {
  const std::string making = path + ".new";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (making.size() >= sizeof address.sun_path) {
    return {kErrorInvalidParameter, "cannot listen on " + path + ": its path is too long for a socket"};
  }
  std::memcpy(address.sun_path, making.c_str(), making.size() + 1);
  unlink(making.c_str());
  *fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (*fd < 0) return socket_failure("cannot make a socket for", path);
  bool made = bind(*fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (made && team) made = chown(making.c_str(), 0, group) == 0;
  made = made && chmod(making.c_str(), team ? 0660 : 0600) == 0 && listen(*fd, kBacklog) == 0 &&
         rename(making.c_str(), path.c_str()) == 0;
  if (made) return {};
  Status status = socket_failure("cannot listen on", path);
  unlink(making.c_str());
  close(*fd);
  *fd = -1;
  return status;
}

// Why a peer of this uid may not post here, or "": a team's poster must be
// in the posting group, and any other queue takes its own user's posts alone.
std::string poster_refusal(uid_t uid, bool team) {
  if (team ? may_post_to_team(uid) : uid == geteuid()) return "";
  if (team) return "user " + user_name(uid) + " is not in the posting group";
  return "user " + user_name(uid) + " may not post to user " + user_name(geteuid()) + "'s queue";
}

}  // namespace

Status PostListener::recover(const std::string& queue_directory, std::vector<QueueNotice>* notices) {
  directory_ = queue_directory;
  struct stat info{};
  team_ = fs_.stat(directory_, &info) == 0 && is_team_owned(info) && geteuid() == 0;
  Status status = journal_.open(directory_);
  if (status.ok()) status = recover_journalled_posts(directory_, journal_, notices, fs_);
  if (!status.ok()) journal_.close();
  return status;
}

Status PostListener::start() {
  if (!journal_.is_open()) {
    return {kErrorInvalidHandle, "posters post their own files: the server has no journal of posts open"};
  }
  struct stat info{};
  const gid_t group = fs_.stat(directory_, &info) == 0 ? info.st_gid : 0;
  Status status = bind_socket(join_path(directory_, kPostSocketName), team_, group, &listen_fd_);
  if (status.ok() && pipe2(stop_fds_, O_CLOEXEC) != 0) {
    status = socket_failure("cannot make a pipe for", directory_);
    close(listen_fd_);
    listen_fd_ = -1;
  }
  if (!status.ok()) return status;
  // Signals are the loop's: the thread never takes one.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  // The server forks (its end hook) beside this thread: start returns only
  // once the thread runs, and while no poster talks to it, it allocates
  // nothing, so no child is forked while it holds an allocator's lock.
  polled_.reserve(kMostConnections + 2);
  std::promise<void> running;
  std::future<void> ran = running.get_future();
  thread_ = std::thread([this, &running] {
    running.set_value();
    serve();
  });
  ran.wait();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return {};
}

void PostListener::stop() {
  if (thread_.joinable()) {
    {
      const std::lock_guard lock(mark_mutex_);
      stopping_ = true;
    }
    mark_changed_.notify_all();
    static_cast<void>(write(stop_fds_[1], "", 1));
    thread_.join();
    // Nothing was done with these: their posters post their own files.
    for (Connection& connection : connections_) {
      if (connection.fd >= 0) send(connection.fd, kClosingAnswer, std::strlen(kClosingAnswer), MSG_NOSIGNAL);
      drop(&connection);
    }
    connections_.clear();
    fs_.unlink(join_path(directory_, kPostSocketName));
    close(listen_fd_);
    close(stop_fds_[0]);
    close(stop_fds_[1]);
    listen_fd_ = stop_fds_[0] = stop_fds_[1] = -1;
  }
  // The server's thread calls this: a post marked and not started now
  // never will be, and the files say where it waits.
  if (journal_.is_open() && journal_.has_unchecked()) tell(journal_.checkpoint());
  journal_.close();
  mark_ = Mark::kNone;
  marked_.clear();
  idle_ = stopping_ = false;
}

bool PostListener::set_idle(bool idle) {
  const std::lock_guard lock(mark_mutex_);
  idle_ = idle && !placing_;
  return idle_ == idle;
}

std::string PostListener::claim_marked_start() {
  std::unique_lock lock(mark_mutex_);
  mark_changed_.wait(lock, [this] { return mark_ != Mark::kReserved; });
  if (mark_ != Mark::kOffered) return "";
  mark_ = Mark::kClaimed;
  return marked_;
}

void PostListener::unclaim_marked_start() {
  {
    const std::lock_guard lock(mark_mutex_);
    if (mark_ == Mark::kClaimed) mark_ = Mark::kOffered;
  }
  mark_changed_.notify_all();
}

void PostListener::marked_start_done() {
  {
    const std::lock_guard lock(mark_mutex_);
    mark_ = Mark::kNone;
    marked_.clear();
  }
  mark_changed_.notify_all();
}

// A batch is placed from now on; whether its post, when alone, is
// journalled as started: only while the server idles, having looked at
// everything placed before, and no other is marked.
bool PostListener::begin_placing(bool alone) {
  const std::lock_guard lock(mark_mutex_);
  placing_ = true;
  if (!alone || !idle_ || mark_ != Mark::kNone) return false;
  mark_ = Mark::kReserved;
  idle_ = false;
  return true;
}

// The reserved mark's post, named, is on the disk as started (the take may
// start it), or with "" none is (whatever was placed waits as any post).
void PostListener::settle_mark(const std::string& name) {
  {
    const std::lock_guard lock(mark_mutex_);
    if (mark_ != Mark::kReserved) return;
    mark_ = name.empty() ? Mark::kNone : Mark::kOffered;
    marked_ = name;
  }
  mark_changed_.notify_all();
}

// Before a checkpoint: true when no mark stands in its way any more. An
// offer not yet claimed is taken back (the post then waits as any, and
// starts with a flush of its own); a claimed one is waited for when wait,
// until started or the listener stops.
bool PostListener::withdraw_mark(bool wait) {
  std::unique_lock lock(mark_mutex_);
  if (mark_ == Mark::kOffered) {
    mark_ = Mark::kNone;
    marked_.clear();
  }
  if (wait) mark_changed_.wait(lock, [this] { return mark_ != Mark::kClaimed || stopping_; });
  return mark_ != Mark::kClaimed || stopping_;
}

std::vector<QueueNotice> PostListener::take_notices() {
  const std::lock_guard lock(notices_mutex_);
  std::vector<QueueNotice> notices;
  notices.swap(notices_);
  return notices;
}

void PostListener::tell(const Status& status) {
  if (status.ok()) return;
  const std::lock_guard lock(notices_mutex_);
  notices_.push_back({QueueNotice::Kind::kFailure, "", status.message});
}

void PostListener::serve() {
  while (wait_for_work()) {
    accept_connections();
    std::vector<Connection*> complete;
    receive(&complete);
    if (!complete.empty()) serve_batch(complete);
    std::erase_if(connections_, [](const Connection& connection) { return connection.fd < 0; });
  }
}

// Waits for a poster, a post or the stop; false once stopped. A moment
// without either checkpoints the journal, and a poster past its patience
// is dropped.
bool PostListener::wait_for_work() {
  std::vector<pollfd>& polled = polled_;
  polled.clear();
  polled.push_back({stop_fds_[0], POLLIN, 0});
  if (connections_.size() < kMostConnections) polled.push_back({listen_fd_, POLLIN, 0});
  for (const Connection& connection : connections_) polled.push_back({connection.fd, POLLIN, 0});
  const bool unchecked = journal_.has_unchecked();
  const int timeout = unchecked ? kIdleMilliseconds : connections_.empty() ? -1 : 1000;
  const int ready = poll(polled.data(), polled.size(), timeout);
  if (ready < 0 && errno != EINTR) {
    tell(status_from_errno("cannot wait for posts on", join_path(directory_, kPostSocketName), errno));
    return false;
  }
  if ((polled[0].revents & POLLIN) != 0) return false;
  if (ready == 0 && unchecked && withdraw_mark(false)) tell(journal_.checkpoint());
  const auto now = std::chrono::steady_clock::now();
  for (Connection& connection : connections_) {
    if (connection.deadline < now) drop(&connection);
  }
  return true;
}

void PostListener::accept_connections() {
  while (connections_.size() < kMostConnections) {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    Connection connection{fd, {}, {}, std::chrono::steady_clock::now() + kSendPatience};
    socklen_t size = sizeof connection.peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &connection.peer, &size) != 0 ||
        send(fd, kPostGreeting, std::strlen(kPostGreeting), MSG_NOSIGNAL) < 0) {
      close(fd);
      continue;
    }
    connections_.push_back(std::move(connection));
  }
}

// Reads what each poster sent; *complete gets those whose post is whole.
// A poster gone before that posted nothing.
void PostListener::receive(std::vector<Connection*>* complete) {
  for (Connection& connection : connections_) {
    if (connection.fd < 0) continue;
    char buffer[kPostMessageBytes + 1];
    const ssize_t got = recv(connection.fd, buffer, sizeof buffer - connection.received.size(), MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got <= 0) {
      drop(&connection);
      continue;
    }
    connection.received.append(buffer, static_cast<std::size_t>(got));
    if (connection.received.size() >= kPostMessageBytes) complete->push_back(&connection);
  }
}

// Places every post of the batch, numbered under one lock of the
// sequence, makes them all durable with one write of the journal, then
// answers each.
void PostListener::serve_batch(const std::vector<Connection*>& batch) {
  std::vector<PostOutcome> outcomes;
  std::vector<Placing> placings(batch.size());
  uint64_t count = 0;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    outcomes.push_back(prepare(*batch[i], &placings[i]));
    if (outcomes.back().status.ok()) ++count;
  }
  Sequence next;
  if (count > 0 &&
      !advance_sequence(fs_, directory_, {calendar_nanoseconds(), 0}, SequenceTaker::kPoster, &next, count).ok()) {
    next = {};  // each post then tries the sequence itself, and tells why it failed
  }
  if (count > 0 && !journal_.has_room(count)) withdraw_mark(true);
  // Reserved before the post enters waiting/: the take it wakes then waits
  // for its record instead of starting it with a flush of its own.
  const bool marking = count > 0 && begin_placing(count == 1);
  std::vector<JournalRecord> records;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (!outcomes[i].status.ok()) continue;
    outcomes[i] = place(*batch[i], placings[i], next);
    if (next.stamp != 0) next = {next.stamp + 1, next.number == 0 ? 0 : next.number + 1};
    if (outcomes[i].result == PostResult::kPosted) records.push_back(record_of(*batch[i], placings[i], outcomes[i]));
  }
  {
    const std::lock_guard lock(mark_mutex_);
    placing_ = false;
  }
  const bool marked = marking && records.size() == 1;
  if (marked) records[0].started = true;
  Status durable = records.empty() ? Status{} : journal_.append(&records);
  settle_mark(marked && durable.ok() ? records[0].name : "");
  if (!durable.ok()) {
    // The files themselves flushed keep the posts as well.
    tell(durable);
    durable = journal_.checkpoint();
  }
  for (std::size_t i = 0; i < batch.size(); ++i) answer(batch[i], &outcomes[i], durable);
}

void PostListener::answer(Connection* connection, PostOutcome* outcome, const Status& durable) {
  if (outcome->result == PostResult::kPosted && !durable.ok()) {
    outcome->result = PostResult::kUnknown;
    outcome->status = {kErrorWriteFault, "request " + outcome->id + " may or may not run: " + durable.message};
  }
  const std::string text = post_answer(*outcome);
  static_cast<void>(send(connection->fd, text.data(), text.size(), MSG_NOSIGNAL));
  drop(connection);
}

// Reads the post and writes its element to tmp/: a failure is the outcome.
PostOutcome PostListener::prepare(const Connection& connection, Placing* placing) {
  PostOutcome outcome;
  if (!parse_post_message(connection.received, &placing->request, &placing->priority)) {
    outcome.status = {kErrorInvalidParameter, "the server read no post: is this vorn of another release?"};
    return outcome;
  }
  const uid_t poster = connection.peer.uid;
  if (const std::string refused = poster_refusal(poster, team_); !refused.empty()) {
    outcome.status = {kErrorAccessDenied, refused};
    return outcome;
  }
  outcome.status =
      write_new_temporary(fs_, directory_, placing->request, poster, team_, false, &placing->temporary);
  return outcome;
}

PostOutcome PostListener::place(const Connection& connection, const Placing& placing, Sequence given) {
  // The name carries what the poster's own post would: its uid on a
  // team's spool, else its pid.
  const uint32_t tag = team_ ? connection.peer.uid : static_cast<uint32_t>(connection.peer.pid);
  return place_unflushed(directory_, placing.temporary, placing.priority, tag, given, fs_);
}

JournalRecord PostListener::record_of(const Connection& connection, const Placing& placing,
                                      const PostOutcome& outcome) {
  JournalRecord record;
  record.element = placing.request;
  record.name = outcome.id;
  record.number = outcome.number;
  record.poster = connection.peer.uid;
  return record;
}

void PostListener::drop(Connection* connection) {
  if (connection->fd >= 0) close(connection->fd);
  connection->fd = -1;
}

}  // namespace vorn::queue
