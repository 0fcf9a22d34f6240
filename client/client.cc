/*
 * Carries one command line from its arguments to an exit code. run_client parses the arguments
 * into a ClientRequest, answers at once the actions that need no open queue, then opens the store,
 * has the ids in the request turned into long ones and hands both to run_action, which picks the
 * function that does the work. The id step changes the request in place, so it must come before
 * run_action. A step that fails writes its reason to err, and its exit code ends the run there.
 */
#include "client/client.h"

#include <memory>
#include <ostream>

#include "client/actions.h"
#include "client/arguments.h"
#include "client/exit_codes.h"
#include "client/output.h"
#include "client/request_actions.h"
#include "client/waiting.h"
#include "lib/file_io.h"
#include "lib/text_format.h"
#include "queue/backend.h"
#include "queue/queue_client.h"

namespace vorn::client {

using lib::current_directory;
using lib::escape_control_bytes;
using queue::QueueClient;
using queue::Status;
using queue::StoreChoice;
using queue::choose_store;
using queue::describe_store;
using queue::open_queue_client;
using queue::IdResult;
using queue::resolve_request_id;
using queue::unknown_id_text;

namespace {

// The ranges and defaults are typed by hand and repeat constants of arguments.h: PRTY up to 15 is
// kHighestElementPriority, PRTYC up to 4 is kHighestPriorityClass, and the latest 20 is
// kDefaultHistoryCount. A change to one of those must be made here too. The literals join into one
// string, so each line brings its own newline.
constexpr const char kHelpText[] =
    "vorn posts a command line to a vornd queue, lists what waits there, shows\n"
    "what has finished, cancels a request, holds or releases the queue, and\n"
    "shows what a job wrote.\n"
    "\n"
    "Syntax:\n"
    "\n"
    "vorn [QUEUE=queue#] [PRTY=prty] [PRTYC=prty class] [DIR=dir] [LOG=logfile]\n"
    "     [AFTER=id[,id...] | AFTEROK=id[,id...]] [AT=time] command line\n"
    "vorn [keywords] -- command line (every word after -- is the command line's)\n"
    "vorn [QUEUE=queue#] LIST [JSON]\n"
    "vorn [QUEUE=queue#] HISTORY [count|ALL] [JSON]\n"
    "vorn [QUEUE=queue#] COUNT\n"
    "vorn [QUEUE=queue#] WHERE\n"
    "vorn [QUEUE=queue#] CANCEL=id\n"
    "vorn [QUEUE=queue#] OUTPUT=id | FOLLOW=id\n"
    "vorn [QUEUE=queue#] STATUS=id [JSON]\n"
    "vorn [QUEUE=queue#] HOLD | RELEASE\n"
    "vorn [QUEUE=queue#] PRTY=prty MOVE=id\n"
    "vorn [QUEUE=queue#] WAIT=id | WAIT\n"
    "vorn [QUEUE=queue#] REPOST=id | DISCARD=id\n"
    "vorn [QUEUE=queue#] ::STOP | ::BEEP | ::CLS | ::NOP\n"
    "\n"
    "QUEUE    the number of the queue. Value: 1-255. Default: 1\n"
    "PRTY     the request's place in line. Value: 0-15, 15 first. Default: 0\n"
    "PRTYC    the priority class of the run: 1 idle, 2 regular, 3 time critical,\n"
    "         4 server; 0 keeps the server's own. Default: 0\n"
    "DIR      the directory the command runs in. Default: the current directory\n"
    "LOG      the job log file. Default: NUL (no job log)\n"
    "AFTER    the request waits until each request named has ended\n"
    "AFTEROK  the same, and runs only when each exited 0 (else it ends unrun)\n"
    "AT       the request waits until then: HH:MM (the next one), YYYY-MM-DD,\n"
    "         \"YYYY-MM-DD HH:MM\" or +minutes, in this zone's time\n"
    "LIST     shows the waiting requests in delivery order, and those kept aside;\n"
    "         printed as it is read, so any depth takes little memory\n"
    "HISTORY  shows the latest finished requests and how they ended, newest\n"
    "         last. Default: the latest 20\n"
    "JSON     after LIST or HISTORY: one JSON object per line (see vorn(1))\n"
    "COUNT    prints the number of waiting requests\n"
    "WHERE    says where the queue is kept: the spool directory or the database\n"
    "CANCEL   removes a waiting request, by the id vorn printed when posting it;\n"
    "         of one the server has taken, it has the server end its job (SIGTERM,\n"
    "         SIGKILL after 10 s) or not start it\n"
    "OUTPUT   prints what a request's job has written so far, as it wrote it\n"
    "FOLLOW   prints a request's output as it comes, waiting while it waits, and\n"
    "         ends when its job ends, with the job's exit status (128+n for\n"
    "         signal n, 125 when it ended without one)\n"
    "STATUS   says where a request is: waiting (its place in line), taken or\n"
    "         running (since when, on which server), kept aside (why), or how it\n"
    "         ended; JSON after it: one JSON object (see vorn(1))\n"
    "HOLD     holds the queue: it takes posts, and its server finishes the running\n"
    "         job and starts no new one until RELEASE; kept through restarts\n"
    "RELEASE  lets the server of a held queue start jobs again\n"
    "MOVE     gives a waiting request the priority PRTY; it keeps its id and its\n"
    "         place among the requests of that priority by the time it was posted\n"
    "WAIT     WAIT=id waits until the request has ended and exits with its job's\n"
    "         exit status (128+n for signal n; 125 when it ended without one, as\n"
    "         standard error says); WAIT alone waits until nothing waits or runs\n"
    "REPOST   posts again a request kept aside or ended, with the same command,\n"
    "         directory, log, class and priority; prints the new id\n"
    "DISCARD  removes a request kept aside, recording it as discarded\n"
    "\n"
    "An id is the short id vorn printed when posting (42), the long one\n"
    "(ff-18f2d7c1d9a75f3f-22228), or last: the newest request you posted.\n"
    "\n"
    "Keywords come before the command line and are written in any case. The\n"
    "command line is the rest of the arguments, joined with single blanks. A\n"
    "first word that misspells a keyword (HISTROY, CANCLE=), or a keyword that\n"
    "takes a value written without its '=' (CANCEL id), is refused.\n"
    "\n"
    "Exit codes: 0 done, 1 refused (nothing was posted), 2 the spool cannot be used,\n"
    "3 a post whose outcome cannot be known (see vorn(1)); WAIT=id and FOLLOW as\n"
    "above, a 1 or 2 of vorn's own saying so on standard error (STATUS=id JSON\n"
    "tells for sure).\n"
    "The spool is $VORND_SPOOL, else $XDG_STATE_HOME/vornd, else ~/.local/state/vornd.\n";

constexpr const char kVersionText[] = "vorn Version 1.10\n";

int run_action(QueueClient& store, const ClientRequest& request, std::ostream& out, std::ostream& err) {
  switch (request.action) {
    case ClientAction::kList:
      return list_queue(store, request, out, err);
    case ClientAction::kHistory:
      return show_queue_history(store, request, out, err);
    case ClientAction::kCount:
      return count_queue(store, request, out, err);
    case ClientAction::kCancel:
      return cancel_request(store, request, out, err);
    case ClientAction::kOutput:
      return show_output(store, request, out, err);
    case ClientAction::kFollow:
      return follow_output(store, request, out, err);
    case ClientAction::kStatus:
      return show_request_status(store, request, out, err);
    case ClientAction::kHold:
    case ClientAction::kRelease:
      return hold_queue(store, request, out, err);
    case ClientAction::kMove:
      return move_request(store, request, out, err);
    case ClientAction::kWait:
      return wait_for_one_request(store, request, out, err);
    case ClientAction::kWaitAll:
      return wait_until_drained(store, request, out, err);
    case ClientAction::kRepost:
      return repost_request(store, request, out, err);
    case ClientAction::kDiscard:
      return discard_request(store, request, out, err);
    // kPost ends here, and so would any action that has no case above. A new ClientAction
    // therefore needs a case of its own, or an answer in run_client as kHelp, kVersion and kWhere
    // have, or its line would be handed to post_command.
    default:
      return post_command(store, request, out, err);
  }
}

// A short id or `last` becomes the long id it names before any action
// looks at it, so that every keyword that takes an id takes them.
int resolve_short_ids(QueueClient& store, ClientRequest* request, std::ostream& err) {
  // The ids are reached through pointers so that the long form replaces the typed one inside the
  // request itself. The ids in after are not among them and stay as typed.
  for (std::string* id : {&request->cancel_id, &request->move_id, &request->request_id}) {
    if (id->empty()) continue;
    std::string resolved;
    Status status;
    // The result goes into a separate string and reaches the request only on success, so both
    // failure messages still show the id as it was typed.
    switch (resolve_request_id(store, *id, &resolved, &status)) {
      case IdResult::kResolved:
        *id = resolved;
        break;
      case IdResult::kUnknown:
        err << "vorn: queue " << request->queue << ": " << unknown_id_text(*id) << "\n";
        return kExitRefused;
      // The lookup itself failed, which does not tell whether the id exists, so the exit code is 2
      // and not the 1 of an unknown id, and status carries the reason.
      case IdResult::kFailed:
        err << "vorn: cannot look for " << escape_control_bytes(*id) << " in queue " << request->queue << ": "
            << status.message << "\n";
        return kExitSpoolUnusable;
    }
  }
  return kExitDone;
}

}  // namespace

int run_client(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
  ClientRequest request;
  // An empty string means the line was accepted. A refusal returns before any store is opened, so
  // nothing can have been posted.
  std::string problem = parse_client_arguments(arguments, current_directory(), &request);
  if (!problem.empty()) {
    err << "vorn: " << problem << "\n";
    return kExitRefused;
  }
  // Help, version and WHERE are answered before open_queue_client is called, so they still work
  // where the spool or database cannot be used.
  if (request.action == ClientAction::kHelp) {
    out << kHelpText;
    return kExitDone;
  }
  if (request.action == ClientAction::kVersion) {
    out << kVersionText;
    return kExitDone;
  }
  // Describes the store that would be chosen without opening it, so the answer does not show that
  // the place can be used.
  if (request.action == ClientAction::kWhere) {
    out << "queue " << request.queue << ": " << describe_store(choose_store()) << "\n";
    return kExitDone;
  }
  Status status;
  // The unique_ptr owns the client until run_client returns; the functions below only borrow it by
  // reference. A null pointer means failure, and status then says why.
  std::unique_ptr<QueueClient> store = open_queue_client(static_cast<unsigned>(request.queue), &status);
  if (store == nullptr) {
    err << "vorn: the " << (choose_store().kind == StoreChoice::Kind::kDatabase ? "database" : "spool")
        << " cannot be used: " << status.message << "\n";
    return kExitSpoolUnusable;
  }
  // kExitDone means go on here, not finished. Any other code has already been explained on err and
  // is returned with no further message. After CANCEL=42, for instance, request.cancel_id holds
  // the long id of request 42 from here on.
  const int resolved = resolve_short_ids(*store, &request, err);
  if (resolved != kExitDone) return resolved;
  // The action's code is passed on as it is, so WAIT=id can give values beyond vorn's own, such as
  // 137 (128 + 9) for a job ended by signal 9.
  return run_action(*store, request, out, err);
}

}  // namespace vorn::client
