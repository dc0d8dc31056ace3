#pragma once
// The one blocking HTTPS client of the AI features: a JSON POST that answers the status and
// the body. Every call makes its own connection and drops it when done; nothing is cached,
// retried or logged.
//
// Transport rules: certificates are always verified, only http and https are spoken,
// redirects are not followed, and plain http is used only towards this computer (loopback),
// or, once the user has agreed that the office network can see the requests, towards a
// computer on the office network (`PlainHttpReach::office_network`); any other plain-http
// address is refused before a byte is sent. Plain http never goes through a proxy.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace corvina {

// Sent with every request so servers' logs and rate limits can tell Corvina's traffic apart.
inline constexpr const char* kUserAgent = "Corvina/0.1.0";

// The overall bound of one request: connecting, sending, waiting and reading together.
inline constexpr std::chrono::milliseconds kDefaultRequestTimeout{30000};

// Where plain http may go.
enum class PlainHttpReach {
  this_computer,
  // This computer, and an office network address: a private IPv4 address (10/8, 172.16/12,
  // 192.168/16), a link-local or loopback address, a private IPv6 address (fc00::/7), a
  // ".local" name, or a single-label name ("gpu-box"). A name is checked again once it is
  // resolved: the connection must land on such an address or nothing is sent.
  office_network,
};

struct HttpResponse {
  long status = 0;
  std::string body;
  // Set when the status line arrived but the body could not be read to its end (a time-out
  // or a broken connection while reading); `body` then holds what did arrive.
  std::optional<std::string> body_error;
};

// Sends `json_body` to `url` with "Content-Type: application/json" and
// "User-Agent: Corvina/0.1.0", plus
// "Authorization: Bearer TOKEN" when a token is given. Fails with the client's error text
// when no response arrived (bad address, refused plain http, name resolution, connection,
// TLS, time-out before the status line). The token never appears in any answered text.
Result<HttpResponse> http_post_json(std::string_view url, std::string_view json_body,
                                    const std::optional<std::string>& bearer_token,
                                    PlainHttpReach reach = PlainHttpReach::this_computer);

// Checks an address against the transport rules above without sending anything: it must
// parse, speak https, or http towards this computer only. Fails with the message a request
// to it would fail with.
Status check_request_address(std::string_view url,
                             PlainHttpReach reach = PlainHttpReach::this_computer);

// True for the host names plain http may be used with: 127.0.0.1, ::1 (bare or in
// brackets) and localhost, letter case ignored.
bool is_loopback_host(std::string_view host);

// True for an address written as such (IPv4, or IPv6 bare or in brackets, with or without a
// zone) that lies on this computer or the office network (see PlainHttpReach).
bool is_office_network_address(std::string_view address);
// True for an office network address, a ".local" name or a single-label name.
bool is_office_network_host(std::string_view host);

// Tests shorten the overall bound to exercise slow servers quickly; the default is restored
// with `kDefaultRequestTimeout`.
void set_request_timeout_for_testing(std::chrono::milliseconds timeout);
std::chrono::milliseconds request_timeout();

}  // namespace corvina
