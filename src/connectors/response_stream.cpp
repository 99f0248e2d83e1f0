/*
 * Adapts an HTTP answer that has already been received to the ByteStream interface.
 * open_response_stream sends the request and copies the status and headers. It wraps the received
 * body, plus any transport error that cut it short, in a ReceivedBodyStream. That stream yields
 * the body as one chunk, then the error if there is one, then the end.
 */
#include "connectors/response_stream.h"

#include <optional>
#include <string>

namespace plumeroute {

namespace {

// The body that arrived, then the end, or the error that cut it short.
class ReceivedBodyStream final : public ByteStream {
 public:
  ReceivedBodyStream(std::string body, std::optional<HttpError> error)
      : body_(make_chunk(std::move(body))), error_(std::move(error)) {}

  // Each part is handed out once and then cleared. An empty body yields no chunk, so the stream
  // goes straight to the error or to the end.
  Next next_chunk() override {
    if (body_) {
      Chunk chunk = std::move(body_);
      body_.reset();
      if (!chunk->empty()) return std::optional<Chunk>{std::move(chunk)};
    }
    if (error_) {
      std::string text = std::move(error_->message);
      error_.reset();
      return std::unexpected(std::move(text));
    }
    return std::optional<Chunk>{};
  }

  std::pair<std::size_t, std::optional<std::size_t>> size_hint() const override {
    // Counts the results with content still to come; a pending body and error give {2, 2}, and an
    // exhausted stream gives {0, 0}.
    const std::size_t left = (body_ && !body_->empty() ? 1 : 0) + (error_ ? 1 : 0);
    return {left, left};
  }

 private:
  Chunk body_;
  std::optional<HttpError> error_;
};

}  // namespace

std::expected<StreamedResponse, HttpError> open_response_stream(const HttpClient& client, HttpRequest request) {
  auto answer = client.send(std::move(request));
  if (!answer) return std::unexpected(std::move(answer.error()));
  StreamedResponse out;
  out.status = answer->status;
  out.headers = std::move(answer->headers);
  out.body = std::make_unique<ReceivedBodyStream>(std::move(answer->body), std::move(answer->body_error));
  return out;
}

}  // namespace plumeroute
