// The handoff client: origin check, request bytes, reply parsing, and posts
// to a loopback fixture (answer, error status, silence, oversized reply).

#include "mesh/peer_rpc_http.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/mesh/loopback_http_fixture.h"

namespace qv::mesh {
namespace {

using json::Value;
using qv::testing::LoopbackHttpFixture;

// Each case gives an endpoint and either the origin it should normalise to or the error code it
// should fail with. The accepted cases show surrounding spaces and trailing slashes trimmed, and
// IPv6 literals kept in brackets with or without a port. The refused cases show that the scheme
// must be lowercase http, and that a path, userinfo, query, fragment, space, CR/LF, non-ASCII
// byte, port 0, port 99999 or a malformed bracket host all fail.
TEST(PeerRpcOrigin, NormalisesOnlyPlainHttpOrigins) {
  struct Case {
    const char* endpoint;
    const char* origin;
    const char* code;
  };
  const Case cases[] = {
      {"  http://host:8080///  ", "http://host:8080", nullptr},
      {"http://10.0.0.7:8443", "http://10.0.0.7:8443", nullptr},
      {"http://[::1]:99", "http://[::1]:99", nullptr},
      {"http://[::1]", "http://[::1]", nullptr},
      {"https://host", nullptr, "unsupported_endpoint_scheme"},
      {"HTTP://host", nullptr, "unsupported_endpoint_scheme"},
      {"http://", nullptr, "endpoint_not_http_origin"},
      {"http:///", nullptr, "endpoint_not_http_origin"},
      {"http://host:1/path", nullptr, "endpoint_not_http_origin"},
      {"http://u@host", nullptr, "endpoint_not_http_origin"},
      {"http://host?q", nullptr, "endpoint_not_http_origin"},
      {"http://host#f", nullptr, "endpoint_not_http_origin"},
      {"http://exa mple:80", nullptr, "endpoint_not_http_origin"},
      {"http://host\r\nx: y", nullptr, "endpoint_not_http_origin"},
      {"http://[::1]:99999", nullptr, "endpoint_not_http_origin"},
      {"http://host:0", nullptr, "endpoint_not_http_origin"},
      {"http://h\xc3\xa9st", nullptr, "endpoint_not_http_origin"},
      {"http://[zz]:80", nullptr, "endpoint_not_http_origin"},
  };
  for (const Case& c : cases) {
    auto got = normalize_peer_rpc_http_origin(c.endpoint);
    if (c.origin) {
      // ASSERT ends the test at the first wrong outcome, so *got below never reads an error
      // result; the endpoint is streamed in to name the failing case.
      ASSERT_TRUE(got.ok()) << c.endpoint;
      EXPECT_EQ(*got, c.origin);
    } else {
      ASSERT_FALSE(got.ok()) << c.endpoint;
      EXPECT_EQ(got.error(), c.code) << c.endpoint;
    }
  }
}

// Builds an outbox entry whose arguments hold one envelope under argument_key. The envelope's two
// keys are written out of byte order and one value has a non-ASCII character, so the request test
// can check key sorting and raw UTF-8 in the body.
MeshPeerRpcOutboxEntry entry_for(std::string url, std::string path = "/mesh/peer-rpc/request") {
  MeshPeerRpcOutboxEntry e;
  e.route_url = std::move(url);
  e.route_path = std::move(path);
  e.argument_key = "peer_rpc_request_envelope";
  e.arguments = json::Object{{"peer_rpc_request_envelope", json::Object{{"kind", "k"}, {"b", "/é"}}}};
  return e;
}

TEST(PeerRpcHttp, RequestBytesAndUrlErrors) {
  // Spaces around both the route URL and the bearer token are expected to be trimmed from the
  // request.
  auto request = mesh_peer_rpc_outbox_http_request(entry_for(" http://10.0.0.7:8443/mesh/peer-rpc/request "),
                                                   std::string("  tok  "));
  ASSERT_TRUE(request.ok());
  // The body has its keys sorted (b before kind) and no spaces. Its size is a byte count, so the
  // two-byte é makes content-length one more than the character count.
  const std::string body = R"({"peer_rpc_request_envelope":{"b":"/é","kind":"k"}})";
  // Header names are lowercase and checked byte for byte in a fixed order. authorization appears
  // only because a non-blank token was given, and content-length comes last before the blank line.
  EXPECT_EQ(request->bytes,
            "POST /mesh/peer-rpc/request HTTP/1.1\r\nhost: 10.0.0.7:8443\r\naccept: application/json\r\n"
            "content-type: application/json\r\nx-quorvalent-user-approved: true\r\nconnection: close\r\n"
            "authorization: Bearer tok\r\ncontent-length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(request->connect_host, "10.0.0.7");
  EXPECT_EQ(request->connect_port, "8443");
  // A token of only spaces counts as no token. A bracketed IPv6 host with no port keeps its
  // brackets in the host header and connects on port 80.
  auto plain = mesh_peer_rpc_outbox_http_request(entry_for("http://[::1]/mesh/peer-rpc/request"), std::string("  "));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->bytes.find("authorization"), std::string::npos);
  EXPECT_NE(plain->bytes.find("host: [::1]\r\n"), std::string::npos);
  EXPECT_EQ(plain->connect_port, "80");

  struct Case {
    const char* url;
    const char* path;
    const char* error;
  };
  // Each bad URL maps to one exact message. A trailing slash or a bare root is not an approved
  // route, and the last case shows a valid URL refused because its path no longer equals the
  // entry's route_path.
  const Case cases[] = {
      {"https://h/mesh/peer-rpc/request", "/mesh/peer-rpc/request", "peer RPC outbox dispatch supports http:// route URLs only"},
      {"http://", "/mesh/peer-rpc/request", "peer RPC outbox route_url must be a simple http://host/path URL"},
      {"http://u@h/mesh/peer-rpc/request", "/mesh/peer-rpc/request", "peer RPC outbox route_url must be a simple http://host/path URL"},
      {"http://h", "/mesh/peer-rpc/request", "peer RPC outbox route_url must include a path"},
      {"http:///mesh/peer-rpc/request", "/mesh/peer-rpc/request", "peer RPC outbox route_url host/path is invalid"},
      {"http://h//mesh/peer-rpc/request", "/mesh/peer-rpc/request", "peer RPC outbox route_url host/path is invalid"},
      {"http://exa mple:80/mesh/peer-rpc/request", "/mesh/peer-rpc/request", "peer RPC outbox route_url host/path is invalid"},
      {"http://h/mesh/peer-rpc/request/", "/mesh/peer-rpc/request", "peer RPC outbox route_url path is not an approved peer RPC route"},
      {"http://h/", "/mesh/peer-rpc/request", "peer RPC outbox route_url path is not an approved peer RPC route"},
      {"http://h/mesh/peer-rpc/request", "/mesh/peer-rpc/response", "queued route_url path no longer matches route_path"},
  };
  for (const Case& c : cases) {
    // With no token, the only failures possible here are the URL and path checks.
    auto got = mesh_peer_rpc_outbox_http_request(entry_for(c.url, c.path), std::nullopt);
    ASSERT_FALSE(got.ok()) << c.url;
    EXPECT_EQ(got.error(), c.error) << c.url;
  }
}

TEST(PeerRpcHttp, ParsesReplies) {
  struct Case {
    std::string reply;
    int code;  // -1: error
    const char* text;
  };
  // The first case shows the body is taken whole after the header terminator, not cut to the
  // announced content-length of 1. A leading plus and extra spaces around the code are accepted,
  // 700 passes, and 65536 is refused.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\ncontent-length: 1\r\n\r\nabc", 200, "abc"},
      {"HTTP/1.1 +204\r\n\r\n", 204, ""},
      {"HTTP/1.1  700  odd\r\n\r\nx", 700, "x"},
      {"\r\n\r\n", -1, "peer RPC dispatch response missing status line"},
      {"HTTP/1.1\r\n\r\n", -1, "peer RPC dispatch response missing status code"},
      {"HTTP/1.1 2x0\r\n\r\n", -1, "peer RPC dispatch response status code is invalid"},
      {"HTTP/1.1 65536\r\n\r\n", -1, "peer RPC dispatch response status code is invalid"},
      {"HTTP/1.1 200", -1, "peer RPC dispatch response missing HTTP header terminator"},
      {"HTTP/1.1 \xff\r\n\r\n", -1, "peer RPC dispatch response headers must be UTF-8"},
      {"HTTP/1.1 200\r\n\r\n\xff", -1, "peer RPC dispatch response body must be UTF-8"},
  };
  for (const Case& c : cases) {
    auto got = parse_mesh_peer_rpc_outbox_http_response(c.reply);
    if (c.code >= 0) {
      ASSERT_TRUE(got.ok()) << c.reply;
      EXPECT_EQ(got->status_code, c.code);
      EXPECT_EQ(got->body, c.text);
    } else {
      ASSERT_FALSE(got.ok()) << c.reply;
      EXPECT_EQ(got.error(), c.text);
    }
  }
}

TEST(PeerRpcHttp, PostsToLoopbackAndBoundsTheExchange) {
  {
    // An error status such as 500 still counts as a completed exchange, reported through
    // status_code. The fixture must also have recorded exactly the bytes the request builder makes
    // for the same entry.
    LoopbackHttpFixture fixture("HTTP/1.1 500 Internal\r\n\r\noops");
    auto reply = send_mesh_peer_rpc_outbox_http_post(
        entry_for(fixture.origin() + "/mesh/peer-rpc/request"), std::nullopt, 5000);
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply->status_code, 500);
    EXPECT_EQ(reply->body, "oops");
    ASSERT_EQ(fixture.requests().size(), 1u);
    auto expected = mesh_peer_rpc_outbox_http_request(entry_for(fixture.origin() + "/mesh/peer-rpc/request"), std::nullopt);
    EXPECT_EQ(fixture.requests()[0], expected->bytes);
  }
  {
    // Silent mode takes the request but never answers, so the 200 ms limit passed last is what
    // ends the wait. rfind(…, 0) == 0 serves as a starts-with test on the error.
    LoopbackHttpFixture fixture("", LoopbackHttpFixture::Mode::Silent);
    auto reply = send_mesh_peer_rpc_outbox_http_post(entry_for(fixture.origin() + "/mesh/peer-rpc/request"),
                                                     std::nullopt, 200);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().rfind("failed to read peer RPC handoff response: ", 0), 0u) << reply.error();
  }
  {
    // 5u << 20 is 5 MiB of body, one MiB past the 4194304-byte cap named in the expected error.
    LoopbackHttpFixture fixture("HTTP/1.1 200 OK\r\n\r\n" + std::string(5u << 20, 'x'));
    auto reply = send_mesh_peer_rpc_outbox_http_post(entry_for(fixture.origin() + "/mesh/peer-rpc/request"),
                                                     std::nullopt, 5000);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), "failed to read peer RPC handoff response: reply exceeds 4194304 body bytes");
  }
  {
    // A port nobody listens on: refused.
    int port = 0;
    { LoopbackHttpFixture closed; port = closed.port(); }
    // The inner fixture was destroyed on the line above, closing its listening socket. Its port is
    // now unlikely to be listening, so the connect is expected to be refused within the 1000 ms
    // limit.
    auto reply = send_mesh_peer_rpc_outbox_http_post(
        entry_for("http://127.0.0.1:" + std::to_string(port) + "/mesh/peer-rpc/request"), std::nullopt, 1000);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().rfind("failed to connect to peer endpoint: ", 0), 0u) << reply.error();
  }
}

}  // namespace
}  // namespace qv::mesh
