#include "queue/spool/kept_aside.h"

#include <cerrno>
#include <cstring>

#include "queue/spool/files.h"
#include "queue/spool/listed_element.h"
#include "queue/spool/request_notes.h"
#include "queue/spool/spool.h"
#include "queue/spool/spool_cancel.h"
#include "queue/spool/spool_layout.h"
#include "queue/spool/spool_post.h"

namespace vorn::queue {

namespace {

// Removes what is left of a directory a request was kept aside in once its
// element is out: the server's notes of the request. A directory that
// keeps them is no longer listed, having no element.
Status remove_aside_notes(FileSystem& fs, const std::string& area, const std::string& name) {
  const std::string directory = join_path(area, name);
  for (const char* note : {"reason", "recorded"}) fs.unlink(join_path(directory, note));
  fs.remove_directory(directory);
  return sync_directory(fs, area);
}

// Removes the directory a request was kept aside in, its element first:
// of two removals of one request, only one removes the element. An element
// that is a directory (one set aside as such) goes only when empty.
// *taken_out is false when another removal won.
Status remove_aside_directory(FileSystem& fs, const std::string& area, const std::string& name,
                              bool* taken_out) {
  const std::string element = join_path(join_path(area, name), "element");
  int error_number = fs.unlink(element);
  if (error_number == EISDIR) error_number = fs.remove_directory(element);
  *taken_out = error_number == 0;
  if (error_number == ENOENT) return {};
  if (error_number != 0) return status_from_errno("cannot remove", element, error_number);
  return remove_aside_notes(fs, area, name);
}

constexpr char kClaimedMeanwhile[] = "another client has reposted or discarded it meanwhile";

// Where a repost's claim took a kept-aside element: out of <area>/<name>/
// into the temporary area, so that no other repost or discard finds it.
struct AsideClaim {
  std::string area;
  std::string name;
  std::string claimed;  // "" until claimed
  std::string element() const { return join_path(join_path(area, name), "element"); }
};

// Claims the element kept aside under one of id's names: a rename, which
// of two reposts (or a repost and a discard's unlink) exactly one wins.
Status claim_aside(FileSystem& fs, const std::string& queue_directory, const std::string& id,
                   AsideClaim* claim) {
  for (SpoolArea area : kKeptAsideAreas) {
    for (const std::string& name : names_for_request(id)) {
      *claim = {area_path(queue_directory, area), name, ""};
      const std::string claimed = join_path(area_path(queue_directory, SpoolArea::kTemporary), temporary_name());
      const int error_number = fs.rename(claim->element(), claimed);
      if (error_number == ENOENT) continue;
      if (error_number != 0) return status_from_errno("cannot take out", claim->element(), error_number);
      claim->claimed = claimed;
      return {};
    }
  }
  return {kErrorFileNotFound, kClaimedMeanwhile};
}

// What becomes of a claimed element once the post is known: back in place
// when nothing was posted, else gone with its notes. Returns "" or a warning.
std::string settle_claim(FileSystem& fs, const AsideClaim& claim, PostResult posted) {
  if (claim.claimed.empty()) return "";
  if (posted == PostResult::kNotPosted) {
    const int error_number = fs.rename(claim.claimed, claim.element());
    if (error_number == 0) return "";
    return "it is kept aside no more (" + claim.claimed + " holds it): " + std::strerror(error_number);
  }
  fs.unlink(claim.claimed);
  const Status removed = remove_aside_notes(fs, claim.area, claim.name);
  return removed.ok() ? "" : "its notes are still kept aside: " + removed.message;
}

// The request kept aside under one of the names of `id`, taken out of the
// kept-aside areas; *removed is what it held. kNotAside when none is.
DiscardResult take_out_aside(FileSystem& fs, const std::string& queue_directory, const std::string& id,
                             ListedRequest* removed, Status* status) {
  *status = {};
  for (SpoolArea area : kKeptAsideAreas) {
    for (const std::string& name : names_for_request(id)) {
      if (!read_aside(fs, queue_directory, area, name, removed)) continue;
      bool taken_out = false;
      *status = remove_aside_directory(fs, area_path(queue_directory, area), name, &taken_out);
      if (taken_out) return DiscardResult::kDiscarded;
      if (!status->ok()) return DiscardResult::kFailed;
    }
  }
  return DiscardResult::kNotAside;
}

}  // namespace

DiscardResult discard_request(const std::string& queue_directory, const std::string& id, Status* status,
                              FileSystem& fs) {
  ListedRequest removed;
  const DiscardResult result = take_out_aside(fs, queue_directory, id, &removed, status);
  if (result == DiscardResult::kDiscarded) {
    retire_removed_request(fs, queue_directory, removed, HistoryOutcome::kDiscarded, status);
  }
  return result;
}

void repost_kept_aside(const std::string& queue_directory, const std::string& id, const JobRequest& request,
                       uint8_t priority, RepostOutcome* outcome, FileSystem& fs) {
  AsideClaim claim;
  outcome->post = post_request_claiming(
      queue_directory, request, priority, [&] { return claim_aside(fs, queue_directory, id, &claim); }, fs);
  outcome->reason = settle_claim(fs, claim, outcome->post.result);
  if (outcome->post.result != PostResult::kNotPosted) {
    forget_request_notes(queue_directory, id, fs);
    return;
  }
  const bool lost = claim.claimed.empty() && outcome->post.status.message == kClaimedMeanwhile;
  outcome->result = lost ? RepostResult::kSpent : RepostResult::kFailed;
  if (lost) outcome->reason = kClaimedMeanwhile;
}

}  // namespace vorn::queue
