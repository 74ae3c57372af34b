// The stand-in instance program: a small race-server web manager that honours the supervisor's
// instance-program contract. Tests and the demo copy it into instance folders as racedesk.exe.
//
// At start it appends its pid to starts.log, reads the optional control file standin.json, and
// serves plain HTTP on http.hostname of config.yml. An interrupt or a termination request
// (SIGINT or SIGTERM; on Windows the console's Ctrl+C or Ctrl+Break) appends the pid to
// interrupted.log and ends it with status 0 (or after stop_delay_ms, with interrupt_exit_status).
// With "crash_on_restart" in the control file, every start after the first (starts.log already
// lists one) ends at once with the exit status. hang_after_ms and fault_after_ms make it hang or
// crash. An event.json beside it (written and changed by a test while it runs) replaces the
// control file's event state in its health check and pages.

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "control.h"
#include "instance.h"
#include "listen_address.h"
#include "platform/descriptors.h"
#include "platform/interrupt.h"
#include "platform/this_process.h"
#include "server.h"
#include "util/log.h"

namespace net = boost::asio;
using net::ip::tcp;

namespace msup::standin {
namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// Writes `text` and a line feed to `stream` at once.
void SayLine(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

// Writes 100-byte lines to standard output at `mb_per_s` megabytes a second, in slices of 10 ms,
// until `stop` is set; on a thread of its own, so that the health check keeps answering.
void WriteFast(int64_t mb_per_s, const std::atomic<bool>& stop) {
  constexpr auto kSlice = std::chrono::milliseconds(10);
  // Lines of 100 bytes per slice: mb_per_s * 10^6 bytes a second, a hundredth of it per slice.
  const size_t per_slice = static_cast<size_t>(mb_per_s) * 1000000 / 100 / 100;
  std::string block;
  for (size_t i = 0; i < per_slice; ++i) {
    std::string line = "fast output line " + std::to_string(i);
    line.resize(99, '.');
    block += line;
    block += '\n';
  }
  auto next = std::chrono::steady_clock::now();
  while (!stop) {
    if (std::fwrite(block.data(), 1, block.size(), stdout) != block.size()) return;
    std::fflush(stdout);
    next += kSlice;
    std::this_thread::sleep_until(next);
  }
}

std::string EndpointText(const tcp::endpoint& endpoint) {
  std::ostringstream text;
  text << endpoint;
  return text.str();
}

// Opens the port after the control file's listen delay, then serves. A failure to listen ends
// the program with status 1.
net::awaitable<void> Listen(tcp::endpoint endpoint, const Instance& instance, int& exit_status) {
  auto executor = co_await net::this_coro::executor;
  if (instance.control().listen_delay_ms > 0) {
    net::steady_timer delay(executor,
                            std::chrono::milliseconds(instance.control().listen_delay_ms));
    co_await delay.async_wait(kTuple);
  }
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    log::Fatal("Could not listen", {{"address", EndpointText(endpoint)}, {"error", ec.message()}});
    exit_status = 1;
    static_cast<net::io_context&>(executor.context()).stop();
    co_return;
  }
  log::Info("Stand-in listening",
            {{"address", EndpointText(endpoint)}, {"server_id", instance.server_id()}});
  co_await Serve(std::move(acceptor), instance);
}

int Run() {
  // Log lines end with a line feed alone on every platform, as the supervisor's own do.
  platform::EnsureStandardDescriptors();
  std::optional<Instance> instance;  // outlives the io_context and every coroutine on it
  net::io_context ioc(1);
  int exit_status = 0;

  // Read before the watch below, which uses the stop knobs; read again (with its failure
  // reported) once starts.log is written.
  auto early_control = ReadControlFile("standin.json");
  const int64_t stop_delay_ms = early_control ? early_control->stop_delay_ms : 0;
  const int interrupt_exit_status =
      early_control ? static_cast<int>(early_control->interrupt_exit_status) : 0;
  net::steady_timer stop_timer(ioc);
  // Installed first, so that an interrupt during start-up is already recorded.
  platform::WatchInterruptOrTermination(ioc.get_executor(), [&] {
    if (auto logged = AppendPidLine("interrupted.log"); !logged) {
      log::Error("Could not write interrupted.log", {{"error", logged.error().message()}});
    }
    exit_status = interrupt_exit_status;
    if (stop_delay_ms <= 0) {
      ioc.stop();
      return;
    }
    log::Info("Stand-in stops slowly as asked", {{"delay_ms", std::to_string(stop_delay_ms)}});
    stop_timer.expires_after(std::chrono::milliseconds(stop_delay_ms));
    stop_timer.async_wait([&](boost::system::error_code) { ioc.stop(); });
  });

  std::error_code size_ec;
  const bool started_before = std::filesystem::file_size("starts.log", size_ec) > 0 && !size_ec;
  if (auto logged = AppendPidLine("starts.log"); !logged) {
    log::Error("Could not write starts.log", {{"error", logged.error().message()}});
  }
  auto control = ReadControlFile("standin.json");
  if (!control) {
    log::Fatal("Could not read standin.json", {{"error", control.error().message()}});
    return 1;
  }
  if (control->crash_on_restart && started_before) {
    log::Error("Stand-in crashes on restart as asked",
               {{"status", std::to_string(control->exit_status)}});
    return control->exit_status;
  }
  if (!control->env_file.empty()) {
    if (auto written = WriteEnvironment(control->env_file); !written) {
      log::Error("Could not write the environment file", {{"error", written.error().message()}});
    }
  }
  auto server_id = LoadOrMakeServerId("standin_server_id");
  if (!server_id) {
    log::Fatal("Could not read standin_server_id", {{"error", server_id.error().message()}});
    return 1;
  }
  auto hostname = ReadHostname("config.yml");
  if (!hostname) {
    log::Fatal("Could not read config.yml file", {{"error", hostname.error().message()}});
    return 1;
  }
  auto endpoint = ResolveHostname(*hostname);
  if (!endpoint) {
    log::Fatal("Could not resolve http.hostname", {{"error", endpoint.error().message()}});
    return 1;
  }

  instance.emplace(*control, *server_id, endpoint->port(), MaxClientsOverrideFromEnvironment());
  log::Info("Stand-in started", {{"pid", std::to_string(platform::CurrentProcessId())},
                                 {"server_name", instance->ServerName()}});

  if (!control->say.empty()) SayLine(stdout, control->say);
  if (control->long_line_bytes > 0) {
    SayLine(stdout, std::string(static_cast<size_t>(control->long_line_bytes), 'L'));
  }
  std::atomic<bool> stop_writing{false};
  std::thread writer;
  if (control->write_mb_per_s > 0) {
    writer = std::thread(WriteFast, control->write_mb_per_s, std::cref(stop_writing));
  }

  net::steady_timer exit_timer(ioc);
  if (control->exit_after_ms) {
    exit_timer.expires_after(std::chrono::milliseconds(*control->exit_after_ms));
    exit_timer.async_wait([&](boost::system::error_code ec) {
      if (ec) return;
      log::Info("Stand-in exits as asked", {{"status", std::to_string(control->exit_status)}});
      if (!control->say_before_exit.empty()) SayLine(stderr, control->say_before_exit);
      exit_status = control->exit_status;
      ioc.stop();
    });
  }
  net::steady_timer hang_timer(ioc);
  if (control->hang_after_ms) {
    hang_timer.expires_after(std::chrono::milliseconds(*control->hang_after_ms));
    hang_timer.async_wait([](boost::system::error_code ec) {
      if (ec) return;
      log::Info("Stand-in hangs as asked");
      // The only thread stops here: nothing is answered or handled any more.
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    });
  }
  net::steady_timer fault_timer(ioc);
  if (control->fault_after_ms) {
    fault_timer.expires_after(std::chrono::milliseconds(*control->fault_after_ms));
    fault_timer.async_wait([](boost::system::error_code ec) {
      if (ec) return;
      log::Info("Stand-in crashes as asked");
      std::fflush(nullptr);
      volatile int* nowhere = nullptr;
      *nowhere = 1;  // an access violation nobody handles
    });
  }
  net::co_spawn(ioc, Listen(*endpoint, *instance, exit_status), net::detached);
  ioc.run();
  stop_writing = true;
  if (writer.joinable()) writer.join();
  return exit_status;
}

}  // namespace
}  // namespace msup::standin

int main() { return msup::standin::Run(); }
