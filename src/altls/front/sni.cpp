/*
 * Pulls the requested host name out of a client's first TLS bytes by running OpenSSL's server
 * handshake only as far as its client-hello callback. peekSNI reads from the socket, keeps a copy
 * of what it read and passes each piece to feed, which writes it to a memory BIO and retries the
 * handshake. The callback leaves its findings in a hookResult inside the Engine, and feed turns
 * these and the SSL error into done, need more, or failure. A capture serves one connection, and
 * its pieces must be fed in arrival order.
 */
#include "altls/front/sni.h"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "base/context_asio.h"

namespace asio = boost::asio;

namespace tavro::altls {

namespace {

// What the client-hello hook learned; reached through the SSL's app data.
struct hookResult {
  bool seen = false;
  std::string name;
  std::string malformed;
};

// The host_name entry of a server_name extension body (RFC 6066 §3).
bool parseServerName(const unsigned char* p, size_t len, std::string* name, std::string* why) {
  if (len < 2) {
    *why = "tls: malformed server name extension";
    return false;
  }
  // The list length must cover the rest of the body exactly. For "a.b" the body is 00 06 00 00 03
  // 61 2E 62: len is 8, listLen 6, then type 0 and n = 3.
  size_t listLen = (size_t{p[0]} << 8) | p[1];
  if (listLen != len - 2 || listLen == 0) {
    *why = "tls: malformed server name extension";
    return false;
  }
  p += 2;
  len -= 2;
  bool found = false;
  while (len > 0) {
    if (len < 3) {
      *why = "tls: malformed server name extension";
      return false;
    }
    unsigned type = p[0];
    size_t n = (size_t{p[1]} << 8) | p[2];
    p += 3;
    len -= 3;
    if (n == 0 || n > len) {
      *why = "tls: malformed server name extension";
      return false;
    }
    // Entries of other types are skipped once their length has been checked, so a list without a
    // host name succeeds and leaves the name empty.
    if (type == 0) {
      if (found) {
        *why = "tls: more than one host name in the server name extension";
        return false;
      }
      name->assign(reinterpret_cast<const char*>(p), n);
      found = true;
    }
    p += n;
    len -= n;
  }
  return true;
}

// Records the server name and suspends the handshake: the engine stops right
// after the ClientHello and never produces a ServerHello.
int onClientHello(SSL* ssl, int* alert, void*) {
  auto* out = static_cast<hookResult*>(SSL_get_app_data(ssl));
  const unsigned char* ext = nullptr;
  size_t extLen = 0;
  // A hello without the extension is no error: it is marked seen with an empty name. After a parse
  // failure seen stays false, and feed reports the text in malformed.
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &ext, &extLen) == 1 &&
      !parseServerName(ext, extLen, &out->name, &out->malformed)) {
    *alert = SSL_AD_DECODE_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  out->seen = true;
  return SSL_CLIENT_HELLO_RETRY;
}

SSL_CTX* captureContext() {
  // Shared by every capture and never freed; SSL_new on it is thread-safe.
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_server_method());
    if (c) SSL_CTX_set_client_hello_cb(c, onClientHello, nullptr);
    return c;
  }();
  return ctx;
}

std::string sslErrorText(unsigned long code) {
  if (code == 0) return "tls: the client hello could not be parsed";
  const char* reason = ERR_reason_error_string(code);
  if (reason) return std::string("tls: ") + reason;
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  return std::string("tls: ") + buf.data();
}

}  // namespace

// The SSL's app data points at hook, so the Engine must stay at one address; it sits on the heap
// behind engine_.
struct helloCapture::Engine {
  SSL* ssl = nullptr;
  BIO* in = nullptr;  // owned by ssl
  hookResult hook;

  ~Engine() {
    if (ssl) SSL_free(ssl);
  }
};

helloCapture::helloCapture() : engine_(std::make_unique<Engine>()) {
  SSL_CTX* ctx = captureContext();
  if (!ctx) return;
  engine_->ssl = SSL_new(ctx);
  if (!engine_->ssl) return;
  BIO* in = BIO_new(BIO_s_mem());
  // Whatever the engine would answer (an alert at most) goes nowhere.
  BIO* sink = BIO_new(BIO_s_null());
  // Until SSL_set_bio takes them over, both BIOs must be freed here; BIO_free accepts null. With
  // ssl null again, feed reports the missing engine.
  if (!in || !sink) {
    BIO_free(in);
    BIO_free(sink);
    SSL_free(engine_->ssl);
    engine_->ssl = nullptr;
    return;
  }
  BIO_set_mem_eof_return(in, -1);  // an empty input means "wait for more", not end of stream
  SSL_set_bio(engine_->ssl, in, sink);
  engine_->in = in;
  SSL_set_app_data(engine_->ssl, &engine_->hook);
  SSL_set_accept_state(engine_->ssl);
}

helloCapture::~helloCapture() = default;

base::Result<bool> helloCapture::feed(std::string_view bytes) {
  if (done_) return true;
  if (!engine_->ssl) return base::Fail(base::Error::New("tls: no TLS engine for the capture"));
  if (!bytes.empty() && BIO_write(engine_->in, bytes.data(), static_cast<int>(bytes.size())) <= 0) {
    return base::Fail(base::Error::New("tls: buffering the client hello failed"));
  }
  // SSL_get_error also consults the thread's error queue, so an entry left by earlier work could
  // disguise a plain wait for more bytes as a failure.
  ERR_clear_error();
  int rc = SSL_do_handshake(engine_->ssl);
  int why = SSL_get_error(engine_->ssl, rc);
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (why == SSL_ERROR_WANT_CLIENT_HELLO_CB && engine_->hook.seen) {
    done_ = true;
    name_ = engine_->hook.name;
    return true;
  }
  // The hello is still incomplete; the engine keeps what it has read, so the next call passes just
  // the new bytes.
  if (why == SSL_ERROR_WANT_READ) return false;
  if (!engine_->hook.malformed.empty()) return base::Fail(base::Error::New(engine_->hook.malformed));
  return base::Fail(base::Error::New(sslErrorText(code)));
}

asio::awaitable<base::Result<capturedHello>> peekSNI(const base::Context& ctx, base::http::PrefixedSocket& client) {
  helloCapture capture;
  capturedHello out;
  std::array<char, 16 * 1024> buf;
  base::CancelOnDone guard(ctx, client.lowest_layer());
  for (;;) {
    if (ctx.Done()) co_return base::Fail(ctx.Err());
    auto [ec, n] = co_await client.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // Bytes are handled before the error, so a hello completed by the last read still counts.
    if (n > 0) {
      std::string_view got(buf.data(), n);
      out.bytes.append(got);
      auto done = capture.feed(got);
      if (!done) co_return base::Fail(done.error());
      if (*done) {
        out.name = capture.serverName();
        co_return out;
      }
    }
    if (ec) {
      // A read cancelled because ctx ended shows up as a socket error; the context's own error is
      // returned so that callers can recognise a timeout.
      if (ctx.Done()) co_return base::Fail(ctx.Err());
      co_return base::Fail(base::http::FromAsio(ec));
    }
  }
}

}  // namespace tavro::altls
