// IMAP4rev1 client, RFC 3501: greeting (7.1), LOGIN (6.2.3), SELECT (6.3.1), CREATE (6.3.3),
// APPEND (6.3.11), SEARCH (6.4.4), FETCH (6.4.5; BODY.PEEK[] and RFC822.SIZE), LOGOUT (6.1.3);
// literals and the "+" continuation (4.3, 7.5).

#include "connectors/imap/imap_client.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace plumeroute::imap {
namespace {

// Splits at the first space: "* OK ready" gives {"*", "OK ready"}, and text without a space gives
// the whole text and an empty rest. Repeated calls walk a response head word by word.
std::pair<std::string_view, std::string_view> first_word(std::string_view text) {
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return {text, {}};
  return {text.substr(0, space), text.substr(space + 1)};
}

// Whole-text decimal parse: "42" gives 42, while "", "42x", "-1" and values beyond Number's range
// give nullopt.
template <typename Number = std::uint32_t>
std::optional<Number> parse_number(std::string_view text) {
  Number value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Names the current state in refusal messages when a command is not allowed in it.
std::string_view state_name(ImapClient::State state) {
  switch (state) {
    case ImapClient::State::greeting: return "before the greeting";
    case ImapClient::State::not_authenticated: return "not signed in";
    case ImapClient::State::authenticated: return "signed in, no folder selected";
    case ImapClient::State::selected: return "folder selected";
    case ImapClient::State::logged_out: return "logged out";
    case ImapClient::State::closed: return "connection closed";
  }
  return "unknown";
}

// Refusals come from the client's own checks, made before anything is sent, not from answers of
// the server.
ImapError refusal(ImapStep step, std::string detail) { return {step, ImapErrorKind::refused, std::move(detail)}; }

// A date of SEARCH: an atom when it is one, otherwise a quoted string (RFC 3501 "date").
std::string search_date(std::string_view date) {
  // Only digits, ASCII letters and hyphens make an atom; an empty date, or one holding a space or
  // any other byte, is sent quoted.
  const bool atom = !date.empty() && std::all_of(date.begin(), date.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
  });
  return atom ? std::string(date) : quote(date);
}

bool is_seven_bit(std::string_view text) {
  // char may be signed, so the cast makes bytes 0x80 and above compare as large values rather than
  // negative ones.
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  // An empty `what` would match at every position without end, so nothing is done.
  if (what.empty()) return;
  // The search resumes after the inserted text, so a replacement that itself contains `what` is
  // not scanned again.
  for (std::size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size()))
    text.replace(pos, what.size(), with);
}

}  // namespace

std::string_view step_name(ImapStep step) {
  switch (step) {
    case ImapStep::connect: return "connect";
    case ImapStep::tls: return "TLS";
    case ImapStep::login: return "LOGIN";
    case ImapStep::select: return "SELECT";
    case ImapStep::search: return "SEARCH";
    case ImapStep::fetch: return "FETCH";
    case ImapStep::create: return "CREATE";
    case ImapStep::append: return "APPEND";
    case ImapStep::logout: return "LOGOUT";
  }
  return "unknown";
}

// A LOGIN refused with "NO bad credentials" reads "IMAP LOGIN failed: NO bad credentials", since
// detail holds the tagged line after its tag.
std::string ImapError::message() const { return fmt::format("IMAP {} failed: {}", step_name(step), detail); }

std::optional<std::string_view> ImapError::server_answer() const {
  // Only NO and BAD hold the server's own words in detail; the other kinds hold client-made text
  // and give nullopt.
  if (kind != ImapErrorKind::no && kind != ImapErrorKind::bad) return std::nullopt;
  return detail;
}

std::expected<std::unique_ptr<ImapClient>, ImapError> ImapClient::connect(const ImapEndpoint& endpoint,
                                                                         const ImapOptions& options) {
  auto transport = connect_tcp(endpoint.host, endpoint.port, options.connect_timeout, options.deadline);
  if (!transport) return std::unexpected(ImapError{ImapStep::connect, ImapErrorKind::connection, transport.error()});
  std::unique_ptr<Transport> connection = std::move(*transport);
  if (endpoint.use_tls) {
    // A TLS layer given in the options is used; otherwise the OpenSSL layer is.
    const auto layer = options.tls ? options.tls : openssl_tls_layer();
    // The handshake gets the read timeout, or, when an overall deadline is set, the time a
    // Deadline built from both has left.
    const auto allowed = options.deadline ? Deadline(options.read_timeout, options.deadline).left() : options.read_timeout;
    auto secured = layer->secure(std::move(connection), endpoint.host, allowed);
    if (!secured)
      return std::unexpected(ImapError{ImapStep::tls, ImapErrorKind::connection,
                                       fmt::format("TLS handshake with {} failed: {}", endpoint.host, secured.error())});
    connection = std::move(*secured);
  }
  // No greeting is read here; ready_for reads it before the first command, while the state is
  // greeting.
  return std::make_unique<ImapClient>(std::move(connection), options);
}

// reader_ is built from the member options_ because the parameter has already been moved from;
// this works only while options_ is declared before reader_.
ImapClient::ImapClient(std::unique_ptr<Transport> transport, ImapOptions options)
    : transport_(std::move(transport)), options_(std::move(options)), reader_(options_.limits) {}

ImapClient::~ImapClient() = default;

// A fresh deadline for each exchange; run renews it on every sign of progress.
Deadline ImapClient::exchange_deadline() const { return Deadline(options_.read_timeout, options_.deadline); }

void ImapClient::set_state(State next) {
  state_ = next;
  // A session that ended or broke owns no connection any more: closing it here guarantees that
  // nothing else is sent on a stream whose responses may be out of step.
  if (next == State::closed || next == State::logged_out) transport_.reset();
}

ImapError ImapClient::fail_io(ImapStep step, const ReadError& error) {
  set_state(State::closed);
  // A response the reader could not parse becomes a protocol error; plain I/O failures go on to
  // the IoError overload.
  if (error.malformed) return {step, ImapErrorKind::protocol, "malformed answer from the server: " + error.text};
  return fail_io(step, IoError{error.io, error.text});
}

// Every I/O failure closes the session, since after a partial read or write the position in the
// stream is unknown.
ImapError ImapClient::fail_io(ImapStep step, const IoError& error) {
  set_state(State::closed);
  switch (error.kind) {
    case IoFailure::timed_out:
      return {step, ImapErrorKind::timed_out, error.text};
    case IoFailure::closed:
      // When the server sent an untagged BYE before dropping the connection, its text is added to
      // the reason.
      return {step, ImapErrorKind::connection,
              bye_text_.empty() ? error.text : fmt::format("{} (BYE {})", error.text, bye_text_)};
    case IoFailure::failed:
      break;
  }
  return {step, ImapErrorKind::connection, "connection error: " + error.text};
}

std::expected<void, ImapError> ImapClient::await_greeting(ImapStep step) {
  // The greeting is one line: nothing before it is progress.
  Deadline deadline = exchange_deadline();
  auto response = reader_.read(*transport_, deadline);
  if (!response) {
    ImapError error = fail_io(step, response.error());
    error.detail = "no greeting from the server: " + error.detail;
    return std::unexpected(std::move(error));
  }
  // The greeting head is "* OK ...", "* PREAUTH ..." or "* BYE ..."; status words compare without
  // regard to case.
  const auto [star, rest] = first_word(response->head());
  const auto [status, text] = first_word(rest);
  if (star == "*" && iequals(status, "OK")) {
    set_state(State::not_authenticated);
    return {};
  }
  // PREAUTH means the session is already signed in, so a later login is refused by ready_for,
  // which allows LOGIN only when not_authenticated.
  if (star == "*" && iequals(status, "PREAUTH")) {
    set_state(State::authenticated);
    return {};
  }
  // Any other greeting ends the session: BYE is reported as a refusal by the server, anything else
  // as malformed.
  set_state(State::closed);
  if (star == "*" && iequals(status, "BYE"))
    return std::unexpected(ImapError{step, ImapErrorKind::connection, fmt::format("the server refused the session: BYE {}", text)});
  return std::unexpected(ImapError{step, ImapErrorKind::protocol, "malformed greeting from the server"});
}

std::expected<void, ImapError> ImapClient::ready_for(ImapStep step, std::initializer_list<State> allowed) {
  // The order matters: a closed session fails first, then a pending greeting is read, then the
  // state is checked, so the first command is checked against the state the greeting set.
  if (state_ == State::closed || state_ == State::logged_out)
    return std::unexpected(ImapError{step, ImapErrorKind::connection, "the connection is closed"});
  if (state_ == State::greeting) {
    if (auto greeted = await_greeting(step); !greeted) return greeted;
  }
  if (std::find(allowed.begin(), allowed.end(), state_) == allowed.end())
    return std::unexpected(refusal(step, fmt::format("not possible in this state ({})", state_name(state_))));
  return {};
}

std::expected<std::string, ImapError> ImapClient::run(ImapStep step, const std::string& arguments,
                                                      std::string_view literal, bool has_literal,
                                                      const UntaggedHandler& on_untagged) {
  // Tags count up from next_tag_, zero-padded to four digits, so 7 gives "A0007"; above 9999 the
  // tag just grows longer.
  const std::string tag = fmt::format("A{:04}", next_tag_++);
  std::string line = tag + " " + arguments;
  // A literal's length goes in braces at the end of the line, so a 1200-byte message gives "...
  // {1200}"; the bytes themselves wait for the server's "+".
  if (has_literal) line += fmt::format(" {{{}}}", literal.size());
  line += "\r\n";
  Deadline deadline = exchange_deadline();
  const auto write = [&](std::string_view bytes) -> std::expected<void, IoError> {
    auto sent = transport_->write_all(bytes, deadline.left());
    // A write that times out reports how the deadline ran out instead of the transport's text.
    if (!sent && sent.error().kind == IoFailure::timed_out) sent.error().text = deadline.expired_text();
    return sent;
  };
  if (auto sent = write(line); !sent) return std::unexpected(fail_io(step, sent.error()));

  // Reads one response and sorts it out: untagged ones go to the handler, the tagged one ends
  // the command. `continuation` is set when a "+" arrives while one is awaited.
  const auto tagged_status = [&](std::string_view rest) -> std::expected<std::string, ImapError> {
    const auto [status, text] = first_word(rest);
    // OK yields the text after the status word as the result.
    if (iequals(status, "OK")) return std::string(text);
    const ImapErrorKind kind = iequals(status, "NO") ? ImapErrorKind::no
                               : iequals(status, "BAD") ? ImapErrorKind::bad
                                                        : ImapErrorKind::protocol;
    // A tagged status other than OK, NO or BAD leaves the exchange unreadable, so the session is
    // closed; NO and BAD leave it open.
    if (kind == ImapErrorKind::protocol) {
      set_state(State::closed);
      return std::unexpected(ImapError{step, kind, "malformed tagged answer from the server"});
    }
    return std::unexpected(ImapError{step, kind, std::string(rest)});
  };

  // True only for commands with a literal; it turns false when the "+" arrives, just before the
  // literal goes out.
  bool awaiting_continuation = has_literal;
  // Every failure after the literal began to go out says so: the server may have taken it.
  const auto failure = [&](ImapError error) -> std::expected<std::string, ImapError> {
    // literal_sent is true once the "+" was answered, even when the failure came partway through
    // the literal.
    error.literal_sent = has_literal && !awaiting_continuation;
    return std::unexpected(std::move(error));
  };
  for (;;) {
    auto response = reader_.read(*transport_, deadline);
    if (!response) return failure(fail_io(step, response.error()));
    const auto [first, rest] = first_word(response->head());
    if (first == "*") {
      const auto [status, text] = first_word(rest);
      // The BYE text is kept for fail_io, which adds it to the reason if the connection then
      // drops.
      if (iequals(status, "BYE")) bye_text_ = std::string(text);
      if (on_untagged) {
        // The handler returns true for a response that held its data, which counts as progress and
        // renews the deadline, and false for other untagged lines, which are skipped; an error
        // closes the session.
        auto handled = on_untagged(*response);
        if (!handled) {
          set_state(State::closed);
          return failure(ImapError{step, ImapErrorKind::protocol, "malformed answer from the server: " + handled.error()});
        }
        if (*handled) deadline.renew();
      }
      continue;
    }
    // A "+" that is not awaited falls through to the unexpected-answer branch below and closes the
    // session.
    if (first == "+" && awaiting_continuation) {
      awaiting_continuation = false;
      deadline.renew();
      // The literal goes out in pieces, each one the server takes being progress: a large
      // message on a slow link is not cut off, a server that stops taking it is.
      constexpr std::size_t piece = 64 * 1024;
      // A 200 KiB literal goes out as writes of 64, 64, 64 and 8 KiB, each renewing the deadline.
      for (std::size_t at = 0; at < literal.size(); at += piece) {
        if (auto sent = write(literal.substr(at, piece)); !sent) return failure(fail_io(step, sent.error()));
        deadline.renew();
      }
      // The CRLF ends the command line to which the literal belonged.
      if (auto sent = write("\r\n"); !sent) return failure(fail_io(step, sent.error()));
      continue;
    }
    // Only this command's tag ends the loop; a tagged line with any other tag is an unexpected
    // answer.
    if (first == tag) {
      auto status = tagged_status(rest);
      // A NO or BAD while still awaiting refuses a literal that was never sent, so the stream
      // stays in step and the session stays open.
      if (status && awaiting_continuation) {
        // An OK without having taken the literal leaves the stream out of step.
        set_state(State::closed);
        return failure(ImapError{step, ImapErrorKind::protocol, "the server answered before taking the literal"});
      }
      if (!status) return failure(std::move(status.error()));
      return status;
    }
    set_state(State::closed);
    return failure(ImapError{step, ImapErrorKind::protocol, "unexpected answer from the server"});
  }
}

std::expected<void, ImapError> ImapClient::login(std::string_view user, std::string_view password) {
  // Checked before anything else, even before the greeting is read, so a bad value sends nothing
  // at all.
  if (has_line_break_or_nul(user) || has_line_break_or_nul(password))
    return std::unexpected(refusal(ImapStep::login,
                                   "the login name or password holds a carriage return, line feed or NUL; nothing was sent"));
  if (auto ready = ready_for(ImapStep::login, {State::not_authenticated}); !ready) return ready;
  auto done = run(ImapStep::login, "LOGIN " + quote(user) + " " + quote(password), {}, false, nullptr);
  if (!done) {
    // A server that echoes the command must not put the password into our error text, neither
    // as typed nor as it went out inside the quoted string. (A password of a character or two is
    // left alone: masking it would garble the server's words.)
    ImapError error = std::move(done.error());
    // The inner text of the quoted form is replaced first, since it may differ from the password
    // as typed; then the password itself.
    if (password.size() >= 3) {
      const std::string quoted = quote(password);
      replace_all(error.detail, std::string_view(quoted).substr(1, quoted.size() - 2), "***");
      replace_all(error.detail, password, "***");
    }
    return std::unexpected(std::move(error));
  }
  set_state(State::authenticated);
  return {};
}

std::expected<std::uint32_t, ImapError> ImapClient::select(std::string_view folder) {
  if (has_line_break_or_nul(folder))
    return std::unexpected(refusal(ImapStep::select, "the folder name holds a carriage return, line feed or NUL; nothing was sent"));
  if (auto ready = ready_for(ImapStep::select, {State::authenticated, State::selected}); !ready)
    return std::unexpected(ready.error());
  // Stays 0 when the server sends no EXISTS line.
  std::uint32_t exists = 0;
  auto done = run(ImapStep::select, "SELECT " + quote(folder), {}, false,
                  [&](RawResponse& response) -> std::expected<bool, std::string> {
                    const auto [star, rest] = first_word(response.head());
                    const auto [number, what] = first_word(rest);
                    // Other untagged answers such as FLAGS return false: not data for this
                    // handler, so they do not renew the deadline.
                    if (!iequals(what, "EXISTS")) return false;
                    auto n = parse_number(number);
                    if (!n) return std::unexpected("bad EXISTS count");
                    exists = *n;
                    return true;
                  });
  if (!done) {
    // A failed SELECT leaves no folder selected (RFC 3501 6.3.1).
    if (state_ == State::selected) set_state(State::authenticated);
    return std::unexpected(done.error());
  }
  set_state(State::selected);
  // The count from the last EXISTS line seen.
  return exists;
}

std::expected<std::vector<std::uint32_t>, ImapError> ImapClient::search(const std::string& criteria,
                                                                       std::string_view literal, bool has_literal) {
  if (auto ready = ready_for(ImapStep::search, {State::selected}); !ready) return std::unexpected(ready.error());
  std::vector<std::uint32_t> found;
  auto done = run(ImapStep::search, "SEARCH " + criteria, literal, has_literal,
                  [&](RawResponse& response) -> std::expected<bool, std::string> {
                    const auto [star, rest] = first_word(response.head());
                    auto [word, numbers] = first_word(rest);
                    if (!iequals(word, "SEARCH")) return false;
                    // Each space-separated number is taken, and empty words from doubled spaces
                    // are skipped; several SEARCH lines all add to `found`.
                    while (!numbers.empty()) {
                      const auto [number, more] = first_word(numbers);
                      numbers = more;
                      if (number.empty()) continue;
                      auto n = parse_number(number);
                      if (!n) return std::unexpected("bad number in SEARCH");
                      found.push_back(*n);
                    }
                    return true;
                  });
  if (!done) return std::unexpected(done.error());
  // Sequence numbers, in the order the server sent them.
  return found;
}

std::expected<std::vector<std::uint32_t>, ImapError> ImapClient::search_since_before(std::string_view since,
                                                                                    std::string_view before) {
  if (has_line_break_or_nul(since) || has_line_break_or_nul(before))
    return std::unexpected(refusal(ImapStep::search, "a date holds a carriage return, line feed or NUL; nothing was sent"));
  // Both bounds go out as one search: "SEARCH SINCE {since} BEFORE {before}", each bound bare or
  // quoted by search_date.
  return search("SINCE " + search_date(since) + " BEFORE " + search_date(before), {}, false);
}

std::expected<std::vector<std::uint32_t>, ImapError> ImapClient::search_header(std::string_view field,
                                                                              std::string_view value) {
  // The field name must be non-empty 7-bit text, since it always goes out as a quoted string.
  if (field.empty() || has_line_break_or_nul(field) || !is_seven_bit(field))
    return std::unexpected(refusal(ImapStep::search, "not a header field name; nothing was sent"));
  if (has_line_break_or_nul(value))
    return std::unexpected(refusal(ImapStep::search, "the value holds a carriage return, line feed or NUL; nothing was sent"));
  // A quoted string carries 7-bit text (RFC 3501 section 9, "quoted"); a value with 8-bit bytes
  // goes out as a literal.
  if (is_seven_bit(value)) return search("HEADER " + quote(field) + " " + quote(value), {}, false);
  // A value with 8-bit bytes goes as a literal: the line ends in "{n}" and the bytes follow the
  // server's "+".
  return search("HEADER " + quote(field), value, true);
}

std::expected<void, ImapError> ImapClient::fetch(std::string_view sequence_set, std::string_view items,
                                                 const FetchHandler& on_fetch) {
  // The set goes into the command line unquoted, so it must pass is_sequence_set first.
  if (!is_sequence_set(sequence_set))
    return std::unexpected(refusal(ImapStep::fetch, "not a message set; nothing was sent"));
  if (auto ready = ready_for(ImapStep::fetch, {State::selected}); !ready) return ready;
  auto done = run(ImapStep::fetch, fmt::format("FETCH {} {}", sequence_set, items), {}, false,
                  [&](RawResponse& response) -> std::expected<bool, std::string> {
                    const std::string_view head = response.head();
                    const auto [star, rest] = first_word(head);
                    const auto [number, after_number] = first_word(rest);
                    const auto [word, data] = first_word(after_number);
                    // Untagged answers other than "n FETCH (...)" are left to other handlers and
                    // do not count as progress.
                    if (!iequals(word, "FETCH")) return false;
                    auto sequence = parse_number(number);
                    if (!sequence) return std::unexpected("bad FETCH sequence number");
                    // head.size() minus data.size() is where the parenthesized data begins inside
                    // the head, so parsing starts there.
                    auto values = parse_values(response, head.size() - data.size());
                    if (!values) return std::unexpected(values.error());
                    // Exactly one parenthesized list must follow; its items alternate name and
                    // value and go to on_fetch, whose true or false decides progress.
                    if (values->size() != 1 || values->front().kind != Value::Kind::list)
                      return std::unexpected("FETCH data is not a list");
                    return on_fetch(*sequence, values->front().items);
                  });
  if (!done) return std::unexpected(done.error());
  return {};
}

std::expected<void, ImapError> ImapClient::fetch_rfc822(std::string_view sequence_set, const MessageSink& on_message) {
  // BODY.PEEK[] is answered as BODY[]; a server may still answer RFC822, the same bytes.
  const auto take = [&](std::uint32_t sequence, std::vector<Value>& items) -> std::expected<bool, std::string> {
    bool taken = false;
    // Items come as name and value pairs, so the index steps by two and an unpaired last item is
    // ignored.
    for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
      if (items[i].kind == Value::Kind::atom && (iequals(items[i].text, "BODY[]") || iequals(items[i].text, "RFC822")) &&
          items[i + 1].kind == Value::Kind::string) {
        // The string value, quoted or literal, is moved into the sink, so it owns the message
        // text; each matching pair in a response is handed on.
        on_message(sequence, std::move(items[i + 1].text));
        taken = true;
      }
    }
    return taken;
  };
  // BODY.PEEK[] reads the message without setting the \Seen flag.
  return fetch(sequence_set, "BODY.PEEK[]", take);
}

std::expected<std::vector<std::pair<std::uint32_t, std::uint64_t>>, ImapError> ImapClient::fetch_sizes(
    std::string_view sequence_set) {
  std::vector<std::pair<std::uint32_t, std::uint64_t>> sizes;
  auto done = fetch(sequence_set, "(RFC822.SIZE)",
                    [&](std::uint32_t sequence, std::vector<Value>& items) -> std::expected<bool, std::string> {
                      for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
                        // Only the first RFC822.SIZE pair counts; a value that is not a
                        // whole-number atom fails the FETCH.
                        if (items[i].kind != Value::Kind::atom || !iequals(items[i].text, "RFC822.SIZE")) continue;
                        const auto size = items[i + 1].kind == Value::Kind::atom
                                              ? parse_number<std::uint64_t>(items[i + 1].text)
                                              : std::nullopt;
                        if (!size) return std::unexpected("bad RFC822.SIZE");
                        sizes.emplace_back(sequence, *size);
                        return true;
                      }
                      return false;
                    });
  if (!done) return std::unexpected(done.error());
  // One pair of sequence number and size for each FETCH response that carried a size.
  return sizes;
}

std::expected<void, ImapError> ImapClient::create(std::string_view folder) {
  if (has_line_break_or_nul(folder))
    return std::unexpected(refusal(ImapStep::create, "the folder name holds a carriage return, line feed or NUL; nothing was sent"));
  // CREATE works from either signed-in state and leaves the state unchanged.
  if (auto ready = ready_for(ImapStep::create, {State::authenticated, State::selected}); !ready) return ready;
  auto done = run(ImapStep::create, "CREATE " + quote(folder), {}, false, nullptr);
  if (!done) return std::unexpected(done.error());
  return {};
}

std::expected<void, ImapError> ImapClient::append(std::string_view folder, std::string_view message) {
  if (has_line_break_or_nul(folder))
    return std::unexpected(refusal(ImapStep::append, "the folder name holds a carriage return, line feed or NUL; nothing was sent"));
  if (auto ready = ready_for(ImapStep::append, {State::authenticated, State::selected}); !ready) return ready;
  // The message always goes as a literal, whatever bytes it holds.
  auto done = run(ImapStep::append, "APPEND " + quote(folder), message, true, nullptr);
  if (!done) return std::unexpected(done.error());
  return {};
}

std::expected<void, ImapError> ImapClient::logout() {
  // LOGOUT is allowed from any open state; a pending greeting is read first.
  if (auto ready = ready_for(ImapStep::logout, {State::not_authenticated, State::authenticated, State::selected}); !ready)
    return ready;
  auto done = run(ImapStep::logout, "LOGOUT", {}, false, nullptr);
  // The session ends whether or not LOGOUT succeeded: unless a failure already closed it, it
  // becomes logged_out, which drops the transport.
  if (state_ != State::closed) set_state(State::logged_out);
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace plumeroute::imap
