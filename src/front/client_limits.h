#pragma once
// What one browser may hold of the front: how long it may take to send a request, and how many
// connections (and TLS handshakes) the front holds at once, in all and per client address.

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace msup::front {

// A request head must arrive whole within this, counted from its first byte (for a
// connection's first request, from the connection's start, after a TLS handshake). A browser
// sends its head in one write; nginx allows the same (client_header_timeout).
inline constexpr auto kDefaultHeaderTimeout = std::chrono::seconds(60);
// A request body must keep moving: no read waits longer than this for its next bytes, so that
// a slow but moving upload lives and a stalled one ends (nginx's client_body_timeout).
inline constexpr auto kDefaultBodyTimeout = std::chrono::seconds(60);
// A kept-alive connection waits this long for its next request, then is closed (nginx's
// keepalive_timeout; browsers open a new connection when theirs was closed).
inline constexpr auto kDefaultIdleTimeout = std::chrono::seconds(75);

// How long a browser may take, each step on its own.
struct ReadDeadlines {
  std::chrono::steady_clock::duration header = kDefaultHeaderTimeout;
  std::chrono::steady_clock::duration body = kDefaultBodyTimeout;
  std::chrono::steady_clock::duration idle = kDefaultIdleTimeout;
};

// Without a limit on descriptors (Windows), or where it allows more, the front holds at most
// this many browser connections: 20,000 idle ones take well under 200 MiB (bench/memory_bench.sh),
// a hundred times what a box of game servers is visited by.
inline constexpr size_t kMaxConnectionsCeiling = 20000;
// TLS handshakes under way at once (each costs about 100 KB until it completes or its bound
// passes); a handshake on loopback or a LAN takes milliseconds, so only a flood fills this.
inline constexpr size_t kMaxHandshakes = 256;

// The descriptors kept out of the browsers' reach, for supervision (restarting instances, their
// health polls and pipes), the instances' connections of idle pools and temporary files: a
// quarter of the limit, at least 256.
uint64_t DescriptorReserve(uint64_t open_file_limit);

// The connections the front holds by default under `open_file_limit` (nullopt: none): each
// browser connection may hold a connection to an instance as well, so half of what the reserve
// leaves, at most kMaxConnectionsCeiling, at least 1.
size_t DefaultMaxConnections(std::optional<uint64_t> open_file_limit);

// The share of `total` that one client address may hold: a sixteenth, at least 32 (a browser
// opens about six connections to a site; a few dozen people behind one address share it), at
// most `total`.
size_t ShareOf(size_t total);

// The key under which a client address is counted: an IPv4 address (also one mapped into IPv6)
// as itself, an IPv6 address by its /64 network, the part one subscriber is given.
std::string ClientKey(const boost::asio::ip::address& address);

// Counts what the front holds (connections, handshakes), in all and per client key, against a
// limit for each. Safe for concurrent use (one lock around a map lookup).
class AdmissionCounter {
 public:
  enum class Refusal { kNone, kTotal, kShare };

  // Holds one admitted unit until destroyed. Move-only.
  class Slot {
   public:
    Slot() = default;
    ~Slot();
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&& other) noexcept;
    explicit operator bool() const { return counter_ != nullptr; }

   private:
    friend class AdmissionCounter;
    struct State;
    std::shared_ptr<State> counter_;
    std::string key_;
  };

  AdmissionCounter(size_t total, size_t per_key);

  // Takes a slot under `key` into `slot`, or says which limit refused it (and leaves `slot`).
  Refusal TryTake(const std::string& key, Slot& slot);
  // Held right now, in all and under `key`.
  size_t Held() const;
  size_t HeldBy(const std::string& key) const;
  size_t Total() const;
  size_t PerKey() const;

 private:
  std::shared_ptr<Slot::State> state_;
};

// Logs refused connections at error level: the first at once, then at most one line per
// interval saying how many were refused since. Safe for concurrent use.
class RefusalLog {
 public:
  explicit RefusalLog(std::string message) : message_(std::move(message)) {}
  // One more refused, for the reason `why` (the field `error` when a line is written).
  void Refused(std::string_view why);

 private:
  static constexpr auto kInterval = std::chrono::seconds(10);
  const std::string message_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point last_{};  // Guarded by mu_.
  uint64_t since_last_ = 0;                       // Guarded by mu_.
};

}  // namespace msup::front
