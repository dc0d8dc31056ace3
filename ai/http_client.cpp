#include "ai/http_client.h"

#include <curl/curl.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "core/text.h"

namespace corvina {
namespace {

std::atomic<long long> g_timeout_ms{kDefaultRequestTimeout.count()};

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

size_t append_body(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// The client's own words for a failed transfer: curl's short text, with the detail line it
// wrote into the error buffer when that adds something.
std::string transfer_error_text(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  const std::string extra = trim(detail);
  if (extra.empty()) return text;
  if (extra.find(text) != std::string::npos) return extra;
  return text + ": " + extra;
}

std::string url_part(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return {};
  std::string text = value;
  curl_free(value);
  return text;
}

struct CheckedAddress {
  std::unique_ptr<CURLU, UrlDeleter> url;
  bool plain_http = false;
};

Result<CheckedAddress> parse_checked_address(std::string_view url) {
  CheckedAddress checked;
  checked.url.reset(curl_url());
  if (!checked.url) return fail("Could not prepare the HTTPS client.");
  const std::string url_text(url);
  if (CURLUcode code = curl_url_set(checked.url.get(), CURLUPART_URL, url_text.c_str(), 0);
      code != CURLUE_OK) {
    return fail(std::string("Invalid address: ") + curl_url_strerror(code));
  }
  const std::string scheme = ascii_lower(url_part(checked.url.get(), CURLUPART_SCHEME));
  checked.plain_http = scheme == "http";
  if (checked.plain_http && !is_loopback_host(url_part(checked.url.get(), CURLUPART_HOST))) {
    return fail(
        "An https address is required; plain http is only allowed for this computer "
        "(127.0.0.1, ::1 or localhost).");
  }
  if (!checked.plain_http && scheme != "https") {
    return fail("Unsupported address scheme: an https address is required.");
  }
  return checked;
}

}  // namespace

Status check_request_address(std::string_view url) {
  auto checked = parse_checked_address(url);
  if (!checked) return fail(checked.error());
  return {};
}

bool is_loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "::1" || host == "[::1]" ||
         ascii_iequals(host, "localhost");
}

void set_request_timeout_for_testing(std::chrono::milliseconds timeout) {
  g_timeout_ms.store(timeout.count());
}

std::chrono::milliseconds request_timeout() {
  return std::chrono::milliseconds(g_timeout_ms.load());
}

Result<HttpResponse> http_post_json(std::string_view url, std::string_view json_body,
                                    const std::optional<std::string>& bearer_token) {
  init_curl_once();

  // The address is parsed once, checked, and the same parsed form is handed to the transfer,
  // so the host that was judged is the host that is contacted.
  auto parsed = parse_checked_address(url);
  if (!parsed) return fail(parsed.error());
  const bool plain_http = parsed->plain_http;

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail("Could not prepare the HTTPS client.");
  CURL* handle = easy.get();

  std::unique_ptr<curl_slist, HeaderListDeleter> headers;
  auto add_header = [&headers](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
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
  curl_easy_setopt(handle, CURLOPT_CURLU, parsed->url.get());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  // A loopback request never goes through a proxy: it must not leave this computer.
  if (plain_http) curl_easy_setopt(handle, CURLOPT_PROXY, "");
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(g_timeout_ms.load()));
  curl_easy_setopt(handle, CURLOPT_POST, 1L);
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, json_body.data());
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body.size()));
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &append_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, detail);

  const CURLcode code = curl_easy_perform(handle);
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  if (code != CURLE_OK && status == 0) return fail(transfer_error_text(code, detail));

  HttpResponse response;
  response.status = status;
  response.body = std::move(body);
  if (code != CURLE_OK) response.body_error = transfer_error_text(code, detail);
  return response;
}

}  // namespace corvina
