#pragma once
// Instance lists for the rewriting tests: each instance is a fake HTTP server that answers
// /healthcheck.json with a given record, or an address where nothing listens.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/healthcheck.h"
#include "core/server.h"
#include "support/fake_instance.h"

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
    auto fake = std::make_unique<testing::FakeInstance>(boost::beast::http::status::ok,
                                                        "application/json", body.dump());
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

 private:
  void Push(const std::string& address) {
    auto server =
        core::NewServer(parked_.get_executor(),
                        {static_cast<int64_t>(servers_.size()), {}, "http://" + address}, names_);
    ASSERT_TRUE(server) << server.error().message();
    servers_.push_back(std::move(*server));
  }

  // Never run: the records' supervising tasks stay parked; polls run on the test's context.
  boost::asio::io_context parked_;
  core::NameRegistry names_;
  std::vector<std::unique_ptr<testing::FakeInstance>> fakes_;
  core::InstanceList servers_;
};

}  // namespace msup::front
