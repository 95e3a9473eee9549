/* libcurl: a GET into a string. */
#include <curl/curl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Fetches a URL into a heap buffer that grows with each block received, then prints the status and
   body. A zero byte, not counted in size, is kept after the data so that the body prints as a
   string. */
struct Buffer { char* data; size_t size; };

static size_t Collect(char* data, size_t size, size_t count, void* user) {
  struct Buffer* buffer = user;
  /* The first call passes NULL, which realloc treats as malloc; the extra byte is for the
     terminator. */
  char* grown = realloc(buffer->data, buffer->size + size * count + 1);
  /* Returning 0 makes libcurl fail the transfer; the old block is still valid and main frees it. */
  if (grown == NULL) return 0;
  memcpy(grown + buffer->size, data, size * count);
  buffer->data = grown;
  buffer->size += size * count;
  buffer->data[buffer->size] = '\0';
  return size * count;
}

int main(int argc, char** argv) {
  if (argc != 2) return fprintf(stderr, "usage: %s URL\n", argv[0]), 2;
  struct Buffer body = {NULL, 0};
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, argv[1]);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) fprintf(stderr, "error: %s\n", curl_easy_strerror(rc));
  else printf("%ld\n%s", status, body.data != NULL ? body.data : "");
  curl_easy_cleanup(curl);
  free(body.data);
  return rc == CURLE_OK && status / 100 == 2 ? 0 : 1;
}
