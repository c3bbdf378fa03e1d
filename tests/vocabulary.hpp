// SPDX-License-Identifier: MIT
// What the end-to-end cases say of a run: its dialogue and advice, inputs
// larger than any one read, how an input ends, and why a case skips.

#pragma once

#include "harness.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

// What the next reader gets of input, fed as a Feed feeds this kind of input
// or written whole to a channel of it, once a run has taken the word that
// the whitespace at `ends` ends.  A file or a stream of bytes is left that
// whitespace on; a terminal, read a byte at a time, gives it with the word.
// A packet or a message is taken whole, dropping what follows the word in
// it, and the later ones are left; but a packet that begins with the
// whitespace is left whole, since the word was taken to the packet's end
// and the next look showed the whitespace.
inline std::string leftBehind(harness::InputKind kind, const std::string &input, std::size_t ends)
{
    const std::size_t page = harness::pageSize();
    const std::size_t nextPiece = std::min(input.size(), (ends / page + 1) * page);
    switch (kind) {
    case harness::InputKind::File:
    case harness::InputKind::DirectFile:
    case harness::InputKind::Pipe:
    case harness::InputKind::Fifo:
    case harness::InputKind::Socket:
        break;
    case harness::InputKind::PacketPipe:
        return input.substr(ends % page == 0 ? ends : nextPiece);
    case harness::InputKind::DatagramSocket:
    case harness::InputKind::SeqpacketSocket:
        return input.substr(nextPiece);
    case harness::InputKind::Terminal:
        return input.substr(ends + 1);
    }
    return input.substr(ends);
}

// Inputs larger than any one read the program makes.
inline const std::string manyBlanks(300'000, '\n');
inline const std::string longWord(300'000, 'y');

// Why a case skips.
inline const char *const cannotRefuse = "this system cannot refuse a child's system calls";
inline const char *const noDirectIo = "the temporary directory's file system cannot do direct I/O";

}  // namespace vocabulary
