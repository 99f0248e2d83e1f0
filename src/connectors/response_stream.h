#pragma once
// An HTTP answer whose body is read as a ByteStream: what a source connector's open_item hands
// to a destination. The status and headers are there when the call returns; the body's bytes
// come through the stream, and a body cut short ends the stream with the transport's error, so
// a truncated item is never taken for a whole one.

#include <expected>
#include <memory>

#include "connectors/connector.h"
#include "core/http_client.h"

namespace plumeroute {

struct StreamedResponse {
  int status = 0;
  HttpHeaders headers;
  std::unique_ptr<ByteStream> body;

  [[nodiscard]] bool is_success() const { return status >= 200 && status <= 299; }
};

// Sends `request` through the client's layers; fails with the client's error when no status
// arrived.
[[nodiscard]] std::expected<StreamedResponse, HttpError> open_response_stream(const HttpClient& client,
                                                                              HttpRequest request);

}  // namespace plumeroute
