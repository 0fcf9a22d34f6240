// The client's face of the database backend (schema.cc describes the
// tables): one queue number's rows, as a poster sees them.
#ifndef VORN_QUEUE_POSTGRES_POSTGRES_CLIENT_H_
#define VORN_QUEUE_POSTGRES_POSTGRES_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "queue/postgres/connection.h"
#include "queue/store.h"

namespace vorn::queue {

class PostgresClient : public QueueClient {
 public:
  // REQUIRES: connection is connected to uri, a database whose schema
  // check_schema accepted; queue in 1..255. A session lost under a look
  // or a wait (a restart, a failover) is connected again for at most
  // patience, with the server's growing pause between tries; a post, a
  // cancel or any other change is never tried again.
  PostgresClient(std::unique_ptr<PgConnection> connection, std::string uri, int queue,
                 std::chrono::seconds patience);

  // One transaction: the request is posted only once it is committed, and
  // its server is notified in the same commit.
  PostOutcome post(const JobRequest& request, uint8_t priority) override;
  Status list(QueueListing* listing) override;
  Status count_waiting(std::size_t* count) override;
  CancelResult cancel(const std::string& id, Status* status) override;
  // Looks at pg_locks only: it takes no lock of its own.
  bool is_served() override;
  Status read_history(std::size_t newest, HistoryReading* reading) override;
  // From the output table (output_rows.h).
  OutputResult read_output(const std::string& id, uint64_t offset, OutputReading* reading,
                           Status* status) override;
  // LISTEN on the channel every row of output notifies (output_rows.h).
  Status wait_for_output(const std::string& id) override;
  Status find_request(const std::string& id, RequestWhereabouts* where) override;
  // A row of vornd.held_queues (schema.cc).
  Status set_held(bool held, bool* changed) override;
  Status is_held(bool* held) override;
  MoveResult move(const std::string& id, uint8_t priority, Status* status) override;
  // LISTEN on the channel every change of the queue's rows and history
  // notifies (schema.cc).
  Status wait_for_change(int timeout_ms) override;
  RepostOutcome repost(const std::string& id) override;
  // The row removed and the record added in one transaction.
  DiscardResult discard(const std::string& id, Status* status) override;
  // The conditions go in the row's after and after_ok (schema.cc).
  PostOutcome post_when(const JobRequest& request, uint8_t priority, const PostConditions& conditions) override;
  // By the number column of the rows, then of the history.
  Status find_short_id(uint64_t number, std::string* id) override;
  // Of this role's requests and records: the highest number.
  Status find_last_posted(std::string* id) override;
  // The session's role, which the database stamps on each post.
  std::string poster_name() override;

 private:
  // The state and poster of request id's row, "" when there is none.
  Status request_state(const std::string& id, std::string* state, std::string* poster);
  std::vector<PgParam> post_params(const JobRequest& request, uint8_t priority,
                                   const PostConditions& conditions = {}) const;
  PostOutcome post_outcome(const Status& status, const PgResult& posted) const;
  // LISTENs on channel at the first call, which returns at once; later ones
  // wait for a notification of this queue (on any channel listened to), at
  // most timeout_ms (-1: no limit).
  Status wait_for_notification(const char* channel, bool* listening, int timeout_ms);

  // Connects again after lost, LISTENing as before; a failing status once
  // the patience is spent.
  Status reconnect(const Status& lost);
  // look(), run again once connected again when the session was lost under it.
  template <typename Look>
  Status riding_out(Look look);

  std::unique_ptr<PgConnection> connection_;
  std::string uri_;
  int queue_;
  std::chrono::seconds patience_;
  bool listening_for_changes_ = false;
  bool listening_for_output_ = false;
};

// How long a client connects again after losing its session, unless
// VORN_RECONNECT_SECONDS says otherwise (0: not at all).
inline constexpr std::chrono::seconds kDefaultReconnectPatience{300};

// Connects to the database uri names and checks its schema (never making
// or changing it); null with *status saying why (the URI masked) when it
// cannot be used.
std::unique_ptr<QueueClient> open_postgres_client(const std::string& uri, unsigned queue,
                                                  Status* status);

}  // namespace vorn::queue

#endif  // VORN_QUEUE_POSTGRES_POSTGRES_CLIENT_H_
