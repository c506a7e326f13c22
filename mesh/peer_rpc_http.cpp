/*
 * Builds, sends and reads back one HTTP/1.1 POST for a queued outbox entry, and checks the
 * authority of peer endpoints. split_authority underlies both the origin check and the request
 * builder, which turns an entry's route URL into a connect host and port plus the raw request
 * bytes. The sender then resolves, connects without blocking, writes and reads, with every wait
 * bounded by one steady-clock deadline through wait_for. It hands the bytes received until the
 * peer closes to the reply parser. Fd and AddrInfo release the socket and the address list on each
 * return path.
 */
#include "mesh/peer_rpc_http.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/unicode.h"
#include "base/files.h"

namespace qv::mesh {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kScheme = "http://";
// A route URL's path must equal one of these two exactly, so a trailing slash or an extra segment
// fails the request builder.
constexpr std::string_view kRequestPath = "/mesh/peer-rpc/request";
constexpr std::string_view kResponsePath = "/mesh/peer-rpc/response";
// Room for the status line and headers in front of the capped body.
constexpr std::size_t kReplyHeaderCap = 64u << 10;

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// At most five digits keeps the value well inside 32 bits; leading zeros pass, so "00080" is port
// 80, while "0" and "65536" fail.
bool valid_port(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  std::uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

// Dotted IPv4 literals pass as names too; only the character set is checked, not label structure
// or length.
bool valid_name(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

// The character filter rejects zone suffixes such as "%eth0" before inet_pton does the full parse;
// 45 characters is the longest textual IPv6 form.
bool valid_ipv6_literal(std::string_view inside) {
  if (inside.empty() || inside.size() > 45) return false;
  for (char c : inside) {
    if (!is_hex(c) && c != ':' && c != '.') return false;
  }
  in6_addr addr{};
  return ::inet_pton(AF_INET6, std::string(inside).c_str(), &addr) == 1;
}

struct Authority {
  std::string host;  // without brackets
  std::string port;  // empty when none was written
};

// Splits "[::1]:8080" into host "::1" and port "8080", and "peer.local" into host "peer.local"
// with an empty port; anything after the closing bracket other than ":port" fails.
std::optional<Authority> split_authority(std::string_view authority) {
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view inside = authority.substr(1, close - 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!valid_ipv6_literal(inside)) return std::nullopt;
    if (rest.empty()) return Authority{std::string(inside), ""};
    if (rest.front() != ':' || !valid_port(rest.substr(1))) return std::nullopt;
    return Authority{std::string(inside), std::string(rest.substr(1))};
  }
  // Without a bracket the first colon ends the host, so an unbracketed IPv6 address such as "::1"
  // leaves an empty host and fails, and "a:b:c" fails on its port "b:c".
  const std::size_t colon = authority.find(':');
  const std::string_view host = authority.substr(0, colon);
  if (!valid_name(host)) return std::nullopt;
  if (colon == std::string_view::npos) return Authority{std::string(host), ""};
  const std::string_view port = authority.substr(colon + 1);
  if (!valid_port(port)) return std::nullopt;
  return Authority{std::string(host), std::string(port)};
}

std::string errno_text(int code) { return os_error_text(code); }

// Owns one descriptor and closes it however the function that opened it returns; copying is
// deleted so the descriptor is closed once.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Milliseconds left before the deadline, truncated and clamped to what poll accepts: 0 once the
// deadline has passed or when less than a millisecond remains, at most INT32_MAX.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
}

// Waits for `events` until the deadline: 1 ready, 0 time-out, -1 error (errno).
int wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const int left = remaining_ms(deadline);
    if (left == 0) return 0;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, left);
    // A signal interrupting poll is not a failure; the loop recomputes the remaining time and
    // waits again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    // poll can time out while the truncated remainder still shows time left, so the clock, not
    // poll, decides the time-out.
    if (n == 0) continue;  // re-check the clock
    return 1;
  }
}

struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const {
    if (ai != nullptr) ::freeaddrinfo(ai);
  }
};
using AddrInfo = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// A name lookup that the deadline bounds: the system resolver runs on a
// helper thread, which is left to finish on its own when the time runs out.
Result<AddrInfo, std::string> resolve(const std::string& host, const std::string& port, Clock::time_point deadline) {
  // Shared by the caller and the lookup thread, with every field guarded by mutex; whichever owner
  // lets go last frees a result that was never taken.
  struct Lookup {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    int rc = 0;
    addrinfo* result = nullptr;
    ~Lookup() {
      if (result != nullptr) ::freeaddrinfo(result);
    }
  };
  // shared_ptr keeps the state alive for a detached thread that is still running after this call
  // has returned on a time-out.
  auto lookup = std::make_shared<Lookup>();
  // host and port are captured by value so the detached thread never refers to the caller's
  // strings; AI_NUMERICSERV suits the decimal ports that reach here.
  auto run = [lookup, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* out = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &out);
    std::lock_guard<std::mutex> lock(lookup->mutex);
    lookup->rc = rc;
    lookup->result = out;
    lookup->done = true;
    lookup->done_cv.notify_all();
  };
  in6_addr v6{};
  in_addr v4{};
  // A numeric IPv4 or IPv6 host needs no name service, so it is resolved inline without starting a
  // thread.
  const bool literal = ::inet_pton(AF_INET, host.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
  if (literal) {
    run();
  } else {
    std::thread(run).detach();
  }
  std::unique_lock<std::mutex> lock(lookup->mutex);
  // The predicate guards against spurious wake-ups; false means the deadline passed first, and the
  // result the thread stores later is freed by Lookup's destructor.
  if (!lookup->done_cv.wait_until(lock, deadline, [&] { return lookup->done; })) {
    return err(std::string("failed to resolve peer endpoint: no answer within the time-out"));
  }
  if (lookup->rc != 0) return err("failed to resolve peer endpoint: " + std::string(::gai_strerror(lookup->rc)));
  if (lookup->result == nullptr) return err(std::string("peer endpoint resolved no addresses"));
  // Ownership moves to the returned AddrInfo; clearing the field stops Lookup's destructor from
  // freeing the same list a second time.
  AddrInfo out(lookup->result);
  lookup->result = nullptr;
  return out;
}

}  // namespace

bool valid_peer_rpc_authority(std::string_view authority) { return split_authority(authority).has_value(); }

Result<std::string, std::string> normalize_peer_rpc_http_origin(std::string_view endpoint) {
  const std::string_view trimmed = trim_white_space(endpoint);
  if (!trimmed.starts_with(kScheme)) return err(std::string("unsupported_endpoint_scheme"));
  std::string_view rest = trimmed.substr(kScheme.size());
  if (rest.empty() || rest.find_first_of("@?#") != std::string_view::npos) {
    return err(std::string("endpoint_not_http_origin"));
  }
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // A slash that survives the trailing-slash removal means a path, which an origin may not have.
  if (rest.empty() || rest.find('/') != std::string_view::npos || !valid_peer_rpc_authority(rest)) {
    return err(std::string("endpoint_not_http_origin"));
  }
  return std::string(kScheme) + std::string(rest);
}

Result<PeerRpcHttpReply, std::string> parse_mesh_peer_rpc_outbox_http_response(std::string_view reply) {
  // The reply must contain a blank line (CRLF CRLF); the head is everything before the first one,
  // and the body is everything after it.
  const std::size_t sep = reply.find("\r\n\r\n");
  if (reply.size() < 4 || sep == std::string_view::npos) {
    return err(std::string("peer RPC dispatch response missing HTTP header terminator"));
  }
  const std::string_view head = reply.substr(0, sep);
  if (!is_valid_utf8(head)) return err(std::string("peer RPC dispatch response headers must be UTF-8"));
  if (head.empty()) return err(std::string("peer RPC dispatch response missing status line"));
  std::string_view line = head.substr(0, head.find('\n'));
  // A CR is stripped only when a newline ended the line, so a head of a single line is taken as it
  // stands.
  if (line.size() < head.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Pieces split at runs of Unicode white space.
  std::vector<std::string_view> pieces;
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  // Collects at most two pieces: for "HTTP/1.1 200 OK" it yields "HTTP/1.1" and "200" and stops
  // without reading the reason phrase.
  while (pos < line.size()) {
    const std::size_t at = pos;
    const char32_t cp = next_code_point(line, pos);
    if (is_white_space(cp)) {
      if (start != std::string_view::npos) pieces.push_back(line.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
    if (pieces.size() >= 2) break;
  }
  // A code at the very end of the line, as in "HTTP/1.1 204", has no white space after it and is
  // taken here.
  if (start != std::string_view::npos && pieces.size() < 2) pieces.push_back(line.substr(start));
  if (pieces.size() < 2) return err(std::string("peer RPC dispatch response missing status code"));
  std::string_view code = pieces[1];
  // One leading '+' is tolerated, so "+200" reads as 200.
  if (!code.empty() && code.front() == '+') code.remove_prefix(1);
  std::uint32_t value = 0;
  bool ok = !code.empty();
  for (char c : code) {
    // Checking before the multiply keeps the value at most 655359, inside 32 bits; a non-digit or
    // a code above 65535 fails, and any code from 0 to 65535 passes.
    if (c < '0' || c > '9' || value > 65535) {
      ok = false;
      break;
    }
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (!ok || value > 65535) return err(std::string("peer RPC dispatch response status code is invalid"));
  // The body runs raw to the end of the reply, with no header applied; the reply is complete
  // because the sender reads until the peer closes.
  const std::string_view body = reply.substr(sep + 4);
  if (!is_valid_utf8(body)) return err(std::string("peer RPC dispatch response body must be UTF-8"));
  return PeerRpcHttpReply{static_cast<std::uint16_t>(value), std::string(body)};
}

Result<PeerRpcHttpRequest, std::string> mesh_peer_rpc_outbox_http_request(const MeshPeerRpcOutboxEntry& entry,
                                                                         const std::optional<std::string>& token) {
  const std::string_view url = trim_white_space(entry.route_url);
  if (!url.starts_with(kScheme)) return err(std::string("peer RPC outbox dispatch supports http:// route URLs only"));
  const std::string_view rest = url.substr(kScheme.size());
  if (rest.empty() || rest.find_first_of("@?#") != std::string_view::npos) {
    return err(std::string("peer RPC outbox route_url must be a simple http://host/path URL"));
  }
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return err(std::string("peer RPC outbox route_url must include a path"));
  const std::string_view host_value = rest.substr(0, slash);
  // The path keeps everything after the first slash, so a doubled slash in it, or an empty
  // authority before it, fails the next check.
  const std::string path = "/" + std::string(rest.substr(slash + 1));
  // The host value goes into a header line and to the resolver: only a
  // plain authority passes.
  const std::optional<Authority> authority = split_authority(host_value);
  if (host_value.empty() || path.find("//") != std::string::npos || !authority) {
    return err(std::string("peer RPC outbox route_url host/path is invalid"));
  }
  if (path != kRequestPath && path != kResponsePath) {
    return err(std::string("peer RPC outbox route_url path is not an approved peer RPC route"));
  }
  // The URL and the stored route_path must still agree, so an entry whose URL path differs from
  // its route_path is not sent.
  if (path != entry.route_path) return err(std::string("queued route_url path no longer matches route_path"));

  const std::string body = json::to_compact(entry.arguments);
  PeerRpcHttpRequest request;
  request.connect_host = authority->host;
  // A URL without a port connects to 80, while the host header below keeps the authority exactly
  // as written, brackets and port included.
  request.connect_port = authority->port.empty() ? "80" : authority->port;
  std::string& b = request.bytes;
  b += "POST " + path + " HTTP/1.1\r\n";
  b += "host: " + std::string(host_value) + "\r\n";
  b += "accept: application/json\r\n";
  b += "content-type: application/json\r\n";
  b += "x-quorvalent-user-approved: true\r\n";
  b += "connection: close\r\n";
  if (token) {
    const std::string_view t = trim_white_space(*token);
    // A token with a line break would forge header lines; such a token is
    // not sent at all.
    if (!t.empty() && t.find_first_of("\r\n") == std::string_view::npos) b += "authorization: Bearer " + std::string(t) + "\r\n";
  }
  // content-length counts the body's bytes, and the blank line after it ends the headers.
  b += "content-length: " + std::to_string(body.size()) + "\r\n\r\n";
  b += body;
  return request;
}

Result<PeerRpcHttpReply, std::string> send_mesh_peer_rpc_outbox_http_post(const MeshPeerRpcOutboxEntry& entry,
                                                                         const std::optional<std::string>& token,
                                                                         std::uint64_t timeout_ms) {
  auto request = mesh_peer_rpc_outbox_http_request(entry, token);
  if (!request) return err(std::move(request).error());
  // A zero time-out is raised to 1 ms; resolving, connecting, writing and reading all draw on this
  // one deadline, so a slow lookup leaves less time to read.
  const std::uint64_t budget = timeout_ms < 1 ? 1 : timeout_ms;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(budget);

  auto addresses = resolve(request->connect_host, request->connect_port, deadline);
  if (!addresses) return err(std::move(addresses).error());
  // Only the first address the resolver returned is tried.
  const addrinfo* ai = addresses->get();

  // The socket is non-blocking so that connect, send and recv never wait past the deadline;
  // CLOEXEC keeps the descriptor out of child processes.
  Fd fd(::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
  if (fd.get() < 0) return err("failed to connect to peer endpoint: " + errno_text(errno));
  if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return err("failed to connect to peer endpoint: " + errno_text(errno));
    // EINPROGRESS means the connection is under way; writability marks its end, and SO_ERROR tells
    // success from failure.
    const int ready = wait_for(fd.get(), POLLOUT, deadline);
    if (ready < 0) return err("failed to connect to peer endpoint: " + errno_text(errno));
    if (ready == 0) return err("failed to connect to peer endpoint: " + errno_text(ETIMEDOUT));
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
    if (so_error != 0) return err("failed to connect to peer endpoint: " + errno_text(so_error));
  }

  std::string_view out = request->bytes;
  while (!out.empty()) {
    const int ready = wait_for(fd.get(), POLLOUT, deadline);
    if (ready <= 0) return err("failed to write peer RPC handoff: " + errno_text(ready == 0 ? ETIMEDOUT : errno));
    // MSG_NOSIGNAL turns a reset by the peer into an EPIPE error instead of a SIGPIPE that would
    // end the process; after a partial send the rest waits for the next pass.
    const ssize_t n = ::send(fd.get(), out.data(), out.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return err("failed to write peer RPC handoff: " + errno_text(errno));
    }
    out.remove_prefix(static_cast<std::size_t>(n));
  }

  std::string reply;
  std::size_t body_at = std::string::npos;
  char buffer[65536];
  for (;;) {
    const int ready = wait_for(fd.get(), POLLIN, deadline);
    if (ready < 0) return err("failed to read peer RPC handoff response: " + errno_text(errno));
    if (ready == 0) {
      return err("failed to read peer RPC handoff response: no complete reply within " + std::to_string(budget) +
                 " ms");
    }
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return err("failed to read peer RPC handoff response: " + errno_text(errno));
    }
    // The request asks the peer to close the connection, so the end of the stream marks a complete
    // reply.
    if (n == 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
    // The separator is searched for until it is first found; its offset then divides head from
    // body for the caps below.
    if (body_at == std::string::npos) {
      const std::size_t sep = reply.find("\r\n\r\n");
      if (sep != std::string::npos) body_at = sep + 4;
    }
    // Until the separator arrives, every byte counts as head, so a peer that sends more than 64
    // KiB without a blank line fails; a body of kPeerRpcReplyBodyCap plus one byte fails as soon
    // as that byte arrives.
    const std::size_t head = body_at == std::string::npos ? reply.size() : body_at;
    if (head > kReplyHeaderCap || reply.size() - head > kPeerRpcReplyBodyCap) {
      return err("failed to read peer RPC handoff response: reply exceeds " + std::to_string(kPeerRpcReplyBodyCap) +
                 " body bytes");
    }
  }
  return parse_mesh_peer_rpc_outbox_http_response(reply);
}

}  // namespace qv::mesh
