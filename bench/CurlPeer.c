/* The libcurl peer of the benchmark suite: the same transfers as quill-peer (bench/QuillPeer.cpp),
 * made with libcurl the way its documentation suggests, so that each library figure of the suite
 * has libcurl's beside it from the same run.
 *
 *   curl-peer seq URL COUNT            COUNT sequential GETs with one easy handle (one connection)
 *   curl-peer get URL OUT|-            one GET into the file OUT, or into nothing for "-"
 *   curl-peer multi URL COUNT PARALLEL OUT|-
 *                                      COUNT GETs through one multi handle, at most PARALLEL at
 *                                      once, each into OUT.N (N from 0) or into nothing
 *   curl-peer put URL FILE             one PUT of FILE's contents
 *   curl-peer tls URL COUNT CAFILE keep|new
 *                                      COUNT sequential GETs over TLS trusting CAFILE: over one
 *                                      connection, or a new one for each (CURLOPT_FORBID_REUSE),
 *                                      which resumes the handle's cached session
 *   curl-peer idle                     nothing: the process's own floor for the memory figures
 *
 * Prints "seconds=S bytes=B" (the transfers alone, after curl_global_init) and exits 0 when every
 * transfer succeeded with a 2xx status. */

#include <curl/curl.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

static double Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

struct Sink {
  FILE* file;
  long long bytes;
};

static size_t Write(char* data, size_t size, size_t count, void* user) {
  struct Sink* sink = (struct Sink*)user;
  const size_t n = size * count;
  sink->bytes += (long long)n;
  if (sink->file != NULL && fwrite(data, 1, n, sink->file) != n) return 0;
  return n;
}

static void Prepare(CURL* easy, const char* url, struct Sink* sink) {
  curl_easy_setopt(easy, CURLOPT_URL, url);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, sink);
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
}

static int Report(double start, long long bytes) {
  printf("seconds=%.6f bytes=%lld\n", Now() - start, bytes);
  return 0;
}

static int Sequential(const char* url, long count) {
  CURL* easy = curl_easy_init();
  struct Sink sink = {NULL, 0};
  if (easy == NULL) return 1;
  Prepare(easy, url, &sink);
  const double start = Now();
  for (long i = 0; i < count; ++i) {
    if (curl_easy_perform(easy) != CURLE_OK) return 1;
  }
  Report(start, sink.bytes);
  curl_easy_cleanup(easy);
  return 0;
}

static int Secure(const char* url, long count, const char* caFile, int fresh) {
  CURL* easy = curl_easy_init();
  struct Sink sink = {NULL, 0};
  if (easy == NULL) return 1;
  Prepare(easy, url, &sink);
  curl_easy_setopt(easy, CURLOPT_CAINFO, caFile);
  if (fresh) curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  const double start = Now();
  for (long i = 0; i < count; ++i) {
    if (curl_easy_perform(easy) != CURLE_OK) return 1;
  }
  Report(start, sink.bytes);
  curl_easy_cleanup(easy);
  return 0;
}

static FILE* OpenTarget(const char* out, long index, int numbered) {
  if (strcmp(out, "-") == 0) return NULL;
  char name[4096];
  if (numbered) {
    snprintf(name, sizeof name, "%s.%ld", out, index);
  } else {
    snprintf(name, sizeof name, "%s", out);
  }
  return fopen(name, "wb");
}

static int Single(const char* url, const char* out) {
  CURL* easy = curl_easy_init();
  struct Sink sink = {OpenTarget(out, 0, 0), 0};
  if (easy == NULL || (strcmp(out, "-") != 0 && sink.file == NULL)) return 1;
  Prepare(easy, url, &sink);
  const double start = Now();
  if (curl_easy_perform(easy) != CURLE_OK) return 1;
  if (sink.file != NULL && fclose(sink.file) != 0) return 1;
  Report(start, sink.bytes);
  curl_easy_cleanup(easy);
  return 0;
}

static int Multi(const char* url, long count, long parallel, const char* out) {
  CURLM* multi = curl_multi_init();
  struct Sink* sinks = calloc((size_t)count, sizeof *sinks);
  CURL** handles = calloc((size_t)count, sizeof *handles);
  if (multi == NULL || sinks == NULL || handles == NULL) return 1;
  curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, parallel);
  int failed = 0;
  const double start = Now();
  long next = 0;
  long running = 0;
  /* Keeps at most `parallel` transfers in the multi handle, as curl --parallel does; a finished
   * one hands its connection to the next. */
  while (next < count || running > 0) {
    while (next < count && running < parallel) {
      CURL* easy = curl_easy_init();
      if (easy == NULL) return 1;
      sinks[next].file = OpenTarget(out, next, 1);
      Prepare(easy, url, &sinks[next]);
      curl_easy_setopt(easy, CURLOPT_PRIVATE, (void*)&sinks[next]);
      handles[next] = easy;
      curl_multi_add_handle(multi, easy);
      ++next;
      ++running;
    }
    int active = 0;
    curl_multi_perform(multi, &active);
    int queued = 0;
    CURLMsg* message;
    while ((message = curl_multi_info_read(multi, &queued)) != NULL) {
      if (message->msg != CURLMSG_DONE) continue;
      if (message->data.result != CURLE_OK) failed = 1;
      struct Sink* sink = NULL;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, (char**)&sink);
      if (sink != NULL && sink->file != NULL) {
        if (fclose(sink->file) != 0) failed = 1;
        sink->file = NULL;
      }
      curl_multi_remove_handle(multi, message->easy_handle);
      curl_easy_cleanup(message->easy_handle);
      --running;
    }
    if (running > 0) curl_multi_poll(multi, NULL, 0, 1000, NULL);
  }
  long long bytes = 0;
  for (long i = 0; i < count; ++i) bytes += sinks[i].bytes;
  Report(start, bytes);
  curl_multi_cleanup(multi);
  free(sinks);
  free(handles);
  return failed;
}

static size_t Read(char* data, size_t size, size_t count, void* user) {
  return fread(data, size, count, (FILE*)user);
}

static int Put(const char* url, const char* path) {
  CURL* easy = curl_easy_init();
  FILE* file = fopen(path, "rb");
  struct stat st;
  struct Sink sink = {NULL, 0};
  if (easy == NULL || file == NULL || fstat(fileno(file), &st) != 0) return 1;
  Prepare(easy, url, &sink);
  curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(easy, CURLOPT_READFUNCTION, Read);
  curl_easy_setopt(easy, CURLOPT_READDATA, file);
  curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, (curl_off_t)st.st_size);
  const double start = Now();
  if (curl_easy_perform(easy) != CURLE_OK) return 1;
  Report(start, (long long)st.st_size);
  fclose(file);
  curl_easy_cleanup(easy);
  return 0;
}

int main(int argc, char** argv) {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return 1;
  int status = 2;
  if (argc == 4 && strcmp(argv[1], "seq") == 0) {
    status = Sequential(argv[2], strtol(argv[3], NULL, 10));
  } else if (argc == 4 && strcmp(argv[1], "get") == 0) {
    status = Single(argv[2], argv[3]);
  } else if (argc == 6 && strcmp(argv[1], "multi") == 0) {
    status = Multi(argv[2], strtol(argv[3], NULL, 10), strtol(argv[4], NULL, 10), argv[5]);
  } else if (argc == 4 && strcmp(argv[1], "put") == 0) {
    status = Put(argv[2], argv[3]);
  } else if (argc == 6 && strcmp(argv[1], "tls") == 0) {
    status = Secure(argv[2], strtol(argv[3], NULL, 10), argv[4], strcmp(argv[5], "new") == 0);
  } else if (argc == 2 && strcmp(argv[1], "idle") == 0) {
    status = 0;
  } else {
    fprintf(stderr,
            "usage: curl-peer seq URL COUNT | get URL OUT|- | multi URL COUNT PARALLEL OUT|- | put URL FILE | tls URL COUNT CAFILE keep|new | idle\n");
  }
  curl_global_cleanup();
  return status;
}
