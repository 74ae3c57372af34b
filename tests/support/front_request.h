#pragma once
// One plain HTTP request to a front on loopback, as the integration tests send them.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>
#include <string>
#include <utility>
#include <vector>

namespace msup::testing {

using FrontHeaders = std::vector<std::pair<std::string, std::string>>;

// Sends `method` `target` (with `headers` and `body`) to the front at `hostname`
// ("127.0.0.1:port") on a connection of its own, closed after the answer; connect, write and read
// within 20 s together. Throws when that fails (nothing answered in time, a broken connection).
boost::beast::http::response<boost::beast::http::string_body> FrontRequest(
    const std::string& hostname, boost::beast::http::verb method, const std::string& target,
    const FrontHeaders& headers = {}, const std::string& body = "");

}  // namespace msup::testing
