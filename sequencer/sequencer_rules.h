// The send and wait rules that the read and clear sequences share.
#pragma once

#include "sequencer.h"

// Writes the frame; on success with attempts left the step becomes `next`
// and the reply poll runs, otherwise the step becomes `failStep`. Either way
// the attempt is counted and the wait starts over.
void send_command(WindowPort& w, const CommandFrame& frame, std::uint8_t& step, std::uint8_t next,
                  std::uint8_t failStep);

// One tick of waiting. True when a reply is in replyBuffer: the caller
// judges it and then calls reply_judged(). Otherwise, after 11 ticks
// without a reply the step goes back to `resendStep`.
bool reply_waiting(std::uint8_t& step, std::uint8_t resendStep);
void reply_judged();

// The status bar tells that access to the meter was denied, until a connect
// succeeds.
extern bool accessDeniedShown;
