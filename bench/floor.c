/* SPDX-License-Identifier: MIT */
/* The floor for a run of veltamire: a C program that holds the same
 * dialogue in the fewest system calls, three (write the title and prompt,
 * read once, write the advice), where veltamire makes more on a pipe, as it
 * looks before it takes and so leaves the rest of the input (`printf 'yes\n'
 * | strace veltamire` shows them).  The benchmark links it static and
 * static-pie. */
#include <string.h>
#include <unistd.h>

int main(void)
{
    static const char question[] = "Veltamire\nIs it raining? ";
    static const char umbrella[] = "Grab an umbrella!\n";
    static const char dry[] = "... still not raining!\n";
    char answer[4096];

    if (write(STDOUT_FILENO, question, sizeof question - 1) < 0)
        return 1;
    ssize_t got = read(STDIN_FILENO, answer, sizeof answer);
    int yes = got >= 4 && memcmp(answer, "yes\n", 4) == 0;
    const char *advice = yes ? umbrella : dry;
    if (write(STDOUT_FILENO, advice, strlen(advice)) < 0)
        return 1;
    return 0;
}
