/* libcurl: a header of one's own and Basic credentials. */
#include <curl/curl.h>
#include <stdio.h>

/* Sends one GET with Basic credentials and an added header, then prints the status after the body.
   Exit code 0 needs both a completed transfer and a 2xx status. */
int main(int argc, char** argv) {
  if (argc != 4) return fprintf(stderr, "usage: %s URL USER PASSWORD\n", argv[0]), 2;
  CURL* curl = curl_easy_init();
  /* libcurl uses this list without copying it, so it has to stay allocated until the transfer is
     over and is freed by hand afterwards. */
  struct curl_slist* headers = curl_slist_append(NULL, "X-Request-Id: example-42");
  curl_easy_setopt(curl, CURLOPT_URL, argv[1]);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
  curl_easy_setopt(curl, CURLOPT_USERNAME, argv[2]);
  curl_easy_setopt(curl, CURLOPT_PASSWORD, argv[3]);
  const CURLcode rc = curl_easy_perform(curl);  /* the body goes to stdout */
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) fprintf(stderr, "error: %s\n", curl_easy_strerror(rc));
  else printf("\n%ld\n", status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return rc == CURLE_OK && status / 100 == 2 ? 0 : 1;
}
