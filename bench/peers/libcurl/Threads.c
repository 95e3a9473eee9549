/* libcurl: GETs on 8 threads, an easy handle per thread. */
#include <curl/curl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>

/* main sets url and perThread before it creates a thread and they are only read after that, so
   they need no lock; the two counters, which all threads change, are atomic. */
static const char* url;
static int perThread = 100;
static atomic_int ok, failed;

/* libcurl takes any return value other than the size it handed over as a write error and ends the
   transfer. */
static size_t Drop(char* data, size_t size, size_t count, void* user) { (void)data, (void)user; return size * count; }

static void* Run(void* unused) {
  (void)unused;
  CURL* curl = curl_easy_init();
  /* Options stay set on the handle between transfers, so the loop can repeat the GET and libcurl
     can reuse the connection. */
  curl_easy_setopt(curl, CURLOPT_URL, url);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Drop);
  for (int i = 0; i < perThread; ++i) {
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK) fprintf(stderr, "%s\n", curl_easy_strerror(rc));
    /* CURLE_OK alone is not success: a 404 completes the transfer, but 404 / 100 is 4, so it
       counts as failed. */
    atomic_fetch_add(rc == CURLE_OK && status / 100 == 2 ? &ok : &failed, 1);
  }
  curl_easy_cleanup(curl);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc < 2) return fprintf(stderr, "usage: %s URL [N]\n", argv[0]), 2;
  url = argv[1];
  if (argc > 2) perThread = atoi(argv[2]);
  curl_global_init(CURL_GLOBAL_ALL);
  pthread_t threads[8];
  for (int t = 0; t < 8; ++t) pthread_create(&threads[t], NULL, Run, NULL);
  for (int t = 0; t < 8; ++t) pthread_join(threads[t], NULL);
  printf("%d succeeded, %d failed\n", ok, failed);
  curl_global_cleanup();
  return failed == 0 ? 0 : 1;
}
