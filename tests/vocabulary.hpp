// SPDX-License-Identifier: MIT
// What the end-to-end cases say of a run: its dialogue and advice, inputs
// larger than any one read, how an input ends, and why a case skips.

#pragma once

#include "harness.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace vocabulary {

inline const std::string umbrella = "Grab an umbrella!";
inline const std::string notRaining = "... still not raining!";

// What a run writes before it waits for the answer.
inline const std::string question = "Veltamire\nIs it raining? ";

// The whole standard output of a run that gives this advice.
inline std::string dialogue(const std::string &advice)
{
    return question + advice + "\n";
}

// Ends a channel's input: a terminal's with Ctrl-D, typed at the start of a
// line; any other's writer leaves, and a socket is shut down for reading,
// which is how a datagram socket's input ends.
inline void endInput(harness::Channel &channel)
{
    if (::isatty(channel.readEnd.get()) != 0) {
        harness::writeAll(channel.writeEnd.get(), "\x04");
        return;
    }
    channel.writeEnd.reset();
    (void)::shutdown(channel.readEnd.get(), SHUT_RD);  // a pipe is no socket: nothing to do
}

// Inputs larger than any one read the program makes.
inline const std::string manyBlanks(300'000, '\n');
inline const std::string longWord(300'000, 'y');

// Why a case skips.
inline const char *const cannotRefuse = "this system cannot refuse a child's system calls";
inline const char *const noDirectIo = "the temporary directory's file system cannot do direct I/O";

}  // namespace vocabulary
