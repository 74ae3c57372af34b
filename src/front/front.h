#pragma once
// The web front: one HTTP or HTTPS listener that forwards each browser to its instance.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "core/control.h"
#include "core/name_registry.h"
#include "core/server.h"
#include "front/client_limits.h"
#include "front/spool_budget.h"
#include "front/status/access.h"
#include "util/error.h"

namespace msup::front {

struct FrontOptions {
  std::string hostname;     // host:port; an empty host listens on all interfaces
  std::string session_key;  // signs the current-server cookie
  bool tls = false;
  std::string cert_path;
  std::string key_path;
  // Event loops that serve the connections, each on a thread of its own with its own
  // connection pools (at least one); and the threads that parse pages, shared by every loop.
  unsigned event_loops = 1;
  unsigned page_threads = 1;
  // The bytes that request and answer bodies may keep in temporary files together, and how the
  // free space of the temporary folder is read (see SpoolBudget).
  uint64_t spool_budget = kDefaultSpoolBudget;
  SpoolBudget::SpaceProbe space_probe = platform::TempFolderSpace;
  // The part of spool_budget that the bodies of one client address may hold; 0: a quarter.
  uint64_t spool_client_share = 0;
  // How long a browser may take to send a request (servers.yml front.*_timeout).
  ReadDeadlines deadlines = {};
  // Browser connections held at once, in all and per client address (ClientKey); further ones
  // are closed at once. 0: DefaultMaxConnections of the open-file limit, and ShareOf that.
  size_t max_connections = 0;
  size_t max_connections_per_address = 0;
  // TLS handshakes under way at once (per client address: ShareOf this); further TLS
  // connections are closed at once.
  size_t max_handshakes = kMaxHandshakes;
  // Who may read the status paths (kStatusPrefix); loopback clients by default.
  StatusAccess status_access = StatusAccess();
  // Called once by Serve, when the front has its TLS context (if any) and begins accepting.
  std::function<void()> on_serving = nullptr;
  // The switcher is rendered from the instances' latest health answers, which the health
  // monitor keeps current, instead of polling every instance for each page (PageStep).
  bool switcher_from_monitor = false;
  // What the status token's actions on instances and updates ask (ControlActions); null: they
  // are refused. Must outlive the front.
  core::Control* control = nullptr;
  // With TLS, how often the certificate and key files are looked at for a change (servers.yml
  // front.certificate_check); a changed pair is loaded for the connections that follow.
  std::chrono::steady_clock::duration certificate_check = std::chrono::seconds(60);
};

// One listener on the executor given to Listen, which hands each accepted connection in turn
// to one of the front's own event loops; a connection and the proxies it uses stay on that loop.
// The front makes the one temporary-file budget of all its loops.
// Where sockets cannot move between event loops (Wine), the front has no loops of its own and
// serves every connection on a strand of the listener's executor.
class Front {
 public:
  // Opens the listener on options.hostname (the error means "Could not start HTTP server")
  // and starts the event loops. `servers` and `names` must outlive the front; destroying the
  // front stops its loops.
  static Result<std::unique_ptr<Front>> Listen(boost::asio::any_io_executor executor,
                                               const core::InstanceList& servers,
                                               const core::NameRegistry& names,
                                               FrontOptions options);
  virtual ~Front() = default;
  // Serves until serving fails and returns that failure (with TLS, a certificate or key that
  // cannot be loaded fails at once; later, a pair that does not load keeps the one in use).
  virtual boost::asio::awaitable<Error> Serve() = 0;
  // The listener's local address, "ip:port" (the port the system chose for port 0).
  virtual std::string Address() const = 0;
};

}  // namespace msup::front
