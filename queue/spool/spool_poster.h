// Who posted a spool element: the owner of its file, as the kernel set it
// when the poster made the file. Nothing the element says counts.
#ifndef VORN_QUEUE_SPOOL_SPOOL_POSTER_H_
#define VORN_QUEUE_SPOOL_SPOOL_POSTER_H_

#include <sys/types.h>

#include "queue/store.h"

namespace vorn::queue {

// The poster with this uid: its name from the password database ("" when
// it has none), and whether it is an operator of the spool
// (is_spool_operator: root, the user this process runs as, or a member of
// the operators group).
Poster spool_poster(uid_t uid);

}  // namespace vorn::queue

#endif  // VORN_QUEUE_SPOOL_SPOOL_POSTER_H_
