// The HTTP helpers' address handling: the https-or-loopback check and the redaction that every
// logged or shown address passes (no query, no fragment, no credentials), and the status check
// that reads a server's JSON error text.
#include <curl/curl.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <memory>

#include "core/http.hpp"
#include "fuzz_support.hpp"

using namespace tolvane;

namespace {

// What the URL parser the requests use sees as the address's user name or password.
bool has_credentials(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), &curl_url_cleanup);
  if (curl_url_set(h.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return false;
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD}) {
    char* text = nullptr;
    if (curl_url_get(h.get(), part, &text, 0) == CURLUE_OK) {
      const bool any = text && *text;
      curl_free(text);
      if (any) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::isolate_environment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const long status = in.ConsumeIntegralInRange<long>(100, 599);
  const std::string body = in.ConsumeRandomLengthString(256);
  const std::string url = in.ConsumeRemainingBytesAsString();

  (void)check_url(url);
  const std::string shown = redact_url(url);
  if (shown.find_first_of("?#") != std::string::npos) fuzz::property_failed("a query or fragment is shown");
  // The secret is what the parser reads as user name or password; text that does not parse as
  // an address names no one, whatever its remains look like.
  if (has_credentials(url) && has_credentials(shown)) fuzz::property_failed("credentials are shown");

  NetResult<HttpAnswer> checked = check_status(HttpAnswer{status, body, url});
  if (status >= 200 && status <= 299 && !checked) fuzz::property_failed("a 2xx answer failed");
  if (!checked && checked.error().status != status) fuzz::property_failed("the status was lost");
  return 0;
}
