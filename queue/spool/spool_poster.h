// Who posted a spool element: the owner of its file, as the kernel set it
// when the poster made the file. Nothing the element says counts.
#ifndef VORN_QUEUE_SPOOL_SPOOL_POSTER_H_
#define VORN_QUEUE_SPOOL_SPOOL_POSTER_H_

#include <sys/types.h>

#include "queue/store.h"

// The group whose members operate a team's spool besides root and the
// server's own user.
inline constexpr char kSpoolOperatorsGroup[] = "vornd-operators";

// The poster with this uid: its name from the password database ("" when
// it has none), and whether it is an operator: root, the user this process
// runs as, or a member of kSpoolOperatorsGroup.
Poster spool_poster(uid_t uid);

#endif  // VORN_QUEUE_SPOOL_SPOOL_POSTER_H_
