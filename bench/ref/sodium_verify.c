// The reference for signature checks: libsodium's bare Ed25519 verification
// (crypto_sign_verify_detached) of one signature over a 1 KiB message, with
// nothing around it.
//
// Prints: bytes=1024 ns_per_op=MEDIAN (the median of five timed batches of
// about 0.2 s each).
#include <sodium.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { kMessageSize = 1024 };

static unsigned char pk[crypto_sign_PUBLICKEYBYTES];
static unsigned char sk[crypto_sign_SECRETKEYBYTES];
static unsigned char sig[crypto_sign_BYTES];
static unsigned char msg[kMessageSize];

static double now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1e9 + (double)ts.tv_nsec;
}

// batch returns the nanoseconds per verification over n calls, or a negative
// value when one fails.
static double batch(long n) {
  double start = now_ns();
  for (long i = 0; i < n; i++)
    if (crypto_sign_verify_detached(sig, msg, sizeof msg, pk) != 0) return -1;
  return (now_ns() - start) / (double)n;
}

static int cmp_double(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

int main(void) {
  if (sodium_init() < 0) {
    fprintf(stderr, "sodium_verify: sodium_init failed\n");
    return 1;
  }
  unsigned char seed[crypto_sign_SEEDBYTES];
  memset(seed, 7, sizeof seed);
  crypto_sign_seed_keypair(pk, sk, seed);
  // A JSON-like text of exactly 1 KiB, as a signed payload would be.
  static const char pattern[] = "{\"node_id\":\"node-1\",\"version\":\"0.2.356\",\"digest\":\"sha256:0123abcd\"},";
  for (size_t i = 0; i < sizeof msg; i++) msg[i] = (unsigned char)pattern[i % (sizeof pattern - 1)];
  crypto_sign_detached(sig, NULL, msg, sizeof msg, sk);
  if (batch(1) < 0) {
    fprintf(stderr, "sodium_verify: the signature does not verify\n");
    return 1;
  }
  long n = 1;
  for (double t = batch(n); t * (double)n < 2e7 && n < (1L << 30); t = batch(n)) n *= 4;
  n = (long)(2e8 / batch(n));
  if (n < 1) n = 1;
  double times[5];
  for (int i = 0; i < 5; i++) {
    times[i] = batch(n);
    if (times[i] < 0) {
      fprintf(stderr, "sodium_verify: the signature does not verify\n");
      return 1;
    }
  }
  qsort(times, 5, sizeof times[0], cmp_double);
  printf("bytes=%d ns_per_op=%.1f\n", kMessageSize, times[2]);
  return 0;
}
