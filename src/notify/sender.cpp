#include "notify/sender.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <nlohmann/json.hpp>

#include "client/dial.h"
#include "client/exchange.h"
#include "platform/trust_store.h"
#include "util/openssl_error.h"

namespace msup::notify {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
// The answer's body is read only to finish the exchange; a webhook's is small.
constexpr size_t kAnswerBodyLimit = 64 * 1024;

// Breaks every mention a chat service would read in `text`.
std::string NeutraliseMentions(std::string_view text) {
  constexpr std::string_view kZeroWidthSpace = "\xE2\x80\x8B";  // U+200B
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == '@' || (text[i] == '<' && i + 1 < text.size() && text[i + 1] == '!')) {
      out += kZeroWidthSpace;
    }
  }
  return out;
}

client::Request MakeRequest(const WebhookUrl& url, std::string body) {
  client::Request request(http::verb::post, url.target, 11);
  const bool default_port = url.port == (url.tls ? "443" : "80");
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  request.set(http::field::host, default_port ? host : host + ":" + url.port);
  request.set(http::field::user_agent, "multiserver");
  request.set(http::field::content_type, "application/json");
  request.set(http::field::connection, "close");
  request.body() = std::move(body);
  request.prepare_payload();
  return request;
}

// The status of the answer to one POST of `body`, or why there is none.
template <class Stream>
net::awaitable<Result<unsigned>> Post(Stream& stream, const WebhookUrl& url, std::string body) {
  beast::flat_buffer buffer;
  // Named, as is the exchange: g++ 12 destroys some temporaries of a co_await expression twice.
  const client::Request request = MakeRequest(url, WithoutMentions(body));
  auto exchange = client::Exchange(stream, buffer, request,
                                   {.head = 8 * 1024, .body = kAnswerBodyLimit, .no_body = false});
  client::Exchanged exchanged = co_await std::move(exchange);
  if (exchanged.ec) {
    co_return Error::FromCode(exchanged.ec, fmt::format("webhook: {}", exchanged.step));
  }
  co_return exchanged.answer.result_int();
}

}  // namespace

std::string WithoutMentions(std::string_view body) {
  auto doc = nlohmann::ordered_json::parse(body, nullptr, false);
  if (!doc.is_object()) return std::string(body);
  if (auto content = doc.find("content"); content != doc.end() && content->is_string()) {
    *content = NeutraliseMentions(content->get_ref<const std::string&>());
  }
  doc["allowed_mentions"] = {{"parse", nlohmann::ordered_json::array()}};
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<std::shared_ptr<ssl::context>> MakeClientTlsContext(const std::string& ca_file) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                   ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  ctx->set_verify_mode(ssl::verify_peer);
  if (ca_file.empty()) {
    if (auto trusted = platform::TrustSystemRoots(ctx->native_handle()); !trusted) {
      return trusted.error();
    }
  } else if (SSL_CTX_load_verify_locations(ctx->native_handle(), ca_file.c_str(), nullptr) != 1) {
    return Error::Format("{}", OpenSslError("webhook: load " + ca_file));
  }
  return ctx;
}

net::awaitable<Result<unsigned>> PostJson(const WebhookUrl& url, std::string body,
                                          ssl::context* tls,
                                          std::chrono::steady_clock::duration limit) {
  if (url.tls && tls == nullptr) co_return Error::Format("webhook: no TLS context");
  const auto deadline = std::chrono::steady_clock::now() + limit;

  const client::Endpoint endpoint{url.host, url.port};
  auto dialed = co_await client::Dial(endpoint, deadline);
  if (!dialed) co_return Error::Format("webhook: {}", dialed.error().message());
  beast::tcp_stream tcp_stream(*std::move(dialed));
  // The rest of the send (the handshake, the request, the answer) shares the deadline.
  tcp_stream.expires_at(deadline);
  if (!url.tls) co_return co_await Post(tcp_stream, url, std::move(body));

  beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp_stream), *tls);
  boost::system::error_code literal_ec;
  net::ip::make_address(url.host, literal_ec);
  // Server name indication is for host names only, never for an address literal.
  if (literal_ec && !SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str())) {
    co_return Error::Format("{}", OpenSslError("webhook: server name"));
  }
  // The name is checked with the chain, by OpenSSL or by the system's verifier alike.
  const bool named = literal_ec
                         ? SSL_set1_host(stream.native_handle(), url.host.c_str()) == 1
                         : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(stream.native_handle()),
                                                         url.host.c_str()) == 1;
  if (!named) co_return Error::Format("{}", OpenSslError("webhook: expected name"));
  auto [handshake_ec] = co_await stream.async_handshake(ssl::stream_base::client, kTuple);
  if (handshake_ec) co_return Error::FromCode(handshake_ec, "webhook: TLS handshake");
  co_return co_await Post(stream, url, std::move(body));
}

}  // namespace msup::notify
