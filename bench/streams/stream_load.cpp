/*
 * Sends blocks on a fixed timetable from one thread and records when each was due, sent and
 * answered. streamBlocks() builds a Generator, whose run() alternates between sending all blocks
 * now due and waiting in epoll for replies or writable sockets, then drains. A broken connection
 * is taken out while the others go on. summarizeBlocks() later turns the records into counts and
 * percentiles for a time window, so one run can be examined over several windows.
 */
#include "bench/streams/stream_load.h"

#include <sys/epoll.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <deque>

namespace brellow::bench {

namespace {

// User plus system time of the calling thread alone, so the load of other threads in the process
// is left out.
double threadCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The streaming state of one connection.
struct Lane {
  WsClient* client = nullptr;
  ConnectionRun* out = nullptr;
  // Indexes rather than pointers, because `blocks` may outgrow its reservation and move.
  std::deque<std::size_t> waiting;  // indexes into out->blocks of blocks awaiting replies
  bool writing = false;             // EPOLLOUT is asked for
  bool broken = false;              // out of the epoll set; due blocks are skipped
};

// The generator's loop, on the thread that runs streamBlocks().
class Generator {
 public:
  Generator(const std::vector<WsClient*>& clients, const std::vector<unsigned char>& block,
            const StreamPlan& plan, StreamRun& run)
      : block_(block), plan_(plan), lanes_(clients.size()) {
    run.connections.assign(clients.size(), ConnectionRun());
    // Reserving up front avoids reallocation while streaming. A 1 s plan with the default period
    // gives 93 + 2 = 95 entries. The maximum with 0 keeps an end before the start from turning
    // into a huge size.
    const std::size_t expected = plan.sendEndNs == INT64_MAX
                                     ? 4096
                                     : static_cast<std::size_t>(std::max<std::int64_t>(
                                           0, (plan.sendEndNs - plan.startNs) / plan.periodNs + 2));
    for (std::size_t i = 0; i < clients.size(); ++i) {
      lanes_[i].client = clients[i];
      // This pointer stays valid only while run.connections is not resized, so its size is set
      // once, above.
      lanes_[i].out = &run.connections[i];
      lanes_[i].out->blocks.reserve(expected);
    }
  }

  ~Generator() {
    if (epoll_ >= 0) close(epoll_);
  }

  void run(const std::atomic<bool>* stop) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    const std::size_t n = lanes_.size();
    epoll_event event{};
    event.events = EPOLLIN;
    for (std::size_t i = 0; i < n; ++i) {
      event.data.u64 = i;
      if (lanes_[i].client->failed() ||
          epoll_ctl(epoll_, EPOLL_CTL_ADD, lanes_[i].client->fd(), &event) != 0)
        breakLane(i);
    }

    std::uint64_t slot = 0;  // the next due block over all connections, round robin
    // With no clients nothing is sent, which also keeps `slot % n` and dueNs() from dividing by
    // zero.
    bool sending = n > 0;
    std::int64_t drainEnd = sending ? 0 : nowNs();
    epoll_event events[64];
    for (;;) {
      std::int64_t now = nowNs();
      if (sending) {
        // Sends every overdue block, not just one, so a late wake-up is caught up with. Due times
        // stay on the plan, and the delay shows up as sentNs - dueNs.
        for (;;) {
          const std::int64_t due = dueNs(slot);
          // Tested before the due time, so the drain starts right after the last send instead of
          // waiting for sendEndNs. Relaxed order is enough because the flag guards no other data
          // here.
          if ((stop && stop->load(std::memory_order_relaxed)) || due >= plan_.sendEndNs) {
            sending = false;
            drainEnd = now + plan_.drainNs;
            break;
          }
          if (due > now) break;
          sendBlock(static_cast<std::size_t>(slot % n), due);
          ++slot;
          now = nowNs();
        }
      }
      if (!sending && (inFlight_ == 0 || now >= drainEnd)) break;

      // Sleeps until the next due block at the latest (nanosecond time-out), and never more
      // than 50 ms, so that `stop` is looked at.
      const std::int64_t wait =
          std::clamp<std::int64_t>((sending ? dueNs(slot) : drainEnd) - now, 0, 50'000'000);
      // The 50 ms limit above keeps the wait below one second, so the seconds field can stay 0.
      const timespec timeout{0, static_cast<long>(wait)};
      const int ready = epoll_pwait2(epoll_, events, 64, &timeout, nullptr);
      for (int k = 0; k < ready; ++k) {
        const std::size_t i = static_cast<std::size_t>(events[k].data.u64);
        if (lanes_[i].broken) continue;
        if ((events[k].events & EPOLLOUT) != 0) {
          if (!lanes_[i].client->flush()) {
            breakLane(i);
            continue;
          }
          watchWrites(i);
        }
        // Hang-ups and errors also go through receiveOn(), which takes the replies already
        // received before it breaks the lane.
        if ((events[k].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) receiveOn(i);
      }
    }
  }

 private:
  // When block `slot` (round robin over the connections) is due: connection slot % n sends
  // every period, (slot % n) / n of a period after connection 0.
  std::int64_t dueNs(std::uint64_t slot) const {
    const std::uint64_t n = lanes_.size();
    // Counted from the start, so rounding never accumulates. With 8 connections and the default
    // period, slot 11 is connection 3's second block: 10'666'667 + 3 * 10'666'667 / 8 = 14'666'667
    // ns after the start.
    return plan_.startNs + static_cast<std::int64_t>(slot / n) * plan_.periodNs +
           static_cast<std::int64_t>((slot % n) * static_cast<std::uint64_t>(plan_.periodNs) / n);
  }

  void sendBlock(std::size_t i, std::int64_t due) {
    Lane& lane = lanes_[i];
    BlockRecord record;
    record.dueNs = due;
    // A skipped block is still recorded, with sentNs at -1, so the statistics see the gap. At the
    // default period, 200 waiting blocks are about 2.1 s of audio.
    if (lane.broken || lane.waiting.size() >= plan_.maxInFlight) {
      ++lane.out->skipped;
      lane.out->blocks.push_back(record);
      return;
    }
    // Taken before queueing, so time spent in the client's output buffer is part of the round
    // trip.
    record.sentNs = nowNs();
    lane.out->blocks.push_back(record);
    lane.waiting.push_back(lane.out->blocks.size() - 1);
    ++inFlight_;
    lane.client->queueBinary(block_.data(), block_.size());
    if (!lane.client->flush()) {
      breakLane(i);
      return;
    }
    watchWrites(i);
  }

  void receiveOn(std::size_t i) {
    Lane& lane = lanes_[i];
    const bool open = lane.client->receive();
    const std::int64_t now = nowNs();  // every reply completed by this read arrived now
    WsMessage message;
    while (lane.client->nextMessage(message)) {
      if (!message.binary) {
        ++lane.out->textMessages;
        continue;
      }
      if (lane.waiting.empty()) {
        ++lane.out->strayReplies;
        continue;
      }
      // Replies are matched by order alone: each binary message answers the oldest waiting block,
      // and one of the wrong size still does so.
      lane.out->blocks[lane.waiting.front()].repliedNs = now;
      lane.waiting.pop_front();
      --inFlight_;
      if (message.size != block_.size()) ++lane.out->badReplies;
    }
    if (!open || lane.client->failed() || !lane.client->flush()) {  // flush: queued pongs
      breakLane(i);
      return;
    }
    watchWrites(i);
  }

  // Asks epoll for writability exactly while the client has bytes waiting to go out.
  void watchWrites(std::size_t i) {
    Lane& lane = lanes_[i];
    const bool want = lane.client->pendingOutput() > 0;
    // epoll is level-triggered here, so a permanent EPOLLOUT would wake the loop whenever the
    // socket had room. Comparing with the last state saves a system call when nothing changes.
    if (want == lane.writing) return;
    epoll_event event{};
    event.events = want ? EPOLLIN | EPOLLOUT : EPOLLIN;
    event.data.u64 = i;
    epoll_ctl(epoll_, EPOLL_CTL_MOD, lane.client->fd(), &event);
    lane.writing = want;
  }

  void breakLane(std::size_t i) {
    Lane& lane = lanes_[i];
    // Keeps the first error if the lane is broken again.
    if (lane.broken) return;
    lane.broken = true;
    lane.out->error = lane.client->failed() ? lane.client->error() : "cannot watch the socket";
    if (lane.client->fd() >= 0) epoll_ctl(epoll_, EPOLL_CTL_DEL, lane.client->fd(), nullptr);
    // Without this the drain would wait its full time for replies that cannot come.
    inFlight_ -= lane.waiting.size();  // they stay unanswered
    lane.waiting.clear();
  }

  // References to the caller's objects, which must outlive the generator.
  const std::vector<unsigned char>& block_;
  const StreamPlan& plan_;
  std::vector<Lane> lanes_;
  std::size_t inFlight_ = 0;  // blocks awaiting replies over all connections
  int epoll_ = -1;
};

}  // namespace

void streamBlocks(const std::vector<WsClient*>& clients, const std::vector<unsigned char>& block,
                  const StreamPlan& plan, const std::atomic<bool>* stop, StreamRun& run) {
  const double cpuBefore = threadCpuSeconds();
  Generator generator(clients, block, plan, run);
  generator.run(stop);
  run.generatorCpuSeconds = threadCpuSeconds() - cpuBefore;
  // Measured from the planned start, so time between the call and that start is not counted.
  run.wallSeconds = static_cast<double>(nowNs() - plan.startNs) / 1e9;
}

BlockStats summarizeBlocks(const StreamRun& run, std::int64_t fromNs, std::int64_t toNs,
                           std::int64_t lateAfterNs, bool inFlightToo) {
  BlockStats stats;
  std::vector<std::int64_t> trips;
  std::int64_t maxLag = 0;
  for (const ConnectionRun& connection : run.connections) {
    for (const BlockRecord& b : connection.blocks) {
      bool counted = b.dueNs >= fromNs && b.dueNs < toNs;
      // With fromNs at 100 ms, a block due at 90 ms counts if answered at 105 ms or never, but not
      // if answered at 95 ms. Earlier skipped blocks stay out.
      if (!counted && inFlightToo && b.dueNs < fromNs && b.sentNs >= 0)
        counted = b.repliedNs < 0 || b.repliedNs > fromNs;
      if (!counted) continue;
      ++stats.blocks;
      if (b.sentNs >= 0) maxLag = std::max(maxLag, b.sentNs - b.dueNs);
      // Such blocks count as late but have no round trip, so the percentiles cover answered blocks
      // only and heavy loss shows in `late`.
      if (b.sentNs < 0 || b.repliedNs < 0) {
        ++stats.unanswered;
        ++stats.late;
        continue;
      }
      const std::int64_t trip = b.repliedNs - b.sentNs;
      if (trip > lateAfterNs) ++stats.late;
      trips.push_back(trip);
    }
  }
  stats.maxLagMs = static_cast<double>(maxLag) / 1e6;
  // The counts and the lag are already set; the round-trip figures stay 0.
  if (trips.empty()) return stats;
  std::sort(trips.begin(), trips.end());
  // Nearest rank: the smallest round trip that at least that share of blocks did not exceed.
  const auto rank = [&](double share) {
    // For 150 round trips, share 0.99 gives ceil(148.5) = 149, the entry at index 148. The clamp
    // keeps the rank within 1 and the number of trips.
    const auto index = static_cast<std::size_t>(std::ceil(share * trips.size()));
    return static_cast<double>(trips[std::clamp<std::size_t>(index, 1, trips.size()) - 1]) / 1e6;
  };
  stats.p50Ms = rank(0.50);
  stats.p99Ms = rank(0.99);
  stats.maxMs = static_cast<double>(trips.back()) / 1e6;
  return stats;
}

}  // namespace brellow::bench
