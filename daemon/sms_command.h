// SPDX-License-Identifier: ISC
#pragma once

// Acts on the text of one SMS from number: sets DO or reports the line
// values, answers by SMS, and schedules the toggle of a timed command.
void handle_sms_command(const char *text, const char *number);
