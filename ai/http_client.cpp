#include "ai/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <type_traits>

#include "core/text.h"

namespace corvina {
namespace {

std::atomic<long long> g_timeout_ms{kDefaultRequestTimeout.count()};

// libcurl is opened on the first address checked or request sent, not linked: with the TLS,
// Kerberos, LDAP and SSH libraries it brings (some twenty) every `corvina call` would load and
// relocate it, and only the AI's commands ever speak HTTP. The functions are libcurl.so.4's,
// whose interface has kept its name since 2006; the types and constants come from its header.
struct CurlApi {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  decltype(&curl_url) url = nullptr;
  decltype(&curl_url_set) url_set = nullptr;
  decltype(&curl_url_get) url_get = nullptr;
  decltype(&curl_url_cleanup) url_cleanup = nullptr;
  decltype(&curl_url_strerror) url_strerror = nullptr;
  decltype(&curl_free) free = nullptr;
  std::string missing;  // why it cannot be used; empty once loaded and initialised
};

// Loaded and initialised once, and kept for the life of the process (curl's global state
// must not be torn down under a transfer).
const CurlApi& curl_api() {
  static const CurlApi api = [] {
    constexpr const char* kLibrary = "libcurl.so.4";
    CurlApi loaded;
    void* handle = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = dlerror();
      loaded.missing = std::string("Could not load ") + kLibrary + " for the HTTPS client: " +
                       (why != nullptr ? why : "unknown");
      return loaded;
    }
    bool complete = true;
    auto bind = [&](auto& slot, const char* name) {
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(handle, name));
      complete = complete && slot != nullptr;
    };
    bind(loaded.global_init, "curl_global_init");
    bind(loaded.easy_init, "curl_easy_init");
    bind(loaded.easy_setopt, "curl_easy_setopt");
    bind(loaded.easy_perform, "curl_easy_perform");
    bind(loaded.easy_getinfo, "curl_easy_getinfo");
    bind(loaded.easy_cleanup, "curl_easy_cleanup");
    bind(loaded.easy_strerror, "curl_easy_strerror");
    bind(loaded.slist_append, "curl_slist_append");
    bind(loaded.slist_free_all, "curl_slist_free_all");
    bind(loaded.url, "curl_url");
    bind(loaded.url_set, "curl_url_set");
    bind(loaded.url_get, "curl_url_get");
    bind(loaded.url_cleanup, "curl_url_cleanup");
    bind(loaded.url_strerror, "curl_url_strerror");
    bind(loaded.free, "curl_free");
    if (!complete) {
      loaded.missing = std::string(kLibrary) + " lacks functions the HTTPS client needs.";
    } else if (loaded.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      loaded.missing = "Could not prepare the HTTPS client.";
    }
    return loaded;
  }();
  return api;
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_api().easy_cleanup(handle); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_api().url_cleanup(url); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_api().slist_free_all(list); }
};

size_t append_body(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// The client's own words for a failed transfer: curl's short text, with the detail line it
// wrote into the error buffer when that adds something.
std::string transfer_error_text(CURLcode code, const char* detail) {
  std::string text = curl_api().easy_strerror(code);
  const std::string extra = trim(detail);
  if (extra.empty()) return text;
  if (extra.find(text) != std::string::npos) return extra;
  return text + ": " + extra;
}

std::string url_part(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_api().url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return {};
  std::string text = value;
  curl_api().free(value);
  return text;
}

struct CheckedAddress {
  std::unique_ptr<CURLU, UrlDeleter> url;
  bool plain_http = false;
  // Plain http to the office network: the address connected to is checked before sending.
  bool office_network = false;
};

constexpr const char* kThisComputerOnly =
    "An https address is required; plain http is only allowed for this computer (127.0.0.1, "
    "::1 or localhost).";
constexpr const char* kOfficeNetworkOnly =
    "An https address is required; plain http is only allowed for this computer or a computer "
    "on the office network (a private address such as 192.168.1.20, a .local name or a name "
    "without dots).";

Result<CheckedAddress> parse_checked_address(std::string_view url, PlainHttpReach reach) {
  const CurlApi& curl = curl_api();
  if (!curl.missing.empty()) return fail(curl.missing);
  CheckedAddress checked;
  checked.url.reset(curl.url());
  if (!checked.url) return fail("Could not prepare the HTTPS client.");
  const std::string url_text(url);
  if (CURLUcode code = curl.url_set(checked.url.get(), CURLUPART_URL, url_text.c_str(), 0);
      code != CURLUE_OK) {
    return fail(std::string("Invalid address: ") + curl.url_strerror(code));
  }
  const std::string scheme = ascii_lower(url_part(checked.url.get(), CURLUPART_SCHEME));
  checked.plain_http = scheme == "http";
  if (checked.plain_http) {
    const std::string host = url_part(checked.url.get(), CURLUPART_HOST);
    if (!is_loopback_host(host)) {
      if (reach != PlainHttpReach::office_network) return fail(kThisComputerOnly);
      if (!is_office_network_host(host)) return fail(kOfficeNetworkOnly);
      checked.office_network = true;
    }
  }
  if (!checked.plain_http && scheme != "https") {
    return fail("Unsupported address scheme: an https address is required.");
  }
  return checked;
}

// Called once the connection stands and before a byte of the request is sent: a name on the
// office network must have led to an address on it, never out to the internet.
int office_network_only(void* refused, char* connected_ip, char*, int, int) {
  if (is_office_network_address(connected_ip)) return CURL_PREREQFUNC_OK;
  *static_cast<std::string*>(refused) = connected_ip;
  return CURL_PREREQFUNC_ABORT;
}

bool parse_ipv4(std::string_view text, unsigned char (&bytes)[4]) {
  const std::string copy(text);
  in_addr address{};
  if (inet_pton(AF_INET, copy.c_str(), &address) != 1) return false;
  std::memcpy(bytes, &address, 4);
  return true;
}

bool office_ipv4(const unsigned char (&b)[4]) {
  return b[0] == 10 || b[0] == 127 || (b[0] == 172 && (b[1] & 0xF0) == 16) ||
         (b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254);
}

}  // namespace

Status check_request_address(std::string_view url, PlainHttpReach reach) {
  auto checked = parse_checked_address(url, reach);
  if (!checked) return fail(checked.error());
  return {};
}

bool is_loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "::1" || host == "[::1]" ||
         ascii_iequals(host, "localhost");
}

bool is_office_network_address(std::string_view address) {
  unsigned char v4[4];
  if (parse_ipv4(address, v4)) return office_ipv4(v4);
  std::string_view bare = address;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
  }
  bare = bare.substr(0, bare.find('%'));  // a zone ("fe80::1%eth0") names the interface
  const std::string copy(bare);
  unsigned char v6[16];
  if (inet_pton(AF_INET6, copy.c_str(), v6) != 1) return false;
  static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(v6, kLoopback, 16) == 0) return true;
  if (v6[0] == 0xFE && (v6[1] & 0xC0) == 0x80) return true;  // fe80::/10, link-local
  if ((v6[0] & 0xFE) == 0xFC) return true;                    // fc00::/7, private
  // An IPv4 address written as IPv6 (::ffff:192.168.1.20) is judged as the IPv4 address.
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(v6, kMapped, 12) == 0) {
    const unsigned char mapped[4] = {v6[12], v6[13], v6[14], v6[15]};
    return office_ipv4(mapped);
  }
  return false;
}

bool is_office_network_host(std::string_view host) {
  if (host.empty()) return false;
  if (is_loopback_host(host) || is_office_network_address(host)) return true;
  // An address that is not an office one is never taken for a name.
  unsigned char v4[4];
  if (parse_ipv4(host, v4) || host.front() == '[' || host.find(':') != std::string_view::npos) {
    return false;
  }
  std::string name = ascii_lower(host);
  if (name.ends_with('.')) name.pop_back();
  if (name.empty()) return false;
  const bool label_characters = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
  if (!label_characters) return false;
  // A name of digits and dots alone is an address in another spelling ("3232235777").
  if (std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; })) {
    return false;
  }
  return name.find('.') == std::string::npos || name.ends_with(".local");
}

void set_request_timeout_for_testing(std::chrono::milliseconds timeout) {
  g_timeout_ms.store(timeout.count());
}

std::chrono::milliseconds request_timeout() {
  return std::chrono::milliseconds(g_timeout_ms.load());
}

Result<HttpResponse> http_post_json(std::string_view url, std::string_view json_body,
                                    const std::optional<std::string>& bearer_token,
                                    PlainHttpReach reach) {
  // The address is parsed once, checked, and the same parsed form is handed to the transfer,
  // so the host that was judged is the host that is contacted.
  auto parsed = parse_checked_address(url, reach);
  if (!parsed) return fail(parsed.error());
  const bool plain_http = parsed->plain_http;

  const CurlApi& curl = curl_api();  // loaded by the address check above
  std::unique_ptr<CURL, EasyDeleter> easy(curl.easy_init());
  if (!easy) return fail("Could not prepare the HTTPS client.");
  CURL* handle = easy.get();

  std::unique_ptr<curl_slist, HeaderListDeleter> headers;
  auto add_header = [&headers, &curl](const std::string& line) {
    curl_slist* grown = curl.slist_append(headers.get(), line.c_str());
    if (grown != nullptr) {
      (void)headers.release();
      headers.reset(grown);
    }
    return grown != nullptr;
  };
  bool headers_ok = add_header("Content-Type: application/json");
  // No "Expect: 100-continue" round trip for larger bodies.
  headers_ok = headers_ok && add_header("Expect:");
  if (bearer_token) headers_ok = headers_ok && add_header("Authorization: Bearer " + *bearer_token);
  if (!headers_ok) return fail("Could not prepare the HTTPS client.");

  std::string body;
  char detail[CURL_ERROR_SIZE] = {0};
  curl.easy_setopt(handle, CURLOPT_CURLU, parsed->url.get());
  curl.easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl.easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl.easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  // Plain http never goes through a proxy: a loopback request must not leave this computer,
  // and one to the office network must not leave the office.
  if (plain_http) curl.easy_setopt(handle, CURLOPT_PROXY, "");
  std::string refused_address;
  if (parsed->office_network) {
    curl.easy_setopt(handle, CURLOPT_PREREQFUNCTION, &office_network_only);
    curl.easy_setopt(handle, CURLOPT_PREREQDATA, &refused_address);
  }
  curl.easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(g_timeout_ms.load()));
  curl.easy_setopt(handle, CURLOPT_POST, 1L);
  curl.easy_setopt(handle, CURLOPT_POSTFIELDS, json_body.data());
  curl.easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body.size()));
  curl.easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl.easy_setopt(handle, CURLOPT_USERAGENT, kUserAgent);
  curl.easy_setopt(handle, CURLOPT_WRITEFUNCTION, &append_body);
  curl.easy_setopt(handle, CURLOPT_WRITEDATA, &body);
  curl.easy_setopt(handle, CURLOPT_ERRORBUFFER, detail);

  const CURLcode code = curl.easy_perform(handle);
  if (!refused_address.empty()) {
    return fail("An https address is required: this name leads to " + refused_address +
                ", which is not on the office network, so nothing was sent over plain http.");
  }
  long status = 0;
  curl.easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  if (code != CURLE_OK && status == 0) return fail(transfer_error_text(code, detail));

  HttpResponse response;
  response.status = status;
  response.body = std::move(body);
  if (code != CURLE_OK) response.body_error = transfer_error_text(code, detail);
  return response;
}

}  // namespace corvina
