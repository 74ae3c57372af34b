// The supervisor binary's TLS certificate renewed in place: swapped while a client keeps its
// connection (which goes on with the old one), reloaded on request or when the files change, a
// pair that does not load keeping the one in use; and plain HTTP to the TLS port answered with
// the usual 400 page. New connections are looked at with the openssl command-line client (POSIX
// only).

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "support/run_command.h"
#include "support/supervisor_process.h"
#include "support/test_certificate.h"

namespace msup::testing {
namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using std::chrono::seconds;

constexpr const char* kToken = "tls-token";

tcp::endpoint EndpointOf(const std::string& hostname) {
  auto colon = hostname.rfind(':');
  return {net::ip::make_address(hostname.substr(0, colon)),
          static_cast<unsigned short>(std::stoi(hostname.substr(colon + 1)))};
}

// One kept-alive TLS connection to the front (the certificate is not verified: it is the test's).
class TlsClient {
 public:
  explicit TlsClient(const std::string& hostname)
      : context_(ssl::context::tls_client), stream_(ioc_, context_), hostname_(hostname) {
    beast::get_lowest_layer(stream_).expires_after(seconds(20));
    beast::get_lowest_layer(stream_).connect(EndpointOf(hostname));
    stream_.handshake(ssl::stream_base::client);
  }
  // The serial number of the certificate this connection was given, in hexadecimal.
  std::string Serial() {
    X509* peer = SSL_get1_peer_certificate(stream_.native_handle());
    if (peer == nullptr) return "";
    BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(peer), nullptr);
    char* hex = BN_bn2hex(serial);
    std::string text = hex;
    OPENSSL_free(hex);
    BN_free(serial);
    X509_free(peer);
    return text;
  }
  http::response<http::string_body> Request(http::verb method, const std::string& target) {
    beast::get_lowest_layer(stream_).expires_after(seconds(20));
    http::request<http::string_body> request{method, target, 11};
    request.set(http::field::host, hostname_);
    request.set(http::field::authorization, std::string("Bearer ") + kToken);
    request.prepare_payload();
    http::write(stream_, request);
    http::response<http::string_body> response;
    http::read(stream_, buffer_, response);
    return response;
  }

 private:
  net::io_context ioc_;
  ssl::context context_;
  beast::ssl_stream<beast::tcp_stream> stream_;
  std::string hostname_;
  beast::flat_buffer buffer_;
};

// The serial ("02") that a new connection's certificate has, as openssl s_client reads it.
std::string SerialOfANewConnection(const std::string& hostname) {
  auto outcome = RunCommand("echo | timeout 20 openssl s_client -connect " + hostname +
                            " 2>/dev/null | openssl x509 -noout -serial");
  const std::string prefix = "serial=";
  auto at = outcome.output.find(prefix);
  if (at == std::string::npos) return "";
  return outcome.output.substr(at + prefix.size(),
                               outcome.output.find('\n', at) - at - prefix.size());
}

class TlsFolder {
 public:
  explicit TlsFolder(const std::string& servers_yml) : folder_(Options(servers_yml)) {
    Certificate(1);
    folder_.Write("config.yml", TlsConfigYml(folder_.HttpHostname(), cert(), key()));
  }
  const WorkFolder& folder() const { return folder_; }
  std::filesystem::path cert() const { return folder_.path() / "cert.pem"; }
  std::filesystem::path key() const { return folder_.path() / "key.pem"; }
  // Writes a new pair with the serial number `serial` over the files.
  void Certificate(long serial) const {
    auto made = WriteSelfSignedCertificate(cert(), key(), serial);
    ASSERT_TRUE(made) << made.error().message();
  }

 private:
  static WorkFolderOptions Options(const std::string& servers_yml) {
    WorkFolderOptions options;
    options.write_config_yml = false;
    options.servers_yml =
        std::string("servers: 1\nstatus: {token: \"") + kToken + "\"}\n" + servers_yml;
    return options;
  }
  WorkFolder folder_;
};

// A pair swapped and reloaded on request: new connections get the new certificate, the
// connection opened before keeps the old one and goes on serving; a key that does not match
// keeps the pair in use, with the cause in the log and in the answer.
TEST(Tls, CertificateSwappedWhileAClientKeepsItsConnection) {
  TlsFolder tls("");
  const WorkFolder& folder = tls.folder();
  SupervisorProcess supervisor(folder.path());
  ASSERT_TRUE(supervisor.WaitForStartUp(seconds(60))) << supervisor.Log();

  TlsClient kept(folder.HttpHostname());
  EXPECT_EQ(kept.Serial(), "01");
  EXPECT_EQ(kept.Request(http::verb::get, "/multiserver/status.json").result_int(), 200);

  tls.Certificate(2);
  {
    TlsClient asking(folder.HttpHostname());
    auto reloaded = asking.Request(http::verb::post, "/multiserver/reload");
    EXPECT_EQ(reloaded.result_int(), 200) << reloaded.body();
    EXPECT_NE(reloaded.body().find("\"02\""), std::string::npos) << reloaded.body();
  }
  EXPECT_EQ(SerialOfANewConnection(folder.HttpHostname()), "02");
  EXPECT_EQ(kept.Serial(), "01");
  auto still = kept.Request(http::verb::get, "/multiserver/status.json");
  EXPECT_EQ(still.result_int(), 200);
  EXPECT_NE(still.body().find("\"serial\": \"02\""), std::string::npos) << still.body();
  EXPECT_TRUE(supervisor.WaitForLog("Reloaded the TLS certificate", seconds(5)));

  // The key of another pair: it does not load, and the pair in use stays.
  auto cert2 = folder.Read("cert.pem");
  tls.Certificate(3);
  folder.Write("cert.pem", cert2);
  auto refused = kept.Request(http::verb::post, "/multiserver/reload");
  EXPECT_EQ(refused.result_int(), 500) << refused.body();
  EXPECT_NE(refused.body().find("the certificate in use stays"), std::string::npos);
  EXPECT_TRUE(supervisor.WaitForLog(
      "ERROR Could not reload the TLS certificate; keeping the one in use error=", seconds(5)))
      << supervisor.Log();
  EXPECT_EQ(SerialOfANewConnection(folder.HttpHostname()), "02");
}

// Without asking: a change of the files is seen at the next look (front.certificate_check).
TEST(Tls, ChangedFilesAreLoadedForNewConnections) {
  TlsFolder tls("front: {certificate_check: 1s}\n");
  const WorkFolder& folder = tls.folder();
  SupervisorProcess supervisor(folder.path());
  ASSERT_TRUE(supervisor.WaitForStartUp(seconds(60))) << supervisor.Log();
  EXPECT_EQ(SerialOfANewConnection(folder.HttpHostname()), "01");

  tls.Certificate(4);
  EXPECT_TRUE(
      WaitUntil([&] { return SerialOfANewConnection(folder.HttpHostname()) == "04"; }, seconds(30)))
      << supervisor.Log();
  EXPECT_EQ(supervisor.CountInLog("Could not reload"), 0) << supervisor.Log();
}

// Plain HTTP to the TLS port: the usual 400 answer for it, then the connection closes.
TEST(Tls, PlainHttpToTheTlsPortGetsThe400Page) {
  TlsFolder tls("");
  const WorkFolder& folder = tls.folder();
  SupervisorProcess supervisor(folder.path());
  ASSERT_TRUE(supervisor.WaitForStartUp(seconds(60))) << supervisor.Log();

  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.expires_after(seconds(20));
  stream.connect(EndpointOf(folder.HttpHostname()));
  http::request<http::empty_body> request{http::verb::get, "/", 11};
  request.set(http::field::host, folder.HttpHostname());
  http::write(stream, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response);
  EXPECT_EQ(response.result_int(), 400);
  EXPECT_NE(response.body().find("The plain HTTP request was sent to HTTPS port"),
            std::string::npos)
      << response.body();
  EXPECT_FALSE(response.keep_alive());
  // A TLS client is still served.
  EXPECT_EQ(SerialOfANewConnection(folder.HttpHostname()), "01");
}

}  // namespace
}  // namespace msup::testing
