/* libcurl: cookies across requests (the engine on, with an empty file name). */
#include <curl/curl.h>
#include <stdio.h>
#include <string.h>

/* Logs in and then fetches the account page on one handle, whose cookie engine carries the login's
   cookies into the second request. The login body goes to this callback, which drops it but
   reports it as fully taken; a smaller count would make libcurl fail the transfer. */
static size_t Drop(char* data, size_t size, size_t count, void* user) { (void)data, (void)user; return size * count; }

int main(int argc, char** argv) {
  if (argc != 2) return fprintf(stderr, "usage: %s BASE-URL\n", argv[0]), 2;
  char url[2048];
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");
  snprintf(url, sizeof url, "%s/login", argv[1]);
  curl_easy_setopt(curl, CURLOPT_URL, url);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Drop);
  CURLcode rc = curl_easy_perform(curl);
  /* CURLE_OK means only that the transfer worked; a login answered with 401 still goes on to the
     account page. */
  if (rc == CURLE_OK) {
    snprintf(url, sizeof url, "%s/account", argv[1]);
    curl_easy_setopt(curl, CURLOPT_URL, url);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, NULL);  /* the body to stdout */
    rc = curl_easy_perform(curl);
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) fprintf(stderr, "error: %s\n", curl_easy_strerror(rc));
  else printf("\naccount: %ld\n", status);
  curl_easy_cleanup(curl);
  return rc == CURLE_OK && status / 100 == 2 ? 0 : 1;
}
