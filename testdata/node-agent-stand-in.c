/* A node agent stand-in without libc, a few hundred bytes static: it sleeps
 * for ever. Built with -DEXIT_AFTER=N it sleeps N seconds first (none for 0)
 * and exits with EXIT_CODE (1 unless given). Build:
 *   gcc -static -nostdlib -O2 -fno-stack-protector [-DEXIT_AFTER=N] -o OUT this.c
 */
static long sys2(long n, long a, long b) {
  long r;
  __asm__ volatile("syscall" : "=a"(r) : "a"(n), "D"(a), "S"(b) : "rcx", "r11", "memory");
  return r;
}
struct ts {
  long s, ns;
};
#ifndef EXIT_CODE
#define EXIT_CODE 1
#endif
__attribute__((force_align_arg_pointer)) void _start(void) {
  static struct ts hour = {3600, 0};
#ifdef EXIT_AFTER
  static struct ts wait = {EXIT_AFTER, 0};
  if (EXIT_AFTER > 0) sys2(35 /* nanosleep */, (long)&wait, 0);
  sys2(60 /* exit */, EXIT_CODE, 0);
#endif
  for (;;) sys2(35 /* nanosleep */, (long)&hour, 0);
}
