#pragma once
// Instance lists for the rewriting tests: each instance is a fake HTTP server that answers
// /healthcheck.json with a given record, or an address where nothing listens.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/health_polls.h"
#include "core/healthcheck.h"
#include "core/server.h"
#include "support/fake_instance.h"
#include "support/run_blocking.h"

namespace msup::front {

inline core::HealthCheckResponse Health(std::string id, std::string name, bool in_progress = false,
                                        int64_t drivers = 0) {
  core::HealthCheckResponse h;
  h.OK = true;
  h.ServerID = std::move(id);
  h.ServerName = std::move(name);
  h.EventInProgress = in_progress;
  h.NumConnectedDrivers = drivers;
  return h;
}

class Instances {
 public:
  // An instance whose health check answers `health`.
  void Add(const core::HealthCheckResponse& health) {
    nlohmann::json body = {{"OK", health.OK},
                           {"ServerName", health.ServerName},
                           {"ServerID", health.ServerID},
                           {"EventInProgress", health.EventInProgress},
                           {"EventIsChampionship", health.EventIsChampionship},
                           {"EventIsRaceWeekend", health.EventIsRaceWeekend},
                           {"EventIsPractice", health.EventIsPractice},
                           {"NumConnectedDrivers", health.NumConnectedDrivers}};
    AddAnswering(boost::beast::http::status::ok, "application/json", body.dump());
  }

  // An instance whose health check answers with this status, type and body.
  void AddAnswering(boost::beast::http::status status, std::string content_type, std::string body) {
    auto fake =
        std::make_unique<testing::FakeInstance>(status, std::move(content_type), std::move(body));
    Push(fake->Address());
    fakes_.push_back(std::move(fake));
  }

  // An instance that refuses connections: a fake that was started and stopped again.
  void AddDown() {
    std::string address;
    {
      testing::FakeInstance gone(boost::beast::http::status::ok, "application/json", "{}");
      address = gone.Address();
    }
    Push(address);
    fakes_.push_back(nullptr);
  }

  const core::InstanceList& List() const { return servers_; }
  // The names their polls registered.
  const core::NameRegistry& Names() const { return names_; }
  // Health checks answered by instance `i` so far (0 for one that is down).
  int Polls(size_t i) const { return fakes_[i] ? fakes_[i]->RequestCount() : 0; }
  // The fake behind instance `i` (not one that is down).
  testing::FakeInstance& Fake(size_t i) { return *fakes_[i]; }

  // The test's event loop and its health polls, as the front has one per loop.
  boost::asio::io_context& Loop() { return loop_; }
  core::HealthPolls& LoopPolls() { return polls_; }
  // Runs `task` on the test's event loop until it ends.
  template <class T>
  T Run(boost::asio::awaitable<T> task) {
    return testing::RunOn(loop_, std::move(task));
  }

 private:
  void Push(const std::string& address) {
    auto server =
        core::NewServer(parked_.get_executor(),
                        {static_cast<int64_t>(servers_.size()), {}, "http://" + address}, names_);
    ASSERT_TRUE(server) << server.error().message();
    servers_.push_back(std::move(*server));
  }

  // Never run: the records' supervising tasks stay parked; polls run on `loop_`.
  boost::asio::io_context parked_;
  boost::asio::io_context loop_;
  core::HealthPolls polls_{loop_.get_executor()};
  core::NameRegistry names_;
  std::vector<std::unique_ptr<testing::FakeInstance>> fakes_;
  core::InstanceList servers_;
};

}  // namespace msup::front
