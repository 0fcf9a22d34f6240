// What vorn does with one request named by its id: STATUS=id (where it is),
// REPOST=id (post it again) and DISCARD=id (remove one kept aside). Each
// returns one of the exit codes of exit_codes.h; an id the queue does not
// know is refused.
#ifndef VORN_CLIENT_REQUEST_ACTIONS_H_
#define VORN_CLIENT_REQUEST_ACTIONS_H_

#include <iosfwd>
#include <string>

#include "client/arguments.h"
#include "queue/queue_client.h"

namespace vorn::client {

// One line saying where the request is (its id first, no line end):
// waiting and its place in line, taken or running since when and on which
// server, kept aside and why, or how it ended. served says whether a
// server holds the queue now, held whether it is held (so that no new job
// starts); "posted by" whoever posted it when that is not the store's
// poster_name(). REQUIRES: where.found is not kNowhere.
std::string describe_whereabouts(queue::QueueClient& store, const queue::RequestWhereabouts& where, bool served, bool held,
                                 int32_t queue);

// "1st", "2nd", "3rd", "4th", ... "11th", "21st".
std::string ordinal(std::size_t number);

// STATUS=id [JSON].
int show_request_status(queue::QueueClient& store, const ClientRequest& request, std::ostream& out,
                        std::ostream& err);

// REPOST=id: prints the new id as a post does, with a post's exit codes; a
// request that has not ended, is unknown or cannot be read is refused.
int repost_request(queue::QueueClient& store, const ClientRequest& request, std::ostream& out, std::ostream& err);

// DISCARD=id: a request not kept aside is refused with where it is.
int discard_request(queue::QueueClient& store, const ClientRequest& request, std::ostream& out, std::ostream& err);

}  // namespace vorn::client

#endif  // VORN_CLIENT_REQUEST_ACTIONS_H_
