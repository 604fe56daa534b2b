// The input pump: the background task that reads native-messaging frames
// from the extension's stream (standard input) and hands them, one at a time
// and in order, to the main task over the unbuffered `frames` channel.
//
// The pump is the only reader of its stream. It is at most one frame ahead:
// it reads the next frame only after the previous record has been taken.
// After the frames come at most one record carrying the error that ended
// reading (errEOF for a clean end of input), then the channel is closed. The
// pump notices cancellation only while it waits to hand a record over; it
// then drops the record, closes the channel and stops. A pump blocked in a
// read stays blocked until the read returns.
//
// The pump's thread is detached and shares ownership of the channel, so the
// caller may drop its reference and even end the process at any time. The
// stream must stay valid until the channel is closed, or for the rest of the
// process if the pump may still be blocked in a read when the caller is done
// (standard input is never destroyed).
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "base/byteio.h"
#include "base/error.h"
#include "base/log.h"
#include "sync/chan.h"

namespace omrel {

// One record from the pump: a payload (possibly empty) and no error, or an
// error and no payload.
struct inFrame {
  std::string raw;
  Error err;
};

using FrameChan = Chan<inFrame>;

// Starts the pump on in and returns its channel at once. A frame that cannot
// be held in memory (errFrameDropped) is skipped, with a log line on logf
// when one is given; reading goes on with the next frame. The form without
// logf is for tests and fuzzing only.
std::shared_ptr<FrameChan> pumpFrames(std::stop_token ctx, ByteReader& in);
std::shared_ptr<FrameChan> pumpFrames(std::stop_token ctx, ByteReader& in, Logf logf);

}  // namespace omrel
