// A small Cortex-M application as firmware is usually laid out: a vector
// table at the start of flash, start-up code that copies .data from flash and
// clears .bss, const data, and a version text behind its "@(#)" marker.
#include <stdint.h>
#include <string.h>

extern uint32_t _sidata, _sdata, _edata, _sbss, _ebss, _estack;

int main(void);
void Reset_Handler(void);

static void Default_Handler(void) {
  for (;;) {
  }
}

// The initial stack pointer, then the handlers.
__attribute__((section(".isr_vector"), used)) const void* const g_vectors[16] = {
    &_estack,        Reset_Handler,   Default_Handler, Default_Handler,
    Default_Handler, Default_Handler, Default_Handler, 0,
    0,               0,               0,               Default_Handler,
    Default_Handler, 0,               Default_Handler, Default_Handler,
};

void Reset_Handler(void) {
  memcpy(&_sdata, &_sidata, (size_t)((char*)&_edata - (char*)&_sdata));
  memset(&_sbss, 0, (size_t)((char*)&_ebss - (char*)&_sbss));
  main();
  for (;;) {
  }
}

// In a section of its own, which the linker script keeps: the application
// never reads it, the bootloader's scan does.
__attribute__((section(".rodata.version"), used)) const char g_version[] =
    "@(#)" CORPUS_VERSION " corpus image, built by the corpus script";

// Const data in flash: a table the application reads, 64 words, or with
// CORPUS_LARGE 16640 words, so that the image needs a second 64 KiB sector.
#define W(n) ((uint32_t)(n) * 2654435761u ^ 0xA5u)
#define R4(n) W(n), W((n) + 1), W((n) + 2), W((n) + 3)
#define R16(n) R4(n), R4((n) + 4), R4((n) + 8), R4((n) + 12)
#define R64(n) R16(n), R16((n) + 16), R16((n) + 32), R16((n) + 48)
#define R256(n) R64(n), R64((n) + 64), R64((n) + 128), R64((n) + 192)
#define R1024(n) R256(n), R256((n) + 256), R256((n) + 512), R256((n) + 768)
#define R4096(n) R1024(n), R1024((n) + 1024), R1024((n) + 2048), R1024((n) + 3072)
__attribute__((used)) const uint32_t g_table[] = {
#ifdef CORPUS_LARGE
    R4096(0), R4096(4096), R4096(8192), R4096(12288), R256(16384),
#else
    R64(0),
#endif
};
#define CORPUS_TABLE_WORDS (sizeof g_table / sizeof g_table[0])

// Initialised data, copied from flash by Reset_Handler.
uint32_t g_counter = 0x12345678u;
uint8_t g_mode[8] = {1, 2, 3, 4, 5, 6, 7, 8};
// Zeroed by Reset_Handler: nothing of it is in the flash image.
uint32_t g_buffer[256];

int main(void) {
  uint32_t nSum = 0;
  for (uint32_t i = 0; i < CORPUS_TABLE_WORDS; ++i) nSum += g_table[i] ^ g_buffer[i % 256];
  g_counter += nSum + g_mode[nSum & 7];
  return (int)g_counter;
}
