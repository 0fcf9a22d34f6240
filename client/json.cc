/*
 * Turns listed requests, history records and the answer to STATUS=id into JSON objects of one line
 * each. Each is built member by member in a JsonObject, with json_string quoting the text values
 * and shared helpers writing ids, users, conditions and outcomes. A value that is unknown or does
 * not apply is written as null rather than left out, so each kind of object keeps the same keys.
 * The strings are returned without a newline at the end.
 */
#include "client/json.h"

#include <cstdint>
#include <cstdio>
#include <optional>

#include "lib/utf8.h"

namespace vorn::client {

using lib::utf8_sequence_length;
using queue::HistoryOutcome;
using queue::HistoryRecord;
using queue::JobRequest;
using queue::ListedRequest;
using queue::PostConditions;
using queue::RequestState;
using queue::RequestWhereabouts;
using queue::dependency_names;
using queue::history_outcome_name;

namespace {

void append_code_escape(unsigned char byte, std::string* out) {
  char escape[8];
  std::snprintf(escape, sizeof escape, "\\u%04x", byte);
  *out += escape;
}

// The members of one object, written in the order they are added.
class JsonObject {
 public:
  void text(const char* name, std::string_view value) { member(name) += json_string(value); }
  void optional_text(const char* name, std::optional<std::string_view> value) {
    if (value) {
      text(name, *value);
    } else {
      member(name) += "null";
    }
  }
  void number(const char* name, int64_t value) { member(name) += std::to_string(value); }
  // -1 stands for unknown in the spool's and the history's numbers.
  void known_number(const char* name, int64_t value) {
    if (value < 0) {
      member(name) += "null";
    } else {
      number(name, value);
    }
  }
  void optional_number(const char* name, std::optional<int64_t> value) {
    if (value) {
      number(name, *value);
    } else {
      member(name) += "null";
    }
  }
  void boolean(const char* name, bool value) { member(name) += value ? "true" : "false"; }
  std::string done() const { return body_ + "}"; }

 private:
  // Starts a member and returns the body, to which the caller must append exactly one JSON value
  // before the next call. body_ begins as "{", so size 1 means no member yet and no comma:
  // number("a", 1) and then number("b", 2) leave {"a":1,"b":2 for done() to close. Names are
  // written unescaped, so they must be plain literals.
  std::string& member(const char* name) {
    body_ += body_.size() == 1 ? "\"" : ",\"";
    body_ += name;
    body_ += "\":";
    return body_;
  }
  std::string body_ = "{";
};

// "after" (the ids it waits for, short where they have one, null for
// none) and "after_ok".
void add_conditions(const PostConditions& conditions, JsonObject* object) {
  const std::string names = dependency_names(conditions, ",");
  object->optional_text("after", conditions.after.empty() ? std::nullopt : std::optional<std::string_view>(names));
  object->boolean("after_ok", conditions.after_ok);
  // 0 means no time was set; null keeps it from being read as the start of 1970.
  object->optional_number("at", conditions.at != 0 ? std::optional<int64_t>(conditions.at) : std::nullopt);
}

// A short id, or null for a request that has none (0).
std::optional<int64_t> short_id_of(uint64_t number) {
  return number != 0 ? std::optional<int64_t>(static_cast<int64_t>(number)) : std::nullopt;
}

}  // namespace

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // This branch moves i past the whole sequence itself, so continue must skip the ++i at the end
    // of the loop, or the byte after the sequence would be lost.
    if (byte >= 0x80) {
      const std::size_t length = utf8_sequence_length(text, i);
      if (length == 0) {
        append_code_escape(byte, &out);
        ++i;
      } else {
        out.append(text.substr(i, length));
        i += length;
      }
      continue;
    }
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          append_code_escape(byte, &out);
        } else {
          out += static_cast<char>(byte);
        }
    }
    ++i;
  }
  return out + "\"";
}

// With no default, a compiler can warn about a state that has no case; such a value would be
// written as "waiting". kSetAside appears in the output as "rejected".
const char* request_state_name(RequestState state) {
  switch (state) {
    case RequestState::kWaiting:
      break;
    case RequestState::kTaken:
      return "taken";
    case RequestState::kRunning:
      return "running";
    case RequestState::kInterrupted:
      return "interrupted";
    case RequestState::kSetAside:
      return "rejected";
  }
  return "waiting";
}

namespace {

// Who posted a request, null when the store does not know.
std::optional<std::string_view> known_user(const std::string& poster) {
  return poster.empty() ? std::nullopt : std::optional<std::string_view>(poster);
}

}  // namespace

std::string json_listed_request(const ListedRequest& listed, bool queue_held) {
  const JobRequest& request = listed.request;
  // When the request is not readable, its command, directory and log become null, as does its
  // class below. The id, state and priority come from listed itself and do not depend on this.
  const auto field = [&listed](const char* value) {
    return listed.readable ? std::optional<std::string_view>(value) : std::nullopt;
  };
  // A taken or running request's state says all its reason would.
  const bool in_hand = listed.state == RequestState::kTaken || listed.state == RequestState::kRunning;
  JsonObject object;
  object.text("id", listed.id);
  object.optional_number("number", short_id_of(listed.number));
  object.text("state", request_state_name(listed.state));
  object.known_number("priority", listed.priority);
  // Read by value: the packed field may sit at any address, where no
  // reference may bind to it.
  const int64_t priority_class = request.priority_class;
  object.optional_number("class", listed.readable ? std::optional<int64_t>(priority_class) : std::nullopt);
  object.known_number("posted", listed.posted_seconds);
  object.optional_text("command", field(request.command));
  object.optional_text("directory", field(request.directory));
  object.optional_text("log", field(request.log_file));
  object.optional_text("user", known_user(listed.poster));
  object.optional_text("reason", listed.reason.empty() || in_hand
                                     ? std::nullopt
                                     : std::optional<std::string_view>(listed.reason));
  add_conditions(listed.conditions, &object);
  object.boolean("queue_held", queue_held);
  return object.done();
}

namespace {

// "outcome", "exit_status" and "signal" of a record.
void add_outcome(const HistoryRecord& record, JsonObject* object) {
  // value is an exit status for kExited alone, so at most one of the two numbers is set. An
  // interrupted or cancelled job counts as signalled only when value is not 0: cancelled with 15
  // gives "signal":15, cancelled with 0 gives null.
  const bool exited = record.outcome == HistoryOutcome::kExited;
  const bool signalled = record.outcome == HistoryOutcome::kSignal ||
                         ((record.outcome == HistoryOutcome::kInterrupted ||
                           record.outcome == HistoryOutcome::kCancelled) &&
                          record.value != 0);
  object->text("outcome", history_outcome_name(record.outcome));
  object->optional_number("exit_status", exited ? std::optional<int64_t>(record.value) : std::nullopt);
  object->optional_number("signal", signalled ? std::optional<int64_t>(record.value) : std::nullopt);
}

}  // namespace

std::string json_history_record(const HistoryRecord& record) {
  JsonObject object;
  object.text("id", record.id);
  object.optional_number("number", short_id_of(record.number));
  object.number("priority", record.priority);
  object.number("class", record.priority_class);
  object.text("command", record.command);
  object.text("directory", record.directory);
  object.text("log", record.log_file);
  object.optional_text("user", known_user(record.poster));
  object.known_number("started", record.started);
  object.known_number("duration", record.duration);
  add_outcome(record, &object);
  return object.done();
}

// ---- STATUS=id ----

const char* whereabouts_state_name(const RequestWhereabouts& where) {
  // Tested first, because the state in listed counts only for a request that has not ended.
  if (where.found == RequestWhereabouts::Found::kEnded) return "ended";
  return request_state_name(where.listed.state);
}

std::string json_request_status(const RequestWhereabouts& where, bool served, bool held) {
  // Exactly one of ended, waiting, in_hand and aside is true, and it decides which members below
  // can have a value. aside is what remains: kInterrupted and kSetAside.
  const bool ended = where.found == RequestWhereabouts::Found::kEnded;
  const RequestState state = where.listed.state;
  const bool waiting = !ended && state == RequestState::kWaiting;
  const bool in_hand = !ended && (state == RequestState::kTaken || state == RequestState::kRunning);
  const bool aside = !ended && !waiting && !in_hand;
  // Gives the value only if its case applies and it is not negative, so when(true, -1) and
  // when(false, 5) both come out as null.
  const auto when = [](bool applies, int64_t value) {
    return applies && value >= 0 ? std::optional<int64_t>(value) : std::nullopt;
  };
  const auto text_when = [](bool applies, std::string_view value) {
    return applies ? std::optional<std::string_view>(value) : std::nullopt;
  };
  const bool readable = !ended && where.listed.readable;
  const JobRequest& request = where.listed.request;
  const HistoryRecord& record = where.record;
  JsonObject object;
  object.text("id", ended ? record.id : where.listed.id);
  object.optional_number("number", short_id_of(ended ? record.number : where.listed.number));
  object.text("state", whereabouts_state_name(where));
  object.optional_number("place", when(waiting, static_cast<int64_t>(where.place)));
  object.optional_number("waiting", when(waiting, static_cast<int64_t>(where.waiting)));
  object.optional_number("since", when(in_hand, where.since));
  object.optional_text("host", text_when(in_hand && !where.server.host.empty(), where.server.host));
  // 0 is not negative and would pass through when, so the pid needs its own test.
  object.optional_number("pid", when(in_hand && where.server.pid > 0, where.server.pid));
  object.boolean("served", served);
  object.boolean("held", held);
  // Only a request kept aside shows its reason here, unlike in json_listed_request, where a
  // waiting one may show it too.
  object.optional_text("reason", text_when(aside, where.listed.reason));
  if (ended) {
    add_outcome(record, &object);
  } else {
    // The same three keys that add_outcome writes, in the same order, so that readers find them
    // before the request has ended too.
    object.optional_text("outcome", std::nullopt);
    object.optional_number("exit_status", std::nullopt);
    object.optional_number("signal", std::nullopt);
  }
  object.optional_number("started", when(ended, record.started));
  object.optional_number("duration", when(ended, record.duration));
  object.optional_number("priority", ended ? std::optional<int64_t>(record.priority)
                                           : when(true, where.listed.priority));
  // when takes its value by copy, so the packed priority_class is read here without a reference
  // binding to it.
  object.optional_number("class", ended ? std::optional<int64_t>(record.priority_class)
                                        : when(readable, request.priority_class));
  object.optional_text("command", ended ? record.command : text_when(readable, request.command));
  object.optional_text("directory", ended ? record.directory : text_when(readable, request.directory));
  object.optional_text("log", ended ? record.log_file : text_when(readable, request.log_file));
  object.optional_text("user", known_user(ended ? record.poster : where.listed.poster));
  // An ended request is written with default conditions, not with those it was posted with.
  add_conditions(ended ? PostConditions{} : where.listed.conditions, &object);
  return object.done();
}

}  // namespace vorn::client
