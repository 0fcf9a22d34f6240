// A small owner of one libpq connection and its results. Every statement
// that carries a value sends it as a parameter, never inside the SQL text.
#ifndef VORN_QUEUE_POSTGRES_CONNECTION_H_
#define VORN_QUEUE_POSTGRES_CONNECTION_H_

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "queue/postgres/uri_password.h"
#include "queue/status.h"

struct pg_conn;
struct pg_result;

namespace vorn::queue {

// The state the schema's functions raise when they refuse the caller for
// who it is (vornd.refuse): its message is the whole refusal, and a
// statement that fails with it fails with kErrorNotPermitted.
inline constexpr char kRefusalState[] = "VR001";

// One statement parameter: text, or raw bytes sent in binary (for bytea).
struct PgParam {
  std::string value;
  bool binary = false;
};
PgParam text_param(std::string text);
PgParam number_param(int64_t number);
PgParam bytes_param(const void* data, std::size_t size);

// A statement's result rows. Owns the libpq result.
class PgResult {
 public:
  PgResult() = default;
  explicit PgResult(pg_result* result);
  ~PgResult();
  PgResult(PgResult&& other) noexcept;
  PgResult& operator=(PgResult&& other) noexcept;
  PgResult(const PgResult&) = delete;
  PgResult& operator=(const PgResult&) = delete;

  int rows() const;
  bool is_null(int row, int column) const;
  // The value as text; "" for a null.
  std::string text(int row, int column) const;
  // The value read as a decimal integer; fallback for a null or non-number.
  int64_t number(int row, int column, int64_t fallback = -1) const;
  // A bytea value (sent in the text format) as its raw bytes; "" for a null.
  std::string bytes(int row, int column) const;
  // "t" as true.
  bool flag(int row, int column) const { return text(row, column) == "t"; }

 private:
  pg_result* result_ = nullptr;
};

class PgConnection {
 public:
  PgConnection();
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // Connects to uri (libpq's conventions hold: PGHOST, ~/.pgpass, service
  // files, sslmode) as application `application`. A failure's message names
  // the masked URI: kErrorInvalidParameter for a URI the library cannot
  // read, kErrorWriteFault for a database it cannot reach or that refuses.
  // An earlier connection is closed first.
  Status connect(const std::string& uri, const char* application);
  void disconnect();
  bool connected() const;

  // Runs one statement. On failure the status says why, naming the masked
  // URI; *result (when given) receives the rows on success.
  Status run(const char* sql, const std::vector<PgParam>& params = {}, PgResult* result = nullptr);
  // The same for a statement run once per job or more: the session parses
  // and plans it once, at its first run, and keeps it until it ends.
  Status run_kept(const char* sql, const std::vector<PgParam>& params = {}, PgResult* result = nullptr);
  // Runs statements of constant text that carry no values (the schema).
  Status run_script(const char* sql);

  // True once the session is gone (the server restarted, the session was
  // ended, the network cut): nothing more can be done on it.
  bool lost() const;
  // The session's socket, for a wait; -1 when not connected.
  int socket() const;
  // The process id of the session's server process; 0 when not connected.
  int backend_pid() const;
  // Reads what arrived on the socket without blocking and returns the
  // payloads of the notifications received since the last call. A lost
  // session gives a failing status.
  Status take_notifications(std::vector<std::string>* payloads);

  const std::string& masked() const { return masked_; }

 private:
  // The outcome of a statement; takes ownership of raw.
  Status checked(pg_result* raw, PgResult* result) const;
  // The name under which the session keeps sql, made at its first use.
  Status kept_name(const char* sql, int params, std::string* name);

  // A text of the library's as one line, every password masked.
  std::string shown(const char* text) const;
  static void keep_notice(void* connection, const char* message);

  pg_conn* connection_ = nullptr;
  std::string masked_;
  std::vector<std::string> passwords_;  // uri_passwords of the URI connected to
  std::string last_notice_;
  std::vector<std::string> kept_;  // the texts of the statements the session keeps, by number
};

// The pauses between tries to connect again: 1 s, doubled after each try
// up to 30 s.
class ReconnectPause {
 public:
  static constexpr std::chrono::seconds kFirst{1};
  static constexpr std::chrono::seconds kLongest{30};
  // The pause to make now; the next is twice as long.
  std::chrono::seconds next() {
    const std::chrono::seconds pause = pause_;
    pause_ = std::min(pause_ * 2, kLongest);
    return pause;
  }

 private:
  std::chrono::seconds pause_ = kFirst;
};

// The whole seconds the environment variable `name` gives (a number >= 0),
// else fallback.
std::chrono::seconds seconds_from_environment(const char* name, std::chrono::seconds fallback);

// A transaction on the connection, whose commit waits for the disk whatever
// the session's default (SET LOCAL synchronous_commit): rolled back unless
// commit() succeeded.
class PgTransaction {
 public:
  // REQUIRES: the connection outlives the transaction.
  explicit PgTransaction(PgConnection& connection);
  ~PgTransaction();
  PgTransaction(const PgTransaction&) = delete;
  PgTransaction& operator=(const PgTransaction&) = delete;

  // The BEGIN's outcome.
  const Status& begun() const { return begun_; }
  Status commit();

 private:
  PgConnection& connection_;
  Status begun_;
  bool open_ = false;
};

}  // namespace vorn::queue

#endif  // VORN_QUEUE_POSTGRES_CONNECTION_H_
