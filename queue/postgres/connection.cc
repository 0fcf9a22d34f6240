#include "queue/postgres/connection.h"


#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>

#include "queue/postgres/libpq.h"

namespace vorn::queue {

namespace {

// libpq's messages run over several lines, indented with tabs; a message
// here is one line with single blanks.
std::string one_line(const char* text) {
  std::string line;
  for (const char* c = text != nullptr ? text : ""; *c != '\0'; ++c) {
    const bool blank = *c == '\n' || *c == '\r' || *c == '\t' || *c == ' ';
    if (!blank) {
      line += *c;
    } else if (!line.empty() && line.back() != ' ') {
      line += ' ';
    }
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line.empty() ? "no reason given" : line;
}

// Permission problems read as such; every other failure of the database is
// a failed write of the queue, as a spool's failing disk would be.
ApiResult result_for_state(const char* state) {
  if (state != nullptr && std::string_view(state) == "42501") return kErrorAccessDenied;
  return kErrorWriteFault;
}

}  // namespace

std::chrono::seconds seconds_from_environment(const char* name, std::chrono::seconds fallback) {
  const char* setting = std::getenv(name);
  if (setting == nullptr || *setting == '\0') return fallback;
  char* end = nullptr;
  const long long seconds = std::strtoll(setting, &end, 10);
  return *end == '\0' && seconds >= 0 ? std::chrono::seconds(seconds) : fallback;
}

PgParam text_param(std::string text) { return {std::move(text), false}; }

PgParam number_param(int64_t number) { return {std::to_string(number), false}; }

PgParam bytes_param(const void* data, std::size_t size) {
  return {std::string(static_cast<const char*>(data), size), true};
}

PgResult::PgResult(pg_result* result) : result_(result) {}

PgResult::~PgResult() {
  if (result_ != nullptr) libpq().clear(result_);
}

PgResult::PgResult(PgResult&& other) noexcept : result_(std::exchange(other.result_, nullptr)) {}

PgResult& PgResult::operator=(PgResult&& other) noexcept {
  if (this != &other) {
    if (result_ != nullptr) libpq().clear(result_);
    result_ = std::exchange(other.result_, nullptr);
  }
  return *this;
}

int PgResult::rows() const { return result_ == nullptr ? 0 : libpq().ntuples(result_); }

bool PgResult::is_null(int row, int column) const {
  return result_ == nullptr || libpq().getisnull(result_, row, column) != 0;
}

std::string PgResult::text(int row, int column) const {
  if (is_null(row, column)) return "";
  return std::string(libpq().getvalue(result_, row, column),
                     static_cast<std::size_t>(libpq().getlength(result_, row, column)));
}

int64_t PgResult::number(int row, int column, int64_t fallback) const {
  const std::string value = text(row, column);
  if (value.empty()) return fallback;
  char* end = nullptr;
  const long long parsed = std::strtoll(value.c_str(), &end, 10);
  return *end == '\0' ? parsed : fallback;
}

std::string PgResult::bytes(int row, int column) const {
  if (is_null(row, column)) return "";
  std::size_t size = 0;
  unsigned char* raw = libpq().unescape_bytea(
      reinterpret_cast<const unsigned char*>(libpq().getvalue(result_, row, column)), &size);
  if (raw == nullptr) return "";
  std::string value(reinterpret_cast<const char*>(raw), size);
  libpq().freemem(raw);
  return value;
}

PgConnection::PgConnection() = default;

// The library quotes what it could not read of the URI (a password with a
// stray '%', say) back in its messages.
std::string PgConnection::shown(const char* text) const { return masked_text(one_line(text), passwords_); }

// Not printed by libpq on the console: a message from the database outside
// any statement (the session ended by an operator, say) is kept to explain
// the failure that follows.
void PgConnection::keep_notice(void* connection, const char* message) {
  PgConnection* self = static_cast<PgConnection*>(connection);
  self->last_notice_ = self->shown(message);
}

PgConnection::~PgConnection() { disconnect(); }

void PgConnection::disconnect() {
  if (connection_ != nullptr) libpq().finish(connection_);
  connection_ = nullptr;
  last_notice_.clear();
  kept_.clear();
}

bool PgConnection::connected() const { return connection_ != nullptr && !lost(); }

Status PgConnection::connect(const std::string& uri, const char* application) {
  disconnect();
  masked_ = masked_uri(uri);
  passwords_ = uri_passwords(uri);
  Status loaded;
  if (load_libpq(&loaded) == nullptr) return loaded;
  // A URI the library cannot read is a wrong setting, which no later try
  // mends: told apart from a database out of reach.
  char* unreadable = nullptr;
  PQconninfoOption* options = libpq().conninfo_parse(uri.c_str(), &unreadable);
  if (options == nullptr) {
    Status status{kErrorInvalidParameter, "cannot read " + masked_ + ": " +
                                              (unreadable != nullptr ? shown(unreadable) : "no reason given")};
    if (unreadable != nullptr) libpq().freemem(unreadable);
    return status;
  }
  libpq().conninfo_free(options);
  // Defaults first: whatever the URI says after them wins. Keepalives find a
  // cut network while the session is idle, the user timeout while a
  // statement's data goes unanswered.
  const char* const keywords[] = {"connect_timeout",  "keepalives_idle",  "keepalives_interval",
                                  "keepalives_count", "tcp_user_timeout", "fallback_application_name",
                                  "dbname",           nullptr};
  // A dead peer is found within about 11 s idle (5 s, then 3 probes 2 s
  // apart), and within 10 s of unanswered data.
  const char* const values[] = {"10", "5", "2", "3", "10000", application, uri.c_str(), nullptr};
  connection_ = libpq().connectdb_params(keywords, values, 1);
  if (connection_ == nullptr) return {kErrorNotEnoughMemory, "cannot connect to " + masked_};
  libpq().set_notice_processor(connection_, keep_notice, this);
  if (libpq().status(connection_) != CONNECTION_OK) {
    Status status{kErrorWriteFault,
                  "cannot connect to " + masked_ + ": " + shown(libpq().error_message(connection_))};
    disconnect();
    return status;
  }
  return {};
}

bool PgConnection::lost() const {
  return connection_ == nullptr || libpq().status(connection_) == CONNECTION_BAD;
}

int PgConnection::socket() const { return connection_ == nullptr ? -1 : libpq().socket(connection_); }

int PgConnection::backend_pid() const {
  return connection_ == nullptr ? 0 : libpq().backend_pid(connection_);
}

namespace {

// The parameters in the arrays libpq takes; points into params.
struct ParamArrays {
  explicit ParamArrays(const std::vector<PgParam>& params) {
    for (const PgParam& param : params) {
      values.push_back(param.value.data());
      lengths.push_back(static_cast<int>(param.value.size()));
      formats.push_back(param.binary ? 1 : 0);
    }
  }
  int count() const { return static_cast<int>(values.size()); }
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
};

}  // namespace

Status PgConnection::run(const char* sql, const std::vector<PgParam>& params, PgResult* result) {
  if (connection_ == nullptr) return {kErrorInvalidHandle, "not connected to " + masked_};
  const ParamArrays arrays(params);
  return checked(libpq().exec_params(connection_, sql, arrays.count(), nullptr, arrays.values.data(),
                                     arrays.lengths.data(), arrays.formats.data(), 0),
                 result);
}

Status PgConnection::kept_name(const char* sql, int params, std::string* name) {
  auto kept = std::find(kept_.begin(), kept_.end(), sql);
  *name = "vorn_" + std::to_string(kept - kept_.begin());
  if (kept != kept_.end()) return {};
  Status status = checked(libpq().prepare(connection_, name->c_str(), sql, params, nullptr), nullptr);
  if (status.ok()) kept_.emplace_back(sql);
  return status;
}

Status PgConnection::run_kept(const char* sql, const std::vector<PgParam>& params, PgResult* result) {
  if (connection_ == nullptr) return {kErrorInvalidHandle, "not connected to " + masked_};
  const ParamArrays arrays(params);
  std::string name;
  Status status = kept_name(sql, arrays.count(), &name);
  if (!status.ok()) return status;
  return checked(libpq().exec_prepared(connection_, name.c_str(), arrays.count(), arrays.values.data(),
                                       arrays.lengths.data(), arrays.formats.data(), 0),
                 result);
}

Status PgConnection::run_script(const char* sql) {
  if (connection_ == nullptr) return {kErrorInvalidHandle, "not connected to " + masked_};
  return checked(libpq().exec(connection_, sql), nullptr);
}

Status PgConnection::checked(pg_result* raw, PgResult* result) const {
  PgResult answer(raw);
  const ExecStatusType state = libpq().result_status(raw);
  if (state == PGRES_COMMAND_OK || state == PGRES_TUPLES_OK) {
    if (result != nullptr) *result = std::move(answer);
    return {};
  }
  // The primary message alone: the statement's text and position would
  // only repeat what this program sent.
  const char* message = raw != nullptr ? libpq().result_error_field(raw, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  if (message == nullptr) message = libpq().error_message(connection_);
  const char* sqlstate = raw != nullptr ? libpq().result_error_field(raw, PG_DIAG_SQLSTATE) : nullptr;
  if (sqlstate != nullptr && std::string_view(sqlstate) == kRefusalState) return {kErrorNotPermitted, shown(message)};
  return {result_for_state(sqlstate), "database " + masked_ + ": " + shown(message)};
}

Status PgConnection::take_notifications(std::vector<std::string>* payloads) {
  payloads->clear();
  if (connection_ == nullptr || libpq().consume_input(connection_) == 0) {
    const std::string why = last_notice_.empty() ? shown(libpq().error_message(connection_)) : last_notice_;
    return {kErrorWriteFault, "lost the connection to " + masked_ + ": " + why};
  }
  while (PGnotify* notify = libpq().notifies(connection_)) {
    payloads->emplace_back(notify->extra != nullptr ? notify->extra : "");
    libpq().freemem(notify);
  }
  return {};
}

PgTransaction::PgTransaction(PgConnection& connection) : connection_(connection) {
  // Every transaction here carries a promise (a record, a removal, the
  // layout): its commit waits for the disk whatever the session's default.
  begun_ = connection_.run_script("BEGIN; SET LOCAL synchronous_commit TO on");
  open_ = begun_.ok();
}

PgTransaction::~PgTransaction() {
  // A rollback that fails leaves the transaction to end with the session,
  // which rolls it back all the same.
  if (open_ && !connection_.lost()) static_cast<void>(connection_.run("ROLLBACK"));
}

Status PgTransaction::commit() {
  if (!open_) return begun_;
  open_ = false;
  return connection_.run("COMMIT");
}

}  // namespace vorn::queue
