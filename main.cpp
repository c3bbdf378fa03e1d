// veltamire: asks whether it is raining and advises on the answer.
//
// Only the first whitespace-delimited word of standard input is read; the
// rest is left for whoever reads standard input next.  Whitespace is the six
// bytes of the C locale, whatever the environment's locale says.

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <locale>
#include <string>
#include <system_error>

int main()
{
    // cin and cout get buffers of their own, so the answer is read in blocks
    // rather than a getc() per byte.  A failed read is rethrown to us with the
    // system's error code instead of being folded into a stream state.
    std::ios::sync_with_stdio(false);
    std::cin.exceptions(std::ios::badbit);

    const auto fail = [](const char *what, const std::error_code &error) {
        // One insertion, so the line reaches standard error in one write.
        std::cerr << std::string("veltamire: ") + what + ": " + error.message() + '\n';
        return EXIT_FAILURE;
    };
    const auto lastError = [] { return std::error_code(errno, std::system_category()); };

    std::cout << "Veltamire\n";
    std::string response;
    bool isRaining = false;
    std::cout << "Is it raining? " << std::flush;
    if (!std::cout) {
        return fail("write error", lastError());
    }

    // Only a word of exactly three bytes can be "yes": four bytes are enough
    // to tell, and the rest of a longer word is skipped without being stored.
    constexpr std::size_t keptBytes = 4;
    const auto &ctype = std::use_facet<std::ctype<char>>(std::locale::classic());
    std::array<char, 8192> block{};  // as much as cin reads at a time
    std::streamsize unread = 0;      // bytes of block after the word
    std::error_code readError;
    try {
        while (std::cin.peek() != EOF) {  // waits until input arrives or ends
            const char *first = block.data();
            const char *last = first + std::cin.readsome(block.data(), block.size());
            if (response.empty()) {
                first = ctype.scan_not(std::ctype_base::space, first, last);
            }
            const char *wordEnd = ctype.scan_is(std::ctype_base::space, first, last);
            const auto wordBytes = static_cast<std::size_t>(wordEnd - first);
            response.append(first, std::min(wordBytes, keptBytes - response.size()));
            if (wordEnd != last) {
                unread = last - wordEnd;
                break;
            }
        }
    } catch (const std::ios_base::failure &error) {
        readError = error.code();
    }
    // Hand the bytes after the word back to a seekable input, so the next
    // reader of the same open file starts at the whitespace that ended it.
    // On a pipe or a terminal the seek fails, and nothing can be handed back.
    if (unread != 0) {
        std::cin.seekg(-unread, std::ios::cur);
    }

    if (!readError && response == "yes") {
        isRaining = true;
    }
    std::cout << (isRaining ? "Grab an umbrella!" : "... still not raining!") << '\n' << std::flush;
    if (!std::cout) {
        return fail("write error", lastError());
    }
    if (readError) {
        return fail("read error", readError);
    }
    return EXIT_SUCCESS;
}
