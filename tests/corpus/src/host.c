// A program for the host (the PC the tool runs on), with a version text: not
// firmware, however well it reads as an ELF file.
#include <stdio.h>

const char g_version[] = "@(#)" CORPUS_VERSION " host program, not firmware for a unit";

int main(void) {
  puts(g_version + 4);
  return 0;
}
