#include "fakes/http_fake.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "core/helpers.h"

namespace plumeroute::fakes {
namespace {

bool path_matches(std::string_view pattern, std::string_view path) {
  if (pattern.ends_with('*')) return path.starts_with(pattern.substr(0, pattern.size() - 1));
  return pattern == path;
}

// cpp-httplib hands a handler no socket. To close a connection without answering, find the
// server side of it among this process's descriptors (local port = ours, peer port = the
// client's) and shut it down; the write of httplib's own answer then fails quietly.
// client_port 0: every connection of the server.
void shut_down_connection(int server_port, int client_port) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET) continue;
    length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
    if (ntohs(local.sin_port) == server_port && (client_port == 0 || ntohs(peer.sin_port) == client_port)) {
      ::shutdown(fd, SHUT_RDWR);
    }
  }
}

}  // namespace

std::string percent_decode(std::string_view text, bool plus_is_space) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else if (plus_is_space && text[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<std::string> RecordedRequest::query_param(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const auto pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    const auto eq = pair.find('=');
    const auto key = percent_decode(pair.substr(0, eq), true);
    if (key == name) return eq == std::string_view::npos ? std::string{} : percent_decode(pair.substr(eq + 1), true);
  }
  return std::nullopt;
}

std::string RecordedRequest::decoded_path() const { return percent_decode(path, false); }

FakeResponse FakeResponse::json(int status, std::string body) {
  return FakeResponse{.status = status, .headers = {}, .body = std::move(body), .content_type = "application/json"};
}

FakeResponse FakeResponse::text(int status, std::string body) {
  return FakeResponse{.status = status, .headers = {}, .body = std::move(body), .content_type = "text/plain"};
}

struct FakeHttpServer::Impl {
  struct Route {
    std::string method;
    std::string path;
    FakeHandler handler;
  };

  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
  bool tls = false;

  void start();

  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  std::vector<Route> routes;
  std::vector<RecordedRequest> recorded;

  void serve(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest record;
    record.method = req.method;
    const auto question = req.target.find('?');
    record.path = req.target.substr(0, question);
    record.query = question == std::string::npos ? std::string{} : req.target.substr(question + 1);
    for (const auto& [name, value] : req.headers) {
      // httplib adds the connection's addresses as pseudo headers.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
      record.headers.emplace_back(name, value);
    }
    record.body = req.body;
    record.client_port = req.remote_port;

    FakeHandler handler;
    {
      std::lock_guard lock(mutex);
      recorded.push_back(record);
      for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
        if (it->method == record.method && path_matches(it->path, record.path)) {
          handler = it->handler;
          break;
        }
      }
    }
    arrived.notify_all();

    FakeResponse answer;
    if (!handler) {
      answer = FakeResponse::text(404, "no route for " + record.method + " " + record.path);
    } else {
      try {
        answer = handler(record);
      } catch (const std::exception& e) {
        answer = FakeResponse::text(500, std::string("fake handler threw: ") + e.what());
      }
    }

    if (answer.drop_connection) {
      shut_down_connection(port, req.remote_port);
      return;
    }
    res.status = answer.status;
    for (const auto& [name, value] : answer.headers) res.set_header(name, value);
    if (answer.produce_body) {
      // httplib calls a provider until the body is complete; this one produces it all in its
      // first call, and any later call (the producer stopped short) closes the connection.
      auto produce = std::move(answer.produce_body);
      auto ran = std::make_shared<bool>(false);
      const auto run = [produce, ran](httplib::DataSink& sink) {
        if (*ran) return false;
        *ran = true;
        return produce([&sink](std::string_view piece) { return sink.write(piece.data(), piece.size()); });
      };
      if (answer.content_length) {
        res.set_content_provider(*answer.content_length, answer.content_type,
                                 [run](std::size_t, std::size_t, httplib::DataSink& sink) { return run(sink); });
      } else {
        res.set_chunked_content_provider(answer.content_type, [run](std::size_t, httplib::DataSink& sink) {
          if (!run(sink)) return false;
          sink.done();
          return true;
        });
      }
      return;
    }
    if (answer.truncate_body) {
      auto body = std::make_shared<std::string>(std::move(answer.body));
      res.set_content_provider(body->size(), answer.content_type,
                               [body](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 sink.write(body->data(), body->size() / 2);
                                 return false;  // httplib closes the connection mid-body
                               });
      return;
    }
    res.set_content(answer.body, answer.content_type);
  }
};

void FakeHttpServer::Impl::start() {
  server->set_tcp_nodelay(true);  // headers and body go out in separate writes
  const auto handler = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
  server->Get(".*", handler);
  server->Post(".*", handler);
  server->Put(".*", handler);
  server->Patch(".*", handler);
  server->Delete(".*", handler);
  server->Options(".*", handler);
  port = server->bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("FakeHttpServer: cannot bind 127.0.0.1");
  thread = std::thread([this] { server->listen_after_bind(); });
  // stop() only works once the server loop runs; wait for it so destruction never hangs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{10};
  while (!server->is_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
}

FakeHttpServer::FakeHttpServer() : impl_(std::make_unique<Impl>()) {
  impl_->server = std::make_unique<httplib::Server>();
  impl_->start();
}

FakeHttpServer::FakeHttpServer(const TestTlsFiles& tls) : impl_(std::make_unique<Impl>()) {
  auto server = std::make_unique<httplib::SSLServer>(tls.cert_pem.c_str(), tls.key_pem.c_str());
  if (!server->is_valid()) throw std::runtime_error("FakeHttpServer: cannot load the TLS certificate");
  impl_->server = std::move(server);
  impl_->tls = true;
  impl_->start();
}

FakeHttpServer::~FakeHttpServer() {
  impl_->server->stop();
  // Threads waiting on idle keep-alive connections would otherwise hold the stop for seconds.
  shut_down_connection(impl_->port, 0);
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeHttpServer::base_url() const {
  return (impl_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(impl_->port);
}

int FakeHttpServer::port() const { return impl_->port; }

void FakeHttpServer::on(std::string method, std::string path, FakeHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.push_back({std::move(method), std::move(path), std::move(handler)});
}

void FakeHttpServer::on(std::string method, std::string path, FakeResponse response) {
  on(std::move(method), std::move(path), [response = std::move(response)](const RecordedRequest&) { return response; });
}

void FakeHttpServer::queue(std::string method, std::string path, std::vector<FakeResponse> responses) {
  if (responses.empty()) throw std::invalid_argument("FakeHttpServer::queue needs at least one response");
  struct State {
    std::mutex mutex;
    std::deque<FakeResponse> pending;
  };
  auto state = std::make_shared<State>();
  state->pending.assign(std::make_move_iterator(responses.begin()), std::make_move_iterator(responses.end()));
  on(std::move(method), std::move(path), [state](const RecordedRequest&) {
    std::lock_guard lock(state->mutex);
    FakeResponse next = state->pending.front();
    if (state->pending.size() > 1) state->pending.pop_front();
    return next;
  });
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

std::vector<RecordedRequest> FakeHttpServer::requests(std::string_view method, std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->recorded) {
    if (r.method == method && path_matches(path, r.path)) out.push_back(r);
  }
  return out;
}

std::size_t FakeHttpServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded.size();
}

void FakeHttpServer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->recorded.clear();
}

bool FakeHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->arrived.wait_for(lock, timeout, [&] { return impl_->recorded.size() >= count; });
}

}  // namespace plumeroute::fakes
