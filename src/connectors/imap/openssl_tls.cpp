// The OpenSSL 3 TLS layer of the IMAP client (RFC 8314 implicit TLS; RFC 6125 name checks).
//
// OpenSSL works on memory BIOs and this file moves the bytes between them and the wrapped
// Transport, so every wait is the wrapped transport's bounded wait and the TLS code never
// touches a socket.

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>

#include <fmt/format.h>

#include "connectors/imap/transport.h"

namespace plumeroute::imap {
namespace {

using std::chrono::milliseconds;

struct SslCtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;
using SslPtr = std::unique_ptr<SSL, SslDeleter>;

// The oldest queued OpenSSL error as text, and the queue cleared.
std::string openssl_error_text() {
  std::string text;
  while (const unsigned long err = ERR_get_error()) {
    if (text.empty()) {
      std::array<char, 256> buf{};
      ERR_error_string_n(err, buf.data(), buf.size());
      const char* reason = ERR_reason_error_string(err);
      text = reason ? reason : buf.data();
    }
  }
  return text;
}

bool is_ip_literal(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

class OpenSslTransport final : public Transport {
 public:
  OpenSslTransport(std::unique_ptr<Transport> inner, SslCtxPtr ctx, SslPtr ssl, BIO* rbio, BIO* wbio)
      : inner_(std::move(inner)), ctx_(std::move(ctx)), ssl_(std::move(ssl)), rbio_(rbio), wbio_(wbio) {}

  // Drives the handshake to its end within `timeout`, however the server spaces its bytes. On
  // failure the text says why, the certificate check's verdict included.
  std::expected<void, std::string> handshake(milliseconds timeout) {
    const Deadline deadline(timeout);
    const auto describe = [&](const IoError& error) {
      if (error.kind == IoFailure::closed) return std::string("the server closed the connection during the handshake");
      if (error.kind == IoFailure::timed_out) return deadline.expired_text();
      return error.text;
    };
    for (;;) {
      ERR_clear_error();
      const int r = SSL_connect(ssl_.get());
      if (auto flushed = flush(deadline); !flushed) return std::unexpected(describe(flushed.error()));
      if (r == 1) return {};
      const int err = SSL_get_error(ssl_.get(), r);
      if (err == SSL_ERROR_WANT_READ) {
        if (auto filled = fill(deadline); !filled) return std::unexpected(describe(filled.error()));
        continue;
      }
      std::string why = openssl_error_text();
      const long verify = SSL_get_verify_result(ssl_.get());
      if (verify != X509_V_OK) {
        why = fmt::format("certificate verify failed ({})", X509_verify_cert_error_string(verify));
      }
      return std::unexpected(why.empty() ? std::string("handshake failed") : why);
    }
  }

  std::expected<std::size_t, IoError> read_some(std::span<char> buffer, milliseconds timeout) override {
    // One bound for the whole call: a record whose bytes trickle in must not renew it.
    const Deadline deadline(timeout);
    for (;;) {
      ERR_clear_error();
      std::size_t got = 0;
      const int r = SSL_read_ex(ssl_.get(), buffer.data(), buffer.size(), &got);
      if (r == 1) return got;
      const int err = SSL_get_error(ssl_.get(), r);
      // A post-handshake message (a TLS 1.3 ticket or key update) may have produced output.
      if (auto flushed = flush(deadline); !flushed) return std::unexpected(flushed.error());
      if (err == SSL_ERROR_WANT_READ) {
        if (auto filled = fill(deadline); !filled) return std::unexpected(filled.error());
        continue;
      }
      if (err == SSL_ERROR_ZERO_RETURN) return std::unexpected(IoError{IoFailure::closed, "the server closed the TLS session"});
      const std::string why = openssl_error_text();
      return std::unexpected(IoError{IoFailure::failed, why.empty() ? "TLS read failed" : "TLS read failed: " + why});
    }
  }

  std::expected<void, IoError> write_all(std::string_view data, milliseconds timeout) override {
    // Encrypt in record-sized pieces and pass each on at once, so a large literal never sits
    // twice in memory.
    constexpr std::size_t piece = 16 * 1024;
    const Deadline deadline(timeout);
    while (!data.empty()) {
      ERR_clear_error();
      const std::size_t n = std::min(piece, data.size());
      std::size_t written = 0;
      if (SSL_write_ex(ssl_.get(), data.data(), n, &written) != 1) {
        const std::string why = openssl_error_text();
        return std::unexpected(IoError{IoFailure::failed, why.empty() ? "TLS write failed" : "TLS write failed: " + why});
      }
      data.remove_prefix(written);
      if (auto flushed = flush(deadline); !flushed) return flushed;
    }
    return {};
  }

 private:
  // Sends whatever OpenSSL has queued for the server.
  std::expected<void, IoError> flush(const Deadline& deadline) {
    std::array<char, 16 * 1024> buf{};
    while (BIO_ctrl_pending(wbio_) > 0) {
      const int n = BIO_read(wbio_, buf.data(), static_cast<int>(buf.size()));
      if (n <= 0) break;
      if (auto sent = inner_->write_all(std::string_view(buf.data(), static_cast<std::size_t>(n)), deadline.left());
          !sent)
        return sent;
    }
    return {};
  }

  // Hands OpenSSL the next bytes from the server.
  std::expected<void, IoError> fill(const Deadline& deadline) {
    if (deadline.expired()) return std::unexpected(IoError{IoFailure::timed_out, deadline.expired_text()});
    std::array<char, 16 * 1024> buf{};
    auto got = inner_->read_some(buf, deadline.left());
    if (!got) return std::unexpected(got.error());
    if (BIO_write(rbio_, buf.data(), static_cast<int>(*got)) != static_cast<int>(*got))
      return std::unexpected(IoError{IoFailure::failed, "TLS buffer write failed"});
    return {};
  }

  std::unique_ptr<Transport> inner_;
  SslCtxPtr ctx_;
  SslPtr ssl_;  // owns both BIOs
  BIO* rbio_;
  BIO* wbio_;
};

class OpenSslTlsLayer final : public TlsLayer {
 public:
  std::expected<std::unique_ptr<Transport>, std::string> secure(std::unique_ptr<Transport> plain,
                                                                std::string_view host_view,
                                                                milliseconds timeout) const override {
    const std::string host(host_view);
    ERR_clear_error();
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return std::unexpected("cannot create a TLS context: " + openssl_error_text());
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1)
      return std::unexpected("cannot load the system's trusted certificates: " + openssl_error_text());

    SslPtr ssl(SSL_new(ctx.get()));
    if (!ssl) return std::unexpected("cannot create a TLS session: " + openssl_error_text());
    if (is_ip_literal(host)) {
      // An address is matched against the certificate's IP entries and is never sent as SNI.
      if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str()) != 1)
        return std::unexpected("cannot set the expected server address: " + openssl_error_text());
    } else {
      SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (SSL_set1_host(ssl.get(), host.c_str()) != 1 || SSL_set_tlsext_host_name(ssl.get(), host.c_str()) != 1)
        return std::unexpected("cannot set the expected server name: " + openssl_error_text());
    }
    BIO* rbio = BIO_new(BIO_s_mem());
    BIO* wbio = BIO_new(BIO_s_mem());
    if (!rbio || !wbio) {
      BIO_free(rbio);
      BIO_free(wbio);
      return std::unexpected("cannot create TLS buffers");
    }
    BIO_set_mem_eof_return(rbio, -1);  // an empty read buffer means "wait for more", not the end
    SSL_set_bio(ssl.get(), rbio, wbio);
    SSL_set_connect_state(ssl.get());

    auto secured = std::make_unique<OpenSslTransport>(std::move(plain), std::move(ctx), std::move(ssl), rbio, wbio);
    if (auto done = secured->handshake(timeout); !done) return std::unexpected(done.error());
    return secured;
  }
};

}  // namespace

std::shared_ptr<const TlsLayer> openssl_tls_layer() {
  static const auto layer = std::make_shared<const OpenSslTlsLayer>();
  return layer;
}

}  // namespace plumeroute::imap
