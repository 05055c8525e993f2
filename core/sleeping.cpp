/*
 * Suspends the calling thread through QThread's static sleep calls, one function per unit.
 */
#include "core/sleeping.h"

#include <QThread>

void sleep_s(unsigned seconds) { QThread::sleep(seconds); }
void sleep_ms(unsigned milliseconds) { QThread::msleep(milliseconds); }
void sleep_us(unsigned long microseconds) { QThread::usleep(microseconds); }
