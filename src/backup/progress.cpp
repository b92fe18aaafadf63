/*
 * Keeps the state of a running backup behind one mutex, so that the thread doing the run can
 * update it while others take a consistent copy and serialise it to JSON.
 */
#include "backup/backup.h"

#include <boost/json.hpp>

namespace tallowmere::backup {

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const ProgressView& view) {
  out = boost::json::object{{"target", view.target},         {"started_at", view.started_at},
                            {"phase", view.phase},           {"blobs_done", view.blobs_done},
                            {"blobs_total", view.blobs_total}, {"bytes_done", view.bytes_done},
                            {"bytes_total", view.bytes_total}};
}

void Progress::Start(const std::string& target) {
  std::lock_guard lock(mu_);
  // Replacing the whole view drops the counts of the run before.
  view_ = ProgressView{.running = true, .target = target, .started_at = db::Now(), .phase = "database"};
}

void Progress::Phase(std::string_view phase) {
  std::lock_guard lock(mu_);
  view_.phase = std::string(phase);
}

void Progress::Totals(int64_t blobs, int64_t bytes) {
  std::lock_guard lock(mu_);
  view_.blobs_total = blobs;
  view_.bytes_total = bytes;
}

void Progress::Advance(int64_t bytes) {
  std::lock_guard lock(mu_);
  // Run's copy loop calls this for blobs already present or failed as well, so the count reaches
  // the total unless the run is stopped.
  ++view_.blobs_done;
  view_.bytes_done += bytes;
}

void Progress::Finish() {
  std::lock_guard lock(mu_);
  view_.running = false;
}

ProgressView Progress::View() const {
  std::lock_guard lock(mu_);
  return view_;
}

}  // namespace tallowmere::backup
