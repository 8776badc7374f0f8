// https against a loopback server whose certificate the test makes itself.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/http/http.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/loopback_listen.hpp"
#include "tests/support/run_on.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using core::http::Client;
using core::http::ClientOptions;
using core::http::ErrorKind;
using core::http::Request;

struct CertFiles {
  std::filesystem::path cert;
  std::filesystem::path key;
};

// A self-signed certificate for 127.0.0.1, usable as its own trust anchor.
CertFiles make_self_signed(const std::filesystem::path& dir) {
  // EVP_EC_gen and X509_new return null on failure; the deleters free whichever object was made
  // when the check below throws.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> x509(X509_new(), &X509_free);
  if (!key || !x509) throw std::runtime_error("openssl");
  X509* x = x509.get();
  // The version field counts from zero, so 2 means X.509 v3, the version that allows the
  // extensions added below.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from an hour ago until a day from now, in seconds relative to the current time, so a
  // small clock difference does not make it invalid.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key.get());
  // Points into the certificate, which keeps ownership, so the entry added next changes the
  // subject in place.
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // An issuer equal to the subject, together with signing by the certificate's own key, makes it
  // self-signed.
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  // Clients match an IP address in a URL against the IP entry of the subject alternative name, so
  // the common name alone is not enough. CA:TRUE marks the certificate as an authority, in keeping
  // with its use as ca_file.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("openssl extension");
    X509_add_ext(x, ext, -1);
    // X509_add_ext stores a copy, so the original still has to be freed here.
    X509_EXTENSION_free(ext);
  }
  // The signature covers the fields set above, so signing comes last; a later change would
  // invalidate it.
  if (X509_sign(x, key.get(), EVP_sha256()) <= 0) throw std::runtime_error("openssl sign");

  CertFiles files{dir / "cert.pem", dir / "key.pem"};
  FILE* f = std::fopen(files.cert.c_str(), "w");
  PEM_write_X509(f, x);
  std::fclose(f);
  f = std::fopen(files.key.c_str(), "w");
  // The null cipher writes the key unencrypted, so the server can load it without a passphrase.
  PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  return files;
}

// httplib's TLS server on 127.0.0.1, serving on a thread of its own.
class TlsServer {
 public:
  explicit TlsServer(const CertFiles& files) : server_(files.cert.c_str(), files.key.c_str()) {}
  ~TlsServer() {
    // The thread exists only if start() got past its assertions; otherwise there is nothing to
    // stop or join.
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }
  httplib::SSLServer& server() { return server_; }
  void start() {
    ASSERT_TRUE(server_.is_valid());
    // Binding before the thread starts means port_ is set before serving begins, so base_url() is
    // usable once start() returns.
    port_ = testsupport::bind_loopback(server_);
    ASSERT_GT(port_, 0);
    // listen_after_bind blocks until stop() is called, hence the separate thread. The loop below
    // holds start() back until the server reports that it is running.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::SSLServer server_;
  std::thread thread_;
  int port_ = 0;
};

class HttpsTest : public ::testing::Test {
 protected:
  // Writes the certificate files before TlsServer reads them, then sets up a plain and a TLS
  // server whose redirects point at each other. The handlers build their target URLs when a
  // request arrives, by which time both ports are known.
  void SetUp() override {
    files_ = make_self_signed(dir_.path());
    tls_ = std::make_unique<TlsServer>(files_);
    plain_.server().Get("/target", [this](const httplib::Request&, httplib::Response& res) {
      // Counts requests that reach the plain target, so a test can tell a refused redirect from
      // one that was followed. It is atomic because the handler runs on a server thread.
      ++plain_hits_;
      res.set_content("plain", "text/plain");
    });
    ASSERT_TRUE(plain_.start());
    auto& s = tls_->server();
    s.Get("/target", [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
    s.Get("/to-http", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(plain_.base_url() + "/target", 302);
    });
    s.Get("/to-https", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(tls_->base_url() + "/target", 301);
    });
    s.Get("/relative", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/target", 307); });
    plain_.server().Get("/to-https", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(tls_->base_url() + "/target", 302);
    });
    // Starts a two-hop chain: plain to https /to-http, which in turn redirects to the plain
    // /target.
    plain_.server().Get("/to-https-then-http", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(tls_->base_url() + "/to-http", 302);
    });
    plain_.server().Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("ftp://127.0.0.1/target", 302);
    });
    tls_->start();
  }

  Client trusting_client() {
    ClientOptions options;
    // Names the server's own certificate as the trust anchor, which lets verification succeed
    // without touching the system's store.
    options.ca_file = files_.cert;
    return Client(runtime_.executor(), options);
  }
  core::http::Result<core::http::Response> get(Client c, std::string url) {
    Request r;
    r.url = std::move(url);
    // Runs the send to completion on the runtime's executor and hands back its result, so the
    // tests can stay synchronous.
    return testsupport::run_on(runtime_.executor(), c.send(std::move(r)));
  }

  // Members are destroyed in reverse order, so the runtime outlives both servers.
  core::Runtime runtime_{2};
  testsupport::TempDir dir_;
  CertFiles files_;
  testsupport::FakeHttpServer plain_;
  std::atomic<int> plain_hits_{0};
  // Declared last so that it is destroyed first: its thread is joined while plain_, which its
  // handlers use, still exists.
  std::unique_ptr<TlsServer> tls_;
};

TEST_F(HttpsTest, CertificateOutsideTheTrustStoreIsRefused) {
  // This client differs from trusting_client() only in having no ca_file, so the refusal comes
  // from trust and not from the address or the route.
  auto r = get(Client(runtime_.executor()), tls_->base_url() + "/target");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Tls) << r.error().to_string();
}

TEST_F(HttpsTest, TrustedCertificateCarriesTheExchange) {
  auto r = get(trusting_client(), tls_->base_url() + "/target");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "secure");
}

// Each case names a starting URL and either the body expected at the end of the redirects or
// nullopt for a refusal. The http to https cases show that an upgrade is allowed, while the mixed
// chain shows that the rule applies at every hop, not just to the scheme of the first URL.
TEST_F(HttpsTest, RedirectsNeverLeaveHttpsForHttp) {
  struct Case {
    const char* what;
    std::string url;
    std::optional<std::string> body;  // nullopt: refused
  };
  const std::vector<Case> cases = {
      {"https to http", tls_->base_url() + "/to-http", std::nullopt},
      {"http to https, then back to http", plain_.base_url() + "/to-https-then-http", std::nullopt},
      {"http to another scheme", plain_.base_url() + "/to-ftp", std::nullopt},
      {"https to https", tls_->base_url() + "/to-https", "secure"},
      {"https to a relative address", tls_->base_url() + "/relative", "secure"},
      {"http to https", plain_.base_url() + "/to-https", "secure"},
  };
  Client c = trusting_client();
  for (const auto& tc : cases) {
    auto r = get(c, tc.url);
    if (tc.body) {
      ASSERT_TRUE(r) << tc.what << ": " << r.error().to_string();
      EXPECT_EQ(r->body, *tc.body) << tc.what;
    } else {
      ASSERT_FALSE(r) << tc.what << ": followed to " << r->effective_url;
      // The error kind matters as well: a failed connection or handshake would also give no
      // response, but would not prove that the redirect was refused.
      EXPECT_EQ(r.error().kind, ErrorKind::Redirect) << tc.what << ": " << r.error().to_string();
    }
  }
  // The refused cases must stop before the plain target is contacted; an error reported after the
  // request had gone out would leave a count above zero.
  EXPECT_EQ(plain_hits_.load(), 0);
}

}  // namespace
