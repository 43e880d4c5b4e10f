// Digital I/O: the output line DO and the input line DI, their sampler and
// the output toggle.
#pragma once

#include <atomic>
#include <stdint.h>

struct gpiod_line;
struct Timer;

#define DIO_DO_CHIP "/dev/gpiochip0"
#define DIO_DO_OFFSET 2
#define DIO_DI_CHIP "/dev/gpiochip1"
#define DIO_DI_OFFSET 5
#define DIO_CONSUMER "sms_gpio"

// Last values read by the sampler; 0 until the first successful read.
extern std::atomic<uint16_t> cached_di;
extern std::atomic<uint16_t> cached_do;

// The requested lines, published only once their request succeeded.
extern std::atomic<gpiod_line *> do_line;
extern std::atomic<gpiod_line *> di_line;

// The sampler loops while this is set; shutdown clears it.
extern std::atomic<bool> running;

void dio_lines_open(void);
void *dio_sampler_main(void *arg);
void dio_lines_close(void);

// Expiry function of the toggle timer: inverts DO, then removes the timer.
void do_toggle_cb(Timer *timer, void *cb_data);
