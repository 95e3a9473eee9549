/* libcurl: https with a CA of one's own and a client certificate. */
#include <curl/curl.h>
#include <stdio.h>

int main(int argc, char** argv) {
  if (argc != 5) return fprintf(stderr, "usage: %s URL CA CERT KEY\n", argv[0]), 2;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, argv[1]);
  curl_easy_setopt(curl, CURLOPT_CAINFO, argv[2]);
  curl_easy_setopt(curl, CURLOPT_SSLCERT, argv[3]);
  curl_easy_setopt(curl, CURLOPT_SSLKEY, argv[4]);
  const CURLcode rc = curl_easy_perform(curl);  /* the body goes to stdout */
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) fprintf(stderr, "error: %s\n", curl_easy_strerror(rc));
  else printf("\n%ld\n", status);
  curl_easy_cleanup(curl);
  return rc == CURLE_OK && status / 100 == 2 ? 0 : 1;
}
