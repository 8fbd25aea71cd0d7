/*
 * Measures WebSocket echo latency and throughput over several connections at once.
 * measureRoundTrips() gives each connection a thread and its own ConnectionRun; after warming up
 * they meet at a shared latch, so that their timed parts overlap. The records are read once the
 * threads have been joined, and an error in one connection fails the whole measurement.
 * summarize() then pools the results of several runs, and audioBlockMessage() builds a payload to
 * send.
 */
#include "bench/net/round_trip_client.h"

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cmath>
#include <cstring>
#include <latch>
#include <mutex>
#include <thread>

namespace brellow::bench {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct ConnectionRun {
  std::vector<double> latenciesUs;
  Clock::time_point start;
  Clock::time_point end;
  std::string error;
};

// One connection's whole life on its own thread. `ready` is counted down once warmed up (or
// failed), so that all connections start timing together.
void runConnection(const RoundTripOptions& options, std::latch& ready, ConnectionRun& run) {
  // Whether this thread has counted down the latch, which it must do exactly once: a failure
  // during warm-up that skipped it would leave the other connections waiting for ever.
  bool counted = false;
  auto fail = [&](const std::string& what, const beast::error_code& ec) {
    run.error = what + ": " + ec.message();
    if (!counted) ready.count_down();
  };
  asio::io_context ioc;
  beast::error_code ec;
  tcp::socket socket(ioc);
  socket.connect(tcp::endpoint(asio::ip::make_address(options.host, ec), options.port), ec);
  if (ec) return fail("connect", ec);
  socket.set_option(tcp::no_delay(true));
  websocket::stream<tcp::socket> ws(std::move(socket));
  ws.auto_fragment(false);
  // A client masks its payload through this buffer, so it is made larger than the message: 4104
  // bytes give 4120, and 100 bytes give the minimum of 4096.
  ws.write_buffer_bytes(std::max<std::size_t>(options.message.size() + 16, 4096));
  ws.read_message_max(0);
  ws.binary(true);
  ws.handshake(options.host + ":" + std::to_string(options.port), "/", ec);
  if (ec) return fail("handshake", ec);

  beast::flat_buffer buffer;
  auto roundTrip = [&]() -> bool {
    ws.write(asio::buffer(options.message), ec);
    if (ec) {
      fail("write", ec);
      return false;
    }
    ws.read(buffer, ec);
    if (ec) {
      fail("read", ec);
      return false;
    }
    if (!ws.got_binary() || buffer.size() != options.message.size()) {
      run.error = "answer of " + std::to_string(buffer.size()) + " bytes (" +
                  (ws.got_binary() ? "binary" : "text") + ") to a binary message of " +
                  std::to_string(options.message.size());
      // fail() is not used because ec holds no error here, so the latch is counted down directly.
      if (!counted) ready.count_down();
      return false;
    }
    buffer.consume(buffer.size());
    return true;
  };

  for (int i = 0; i < options.warmupPerConnection; ++i) {
    if (!roundTrip()) return;
  }
  counted = true;
  ready.arrive_and_wait();

  // Reserved before the clock starts, so that no reallocation falls into the timed part.
  run.latenciesUs.reserve(static_cast<std::size_t>(options.messagesPerConnection));
  run.start = Clock::now();
  for (int i = 0; i < options.messagesPerConnection; ++i) {
    auto sent = Clock::now();
    if (!roundTrip()) return;
    auto answered = Clock::now();
    run.latenciesUs.push_back(std::chrono::duration<double, std::micro>(answered - sent).count());
  }
  run.end = Clock::now();
  ws.close(websocket::close_code::normal, ec);
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  // Nearest rank, counted from 1: for p = 0.99 and 10 values it is ceil(9.9) = 10, index 9; the
  // median of 5 values is rank 3, index 2.
  auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size())));
  return sorted[std::min(sorted.size() - 1, rank == 0 ? 0 : rank - 1)];
}

}  // namespace

bool measureRoundTrips(const RoundTripOptions& options, RoundTripResult& result,
                       std::string& error) {
  std::vector<ConnectionRun> runs(static_cast<std::size_t>(options.connections));
  std::latch ready(options.connections);
  std::vector<std::thread> threads;
  for (auto& run : runs) {
    threads.emplace_back([&options, &ready, &run] { runConnection(options, ready, run); });
  }
  for (auto& t : threads) t.join();

  result = RoundTripResult();
  Clock::time_point first = Clock::time_point::max();
  Clock::time_point last = Clock::time_point::min();
  for (const auto& run : runs) {
    if (!run.error.empty()) {
      error = "ws://" + options.host + ":" + std::to_string(options.port) + ": " + run.error;
      return false;
    }
    result.latenciesUs.insert(result.latenciesUs.end(), run.latenciesUs.begin(),
                              run.latenciesUs.end());
    // The time runs from the earliest start to the latest end: connections covering 0 to 2 s and
    // 0.1 to 2.3 s give 2.3 s.
    first = std::min(first, run.start);
    last = std::max(last, run.end);
  }
  result.messages = result.latenciesUs.size();
  result.seconds = std::chrono::duration<double>(last - first).count();
  return true;
}

RoundTripSummary summarize(const std::vector<RoundTripResult>& runs) {
  std::vector<double> all;
  double seconds = 0;
  std::size_t messages = 0;
  for (const auto& run : runs) {
    all.insert(all.end(), run.latenciesUs.begin(), run.latenciesUs.end());
    seconds += run.seconds;
    messages += run.messages;
  }
  std::sort(all.begin(), all.end());
  RoundTripSummary summary;
  summary.p50Us = percentile(all, 0.50);
  summary.p99Us = percentile(all, 0.99);
  summary.maxUs = all.empty() ? 0 : all.back();
  // Total messages over total time: 1000 in 0.5 s and 1000 in 1.5 s give 1000 a second, not the
  // mean of the two rates.
  summary.messagesPerSecond = seconds > 0 ? static_cast<double>(messages) / seconds : 0;
  return summary;
}

std::vector<unsigned char> audioBlockMessage(std::uint32_t frames, std::uint32_t channels) {
  std::vector<unsigned char> message(8 + std::size_t{frames} * channels * sizeof(float));
  for (int i = 0; i < 4; ++i) {
    // Little-endian whatever the host's byte order: 512 frames become the bytes 0, 2, 0, 0.
    message[i] = static_cast<unsigned char>(frames >> (8 * i));
    message[4 + i] = static_cast<unsigned char>(channels >> (8 * i));
  }
  for (std::uint32_t c = 0; c < channels; ++c) {
    for (std::uint32_t f = 0; f < frames; ++f) {
      float sample =
          0.25f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(f) / 48000.0f);
      // Each channel's samples are stored together, one channel after the other: with 512 frames,
      // frame 3 of channel 1 is at byte 8 + 515 * 4 = 2068.
      std::memcpy(message.data() + 8 + (std::size_t{c} * frames + f) * sizeof(float), &sample,
                  sizeof sample);
    }
  }
  return message;
}

}  // namespace brellow::bench
