/*
 * Pauses only the calling thread; the suffix names the unit.
 */
#pragma once

void sleep_s(unsigned seconds);
void sleep_ms(unsigned milliseconds);
void sleep_us(unsigned long microseconds);
