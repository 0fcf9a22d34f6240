// A member's asks, as files of a team's queue directory:
//
//   asks/     <pid>-<counter>-<ns>: one ask of a member's vorn, ns its
//             calendar time (so that no later ask takes the name of one
//             whose answer is still there); written whole to tmp/ and
//             renamed here (never replacing), so that the server never
//             reads half of one and its owner, set by the kernel, is the
//             asker: "move <id> <priority>\n", "discard <id>\n",
//             "repost <id>\n", "hold\n" or "release\n". A posting area
//             (3770, sticky).
//   answers/  <name>: the server claims an ask by renaming it here (root's,
//             0750: nobody else makes or replaces a name there, and a vorn
//             that gave up finds its ask gone from asks/ once claimed),
//             then replaces it with its answer, which belongs to the asker
//             (0600): "answer <result> <code> <changed>\n" and the status's
//             message; for a repost "answer <result> <code> <changed>
//             <posted> <number> <id>\n", the reason's line and the message
//             (id "-" for none); <name>.new while it is written. What is
//             older than an asker waits goes as the server opens the queue
//             and as it serves asks.
//
// The server reads each ask through no link, and carries it out only when
// its file is a regular one with one name and its owner may ask it: an
// operator (team_spool.h) anything, any member a discard or a repost,
// which the server then carries out only for the request's poster (its
// element's owner) or an operator, answering anyone else with the refusal;
// anything else in asks/ goes unperformed, and a notice says so.
#include "queue/spool/operator_asks.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <initializer_list>
#include <string_view>

#include "queue/request_ids.h"
#include "queue/spool/files.h"
#include "queue/spool/kept_aside.h"
#include "queue/spool/queue_watch.h"
#include "queue/spool/spool_hold.h"
#include "queue/spool/spool_layout.h"
#include "queue/spool/spool_lock.h"
#include "queue/spool/spool_move.h"
#include "queue/spool/team_spool.h"

namespace vorn::queue {

namespace {

constexpr std::size_t kMostAskBytes = 512;
constexpr std::size_t kMostAnswerBytes = 4096;
constexpr int kMostNameTries = 16;
constexpr char kAnswerWord[] = "answer ";

std::string_view next_word(std::string_view* text) {
  const std::size_t end = std::min(text->find_first_of(" \n"), text->size());
  const std::string_view word = text->substr(0, end);
  text->remove_prefix(std::min(end + 1, text->size()));
  return word;
}

template <typename Number>
bool parse_number(std::string_view text, Number* number) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *number);
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

std::string ask_text(const OperatorAsk& ask) {
  switch (ask.kind) {
    case AskKind::kMove:
      return "move " + ask.id + " " + std::to_string(ask.priority) + "\n";
    case AskKind::kDiscard:
      return "discard " + ask.id + "\n";
    case AskKind::kRepost:
      return "repost " + ask.id + "\n";
    case AskKind::kHold:
      return "hold\n";
    case AskKind::kRelease:
      break;
  }
  return "release\n";
}

bool parse_ask(std::string_view text, OperatorAsk* ask) {
  const std::string_view verb = next_word(&text);
  const std::string_view id = next_word(&text);
  ask->id = id;
  unsigned priority = 0;
  if (verb == "hold" || verb == "release") {
    ask->kind = verb == "hold" ? AskKind::kHold : AskKind::kRelease;
    return id.empty() && text.empty();
  }
  if (!is_request_id_text(id)) return false;
  if (verb == "discard" || verb == "repost") {
    ask->kind = verb == "discard" ? AskKind::kDiscard : AskKind::kRepost;
    return text.empty();
  }
  const std::string_view priority_text = next_word(&text);
  if (verb != "move" || !text.empty() || !parse_number(priority_text, &priority) ||
      priority > static_cast<unsigned>(kHighestMovablePriority)) {
    return false;
  }
  ask->kind = AskKind::kMove;
  ask->priority = static_cast<uint8_t>(priority);
  return true;
}

// What the ask is, for messages: "move <id> to priority 9", say.
std::string ask_description(const OperatorAsk& ask) {
  switch (ask.kind) {
    case AskKind::kMove:
      return "move " + ask.id + " to priority " + std::to_string(ask.priority);
    case AskKind::kDiscard:
      return "discard " + ask.id;
    case AskKind::kRepost:
      return "repost " + ask.id;
    case AskKind::kHold:
      return "hold the queue";
    case AskKind::kRelease:
      break;
  }
  return "release the queue";
}

std::string answer_text(AskKind kind, const AskAnswer& answer) {
  std::string text = kAnswerWord + std::to_string(answer.result) + " " + std::to_string(answer.status.result) + " " +
                     (answer.changed ? "1" : "0");
  if (kind == AskKind::kRepost) {
    text += " " + std::to_string(answer.posted) + " " + std::to_string(answer.number) + " " +
            (answer.id.empty() ? "-" : answer.id) + "\n" + answer.reason.substr(0, answer.reason.find('\n'));
  }
  return text + "\n" + answer.status.message;
}

std::string_view next_line(std::string_view* text) {
  const std::size_t end = std::min(text->find('\n'), text->size());
  const std::string_view line = text->substr(0, end);
  text->remove_prefix(std::min(end + 1, text->size()));
  return line;
}

// What follows a repost's answer on its first line, and its reason's line.
bool parse_repost_answer(std::string_view head, std::string_view* text, AskAnswer* answer) {
  if (!parse_number(next_word(&head), &answer->posted) || !parse_number(next_word(&head), &answer->number)) {
    return false;
  }
  const std::string_view id = next_word(&head);
  if (id.empty() || !head.empty()) return false;
  answer->id = id == "-" ? "" : id;
  answer->reason = next_line(text);
  return true;
}

// False for what is no answer yet: the claimed ask itself, say.
bool parse_answer(std::string_view text, AskAnswer* answer) {
  if (!text.starts_with(kAnswerWord)) return false;
  text.remove_prefix(std::string_view(kAnswerWord).size());
  std::string_view head = next_line(&text);
  int changed = 0;
  if (!parse_number(next_word(&head), &answer->result) || !parse_number(next_word(&head), &answer->status.result) ||
      !parse_number(next_word(&head), &changed)) {
    return false;
  }
  answer->changed = changed != 0;
  if (!head.empty() && !parse_repost_answer(head, &text, answer)) return false;
  answer->status.message = text;
  return true;
}

// The regular file at path with one name, read whole (at most `most`
// bytes) through no link; its owner in *owner. Returns 0 or the errno
// value, EINVAL for what is no such file.
int read_small_file(FileSystem& fs, const std::string& path, std::size_t most, std::string* text, uid_t* owner) {
  int fd = -1;
  int error_number = fs.open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, &fd);
  if (error_number != 0) return error_number;
  struct stat info{};
  error_number = fs.fstat(fd, &info);
  if (error_number == 0 && (!S_ISREG(info.st_mode) || info.st_nlink != 1)) error_number = EINVAL;
  text->assign(most + 1, '\0');
  std::size_t got = 0;
  if (error_number == 0) error_number = fs.read(fd, text->data(), text->size(), &got);
  fs.close(fd);
  if (error_number == 0 && got > most) error_number = EFBIG;
  text->resize(got);
  *owner = info.st_uid;
  return error_number;
}

// ---- The asker's side ----

// The answer at path, when it is there and the asker's.
bool read_answer(FileSystem& fs, const std::string& path, AskAnswer* answer) {
  std::string text;
  uid_t owner = 0;
  return read_small_file(fs, path, kMostAnswerBytes, &text, &owner) == 0 && owner == geteuid() &&
         parse_answer(text, answer);
}

// Places the ask in asks/ under a fresh name, which *name gets.
Status place_ask(FileSystem& fs, const std::string& queue_directory, const OperatorAsk& ask, std::string* name) {
  const std::string text = ask_text(ask);
  const std::string temporary = join_path(area_path(queue_directory, SpoolArea::kTemporary), temporary_name());
  Status status = write_file(fs, temporary, text.data(), text.size(), false);
  if (!status.ok()) return status;
  const std::string asks = area_path(queue_directory, SpoolArea::kOperatorAsks);
  for (int tries = 0; tries < kMostNameTries; ++tries) {
    *name = temporary_name() + "-" +
            std::to_string(std::chrono::system_clock::now().time_since_epoch() / std::chrono::nanoseconds(1));
    const int error_number = rename_without_replacing(fs, temporary, join_path(asks, *name));
    if (error_number == 0) return {};
    if (error_number != EEXIST) {
      status = status_from_errno("cannot ask in", asks, error_number);
      break;
    }
  }
  fs.unlink(temporary);
  return status.ok() ? Status{kErrorWriteFault, "cannot ask in " + asks + ": no free name"} : status;
}

// Waits for the answer to the ask `name` until the deadline, woken by
// the answers area's changes.
bool await_answer(FileSystem& fs, int watch_fd, const std::string& path,
                  std::chrono::steady_clock::time_point deadline, AskAnswer* answer) {
  for (;;) {
    if (read_answer(fs, path, answer)) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd watch{watch_fd, POLLIN, 0};
    if (poll(&watch, 1, static_cast<int>(left.count())) > 0) drain_watch(fs, watch_fd);
  }
}

// What an ask the server did not answer in time left: withdrawn (nothing
// changed), or claimed by the server, which may still carry it out.
Status unanswered(FileSystem& fs, const std::string& queue_directory, const std::string& name,
                  std::chrono::milliseconds patience) {
  const std::string waited = std::to_string(patience.count() / 1000) + " seconds";
  if (fs.unlink(join_path(area_path(queue_directory, SpoolArea::kOperatorAsks), name)) == 0) {
    return {kErrorLockViolation, "the queue's server did not take the ask within " + waited +
                                     " (busy, or stopped?); nothing was changed: try again"};
  }
  return {kErrorWriteFault, "the queue's server took the ask but did not answer within " + waited +
                                ": LIST shows what it did"};
}

// ---- The server's side ----

bool is_ask_name(std::string_view name) {
  return !name.empty() && name.find_first_not_of("0123456789-") == std::string_view::npos;
}

// Removes the entry at path, a file or an empty directory.
int remove_entry(FileSystem& fs, const std::string& path) {
  const int error_number = fs.unlink(path);
  return error_number == EISDIR || error_number == EPERM ? fs.remove_directory(path) : error_number;
}

AskAnswer repost_answer(const RepostOutcome& outcome) {
  AskAnswer answer;
  answer.result = static_cast<int>(outcome.result);
  answer.status = outcome.post.status;
  answer.posted = static_cast<int>(outcome.post.result);
  answer.id = outcome.post.id;
  answer.number = outcome.post.number;
  answer.reason = outcome.reason;
  return answer;
}

AskAnswer carry_out(FileSystem& fs, const std::string& queue_directory, const OperatorAsk& ask, uid_t asker) {
  AskAnswer answer;
  switch (ask.kind) {
    case AskKind::kMove:
      answer.result = static_cast<int>(move_request(queue_directory, ask.id, ask.priority, &answer.status, fs));
      break;
    case AskKind::kDiscard:
      answer.result = static_cast<int>(discard_request_for(queue_directory, ask.id, asker, &answer.status, fs));
      break;
    case AskKind::kRepost:
      answer = repost_answer(repost_kept_aside_for(queue_directory, ask.id, asker, fs));
      break;
    case AskKind::kHold:
    case AskKind::kRelease:
      answer.status = set_queue_held(queue_directory, ask.kind == AskKind::kHold, &answer.changed, fs);
      break;
  }
  return answer;
}

// Replaces the claimed ask at path with the answer, the asker's alone.
Status write_answer(FileSystem& fs, const std::string& path, uid_t asker, AskKind kind, const AskAnswer& answer) {
  const std::string fresh = path + ".new";
  const std::string text = answer_text(kind, answer);
  int fd = -1;
  int error_number = fs.open(fresh, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600, &fd);
  if (error_number == 0) {
    if (fchown(fd, asker, static_cast<gid_t>(-1)) != 0) error_number = errno;
    if (error_number == 0) error_number = fs.write(fd, text.data(), text.size());
    fs.close(fd);
  }
  if (error_number == 0) error_number = fs.rename(fresh, path);
  if (error_number == 0) return {};
  fs.unlink(fresh);
  return status_from_errno("cannot answer in", path, error_number);
}

// Whether the text asks what any member may ask: a discard or a repost,
// which the server then carries out for the request's poster alone.
bool is_members_ask(std::string_view text, OperatorAsk* ask) {
  return parse_ask(text, ask) && (ask->kind == AskKind::kDiscard || ask->kind == AskKind::kRepost);
}

// Reads, judges and carries out the ask claimed at path; returns the
// notice's text.
std::string serve_claimed(FileSystem& fs, const std::string& queue_directory, const std::string& path,
                          QueueNotice::Kind* kind) {
  std::string text;
  uid_t asker = 0;
  const int error_number = read_small_file(fs, path, kMostAskBytes, &text, &asker);
  OperatorAsk ask;
  std::string fault;
  if (error_number == ELOOP) {
    fault = "it is a symbolic link";
  } else if (error_number != 0) {
    fault = "it is no regular file of one name that can be read";
  } else if (!is_spool_operator(asker, geteuid()) && !is_members_ask(text, &ask)) {
    fault = "its asker, " + user_name(asker) + " (uid " + std::to_string(asker) + "), is no operator";
  } else if (!parse_ask(text, &ask)) {
    fault = "it is no ask";
  }
  *kind = QueueNotice::Kind::kFailure;
  if (!fault.empty()) {
    remove_entry(fs, path);
    return "Ask " + path.substr(path.rfind('/') + 1) + " removed unperformed: " + fault;
  }
  const AskAnswer answer = carry_out(fs, queue_directory, ask, asker);
  const Status answered = write_answer(fs, path, asker, ask.kind, answer);
  const std::string told = std::string(is_spool_operator(asker, geteuid()) ? "Operator " : "Member ") +
                           user_name(asker) + " asked to " + ask_description(ask);
  if (!answered.ok()) return told + "; the answer is lost: " + answered.message;
  if (!answer.status.ok()) return told + ": " + answer.status.message;
  if (ask.kind == AskKind::kRepost && answer.result != static_cast<int>(RepostResult::kReposted)) {
    return told + ": not reposted: " + answer.reason;
  }
  *kind = QueueNotice::Kind::kAsked;
  return told + ": done";
}

}  // namespace

void remove_stale_answers(const std::string& queue_directory, FileSystem& fs) {
  const std::string answers = area_path(queue_directory, SpoolArea::kAnswers);
  std::vector<std::string> names;
  // One not read now goes at the next look.
  static_cast<void>(sorted_names(fs, answers, &names));
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const auto since_epoch = [](const timespec& time) {
    return std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
  };
  for (const std::string& name : names) {
    struct stat info{};
    const std::string path = join_path(answers, name);
    // An answer is written after its ask, which its asker waits on for
    // kAnswerPatience at most: one older has no reader.
    if (fs.lstat(path, &info) == 0 && since_epoch(now) - since_epoch(info.st_mtim) > kAnswerPatience) {
      remove_entry(fs, path);
    }
  }
}

Status ask_server(const std::string& queue_directory, const OperatorAsk& ask, AskAnswer* answer, FileSystem& fs,
                  std::chrono::milliseconds patience) {
  const std::string refusal = "on a team's queue only root or its running server may " + ask_description(ask);
  if (!queue_is_served(queue_directory, fs)) return {kErrorNotPermitted, refusal + ", and no server serves it now"};
  const std::string answers = area_path(queue_directory, SpoolArea::kAnswers);
  // A server that starts makes the areas of asks: one that serves without
  // them is of an earlier release, which takes none.
  struct stat info{};
  for (const std::string& area : {area_path(queue_directory, SpoolArea::kOperatorAsks), answers}) {
    if (fs.lstat(area, &info) == ENOENT) {
      return {kErrorNotPermitted, refusal + ", and its server, of an earlier release, takes no asks (" + area +
                                      " is missing): root must restart it; nothing was changed"};
    }
  }
  int watch_fd = -1;
  int watch = -1;
  int error_number = fs.open_watch(&watch_fd);
  if (error_number == 0) error_number = fs.add_watch(watch_fd, answers, IN_MOVED_TO | IN_ONLYDIR, &watch);
  Status status = error_number == 0 ? Status{} : status_from_errno("cannot watch", answers, error_number);
  std::string name;
  if (status.ok()) status = place_ask(fs, queue_directory, ask, &name);
  if (status.ok() &&
      !await_answer(fs, watch_fd, join_path(answers, name), std::chrono::steady_clock::now() + patience, answer)) {
    status = unanswered(fs, queue_directory, name, patience);
  }
  if (watch_fd >= 0) fs.close(watch_fd);
  return status;
}

void serve_operator_asks(const std::string& queue_directory, std::vector<QueueNotice>* notices, FileSystem& fs) {
  const std::string asks = area_path(queue_directory, SpoolArea::kOperatorAsks);
  std::vector<std::string> names;
  // One not read now is read at the next look.
  static_cast<void>(sorted_names(fs, asks, &names));
  if (names.empty()) return;
  const std::string answers = area_path(queue_directory, SpoolArea::kAnswers);
  for (const std::string& name : names) {
    QueueNotice notice{QueueNotice::Kind::kFailure, "", ""};
    const std::string claimed = join_path(answers, name);
    if (!is_ask_name(name) || fs.rename(join_path(asks, name), claimed) != 0) {
      // What cannot be claimed is no ask of vorn's: a file of a member's,
      // say. Told once, as it goes.
      if (remove_entry(fs, join_path(asks, name)) != 0) continue;
      notice.text = "Ask " + name + " removed unperformed: it is no ask of vorn's";
    } else {
      notice.text = serve_claimed(fs, queue_directory, claimed, &notice.kind);
    }
    notices->push_back(std::move(notice));
  }
  remove_stale_answers(queue_directory, fs);
}

}  // namespace vorn::queue
