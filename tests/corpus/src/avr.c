// A small AVR application with data in EEPROM (EEMEM), which the AVR
// toolchain places in the ELF at 0x810000, outside the flash image.
#include <avr/eeprom.h>
#include <avr/io.h>
#include <avr/pgmspace.h>
#include <stdint.h>

const char g_version[] PROGMEM = "@(#)" CORPUS_VERSION " AVR corpus image with EEPROM data";

// Calibration values kept in EEPROM; the flash image must not carry them.
uint8_t EEMEM g_calibration[4] = {0x11, 0x22, 0x33, 0x44};

// Initialised data, copied to RAM by the start-up code.
volatile uint8_t g_state[6] = {9, 8, 7, 6, 5, 4};
volatile uint16_t g_ticks;

int main(void) {
  DDRB = 0xFF;
  for (;;) {
    uint8_t nCal = eeprom_read_byte(&g_calibration[g_ticks & 3]);
    PORTB = (uint8_t)(nCal ^ g_state[g_ticks % 6] ^ pgm_read_byte(&g_version[4]));
    ++g_ticks;
  }
}
