/* libcurl: a large download into a file with progress and cancel. */
#include <curl/curl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

/* Saves a URL to a file while a progress callback prints each new tenth and decides whether to go
   on. The signal handler and the callback can share state with main only through these file-level
   variables, and main sets the limit before the transfer starts. */
static volatile sig_atomic_t interrupted = 0;
static long long limit = -1;
static int lastTenth = -1;

static void OnInterrupt(int signal) { (void)signal; interrupted = 1; }

static int Progress(void* user, curl_off_t total, curl_off_t count, curl_off_t upTotal, curl_off_t up) {
  (void)user, (void)upTotal, (void)up;
  /* 45 of 200 bytes gives 450 / 200 = 2, shown as 20%. While the total is unknown the result is
     -1, the starting lastTenth, so nothing is printed. */
  const int tenth = total > 0 ? (int)(count * 10 / total) : -1;
  if (tenth != lastTenth) printf("progress: %3d%% (%lld of %lld bytes)\n", tenth * 10, (long long)count, (long long)total);
  lastTenth = tenth;
  /* A negative limit means none, and a count exactly equal to the limit still passes. */
  return interrupted || (limit >= 0 && count > limit);  /* non-zero cancels */
}

int main(int argc, char** argv) {
  if (argc < 3) return fprintf(stderr, "usage: %s URL FILE [LIMIT]\n", argv[0]), 2;
  if (argc > 3) limit = atoll(argv[3]);
  signal(SIGINT, OnInterrupt);
  FILE* file = fopen(argv[2], "wb");
  if (file == NULL) return perror(argv[2]), 1;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, argv[1]);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, file);
  /* Turns a status of 400 or above into a failed transfer, so an error page is not saved as the
     download. */
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  /* Progress is off by default; without this line the callback would not be called and nothing
     could cancel. */
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, Progress);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_off_t size = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &size);
  if (rc == CURLE_ABORTED_BY_CALLBACK) printf("cancelled\n");
  else if (rc != CURLE_OK) fprintf(stderr, "error: %s\n", curl_easy_strerror(rc));
  else printf("%ld: %lld bytes\n", status, (long long)size);
  curl_easy_cleanup(curl);
  fclose(file);
  return rc == CURLE_OK ? 0 : 1;
}
