/* libcurl: a file sent with PUT, streamed from disk, with progress. */
#include <curl/curl.h>
#include <stdio.h>
#include <sys/stat.h>

/* Uploads a file that libcurl reads from the open stream by itself, while a callback prints
   progress. The last tenth shown lives outside the callback because it must survive from one call
   to the next. */
static int lastTenth = -1;

static int Progress(void* user, curl_off_t downTotal, curl_off_t down, curl_off_t total, curl_off_t sent) {
  (void)user, (void)downTotal, (void)down;
  /* 30 of 40 bytes gives 7, printed as 70%. A total of 0 counts as 0, which avoids dividing by
     zero. */
  const int tenth = total > 0 ? (int)(sent * 10 / total) : 0;
  if (tenth != lastTenth) printf("sent: %3d%%\n", tenth * 10);
  lastTenth = tenth;
  /* Any other value would abort the upload. */
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 3) return fprintf(stderr, "usage: %s URL FILE\n", argv[0]), 2;
  FILE* file = fopen(argv[2], "rb");
  struct stat info;
  if (file == NULL || fstat(fileno(file), &info) != 0) return perror(argv[2]), 1;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, argv[1]);
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(curl, CURLOPT_READDATA, file);
  /* With the size known in advance, the request can state its length instead of using chunked
     encoding. */
  curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, (curl_off_t)info.st_size);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, Progress);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) fprintf(stderr, "error: %s\n", curl_easy_strerror(rc));
  else printf("%ld\n", status);
  curl_easy_cleanup(curl);
  fclose(file);
  return rc == CURLE_OK && status / 100 == 2 ? 0 : 1;
}
