#include "queue/spool/kept_aside.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>

#include "queue/spool/files.h"
#include "queue/spool/listed_element.h"
#include "queue/spool/request_notes.h"
#include "queue/spool/spool.h"
#include "queue/spool/spool_cancel.h"
#include "queue/spool/spool_layout.h"
#include "queue/spool/spool_post.h"
#include "queue/spool/team_spool.h"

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

// Claims the element kept aside as <area>/<name>, when it is there: a
// rename, which of two reposts (or a repost and a discard's unlink)
// exactly one wins. With owner given, only an element of owner's: another
// found there, set aside under that name since it was looked at, is put
// back. Unclaimed with no failure when there is none.
Status claim_at(FileSystem& fs, const std::string& queue_directory, SpoolArea area, const std::string& name,
                std::optional<uid_t> owner, AsideClaim* claim) {
  *claim = {area_path(queue_directory, area), name, ""};
  const std::string claimed = join_path(area_path(queue_directory, SpoolArea::kTemporary), temporary_name());
  const int error_number = fs.rename(claim->element(), claimed);
  if (error_number == ENOENT) return {};
  if (error_number != 0) return status_from_errno("cannot take out", claim->element(), error_number);
  struct stat info{};
  if (owner && (fs.lstat(claimed, &info) != 0 || info.st_uid != *owner)) {
    fs.rename(claimed, claim->element());
    return {};
  }
  claim->claimed = claimed;
  return {};
}

Status claimed_or_lost(const AsideClaim& claim, const Status& status) {
  return status.ok() && claim.claimed.empty() ? Status{kErrorFileNotFound, kClaimedMeanwhile} : status;
}

// Claims the element kept aside under one of id's names.
Status claim_aside(FileSystem& fs, const std::string& queue_directory, const std::string& id,
                   AsideClaim* claim) {
  for (SpoolArea area : kKeptAsideAreas) {
    for (const std::string& name : names_for_request(id)) {
      const Status status = claim_at(fs, queue_directory, area, name, std::nullopt, claim);
      if (!status.ok() || !claim->claimed.empty()) return status;
    }
  }
  return claimed_or_lost(*claim, {});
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

// Posts the request again once claim (given where to note what it
// claimed) has claimed the kept-aside one: as this user's own post, or
// with poster given, as that poster's.
void repost_claiming(const std::string& queue_directory, const std::string& id, const JobRequest& request,
                     uint8_t priority, std::optional<uid_t> poster, const std::function<Status(AsideClaim*)>& claim,
                     RepostOutcome* outcome, FileSystem& fs) {
  AsideClaim claimed;
  const auto claim_it = [&] { return claim(&claimed); };
  outcome->post = poster ? post_claiming_for(queue_directory, request, priority, *poster, claim_it, fs)
                         : post_request_claiming(queue_directory, request, priority, claim_it, fs);
  outcome->reason = settle_claim(fs, claimed, outcome->post.result);
  if (outcome->post.result != PostResult::kNotPosted) {
    forget_request_notes(queue_directory, id, fs);
    return;
  }
  const bool lost = claimed.claimed.empty() && outcome->post.status.message == kClaimedMeanwhile;
  outcome->result = lost ? RepostResult::kSpent : RepostResult::kFailed;
  if (lost) outcome->reason = kClaimedMeanwhile;
}

// Removes the request kept aside as <area>/<name>/ and records it as
// discarded; kNotAside when it is not there, or another removal won.
DiscardResult discard_at(FileSystem& fs, const std::string& queue_directory, SpoolArea area,
                         const std::string& name, Status* status) {
  *status = {};
  ListedRequest removed;
  if (!read_aside(fs, queue_directory, area, name, &removed)) return DiscardResult::kNotAside;
  bool taken_out = false;
  *status = remove_aside_directory(fs, area_path(queue_directory, area), name, &taken_out);
  if (!taken_out) return status->ok() ? DiscardResult::kNotAside : DiscardResult::kFailed;
  retire_removed_request(fs, queue_directory, removed, HistoryOutcome::kDiscarded, status);
  return DiscardResult::kDiscarded;
}

// Where a request is kept aside, and who posted it: its element's owner,
// whom the kernel set.
struct AsideSpot {
  SpoolArea area = SpoolArea::kInterrupted;
  std::string name;
  uid_t poster = 0;
  ListedRequest listed;
};

// The first place request id is kept aside in, as discard_request and
// repost_kept_aside look; false when there is none.
bool find_aside(FileSystem& fs, const std::string& queue_directory, const std::string& id, AsideSpot* spot) {
  for (SpoolArea area : kKeptAsideAreas) {
    for (const std::string& name : names_for_request(id)) {
      struct stat info{};
      const std::string element = join_path(join_path(area_path(queue_directory, area), name), "element");
      if (fs.lstat(element, &info) != 0 || !read_aside(fs, queue_directory, area, name, &spot->listed)) continue;
      spot->area = area;
      spot->name = name;
      spot->poster = info.st_uid;
      return true;
    }
  }
  return false;
}

// Whether asker may `verb` the request kept aside at spot: its poster or an
// operator. The kept-aside areas are root's alone, so what was looked at
// stays there for the caller, the server, to act on.
Status may_act_on_aside(const AsideSpot& spot, const std::string& id, uid_t asker, const char* verb) {
  if (asker == spot.poster || is_spool_operator(asker, geteuid())) return {};
  return {kErrorNotPermitted, others_request_refusal(id, user_name(spot.poster), verb)};
}

}  // namespace

DiscardResult discard_request(const std::string& queue_directory, const std::string& id, Status* status,
                              FileSystem& fs) {
  for (SpoolArea area : kKeptAsideAreas) {
    for (const std::string& name : names_for_request(id)) {
      const DiscardResult result = discard_at(fs, queue_directory, area, name, status);
      if (result != DiscardResult::kNotAside) return result;
    }
  }
  return DiscardResult::kNotAside;
}

void repost_kept_aside(const std::string& queue_directory, const std::string& id, const JobRequest& request,
                       uint8_t priority, RepostOutcome* outcome, FileSystem& fs) {
  repost_claiming(
      queue_directory, id, request, priority, std::nullopt,
      [&](AsideClaim* claim) { return claim_aside(fs, queue_directory, id, claim); }, outcome, fs);
}

DiscardResult discard_request_for(const std::string& queue_directory, const std::string& id, uid_t asker,
                                  Status* status, FileSystem& fs) {
  AsideSpot spot;
  if (!find_aside(fs, queue_directory, id, &spot)) {
    *status = {};
    return DiscardResult::kNotAside;
  }
  *status = may_act_on_aside(spot, id, asker, "discard");
  if (!status->ok()) return DiscardResult::kFailed;
  return discard_at(fs, queue_directory, spot.area, spot.name, status);
}

RepostOutcome repost_kept_aside_for(const std::string& queue_directory, const std::string& id, uid_t asker,
                                    FileSystem& fs) {
  AsideSpot spot;
  RepostOutcome lost;
  lost.result = RepostResult::kSpent;
  lost.reason = kClaimedMeanwhile;
  if (!find_aside(fs, queue_directory, id, &spot)) return lost;
  RepostPlan plan;
  plan.outcome.post.status = may_act_on_aside(spot, id, asker, "repost");
  if (!plan.outcome.post.status.ok()) return plan.outcome;
  RequestWhereabouts where;
  where.found = RequestWhereabouts::Found::kInQueue;
  where.listed = spot.listed;
  plan = plan_repost_at(where);
  if (plan.outcome.result != RepostResult::kReposted) return plan.outcome;
  repost_claiming(
      queue_directory, id, plan.request, plan.priority, spot.poster,
      [&](AsideClaim* claim) {
        return claimed_or_lost(*claim, claim_at(fs, queue_directory, spot.area, spot.name, spot.poster, claim));
      },
      &plan.outcome, fs);
  return plan.outcome;
}

}  // namespace vorn::queue
