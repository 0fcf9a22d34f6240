// libpq, loaded when a queue in a database is first used rather than linked
// in: linked, it and the libraries it needs in turn would cost every start
// of vorn and vornd several milliseconds, a database or not.
#ifndef VORN_QUEUE_POSTGRES_LIBPQ_H_
#define VORN_QUEUE_POSTGRES_LIBPQ_H_

#include <libpq-fe.h>

#include "queue/status.h"

namespace vorn::queue {

// The functions of libpq this backend calls.
struct Libpq {
  decltype(&PQconnectdbParams) connectdb_params;
  decltype(&PQconninfoParse) conninfo_parse;
  decltype(&PQconninfoFree) conninfo_free;
  decltype(&PQsetNoticeProcessor) set_notice_processor;
  decltype(&PQstatus) status;
  decltype(&PQerrorMessage) error_message;
  decltype(&PQfinish) finish;
  decltype(&PQsocket) socket;
  decltype(&PQbackendPID) backend_pid;
  decltype(&PQexecParams) exec_params;
  decltype(&PQprepare) prepare;
  decltype(&PQexecPrepared) exec_prepared;
  decltype(&PQexec) exec;
  decltype(&PQresultStatus) result_status;
  decltype(&PQresultErrorField) result_error_field;
  decltype(&PQclear) clear;
  decltype(&PQntuples) ntuples;
  decltype(&PQgetisnull) getisnull;
  decltype(&PQgetvalue) getvalue;
  decltype(&PQgetlength) getlength;
  decltype(&PQunescapeBytea) unescape_bytea;
  decltype(&PQfreemem) freemem;
  decltype(&PQconsumeInput) consume_input;
  decltype(&PQnotifies) notifies;
};

// Loads libpq.so.5 the first time it is asked (once for the process). Null,
// with *status saying why, when it is not installed or lacks a function.
const Libpq* load_libpq(Status* status);

// The loaded library. REQUIRES: load_libpq succeeded.
const Libpq& libpq();

}  // namespace vorn::queue

#endif  // VORN_QUEUE_POSTGRES_LIBPQ_H_
