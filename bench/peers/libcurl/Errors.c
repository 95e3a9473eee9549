/* libcurl: every kind of failure, told apart by the result code. */
#include <curl/curl.h>
#include <stdio.h>

/* Tries each URL in turn on one handle and names the outcome by libcurl's result code. The options
   set before the loop persist, so a pass changes only the URL. Bodies come to this callback, which
   drops them and reports every byte as taken, since a short count would itself be an error. */
static size_t Drop(char* data, size_t size, size_t count, void* user) { (void)data, (void)user; return size * count; }

int main(int argc, char** argv) {
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 2000L);
  /* Together with the next line, gives up when the speed stays below 1 byte per second for 2
     seconds; a long download that keeps moving is not cut off. */
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 2L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Drop);
  for (int i = 1; i < argc; ++i) {
    curl_easy_setopt(curl, CURLOPT_URL, argv[i]);
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    char* ip = NULL;
    long port = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(curl, CURLINFO_PRIMARY_IP, &ip);
    curl_easy_getinfo(curl, CURLINFO_PRIMARY_PORT, &port);
    switch (rc) {
      /* HTTP error statuses land here too: a 404 is a completed transfer. */
      case CURLE_OK: printf("status %ld\n", status); break;
      case CURLE_COULDNT_CONNECT: printf("refused: %s:%ld\n", ip, port); break;
      case CURLE_COULDNT_RESOLVE_HOST: printf("no such host\n"); break;
      /* Both the connect limit and the low-speed limit end in this code. */
      case CURLE_OPERATION_TIMEDOUT: printf("timed out\n"); break;
      case CURLE_TOO_MANY_REDIRECTS: printf("too many redirects\n"); break;
      case CURLE_PARTIAL_FILE: printf("cut off\n"); break;
      case CURLE_PEER_FAILED_VERIFICATION: printf("certificate not trusted\n"); break;
      default: printf("error %d: %s\n", rc, curl_easy_strerror(rc));
    }
  }
  curl_easy_cleanup(curl);
  return 0;
}
