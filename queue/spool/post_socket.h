// Posting through the running server: <queue>/post.sock, a Unix stream
// socket the server listens on while it serves the queue (post_listener.h).
// One post a connection: the server greets ("ready\n"), the poster sends
// one message (post_message), the server answers with one line once the
// post is durable (post_answer). A poster that finds no socket it can
// trust, or no greeting at once, posts its own file as before and loses
// nothing: it sent nothing. Once sent, the post is the server's to answer.
#ifndef VORN_QUEUE_SPOOL_POST_SOCKET_H_
#define VORN_QUEUE_SPOOL_POST_SOCKET_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "queue/job_request.h"
#include "queue/queue_client.h"
#include "queue/spool/file_system.h"
#include "queue/status.h"

namespace vorn::queue {

inline constexpr char kPostSocketName[] = "post.sock";
inline constexpr char kPostGreeting[] = "ready\n";

// What a poster sends: a tag and version, the priority, the element.
inline constexpr std::size_t kPostMessageBytes = 8 + sizeof(JobRequest);
std::string post_message(const JobRequest& request, uint8_t priority);
// False for bytes that are no post message.
bool parse_post_message(std::string_view bytes, JobRequest* request, uint8_t* priority);

// The server's answer line to a post: "posted N ID\n" (N its short id),
// "unknown N ID TEXT\n" (placed, but not known to survive a crash),
// "refused TEXT\n", or "closing\n" (the server stops and did nothing with
// it: the poster posts its own file).
std::string post_answer(const PostOutcome& outcome);
inline constexpr char kClosingAnswer[] = "closing\n";

// Posts through the queue's server when one listens there: true with
// *outcome as the server answered (or kUnknown when it never did). False
// when the poster must post its own file: no socket, one that is no
// socket, a link, not of the queue's owner (this user, or root on a team's
// spool) or open to others, a connect refused, a peer that is not the
// socket's owner, or no greeting within greeting_patience.
bool post_through_server(const std::string& queue_directory, const JobRequest& request, uint8_t priority,
                         FileSystem& fs, PostOutcome* outcome,
                         std::chrono::milliseconds greeting_patience = std::chrono::milliseconds(500));

}  // namespace vorn::queue

#endif  // VORN_QUEUE_SPOOL_POST_SOCKET_H_
