/*
 * Loads libpq at run time and binds the functions used from it into one table of pointers, so that
 * the program starts without the library. The first call of either accessor does the loading, and
 * its outcome, good or bad, is kept for the process. load_libpq reports a failure; libpq() does
 * not, so load_libpq must have succeeded before anything is called through it.
 */
#include "queue/postgres/libpq.h"

#include <dlfcn.h>

#include <cstring>
#include <string>

namespace vorn::queue {

namespace {

constexpr const char kLibrary[] = "libpq.so.5";

struct Loaded {
  Libpq functions{};
  std::string failure;  // empty once every function is bound
};

// dlsym gives an object pointer; its bits are the function's address.
template <typename Function>
bool bind(void* library, const char* name, Function* function, std::string* failure) {
  // A null symbol counts as missing, since a null function pointer could not be called.
  void* symbol = dlsym(library, name);
  if (symbol == nullptr) {
    *failure = std::string(kLibrary) + " has no " + name;
    return false;
  }
  // The copy of the bits holds only if both kinds of pointer have the same size, so a platform
  // where they differ fails to compile.
  static_assert(sizeof symbol == sizeof *function);
  std::memcpy(function, &symbol, sizeof *function);
  return true;
}

Loaded load() {
  Loaded loaded;
  // RTLD_NOW makes unresolved symbols fail here instead of at a later call; RTLD_LOCAL keeps the
  // library's symbols out of the lookups of libraries loaded afterwards.
  void* library = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    // dlerror may return null, and building a string from that would be undefined, hence the
    // fallback to the library's name.
    const char* why = dlerror();
    loaded.failure = std::string("queues in a database need libpq: ") + (why != nullptr ? why : kLibrary);
    return loaded;
  }
  Libpq& f = loaded.functions;
  std::string& failure = loaded.failure;
  // The chain stops at the first missing function, so failure names that one and the pointers
  // after it stay null.
  const bool bound =
      bind(library, "PQconnectdbParams", &f.connectdb_params, &failure) &&
      bind(library, "PQconninfoParse", &f.conninfo_parse, &failure) &&
      bind(library, "PQconninfoFree", &f.conninfo_free, &failure) &&
      bind(library, "PQsetNoticeProcessor", &f.set_notice_processor, &failure) &&
      bind(library, "PQstatus", &f.status, &failure) &&
      bind(library, "PQerrorMessage", &f.error_message, &failure) &&
      bind(library, "PQfinish", &f.finish, &failure) && bind(library, "PQsocket", &f.socket, &failure) &&
      bind(library, "PQbackendPID", &f.backend_pid, &failure) &&
      bind(library, "PQexecParams", &f.exec_params, &failure) &&
      bind(library, "PQprepare", &f.prepare, &failure) &&
      bind(library, "PQexecPrepared", &f.exec_prepared, &failure) && bind(library, "PQexec", &f.exec, &failure) &&
      bind(library, "PQresultStatus", &f.result_status, &failure) &&
      bind(library, "PQresultErrorField", &f.result_error_field, &failure) &&
      bind(library, "PQclear", &f.clear, &failure) && bind(library, "PQntuples", &f.ntuples, &failure) &&
      bind(library, "PQgetisnull", &f.getisnull, &failure) &&
      bind(library, "PQgetvalue", &f.getvalue, &failure) &&
      bind(library, "PQgetlength", &f.getlength, &failure) &&
      bind(library, "PQunescapeBytea", &f.unescape_bytea, &failure) &&
      bind(library, "PQfreemem", &f.freemem, &failure) &&
      bind(library, "PQconsumeInput", &f.consume_input, &failure) &&
      bind(library, "PQnotifies", &f.notifies, &failure);
  // The library stays loaded for the process: its functions are used to the end.
  if (!bound && failure.empty()) failure = std::string(kLibrary) + " cannot be used";
  return loaded;
}

const Loaded& loaded() {
  // The language runs this initialisation once, even with several threads calling at the same
  // time. A failed load is not tried again, so a library installed later needs a restart.
  static const Loaded library = load();
  return library;
}

}  // namespace

const Libpq* load_libpq(Status* status) {
  const Loaded& library = loaded();
  // On success *status is left untouched, and the pointer stays valid because the table is static.
  if (library.failure.empty()) return &library.functions;
  *status = {kErrorFileNotFound, library.failure};
  return nullptr;
}

const Libpq& libpq() { return loaded().functions; }

}  // namespace vorn::queue
